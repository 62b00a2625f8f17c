// The MP4 file source over files that Debian's ffmpeg writes into a
// temporary directory: the stream table, every packet in decoding order with
// the end reported after the last one, track selection, seeks that start at
// the key frame at or before the asked time, and allocators given wrongly.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/TestChunkStorage.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"
#include "Library/ContainerLibs/MMF/MMFTestSupport.h"
#include "Library/HLS/HlsLibrary.h"
#include "Library/HLS/HlsVodList.h"
#include "Library/MP4/CMP4Sink.h"
#include "Library/MP4/CMP4Source.h"
#include "Library/MPEGDASH/CDASHSinkVod.h"
#include "Library/MPEGDASH/CDASHVodList.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"
#include "Library/Util/MediaLog.h"
#include "Engine/Linux/TestCommand.h"

namespace
{
// Collects every media log line while a test runs; SetUp clears it and routes the log writer here.
std::vector<std::string> g_lines;
void CollectLine(const char* line) { g_lines.push_back(line); }

// Make expects an empty output, and its commands send stderr into the output, so any ffmpeg error
// fails the test with its text.
std::string Shell(const std::string& command)
{
    return TestCommandOutput(command);
}

// What ReadAll keeps of each chunk, so the chunk itself can be released as soon as it is read.
struct SChunk
{
    uint32_t stream;
    uint32_t kind;
    int64_t dts;
    int64_t pts;
    bool key;
    uint32_t size;
};

class CMP4SourceNativeOnlyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(0u, MMFApiInitialize());
        // The HTTP VOD clients' libraries, as the server installs them: the
        // source prepares a file for a client by the client's kind.
        DashVodLibraryInit();
        HlsLibraryInit();
        m_write = ::CBasicAllocator::Create(nullptr);
        m_chunks = ::CBasicAllocator::Create(nullptr);
        // The previous writer is kept so that TearDown can put it back.
        m_previousWriter = MediaLogSetWriter(CollectLine);
        g_lines.clear();
    }
    void TearDown() override
    {
        MediaLogSetWriter(m_previousWriter);
        m_write->Release();
        m_chunks->Release();
        MMFApiDeinitialize();
        // Every piece of chunk storage handed out during the test must have been given back by
        // now.
        EXPECT_EQ(0, m_storage.out);
    }

    // Inputs 0 (video 64x48), 1 (sine) and 2 (video 32x24); the output
    // arguments (H264Aac: B-frames, a key frame every 2 s, AAC) go before
    // the output name.
    std::string Make(const char* name, int seconds, const std::string& extra = "")
    {
        // The -t duration is placed before the extra arguments, so both apply to the output; the
        // path is single-quoted, stderr joins the output and stdin comes from /dev/null so ffmpeg
        // does not read the terminal.
        std::string path = m_dir.File(name);
        std::string command = "ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=25 -f lavfi -i "
                              "sine=frequency=440:sample_rate=8000 -f lavfi -i testsrc=size=32x24:rate=25 -t " +
                              std::to_string(seconds) + " " + extra + " '" + path + "' 2>&1 </dev/null";
        EXPECT_EQ("", Shell(command)) << command;
        return path;
    }
    // -bf 2 gives B-frames, so decoding and presentation times differ.
    static std::string H264Aac() { return "-map 0:v -map 1:a -c:v libx264 -g 50 -bf 2 -c:a aac"; }

    // Allocators are set before OpenFile; streams are then prepared for an RTMP server client.
    // Failure at either step gives false.
    bool Open(CMP4Source& source, const std::string& path)
    {
        source.SetAllocators(m_write, m_chunks);
        CResult opened = source.OpenFile(path.c_str());
        if (opened.m_code != 0) return false;
        CResult prepared = source.PrepareStreams(nullptr, nullptr, CONTAINER_RTMP_SERVER);
        return prepared.m_code == 0;
    }

    // Reads until the end; the code after the last chunk is kept.
    std::vector<SChunk> ReadAll(CMP4Source& source, int32_t* endCode = nullptr, size_t limit = 100000)
    {
        // Stops at the first nonzero code or after limit chunks; a limit of 1 reads at most one
        // chunk. Each chunk is copied into an SChunk and released right away.
        std::vector<SChunk> chunks;
        while (chunks.size() < limit)
        {
            CResult read = source.ReadNextChunk();
            if (read.m_code != 0)
            {
                if (endCode != nullptr) *endCode = read.m_code;
                break;
            }
            SMediaChunk* chunk = MediaChunkResultTake(read);
            if (chunk == nullptr)
            {
                ADD_FAILURE() << "code 0 without a chunk";
                break;
            }
            chunks.push_back({chunk->m_trackIndex, chunk->m_kind, chunk->m_decodeTimeMs, chunk->m_timestampMs,
                              (chunk->m_flags & SMediaChunk::kFlagKeyFrame) != 0, chunk->m_buffer.m_size});
            ReleaseMediaChunk(chunk, GetMediaChunkAllocator());
        }
        return chunks;
    }

    // The first video chunk read from where the source stands.
    SChunk FirstVideo(CMP4Source& source)
    {
        for (const SChunk& c : ReadAll(source, nullptr, 200))
            if (c.kind == 0) return c;
        // Dts -1 marks that no video chunk came within 200 reads.
        return SChunk{0, 0, -1, -1, false, 0};
    }

    TestChunkStorage m_storage;
    MMFTest::CTempDir m_dir;
    ::CBasicAllocator* m_write = nullptr;
    ::CBasicAllocator* m_chunks = nullptr;
    MediaLogWriter m_previousWriter = nullptr;
};
} // namespace

