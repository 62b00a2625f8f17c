// The exports of pushes, sources, recordings, events, VOD control and the
// stream packets reader. Each runs one server operation inside the guard.
#include <cstdint>

#include "Engine/API/Exports/ExportGuard.h"
#include "Engine/API/Exports/TavoApi.h"

namespace {
// The mode of the recordings and event buffers that the host starts.
const int32_t kHostRecordingMode = 2;
}  // namespace

extern "C" {

// The operation's result: a failed queueing is reported as such.
TAVO_EXPORT int addFileToPlayQueue(int64_t fd, const char* path)
{
    // The result is handed back unchanged; -1 also comes when the guard refuses the call or no
    // server exists.
    return RunGuarded(kRefusedDefault, [&](CServer* server) { return server->AddFileToPlayQueue(fd, path); });
}

// A given moovMaxSize overrides recordMoovAtomMaxSize for this recording.
TAVO_EXPORT int startRecording(int64_t fd, int64_t durationMs, int32_t, const int32_t* moovMaxSize)
{
    // The unnamed third argument is not passed on; the mode is always kHostRecordingMode.
    return RunGuarded(kRefusedDefault, [&](CServer* server) {
        return server->StartRecording(fd, kHostRecordingMode, durationMs, moovMaxSize);
    });
}

TAVO_EXPORT int stopRecording(int64_t fd)
{
    // StopRecording also serves event buffers, through their negated id (see stopEventBuffering).
    return RunGuarded(kRefusedDefault, [&](CServer* server) { return server->StopRecording(fd); });
}

TAVO_EXPORT int setVodFileName(int64_t fd, const char* name)
{
    return RunGuarded(kRefusedDefault, [&](CServer* server) { return server->SetVodFileName(fd, name); });
}

TAVO_EXPORT int setVodStartTime(int64_t fd, int32_t startMs)
{
    return RunGuarded(kRefusedDefault, [&](CServer* server) { return server->SetVodStartTime(fd, startMs); });
}

TAVO_EXPORT int selectVodStreams(int64_t fd, int32_t video, int32_t audio)
{
    return RunGuarded(kRefusedDefault, [&](CServer* server) { return server->SelectVodStreams(fd, video, audio); });
}

TAVO_EXPORT int setVodTranscoding(int64_t fd, const SVodTranscodingParams* params, int32_t value)
{
    return RunGuarded(kRefusedDefault,
                      [&](CServer* server) { return server->SetVodTranscoding(fd, params, value); });
}

TAVO_EXPORT int pushStreamByName(const char* application, const char* stream, const char* url, int32_t* outFd)
{
    // A descriptor of -1 tells PushStream to find the source by application and stream name; a
    // refused call returns -21.
    return RunGuarded(kRefusedConnection,
                      [&](CServer* server) { return server->PushStream(-1, application, stream, url, outFd); });
}

TAVO_EXPORT int pushStreamByFd(int64_t fd, const char* url, int32_t* outFd)
{
    // Here the source is found by its descriptor, so both names are null.
    return RunGuarded(kRefusedConnection,
                      [&](CServer* server) { return server->PushStream(fd, nullptr, nullptr, url, outFd); });
}

TAVO_EXPORT int pushFile(const char* path, const char* url, int32_t* outFd)
{
    // Unlike the stream pushes, a refused file push returns -1, not -21.
    return RunGuarded(kRefusedDefault, [&](CServer* server) { return server->PushFile(path, url, outFd); });
}

// A given moovMaxSize overrides eventMoovAtomMaxSize for this event buffer.
TAVO_EXPORT int startEventBuffering(int64_t fd, int32_t, const int32_t* moovMaxSize)
{
    return RunGuarded(kRefusedDefault, [&](CServer* server) {
        return server->StartEventBuffering(fd, kHostRecordingMode, moovMaxSize);
    });
}

// Event buffers are registered under the negated id of their source.
TAVO_EXPORT int stopEventBuffering(int64_t id)
{
    // For example, id 7 stops the buffer registered under -7.
    return RunGuarded(kRefusedDefault, [&](CServer* server) { return server->StopRecording(-id); });
}

TAVO_EXPORT int triggerEvent(int64_t fd, int32_t eventId)
{
    return RunGuarded(kRefusedDefault, [&](CServer* server) { return server->TriggerEvent(fd, eventId); });
}

TAVO_EXPORT int triggerEvents(const int64_t* fds, int32_t count, int32_t eventId)
{
    // The fds array and count are passed to the server as they are.
    return RunGuarded(kRefusedDefault, [&](CServer* server) { return server->TriggerEvents(fds, count, eventId); });
}

TAVO_EXPORT int createV4L2Source(int32_t deviceId, int32_t* outFd)
{
    // A negative device is refused before the guard is entered, with the same -1 as a refused
    // call.
    if (deviceId < 0)
        return -1;
    // false here, where the CLI passes true for the same operation.
    return RunGuarded(kRefusedDefault,
                      [&](CServer* server) { return server->CreateV4L2Source(deviceId, outFd, false); });
}

TAVO_EXPORT int createCustomSource(int32_t* outFd, const SCustomSourceParams* params)
{
    // Custom sources use the connection refusal value, -21.
    return RunGuarded(kRefusedConnection, [&](CServer* server) { return server->CreateCustomSource(outFd, params); });
}

TAVO_EXPORT int sendPacketToCustomSource(int64_t id, const SCustomSourcePacket* packet)
{
    return RunGuarded(kRefusedConnection,
                      [&](CServer* server) { return server->SendPacketToCustomSource(id, packet); });
}

// The packet, callback and user value go to the server as they are; see StreamPacketCallback for
// what the callback's result means.
TAVO_EXPORT int GetStreamPacket(int64_t fd, SStreamPacket* packet, int32_t waitMs, int32_t keep,
                                StreamPacketCallback callback, int32_t user)
{
    return RunGuarded(kRefusedConnection, [&](CServer* server) {
        return server->GetStreamPacket(fd, packet, waitMs, keep, callback, user);
    });
}

// Local ffmpeg transcoding of a stream into another name.
TAVO_EXPORT int startTranscoding(const char* application, const char* stream, const char* outApplication,
                                 const char* outStream, const STranscodingProfile* profile)
{
    // The profile is passed unchecked here; what it may hold is set out in STranscodingProfile.
    return RunGuarded(kRefusedDefault, [&](CServer* server) {
        return server->StartTranscoding(application, stream, outApplication, outStream, profile);
    });
}

}  // extern "C"
