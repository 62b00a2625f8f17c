// Stand-in host library. Default behaviour:
// - one line per callback in the host log, whose path comes from the
//   environment variable TAVO_HOST_LOG (no log when it is unset or empty);
// - every publish and play is accepted at once: completeOpen and then
//   authorizeClient for the descriptor (the server waits for both);
// - user HTTP requests are answered "404 Not Found" with answerHttpRequest;
// - at onStart, each URL of the environment variable TAVO_HOST_DOWNLOADS
//   (separated by spaces or commas) is downloaded with startDownload;
// - at onStart, TAVO_HOST_PUSH_FILE ("file url") is pushed with pushFile;
// - neutral answers everywhere else: no traffic dump, the server's own audio
//   parameters, slow viewers are kept.
// The server's exports are weak references, so the library also links into a
// program that has none of them; they are called only when present.

#include <dlfcn.h>
#include <pthread.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Engine/API/HostCallbacks.h"
#include "programs/libctavo/HostCustomSource.h"
#include "programs/libctavo/HostPush.h"
#include "programs/libctavo/HostTranscode.h"

extern "C" {
int completeOpen(int64_t fd) __attribute__((weak));
int authorizeClient(int64_t fd, const char* data) __attribute__((weak));
int answerHttpRequest(uint32_t requestId, const void* response, int32_t length) __attribute__((weak));
int startDownload(const char* url) __attribute__((weak));
int addFileToPlayQueue(int64_t fd, const char* path) __attribute__((weak));
int connectTranscoderServices(uint32_t requestId, int32_t count, const STranscoderServiceRecord* services,
                              int32_t allOrNothing) __attribute__((weak));
int disconnectTranscoderServices(uint32_t requestId, int32_t count, const int32_t* ids) __attribute__((weak));
int startTranscoding2(uint32_t requestId, const char* application, const char* stream, const char* outApplication,
                      const char* outStream, const void* params, int32_t serviceId) __attribute__((weak));
int getTranscoderStatistics(int32_t requestId, int32_t entryLimit, int32_t timeLimitMs) __attribute__((weak));
int setVodStartTime(int64_t fd, int32_t startMs) __attribute__((weak));
int selectVodStreams(int64_t fd, int32_t video, int32_t audio) __attribute__((weak));
int setVodTranscoding(int64_t fd, const void* params, int32_t value) __attribute__((weak));
int setVodFileName(int64_t fd, const char* name) __attribute__((weak));
}

// Host modes of their own files.
void HostPacketReaderOnPublish(int64_t fd, const char* app, const char* stream, void (*log)(const char*, ...));
void HostPacketReaderStop();

namespace {

pthread_mutex_t g_logMutex = PTHREAD_MUTEX_INITIALIZER;
FILE* g_log = nullptr;
bool g_logChecked = false;

__attribute__((format(printf, 1, 2))) void HostLog(const char* format, ...)
{
    pthread_mutex_lock(&g_logMutex);
    if (!g_logChecked) {
        g_logChecked = true;
        const char* path = getenv("TAVO_HOST_LOG");
        if (path != nullptr && path[0] != 0)
            g_log = fopen(path, "a");
    }
    if (g_log != nullptr) {
        // Texts come from peers (URLs, names): a control byte is written as
        // "\xNN", so that no text forges a line of this log or reaches a
        // terminal reading it as an escape sequence.
        char line[2048];
        va_list args;
        va_start(args, format);
        vsnprintf(line, sizeof(line), format, args);
        va_end(args);
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(line); *p != 0; p++) {
            if (*p < 0x20 || *p == 0x7F)
                fprintf(g_log, "\\x%02X", *p);
            else
                fputc(*p, g_log);
        }
        fputc('\n', g_log);
        fflush(g_log);
    }
    pthread_mutex_unlock(&g_logMutex);
}

const char* Text(const char* text)
{
    return text != nullptr ? text : "(null)";
}

// One line for the callbacks of the same shape, named by the callback.
void LogStreamCallback(const char* callback, int64_t fd, const char* app, const char* stream)
{
    HostLog("%s fd:%" PRId64 " app:%s stream:%s", callback, fd, Text(app), Text(stream));
}