TEST_F(CMP4SourceNativeOnlyTest, DescribesTracksAndReadsEveryPacketInDecodingOrder)
{
    const std::string path = Make("clip.mp4", 10, H264Aac());
    CMP4Source source;
    ASSERT_TRUE(Open(source, path));
    EXPECT_EQ(static_cast<uint32_t>(CONTAINER_MP4_SOURCE), source.GetContainerType());

    CMediaContentInfoSource* info = source.GetContentInfo();
    ASSERT_NE(nullptr, info);
    ASSERT_EQ(2u, info->GetStreamsNumber());
    SContentVideoStream* video = info->GetVideoStream(0);
    ASSERT_NE(nullptr, video);
    EXPECT_EQ(static_cast<uint32_t>(VIDEO_CODEC_H264), video->codec);
    EXPECT_EQ(64u, video->width);
    EXPECT_EQ(48u, video->height);
    // The rate the description gives, whatever the time table looks like.
    EXPECT_FLOAT_EQ(25.0f, video->frameRate);
    EXPECT_GT(video->extradataSize, 0u);
    SContentAudioStream* audio = info->GetAudioStream(1);
    ASSERT_NE(nullptr, audio);
    EXPECT_EQ(static_cast<uint32_t>(AUDIO_CODEC_AAC), audio->codec);
    EXPECT_EQ(8000u, audio->sampleRate);
    // m_properties[0] holds the duration in ms and m_properties[2] the file size, which a 32-bit
    // value can hold for files this small.
    EXPECT_NEAR(10000.0, info->m_properties[0], 100.0);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), source.GetFileSize());
    EXPECT_EQ(static_cast<uint32_t>(st.st_size), info->m_properties[2]);

    // Every packet ffprobe lists, per stream, with its size; decoding times
    // never fall; the last packet comes with 0 and the next read gives 6.
    std::map<uint32_t, std::vector<uint32_t>> probed;
    // ffprobe prints one "stream,size" line per packet. Lines without a comma, such as a trailing
    // empty one, are skipped, and sizes are grouped by stream in file order.
    std::string text = Shell("ffprobe -v error -show_entries packet=stream_index,size -of csv=p=0 '" + path + "'");
    size_t at = 0;
    while (at < text.size())
    {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        probed[static_cast<uint32_t>(std::stoul(line.substr(0, comma)))].push_back(
            static_cast<uint32_t>(std::stoul(line.substr(comma + 1))));
    }
    int32_t endCode = 0;
    std::vector<SChunk> chunks = ReadAll(source, &endCode);
    EXPECT_EQ(6, endCode);
    std::map<uint32_t, std::vector<uint32_t>> read;
    int64_t last = -1;
    for (const SChunk& c : chunks)
    {
        read[c.stream].push_back(c.size);
        // The check runs across both streams, so packets come interleaved in one decoding order.
        EXPECT_GE(c.dts, last);
        last = c.dts;
        // In this file track 0 is video and track 1 audio, so each stream index equals its chunk
        // kind.
        EXPECT_EQ(c.stream, c.kind);
    }
    EXPECT_EQ(probed, read);
    EXPECT_TRUE(chunks.front().key);
    EXPECT_EQ(6, source.ReadNextChunk().m_code);
}

