#pragma once
// What the HTTP front end needs of the server that runs it. The server
// implements it and installs it with CHlsProxy::GlobalInit; the front end
// stands below the server and reaches it only through here.
#include <cstdint>

class CCallbackDispatcher;
class CFile;
class CRunnable;
class CThreadPool;
struct SServerStreamInfo;

// The four element storages of the front end's records.
enum EHttpElement : int32_t {
    HTTP_ELEMENT_PROXY_REQUEST = 0,
    HTTP_ELEMENT_ALIVE_STREAM = 1,
    HTTP_ELEMENT_FILE_LIST_HEAD = 2,
    HTTP_ELEMENT_FILE_REQUEST = 3,
};

class IHttpFrontEndHost
{
public:
    virtual CThreadPool* GetThreadPool() = 0;
    virtual CCallbackDispatcher* GetDispatcher() = 0;
    virtual bool IsSslPort(int32_t port) = 0;
    virtual bool IsStopping() = 0;
    virtual uint32_t GetInactiveTimeoutMs() = 0;
    virtual uint32_t GetLiveReadCycles() = 0;

    // Readiness of the socket goes to the runnable as events 0 (readable),
    // 1 (writable) and 20 (error or hang-up). Null on failure. The handle
    // stays valid until UnregisterSocket; the runnable holds a reference
    // while it is registered.
    virtual void* RegisterSocket(CRunnable* runnable, int64_t socket, int64_t vfd) = 0;
    virtual void UnregisterSocket(void* handle, int64_t socket) = 0;
    // A timer that schedules event 22 on the runnable when it expires.
    virtual void* CreateTimer(CRunnable* runnable) = 0;
    virtual void ArmTimer(void* timer, uint64_t deadlineMs) = 0;
    virtual void CancelTimer(void* timer) = 0;
    virtual void DestroyTimer(void* timer) = 0;

    // Zeroed element, or null when the storage is exhausted.
    virtual void* AllocElement(EHttpElement kind) = 0;
    virtual void FreeElement(EHttpElement kind, void* element) = 0;

    // The sink connection record whose key equals key through its last
    // slash and whose hash is hash, with a reference; or null.
    virtual SServerStreamInfo* FindStreamByPath(const char* key, uint32_t hash) = 0;
    // Whether a connection with that virtual descriptor still exists.
    virtual bool ConnectionExists(int64_t vfd) = 0;
    // Opens a virtual sink connection for the key: a registered record with
    // a reference, or null. The connection's file is a CHlsFile.
    virtual SServerStreamInfo* OpenSink(int64_t socketNumber, int64_t vfd, const char* peer, int32_t port,
                                        const char* key, uint32_t hash) = 0;
    // The file of the connection's stream object (or, before it exists, of
    // its opener) with a reference; null when there is none.
    virtual CFile* GetConnectionFile(SServerStreamInfo* record) = 0;

protected:
    ~IHttpFrontEndHost() {}
};
