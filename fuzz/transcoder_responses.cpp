// Bytes from a transcoder service, cut into reads of varying size, through
// the connection's response reader. The first byte chooses the piece sizes
// and the payload limit. Every complete message is handed to what the
// connection does with it (statistics parsed and freed); the reader must stay
// in its buffers whatever the sizes say.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Engine/Transcoder/TranscoderResponseReader.h"
#include "Engine/Transcoder/TranscoderStatistics.h"

namespace {

class Payloads : public ITranscoderPayloadSource {
public:
    uint8_t* AllocPayload(const uint8_t*, uint32_t length) override
    {
        if (length > limit)
            return nullptr;
        buffer.assign(length, 0);
        return buffer.data();
    }
    uint32_t limit = 0;
    std::vector<uint8_t> buffer;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint32_t step = 1 + (data[0] & 0x1F);
    Payloads payloads;
    payloads.limit = (data[0] & 0x80) ? 64 : 1 << 16;
    data++;
    size--;
    CTranscoderResponseReader reader(64, 4096);
    reader.SetPayloadSource(&payloads);
    size_t at = 0;
    while (at < size) {
        uint8_t* target;
        uint32_t want;
        reader.GetReadTarget(&target, &want);
        size_t n = want < step ? want : step;
        if (n > size - at)
            n = size - at;
        std::memcpy(target, data + at, n);
        at += n;
        CTranscoderResponseReader::EResult r = reader.OnRead(static_cast<uint32_t>(n));
        if (r == CTranscoderResponseReader::kMessage) {
            const STranscoderResponse& m = reader.GetResponse();
            if (m.id == TranscoderStatistics)
                ReleaseTranscoderStatistics(ParseTranscoderStatistics(m, 1));
        } else if (r != CTranscoderResponseReader::kReadMore) {
            break;
        }
    }
    return 0;
}
