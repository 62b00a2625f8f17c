#pragma once
// The table the CLI statistics output prints after each round: per service a
// header and one row per session name with the counters summed over the
// entries newer than the last ones counted for that name. The per-name state
// (service id, name, last position counted) lives in a fixed number of
// elements found through 128 buckets.
#include <cstdint>
#include <string>

#include "Engine/API/HostCallbacks.h"

// The bucket hash of a name: the sum of its bytes taken as little-endian
// 32-bit words, the 1 to 3 bytes left over as one more word shifted right by
// 16 - 4 x their count.
uint32_t TranscoderNameHash(const char* name);

class CTranscoderStorage;

class CTranscoderStatisticsTable {
public:
    // maxNames: how many per-name states can exist at once.
    explicit CTranscoderStatisticsTable(uint32_t maxNames);
    ~CTranscoderStatisticsTable();
    CTranscoderStatisticsTable(const CTranscoderStatisticsTable&) = delete;
    CTranscoderStatisticsTable& operator=(const CTranscoderStatisticsTable&) = delete;

    // Appends the table of one completed round, seconds after the output
    // started.
    void Write(std::string& out, double seconds, const STranscoderStatistics* list);
    // Appends what a round that could not be started prints.
    static void WriteRequestFailed(std::string& out, double seconds);
    // Forgets every per-name state.
    void Clear();
    uint32_t GetNameCount() const { return m_count; }
    // Per-name states are built in elements of storage (of at least
    // NameRecordSize() bytes) instead of the heap; set before the first.
    void SetStorage(CTranscoderStorage* storage) { m_storage = storage; }
    static uint32_t NameRecordSize();

private:
    struct SName {
        SName* next;
        uint32_t serviceId;
        uint64_t lastPosition;
        bool counted;
        std::string name;
    };
    SName* Find(uint32_t serviceId, const char* name, bool create);

    static const uint32_t kBuckets = 128;
    SName* m_buckets[kBuckets];
    uint32_t m_count = 0;
    uint32_t m_maxNames;
    CTranscoderStorage* m_storage = nullptr;
};