// JPEG tracks of QuickTime files, as ffmpeg writes them and as our own
// recording sink does ('jpeg' sample entries): a JPEG video stream of the
// picture size, every sample read back unchanged as one key-frame video
// chunk, 100 ms apart.
TEST_F(CMP4SourceNativeOnlyTest, JpegTracksOfQuickTimeFiles)
{
    const std::string movie = Make("ffmpeg.mov", 1, "-map 0:v -c:v mjpeg -f mov");
    // Copying the samples out as images keeps their exact bytes; the 25 files of a one-second 25
    // fps movie are what both movies are compared against.
    ASSERT_EQ("", Shell("ffmpeg -v error -i '" + movie + "' -c copy -f image2 '" + m_dir.File("%02d.jpg") +
                        "' 2>&1 </dev/null"));
    std::vector<std::string> samples;
    for (int k = 1; k <= 25; k++)
    {
        char name[16];
        snprintf(name, sizeof(name), "%02d.jpg", k);
        samples.push_back(MMFTest::ReadFile(m_dir.File(name)));
        ASSERT_GT(samples.back().size(), 4u) << name;
    }

    // The same pictures, 100 ms apart, through the recording sink.
    const std::string ours = m_dir.File("ours.mov");
    {
        Mp4SinkLibraryInit();
        CMediaContentInfoSource* table = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
        SContentH264Stream v;
        memset(&v, 0, sizeof(v));
        v.mediaType = MEDIA_TYPE_VIDEO;
        v.codec = 3;
        v.width = 64;
        v.height = 48;
        ASSERT_TRUE(table->AddStream(v, true));
        CMediaContainer* sink = CreateMediaContainer(CONTAINER_MP4_SINK);
        ASSERT_NE(nullptr, sink);
        SMediaContainerSettings settings;
        memset(&settings, 0, sizeof(settings));
        EXPECT_EQ(0, sink->SetSettings(settings).m_code);
        EXPECT_EQ(0, sink->SetContentInfo(table).m_code);
        table->Release();
        EXPECT_EQ(0, sink->OpenFile(ours.c_str()).m_code);
        for (size_t k = 0; k < samples.size(); k++)
        {
            SMediaChunk chunk{};
            chunk.m_kind = MEDIA_CHUNK_VIDEO;
            // Our movie places the same pictures 100 ms apart, which the read-back below checks
            // against ffmpeg's 40 ms.
            chunk.m_decodeTimeMs = chunk.m_timestampMs = int64_t(k) * 100;
            chunk.m_flags = SMediaChunk::kFlagKeyFrame;
            uint8_t* copy = static_cast<uint8_t*>(TrackedNewArrayNothrow(samples[k].size(), TAVO_HERE));
            memcpy(copy, samples[k].data(), samples[k].size());
            chunk.m_buffer.InitArray(copy, static_cast<uint32_t>(samples[k].size()));
            EXPECT_EQ(0, sink->write(chunk).m_code);
            chunk.m_buffer.Release();
        }
        EXPECT_EQ(0, sink->Notify(0).m_code);
        DeleteMediaContainer(sink);
    }
    // ffprobe must see our file as mjpeg with a 'jpeg' sample entry.
    EXPECT_EQ("mjpeg,jpeg\n", Shell("ffprobe -v error -show_entries stream=codec_name,codec_tag_string -of csv=p=0 '" +
                                    ours + "' 2>&1"));

    struct SCase
    {
        const char* name;
        std::string path;
        int64_t period;
    };
    const SCase cases[] = {{"ffmpeg's", movie, 40}, {"ours", ours, 100}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        CMP4Source source;
        ASSERT_TRUE(Open(source, c.path));
        CMediaContentInfoSource* info = source.GetContentInfo();
        ASSERT_NE(nullptr, info);
        ASSERT_EQ(1u, info->GetStreamsNumber());
        SContentVideoStream* video = info->GetVideoStream(0);
        ASSERT_NE(nullptr, video);
        EXPECT_EQ(3u, video->codec);
        EXPECT_EQ(64u, video->width);
        EXPECT_EQ(48u, video->height);
        size_t k = 0;
        for (;; k++)
        {
            CResult read = source.ReadNextChunk();
            if (read.m_code != 0)
            {
                EXPECT_EQ(6, read.m_code);
                break;
            }
            SMediaChunk* chunk = MediaChunkResultTake(read);
            ASSERT_NE(nullptr, chunk);
            EXPECT_EQ(static_cast<uint32_t>(MEDIA_CHUNK_VIDEO), chunk->m_kind);
            EXPECT_NE(0u, chunk->m_flags & SMediaChunk::kFlagKeyFrame) << k;
            EXPECT_EQ(int64_t(k) * c.period, chunk->m_decodeTimeMs) << k;
            // The bound check makes an extra chunk beyond the 25 pictures fail instead of reading
            // out of range.
            const bool same = k < samples.size() &&
                              samples[k] == std::string(reinterpret_cast<const char*>(chunk->m_buffer.m_cursor),
                                                        chunk->m_buffer.m_size);
            EXPECT_TRUE(same) << k;
            ReleaseMediaChunk(chunk, GetMediaChunkAllocator());
        }
        EXPECT_EQ(samples.size(), k);
    }
}

