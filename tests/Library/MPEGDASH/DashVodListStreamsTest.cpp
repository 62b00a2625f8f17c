// The streams of a DASH VOD plan: which tracks become streams, the main
// stream, frame-duration limits, and the streams that keep their own timing.

#include <gtest/gtest.h>

#include <vector>

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/MPEGDASH/DashVodListStreams.h"
#include "Library/MediaContainer/MediaContainerTypes.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"

namespace
{
// Adds a video stream; an ASSERT failure here returns from this helper only, not from the test.
void AddVideo(CMediaContentInfoSource& content, uint32_t codec, uint32_t width, uint32_t height)
{
    // The record is as long as its codec needs.
    SContentH265Stream h265{};
    SContentH264Stream h264{};
    // Both records exist; only the one the codec picks is filled and passed on through its base.
    SContentVideoStream& v = codec == VIDEO_CODEC_H265 ? static_cast<SContentVideoStream&>(h265) : h264;
    v.mediaType = MEDIA_TYPE_VIDEO;
    v.codec = codec;
    v.width = width;
    v.height = height;
    ASSERT_TRUE(content.AddStream(v, true));
}

// Stereo 48 kHz audio with the given codec.
void AddAudio(CMediaContentInfoSource& content, uint32_t codec)
{
    SContentAudioStream a{};
    a.mediaType = MEDIA_TYPE_AUDIO;
    a.codec = codec;
    a.sampleRate = 48000;
    a.channels = 2;
    ASSERT_TRUE(content.AddStream(a, true));
}

// Marks a selection entry whose track is not served.
const uint32_t kNone = 0xFFFFFFFFu;
const uint32_t kJpeg = 3;
} // namespace

TEST(DashVodListStreamsTest, ChoiceAndMainStream)
{
    // Built by TrackedConstruct and released with Release at the end of the test.
    CMediaContentInfoSource* content = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
    ASSERT_NE(nullptr, content);
    AddVideo(*content, VIDEO_CODEC_H264, 640, 360);   // 0
    AddAudio(*content, AUDIO_CODEC_AAC);              // 1
    AddVideo(*content, VIDEO_CODEC_H265, 1280, 720);  // 2
    AddVideo(*content, kJpeg, 1920, 1080);            // 3
    AddVideo(*content, VIDEO_CODEC_H264, 1280, 720);  // 4
    AddAudio(*content, 2);                            // 5

    SMediaContainerSettings settings{};
    settings.dashVodSegmentMinLengthMs = 900;
    settings.dashVodVideoFrameMaxDurationMs = 500;
    SDashVodListRules rules{};
    ASSERT_TRUE(MakeDashVodListRules(settings, true, rules));

    // Tracks in file order; track 1 is not served, track 7 names no stream.
    const std::vector<uint32_t> selection = {0, kNone, 1, 2, 3, 4, 5, 9};
    CDashVodListStreams streams;
    // Tracks are positions in selection, so tracks 0 and 2 to 6 map to content streams 0 to 5, six
    // streams in all.
    ASSERT_TRUE(streams.Choose(*content, selection.data(), static_cast<uint32_t>(selection.size()), settings));
    ASSERT_EQ(6u, streams.Count());
    // List index 2 is track 3, the 1280x720 H.265; the 1920x1080 stream is not picked, and the
    // equal-sized H.264 comes later.
    EXPECT_EQ(2, streams.MainStream()) << "the larger picture, the first of equal ones";
    EXPECT_EQ(-1, streams.ListIndexOfTrack(1));
    // Track 4 is the fourth track chosen, so its list index is 3.
    EXPECT_EQ(3, streams.ListIndexOfTrack(4));
    // The limits come from the rules: 500 ms for video from the settings, 30 for AAC and 1000 for
    // the other audio.
    EXPECT_TRUE(streams.ApplyRules(rules));
    struct Expected
    {
        uint32_t track;
        uint32_t maxFrameDuration;
        bool allSync;
        bool ownTiming;
    } expected[] = {
        {0, 500, false, true},   // H.264 beside a larger main stream
        {2, 30, true, false},    // AAC follows the main stream
        {3, 500, true, false},   // the main stream
        {4, 500, true, true},    // JPEG
        {5, 500, false, true},   // H.264 of the main stream's size, later
        {6, 1000, true, false},  // other audio
    };
    // Indexed by list position; expected gives each position's source track.
    for (uint32_t s = 0; s < streams.Count(); ++s)
    {
        EXPECT_EQ(expected[s].track, streams.Stream(s).sourceTrack) << s;
        EXPECT_EQ(expected[s].maxFrameDuration, streams.Stream(s).maxFrameDuration) << s;
        EXPECT_EQ(expected[s].allSync, streams.Stream(s).allSamplesSync) << s;
        EXPECT_EQ(expected[s].ownTiming, streams.Stream(s).ownTiming) << s;
    }

    // Simple mux: nobody keeps own timing, frames last at most half a slot.
    settings.dashVodSimpleMux = 1;
    settings.dashVodSegmentMaxLengthMs = 800;
    ASSERT_TRUE(MakeDashVodListRules(settings, true, rules));
    // Returns false here yet still rewrites the limits: 800 / 2 gives 400 for the video, while AAC
    // keeps 30.
    EXPECT_FALSE(streams.ApplyRules(rules));
    EXPECT_EQ(400u, streams.Stream(0).maxFrameDuration);
    EXPECT_EQ(30u, streams.Stream(1).maxFrameDuration);
    EXPECT_FALSE(streams.Stream(0).ownTiming);
    content->Release();
}

TEST(DashVodListStreamsTest, NoMainStreamAndNothingSelected)
{
    CMediaContentInfoSource* content = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
    ASSERT_NE(nullptr, content);
    AddVideo(*content, kJpeg, 640, 360);
    AddAudio(*content, AUDIO_CODEC_AAC);
    SMediaContainerSettings settings{};
    // A video maximum of 0 falls back to 1000 ms.
    settings.dashVodVideoFrameMaxDurationMs = 0;
    CDashVodListStreams streams;
    const std::vector<uint32_t> both = {0, 1};
    ASSERT_TRUE(streams.Choose(*content, both.data(), 2, settings));
    // With only the stream labelled JPEG and the AAC selected, no stream qualifies as main.
    EXPECT_FALSE(streams.HasMainStream());
    EXPECT_EQ(1000u, streams.Stream(0).maxFrameDuration) << "a video maximum below 1";
    const std::vector<uint32_t> none = {kNone, kNone};
    // A selection holding only kNone, or no selection at all, chooses nothing and fails.
    EXPECT_FALSE(streams.Choose(*content, none.data(), 2, settings));
    EXPECT_FALSE(streams.Choose(*content, nullptr, 2, settings));
    content->Release();
}
