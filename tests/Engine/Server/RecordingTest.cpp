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
#include "Engine/Server/RecordedSourceSupport.h"
#include "Engine/Server/ServerFixture.h"
#include "Engine/Vod/CVodStreamIO.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/RecordingTestSupport.h"

namespace {

using namespace recording_test;

const int64_t kVfd = 5;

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
        ASSERT_TRUE(PublishRecordedSource(m_server, kVfd, 40, streamName, audioOnly, m_source));
    }

    // Starts the recording and waits until it takes chunks.
    void Record(int64_t splitMs, const int32_t* moovSize = nullptr)
    {
        ASSERT_EQ(0, m_server->StartRecording(kVfd, 2, splitMs, moovSize));
        ASSERT_TRUE(WaitFor([this] { return !FileCalls().empty(); })) << Errors() << ReadLog("access.log");
    }

    void Deliver(const std::vector<SStep>& steps)
    {
        for (const SStep& s : steps) {
            ASSERT_TRUE(DeliverStep(m_server, m_source, CRecordedSource::s_audioOnly, s));
        }
    }

    // Stops through the registry and waits until the recording is gone and
    // the host has heard the reports expected.
    void StopRecording(size_t reports)
    {
        ASSERT_EQ(0, m_server->StopRecording(kVfd));
        EXPECT_TRUE(WaitFor([&] { return m_server->GetFilesList().Count() == 0 && FileCalls().size() >= reports; }))
            << "waited for the recording to leave the file list and for " << reports << " reports\n"
            << ReadLog("access.log");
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
        if (m_source.io != nullptr) {
            // The source leaves: a recording still running stops with it.
            m_source.io->RunCloseSteps();
            EXPECT_TRUE(WaitFor([this] { return m_source.io->GetRefCount() == 1 && m_server->GetThreadPool()->IsIdle(); }));
            m_source.io->Release();
            m_server->UnregisterStreamIO(m_source.record);
            m_source.record->stream = nullptr;
            m_source.record->Release();
            EXPECT_TRUE(WaitFor([this] { return m_server->GetFilesList().Count() == 0; }));
            EXPECT_EQ(0, m_source.stream->Release());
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
    SPublished m_source;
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

// A stop sent as soon as the start returns, while the opener is still
// handing the recording over to its stream I/O, ends the recording all the
// same: the source is free for the next request at once.
TEST_F(CRecordingTest, AStopRightAfterTheStartEndsTheRecording)
{
    StartServer();
    Publish();
    for (const bool event : {false, true}) {
        SCOPED_TRACE(event ? "event recorder" : "recording");
        FakeHostReset();
        ASSERT_EQ(0, event ? m_server->StartEventBuffering(kVfd, 2, nullptr)
                           : m_server->StartRecording(kVfd, 2, 0, nullptr));
        ASSERT_EQ(0, m_server->StopRecording(event ? -kVfd : kVfd));
        EXPECT_TRUE(WaitFor([this] { return m_server->GetFilesList().Count() == 0; }))
            << "the recording still registered after its stop\n"
            << ReadLog("access.log");
        if (!event) {
            // Its file was opened, then stored with nothing in it.
            EXPECT_TRUE(WaitFor([this] { return FileCalls().size() >= 2; }));
            EXPECT_EQ((std::vector<std::string>{"onFileCreated 5 #1", "onFileStored 5 #1 0 0"}), Reports());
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

// The movie box goes into the reserve that recordMoovAtomMaxSize sets, or
// that the request gives instead (0: none, after the media data).
TEST_F(CRecordingTest, MoovReserveFromTheSettingsOrTheRequest)
{
    StartServer("recordMoovAtomMaxSize: 4096\n");
    Publish();
    const int32_t none = 0;
    for (const int32_t* moov : {static_cast<const int32_t*>(nullptr), &none}) {
        SCOPED_TRACE(moov == nullptr ? "settings" : "request");
        FakeHostReset();
        Record(60000, moov);
        Deliver(Gops(1000));
        StopRecording(2);
        ASSERT_EQ(1u, Reports().size() / 2);
        std::ifstream in(m_paths[0], std::ios::binary);
        const std::vector<std::string> boxes = MMFTest::TopLevelBoxes(
            std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
        size_t moovAt = boxes.size(), mdatAt = boxes.size();
        for (size_t i = 0; i < boxes.size(); ++i) {
            if (boxes[i].compare(0, 4, "moov") == 0)
                moovAt = i;
            if (boxes[i].compare(0, 4, "mdat") == 0)
                mdatAt = i;
        }
        ASSERT_LT(moovAt, boxes.size());
        EXPECT_EQ(moov == nullptr, moovAt < mdatAt);
    }
}

// A first file that cannot be created (no record directory) is reported
// with no start and no duration, and the request leaves nothing behind: the
// next one records.
TEST_F(CRecordingTest, AFailedFirstOpenIsReportedAndLeavesNothingBehind)
{
    StartServer();
    Publish();
    const std::string records = m_dir + "/VOD/Records";
    ASSERT_EQ(0, rename(records.c_str(), (records + "-gone").c_str()));
    ASSERT_EQ(0, m_server->StartRecording(kVfd, 2, 1000, nullptr));
    ASSERT_TRUE(WaitFor([this] { return FileCalls().size() == 1 && m_server->GetFilesList().Count() == 0; }));
    EXPECT_EQ((std::vector<std::string>{"onFileStored 5 #1 0 0"}), Reports());
    EXPECT_NE(std::string::npos, Errors().find("Failed to open file " + m_paths[0] + " for recording"));

    ASSERT_EQ(0, rename((records + "-gone").c_str(), records.c_str()));
    FakeHostReset();
    Record(1000);
    Deliver(Gops(700));
    StopRecording(2);
    EXPECT_EQ((std::vector<std::string>{"onFileCreated 5 #1", "onFileStored 5 #1 300 350"}), Reports());
}

}  // namespace