void LogPathCallback(const char* callback, int64_t fd, const char* path)
{
    HostLog("%s fd:%" PRId64 " path:%s", callback, fd, Text(path));
}

void LogFdCallback(const char* callback, int64_t fd)
{
    HostLog("%s fd:%" PRId64, callback, fd);
}

void LogSessionCallback(const char* callback, int64_t session)
{
    HostLog("%s %" PRId64, callback, session);
}

// Hook: accepts a pending publisher or player once the server's exports
// exist in the process.
void HostAcceptPendingClient(int64_t fd)
{
    if (completeOpen != nullptr) {
        int result = completeOpen(fd);
        HostLog("completeOpen fd:%" PRId64 " -> %d", fd, result);
    }
    if (authorizeClient != nullptr) {
        int result = authorizeClient(fd, "");
        HostLog("authorizeClient fd:%" PRId64 " -> %d", fd, result);
    }
}

// Hook: answers a user HTTP request with 404 once the export exists.
void HostAnswerHttpNotFound(int requestId)
{
    static const char kResponse[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    if (answerHttpRequest == nullptr)
        return;
    int result = answerHttpRequest(static_cast<uint32_t>(requestId), kResponse, static_cast<int32_t>(sizeof(kResponse) - 1));
    HostLog("answerHttpRequest id:%d -> %d", requestId, result);
}

// Hook: starts the downloads named by TAVO_HOST_DOWNLOADS once the export
// exists.
void HostStartDownloads()
{
    const char* list = getenv("TAVO_HOST_DOWNLOADS");
    if (list == nullptr || startDownload == nullptr)
        return;
    const char* p = list;
    while (*p != 0) {
        size_t skip = strspn(p, " ,\t\n");
        p += skip;
        size_t length = strcspn(p, " ,\t\n");
        if (length == 0)
            break;
        char* url = strndup(p, length);
        if (url != nullptr) {
            int result = startDownload(url);
            HostLog("startDownload url:%s -> %d", url, result);
            free(url);
        }
        p += length;
    }
}

// The daemon's exports as the host expects them: each must resolve at
// VERS_1.0. Hook: logs how many do.
const char* const kExportNames[] = {
    "authorizeClient",
    "streamExists",
    "kickFd",
    "completeOpen",
    "completeSinksOpen",
    "renamePendingStream",
    "addFileToPlayQueue",
    "startDownload",
    "isUrlDownloaded",
    "startRecording",
    "stopRecording",
    "setVodFileName",
    "setVodStartTime",
    "selectVodStreams",
    "pushStreamByName",
    "pushStreamByFd",
    "startEventBuffering",
    "stopEventBuffering",
    "triggerEvent",
    "triggerEvents",
    "pushFile",
    "createV4L2Source",
    "createCustomSource",
    "sendPacketToCustomSource",
    "setSocketOption",
    "disconnectAllSinks",
    "startTranscoding",
    "sendUserMessage",
    "reloadCertificates",
    "stopServer",
    "GetStreamPacket",
    "connectTranscoderServices",
    "disconnectTranscoderServices",
    "startTranscoding2",
    "setVodTranscoding",
    "getTranscoderStatistics",
    "releaseTranscoderStatistics",
    "listAll",
    "addUserPassword",
    "deleteUserPassword",
    "storePasswords",
    "answerHttpRequest",
    "initializeWebRtcStreaming",
    "setWebRtcSessionIceServer",
    "getWebRtcOffer",
    "startIceGathering",
    "setWebRtcRemoteAnswer",
    "setRemoteIceCandidates",
    "setWebRtcRemoteOffer",
    "getWebRtcAnswer",
    "closeWebRtcSession",
    "unrefWebRtcSession",
    "setIceServer",
    "getIceServers",
    "releaseIceServers",
};

void HostCountVersionedExports()
{
    int found = 0;
    for (const char* name : kExportNames) {
        if (dlvsym(RTLD_DEFAULT, name, "VERS_1.0") != nullptr)
            found++;
    }
    HostLog("exports at VERS_1.0: %d of %d", found, static_cast<int>(sizeof(kExportNames) / sizeof(kExportNames[0])));
}

}  // namespace

