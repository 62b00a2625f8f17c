// The daemon's server as the CLI commands see it.
#include "Engine/API/Commands/CliServerOps.h"

#include "Engine/API/CCliAPI.h"
#include "Engine/API/CSettings.h"
#include "Engine/Http/CHlsProxy.h"
#include "Engine/MediaOpener/CMediaOpener.h"
#include "Engine/MemoryManagement/ServerElements.h"
#include "Engine/Multitasking/CRunnable.h"
#include "Engine/Server/CServer.h"
#include "Engine/StreamIO/CStreamIO.h"
#include "Engine/Transcoder/StatisticsOutput.h"
#include "Engine/Transcoder/Transcoder.h"

// Each text holds its own reference, taken in GetClientDetails; the pointers are set to null
// afterwards so the record keeps no pointer to a released buffer.
void CliReleaseClientDetails(SCliClientDetails& details)
{
    SharedBufferRelease(details.remoteIp);
    SharedBufferRelease(details.authority);
    SharedBufferRelease(details.url);
    SharedBufferRelease(details.application);
    SharedBufferRelease(details.streamName);
    details.remoteIp = details.authority = details.url = details.application = details.streamName = nullptr;
}

namespace {

// CHlsProxy::PrintProxies gets this function with the CCliAPI as its opaque context and hands each
// listing line back through it.
void SendProxyLine(void* cli, const char* line)
{
    CliSendLine(static_cast<CCliAPI*>(cli), "%s", line);
}

// The daemon's server: each call checks g_server at that moment and, when it is null, answers -1,
// false or nothing (SetV4L2AudioString answers 0).
class CDaemonCliServer : public ICliServer {
public:
    void RequestStop() override
    {
        if (g_server != nullptr)
            g_server->RequestStop();
    }

    void PrintList(int32_t kind, int64_t vfd) override
    {
        if (g_server != nullptr)
            g_server->PrintList(kind, vfd);
    }

    void PrintHttpProxies(CCliAPI* cli) override { CHlsProxy::PrintProxies(SendProxyLine, cli); }

    bool ClientExists(int64_t vfd) override
    {
        SServerStreamInfo* record = g_server != nullptr ? g_server->FindByVirtualFd(vfd) : nullptr;
        if (record == nullptr)
            return false;
        // FindByVirtualFd hands back the record with a reference, which is dropped once the lookup
        // has served its purpose.
        record->Release();
        return true;
    }

    bool GetClientDetails(int64_t vfd, SCliClientDetails& details) override
    {
        SServerStreamInfo* record = g_server != nullptr ? g_server->FindByVirtualFd(vfd) : nullptr;
        if (record == nullptr)
            return false;
        // The fields are copied under the record's lock so they form one consistent view, and each
        // text gets its own reference for the caller.
        record->Lock();
        details.vfd = record->vfd;
        details.rfd = record->rfd;
        details.remoteIp = SharedBufferAddRef(record->peerAddress);
        details.port = record->peerPort;
        details.authority = SharedBufferAddRef(record->typeLabel);
        details.direction = record->kind;
        // Connections of the HTTP front end carry their request's key.
        details.url = SharedBufferAddRef(record->key);
        details.application = SharedBufferAddRef(record->application);
        details.streamName = SharedBufferAddRef(record->streamName);
        // The value is 2 when the connection carries a request key, else 0.
        details.http = record->key != nullptr ? 2 : 0;
        record->Unlock();
        record->Release();
        return true;
    }

    bool KickClient(int64_t vfd) override
    {
        // KickFd is reached only after ClientExists found the connection, and that lookup also
        // needed g_server to be set.
        if (!ClientExists(vfd))
            return false;
        g_server->KickFd(vfd, 1);
        return true;
    }

    int PushStream(int64_t vfd, const char* url, int32_t* outVfd) override
    {
        return g_server != nullptr ? g_server->PushStream(vfd, nullptr, nullptr, url, outVfd) : -1;
    }

    int PushFile(const char* url, int32_t* outVfd) override
    {
        return g_server != nullptr ? g_server->PushFile(nullptr, url, outVfd) : -1;
    }

    const char* GetVodRootPath() override
    {
        CSettings* settings = g_server != nullptr ? g_server->GetConfig() : nullptr;
        return settings != nullptr ? settings->vodRootPath : nullptr;
    }

    int StartRecording(int64_t vfd, int64_t durationMs) override
    {
        return g_server != nullptr ? g_server->StartRecording(vfd, 2, durationMs, nullptr) : -1;
    }

    int StartEventBuffering(int64_t vfd) override
    {
        return g_server != nullptr ? g_server->StartEventBuffering(vfd, 2, nullptr) : -1;
    }

    int TriggerEvent(int64_t vfd, int32_t eventId) override
    {
        return g_server != nullptr ? g_server->TriggerEvent(vfd, eventId) : -1;
    }

    ECliFileStop StopFile(int64_t vfd, bool event) override
    {
        bool found = false;
        // Registration is reported through found, separately from the runnable, so three outcomes
        // are possible: not registered, registered without a runnable, or closing.
        CRunnable* runnable = g_server != nullptr ? g_server->TakeFileOwner(vfd, event, -1, &found) : nullptr;
        if (!found)
            return CLI_FILE_NOT_REGISTERED;
        if (runnable == nullptr)
            return CLI_FILE_NO_RUNNABLE;
        // The close is only scheduled, not waited for; Release then drops the reference that came
        // back from TakeFileOwner.
        runnable->Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
        runnable->Release();
        return CLI_FILE_CLOSING;
    }

    int CreateV4L2Source(int32_t deviceId, int32_t* outVfd) override
    {
        // The CLI passes true here, where the createV4L2Source export passes false.
        return g_server != nullptr ? g_server->CreateV4L2Source(deviceId, outVfd, true) : -1;
    }

    int SetV4L2AudioString(int32_t deviceId, const char* text) override
    {
        return g_server != nullptr ? g_server->SetV4L2AudioString(deviceId, text) : 0;
    }

    int ReloadCertificates(const STlsReloadSettings* settings) override
    {
        // The CLI passes 1 as the second argument, where the reloadCertificates export passes 0.
        return g_server != nullptr ? g_server->ReloadCertificates(settings, 1) : -1;
    }

    bool TranscoderServiceEnabled() override { return TranscoderServiceClient() != nullptr; }
    void OpenStatisticsOutput(const char* path) override { TranscoderStatisticsOutput().Open(path); }
    void StartStatisticsOutput(const char* path) override { TranscoderStatisticsOutput().Start(path); }
    void StopStatisticsOutput() override { TranscoderStatisticsOutput().Stop(); }
};

CDaemonCliServer g_daemonServer;
ICliServer* volatile g_installedServer = nullptr;

}  // namespace

ICliServer* CliGetServer()
{
    // This acquire load pairs with the release store in CliSetServer, so a server installed from
    // another thread is seen fully built.
    ICliServer* installed = __atomic_load_n(&g_installedServer, __ATOMIC_ACQUIRE);
    // With nothing installed, the static daemon instance is used, so the result is never null.
    return installed != nullptr ? installed : &g_daemonServer;
}

void CliSetServer(ICliServer* server)
{
    __atomic_store_n(&g_installedServer, server, __ATOMIC_RELEASE);
}
