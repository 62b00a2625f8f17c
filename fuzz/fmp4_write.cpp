// Bytes as packets and fragment and segment commands through the fragment
// writer and the segment composer over the data-threads double, the way the
// DASH output drives them. Every segment handed out is checked: the boxes
// nest, the description's sizes are those of its segment type and 'sidx'
// boxes, every 'trun' lies inside its fragment with its samples in the
// following 'mdat'; afterwards every block and allocation is gone.
//
// Input: one flags byte (bit 0: a second stream, AAC; bit 1: that stream is
// the reference), then records of a command byte and, for packets, more:
//   command & 3 == 0: packet; bit 2 stream, bit 3 key frame; then the DTS
//                     step in ms, the composition offset in ms and the size
//                     (16 bits, little endian) of a fill-byte packet;
//   1: new fragment; 2: segment ends before the next DTS (bit 2: exact);
//   3: segment ends after the last packet (bit 2: with limits).
// The writing stops at the first refusal, as the DASH output does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Library/ContainerLibs/MMF/ContainerLibrary.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Composers/BaseMediaSegmentComposer.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/FormatObjects/BaseMediaWriterFormatObject.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Fragments/FragmentWriter.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "tests/Library/ContainerLibs/MMF/DataThreadsDouble.h"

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

bool Is(const std::vector<uint8_t>& b, size_t at, const char* type)
{
    return std::memcmp(&b[at + 4], type, 4) == 0;
}

// Boxes of [begin, end) fit in it, through 'moof' and 'traf'.
void CheckNesting(const std::vector<uint8_t>& b, size_t begin, size_t end)
{
    size_t at = begin;
    while (at < end)
    {
        Check(at + 8 <= end);
        const size_t size = U32(b, at);
        Check(size >= 8 && size <= end - at);
        if (Is(b, at, "moof") || Is(b, at, "traf")) CheckNesting(b, at + 8, at + size);
        at += size;
    }
    Check(at == end);
}

// Every run of a 'moof' at `moof` points into the 'mdat' right after it.
void CheckRuns(const std::vector<uint8_t>& b, size_t moof)
{
    const size_t moofEnd = moof + U32(b, moof);
    Check(moofEnd + 8 <= b.size() && Is(b, moofEnd, "mdat"));
    const size_t mdatEnd = moofEnd + U32(b, moofEnd);
    for (size_t traf = moof + 24; traf < moofEnd; traf += U32(b, traf))
    {
        for (size_t box = traf + 8; box < traf + U32(b, traf); box += U32(b, box))
        {
            if (!Is(b, box, "trun")) continue;
            const uint32_t flags = U32(b, box + 8) & 0xFFFFFF;
            const uint32_t count = U32(b, box + 12);
            const uint32_t fields = ((flags >> 8) & 1) + ((flags >> 9) & 1) + ((flags >> 10) & 1) + ((flags >> 11) & 1);
            Check(U32(b, box) == 20 + 4ull * fields * count);
            uint64_t at = moof + U32(b, box + 16);
            for (uint32_t i = 0; i < count && (flags & 0x200) != 0; ++i)
            {
                at += U32(b, box + 20 + 4 * fields * i + ((flags & 0x100) ? 4 : 0));
            }
            Check(at >= moofEnd + 8 && at <= mdatEnd);
        }
    }
}

void CheckSegment(MMFTest::CDataThreadsDouble& threads, uint32_t head)
{
    const std::vector<uint8_t> b = threads.Segment(head);
    const SMMFSegmentDescription d = threads.Description(head);
    CheckNesting(b, 0, b.size());
    Check(b.size() >= 28 && Is(b, 0, "styp") && d.stypSize == 28);
    size_t at = 28;
    while (at < b.size() && Is(b, at, "sidx")) at += U32(b, at);
    Check(d.stypAndSidxSize == at);
    Check((d.noMedia == 1) == (at == 28));
    for (; at < b.size(); at += U32(b, at))
    {
        if (Is(b, at, "moof")) CheckRuns(b, at);
    }
    threads.Release(head);
}

