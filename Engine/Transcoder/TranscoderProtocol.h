#pragma once
// The bytes exchanged with a transcoder service. Every message is a 16-byte
// header (magic, u32 id, u32 fixed-part size), a fixed part, and for some ids
// a tail (u32 count + bytes) that the header's size does not count. All
// integers are little-endian. The server only sends requests (ids 0-7) and
// only reads responses (ids 1000-1009 but 1006).
#include <cstdint>

#include "Engine/Transcoder/MessageParameters.h"

const uint64_t TranscoderMessageMagic = 0x65A6B15921F0841AULL;
const uint32_t kTranscoderHeaderSize = 16;
// Largest fixed part the reader takes from a service.
const uint32_t kTranscoderMaxFixedPartSize = 0x4000;
// One request (header and fixed part) is built in a buffer of this size.
const uint32_t kTranscoderMessageBufferSize = 256;

enum ETranscoderRequestId : uint32_t {
    TranscoderConnect = 0,
    TranscoderSessionCreate = 1,
    TranscoderSessionDelete = 2,
    TranscoderStatisticsGet = 3,
    TranscoderPing = 4,
    TranscoderMediaData = 5,
    TranscoderSessionFlush = 6,
    TranscoderSessionEnd = 7,
};

enum ETranscoderResponseId : uint32_t {
    TranscoderConnectionAccepted = 1000,
    TranscoderSessionCreated = 1001,
    TranscoderSessionFlushed = 1002,
    TranscoderSessionEnded = 1003,
    TranscoderStatistics = 1004,
    TranscoderMediaOutput = 1005,
    TranscoderSessionSuspend = 1007,
    TranscoderSessionResume = 1008,
    TranscoderPong = 1009,
};

// Fixed-part size of a request id, tails not counted.
uint32_t TranscoderRequestFixedSize(uint32_t id);
// Smallest fixed part the reader accepts for a response id; 0 for an id it
// does not accept.
uint32_t TranscoderResponseMinimumSize(uint32_t id);

// The create parameters of a session: the thirteen words of its request from
// the second on (the first is the request number).
struct STranscoderCreateParams {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t frameRateNum = 0;
    uint32_t frameRateDen = 1;
    uint32_t sourceBitrate = 0;
    uint32_t mode = 1;
    uint32_t target[3] = {0, 0, 0};
    uint32_t targetBitrate = 0;
};

// Request writers: each fills the writer (aimed at a message buffer) with the
// header and the fixed part; a tail, when the request has one, is sent from
// its own memory behind it. false when the buffer is too small.
// The opening message with its tail (count, then the name as one string)
// written behind it in the same buffer.
bool WriteTranscoderConnect(CMessageFixedPartWriter& w, const char* serverName);
bool WriteTranscoderSessionCreate(CMessageFixedPartWriter& w, uint32_t requestNumber,
                                  const STranscoderCreateParams& p, uint32_t configLength);
bool WriteTranscoderSessionDelete(CMessageFixedPartWriter& w, uint32_t sessionId);
bool WriteTranscoderStatisticsGet(CMessageFixedPartWriter& w, uint32_t requestNumber, uint64_t startPosition,
                                  int32_t entryLimit);
bool WriteTranscoderPing(CMessageFixedPartWriter& w, uint32_t requestNumber);
// flags: bit 0 a key frame. Followed by the u32 payload length (written here)
// and the payload.
bool WriteTranscoderMediaData(CMessageFixedPartWriter& w, uint32_t sessionId, uint64_t time1, uint64_t time2,
                              bool keyFrame, uint64_t vodA, uint64_t vodB, uint32_t payloadLength);
bool WriteTranscoderSessionFlush(CMessageFixedPartWriter& w, uint32_t sessionId);
bool WriteTranscoderSessionEnd(CMessageFixedPartWriter& w, uint32_t sessionId);

// Checks a received header: nullptr when it is sound, else the reason the
// connection closes for, formatted into text.
const char* CheckTranscoderHeader(const uint8_t header[kTranscoderHeaderSize], char* text, uint32_t textSize,
                                  uint32_t* id, uint32_t* fixedSize);
