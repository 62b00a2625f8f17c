// The DASH VOD muxer as the muxer stage drives it over a planned file: one
// request, the requested stream's samples, the end marker, one package out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Library/MPEGDASH/DashMuxerVod.h"
#include "Library/MPEGDASH/DashVodRig.h"

using namespace DashTest;
using namespace DashVodTest;

namespace
{

// What one Mux call left behind; time and duration stay -1 and code stays 0 when no chunk came
// out.
struct SOut
{
    bool produced = false;
    uint32_t kind = 0;
    int64_t time = -1;
    int64_t duration = -1;
    std::string bytes;
    int32_t code = 0;
};

class DashMuxerVodTest : public ::testing::Test
{
protected:
    // Runs after every test; m_muxer is still null when Open failed or was never reached.
    void TearDown() override { MuxerRelease(m_muxer); }

    // Plans the file first because the muxer parameters come from the plan; returns false if
    // either planning or creation fails.
    bool Open(const SMediaContainerSettings& settings)
    {
        if (!m_rig.Plan(settings))
            return false;
        SMuxerParams params = m_rig.Params();
        // The cast gives the tests the VOD-only calls QueueDashSegment, SetDashSegment and
        // IsFailed.
        m_muxer = static_cast<CDashMuxerVod*>(CreateDashMuxerVod(*m_rig.m_table, *m_rig.m_allocator, params));
        return m_muxer != nullptr;
    }

    // A sample of stream at dts (size 0: the end marker).
    SOut Feed(uint32_t stream, int64_t dts, uint32_t size = 12)
    {
        // Zero-initialised, so flags and duration stay 0 unless set below.
        SMediaChunk chunk{};
        if (size == 0) {
            // The marker carries no track and no payload; only its dts, the end of the requested
            // range, matters.
            chunk.m_kind = MEDIA_CHUNK_END_OF_RANGE;
            chunk.m_trackIndex = 0xFFFFFFFFu;
        } else {
            chunk.m_kind = stream == 0 ? MEDIA_CHUNK_VIDEO : MEDIA_CHUNK_AUDIO;
            chunk.m_trackIndex = stream;
            // Video is a key frame at every multiple of 2000 ms of dts (2000 yes, 2040 no); every
            // audio sample is a key frame.
            chunk.m_flags = stream != 0 || dts % 2000 == 0 ? SMediaChunk::kFlagKeyFrame : 0;
            // Borrows m_payload with NoFree, so size must stay within its 64 bytes and releasing
            // the chunk leaves the vector intact.
            chunk.m_buffer.InitExternal(m_payload.data(), size, &NoFree, 0);
        }
        chunk.m_decodeTimeMs = dts;
        chunk.m_timestampMs = dts;
        CResult result;
        // Starts at 9 so that a code written by Mux can be told apart from the start value.
        result.InitCode(9);
        m_muxer->Mux(chunk, result);
        chunk.m_buffer.Release();
        SOut out;
        out.code = result.m_code;
        // Null when Mux produced nothing.
        if (SMediaChunk* produced = MediaChunkResultTake(result)) {
            out.produced = true;
            out.kind = produced->m_kind;
            out.time = produced->m_decodeTimeMs;
            out.duration = produced->m_durationMs;
            // A package belongs to no single track.
            EXPECT_EQ(0xFFFFFFFFu, produced->m_trackIndex);
            // The cursor holds a SegmentPackage rather than the bytes; Served renders it, as an
            // initialization segment when the kind is the header kind.
            const SegmentPackage* package = reinterpret_cast<const SegmentPackage*>(produced->m_buffer.m_cursor);
            out.bytes = Served(package, produced->m_kind == kDashHeaderChunkKind);
            // The size the chunk declares must match the rendered package.
            EXPECT_EQ(out.bytes.size(), produced->m_buffer.m_size);
            ReleaseMediaChunk(produced, GetMediaChunkAllocator());
        }
        result.m_buffer.Release();
        return out;
    }

    // Every sample of the segment, then the marker.
    SOut Segment(uint32_t stream, uint32_t index)
    {
        // Looked up before queuing so that the sample range and the marker time come from the
        // plan.
        const SDashVodSegment* entry = m_rig.m_list->GetSegment(stream, index);
        m_muxer->QueueDashSegment(stream, index);
        for (uint64_t dts : m_rig.m_samples[stream]) {
            // Only samples in [firstDts, decodeEnd) belong to the segment; none of them may
            // produce a package, which comes only with the marker at decodeEnd.
            if (dts >= entry->info.firstDts && dts < entry->info.decodeEnd) {
                EXPECT_FALSE(Feed(stream, static_cast<int64_t>(dts)).produced);
            }
        }
        return Feed(stream, static_cast<int64_t>(entry->info.decodeEnd), 0);
    }

    CVodRig m_rig;
    CDashMuxerVod* m_muxer = nullptr;
    // One 64-byte payload of 0x5A shared by every fed sample.
    std::vector<uint8_t> m_payload = std::vector<uint8_t>(64, 0x5A);
};

} // namespace

