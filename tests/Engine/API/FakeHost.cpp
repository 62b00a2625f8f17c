/*
 * Implements the host callbacks the engine calls, for tests: each callback formats its name and
 * arguments into one text line and appends it, with the calling thread and a sequence number, to a
 * list shared under one mutex. Tests read the list with FakeHostCalls and wait for it to grow with
 * FakeHostWaitCalls. FakeHostBlock names a callback whose calls then wait inside Record until
 * FakeHostRelease or FakeHostReset clears the name; FakeHostWaitBlocked reports when one is
 * waiting. onSlowSink returns a test-chosen answer, onSourceStreamCreate and onPlay also invoke a
 * consent hook, and onTranscoderStatistics can free the list it is given.
 */
#include "FakeHost.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sstream>

#include "Engine/API/HostCallbacks.h"

namespace {

// Guards every global below; the release pointer set by FakeHostSetStatisticsRelease is kept apart
// from it.
std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<SHostCall> g_calls;
// FakeHostReset leaves this counter alone, so sequence numbers keep rising across tests.
uint64_t g_sequence = 0;
// Name of the callback to hold in Record; empty holds none.
std::string g_blocked;
bool g_inBlocked = false;
int g_slowSinkAnswer = 0;
std::function<void(const std::string&, int64_t)> g_consent;

// The hook is copied under the lock and called outside it, so it may call FakeHost functions that
// take g_mutex; the callback's answer is always 0.
int Consent(const char* callback, int64_t fd)
{
    std::function<void(const std::string&, int64_t)> consent;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        consent = g_consent;
    }
    if (consent)
        consent(callback, fd);
    return 0;
}

std::string Str(const char* text)
{
    // Quotes the text and writes a null pointer as bare null, so a null argument differs from the
    // string "null".
    return text != nullptr ? std::string("\"") + text + "\"" : "null";
}

template <class... Args>
std::string Join(const char* name, const Args&... values)
{
    std::ostringstream out;
    out << name;
    ((out << ' ' << values), ...);
    return out.str();
}

int Record(const std::string& text)
{
    // The notify after the push wakes FakeHostWaitCalls; the name compared with g_blocked is the
    // text up to the first space.
    std::unique_lock<std::mutex> lock(g_mutex);
    g_calls.push_back(SHostCall{text, std::this_thread::get_id(), g_sequence++});
    g_changed.notify_all();
    std::string name = text.substr(0, text.find(' '));
    if (!g_blocked.empty() && name == g_blocked) {
        g_inBlocked = true;
        g_changed.notify_all();
        // The wait releases g_mutex, so other threads keep recording and the test can clear the
        // name; it ends once g_blocked changes.
        g_changed.wait(lock, [&] { return g_blocked != name; });
        g_inBlocked = false;
    }
    // Every callback that returns Record's result therefore answers 0.
    return 0;
}

std::string Info(const SCallbackStreamInfo& info)
{
    return Join("{", info.reason, Str(info.methodName), info.errorCode, info.additionalErrorCode,
                Str(info.description), "}");
}

}  // namespace

// The notify wakes a callback held in Record, since clearing g_blocked ends its wait.
void FakeHostReset()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
    g_blocked.clear();
    g_slowSinkAnswer = 0;
    g_consent = nullptr;
    g_changed.notify_all();
}

// Returns a copy taken under the lock, so callers can scan it while callbacks keep appending.
std::vector<SHostCall> FakeHostCalls()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_calls;
}

// Waits up to 20 s for at least count calls in total; false on timeout.
bool FakeHostWaitCalls(size_t count)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_changed.wait_for(lock, std::chrono::seconds(20), [&] { return g_calls.size() >= count; });
}

void FakeHostBlock(const std::string& function)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_blocked = function;
}

bool FakeHostWaitBlocked(const std::string& function)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    // True once a call with that name is waiting in Record; g_inBlocked is cleared as it leaves.
    return g_changed.wait_for(lock, std::chrono::seconds(20), [&] { return g_inBlocked && g_blocked == function; });
}

void FakeHostRelease()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_blocked.clear();
    g_changed.notify_all();
}

void FakeHostSetSlowSinkAnswer(int answer)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_slowSinkAnswer = answer;
}

void FakeHostSetConsent(std::function<void(const std::string& callback, int64_t fd)> consent)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_consent = consent;
}

// When set, onTranscoderStatistics frees each list with it after recording; FakeHostReset leaves
// it unchanged.
static int (*g_statisticsRelease)(STranscoderStatistics*) = nullptr;

void FakeHostSetStatisticsRelease(int (*release)(STranscoderStatistics*))
{
    g_statisticsRelease = release;
}

