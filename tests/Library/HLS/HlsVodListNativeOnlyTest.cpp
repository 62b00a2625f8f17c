// The HLS VOD list of a file made by Debian's ffmpeg at test time: 10 s of
// H.264 with B-frames and a key frame every 2 s, and AAC audio (every
// sample a sync sample).

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaReaderInterfaceObject.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"
#include "Library/ContainerLibs/MMF/MMFTestSupport.h"
#include "Library/HLS/HlsVodList.h"
#include "Library/MediaContainer/MediaContainerTypes.h"
#include "Engine/Linux/TestCommand.h"

using namespace MMF;

namespace
{
std::string Shell(const std::string& command)
{
    return TestCommandOutput(command);
}

typedef std::vector<std::pair<uint64_t, uint32_t>> Entries;

Entries List(CBaseMediaReaderInterfaceObject& reader, uint32_t track, uint32_t seconds)
{
    SMediaContainerSettings settings{};
    settings.hlsVodMaxSegmentLengthSec = seconds;
    SHlsVodList* list = GenerateHlsVodList(reader, track, settings);
    Entries entries;
    EXPECT_NE(nullptr, list);
    if (list == nullptr) return entries;
    for (uint32_t i = 0; i < list->GetCount(); ++i)
    {
        entries.push_back({list->GetEntry(i)->start, list->GetEntry(i)->duration});
    }
    FreeHlsVodList(list);
    return entries;
}
} // namespace

TEST(HlsVodListNativeOnlyTest, FfmpegFile)
{
    ASSERT_EQ(0u, MMFApiInitialize());
    {
        MMFTest::CTempDir dir;
        const std::string path = dir.File("clip.mp4");
        const std::string command =
            "ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi "
            "-i sine=frequency=440:sample_rate=48000 -t 10 -c:v libx264 -preset ultrafast -bf 2 -g 50 "
            "-keyint_min 50 -sc_threshold 0 -c:a aac -b:a 32k '" + path + "' 2>&1";
        ASSERT_EQ("", Shell(command));
        CBasicStreamsInfo streams;
        CBaseMediaReaderInterfaceObject reader;
        ASSERT_EQ(0u, reader.Open(path.c_str(), 2, 1, &streams, nullptr));
        ASSERT_EQ(2u, reader.GetReader()->GetTrackCount());
        for (uint32_t t = 0; t < 2; ++t)
        {
            STrackReadingParams params{1000, 0xFFFFFFFFu, 0, nullptr, nullptr, nullptr};
            ASSERT_EQ(0u, reader.SetTrackReadingParams(t, &params));
        }
        // The reader leaves the edit list's media time in: the first key
        // frame decodes at 0.
        EXPECT_EQ((Entries{{0, 4000}, {4000, 4000}, {8000, 2000}}), List(reader, 0, 4));
        EXPECT_EQ((Entries{{0, 2000}, {2000, 2000}, {4000, 2000}, {6000, 2000}, {8000, 2000}}), List(reader, 0, 2));

        // Audio: cuts at the frame at or before each target, one after
        // another, to the end of the track.
        const Entries audio = List(reader, 1, 4);
        ASSERT_GE(audio.size(), 3u);
        for (size_t i = 0; i < audio.size(); ++i)
        {
            EXPECT_GT(audio[i].second, 0u) << i;
            EXPECT_LE(audio[i].second, 4000u) << i;
            if (i > 0)
            {
                EXPECT_EQ(audio[i - 1].first + audio[i - 1].second, audio[i].first) << i;
            }
        }
        const uint64_t end = audio.back().first + audio.back().second;
        EXPECT_NEAR(10000.0, static_cast<double>(end - audio.front().first), 100.0);
    }
    MMFApiDeinitialize();
}