TEST_F(CMP4SourceNativeOnlyTest, SeekStartsAtTheKeyFrameAtOrBeforeTheTime)
{
    // Key frames every 2 s: the nearer one would lose what the player asked
    // for whenever the later one is closer.
    const std::string path = Make("seek.mp4", 10, H264Aac());
    CMP4Source source;
    ASSERT_TRUE(Open(source, path));
    struct Case
    {
        int32_t time;
        int32_t code;
        int64_t keyMs;  // the first video chunk after the seek
    } cases[] = {
        {5000, 0, 4000}, {5900, 0, 4000}, {6000, 0, 6000}, {0, 0, 0}, {9990, 0, 8000}, {-1, 1, -1},
    };
    for (const Case& c : cases)
    {
        SContainerEvent seek;
        ContainerEventInit(seek);
        seek.kind = KindWord(EContainerEvent::kSeek);
        seek.values[0] = static_cast<uint32_t>(c.time);
        CResult r = source.HandleContainerEvent(seek);
        ContainerEventDestroy(seek);
        EXPECT_EQ(c.code, r.m_code) << c.time;
        if (c.code != 0) continue;
        SChunk first = FirstVideo(source);
        EXPECT_TRUE(first.key) << c.time;
        // Times are allowed 100 ms of slack around the expected key frame.
        EXPECT_NEAR(static_cast<double>(c.keyMs), static_cast<double>(first.dts), 100.0) << c.time;
        EXPECT_LE(first.pts, c.time + 100) << c.time;
    }
    // A seek after the end reads again.
    ReadAll(source);
    SContainerEvent seek;
    ContainerEventInit(seek);
    seek.kind = KindWord(EContainerEvent::kSeek);
    seek.values[0] = 2000;
    EXPECT_EQ(0, source.HandleContainerEvent(seek).m_code);
    // A limit of 1 is enough to show reading has started again.
    EXPECT_FALSE(ReadAll(source, nullptr, 1).empty());
}

