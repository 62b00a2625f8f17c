/*
 * Encodes the server's requests to a transcoder service and checks the headers of its responses.
 * Every writer starts with Header, which puts the magic, the id and that id's size from
 * TranscoderRequestFixedSize. The writer then appends the fixed part field by field, and any
 * failed write stops the chain and returns false. CheckTranscoderHeader is the reading side: it
 * decodes the 16 header bytes and tests them against TranscoderResponseMinimumSize and
 * kTranscoderMaxFixedPartSize.
 */
#include "Engine/Transcoder/TranscoderProtocol.h"

#include <cstdio>
#include <cstring>

uint32_t TranscoderRequestFixedSize(uint32_t id)
{
    // Indexed by request id; ids past the end give 0. Each entry matches its writer's fixed part
    // without the tail count, e.g. id 3 is u32 + u64 + u64 + i32 + i32 = 28 bytes.
    static const uint32_t sizes[] = {0, 52, 4, 28, 4, 40, 4, 4};
    return id < sizeof(sizes) / sizeof(sizes[0]) ? sizes[id] : 0;
}

uint32_t TranscoderResponseMinimumSize(uint32_t id)
{
    switch (id) {
    case TranscoderConnectionAccepted:
    case TranscoderSessionFlushed:
    case TranscoderSessionEnded:
    case TranscoderSessionSuspend:
    case TranscoderSessionResume:
    case TranscoderPong:
        return 4;
    case TranscoderSessionCreated:
        return 20;
    case TranscoderStatistics:
        return 60;
    case TranscoderMediaOutput:
        return 24;
    // Id 1006 and any id outside the list land here, and the 0 makes CheckTranscoderHeader refuse
    // them.
    default:
        return 0;
    }
}

namespace {

bool Header(CMessageFixedPartWriter& w, uint32_t id)
{
    // The size written is the table entry, not the bytes actually appended, so each writer must
    // append exactly that many.
    return w.WriteU64(TranscoderMessageMagic) && w.WriteU32(id) && w.WriteU32(TranscoderRequestFixedSize(id));
}

// A request whose fixed part is one u32.
bool OneWord(CMessageFixedPartWriter& w, uint32_t id, uint32_t value)
{
    return Header(w, id) && w.WriteU32(value);
}

}  // namespace

bool WriteTranscoderConnect(CMessageFixedPartWriter& w, const char* serverName)
{
    if (!serverName)
        serverName = "";
    // The tail count is the name length plus 5. The message is refused when the writer's current
    // length, the header, the count word and that count together would pass 32 bits.
    uint32_t stringSize = static_cast<uint32_t>(std::strlen(serverName)) + 5;
    if (w.GetLength() + kTranscoderHeaderSize + 4 + static_cast<uint64_t>(stringSize) > 0xFFFFFFFFu)
        return false;
    return Header(w, TranscoderConnect) && w.WriteU32(stringSize) && w.WriteString(serverName);
}

bool WriteTranscoderSessionCreate(CMessageFixedPartWriter& w, uint32_t requestNumber,
                                  const STranscoderCreateParams& p, uint32_t configLength)
{
    // Thirteen words follow the header (52 bytes), with the two literal 1s as fixed fields.
    // configLength comes last, as the tail count.
    return Header(w, TranscoderSessionCreate) && w.WriteU32(requestNumber) && w.WriteU32(1) && w.WriteU32(p.width) &&
           w.WriteU32(p.height) && w.WriteU32(p.frameRateNum) && w.WriteU32(p.frameRateDen) &&
           w.WriteU32(p.sourceBitrate) && w.WriteU32(p.mode) && w.WriteU32(1) && w.WriteU32(p.target[0]) &&
           w.WriteU32(p.target[1]) && w.WriteU32(p.target[2]) && w.WriteU32(p.targetBitrate) &&
           w.WriteU32(configLength);
}

bool WriteTranscoderSessionDelete(CMessageFixedPartWriter& w, uint32_t sessionId)
{
    return OneWord(w, TranscoderSessionDelete, sessionId);
}

bool WriteTranscoderStatisticsGet(CMessageFixedPartWriter& w, uint32_t requestNumber, uint64_t startPosition,
                                  int32_t entryLimit)
{
    // The start position, an all-ones u64, the entry limit and a zero i32 complete the 28 bytes.
    return Header(w, TranscoderStatisticsGet) && w.WriteU32(requestNumber) && w.WriteU64(startPosition) &&
           w.WriteU64(~0ULL) && w.WriteI32(entryLimit) && w.WriteI32(0);
}

bool WriteTranscoderPing(CMessageFixedPartWriter& w, uint32_t requestNumber)
{
    return OneWord(w, TranscoderPing, requestNumber);
}

bool WriteTranscoderMediaData(CMessageFixedPartWriter& w, uint32_t sessionId, uint64_t time1, uint64_t time2,
                              bool keyFrame, uint64_t vodA, uint64_t vodB, uint32_t payloadLength)
{
    // keyFrame becomes 1 or 0. The 40-byte fixed part ends before payloadLength, which is the tail
    // count.
    return Header(w, TranscoderMediaData) && w.WriteU32(sessionId) && w.WriteU64(time1) && w.WriteU64(time2) &&
           w.WriteU32(keyFrame ? 1 : 0) && w.WriteU64(vodA) && w.WriteU64(vodB) && w.WriteU32(payloadLength);
}

bool WriteTranscoderSessionFlush(CMessageFixedPartWriter& w, uint32_t sessionId)
{
    return OneWord(w, TranscoderSessionFlush, sessionId);
}

bool WriteTranscoderSessionEnd(CMessageFixedPartWriter& w, uint32_t sessionId)
{
    return OneWord(w, TranscoderSessionEnd, sessionId);
}

const char* CheckTranscoderHeader(const uint8_t header[kTranscoderHeaderSize], char* text, uint32_t textSize,
                                  uint32_t* id, uint32_t* fixedSize)
{
    CBufferParametersAccess r;
    r.Init(header, kTranscoderHeaderSize);
    uint64_t magic = 0;
    uint32_t i = 0, size = 0;
    // The buffer holds exactly the 16 bytes these three reads take.
    r.ReadU64(magic);
    r.ReadU32(i);
    r.ReadU32(size);
    *id = i;
    *fixedSize = size;
    // The id and size were handed back above, before any check, so a caller can log them even for
    // a refused header.
    if (magic != TranscoderMessageMagic) {
        std::snprintf(text, textSize, "read invalid message header (0x%llx) over connection",
                      static_cast<unsigned long long>(magic));
        return text;
    }
    uint32_t minimum = TranscoderResponseMinimumSize(i);
    // The checks run in this order: magic, known id, upper bound, then the id's minimum. For
    // example, a pong with size 0x5000 fails as too large, and one with size 2 fails as too small.
    if (minimum == 0) {
        std::snprintf(text, textSize, "read unknown response id (%u) over connection", i);
        return text;
    }
    if (size > kTranscoderMaxFixedPartSize) {
        std::snprintf(text, textSize, "read too large parameters block size (%u) over connection", size);
        return text;
    }
    if (size < minimum) {
        std::snprintf(text, textSize,
                      "read invalid parameters size of %u bytes for response id %u, expected size no less than %u "
                      "bytes",
                      size, i, minimum);
        return text;
    }
    // Null means the header is sound. Any non-null result is text itself, cut to textSize by
    // snprintf.
    return nullptr;
}
