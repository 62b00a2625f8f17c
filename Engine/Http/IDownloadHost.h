#pragma once
// What downloads use of the server that runs them: its settings, worker pool,
// resolver, host callbacks, stop state, descriptor records and timers. The
// server core implements it (the downloader sits below the server).
#include <cstdint>

#include "Engine/Linux/FileIO/SServerFilePollFdData.h"
#include "Engine/Multitasking/CRunnable.h"

class CSettings;
class CThreadPool;
class CAsyncResolver;
class CCallbackDispatcher;

class IDownloadHost {
public:
    virtual CSettings* GetSettings() = 0;
    virtual CThreadPool* GetThreadPool() = 0;
    // Null when the server has none.
    virtual CAsyncResolver* GetResolver() = 0;
    virtual CCallbackDispatcher* GetDispatcher() = 0;
    virtual bool IsStopping() = 0;
    // A descriptor record whose poll entry reports to runnable (see
    // SServerFilePollFdData::Init); released with SServerFilePollFdData::Release.
    virtual SServerFilePollFdData* AllocPollRecord(CRunnable* runnable, FilePollFdDataRefFunction addRef,
                                                   FilePollFdDataRefFunction release,
                                                   FilePollFdDataEventFunction event) = 0;
    // A timer of owner: when it expires, owner gets event 22 with the data
    // given to ArmTimer. An armed timer holds a reference on its owner.
    virtual void* CreateTimer(CRunnable* owner) = 0;
    // Arms (or re-arms) at the monotonic deadline; false on failure.
    virtual bool ArmTimer(void* timer, uint64_t deadlineMs, const SEventData& data) = 0;
    virtual void CancelTimer(void* timer) = 0;
    virtual void DestroyTimer(void* timer) = 0;

protected:
    ~IDownloadHost() = default;
};