TEST_F(CMP4SourceNativeOnlyTest, SelectedTracksAndTheMainTrack)
{
    // Tracks: 0 H.264 64x48, 1 H.264 32x24, 2 AAC.
    const std::string path =
        Make("tracks.mp4", 2,
             "-map 0:v -map 2:v -map 1:a -c:v libx264 -c:a aac");
    struct Case
    {
        int32_t video;
        int32_t audio;
        std::vector<int32_t> map;  // stream-table index per file track
        int32_t main;
    } cases[] = {
        {-1, -1, {0, 1, 2}, 0},
        {0, 0, {0, 1, 2}, 0},
        {1, -1, {-1, 0, 1}, 1},
        {3, 2, {-1, -1, 0}, 2},
    };
    for (const Case& c : cases)
    {
        CMP4Source source;
        source.SetPlayParameters(static_cast<uint32_t>(c.video), static_cast<uint32_t>(c.audio));
        ASSERT_TRUE(Open(source, path)) << c.video;
        ASSERT_EQ(3u, source.GetTrackCount());
        std::vector<int32_t> map;
        for (uint32_t t = 0; t < 3; ++t) map.push_back(source.GetStreamIndexOfTrack(t));
        EXPECT_EQ(c.map, map) << c.video << "," << c.audio;
        EXPECT_EQ(c.main, source.GetMainTrack()) << c.video << "," << c.audio;
        std::vector<SChunk> chunks = ReadAll(source);
        uint32_t streams = source.GetContentInfo()->GetStreamsNumber();
        // Whatever tracks are left out, every chunk's stream index must fall inside the content
        // table.
        for (const SChunk& ch : chunks) ASSERT_LT(ch.stream, streams);
        EXPECT_FALSE(chunks.empty());
    }
}

TEST_F(CMP4SourceNativeOnlyTest, AMissingAllocatorKeepsTheEarlierOnes)
{
    const std::string path = Make("alloc.mp4", 1, H264Aac());
    CMP4Source source;
    ASSERT_TRUE(Open(source, path));
    // Giving only one allocator is rejected through the log, with the failed check as its one
    // line, and the source keeps the allocators given at Open, which the reads below still use.
    source.SetAllocators(nullptr, m_chunks);
    ASSERT_EQ(1u, g_lines.size());
    EXPECT_NE(std::string::npos, g_lines[0].find("((writeAllocator != NULL) && (chunkAllocator != NULL))"));
    EXPECT_FALSE(ReadAll(source).empty());

    // A missing file fails and leaves the source closed; a later open works.
    EXPECT_EQ(1, source.OpenFile(m_dir.File("missing.mp4").c_str()).m_code);
    EXPECT_FALSE(source.IsOpen());
    EXPECT_EQ(1, source.ReadNextChunk().m_code);
    ASSERT_TRUE(Open(source, path));
}

