// The main video stream of a recording and of an event recorder: only its
// key frames begin and end their files, so it must be one the MP4 sink
// records; of those the largest picture, the first of equal ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Vod/CVodStreamIO.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"

namespace {

const uint8_t kConfig[] = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE0, 0x00};

struct SStream {
    uint32_t codec;  // 0: an AAC audio stream
    uint32_t width;
    uint32_t height;
    bool config = true;
};

CMediaContentInfoSource* Table(const std::vector<SStream>& streams)
{
    CMediaContentInfoSource* table = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
    for (const SStream& s : streams) {
        SContentH265Stream video{};  // the largest video record
        SContentAudioStream audio{};
        SContentStream* record = &video;
        if (s.codec == 0) {
            audio.mediaType = MEDIA_TYPE_AUDIO;
            audio.codec = AUDIO_CODEC_AAC;
            record = &audio;
        } else {
            video.mediaType = MEDIA_TYPE_VIDEO;
            video.codec = s.codec;
            video.width = s.width;
            video.height = s.height;
        }
        if (s.config) {
            record->extradata = const_cast<uint8_t*>(kConfig);
            record->extradataSize = sizeof(kConfig);
        }
        table->AddStream(*record, true);
    }
    return table;
}

}  // namespace

TEST(MainVideoStreamTest, LargestRecordedVideo)
{
    const uint32_t h264 = VIDEO_CODEC_H264;
    const uint32_t h265 = VIDEO_CODEC_H265;
    struct Case {
        const char* name;
        std::vector<SStream> streams;
        int32_t main;
    } cases[] = {
        {"largest of two", {{0, 0, 0}, {h264, 320, 240}, {h265, 640, 480}}, 2},
        {"first of equal ones", {{h264, 320, 240}, {h265, 320, 240}}, 0},
        // Without its configuration record the sink leaves the larger one
        // out: its key frames must not decide where a file begins.
        {"larger one not recorded", {{h264, 1280, 720, false}, {h264, 320, 240}}, 1},
        {"no video recorded", {{0, 0, 0}, {h264, 1280, 720, false}}, -1},
        {"picture size not known", {{0, 0, 0}, {h264, 0, 0}}, 1},
        {"audio only", {{0, 0, 0}}, -1},
    };
    for (const Case& c : cases) {
        CMediaContentInfoSource* table = Table(c.streams);
        EXPECT_EQ(c.main, CVodStreamIO::MainVideoStream(table)) << c.name;
        table->Release();
    }
}
