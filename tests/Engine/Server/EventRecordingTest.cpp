// Event recorders on the real server, fed by test sources with synthetic
// times: the pre-event buffer, the window of each event, queued and dropped
// triggers, recorders joined by triggerEvents, the file names and the
// reports to the host, the failures of an event's file, and sources whose
// decoder configuration changes while the recorder buffers or writes.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/MediaStream/MediaTestObjects.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/Multitasking/CThreadPool.h"
#include "Engine/Server/RecordedSourceSupport.h"
#include "Engine/Server/ServerFixture.h"
#include "Engine/Vod/CEventStreamIO.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/RecordingTestSupport.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"
#include "Library/MediaContentInfo/ChunkStreamInfo.h"

namespace {

using namespace recording_test;

// Video every 100 ms with a key frame every 600 ms (300, 900, ...), audio
// every 50 ms, from `from` up to before `until`.
std::vector<SStep> Gops(int64_t from, int64_t until)
{
    std::vector<SStep> steps;
    for (int64_t t = from; t < until; t += 50) {
        steps.push_back({'a', t});
        if (t % 100 == 0)
            steps.push_back({((t - 300) % 600 + 600) % 600 == 0 ? 'k' : 'p', t});
    }
    return steps;
}

// The test source's table after a change of its decoder configuration: the
// video at 640x480.
CStreamInfo* ChangedTable()
{
    return RecordedTable(640, 480, false);
}

struct SSource : SPublished {
    bool audioOnly = false;
    bool changed = false;  // the pictures are of the new configuration
};

// eventBeforeMs 2000, eventAfterMs 3000: windows of 5 s; the buffer keeps
// 4999 ms while idle.
class CEventRecordingTest : public CServerFixture {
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
        ASSERT_EQ(0, InitServer("cpuCores: 2\neventBeforeMs: 2000\neventAfterMs: 3000\n" + config));
        SetMediaContainerCreator(CONTAINER_RTMP_SERVER, &CreateRecordedSource);
        ASSERT_EQ(0, m_server->Start());
        m_loop = std::thread([this] { m_server->Run(); });
    }

    void Publish(int64_t vfd, const char* name, bool audioOnly = false)
    {
        SSource& s = m_sources[vfd];
        s.audioOnly = audioOnly;
        ASSERT_TRUE(PublishRecordedSource(m_server, vfd, 40 + vfd, name, audioOnly, s));
    }

    // Starts the recorder and waits until it buffers.
    void Arm(int64_t vfd, const int32_t* moovSize = nullptr)
    {
        const size_t before = Calls("onEventBuffer ").size();
        ASSERT_EQ(0, m_server->StartEventBuffering(vfd, 2, moovSize));
        ASSERT_TRUE(WaitFor([&] { return Calls("onEventBuffer ").size() > before; })) << Errors();
    }

    // Delivers the steps and waits until the recorders have taken them; a
    // second of media at a time, as a live source would, so that no
    // consumer queue overflows. From the first key frame at or after
    // changeMs on, the pictures are of a new configuration (see
    // DeliverChanged).
    void Deliver(int64_t vfd, const std::vector<SStep>& steps, int64_t changeMs = -1)
    {
        SSource& s = m_sources[vfd];
        size_t sent = 0;
        for (const SStep& step : steps) {
            if (++sent % 30 == 0) {
                ASSERT_TRUE(WaitFor([this] { return m_server->GetThreadPool()->IsIdle(); }));
            }
            if (changeMs >= 0 && step.dts >= changeMs && step.what != 'a' && (s.changed || step.what == 'k')) {
                ASSERT_NO_FATAL_FAILURE(DeliverChanged(s, step));
            } else {
                ASSERT_TRUE(DeliverStep(m_server, s, s.audioOnly, step));
            }
        }
        ASSERT_TRUE(WaitFor([this] { return m_server->GetThreadPool()->IsIdle(); }));
    }