// A file whose sample entry no reader takes is refused, naming the entry,
// when that would leave it without its pictures or with nothing to play
// ('avc3': parameter sets in band, put there by dump_extra); a track beside
// playable pictures is only left out. Opened files give every picture.
TEST_F(CMP4SourceNativeOnlyTest, FilesItCannotPlayAreRefusedWithTheirSampleEntry)
{
    const std::string avc3 = "-c:v libx264 -tag:v avc3 -bsf:v dump_extra=freq=keyframe";
    struct Case
    {
        const char* name;
        std::string args;
        const char* refusal;  // "" when the file opens
        uint32_t streams;
    } cases[] = {
        {"avc3 and AAC", "-map 0:v -map 1:a -c:a aac " + avc3,
         "sample entry 'avc3' of its video track 0 is not supported", 0},
        {"avc3 alone", "-map 0:v " + avc3, "sample entry 'avc3' of its video track 0 is not supported", 0},
        {"AAC and avc3", "-map 1:a -map 0:v -c:a aac " + avc3,
         "sample entry 'avc3' of its video track 1 is not supported", 0},
        {"AC-3 alone", "-map 1:a -c:a ac3 -ar 48000", "sample entry 'ac-3' of its audio track 0 is not supported", 0},
        {"avc1 and AC-3", "-map 0:v -map 1:a -c:v libx264 -c:a ac3 -ar 48000", "", 1},
        {"avc1 and AAC", "-map 0:v -map 1:a -c:v libx264 -c:a aac", "", 2},
    };
    // Numbers the files, so each case writes its own file.
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = Make(("entry" + std::to_string(n++) + ".mp4").c_str(), 2, c.args);
        CMP4Source source;
        source.SetAllocators(m_write, m_chunks);
        CResult opened = source.OpenFile(path.c_str());
        // The refusal text is empty when the file opens.
        EXPECT_EQ(c.refusal, source.GetRefusal());
        if (c.refusal[0] != 0)
        {
            EXPECT_EQ(1, opened.m_code);
            EXPECT_FALSE(source.IsOpen());
            continue;
        }
        ASSERT_EQ(0, opened.m_code);
        ASSERT_EQ(0, source.PrepareStreams(nullptr, nullptr, CONTAINER_RTMP_SERVER).m_code);
        EXPECT_EQ(c.streams, source.GetContentInfo()->GetStreamsNumber());
        size_t pictures = 0;
        for (const SChunk& chunk : ReadAll(source)) pictures += chunk.kind == 0 ? 1 : 0;
        // Two seconds at 25 fps give 50 pictures, and no case may lose any of them.
        EXPECT_EQ(50u, pictures);
    }
}

TEST_F(CMP4SourceNativeOnlyTest, FrameRateOfAVariableRateTrackIsFinite)
{
    // Frames 1/25 s apart, then 2/25 s: a time table of several entries.
    const std::string path = Make("vfr.mp4", 4,
                                  "-map 0:v -frames:v 50 -vf \"setpts='if(lt(N,25),N,N*2)/25/TB'\" -vsync vfr "
                                  "-c:v libx264 -bf 0");
    CMP4Source source;
    ASSERT_TRUE(Open(source, path));
    SContentVideoStream* video = source.GetContentInfo()->GetVideoStream(0);
    ASSERT_NE(nullptr, video);
    EXPECT_TRUE(std::isfinite(video->frameRate));
    EXPECT_GE(video->frameRate, 0.0f);
    EXPECT_LE(video->frameRate, 25.0f);
    EXPECT_EQ(50u, ReadAll(source).size());
}

