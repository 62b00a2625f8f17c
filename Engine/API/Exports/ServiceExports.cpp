// The exports of downloads, HTTP answers, the users file and the transcoder
// service, and the WebRTC entries of this build.
#include <string.h>

#include <cstdint>

#include "Engine/API/Exports/ExportGuard.h"
#include "Engine/API/Exports/TavoApi.h"
#include "Engine/Http/CHlsProxy.h"
#include "Engine/Http/Downloader.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Server/ServerDownloadHost.h"
#include "Engine/Transcoder/Transcoder.h"
#include "Library/RTSP/DigestAuth.h"

namespace {
// Returned by all twelve int-returning WebRTC entries below; releaseIceServers alone answers
// something else.
const int kWebRtcNotBuilt = -75;

// A transcoder-service request: the client's answer, -16 without a client.
template <typename Request>
int RunTranscoderRequest(Request request)
{
    // While the server does not take calls, the guard answers kRefusedConnection without running
    // the lambda. The server pointer it hands over is ignored, since the client comes from
    // TranscoderServiceClient.
    return RunGuarded(kRefusedConnection, [&](CServer*) {
        CTranscoder2* client = TranscoderServiceClient();
        // The request lambda runs only with a non-null client, so each caller below dereferences
        // it without a check.
        return client != nullptr ? request(client) : kTranscoderServiceAbsent;
    });
}
}  // namespace

extern "C" {

// 0 when the download runs (started now or before), -1 otherwise.
TAVO_EXPORT int startDownload(const char* url)
{
    // Unlike the other guarded exports here, a refusal answers kRefusedDefault.
    return RunGuarded(kRefusedDefault, [&](CServer* server) { return StartDownload(ServerDownloadHost(server), url); });
}

// 1 when the URL's file is downloaded; its path goes to localPath when
// given (from malloc: the host frees it with free), else 0.
TAVO_EXPORT int isUrlDownloaded(const char* url, char** localPath)
{
    // Cleared first, so the host sees null on every path that yields no file, including a refusal,
    // where the result is 0.
    if (localPath != nullptr)
        *localPath = nullptr;
    char* path = nullptr;
    int result = RunGuarded(0, [&](CServer* server) {
        // A path is asked for only when the host gave somewhere to put it, so path stays null
        // whenever localPath is null, and the copy below never writes through a null pointer.
        return IsUrlDownloaded(ServerDownloadHost(server), url, localPath != nullptr ? &path : nullptr);
    });
    // The engine's string comes from the tracked allocator, so it is copied with strdup for the
    // host's free, and the tracked original is released at once.
    if (path != nullptr) {
        *localPath = strdup(path);
        TrackedDeleteArray(path, TAVO_HERE);
    }
    return result;
}

// The guard only gates this call; the reply goes straight to AnswerHttpRequest by request id.
TAVO_EXPORT int answerHttpRequest(uint32_t requestId, const void* response, int32_t length)
{
    return RunGuarded(kRefusedConnection, [&](CServer*) { return AnswerHttpRequest(requestId, response, length); });
}

// Edits the digest-auth user table directly. Like the two calls below it, it uses the guard only
// to refuse calls outside the server's running window.
TAVO_EXPORT int addUserPassword(const char* user, const char* realm, const char* password)
{
    return RunGuarded(kRefusedConnection, [&](CServer*) { return DigestAuthSetUser(user, realm, password); });
}

TAVO_EXPORT int deleteUserPassword(const char* user, const char* realm)
{
    return RunGuarded(kRefusedConnection, [&](CServer*) { return DigestAuthRemoveUser(user, realm); });
}

TAVO_EXPORT int storePasswords(void)
{
    return RunGuarded(kRefusedConnection, [](CServer*) { return DigestAuthSaveUsers(); });
}

// The return is the client's immediate answer; the service records, with serviceId filled in, come
// back later through onConnectTranscoderServices.
TAVO_EXPORT int connectTranscoderServices(uint32_t requestId, int32_t count, const STranscoderServiceRecord* services,
                                          int32_t value)
{
    return RunTranscoderRequest(
        [&](CTranscoder2* client) { return client->ConnectServices(requestId, count, services, value); });
}

TAVO_EXPORT int disconnectTranscoderServices(uint32_t requestId, int32_t count, const int32_t* ids)
{
    return RunTranscoderRequest([&](CTranscoder2* client) { return client->DisconnectServices(requestId, count, ids); });
}

TAVO_EXPORT int startTranscoding2(uint32_t requestId, const char* application, const char* stream,
                                  const char* outApplication, const char* outStream,
                                  const STranscoding2Params* params, int32_t serviceId)
{
    return RunTranscoderRequest([&](CTranscoder2* client) {
        return client->StartTranscoding(requestId, application, stream, outApplication, outStream, params, serviceId);
    });
}

TAVO_EXPORT int getTranscoderStatistics(int32_t a, int32_t b, int32_t c)
{
    return RunTranscoderRequest([&](CTranscoder2* client) { return client->RequestStatistics(a, b, c); });
}

// Not guarded: frees what the host was handed.
TAVO_EXPORT int releaseTranscoderStatistics(STranscoderStatistics* statistics)
{
    // With no guard and no client lookup, a statistics list received earlier can still be freed
    // after the server stops taking calls.
    return CTranscoder2::ReleaseStatistics(statistics);
}

// WebRTC is not built: not guarded, -75 whatever the arguments.
TAVO_EXPORT int initializeWebRtcStreaming(void*, void*) { return kWebRtcNotBuilt; }
TAVO_EXPORT int setWebRtcSessionIceServer(void*, void*) { return kWebRtcNotBuilt; }
TAVO_EXPORT int getWebRtcOffer(void*, void*) { return kWebRtcNotBuilt; }
TAVO_EXPORT int startIceGathering(void*, void*) { return kWebRtcNotBuilt; }
TAVO_EXPORT int setWebRtcRemoteAnswer(void*, void*) { return kWebRtcNotBuilt; }
TAVO_EXPORT int setRemoteIceCandidates(void*, void*) { return kWebRtcNotBuilt; }
TAVO_EXPORT int setWebRtcRemoteOffer(void*, void*) { return kWebRtcNotBuilt; }
TAVO_EXPORT int getWebRtcAnswer(void*, void*) { return kWebRtcNotBuilt; }
TAVO_EXPORT int closeWebRtcSession(void*, void*) { return kWebRtcNotBuilt; }
TAVO_EXPORT int unrefWebRtcSession(void*, void*) { return kWebRtcNotBuilt; }
TAVO_EXPORT int setIceServer(void*, void*) { return kWebRtcNotBuilt; }
TAVO_EXPORT int getIceServers(void*, void*) { return kWebRtcNotBuilt; }
// Hands the pointer back unchanged and frees nothing.
TAVO_EXPORT void* releaseIceServers(void* servers) { return servers; }

}  // extern "C"