    // A picture of the 640x480 configuration, its bytes in capitals. The
    // first key frame is flagged as the first of the configuration and
    // carries its table, which the stream takes, as a live source does.
    void DeliverChanged(SSource& s, const SStep& step)
    {
        SMediaChunk* chunk = m_server->AllocMediaChunk();
        ASSERT_NE(0, s.stream->GetAllocator()->AllocBuffer(24, chunk->m_buffer));
        memset(chunk->m_buffer.m_cursor, step.what == 'k' ? 'K' : 'P', 24);
        chunk->m_kind = MEDIA_CHUNK_VIDEO;
        chunk->m_mediaType = MEDIA_TYPE_VIDEO;
        chunk->m_trackIndex = 0;
        chunk->m_timestampMs = chunk->m_decodeTimeMs = step.dts;
        chunk->m_flags = step.what == 'k' ? SMediaChunk::kFlagKeyFrame : 0;
        if (!s.changed) {
            s.changed = true;
            chunk->m_flags |= SMediaChunk::kFlagNewConfig;
            CStreamInfo* table = ChangedTable();
            EXPECT_TRUE(AttachChunkStreamInfo(*chunk, table));
            s.stream->AdoptStreamInfo(table);
            table->Release();
        }
        CResult result;
        MediaChunkResultInit(result, 0, chunk);
        s.io->DeliverChunk(result);
        result.m_buffer.Release();
    }

