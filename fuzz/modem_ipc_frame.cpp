// The modem service's frame reader over a stream cut anywhere: the first
// byte chooses the cut pattern, the rest is the stream. Cutting must never
// change the frames, and no frame above the limit may come out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ModemService/CIpcFrameReader.h"

namespace {

struct SResult {
    std::vector<std::string> frames;
    bool refused = false;
};

SResult Read(const uint8_t* data, size_t size, uint8_t pattern)
{
    SResult result;
    CIpcFrameReader reader;
    size_t at = 0;
    size_t step = 0;
    while (at < size) {
        size_t piece = pattern == 0 ? size : 1 + ((pattern * 7 + step * 13) % 23);
        ++step;
        if (piece > size - at)
            piece = size - at;
        size_t offset = 0;
        while (offset < piece) {
            size_t used = 0;
            CIpcFrameReader::EStatus status = reader.Push(data + at + offset, piece - offset, &used);
            offset += used;
            if (status == CIpcFrameReader::kTooLarge) {
                result.refused = true;
                return result;
            }
            if (status == CIpcFrameReader::kNeedMore)
                break;
            if (reader.Size() > kMaxIpcFramePayload)
                abort();
            std::string frame = std::to_string(reader.Type()) + ":";
            if (reader.Payload() != nullptr)
                frame.append(reinterpret_cast<const char*>(reader.Payload()), reader.Size());
            result.frames.push_back(frame);
        }
        at += piece;
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    SResult whole = Read(data + 1, size - 1, 0);
    SResult cut = Read(data + 1, size - 1, data[0]);
    if (whole.frames != cut.frames || whole.refused != cut.refused)
        abort();
    return 0;
}