TEST_F(DashMuxerVodTest, HeaderRequestGivesTheStreamsInitializationSegment)
{
    ASSERT_TRUE(Open(Defaults()));
    for (uint32_t stream = 0; stream < 2; ++stream) {
        // An index equal to the stream's segment count asks for its header.
        m_muxer->QueueDashSegment(stream, m_rig.m_list->GetSegmentsNumber(stream));
        // The marker alone produces the header; its dts of 10 does not carry into the output,
        // whose time and duration are 0.
        const SOut out = Feed(stream, 10, 0);
        ASSERT_TRUE(out.produced) << stream;
        EXPECT_EQ(static_cast<uint32_t>(kDashHeaderChunkKind), out.kind);
        EXPECT_EQ(0, out.time);
        EXPECT_EQ(0, out.duration);
        EXPECT_EQ(1u, CountBoxes(out.bytes, "ftyp"));
        EXPECT_EQ(1u, CountBoxes(out.bytes, "moov"));
        EXPECT_EQ(0u, CountBoxes(out.bytes, "moof"));
    }
}

TEST_F(DashMuxerVodTest, EverySegmentHoldsItsSamplesInAnyOrder)
{
    ASSERT_TRUE(Open(Defaults()));
    const uint32_t count = m_rig.m_list->GetSegmentsNumber(0);
    ASSERT_EQ(5u, count);
    // Backwards: a player seeks; each segment stands alone.
    for (uint32_t stream = 0; stream < 2; ++stream) {
        uint32_t samples = 0;
        // Counts from count-1 down to 0.
        for (uint32_t i = count; i-- > 0;) {
            const SDashVodSegment* entry = m_rig.m_list->GetSegment(stream, i);
            const SOut out = Segment(stream, i);
            ASSERT_TRUE(out.produced) << stream << " " << i;
            EXPECT_EQ(static_cast<uint32_t>(kDashSegmentChunkKind), out.kind);
            EXPECT_EQ(static_cast<int64_t>(entry->info.firstDts), out.time);
            EXPECT_EQ(static_cast<int64_t>(entry->info.decodeEnd - entry->info.firstDts), out.duration);
            EXPECT_EQ(1u, CountBoxes(out.bytes, "moof"));
            EXPECT_EQ(1u, CountBoxes(out.bytes, "mdat"));
            // Summed over all segments this must equal the stream's planned samples, so no sample
            // is lost or repeated between segments.
            samples += CountSamples(out.bytes, 0, out.bytes.size());
        }
        EXPECT_EQ(m_rig.m_samples[stream].size(), samples) << stream;
    }
    EXPECT_FALSE(m_muxer->IsFailed());
}

TEST_F(DashMuxerVodTest, FragmentMarksEndFragmentsAfterAWrittenSample)
{
    SMediaContainerSettings settings = Defaults();
    settings.dashVodFragmentIntervalLengthMs = 500;
    ASSERT_TRUE(Open(settings));
    // 2 s segments: marks at 500, 1000 and 1500 ms into each.
    const SOut out = Segment(0, 1);
    ASSERT_TRUE(out.produced);
    // Three marks plus the segment's own start give 4 fragments holding the 50 video samples of
    // the 2000 ms segment.
    EXPECT_EQ(4u, CountBoxes(out.bytes, "moof"));
    EXPECT_EQ(50u, CountSamples(out.bytes, 0, out.bytes.size()));
}

TEST_F(DashMuxerVodTest, UnaskedChunksAreDroppedAndASecondRequestStopsTheMuxer)
{
    ASSERT_TRUE(Open(Defaults()));
    // Nothing queued: samples and markers go nowhere.
    EXPECT_FALSE(Feed(0, 0).produced);
    // The marker is dropped as well, and dropping does not fail the muxer.
    EXPECT_FALSE(Feed(0, 40, 0).produced);
    EXPECT_FALSE(m_muxer->IsFailed());
    // A request past the header is refused for good.
    EXPECT_FALSE(m_muxer->SetDashSegment(0, m_rig.m_list->GetSegmentsNumber(0) + 1));
    EXPECT_TRUE(m_muxer->IsFailed());
}

TEST_F(DashMuxerVodTest, SecondRequestWhileOneIsActiveStopsTheMuxer)
{
    ASSERT_TRUE(Open(Defaults()));
    // Segment 0 of stream 0 stays the active request until its marker arrives.
    ASSERT_TRUE(m_muxer->SetDashSegment(0, 0));
    EXPECT_FALSE(m_muxer->SetDashSegment(1, 0));
    EXPECT_TRUE(m_muxer->IsFailed());
    // Once failed, even the marker yields nothing and the result code is 1.
    const SOut out = Feed(0, 2000, 0);
    EXPECT_FALSE(out.produced);
    EXPECT_EQ(1, out.code);
}
