// ADTS frames: header parsing, payload and AudioSpecificConfig extraction
// (program configuration elements included), and the ADTS and LOAS/LATM
// converters fed with the extracted configuration and payload.
#include "Library/AAC/AACConverters/CAacAdts.h"
#include "Library/AAC/AACConverters/CAacLoasLatm.h"
#include "Library/BitstreamUtils/BitstreamUtils.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// Reads the converter's whole output into a buffer sized by GetOutputSize, asking for at most
// piece bytes per Read. For example, 10 bytes with piece 4 are read as 4, 4 and 2. A Read that
// returns zero before the buffer is full aborts.
std::vector<uint8_t> ReadOut(CBitStreamFormatConverter& c, uint32_t piece)
{
    std::vector<uint8_t> out(c.GetOutputSize());
    uint32_t pos = 0;
    while (pos < out.size()) {
        uint32_t want = piece;
        if (want > out.size() - pos)
            want = static_cast<uint32_t>(out.size() - pos);
        uint32_t n = c.Read(out.data() + pos, want);
        if (n == 0)
            abort(); // the output size promised more
        pos += n;
    }
    return out;
}

// Reads the same frame out twice: first in 1 MiB pieces, then one byte at a time. The two outputs
// must be equal, so the result must not depend on how reads are split. A refused Init or first
// SetFrame ends the check quietly.
void Convert(CBitStreamFormatConverter& c, const std::vector<uint8_t>& config, const std::vector<uint8_t>& payload)
{
    if (!c.Init(config.data(), static_cast<uint32_t>(config.size())))
        return;
    if (!c.SetFrame(0, payload.data(), static_cast<uint32_t>(payload.size())))
        return;
    std::vector<uint8_t> whole = ReadOut(c, 1u << 20);
    // Setting the frame again restarts the output, so the byte-by-byte pass covers the same bytes
    // as the first pass.
    c.SetFrame(0, payload.data(), static_cast<uint32_t>(payload.size()));
    if (ReadOut(c, 1) != whole)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> frame(data, data + size);
    uint32_t len = static_cast<uint32_t>(frame.size());
    SAdtsHeader h;
    // A header pointer that is returned must lie inside the frame or exactly at its end.
    const uint8_t* p = ParseAdtsHeader(frame.data(), len, &h);
    if (p != nullptr && (p < frame.data() || p > frame.data() + len))
        abort();

    // A null output asks only for the size, and a negative size means no payload. The second call,
    // into a buffer of exactly that size, must report the same size.
    int32_t payloadSize = AdtsPayload(frame.data(), len, nullptr, 0);
    std::vector<uint8_t> payload;
    if (payloadSize >= 0) {
        payload.resize(static_cast<size_t>(payloadSize));
        if (AdtsPayload(frame.data(), len, payload.data(), static_cast<uint32_t>(payload.size())) != payloadSize)
            abort();
    }
    int32_t configSize = AdtsToAudioSpecificConfig(frame.data(), len, nullptr, 0);
    if (configSize < 0)
        return 0;
    std::vector<uint8_t> config(static_cast<size_t>(configSize));
    if (AdtsToAudioSpecificConfig(frame.data(), len, config.data(), static_cast<uint32_t>(config.size())) != configSize)
        abort();
    // With one byte less room than it asked for, the config writer must refuse with -1.
    if (configSize > 0 &&
        AdtsToAudioSpecificConfig(frame.data(), len, config.data(), static_cast<uint32_t>(config.size() - 1)) != -1)
        abort();

    CAacAdts adts;
    Convert(adts, config, payload);
    CAacLoasLatm latm;
    Convert(latm, config, payload);
    // The raw input as a configuration too.
    Convert(adts, frame, payload);
    Convert(latm, frame, payload);
    return 0;
}