// Segment mode: every segment of every stream read by request gives, in all,
// exactly the packets a streamed read gives; reads are bounded (7), a
// package read once serves its other streams from the cache, and each
// segment ends with one marker at its end.
TEST_F(CMP4SourceNativeOnlyTest, DashSegmentsCoverTheFileOnce)
{
    const std::string path = Make("dash.mp4", 10, H264Aac());
    // The reference is read by a plain source in its own scope, which ends before the segmented
    // source opens the same file.
    std::map<uint32_t, std::vector<uint32_t>> streamed;
    {
        CMP4Source source;
        ASSERT_TRUE(Open(source, path));
        for (const SChunk& c : ReadAll(source)) streamed[c.stream].push_back(c.size);
    }
    CMP4Source source;
    SMediaContainerSettings settings{};
    settings.dashVodSegmentMinLengthMs = 900;
    settings.dashVodVideoFrameMaxDurationMs = 500;
    source.SetSettings(settings);
    source.SetAllocators(m_write, m_chunks);
    ASSERT_EQ(0, source.OpenFile(path.c_str()).m_code);
    ASSERT_EQ(0, source.PrepareStreams(nullptr, nullptr, CONTAINER_DASH_SINK_VOD).m_code);
    CDASHVodList* list = source.GetDashVodList();
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(list, source.GetContentInfo()->GetDashVodList());
    ASSERT_EQ(2u, list->GetStreamsNumber());
    // Ten seconds with key frames every 2 s give five segments for stream 0 under these settings.
    EXPECT_EQ(5u, list->GetSegmentsNumber(0));

    // Sends one segment request with 0 and the end time, then the stream and segment number, and
    // returns the code of the answer.
    auto request = [&](uint32_t stream, uint32_t number, uint32_t end) {
        SContainerEvent event;
        ContainerEventInit(event);
        event.kind = KindWord(EContainerEvent::kDashSegment);
        SetSegmentRequest(event, SSegmentRequest{0, end, static_cast<int32_t>(stream), number});
        CResult answer = source.HandleContainerEvent(event);
        ContainerEventDestroy(event);
        return answer.m_code;
    };
    std::map<uint32_t, std::vector<uint32_t>> segmented;
    for (uint32_t number = 0; number < list->GetSegmentsNumber(0); ++number)
    {
        for (uint32_t stream = 0; stream < 2; ++stream)
        {
            const SDashVodSegment* entry = list->GetSegment(stream, number);
            ASSERT_NE(nullptr, entry);
            ASSERT_EQ(0, request(stream, number, 0));
            uint32_t preparing = 0;
            bool marker = false;
            while (!marker)
            {
                CResult read = source.ReadNextChunk();
                // Code 7 means the segment is still being prepared; such reads are counted and
                // bounded to 1000 so a stuck source fails.
                if (read.m_code == 7)
                {
                    ++preparing;
                    ASSERT_LT(preparing, 1000u);
                    continue;
                }
                ASSERT_EQ(0, read.m_code);
                SMediaChunk* chunk = MediaChunkResultTake(read);
                ASSERT_NE(nullptr, chunk);
                if (chunk->m_kind == MEDIA_CHUNK_END_OF_RANGE)
                {
                    // The end marker belongs to no stream, so its track index is 0xFFFFFFFF, and
                    // its decoding time is the segment's decodeEnd.
                    EXPECT_EQ(0xFFFFFFFFu, chunk->m_trackIndex);
                    EXPECT_EQ(static_cast<int64_t>(entry->info.decodeEnd), chunk->m_decodeTimeMs);
                    marker = true;
                }
                else
                {
                    EXPECT_EQ(stream, chunk->m_trackIndex);
                    EXPECT_GE(chunk->m_decodeTimeMs, static_cast<int64_t>(entry->info.firstDts));
                    // Each chunk must fall within its segment's half-open range from firstDts to
                    // decodeEnd.
                    EXPECT_LT(chunk->m_decodeTimeMs, static_cast<int64_t>(entry->info.decodeEnd));
                    segmented[stream].push_back(chunk->m_buffer.m_size);
                }
                ReleaseMediaChunk(chunk, GetMediaChunkAllocator());
            }
            // 50 video frames a package: filled in bounded steps; the audio
            // of the same package comes from the cache.
            if (stream == 0)
            {
                EXPECT_GE(preparing, 2u);
            }
            else
            {
                EXPECT_EQ(0u, preparing);
            }
            // After the marker the segment is done and the next read answers 6.
            EXPECT_EQ(6, source.ReadNextChunk().m_code);
        }
    }
    // Same sizes in the same order per stream means every packet came in exactly one segment.
    EXPECT_EQ(streamed, segmented);

    // The closing segment ends at the request's end; others are refused.
    ASSERT_EQ(0, request(0, list->GetSegmentsNumber(0), 12345));
    CResult read = source.ReadNextChunk();
    SMediaChunk* closing = MediaChunkResultTake(read);
    ASSERT_NE(nullptr, closing);
    EXPECT_EQ(static_cast<uint32_t>(MEDIA_CHUNK_END_OF_RANGE), closing->m_kind);
    EXPECT_EQ(12345, closing->m_timestampMs);
    ReleaseMediaChunk(closing, GetMediaChunkAllocator());
    EXPECT_EQ(1, request(0, list->GetSegmentsNumber(0) + 1, 0));
    // 0xFFFFFFFF reaches the request as stream -1, which is refused here, as is stream 2 in a
    // two-stream file.
    EXPECT_EQ(1, request(0xFFFFFFFFu, 0, 0));
    EXPECT_EQ(1, request(2, 0, 0));
}

