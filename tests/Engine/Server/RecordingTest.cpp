// Recordings on the real server, fed by a test source: the record-mp4 path
// from startRecording through the recording opener and stream I/O into MP4
// files. Files begin and split at key frames of the main video stream (any
// chunk of an audio-only source), the host hears of each file in order, a
// stop writes what was queued, and names never overwrite a recording.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/Multitasking/CThreadPool.h"
#include "Engine/MediaStream/MediaTestObjects.h"
#include "Engine/Server/ServerFixture.h"
#include "Engine/Vod/CVodStreamIO.h"
#include "Library/ContainerLibs/MMF/WriterTestComposer.h"

namespace {

const uint8_t kAvcRecord[] = {1, 66, 0xC0, 30, 0xFF, 0xE1, 0, 4, 0x67, 66, 0xC0, 30, 1, 0, 4, 0x68, 0xCE, 0x38, 0x80};
const uint8_t kAacConfig[] = {0x12, 0x10};
const int64_t kVfd = 5;

// A source container whose table holds an H.264 track (with its
// configuration) and an AAC track, or the AAC track alone.
class CRecordedSource : public CFakeContainer {
public:
    CRecordedSource() : CFakeContainer(CONTAINER_RTMP_SERVER) {}
    CStreamInfo* CreateStreamInfo() override
    {
        CMediaContentInfoSource* table = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
        SContentH264Stream video{};
        video.mediaType = MEDIA_TYPE_VIDEO;
        video.codec = VIDEO_CODEC_H264;
        video.width = 320;
        video.height = 240;
        video.extradata = const_cast<uint8_t*>(kAvcRecord);
        video.extradataSize = sizeof(kAvcRecord);
        SContentAudioStream audio{};
        audio.mediaType = MEDIA_TYPE_AUDIO;
        audio.codec = AUDIO_CODEC_AAC;
        audio.sampleRate = 44100;
        audio.channels = 2;
        audio.sampleSize = 16;
        audio.extradata = const_cast<uint8_t*>(kAacConfig);
        audio.extradataSize = sizeof(kAacConfig);
        if (!s_audioOnly)
            table->AddStream(video, true);
        table->AddStream(audio, true);
        return table;
    }
    inline static bool s_audioOnly = false;
};

CMediaContainer* CreateRecordedSource(uint32_t)
{
    return TrackedConstruct<CRecordedSource>(TAVO_HERE);
}

struct SStep {
    char what;  // 'k' video key frame, 'p' video, 'a' audio
    int64_t dts;
};

class CRecordingTest : public CServerFixture {
protected:
    void TearDown() override
    {
        if (m_loop.joinable())
            Stop();
        CRecordedSource::s_audioOnly = false;
        CServerFixture::TearDown();
    }

    void StartServer(const std::string& config = "")
    {
        ASSERT_EQ(0, InitServer("cpuCores: 2\n" + config));
        SetMediaContainerCreator(CONTAINER_RTMP_SERVER, &CreateRecordedSource);
        ASSERT_EQ(0, m_server->Start());
        m_loop = std::thread([this] { m_server->Run(); });
    }

    // A published stream of the test source, registered under kVfd.
    void Publish(const char* streamName = "cam", bool audioOnly = false)
    {
        CRecordedSource::s_audioOnly = audioOnly;
        m_source = TrackedConstruct<CTestStreamIO>(TAVO_HERE, m_server);
        m_source->Bind(nullptr, CreateMediaContainer(CONTAINER_RTMP_SERVER), nullptr, CONTAINER_RTMP_SERVER);
        m_source->AddRef();
        m_stream = TrackedConstruct<CMediaStream>(TAVO_HERE, m_server);
        m_stream->AddRef();
        ASSERT_TRUE(m_stream->SetSource(m_source, nullptr, nullptr, "live", streamName, 0, 0));
        m_record = m_server->AllocServerStreamInfo();
        m_record->CreateMutex();
        m_record->vfd = kVfd;
        m_record->rfd = 40;
        m_record->kind = 1;
        m_record->stream = m_stream;
        m_record->application = SharedStringDup("live", TAVO_HERE);
        m_record->streamName = SharedStringDup(streamName, TAVO_HERE);
        m_server->RegisterStream(m_record);
    }

    // Starts the recording and waits until it takes chunks.
    void Record(int64_t splitMs)
    {
        ASSERT_EQ(0, m_server->StartRecording(kVfd, 2, splitMs, nullptr));
        ASSERT_TRUE(WaitFor([this] { return !FileCalls().empty(); })) << Errors() << ReadLog("access.log");
    }

