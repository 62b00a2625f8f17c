// The HLS VOD list of a video track, on files of our own writer: cuts at
// sync samples about every segment length, the stretch after the last sync
// sample, gaps between sync samples longer than a segment, and refusals.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaReaderInterfaceObject.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"
#include "Library/ContainerLibs/MMF/ReaderTestSupport.h"
#include "Library/ContainerLibs/MMF/WriterTestRig.h"
#include "Library/HLS/HlsVodList.h"
#include "Library/MediaContainer/MediaContainerTypes.h"

using namespace MMF;
using namespace MMFTest;

namespace
{
const std::vector<uint8_t> kSps = {0x67, 0x4D, 0x40, 0x0A, 0xEC, 0xA4, 0xBF, 0x2E};
const std::vector<uint8_t> kPps = {0x68, 0xEB, 0xEC, 0xB2};
const uint64_t kFrameMs = 40;

typedef std::vector<std::pair<uint64_t, uint32_t>> Entries;

// A file of one H.264 track: a frame every 40 ms up to durationMs, key
// frames at the given times.
std::vector<uint8_t> VideoFile(uint64_t durationMs, const std::set<uint64_t>& keys)
{
    CWriterStreams streams;
    streams.H264(kSps, kPps);
    CWriterRig rig(streams);
    EXPECT_TRUE(rig.Open());
    for (uint64_t t = 0; t < durationMs; t += kFrameMs)
    {
        EXPECT_TRUE(rig.Write(0, t, t, keys.count(t) != 0, std::vector<uint8_t>(12, 0x41)));
    }
    EXPECT_TRUE(rig.Close());
    return rig.File();
}

std::set<uint64_t> Every(uint64_t step, uint64_t durationMs)
{
    std::set<uint64_t> keys;
    for (uint64_t t = 0; t < durationMs; t += step) keys.insert(t);
    return keys;
}

class HlsVodListTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(0u, MMFApiInitialize()); }
    void TearDown() override { MMFApiDeinitialize(); }

    // The list of track 0 of the file, read in milliseconds unless told
    // otherwise; ok false when no list came.
    Entries List(const std::vector<uint8_t>& file, uint32_t segmentSec, bool& ok, bool readingParams = true,
                 uint32_t track = 0)
    {
        const std::string path = m_dir.File("clip.mp4");
        EXPECT_TRUE(ReaderTest::WriteFile(path, std::string(file.begin(), file.end())));
        CBasicStreamsInfo streams;
        CBaseMediaReaderInterfaceObject reader;
        EXPECT_EQ(0u, reader.Open(path.c_str(), 2, 1, &streams, nullptr));
        STrackReadingParams params{1000, 0xFFFFFFFFu, 0, nullptr, nullptr, nullptr};
        if (readingParams)
        {
            EXPECT_EQ(0u, reader.SetTrackReadingParams(0, &params));
        }
        SMediaContainerSettings settings{};
        settings.hlsVodMaxSegmentLengthSec = segmentSec;
        SHlsVodList* list = GenerateHlsVodList(reader, track, settings);
        Entries entries;
        ok = list != nullptr;
        if (list == nullptr) return entries;
        for (uint32_t i = 0; i < list->GetCount(); ++i)
        {
            entries.push_back({list->GetEntry(i)->start, list->GetEntry(i)->duration});
        }
        EXPECT_EQ(nullptr, list->GetEntry(list->GetCount()));
        FreeHlsVodList(list);
        return entries;
    }

    CTempDir m_dir;
};
} // namespace

TEST_F(HlsVodListTest, CutsAtSyncSamples)
{
    struct Case
    {
        const char* what;
        uint64_t durationMs;
        std::set<uint64_t> keys;
        Entries expected;
    } cases[] = {
        {"a key frame every 2 s", 10000, Every(2000, 10000), {{0, 4000}, {4000, 4000}, {8000, 2000}}},
        // Without a sync sample table: the last frame is the sync sample at
        // or before the third target, and the track ends 40 ms after it.
        {"every frame a key frame", 10000, Every(kFrameMs, 10000),
         {{0, 4000}, {4000, 4000}, {8000, 1960}, {9960, 40}}},
        {"key frames off the segment grid", 10000, Every(1500, 10000),
         {{0, 3000}, {3000, 3000}, {6000, 3000}, {9000, 1000}}},
        {"one sync sample, track longer than a segment", 10000, {0}, {{0, 10000}}},
        {"after the last sync sample more than a segment", 10000, {0, 2000}, {{0, 2000}, {2000, 8000}}},
        {"a track shorter than a segment", 1800, Every(2000, 1800), {{0, 1800}}},
        // The list begins at the first sync sample.
        {"first key frame late", 6000, {400, 2400, 4400}, {{400, 4000}, {4400, 1600}}},
        // No sync sample within a segment of 2000: that segment keeps its
        // length and the next one begins at the late sync sample.
        {"a gap longer than a segment", 10000, {0, 2000, 9000}, {{0, 2000}, {2000, 4000}, {9000, 1000}}},
    };
    for (const Case& c : cases)
    {
        bool ok = false;
        EXPECT_EQ(c.expected, List(VideoFile(c.durationMs, c.keys), 4, ok)) << c.what;
        EXPECT_TRUE(ok) << c.what;
    }
}

TEST_F(HlsVodListTest, Refusals)
{
    const std::vector<uint8_t> file = VideoFile(4000, Every(2000, 4000));
    bool ok = true;
    List(file, 0, ok);
    EXPECT_FALSE(ok) << "a segment length of 0";
    ok = true;
    List(file, 4, ok, false);
    EXPECT_FALSE(ok) << "a track without reading parameters";
    ok = true;
    List(file, 4, ok, true, 1);
    EXPECT_FALSE(ok) << "no such track";
}