extern "C" {

int onInit(const char* version) { return Record(Join("onInit", Str(version))); }
int onStart(void) { return Record("onStart"); }
int onStop(void) { return Record("onStop"); }
int32_t onConnectPending(int64_t fd, const char* url) { return Record(Join("onConnectPending", fd, Str(url))); }
int32_t onOpeningAudioDevice(const char* deviceName, int64_t fd, SAudioDeviceParameters*, int32_t*)
{
    return Record(Join("onOpeningAudioDevice", Str(deviceName), fd));
}
int onConnect(int64_t fd, const char* url, int outgoing, const char* host, int port)
{
    return Record(Join("onConnect", fd, Str(url), outgoing, Str(host), port));
}
int onSourceStreamCreate(int64_t fd, const char* app, const char* stream)
{
    Record(Join("onSourceStreamCreate", fd, Str(app), Str(stream)));
    return Consent("onSourceStreamCreate", fd);
}
int onStreamClose(int64_t fd, SCallbackStreamInfo info) { return Record(Join("onStreamClose", fd, Info(info))); }
int onPublish(int64_t fd, const char* app, const char* stream, const SCallbackPublishRecord* summary, const void* tracks)
{
    std::ostringstream words;
    // Six words joined by commas, zeros for a null summary, e.g. "0,0,0,0,0,0".
    for (int i = 0; i < 6; i++)
        words << (i ? "," : "") << (summary ? summary->words[i] : 0);
    return Record(Join("onPublish", fd, Str(app), Str(stream), words.str(),
                       Str(static_cast<const char*>(tracks))));
}
int onPlay(int64_t fd, const char* app, const char* stream)
{
    Record(Join("onPlay", fd, Str(app), Str(stream)));
    return Consent("onPlay", fd);
}
int onPushDone(int64_t fd, const char* app, const char* stream)
{
    return Record(Join("onPushDone", fd, Str(app), Str(stream)));
}
int onFileStored(int64_t fd, const char* path, int64_t a, int64_t b) { return Record(Join("onFileStored", fd, Str(path), a, b)); }
int onFileCreated(int64_t fd, const char* path) { return Record(Join("onFileCreated", fd, Str(path))); }
int onFileOpened(int64_t fd, const char* path) { return Record(Join("onFileOpened", fd, Str(path))); }
int onFileClosed(int64_t fd) { return Record(Join("onFileClosed", fd)); }
int onTranscoderPull(int64_t fd, const char* app, const char* stream)
{
    return Record(Join("onTranscoderPull", fd, Str(app), Str(stream)));
}
int onTranscoderPush(int64_t fd, const char* app, const char* stream)
{
    return Record(Join("onTranscoderPush", fd, Str(app), Str(stream)));
}
int onMetaChunk(int64_t fd, const char* text, int value) { return Record(Join("onMetaChunk", fd, Str(text), value)); }
int onSlowSink(int64_t fd, int percent)
{
    Record(Join("onSlowSink", fd, percent));
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_slowSinkAnswer;
}
int onUserMessage(int64_t fd, const char* message, int value)
{
    return Record(Join("onUserMessage", fd, Str(message), value));
}
int onMetricsUpdate(const char* text, int a, int b, int64_t c, int64_t d, int64_t e)
{
    return Record(Join("onMetricsUpdate", Str(text), a, b, c, d, e));
}
int onError(int64_t fd, const char* text) { return Record(Join("onError", fd, Str(text))); }
int onEventBuffer(int64_t fd) { return Record(Join("onEventBuffer", fd)); }
int onEventBufferEnd(int64_t fd) { return Record(Join("onEventBufferEnd", fd)); }
int onEventTrigger(int64_t fd, int a, int b) { return Record(Join("onEventTrigger", fd, a, b)); }
int onConnectionOpen(int64_t fd, int value, const char* text, int port)
{
    return Record(Join("onConnectionOpen", fd, value, Str(text), port));
}
int onConnectionClose(int64_t fd, SCallbackStreamInfo info, SConnectionCloseRecord stats)
{
    return Record(Join("onConnectionClose", fd, Info(info), stats.bytesRead, stats.bytesWritten, stats.readErrors,
                       stats.writeErrors, stats.firstReadErrno, stats.firstWriteErrno));
}
// The arrays are read during the call only: the dispatcher frees them after.
int onConnectTranscoderServices(int id, int count, STranscoderServiceRecord* services)
{
    std::string line = Join("onConnectTranscoderServices", id, count);
    // Each service adds "host":port#id; a null array adds nothing whatever the count.
    for (int i = 0; services && i < count; i++)
        line += " " + Str(services[i].host) + ":" + std::to_string(services[i].port) + "#" +
                std::to_string(services[i].serviceId);
    return Record(line);
}
int onDisconnectTranscoderServices(int id, int count, int32_t* ids)
{
    std::string line = Join("onDisconnectTranscoderServices", id, count);
    for (int i = 0; ids && i < count; i++)
        line += " #" + std::to_string(ids[i]);
    return Record(line);
}
int onTranscoderServiceStateChanged(int a, int b) { return Record(Join("onTranscoderServiceStateChanged", a, b)); }
int onStartTranscoding(int a, int64_t b) { return Record(Join("onStartTranscoding", a, b)); }
// The line shows what the host could read of the list; the list is the
// host's: with a release function set (the server's export) it is freed as a
// host frees it, else it stays the poster's.
int onTranscoderStatistics(int id, STranscoderStatistics* list)
{
    std::string line = Join("onTranscoderStatistics", id);
    // Each node adds #serviceId:count and then its entry names, e.g. #3:2 "a" "b".
    for (STranscoderStatistics* s = list; s; s = s->next) {
        line += " #" + std::to_string(s->serviceId) + ":" + std::to_string(s->count);
        for (int32_t i = 0; i < s->count; i++)
            line += " " + Str(s->entries[i].name);
    }
    int result = Record(line);
    // The release runs after recording, so the line shows the list as the host received it.
    if (g_statisticsRelease != nullptr)
        g_statisticsRelease(list);
    return result;
}
int onIceCandidatesReady(int64_t s, int a, void* p, int c)
{
    // The pointer is printed as its integer value, so only its identity is recorded.
    return Record(Join("onIceCandidatesReady", s, a, reinterpret_cast<intptr_t>(p), c));
}
int onWebRtcStreamingStart(int64_t s, int a, int b) { return Record(Join("onWebRtcStreamingStart", s, a, b)); }
int onCloseWebRtcSession(int64_t s) { return Record(Join("onCloseWebRtcSession", s)); }
int onSetWebRtcRemoteOffer(int64_t s) { return Record(Join("onSetWebRtcRemoteOffer", s)); }
int onHttpRequest(int id, const char* request, int length, const char* parameters)
{
    return Record(Join("onHttpRequest", id, Str(request), length, Str(parameters)));
}

}  // extern "C"