TEST_F(CMP4SourceNativeOnlyTest, HlsClientGetsTheListOfItsTrack)
{
    const std::string path = Make("hls.mp4", 10, H264Aac());
    CMP4Source source;
    SMediaContainerSettings settings{};
    settings.hlsVodMaxSegmentLengthSec = 4;
    source.SetSettings(settings);
    source.SetAllocators(m_write, m_chunks);
    ASSERT_EQ(0, source.OpenFile(path.c_str()).m_code);
    ASSERT_EQ(0, source.PrepareStreams(nullptr, nullptr, CONTAINER_HLS_SINK_VOD).m_code);
    SHlsVodList* list = source.GetContentInfo()->GetHlsVodList();
    ASSERT_NE(nullptr, list);
    // Ten seconds cut into entries of at most 4 s on 2 s key frames give three entries.
    ASSERT_EQ(3u, list->GetCount());
    uint64_t total = 0;
    for (uint32_t i = 0; i < list->GetCount(); ++i) total += list->GetEntry(i)->duration;
    EXPECT_NEAR(10000.0, static_cast<double>(total), 100.0);

    // Each entry asked for as an HLS segment (stream -1, its window): the
    // reading starts at the entry's key frame, and the ranges read up to
    // their ends give every packet before the last end once.
    const SHlsVodListEntry* last = list->GetEntry(list->GetCount() - 1);
    std::map<uint32_t, std::vector<uint32_t>> streamed;
    {
        CMP4Source plain;
        ASSERT_TRUE(Open(plain, path));
        for (const SChunk& c : ReadAll(plain))
            if (c.dts < static_cast<int64_t>(last->start + last->duration)) streamed[c.stream].push_back(c.size);
    }
    std::map<uint32_t, std::vector<uint32_t>> ranged;
    for (uint32_t i = 0; i < list->GetCount(); ++i)
    {
        const SHlsVodListEntry* entry = list->GetEntry(i);
        SContainerEvent event;
        ContainerEventInit(event);
        event.kind = KindWord(EContainerEvent::kDashSegment);
        // The HLS request gives the entry's start and end, stream -1 and segment 0.
        SetSegmentRequest(event, SSegmentRequest{static_cast<uint32_t>(entry->start),
                                                 static_cast<uint32_t>(entry->start + entry->duration), -1, 0});
        ASSERT_EQ(0, source.HandleContainerEvent(event).m_code) << i;
        ContainerEventDestroy(event);
        bool first = true;
        for (const SChunk& c : ReadAll(source))
        {
            // ReadAll reads to the end of the file, so chunks past the entry's end are dropped
            // here and the next request covers them.
            if (c.dts >= static_cast<int64_t>(entry->start + entry->duration)) break;
            if (first && c.kind == 0)
            {
                EXPECT_TRUE(c.key) << i;
                // The reading must start exactly at the entry's start, on a key frame.
                EXPECT_EQ(static_cast<int64_t>(entry->start), c.dts) << i;
                first = false;
            }
            ranged[c.stream].push_back(c.size);
        }
    }
    EXPECT_EQ(streamed, ranged);
}