void Run(const uint8_t* data, size_t size)
{
    if (size < 1) return;
    int context = 0;
    if (InitContainerLibrary(&context) != 1) return;
    {
        CErrors errors;
        CBasicStreamsInfo streams;
        SH264StreamInfo v;
        v.CreateBuffers();
        v.streamType = MMF_LIB_STREAM_TYPE_VIDEO;
        v.codec = MMF_CODEC_H264;
        v.rateNumerator = 25;
        v.width = 64;
        v.height = 48;
        static const uint8_t avcC[] = {1, 77, 0x40, 10, 0xFF, 0xE1, 0, 4, 0x67, 77, 0x40, 10, 1, 0, 2, 0x68, 0xEE};
        v.buffers->Add(avcC, sizeof(avcC));
        streams.AddStream(v);
        const bool two = (data[0] & 1) != 0;
        if (two)
        {
            SAudioStreamInfo a;
            a.CreateBuffers();
            a.streamType = MMF_LIB_STREAM_TYPE_AUDIO;
            a.codec = MMF_CODEC_AAC;
            a.sampleRate = 22050;
            a.channels = 1;
            a.sampleSize = 16;
            a.samplesPerFrame = 1024;
            static const uint8_t asc[] = {0x13, 0x88};
            a.buffers->Add(asc, sizeof(asc));
            streams.AddStream(a);
        }
        const uint32_t reference = two && (data[0] & 2) != 0 ? 1 : 0;
        CBaseMediaParams params(2, streams, true, errors);
        CBaseMediaOneToOneMapping mapping;
        CBasicAllocator allocator(20, &errors);
        CBaseMediaWriterFormatObject writer(15, true, streams, nullptr, allocator, nullptr, params, errors);
        CBaseMediaFragmentWriter fragments(reference, streams, allocator, nullptr, params, errors);
        MMFTest::CDataThreadsDouble threads;
        CBaseMediaSegmentComposer composer(streams, mapping, params, writer, fragments, threads, errors);
        CBasicParamsContainer container;
        bool ok = params.ApplyParameters(&container);
        for (uint32_t s = 0; ok && s < streams.GetCount(); ++s)
        {
            ok = params.SetParameter(PARAM_PACKET_TIME_SCALE, SBaseMediaParamValue{1000, s});
        }
        ok = ok && writer.SetTrackIdMapping(&mapping) && writer.Initialize(nullptr) &&
             fragments.Initialize(&mapping) && fragments.Open(nullptr) && composer.Open() == 0 &&
             composer.WriteFileHeader();
        uint64_t dts[2] = {0, 0};
        std::vector<uint8_t> fill;
        size_t at = 1;
        while (ok && at < size)
        {
            const uint8_t command = data[at++];
            uint32_t head = 0;
            switch (command & 3)
            {
            case 0:
            {
                if (at + 4 > size)
                {
                    at = size;
                    break;
                }
                const uint32_t s = two ? (command >> 2) & 1 : 0;
                dts[s] += data[at];
                const uint64_t pts = dts[s] + data[at + 1];
                const uint32_t length = data[at + 2] | data[at + 3] << 8;
                at += 4;
                fill.assign(length, 0x55);
                SMediaPacketInfo in{};
                in.streamIndex = s;
                in.dts = dts[s];
                in.pts = pts;
                in.dataWords[PACKET_WORD_FLAGS] = (command & 8) != 0 ? MMF_PACKET_FLAG_KEY_FRAME : 0;
                in.dataWords[PACKET_WORD_SIZE] = length;
                in.data = fill.data();
                SBaseMediaPacketInfo out{};
                if (!params.GetBaseMediaPacketInfo(in, out)) break;  // refused times cost nothing
                const SBaseMediaFragmentPacket packet{s, out.dts, out.pts, in.dataWords[PACKET_WORD_FLAGS],
                                                      fill.data(), length};
                ok = composer.BeginMediaData() && fragments.AddPacket(packet);
                break;
            }
            case 1:
                ok = composer.NewFragment();
                break;
            case 2:
                ok = composer.NewSegmentBeforePacket((command & 4) != 0, dts[0] + 40, dts[0] + 40, &head);
                break;
            default:
            {
                const uint64_t end = dts[reference] + 10;
                const uint32_t limit = 20;
                ok = composer.NewSegmentAfterLastPacket((command & 4) ? &end : nullptr, (command & 4) ? &limit : nullptr,
                                                        &head);
            }
            }
            if (ok && head != 0) CheckSegment(threads, head);
        }
        uint32_t head = 0;
        if (ok && composer.Finish(&head) && head != 0) CheckSegment(threads, head);
        composer.Close(0);
        Check(threads.LiveBlocks() == 0);
    }
    ShutdownContainerLibrary();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint32_t before = MMFGetLiveBlockCount();
    Run(data, size);
    Check(MMFGetLiveBlockCount() == before);
    return 0;
}