    // The host calls whose text begins with prefix.
    std::vector<std::string> Calls(const std::string& prefix)
    {
        std::vector<std::string> calls;
        for (const SHostCall& call : FakeHostCalls())
            if (call.m_text.compare(0, prefix.size(), prefix) == 0)
                calls.push_back(call.m_text);
        return calls;
    }
    // Event and file calls, paths replaced by #1, #2... in order of
    // appearance (the paths themselves in m_paths).
    std::vector<std::string> Reports()
    {
        m_paths.clear();
        std::vector<std::string> out;
        const std::regex quoted("\"([^\"]*)\"");
        for (const SHostCall& c : FakeHostCalls()) {
            std::string call = c.m_text;
            if (call.compare(0, 6, "onFile") != 0 && call.compare(0, 7, "onEvent") != 0)
                continue;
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
    // A file's video sample entry size and whose pictures it holds: "old"
    // (the source's first configuration), "new" (the changed one), both or
    // none, as "320x240 old".
    static std::string EntryAndPictures(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::vector<uint8_t> file(text.begin(), text.end());
        const std::vector<uint8_t> entry = MMFTest::FindBox(file, "moov/trak/mdia/minf/stbl/stsd/avc1");
        std::string out = entry.size() < 36 ? "none"
                                             : std::to_string(entry[32] << 8 | entry[33]) + "x" +
                                                   std::to_string(entry[34] << 8 | entry[35]);
        const auto holds = [&](char c) { return text.find(std::string(24, c)) != std::string::npos; };
        const bool old = holds('k') || holds('p');
        const bool changed = holds('K') || holds('P');
        return out + (old && changed ? " both" : old ? " old" : changed ? " new" : " none");
    }
    // The name an event file must have: prefix, ms, "-fd", "-id" when not 0.
    ::testing::AssertionResult Named(const std::string& path, const char* stream, int64_t fd, int32_t id)
    {
        const std::string pattern = m_dir + "/VOD/Records/event-" + stream + "[0-9]+-" + std::to_string(fd) +
                                    (id != 0 ? "-" + std::to_string(id) : "") + "\\.mp4";
        if (std::regex_match(path, std::regex(pattern)))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << path << " is not " << pattern;
    }

    void StopRecorder(int64_t vfd)
    {
        const size_t ends = Calls("onEventBufferEnd " + std::to_string(vfd)).size();
        ASSERT_EQ(0, m_server->StopRecording(-vfd));
        ASSERT_TRUE(WaitFor([&] { return Calls("onEventBufferEnd " + std::to_string(vfd)).size() > ends; }));
    }

    void Stop()
    {
        for (auto& entry : m_sources) {
            SSource& s = entry.second;
            s.io->RunCloseSteps();
            EXPECT_TRUE(WaitFor([&] { return s.io->GetRefCount() == 1 && m_server->GetThreadPool()->IsIdle(); }));
            s.io->Release();
            m_server->UnregisterStreamIO(s.record);
            s.record->stream = nullptr;
            s.record->Release();
        }
        EXPECT_TRUE(WaitFor([this] { return m_server->GetFilesList().Count() == 0; }));
        for (auto& entry : m_sources)
            EXPECT_EQ(0, entry.second.stream->Release());
        m_sources.clear();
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
    std::string Access()
    {
        g_accessLog->Flush();
        return ReadLog("access.log");
    }

    std::thread m_loop;
    std::map<int64_t, SSource> m_sources;
    std::vector<std::string> m_paths;
};

// One source, a script of deliveries and triggers; the reports the host
// hears, the first and last picture of each file.
TEST_F(CEventRecordingTest, WindowsOfEventsOnOneSource)
{
    struct SAction {
        int64_t until;  // deliver up to here, then trigger (unless id < 0)
        int32_t id;
        int expected;
    };
    struct Case {
        const char* name;
        std::vector<SAction> actions;
        std::vector<std::string> reports;
        std::vector<int32_t> ids;  // of the files, in order
        std::vector<int64_t> videoSamples;
    };
    const Case cases[] = {
        // Latest 950: the window starts at the first chunk the recorder
        // sees (the key frame at 300: a new output begins at one), [300,
        // 5300]; the file runs from 300 to before the key frame at 5700.
        {"early",
         {{1000, 0, 0}, {12000, -1, 0}},
         {"onEventBuffer 5", "onEventTrigger 5 0 1", "onFileCreated 5 #1", "onFileStored 5 #1 300 5400"},
         {0},
         {54}},
        // Latest 7950: [5950, 10950], from the key frame at 6300 to before
        // 11100. A second trigger is queued and runs [10950, 15950]; back
        // to the idle length the buffer lets the key frame at 11100 go, so
        // that file runs from 11700 to before 16500. A third one is dropped.
        {"late, queued, dropped",
         {{8000, 7, 0}, {9000, 8, 0}, {9500, 9, 0}, {23000, -1, 0}},
         {"onEventBuffer 5", "onEventTrigger 5 7 1", "onFileCreated 5 #1", "onEventTrigger 5 8 1",
          "onEventTrigger 5 9 0", "onFileStored 5 #1 6300 4800", "onFileCreated 5 #2", "onFileStored 5 #2 11700 4800"},
         {7, 8},
         {48, 48}},
        // Before any chunk: the window begins at the first one (2100).
        {"before the first chunk",
         {{0, 3, 0}, {12000, -1, 0}},
         {"onEventBuffer 5", "onEventTrigger 5 3 1", "onFileCreated 5 #1", "onFileStored 5 #1 2100 5400"},
         {3},
         {54}},
    };
    StartServer();
    Publish(5, "cam");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHostReset();
        Arm(5);
        int64_t at = c.name == std::string("before the first chunk") ? 2000 : 0;
        for (const SAction& a : c.actions) {
            Deliver(5, Gops(at, a.until));
            at = std::max(at, a.until);
            if (a.id >= 0) {
                EXPECT_EQ(a.expected, m_server->TriggerEvent(5, a.id));
            }
        }
        StopRecorder(5);
        std::vector<std::string> expected = c.reports;
        expected.push_back("onEventBufferEnd 5");
        ASSERT_EQ(expected, Reports()) << Errors();
        ASSERT_EQ(c.ids.size(), m_paths.size());
        for (size_t i = 0; i < m_paths.size(); i++) {
            EXPECT_TRUE(Named(m_paths[i], "cam", 5, c.ids[i]));
            EXPECT_EQ(c.videoSamples[i], Samples(m_paths[i], 0));
            EXPECT_NE(std::string::npos, Access().find("Opened event file " + m_paths[i] + " for recording"));
        }
        EXPECT_EQ(std::string::npos, Access().find("Opened file "));
    }
}

// A source whose decoder configuration changes (320x240, then 640x480 from
// a flagged key frame that carries the new table, which the stream takes at
// once). Each file is described by the configuration of its pictures: a
// file begun from the pre-event buffer by the one in force for its first key
// frame (not the stream's newest), and a change within the window ends the
// file and the event goes on in a further one.
TEST_F(CEventRecordingTest, FilesFollowAChangeOfConfiguration)
{
    struct Case {
        const char* name;
        int64_t changeMs;    // the first key frame at or after it is the change; -1 none
        int64_t triggerMs;   // delivered up to here, then the trigger
        std::vector<std::string> reports;
        std::vector<std::string> files;  // their entries and pictures
    };
    const Case cases[] = {
        // Latest 6950: [4950, 9950]; from 5100 to the change at 6300 in one
        // file, described as before the change although the stream's table
        // is the new one by the trigger, and on to before 10500 in another.
        {"change in the pre-event buffer",
         6300,
         7000,
         {"onEventBuffer 5", "onEventTrigger 5 0 1", "onFileCreated 5 #1", "onFileStored 5 #1 5100 1200",
          "onFileCreated 5 #2", "onFileStored 5 #2 6300 4200"},
         {"320x240 old", "640x480 new"}},
        // Latest 7950: [5950, 10950]; the change at 9900 comes after the
        // trigger.
        {"change after the trigger",
         9900,
         8000,
         {"onEventBuffer 6", "onEventTrigger 6 0 1", "onFileCreated 6 #1", "onFileStored 6 #1 6300 3600",
          "onFileCreated 6 #2", "onFileStored 6 #2 9900 1200"},
         {"320x240 old", "640x480 new"}},
        // The change at 3900 is in the buffer but before the window: the
        // file begins at 6300 with the new configuration in force.
        {"change before the window",
         3900,
         8000,
         {"onEventBuffer 7", "onEventTrigger 7 0 1", "onFileCreated 7 #1", "onFileStored 7 #1 6300 4800"},
         {"640x480 new"}},
        {"no change",
         -1,
         8000,
         {"onEventBuffer 8", "onEventTrigger 8 0 1", "onFileCreated 8 #1", "onFileStored 8 #1 6300 4800"},
         {"320x240 old"}},
    };
    StartServer();
    int64_t fd = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A source of its own: the change stays with its stream.
        Publish(fd, "cam");
        FakeHostReset();
        Arm(fd);
        Deliver(fd, Gops(0, c.triggerMs), c.changeMs);
        EXPECT_EQ(0, m_server->TriggerEvent(fd, 0));
        Deliver(fd, Gops(c.triggerMs, 16000), c.changeMs);
        StopRecorder(fd);
        std::vector<std::string> expected = c.reports;
        expected.push_back("onEventBufferEnd " + std::to_string(fd));
        ASSERT_EQ(expected, Reports()) << Errors();
        std::vector<std::string> files;
        for (const std::string& path : m_paths) {
            EXPECT_TRUE(Named(path, "cam", fd, 0));
            EXPECT_NE(std::string::npos, Access().find("Opened event file " + path + " for recording"));
            files.push_back(EntryAndPictures(path));
        }
        EXPECT_EQ(c.files, files);
        fd++;
    }
}

// triggerEvents joins recorders into one context: one window for all, one
// file each; a single trigger on a joined recorder is refused. A recorder
// that has seen no chunk yet skips the event and does not hold up the next.
TEST_F(CEventRecordingTest, TriggerEventsGivesJoinedRecordersOneWindow)
{
    StartServer();
    Publish(5, "cam");
    Publish(6, "door");
    Publish(7, "idle");
    for (int64_t fd : {5, 6, 7})
        Arm(fd);
    Deliver(5, Gops(0, 8000));
    Deliver(6, Gops(0, 8000));
    const int64_t all[] = {5, 6, 7};
    EXPECT_EQ(0, m_server->TriggerEvents(all, 3, 4));
    EXPECT_EQ(-3, m_server->TriggerEvent(6, 1));
    EXPECT_NE(std::string::npos, Errors().find("triggerEvents() was called before on input fd:6, mixing calls"));
    Deliver(5, Gops(8000, 20000));
    Deliver(6, Gops(8000, 20000));
    // [5950, 10950] for both.
    for (int64_t fd : {5, 6}) {
        const std::string f = std::to_string(fd);
        ASSERT_EQ(1u, Calls("onFileStored " + f).size()) << Errors();
        EXPECT_NE(std::string::npos, Calls("onFileStored " + f)[0].find("-" + f + "-4.mp4\" 6300 4800"));
    }
    EXPECT_TRUE(Calls("onFileCreated 7").empty());
    // The next triggerEvents starts at once: [17950, 22950].
    const int64_t one[] = {5};
    EXPECT_EQ(0, m_server->TriggerEvents(one, 1, 0));
    Deliver(5, Gops(20000, 32000));
    Deliver(6, Gops(20000, 32000));
    for (int64_t fd : {5, 6}) {
        const std::vector<std::string> stored = Calls("onFileStored " + std::to_string(fd));
        ASSERT_EQ(2u, stored.size()) << Errors();
        EXPECT_NE(std::string::npos, stored[1].find(" 18300 4800")) << stored[1];
    }
    for (int64_t fd : {5, 6, 7})
        StopRecorder(fd);
}

// What goes wrong with an event's file, and sources an event cannot cut at
// picture key frames.
// Files of an event's names that exist already (a device without a
// real-time clock restarts with the clock and descriptors of its last run):
// the event's first file takes the next free name and no file is written
// over.
TEST_F(CEventRecordingTest, AnEventNeverWritesOverAFile)
{
    StartServer();
    Publish(5, "cam");
    FakeHostReset();
    Arm(5);
    Deliver(5, Gops(0, 8000));
    // The 900 names from the clock on: the first free one is found within
    // the names an event tries, however late the trigger is served.
    const uint64_t from = GetTimeMs();
    const uint64_t taken = 900;
    std::vector<std::string> existing;
    for (uint64_t ms = from; ms < from + taken; ms++) {
        existing.push_back(CEventStreamIO::MakeEventFilePath((m_dir + "/VOD/Records/event-cam").c_str(), ms, 5, 4));
        std::ofstream(existing.back()) << "kept";
    }
    EXPECT_EQ(0, m_server->TriggerEvent(5, 4));
    Deliver(5, Gops(8000, 20000));
    StopRecorder(5);
    EXPECT_EQ((std::vector<std::string>{"onEventBuffer 5", "onEventTrigger 5 4 1", "onFileCreated 5 #1",
                                        "onFileStored 5 #1 6300 4800", "onEventBufferEnd 5"}),
              Reports());
    ASSERT_EQ(1u, m_paths.size());
    EXPECT_TRUE(Named(m_paths[0], "cam", 5, 4));
    const std::string name = m_paths[0].substr((m_dir + "/VOD/Records/event-cam").size());
    EXPECT_GE(std::stoull(name), from + taken) << m_paths[0];
    EXPECT_GT(Samples(m_paths[0], 0), 0);
    for (const std::string& path : existing) {
        std::ifstream in(path);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_TRUE(content == "kept") << path << " was written over: " << content.size() << " bytes";
    }
    EXPECT_EQ("", Errors());
}

TEST_F(CEventRecordingTest, FailuresAndUnusualSources)
{
    StartServer();
    Publish(5, "cam");
    Publish(8, "radio", true);

    // An event file the sink cannot open skips that event, and the next
    // trigger is not queued behind it.
    FakeHostReset();
    const int32_t tiny = 64;
    Arm(5, &tiny);
    Deliver(5, Gops(0, 8000));
    EXPECT_EQ(0, m_server->TriggerEvent(5, 1));
    Deliver(5, Gops(8000, 9000));
    EXPECT_EQ(0, m_server->TriggerEvent(5, 2));
    Deliver(5, Gops(9000, 20000));
    StopRecorder(5);
    // Both accepted and started at once: the failed one did not hold the
    // context.
    EXPECT_EQ((std::vector<std::string>{"onEventBuffer 5", "onEventTrigger 5 1 1", "onEventTrigger 5 2 1",
                                        "onEventBufferEnd 5"}),
              Reports());
    const std::string errors = Errors();
    const std::regex failed("Failed to open event file " + m_dir + "/VOD/Records/event-cam[0-9]+-5-[12]\\.mp4 for recording fd:5");
    EXPECT_EQ(2, std::distance(std::sregex_iterator(errors.begin(), errors.end(), failed), std::sregex_iterator()))
        << errors;
    // Nobody was told of those files: none is left behind.
    if (DIR* dir = opendir((m_dir + "/VOD/Records").c_str())) {
        while (const dirent* entry = readdir(dir))
            EXPECT_FALSE(std::regex_match(entry->d_name, std::regex("event-cam[0-9]+-5-[12]\\.mp4"))) << entry->d_name;
        closedir(dir);
    }
    std::vector<std::string> stored;

    // A chunk the sink refuses ends the event; the file is kept and
    // reported with what it holds.
    FakeHostReset();
    Arm(5);
    Deliver(5, Gops(0, 8000));
    EXPECT_EQ(0, m_server->TriggerEvent(5, 3));
    Deliver(5, {{'a', 100}});  // older than the file
    Deliver(5, Gops(8000, 20000));
    StopRecorder(5);
    stored = Calls("onFileStored 5");
    ASSERT_EQ(1u, stored.size());
    EXPECT_NE(std::string::npos, Errors().find("Error writing event file fd:5  eventId:3"));
    Reports();
    EXPECT_GT(Samples(m_paths.back(), 0), 0);

    // Stopped while writing: the window's chunks still in the buffer go
    // into the file first ([5950, 10950], up to the last chunk before the
    // stop).
    FakeHostReset();
    Arm(5);
    Deliver(5, Gops(0, 8000));
    EXPECT_EQ(0, m_server->TriggerEvent(5, 0));
    Deliver(5, Gops(8000, 11000));
    StopRecorder(5);
    EXPECT_EQ((std::vector<std::string>{"onEventBuffer 5", "onEventTrigger 5 0 1", "onFileCreated 5 #1",
                                        "onFileStored 5 #1 6300 4650", "onEventBufferEnd 5"}),
              Reports());

    // Audio only: the window is cut at the first chunks at or after its
    // start and its end, [5950, 10950].
    FakeHostReset();
    Arm(8);
    std::vector<SStep> audio;
    for (int64_t t = 0; t < 20000; t += 50)
        audio.push_back({'a', t});
    Deliver(8, std::vector<SStep>(audio.begin(), audio.begin() + 160));
    EXPECT_EQ(0, m_server->TriggerEvent(8, 0));
    Deliver(8, std::vector<SStep>(audio.begin() + 160, audio.end()));
    StopRecorder(8);
    EXPECT_EQ((std::vector<std::string>{"onEventBuffer 8", "onEventTrigger 8 0 1", "onFileCreated 8 #1",
                                        "onFileStored 8 #1 5950 4950", "onEventBufferEnd 8"}),
              Reports());
}

}  // namespace
