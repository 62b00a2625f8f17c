#pragma once
// The incoming half of a transcoder connection: an incremental reader of
// response messages. The connection asks where the next bytes go
// (GetReadTarget), reads from its socket straight into that memory and
// reports how many arrived (OnRead); media payloads land in memory the
// owner hands out, so they are never copied.
//
// Every size the service sends is checked before it is used: a fixed part
// above its minimum is read and dropped, a configuration or statistics block
// larger than the reader keeps is read and dropped (and reported so), and a
// media payload the owner cannot take is read and dropped.
#include <cstdint>
#include <vector>

#include "Engine/Transcoder/TranscoderProtocol.h"

// One complete response as the reader hands it on. Pointers stay valid until
// the next GetReadTarget.
struct STranscoderResponse {
    uint32_t id = 0;
    // The fixed part's known fields (the id's minimum size).
    const uint8_t* fixedPart = nullptr;
    uint32_t fixedSize = 0;
    // TranscoderSessionCreated: the output decoder configuration, when the
    // tail held one; configInvalid when its length did not fit the tail or
    // the bytes kept.
    const uint8_t* config = nullptr;
    uint32_t configLength = 0;
    bool configInvalid = false;
    // TranscoderStatistics: the two blocks behind the fixed part; dropped
    // when either was too large to keep.
    const uint8_t* entries = nullptr;
    uint32_t entriesSize = 0;
    const uint8_t* strings = nullptr;
    uint32_t stringsSize = 0;
    bool statisticsDropped = false;
    // TranscoderMediaOutput: the payload in the owner's memory, or null when
    // the owner gave none (the bytes were dropped).
    uint8_t* payload = nullptr;
    uint32_t payloadLength = 0;
};

class ITranscoderPayloadSource {
public:
    // Memory for the payload of a TranscoderMediaOutput whose fixed part is
    // given, or null to have the bytes dropped. The owner keeps track of it.
    virtual uint8_t* AllocPayload(const uint8_t* fixedPart, uint32_t length) = 0;

protected:
    ~ITranscoderPayloadSource() {}
};

class CTranscoderResponseReader {
public:
    enum EResult {
        kReadMore,         // the message is not complete yet
        kMessage,          // GetResponse() holds a complete message
        kBadHeader,        // GetReason() says why; the connection closes
        kMalformedCreate,  // a TranscoderSessionCreated tail of 1 to 3 bytes
    };

    // keepLimit: the most configuration bytes kept from a create answer (the
    // rest is read and dropped); statisticsLimit: the largest statistics
    // block kept.
    CTranscoderResponseReader(uint32_t keepLimit, uint32_t statisticsLimit);

    void SetPayloadSource(ITranscoderPayloadSource* source) { m_payloadSource = source; }
    // Back to expecting a header; a payload handed out and not completed is
    // reported through TakeAbandonedPayload.
    void Reset();

    // Where the next bytes go and at most how many are wanted (never 0).
    void GetReadTarget(uint8_t** target, uint32_t* count);
    // count bytes (at most those asked) arrived at the target.
    EResult OnRead(uint32_t count);

    const STranscoderResponse& GetResponse() const { return m_response; }
    const char* GetReason() const { return m_reason; }
    // True between the first byte of a message and its end.
    bool InMessage() const { return m_state != kHeader || m_have != 0; }
    // A payload given by the owner whose message was cut (Reset mid-payload);
    // null when none. The owner frees it.
    uint8_t* TakeAbandonedPayload();

private:
    enum EState { kHeader, kFixed, kExcess, kTailCount, kCreateLength, kCreateConfig, kCreateDrop, kStatsEntries,
                  kStatsStrings, kPayload, kDrop };

    void Expect(EState state, uint64_t count);
    EResult Advance();
    EResult Finish();
    EResult AfterFixed();
    EResult AfterStatsBlock();

    uint32_t m_keepLimit;
    uint32_t m_statisticsLimit;
    ITranscoderPayloadSource* m_payloadSource = nullptr;

    EState m_state = kHeader;
    uint64_t m_need = kTranscoderHeaderSize;  // bytes still wanted in this state
    uint32_t m_have = 0;                      // bytes already in the state's buffer
    EState m_afterDrop = kHeader;             // state that follows a drop

    uint8_t m_header[kTranscoderHeaderSize];
    uint8_t m_fixed[kTranscoderMessageBufferSize];
    uint8_t m_word[4];
    uint8_t m_scratch[4096];
    uint32_t m_id = 0;
    uint32_t m_fixedSize = 0;
    uint32_t m_minimum = 0;
    uint32_t m_tail = 0;
    uint32_t m_configLength = 0;
    uint32_t m_kept = 0;
    std::vector<uint8_t> m_config;
    std::vector<uint8_t> m_entries;
    std::vector<uint8_t> m_strings;
    uint8_t* m_payload = nullptr;
    STranscoderResponse m_response;
    char m_reason[160];
};
