/*
 * Formats statistics lists as text tables and remembers, per service and name, the newest entry
 * position already counted, so each report sums only newer entries. Write groups a service's
 * entries by name index and appends one row per name. It keeps one SName record per name in a
 * hashed bucket table, created on first use and limited to m_maxNames. Records come from m_storage
 * when it is set and from the heap otherwise, and Clear returns them the same way.
 */
#include "Engine/Transcoder/TranscoderStatisticsTable.h"

#include <new>

#include "Engine/Transcoder/TranscoderStorage.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The format attribute lets the compiler check each call's arguments against its format.
void Append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

void Append(std::string& out, const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    // vsnprintf returns the length the text would need; a truncated line is appended as the 511
    // bytes that fit.
    int n = std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (n > 0)
        out.append(line, static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line) - 1);
}

}  // namespace

// Sums the name as little-endian 4-byte words; 1 to 3 leftover bytes form one partial word shifted
// right by 16-4*left bits before it is added, so 6 bytes give one full word plus a 2-byte word
// shifted by 8.
uint32_t TranscoderNameHash(const char* name)
{
    size_t n = std::strlen(name);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(name);
    uint32_t h = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
        h += static_cast<uint32_t>(p[i]) | static_cast<uint32_t>(p[i + 1]) << 8 |
             static_cast<uint32_t>(p[i + 2]) << 16 | static_cast<uint32_t>(p[i + 3]) << 24;
    uint32_t left = static_cast<uint32_t>(n - i);
    if (left) {
        uint32_t word = 0;
        for (uint32_t k = 0; k < left; k++)
            word |= static_cast<uint32_t>(p[i + k]) << (8 * k);
        h += word >> (16 - 4 * left);
    }
    return h;
}

uint32_t CTranscoderStatisticsTable::NameRecordSize()
{
    return sizeof(SName);
}

CTranscoderStatisticsTable::CTranscoderStatisticsTable(uint32_t maxNames) : m_maxNames(maxNames)
{
    for (SName*& b : m_buckets)
        b = nullptr;
}

CTranscoderStatisticsTable::~CTranscoderStatisticsTable()
{
    Clear();
}

void CTranscoderStatisticsTable::Clear()
{
    // Each record is freed through m_storage when it is set, and with delete otherwise.
    for (SName*& b : m_buckets) {
        while (b) {
            SName* next = b->next;
            if (m_storage != nullptr)
                m_storage->Delete(b);
            else
                delete b;
            b = next;
        }
    }
    m_count = 0;
}

CTranscoderStatisticsTable::SName* CTranscoderStatisticsTable::Find(uint32_t serviceId, const char* name, bool create)
{
    // The bucket comes from the service id plus the hash's upper 20 bits, taken modulo kBuckets.
    uint32_t bucket = (serviceId + (TranscoderNameHash(name) >> 12)) % kBuckets;
    for (SName* s = m_buckets[bucket]; s; s = s->next) {
        if (s->serviceId == serviceId && s->name == name)
            return s;
    }
    // Creation stops at m_maxNames; Write reports the resulting null as no memory for the row.
    if (!create || m_count >= m_maxNames)
        return nullptr;
    // A new record goes to the bucket's head with position 0 and nothing counted yet.
    SName* s = m_storage != nullptr ? m_storage->New<SName>(SName{m_buckets[bucket], serviceId, 0, false, name})
                                    : new (std::nothrow) SName{m_buckets[bucket], serviceId, 0, false, name};
    if (s == nullptr)
        return nullptr;
    m_buckets[bucket] = s;
    m_count++;
    return s;
}

void CTranscoderStatisticsTable::WriteRequestFailed(std::string& out, double seconds)
{
    Append(out, "\r\n\r\n %.10g:\r\n", seconds);
    Append(out, "    statistics request failed\r\n");
}

void CTranscoderStatisticsTable::Write(std::string& out, double seconds, const STranscoderStatistics* list)
{
    Append(out, "\r\n\r\n %.10g:\r\n", seconds);
    for (const STranscoderStatistics* s = list; s; s = s->next) {
        Append(out, "  transcoderServiceId: %d\r\n", static_cast<int>(s->serviceId));
        if (s->count < 0) {
            Append(out, "    failed to get statistics\r\n");
            continue;
        }
        Append(out, "    %-20s : %-10s  %-10s  %-15s  %-13s  %-11s  %-11s\r\n", "streamer name", "frames dec",
               "frames enc", "bytes from tavo", "bytes to tavo", "pix decoded", "pix encoded");
        // The names in the order of their index in the service's string block.
        std::vector<const STranscoderStatisticsEntry*> firsts;
        for (int32_t i = 0; i < s->count; i++) {
            const STranscoderStatisticsEntry& e = s->entries[i];
            bool seen = false;
            for (const STranscoderStatisticsEntry* f : firsts)
                seen = seen || f->nameIndex == e.nameIndex;
            if (!seen)
                firsts.push_back(&e);
        }
        // An insertion sort by name index, so indexes 3, 1, 2 print as 1, 2, 3.
        for (size_t a = 1; a < firsts.size(); a++)
            for (size_t b = a; b > 0 && firsts[b - 1]->nameIndex > firsts[b]->nameIndex; b--)
                std::swap(firsts[b - 1], firsts[b]);
        for (const STranscoderStatisticsEntry* f : firsts) {
            SName* state = Find(s->serviceId, f->name, true);
            if (!state) {
                Append(out, "    no memory for forming statistics output\r\n");
                continue;
            }
            uint64_t framesDec = 0, framesEnc = 0, in = 0, outBytes = 0, pixDec = 0, pixEnc = 0;
            // Starting from the recorded position keeps lastPosition from ever moving backward.
            uint64_t newest = state->lastPosition;
            bool any = state->counted;
            for (int32_t i = 0; i < s->count; i++) {
                const STranscoderStatisticsEntry& e = s->entries[i];
                // Skips other names and positions already counted. With lastPosition 500, entries
                // at 400 and 600 add only 600 and move lastPosition to 600; before the first count
                // every entry is summed.
                if (e.nameIndex != f->nameIndex || (state->counted && e.position <= state->lastPosition))
                    continue;
                framesDec += e.framesDecoded;
                framesEnc += e.framesEncoded;
                in += e.bytesFromServer;
                outBytes += e.bytesToServer;
                pixDec += e.pixelsDecoded;
                pixEnc += e.pixelsEncoded;
                if (!any || e.position > newest)
                    newest = e.position;
                any = true;
            }
            // Saved so the next Write for this service and name sums only newer entries.
            state->lastPosition = newest;
            state->counted = any;
            Append(out, "    %-20s : %-10d  %-10d  %-15lld  %-13lld  %-11lld  %-11lld\r\n", f->name,
                   static_cast<int>(framesDec), static_cast<int>(framesEnc), static_cast<long long>(in),
                   static_cast<long long>(outBytes), static_cast<long long>(pixDec), static_cast<long long>(pixEnc));
        }
    }
}
