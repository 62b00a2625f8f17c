// The DASH VOD plan of files of our own writer: segments cut at the main
// stream's key frames with audio following, the simple-mux grid with empty
// segments, a list without a main stream, a smaller video with its own
// timing, and the refused settings.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaReaderInterfaceObject.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"
#include "Library/ContainerLibs/MMF/ReaderTestSupport.h"
#include "Library/ContainerLibs/MMF/WriterTestRig.h"
#include "Library/MPEGDASH/CDASHVodList.h"
#include "Library/MediaContainer/MediaContainerTypes.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"

using namespace MMF;
using namespace MMFTest;

namespace
{
const std::vector<uint8_t> kSps = {0x67, 0x4D, 0x40, 0x0A, 0xEC, 0xA4, 0xBF, 0x2E};
const std::vector<uint8_t> kPps = {0x68, 0xEB, 0xEC, 0xB2};
const uint64_t kFrameMs = 40;
const uint64_t kAudioMs = 20;
const uint32_t kJpeg = 3;

struct STrack
{
    bool video;
    uint32_t codec;       // content-info codec
    uint32_t width;       // video picture, as the content info tells it
    uint64_t keyEvery;    // video: a key frame every keyEvery ms
    uint64_t durationMs;
};

// One file of the tracks (video 40 ms frames, audio 20 ms frames), packets
// written in time order.
void WriteFileInto(const std::vector<STrack>& tracks, std::vector<uint8_t>& file)
{
    CWriterStreams streams;
    // Every track is written as H.264: the plan reads the codecs from the
    // content info and only times and sync flags from the file, and our
    // writer has no AAC sample entry of its own.
    for (const STrack& t : tracks) streams.H264(kSps, kPps, {}, MMF_CODEC_H264, t.video ? 25 : 50);
    CWriterRig rig(streams);
    ASSERT_TRUE(rig.Open());
    std::multimap<uint64_t, uint32_t> order;
    for (uint32_t s = 0; s < tracks.size(); ++s)
    {
        const uint64_t step = tracks[s].video ? kFrameMs : kAudioMs;
        for (uint64_t t = 0; t < tracks[s].durationMs; t += step) order.insert({t, s});
    }
    for (const auto& p : order)
    {
        const STrack& t = tracks[p.second];
        const bool key = !t.video || p.first % t.keyEvery == 0;
        ASSERT_TRUE(rig.Write(p.second, p.first, p.first, key, std::vector<uint8_t>(12, 0x41)))
            << "stream " << p.second << " at " << p.first;
    }
    ASSERT_TRUE(rig.Close());
    file = rig.File();
}

std::vector<uint8_t> WriteFile(const std::vector<STrack>& tracks)
{
    std::vector<uint8_t> file;
    WriteFileInto(tracks, file);
    return file;
}

SMediaContainerSettings Defaults()
{
    SMediaContainerSettings settings{};
    settings.dashVodSegmentMinLengthMs = 900;
    settings.dashVodVideoFrameMaxDurationMs = 500;
    return settings;
}

class CDASHVodListTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(0u, MMFApiInitialize()); }
    void TearDown() override
    {
        FreeDASHVodList(m_list);
        MMFApiDeinitialize();
    }

    // The list of every track of the file; null when generation fails.
    CDASHVodList* Plan(const std::vector<STrack>& tracks, SMediaContainerSettings settings)
    {
        const std::vector<uint8_t> file = WriteFile(tracks);
        const std::string path = m_dir.File("clip.mp4");
        EXPECT_TRUE(ReaderTest::WriteFile(path, std::string(file.begin(), file.end())));
        CBasicStreamsInfo streams;
        CBaseMediaReaderInterfaceObject reader;
        EXPECT_EQ(0u, reader.Open(path.c_str(), 2, 1, &streams, nullptr));
        CMediaContentInfoSource* content = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
        std::vector<uint32_t> selection;
        for (uint32_t s = 0; s < tracks.size(); ++s)
        {
            STrackReadingParams params{1000, 0xFFFFFFFFu, 0, nullptr, nullptr, nullptr};
            EXPECT_EQ(0u, reader.SetTrackReadingParams(s, &params));
            SContentH264Stream video{};
            SContentAudioStream audio{};
            SContentStream& record = tracks[s].video ? static_cast<SContentStream&>(video) : audio;
            record.mediaType = tracks[s].video ? MEDIA_TYPE_VIDEO : MEDIA_TYPE_AUDIO;
            record.codec = tracks[s].codec;
            video.width = tracks[s].width;
            video.height = tracks[s].width * 9 / 16;
            audio.sampleRate = 48000;
            audio.channels = 2;
            EXPECT_TRUE(content->AddStream(record, true));
            selection.push_back(s);
        }
        EXPECT_EQ(0u, reader.StartReading(0, 1));
        FreeDASHVodList(m_list);
        m_list = CreateDASHVodList(streams, *content, selection.data(), reader, settings);
        content->Release();
        return m_list;
    }

    // Per segment of a stream: its first sample's time, or -1 when empty.
    std::vector<int64_t> Starts(uint32_t stream)
    {
        std::vector<int64_t> starts;
        for (uint32_t i = 0; i < m_list->GetSegmentsNumber(stream); ++i)
        {
            const SDashVodSegment* segment = m_list->GetSegment(stream, i);
            starts.push_back(segment->empty ? -1 : static_cast<int64_t>(segment->info.firstDts));
        }
        EXPECT_EQ(nullptr, m_list->GetSegment(stream, m_list->GetSegmentsNumber(stream)));
        return starts;
    }

    CTempDir m_dir;
    CDASHVodList* m_list = nullptr;
};

