// CFilePoll: the server's one edge-triggered epoll set. It owns the
// listening sockets of the streaming ports, accepts on them, reports
// readiness, errors and hang-ups of registered descriptors, and completes
// unregistrations on the thread that runs Poll (the main thread).
//
// Registration records (SFilePollEntry) belong to the registering objects,
// which keep them alive until their completion callback has run.
#pragma once

#include "Engine/Linux/Pal/Pal.h"

#include <stdint.h>
#include <sys/epoll.h>

struct SFilePollEntry;
typedef void (*FilePollEntryCallback)(void* userData, SFilePollEntry* entry);

struct SFilePollEntry {
    int64_t descriptor;
    int32_t reserved;
    void* userData;
    FilePollEntryCallback registered;
    FilePollEntryCallback completion;
    FilePollEntryCallback closeNotify;
    uint8_t listening;
    int32_t portTag;
    int32_t state;  // 0 idle, 2 registered, 3 unregistering
    uint8_t notify;
    SFilePollEntry* next;
    SFilePollEntry* prev;
};

enum { FILE_POLL_IDLE = 0, FILE_POLL_REGISTERED = 2, FILE_POLL_UNREGISTERING = 3 };
enum { FILE_POLL_READABLE = 0, FILE_POLL_WRITABLE = 1, FILE_POLL_ERROR = 20 };

void FilePollEntryInit(SFilePollEntry* entry);

// Filled by the accept path and by Register on failure.
struct SConnectionError {
    char host[1025];
    char service[32];
    const char* callName;
    int32_t code;
    int32_t code2;
    char description[256];
};

class CFilePollCallbacks {
public:
    // Returns non-zero when it took the socket; on 0 the socket is closed.
    virtual int OnAcceptedSocket(int64_t fd, int32_t portTag) = 0;
    virtual void OnSocketEvent(int64_t fd, int eventCode, SFilePollEntry* entry) = 0;

protected:
    virtual ~CFilePollCallbacks() = default;
};

class CFilePoll {
public:
    static int Create(const int* ports, int portCount, int waitTimeoutMs, int reuse, int ipv6);
    static void Destroy();
    static CFilePoll* Get();

    int Init(const int* ports, int portCount, int waitTimeoutMs, int reuse, int ipv6);
    int SetCallbacks(CFilePollCallbacks* callbacks);
    int Register(int64_t fd, SFilePollEntry* entry, SConnectionError* error);
    int Unregister(int64_t fd, SFilePollEntry* entry, uint8_t notify);
    // One step: waits for events, dispatches them and completes the
    // unregistrations. It waits not at all while work is left over, the
    // configured wait while a listener is out of descriptors, and otherwise
    // the configured wait or, with sleepWhenIdle, until an event or a Wake.
    int Poll(bool sleepWhenIdle = false);
    // Ends the wait of a sleeping Poll; from any thread, also from a signal
    // handler.
    static void Wake();
    uint32_t GetLastEvents() const { return m_lastEvents; }
    int GetLastSocketError() const { return m_lastSocketError; }
    void Shutdown();
    void TrimStorage() {}

    static int64_t BindIPv4(const char* service, int reuse);
    static int64_t BindIPv6(const char* service, int reuse);

    CFilePoll();
    ~CFilePoll();

private:
    struct SList {
        SFilePollEntry* first = nullptr;
        SFilePollEntry* last = nullptr;
        bool Empty() const { return first == nullptr; }
        void Append(SFilePollEntry* entry);
        void Unlink(SFilePollEntry* entry);
    };

    static int64_t BindFamily(int family, const char* service, int reuse);
    void AcceptAll(SFilePollEntry* listener);
    void AddWakeDescriptor();
    void DispatchEvent(const struct epoll_event& event);
    void Abort();

    CFilePollCallbacks* m_callbacks = nullptr;
    int m_epollFd = -1;
    int m_waitTimeoutMs = 1;
    int m_listenerCount = 0;
    int m_entryCount = 0;
    SFilePollEntry* m_listeners = nullptr;
    struct epoll_event* m_events = nullptr;
    uint32_t m_lastEvents = 0;
    int m_lastSocketError = 0;
    SPalMutex* m_mutex = nullptr;
    SPalEventGroup* m_newDataEvent = nullptr;
    SList m_pending;
    SList m_working;
    bool m_moreEvents = false;
    // A spare descriptor given up when accept runs out of descriptors, so
    // that the waiting connection can be taken and refused.
    int m_reserveFd = -1;
    bool m_acceptStarved = false;
    bool m_wakeWatched = false;
};

int GetPeerAddress(int64_t fd, const char** host, SConnectionError* error);
int SetNonBlocking(int64_t fd, SConnectionError* error);
void CloseSocket(int64_t fd);
