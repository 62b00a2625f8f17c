// H.264 samples between start codes and lengths, both ways. The input's
// first byte picks the reader's parameter sets, the rest is one packet.
// Writer: the sample that comes out lies inside the packet, reports sets
// that lie inside it too, is length-prefixed from its first unit to its
// end, and turns back into the input. Reader: lengths taken as they come
// never lead outside the packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Library/ContainerLibs/MMF/CNalStreamFormatConverter.h"

using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;

namespace
{
void Check(bool condition)
{
    if (!condition) abort();
}

bool Same(const uint8_t* a, const uint8_t* b, size_t size)
{
    return size == 0 || std::memcmp(a, b, size) == 0;
}

class CErrors : public CErrorReporting
{
public:
    void SetError(uint32_t, uint32_t) override { abort(); }
};

const uint8_t kSps[] = {0x67, 0x42, 0xC0, 0x0A, 0xD9};
const uint8_t kPps[] = {0x68, 0xCE, 0x3C, 0x80};

void ToLengths(const uint8_t* data, size_t size)
{
    CErrors errors;
    CNalStreamFormatConverter converter(errors);
    converter.SetParam(MMF_PARAM_LENGTH_PREFIXED, 0, nullptr);
    std::vector<uint8_t> packet(data, data + size);
    uint8_t* const begin = packet.data();
    uint8_t* const end = begin + packet.size();
    SBaseMediaPacketInfo info{};
    info.data = begin;
    info.SetSize(static_cast<uint32_t>(packet.size()));
    SParameterSets sets{};
    Check(converter.ConvertToLengthPrefixed(info, &sets));

    Check(info.data >= begin && info.data + info.GetSize() == end);
    Check(sets.sps == nullptr || (sets.sps >= begin && sets.sps + sets.spsLength <= end));
    Check(sets.pps == nullptr || (sets.pps >= begin && sets.pps + sets.ppsLength <= end));

    // From the first start code on, the lengths walk exactly to the end.
    const uint8_t* first = FindNalStartCode(data, data + size);
    if (first == data + size)
    {
        Check(Same(begin, data, size));
        return;
    }
    size_t at = static_cast<size_t>(first - data);
    while (at < packet.size())
    {
        Check(packet.size() - at >= 4);
        at += 4 + ReadUInt32BE(begin, static_cast<uint32_t>(at));
    }
    Check(at == packet.size());

    // The reader turns the lengths back into the start codes they were.
    if (info.data != begin) return;
    SH264StreamInfo stream;
    Check(stream.CreateBuffers() == 0);
    SNalReaderPacket back{begin + (first - data), static_cast<uint32_t>(end - begin - (first - data)), 1, 0};
    Check(converter.GetParameterSetsSize(stream, back) && back.prefixSize == 0);
    Check(converter.ConvertToStartCodes(stream, back));
    Check(Same(begin, data, size));
}

void ToStartCodes(const uint8_t* data, size_t size, uint8_t sets)
{
    CErrors errors;
    CNalStreamFormatConverter converter(errors);
    converter.SetParam(MMF_PARAM_LENGTH_PREFIXED, 0, nullptr);
    SH264StreamInfo stream;
    Check(stream.CreateBuffers() == 0);
    for (uint8_t i = 0; i < (sets & 3); ++i) Check(stream.spsBuffers->Add(kSps, sizeof(kSps)) == 0);
    for (uint8_t i = 0; i < ((sets >> 2) & 3); ++i) Check(stream.ppsBuffers->Add(kPps, sizeof(kPps)) == 0);
    for (uint64_t position : {0u, 1u})
    {
        SNalReaderPacket packet{nullptr, 0, position, 0};
        Check(converter.GetParameterSetsSize(stream, packet));
        // Exactly the room asked for: a write outside it is caught.
        std::vector<uint8_t> buffer(packet.prefixSize + size);
        if (size != 0) std::memcpy(buffer.data() + packet.prefixSize, data, size);
        packet.data = buffer.data();
        packet.size = static_cast<uint32_t>(buffer.size());
        converter.ConvertToStartCodes(stream, packet);
        Check(position == 0 || packet.prefixSize == 0);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    ToLengths(data + 1, size - 1);
    ToStartCodes(data + 1, size - 1, data[0]);
    return 0;
}