const STrack kVideo2s{true, VIDEO_CODEC_H264, 640, 2000, 10000};
const STrack kAudio{false, AUDIO_CODEC_AAC, 0, 0, 10000};
} // namespace

TEST_F(CDASHVodListTest, DefaultsCutAtKeyFramesAndAudioFollows)
{
    ASSERT_NE(nullptr, Plan({kVideo2s, kAudio}, Defaults()));
    EXPECT_EQ(0, m_list->GetMainStream());
    EXPECT_FALSE(m_list->IsTrackSubset());
    EXPECT_EQ((std::vector<int64_t>{0, 2000, 4000, 6000, 8000}), Starts(0));
    // Audio is cut at its first packet after each video cut.
    EXPECT_EQ((std::vector<int64_t>{0, 2000, 4000, 6000, 8000}), Starts(1));
    ASSERT_EQ(5u, m_list->GetPackagesNumber());
    for (uint32_t i = 0; i < 5; ++i)
    {
        const SDashVodPackage* package = m_list->GetPackage(i);
        EXPECT_EQ(2000u * i, package->start);
        EXPECT_EQ(2000u, package->duration) << i;
        // Every segment of the package names it; the packets of the file
        // are split between the packages without a gap.
        EXPECT_EQ(package, m_list->GetSegment(0, i)->package);
        EXPECT_EQ(package, m_list->GetSegment(1, i)->package);
        if (i > 0)
        {
            EXPECT_EQ(m_list->GetPackage(i - 1)->lastPacket + 1, package->firstPacket);
        }
        // Video segments end at the next key frame.
        EXPECT_EQ(2000u * (i + 1), m_list->GetSegment(0, i)->info.decodeEnd) << i;
    }
    EXPECT_EQ(nullptr, m_list->GetPackage(5));
    EXPECT_EQ(DASH_VOD_CLOSE_AT_PACKET, m_list->GetSegment(0, 0)->closeKind);
    EXPECT_EQ(0u, m_list->GetSegment(0, 0)->timelineStart);
    EXPECT_EQ(2000u, m_list->GetSegment(0, 0)->timelineDuration);
}