extern "C" {

int onInit(const char* version)
{
    HostLog("onInit version:%s", Text(version));
    HostCountVersionedExports();
    return 0;
}

// Transcoder probe mode: at start the host asks the transcoder-service
// exports once and logs their answers.
static void HostProbeTranscoderExports()
{
    if (getenv("TAVO_HOST_TRANSCODER_PROBE") == nullptr || connectTranscoderServices == nullptr ||
        disconnectTranscoderServices == nullptr || startTranscoding2 == nullptr || getTranscoderStatistics == nullptr)
        return;
    STranscoderServiceRecord service = {"127.0.0.1", 2100, 1, 0, 0, 0, 0, -1};
    const int32_t id = 1;
    const int32_t params[4] = {0, 0, 0, 0};
    HostLog("transcoder exports %d %d %d %d", connectTranscoderServices(1, 1, &service, 0),
            disconnectTranscoderServices(2, 1, &id), startTranscoding2(3, "live", "cam", "live", "cam_t", params, -1),
            getTranscoderStatistics(4, 0, 1000));
}

int onStart(void)
{
    HostLog("onStart");
    HostProbeTranscoderExports();
    HostStartDownloads();
    HostPushFileOnStart(&HostLog);
    HostCustomSourceStart();
    return 0;
}

int onStop(void)
{
    HostLog("onStop");
    HostPacketReaderStop();
    HostCustomSourceStop();
    return 0;
}

int32_t onConnectPending(int64_t fd, const char* url)
{
    HostLog("onConnectPending fd:%" PRId64 " url:%s", fd, Text(url));
    return 0;
}

int32_t onOpeningAudioDevice(const char* deviceName, int64_t fd, SAudioDeviceParameters* params, int32_t* useHostValues)
{
    (void)params;
    HostLog("onOpeningAudioDevice device:%s fd:%" PRId64, Text(deviceName), fd);
    if (useHostValues != nullptr)
        *useHostValues = 0;
    return 0;
}

int onConnect(int64_t fd, const char* url, int outgoing, const char* host, int port)
{
    HostLog("onConnect fd:%" PRId64 " url:%s outgoing:%d host:%s port:%d", fd, Text(url), outgoing, Text(host), port);
    return 0;
}

int onSourceStreamCreate(int64_t fd, const char* app, const char* stream)
{
    LogStreamCallback(__func__, fd, app, stream);
    HostAcceptPendingClient(fd);
    return 0;
}

int onStreamClose(int64_t fd, SCallbackStreamInfo info)
{
    HostLog("onStreamClose fd:%" PRId64 " reason:%d method:%s error:%d/%d description:%s", fd, info.reason,
            Text(info.methodName), info.errorCode, info.additionalErrorCode, Text(info.description));
    HostCustomSourceClosed(fd);
    return 0;
}

int onPublish(int64_t fd, const char* app, const char* stream, const SCallbackPublishRecord* summary, const void* tracks)
{
    (void)summary;
    (void)tracks;
    LogStreamCallback(__func__, fd, app, stream);
    HostPushOnPublish(app, stream, &HostLog);
    HostPacketReaderOnPublish(fd, app, stream, &HostLog);
    HostTranscodeOnPublish(app, stream, &HostLog);
    return 0;
}

// Play queue mode: every file play gets the names of TAVO_HOST_PLAY_QUEUE
// (separated by blanks or commas) queued behind it, in order.
static void QueueHostFiles(int64_t fd, const char* stream)
{
    const char* list = getenv("TAVO_HOST_PLAY_QUEUE");
    if (list == nullptr || stream == nullptr || strchr(stream, ':') == nullptr || addFileToPlayQueue == nullptr)
        return;
    const char* p = list;
    while (*p != 0) {
        p += strspn(p, " ,\t\n");
        size_t length = strcspn(p, " ,\t\n");
        if (length == 0)
            break;
        char* name = strndup(p, length);
        if (name != nullptr) {
            int result = addFileToPlayQueue(fd, name);
            HostLog("addFileToPlayQueue fd:%" PRId64 " %s -> %d", fd, name, result);
            free(name);
        }
        p += length;
    }
}

// VOD mode: every file play starts at TAVO_HOST_VOD_START_MS, plays the file
// TAVO_HOST_VOD_FILE names (setVodFileName: a path or an http(s):// URL) and
// reads the tracks TAVO_HOST_VOD_STREAMS names ("video,audio", file track
// indexes; below 1 every track of that kind).
static void SetHostVodOptions(int64_t fd, const char* stream)
{
    if (stream == nullptr || strchr(stream, ':') == nullptr)
        return;
    const char* start = getenv("TAVO_HOST_VOD_START_MS");
    if (start != nullptr && setVodStartTime != nullptr) {
        int result = setVodStartTime(fd, atoi(start));
        HostLog("setVodStartTime fd:%" PRId64 " %s -> %d", fd, start, result);
    }
    const char* file = getenv("TAVO_HOST_VOD_FILE");
    if (file != nullptr && setVodFileName != nullptr) {
        int result = setVodFileName(fd, file);
        HostLog("setVodFileName fd:%" PRId64 " %s -> %d", fd, file, result);
    }
    const char* streams = getenv("TAVO_HOST_VOD_STREAMS");
    int video = 0;
    int audio = 0;
    if (streams != nullptr && selectVodStreams != nullptr && sscanf(streams, "%d,%d", &video, &audio) == 2) {
        int result = selectVodStreams(fd, video, audio);
        HostLog("selectVodStreams fd:%" PRId64 " %d %d -> %d", fd, video, audio, result);
    }
    // VOD transcoding mode: TAVO_HOST_VOD_TRANSCODING gives the four words
    // of the request ("w1,w2,w3,bitrate") handed to the transcoder service.
    const char* transcoding = getenv("TAVO_HOST_VOD_TRANSCODING");
    int32_t words[4] = {0, 0, 0, 0};
    if (transcoding != nullptr && setVodTranscoding != nullptr &&
        sscanf(transcoding, "%d,%d,%d,%d", &words[0], &words[1], &words[2], &words[3]) == 4) {
        int result = setVodTranscoding(fd, words, 0);
        HostLog("setVodTranscoding fd:%" PRId64 " %s -> %d", fd, transcoding, result);
    }
}

int onPlay(int64_t fd, const char* app, const char* stream)
{
    LogStreamCallback(__func__, fd, app, stream);
    SetHostVodOptions(fd, stream);
    QueueHostFiles(fd, stream);
    HostAcceptPendingClient(fd);
    return 0;
}

int onPushDone(int64_t fd, const char* app, const char* stream)
{
    LogStreamCallback(__func__, fd, app, stream);
    return 0;
}

int onFileStored(int64_t fd, const char* path, int64_t value1, int64_t value2)
{
    HostLog("onFileStored fd:%" PRId64 " path:%s %" PRId64 " %" PRId64, fd, Text(path), value1, value2);
    return 0;
}

int onFileCreated(int64_t fd, const char* path)
{
    LogPathCallback(__func__, fd, path);
    return 0;
}

int onFileOpened(int64_t fd, const char* path)
{
    LogPathCallback(__func__, fd, path);
    return 0;
}

int onFileClosed(int64_t fd)
{
    LogFdCallback(__func__, fd);
    return 0;
}

int onTranscoderPull(int64_t fd, const char* app, const char* stream)
{
    LogStreamCallback(__func__, fd, app, stream);
    // The external transcoder reading a stream waits for the open to be
    // completed, as any player; the server has authorised it already.
    if (completeOpen != nullptr) {
        int result = completeOpen(fd);
        HostLog("completeOpen fd:%" PRId64 " -> %d", fd, result);
    }
    return 0;
}

int onTranscoderPush(int64_t fd, const char* app, const char* stream)
{
    LogStreamCallback(__func__, fd, app, stream);
    return 0;
}

int onMetaChunk(int64_t fd, const char* text, int value)
{
    HostLog("onMetaChunk fd:%" PRId64 " text:%s value:%d", fd, Text(text), value);
    return 0;
}

int onSlowSink(int64_t fd, int percent)
{
    HostLog("onSlowSink fd:%" PRId64 " fill:%d%%", fd, percent);
    return 0;
}

int onUserMessage(int64_t fd, const char* message, int value)
{
    HostLog("onUserMessage fd:%" PRId64 " message:%s value:%d", fd, Text(message), value);
    return 0;
}

int onMetricsUpdate(const char* text, int value1, int value2, int64_t value3, int64_t value4, int64_t value5)
{
    HostLog("onMetricsUpdate %s %d %d %" PRId64 " %" PRId64 " %" PRId64, Text(text), value1, value2, value3, value4,
            value5);
    return 0;
}

int onError(int64_t fd, const char* text)
{
    HostLog("onError fd:%" PRId64 " %s", fd, Text(text));
    return 0;
}

int onEventBuffer(int64_t fd)
{
    LogFdCallback(__func__, fd);
    return 0;
}

int onEventBufferEnd(int64_t fd)
{
    LogFdCallback(__func__, fd);
    return 0;
}

int onEventTrigger(int64_t fd, int value1, int value2)
{
    HostLog("onEventTrigger fd:%" PRId64 " %d %d", fd, value1, value2);
    return 0;
}

int onConnectionOpen(int64_t fd, int value, const char* text, int port)
{
    HostLog("onConnectionOpen fd:%" PRId64 " %d %s port:%d", fd, value, Text(text), port);
    return 0;
}

int onConnectionClose(int64_t fd, SCallbackStreamInfo info, SConnectionCloseRecord stats)
{
    HostLog("onConnectionClose fd:%" PRId64 " reason:%d method:%s error:%d/%d description:%s read:%" PRIu64
            " written:%" PRIu64 " errors:%u/%u",
            fd, info.reason, Text(info.methodName), info.errorCode, info.additionalErrorCode, Text(info.description),
            stats.bytesRead, stats.bytesWritten, stats.readErrors, stats.writeErrors);
    return 0;
}

int onConnectTranscoderServices(int requestId, int count, STranscoderServiceRecord* services)
{
    HostLog("onConnectTranscoderServices %d %d", requestId, count);
    for (int i = 0; services != nullptr && i < count; i++)
        HostLog("  service %s:%d id:%d", Text(services[i].host), services[i].port, services[i].serviceId);
    return 0;
}

int onDisconnectTranscoderServices(int requestId, int count, int32_t* serviceIds)
{
    HostLog("onDisconnectTranscoderServices %d %d", requestId, count);
    for (int i = 0; serviceIds != nullptr && i < count; i++)
        HostLog("  service id:%d", serviceIds[i]);
    return 0;
}

int onTranscoderServiceStateChanged(int value1, int value2)
{
    HostLog("onTranscoderServiceStateChanged %d %d", value1, value2);
    return 0;
}

int onStartTranscoding(int value1, int64_t value2)
{
    HostLog("onStartTranscoding %d %" PRId64, value1, value2);
    return 0;
}

// The server's export; weak so the library also loads without it.
int releaseTranscoderStatistics(STranscoderStatistics* statistics) __attribute__((weak));

int onTranscoderStatistics(int requestId, STranscoderStatistics* statistics)
{
    HostLog("onTranscoderStatistics %d", requestId);
    for (STranscoderStatistics* s = statistics; s != nullptr; s = s->next) {
        HostLog("  service id:%u entries:%d", s->serviceId, s->count);
        for (int32_t i = 0; i < s->count; i++)
            HostLog("    %s frames dec:%u enc:%u", Text(s->entries[i].name), s->entries[i].framesDecoded,
                    s->entries[i].framesEncoded);
    }
    // The list is ours: give it back.
    if (releaseTranscoderStatistics != nullptr)
        releaseTranscoderStatistics(statistics);
    return 0;
}

int onIceCandidatesReady(int64_t session, int value1, void* candidates, int count)
{
    HostLog("onIceCandidatesReady %" PRId64 " %d %p %d", session, value1, candidates, count);
    return 0;
}

int onWebRtcStreamingStart(int64_t session, int value1, int value2)
{
    HostLog("onWebRtcStreamingStart %" PRId64 " %d %d", session, value1, value2);
    return 0;
}

int onCloseWebRtcSession(int64_t session)
{
    LogSessionCallback(__func__, session);
    return 0;
}

int onSetWebRtcRemoteOffer(int64_t session)
{
    LogSessionCallback(__func__, session);
    return 0;
}

int onHttpRequest(int requestId, const char* request, int length, const char* parameters)
{
    (void)request;
    HostLog("onHttpRequest id:%d length:%d parameters:%s", requestId, length, Text(parameters));
    HostAnswerHttpNotFound(requestId);
    return 0;
}

}  // extern "C"