    void Deliver(const std::vector<SStep>& steps)
    {
        for (const SStep& s : steps) {
            SMediaChunk* chunk = m_server->AllocMediaChunk();
            ASSERT_NE(0, m_stream->GetAllocator()->AllocBuffer(24, chunk->m_buffer));
            memset(chunk->m_buffer.m_cursor, s.what, 24);
            const bool audio = s.what == 'a';
            chunk->m_kind = audio ? MEDIA_CHUNK_AUDIO : MEDIA_CHUNK_VIDEO;
            chunk->m_mediaType = audio ? MEDIA_TYPE_AUDIO : MEDIA_TYPE_VIDEO;
            chunk->m_trackIndex = audio && !CRecordedSource::s_audioOnly ? 1 : 0;
            chunk->m_timestampMs = chunk->m_decodeTimeMs = s.dts;
            // Audio chunks come flagged as key frames, as the RTMP container
            // flags them.
            chunk->m_flags = s.what == 'p' ? 0 : SMediaChunk::kFlagKeyFrame;
            CResult result;
            MediaChunkResultInit(result, 0, chunk);
            m_source->DeliverChunk(result);
            result.m_buffer.Release();
        }
    }

    // Stops through the registry and waits until the recording is gone and
    // the host has heard the reports expected.
    void StopRecording(size_t reports)
    {
        ASSERT_EQ(0, m_server->StopRecording(kVfd));
        WaitFor([&] { return m_server->GetFilesList().Count() == 0 && FileCalls().size() >= reports; });
    }

    std::vector<std::string> FileCalls()
    {
        std::vector<std::string> calls;
        for (const SHostCall& call : FakeHostCalls())
            if (call.m_text.compare(0, 6, "onFile") == 0)
                calls.push_back(call.m_text);
        return calls;
    }
    size_t Count(const std::string& name)
    {
        size_t n = 0;
        for (const std::string& c : FileCalls())
            n += c.compare(0, name.size() + 1, name + " ") == 0;
        return n;
    }
    // "onFileCreated 5 "path"" and "onFileStored 5 "path" start duration" with
    // the paths replaced by their order of appearance (#1, #2...); the paths
    // themselves in m_paths.
    std::vector<std::string> Reports()
    {
        m_paths.clear();
        std::vector<std::string> out;
        const std::regex quoted("\"([^\"]*)\"");
        for (std::string call : FileCalls()) {
            std::smatch m;
            if (std::regex_search(call, m, quoted)) {
                size_t index = 0;
                while (index < m_paths.size() && m_paths[index] != m[1].str())
                    index++;
                if (index == m_paths.size())
                    m_paths.push_back(m[1].str());
                call = m.prefix().str() + "#" + std::to_string(index + 1) + m.suffix().str();
            }
            out.push_back(call);
        }
        return out;
    }
    // Samples of a file's track (stsz count), -1 without the track.
    static int64_t Samples(const std::string& path, int track)
    {
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::vector<uint8_t> stsz =
            MMFTest::FindBox(MMFTest::FindBox(file, "moov/trak", track), "trak/mdia/minf/stbl/stsz");
        return stsz.size() >= 20 ? MMFTest::BoxU32(stsz, 16) : -1;
    }

    void Stop()
    {
        if (m_source != nullptr) {
            // The source leaves: a recording still running stops with it.
            m_source->RunCloseSteps();
            EXPECT_TRUE(WaitFor([this] { return m_source->GetRefCount() == 1 && m_server->GetThreadPool()->IsIdle(); }));
            m_source->Release();
            m_server->UnregisterStreamIO(m_record);
            m_record->stream = nullptr;
            m_record->Release();
            EXPECT_TRUE(WaitFor([this] { return m_server->GetFilesList().Count() == 0; }));
            EXPECT_EQ(0, m_stream->Release());
        }
        m_server->RequestStop();
        m_loop.join();
        for (int i = 0; i < CServer::kStorageCount; i++)
            EXPECT_EQ(0u, m_server->GetStorageUsedCount(i)) << CServer::kStorageNames[i];
    }

    std::string Errors()
    {
        g_errorLog->Flush();
        return ReadLog("error.log");
    }

