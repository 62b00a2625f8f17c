/*
 * Adapts the server to the interface the downloads use. Settings, workers, resolver, dispatcher
 * and the stop state are read from the bound server on every call. Poll records come from the
 * server's allocator. Timers are tracked server timer contexts that the download code holds as
 * opaque pointers and passes back to arm, cancel and destroy them.
 */
#include "Engine/Server/ServerDownloadHost.h"

#include "Engine/Http/IDownloadHost.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Server/CServer.h"

namespace {

// Timers go on the first server wheel.
const uint32_t kDownloadTimerWheel = 0;

class CServerDownloadHost : public IDownloadHost {
public:
    CServer* m_server = nullptr;

    CSettings* GetSettings() override { return m_server->GetConfig(); }
    CThreadPool* GetThreadPool() override { return m_server->GetThreadPool(); }
    CAsyncResolver* GetResolver() override { return m_server->GetResolver(); }
    CCallbackDispatcher* GetDispatcher() override { return m_server->GetDispatcher(); }
    bool IsStopping() override { return m_server->IsStopRequested(); }

    SServerFilePollFdData* AllocPollRecord(CRunnable* runnable, FilePollFdDataRefFunction addRef,
                                           FilePollFdDataRefFunction release,
                                           FilePollFdDataEventFunction event) override
    {
        return m_server->AllocFilePollFdData(runnable, addRef, release, event);
    }

    // The opaque pointer is an SServerTimerContext, and ArmTimer, CancelTimer and DestroyTimer
    // cast it back. Only pointers returned here may be passed to them. The result is null when
    // allocation fails.
    void* CreateTimer(CRunnable* owner) override
    {
        SServerTimerContext* timer = TrackedConstruct<SServerTimerContext>(TAVO_HERE);
        if (timer != nullptr)
            timer->Init(1, owner, kDownloadTimerWheel);
        return timer;
    }

    bool ArmTimer(void* timer, uint64_t deadlineMs, const SEventData& data) override
    {
        // A nonzero result from AddTimer counts as armed.
        return m_server->AddTimer(deadlineMs, *static_cast<SServerTimerContext*>(timer), &data) != 0;
    }

    void CancelTimer(void* timer) override { m_server->CancelTimer(*static_cast<SServerTimerContext*>(timer)); }

    void DestroyTimer(void* timer) override
    {
        TrackedDestroy(static_cast<SServerTimerContext*>(timer), TAVO_HERE);
    }
};

CServerDownloadHost g_host;

}  // namespace

IDownloadHost* ServerDownloadHost(CServer* server)
{
    // A null server leaves the current binding unchanged and yields no host.
    if (server == nullptr)
        return nullptr;
    g_host.m_server = server;
    return &g_host;
}

IDownloadHost* CServer::GetDownloadHost()
{
    return ServerDownloadHost(this);
}