TEST_F(CDASHVodListTest, SettingsShapeTheSegments)
{
    struct Case
    {
        const char* what;
        std::vector<STrack> tracks;
        int32_t simpleMux, minMs, maxMs, gopsPerSegment;
        bool ok;
        std::vector<std::vector<int64_t>> starts;  // per stream; -1 an empty segment
    } cases[] = {
        {"three GOPs a segment", {kVideo2s, kAudio}, 0, 900, 0, 3, true, {{0, 6000}, {0, 6000}}},
        {"minimum 3 s: the next key frame after it", {kVideo2s, kAudio}, 0, 3000, 0, 0, true,
         {{0, 4000, 8000}, {0, 4000, 8000}}},
        // A maximum below the GOP forces cuts between key frames.
        {"maximum 1.5 s", {STrack{true, VIDEO_CODEC_H264, 640, 4000, 6000}}, 0, 900, 1500, 0, true,
         {{0, 1520, 3000, 4000, 5520}}},
        {"simple mux: audio ends early, empty slots",
         {STrack{true, VIDEO_CODEC_H264, 640, 2000, 12000}, STrack{false, AUDIO_CODEC_AAC, 0, 0, 3000}}, 1, 900,
         4000, 0, true, {{0, 4000, 8000}, {0, -1, -1}}},
        // No main stream: the minimum is the length of every segment.
        {"no main stream, minimum 1 s", {STrack{true, kJpeg, 1920, 40, 3000}, STrack{false, AUDIO_CODEC_AAC, 0, 0, 3000}},
         0, 1000, 0, 0, true, {{0, 1000, 2000}, {0, 1000, 2000}}},
        {"no main stream, minimum 0", {STrack{true, kJpeg, 1920, 40, 3000}}, 0, 0, 0, 0, false, {}},
        {"maximum must exceed the minimum", {kVideo2s}, 0, 5000, 5000, 0, false, {}},
        {"simple mux without a maximum", {kVideo2s}, 1, 900, 0, 0, false, {}},
    };
    for (const Case& c : cases)
    {
        SMediaContainerSettings settings = Defaults();
        settings.dashVodSimpleMux = static_cast<uint32_t>(c.simpleMux);
        settings.dashVodSegmentMinLengthMs = static_cast<uint32_t>(c.minMs);
        settings.dashVodSegmentMaxLengthMs = static_cast<uint32_t>(c.maxMs);
        settings.dashVodGopsPerSegment = static_cast<uint32_t>(c.gopsPerSegment);
        CDASHVodList* list = Plan(c.tracks, settings);
        ASSERT_EQ(c.ok, list != nullptr) << c.what;
        if (list == nullptr) continue;
        for (uint32_t s = 0; s < c.starts.size(); ++s)
        {
            EXPECT_EQ(c.starts[s], Starts(s)) << c.what << " stream " << s;
        }
    }
}

TEST_F(CDASHVodListTest, SmallerVideoKeepsItsOwnTiming)
{
    const STrack small{true, VIDEO_CODEC_H264, 320, 3000, 9000};
    const STrack large{true, VIDEO_CODEC_H264, 1280, 2000, 9000};
    ASSERT_NE(nullptr, Plan({small, large, STrack{false, AUDIO_CODEC_AAC, 0, 0, 9000}}, Defaults()));
    EXPECT_EQ(1, m_list->GetMainStream());
    EXPECT_TRUE(m_list->IsTrackSubset());
    EXPECT_TRUE(m_list->HasOwnTiming(0));
    EXPECT_FALSE(m_list->HasOwnTiming(1));
    EXPECT_FALSE(m_list->HasOwnTiming(2));
    EXPECT_EQ((std::vector<int64_t>{0, 3000, 6000}), Starts(0));
    EXPECT_EQ((std::vector<int64_t>{0, 2000, 4000, 6000, 8000}), Starts(1));
    EXPECT_EQ((std::vector<int64_t>{0, 2000, 4000, 6000, 8000}), Starts(2));
    EXPECT_EQ(nullptr, m_list->GetSegment(0, 0)->package);
    EXPECT_EQ(0, m_list->GetSourceIndexOfStream(0));
    EXPECT_EQ(1, m_list->GetListIndexOfTrack(1));
    EXPECT_EQ(-1, m_list->GetSourceIndexOfStream(3));
}

TEST_F(CDASHVodListTest, MarksFollowTheIntervals)
{
    SMediaContainerSettings settings = Defaults();
    settings.dashVodFragmentIntervalLengthMs = 1000;
    settings.dashVodSamplesRunIntervalLengthMs = 400;
    ASSERT_NE(nullptr, Plan({kVideo2s, kAudio}, settings));
    // Each 2 s segment: a fragment at 1 s, samples runs 400 ms into each
    // fragment; audio gets the marks its video decides.
    for (uint32_t stream = 0; stream < 2; ++stream)
    {
        const SDashVodSegment* segment = m_list->GetSegment(stream, 1);
        ASSERT_NE(nullptr, segment);
        uint32_t cursor = segment->firstMark;
        std::vector<std::pair<uint32_t, uint64_t>> marks;
        for (uint32_t i = 0; i < segment->markCount; ++i)
        {
            const SDashVodMark* mark = m_list->GetNextMark(stream, cursor);
            ASSERT_NE(nullptr, mark);
            marks.push_back({mark->kind, mark->time});
        }
        EXPECT_FALSE(marks.empty()) << stream;
        for (const auto& m : marks)
        {
            EXPECT_GE(m.second, 2000u);
            EXPECT_LT(m.second, 4000u);
        }
        EXPECT_EQ(1u, std::count_if(marks.begin(), marks.end(),
                                    [](const std::pair<uint32_t, uint64_t>& m) { return m.first == DASH_VOD_MARK_FRAGMENT; }))
            << stream;
    }
    uint32_t cursor = 0;
    EXPECT_EQ(nullptr, m_list->GetNextMark(7, cursor));
}