    std::thread m_loop;
    CTestStreamIO* m_source = nullptr;
    CMediaStream* m_stream = nullptr;
    SServerStreamInfo* m_record = nullptr;
    std::vector<std::string> m_paths;
};

// Video every 100 ms with a key frame every 600 ms, audio every 50 ms from
// before the first key frame on; the first key frame comes at 300.
std::vector<SStep> Gops(int64_t until)
{
    std::vector<SStep> steps;
    for (int64_t t = 0; t < until; t += 50) {
        steps.push_back({'a', t});
        if (t % 100 == 0 && t >= 100)
            steps.push_back({(t - 300) % 600 == 0 ? 'k' : 'p', t});
    }
    return steps;
}

TEST_F(CRecordingTest, SplitsAtMainVideoKeyFramesAndReportsEachFileInOrder)
{
    struct Case {
        int64_t splitMs;
        std::vector<std::string> reports;
    };
    // Keys at 300, 900, 1500, 2100; the audio chunks past the split length
    // are flagged as key frames too and must not split.
    const Case cases[] = {
        {1000,
         {"onFileCreated 5 #1", "onFileStored 5 #1 300 1200", "onFileCreated 5 #2", "onFileStored 5 #2 1500 1050"}},
        // Without a length a recording keeps the default, not a file per GOP.
        {0, {"onFileCreated 5 #1", "onFileStored 5 #1 300 2250"}},
    };
    StartServer();
    Publish();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.splitMs);
        FakeHostReset();
        Record(c.splitMs);
        Deliver(Gops(2600));
        StopRecording(c.reports.size());
        ASSERT_EQ(c.reports, Reports());
        // Nothing before the first key frame; everything after it up to the
        // stop, the triggering key frame opening the next file.
        int64_t video = 0, audio = 0;
        for (const std::string& path : m_paths) {
            video += Samples(path, 0);
            audio += Samples(path, 1);
            EXPECT_EQ(0, path.compare(0, (m_dir + "/VOD/Records/cam").size(), m_dir + "/VOD/Records/cam"));
        }
        EXPECT_EQ(23, video);  // 300 to 2500
        EXPECT_EQ(45, audio);  // 350 to 2550: the one at 300 came before the key frame
        if (c.splitMs == 1000) {
            EXPECT_EQ(12, Samples(m_paths[0], 0));
        }
    }
}

TEST_F(CRecordingTest, AudioOnlySourceSplitsAtAnyChunk)
{
    StartServer();
    Publish("radio", true);
    Record(1000);
    std::vector<SStep> steps;
    for (int64_t t = 30; t <= 2530; t += 100)
        steps.push_back({'a', t});
    Deliver(steps);
    StopRecording(6);
    EXPECT_EQ((std::vector<std::string>{"onFileCreated 5 #1", "onFileStored 5 #1 30 1000", "onFileCreated 5 #2",
                                        "onFileStored 5 #2 1030 1000", "onFileCreated 5 #3",
                                        "onFileStored 5 #3 2030 500"}),
              Reports());
    std::ifstream in(m_paths[0], std::ios::binary);
    char head[8] = {};
    in.read(head, 8);
    EXPECT_EQ(24, head[3]);
}

// A stop before the first key frame reports an empty file without a start;
// refused chunks (older than the file's first) neither end the recording nor
// repeat the error line.
TEST_F(CRecordingTest, StopBeforeAKeyFrameAndRefusedChunks)
{
    StartServer();
    Publish();
    Record(60000);
    Deliver({{'a', 0}, {'p', 100}, {'a', 150}});
    StopRecording(2);
    EXPECT_EQ((std::vector<std::string>{"onFileCreated 5 #1", "onFileStored 5 #1 0 0"}), Reports());

    FakeHostReset();
    Record(60000);
    std::vector<SStep> steps = {{'k', 1000}};
    for (int i = 0; i < 150; i++)
        steps.push_back({'a', 500});  // older than the file: refused
    steps.push_back({'p', 1100});
    steps.push_back({'a', 1120});
    Deliver(steps);
    StopRecording(2);
    ASSERT_EQ((std::vector<std::string>{"onFileCreated 5 #1", "onFileStored 5 #1 1000 120"}), Reports());
    EXPECT_EQ(2, Samples(m_paths[0], 0));
    EXPECT_EQ(1, Samples(m_paths[0], 1));
    const std::string errors = Errors();
    const size_t first = errors.find("fd: 5 Error writing chunk to MP4");
    EXPECT_NE(std::string::npos, first);
    EXPECT_EQ(std::string::npos, errors.find("Error writing chunk", first + 20)) << errors;
}

TEST_F(CRecordingTest, NamesNeverOverwriteARecordingNorLeaveTheRecordDirectory)
{
    const std::string prefix = m_dir + "/VOD/Records/cam";
    std::ofstream(prefix + "1000.mp4") << "kept";
    std::ofstream(prefix + "1001.mp4") << "kept";
    EXPECT_EQ(prefix + "1002.mp4", CVodStreamIO::MakeRecordFilePath(prefix.c_str(), 1000));
    EXPECT_EQ(prefix + "999.mp4", CVodStreamIO::MakeRecordFilePath(prefix.c_str(), 999));

    StartServer();
    Publish("a/../../x");
    EXPECT_EQ(-1, m_server->StartRecording(kVfd, 2, 1000, nullptr));
    EXPECT_NE(std::string::npos, Errors().find("VOD File path rejected: " + m_dir + "/VOD/Records/a/../../x"));
    EXPECT_EQ(0, m_server->GetFilesList().Count());
}

}  // namespace
