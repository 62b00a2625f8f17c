// Bytes as a sequence of packets written through the writer format object
// into in-memory components, then the file is closed and checked: every box
// nests inside its parent, every sample of every track lies inside 'mdat',
// and nothing is left allocated.
//
// Input: one flags byte (bit 0: two H.264 tracks, bit 1: Annex B packets),
// then per packet: a byte of stream (bit 0) and key flag (bit 1), the DTS
// step in ms, the composition offset in ms, the size (16 bits, little
// endian; the low 12 bits for filled packets) and, for Annex B, that many
// bytes of packet (else a fill byte). At most kMaxPackets packets are
// written: the tables' paths are what is tried here, not megabytes of fill,
// so that each input takes a fraction of a millisecond.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/FormatObjects/BaseMediaWriterFormatObject.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Params/BaseMediaParams.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Params/TrackIdMapping.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "Library/ContainerLibs/MMF/MMFStreamInfo.h"
#include "tests/Library/ContainerLibs/MMF/WriterTestComposer.h"

using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;

namespace
{
void Check(bool condition)
{
    if (!condition) abort();
}

class CErrors : public CErrorReporting
{
public:
    void SetError(uint32_t, uint32_t) override {}
};

uint32_t U32(const std::vector<uint8_t>& b, size_t at)
{
    Check(at + 4 <= b.size());
    return static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

bool IsContainer(const uint8_t* type)
{
    static const char* const kContainers[] = {"moov", "trak", "mdia", "minf", "dinf", "stbl", "edts"};
    for (const char* c : kContainers)
    {
        if (std::memcmp(type, c, 4) == 0) return true;
    }
    return false;
}

// Every box of [begin, end) fits in it, recursively through the containers.
void CheckNesting(const std::vector<uint8_t>& b, size_t begin, size_t end, int depth)
{
    Check(depth < 20);
    size_t at = begin;
    while (at < end)
    {
        Check(at + 8 <= end);
        uint64_t size = U32(b, at);
        size_t header = 8;
        if (size == 1)
        {
            Check(at + 16 <= end);
            size = static_cast<uint64_t>(U32(b, at + 8)) << 32 | U32(b, at + 12);
            header = 16;
        }
        Check(size >= header && size <= end - at);
        if (IsContainer(&b[at + 4])) CheckNesting(b, at + header, at + size, depth + 1);
        at += size;
    }
    Check(at == end);
}

// Every sample of the track (stsc, stsz, stco/co64) lies in [dataBegin, dataEnd).
void CheckSamples(const std::vector<uint8_t>& file, const std::vector<uint8_t>& trak, uint64_t dataBegin,
                  uint64_t dataEnd)
{
    const std::vector<uint8_t> stsc = MMFTest::FindBox(trak, "trak/mdia/minf/stbl/stsc");
    const std::vector<uint8_t> stsz = MMFTest::FindBox(trak, "trak/mdia/minf/stbl/stsz");
    std::vector<uint8_t> stco = MMFTest::FindBox(trak, "trak/mdia/minf/stbl/stco");
    const bool large = stco.empty();
    if (large) stco = MMFTest::FindBox(trak, "trak/mdia/minf/stbl/co64");
    Check(!stsc.empty() && !stsz.empty() && !stco.empty());
    const uint32_t chunks = U32(stco, 12);
    const uint32_t sampleSize = U32(stsz, 12);
    const uint32_t samples = U32(stsz, 16);
    const uint32_t entries = U32(stsc, 12);
    uint32_t sample = 0;
    for (uint32_t e = 0; e < entries; ++e)
    {
        const uint32_t firstChunk = U32(stsc, 16 + 12 * e);
        const uint32_t perChunk = U32(stsc, 20 + 12 * e);
        const uint32_t lastChunk = e + 1 < entries ? U32(stsc, 16 + 12 * (e + 1)) - 1 : chunks;
        Check(firstChunk >= 1 && lastChunk <= chunks);
        for (uint32_t c = firstChunk; c <= lastChunk; ++c)
        {
            uint64_t offset = large ? (static_cast<uint64_t>(U32(stco, 16 + 8 * (c - 1))) << 32 |
                                       U32(stco, 20 + 8 * (c - 1)))
                                    : U32(stco, 16 + 4 * (c - 1));
            for (uint32_t k = 0; k < perChunk; ++k, ++sample)
            {
                Check(sample < samples);
                const uint32_t size = sampleSize != 0 ? sampleSize : U32(stsz, 20 + 4 * sample);
                Check(offset >= dataBegin && offset + size <= dataEnd && offset + size <= file.size());
                offset += size;
            }
        }
    }
    Check(sample == samples);
}

const int kMaxPackets = 400;

void Run(const uint8_t* data, size_t size)
{
    if (size == 0) return;
    const bool twoTracks = (data[0] & 1) != 0;
    const bool annexB = (data[0] & 2) != 0;
    CErrors errors;
    CBasicStreamsInfo streams;
    streams.Reset();
    for (int i = 0; i < (twoTracks ? 2 : 1); ++i)
    {
        SH264StreamInfo v;
        v.CreateBuffers();
        v.streamType = MMF_LIB_STREAM_TYPE_VIDEO;
        v.codec = MMF_CODEC_H264;
        v.rateNumerator = 25;
        v.rateDenominator = 1;
        v.width = 64;
        v.height = 48;
        Check(streams.AddStream(v) == 0);
    }
    CBaseMediaParams params(2, streams, false, errors);
    Check(params.ApplyParameters(nullptr));
    for (uint32_t s = 0; s < streams.GetCount(); ++s)
    {
        Check(params.SetParameter(PARAM_PACKET_TIME_SCALE, SBaseMediaParamValue{1000, s}));
    }
    CBaseMediaOneToOneMapping mapping;
    CBasicAllocator allocator(20, &errors);
    CBaseMediaWriterFormatObject writer(15, false, streams, nullptr, allocator, nullptr, params, errors);
    MMFTest::CTestComposer composer;
    bool handled = false;
    Check(writer.SetTrackIdMapping(&mapping) && writer.Initialize(nullptr));
    Check(writer.SetParameter(17, annexB ? 0 : 1, &handled));
    Check(writer.BindComposer(&composer) && writer.OpenComponents(&composer) && composer.WriteFileHeader() &&
          writer.WriteFileStart() && writer.SetMediaAreaPosition(composer.StartSize()) && writer.BeginMdat());

    uint64_t dts[2] = {0, 0};
    std::vector<uint8_t> packet;
    size_t at = 1;
    for (int n = 0; n < kMaxPackets && at + 5 <= size; ++n)
    {
        const uint32_t stream = twoTracks ? data[at] & 1 : 0;
        const bool key = (data[at] & 2) != 0;
        dts[stream] += data[at + 1];
        const uint64_t pts = dts[stream] + data[at + 2];
        uint32_t length = data[at + 3] | data[at + 4] << 8;
        at += 5;
        if (annexB)
        {
            length = static_cast<uint32_t>(length < size - at ? length : size - at);
            packet.assign(data + at, data + at + length);
            at += length;
        }
        else
        {
            packet.assign(length & 0x0FFF, at < size ? data[at] : 0);
        }
        SMediaPacketInfo in{};
        in.streamIndex = stream;
        in.dts = dts[stream];
        in.pts = pts;
        in.dataWords[PACKET_WORD_FLAGS] = key ? MMF_PACKET_FLAG_KEY_FRAME : 0;
        in.dataWords[PACKET_WORD_SIZE] = static_cast<uint32_t>(packet.size());
        in.data = packet.data();
        SBaseMediaPacketInfo out{};
        if (params.GetBaseMediaPacketInfo(in, out)) writer.WriteSample(out);
    }
    const uint64_t estimate = (writer.FinalizeMdat(), writer.GetMoovSizeEstimate());
    Check(writer.WriteMoov() && writer.PostFinalize());
    const std::vector<uint8_t> file = composer.FileBytes();
    const std::vector<uint8_t> moov = composer.Movie().Bytes();
    Check(estimate >= moov.size());
    CheckNesting(file, 0, file.size(), 0);
    const uint64_t dataBegin = composer.StartSize() + 16;
    const uint64_t dataEnd = composer.StartSize() + composer.MediaDataSize();
    for (uint32_t t = 0; t < streams.GetCount(); ++t)
    {
        CheckSamples(file, MMFTest::FindBox(moov, "moov/trak", static_cast<int>(t)), dataBegin, dataEnd);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint32_t before = MMFGetLiveBlockCount();
    Run(data, size);
    Check(MMFGetLiveBlockCount() == before);
    return 0;
}
