/*
 * Runs the process's one edge-triggered epoll set. Create builds the single instance that Get
 * returns, and Init binds and listens on the configured ports and adds the process-wide wake
 * eventfd. Each Poll step waits, passes readiness to the callbacks and then finishes
 * unregistrations. Register adds a caller-owned entry whose pointer comes back in each of its
 * events. Unregister removes the descriptor from epoll at once but queues the entry on m_pending
 * under the mutex; the next Poll moves that list to m_working and runs the close notification and
 * completion there, outside the lock. Shutdown completes queued entries and frees the resources,
 * and it runs from Init, the destructor, Destroy and Abort.
 */
#include "Engine/Linux/FileIO/CFilePoll.h"

#include "Engine/Linux/FileIO/CliLineSink.h"
#include "Engine/Linux/FileIO/FileIODeps.h"
#include "Engine/Linux/FileIO/SocketHelpers.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// The single instance: set by Create before Init runs, and cleared by Destroy or by Abort on a
// failing Init.
CFilePoll* g_filePoll = nullptr;

// The descriptor that wakes a sleeping Poll. It lives as long as the process,
// so that a signal handler never writes to a descriptor closed under it.
volatile int g_wakeFd = -1;
// Marks the wake descriptor's events in the epoll set.
char g_wakeMark;

// Events taken per epoll_wait; a full batch sets m_moreEvents, so the next step does not wait and
// takes the rest.
const int kMaxEvents = 64;
// Edge-triggered, so each change of readiness is reported once: an owner that stops before EAGAIN
// gets no new event for the bytes still left.
const uint32_t kConnectionEvents = EPOLLIN | EPOLLOUT | EPOLLHUP | EPOLLRDHUP | EPOLLET;
// Any of these sends the event down the error path of DispatchEvent; EPOLLPRI on its own is
// ignored there.
const uint32_t kTroubleEvents = EPOLLERR | EPOLLHUP | EPOLLRDHUP | EPOLLPRI;

// A spare descriptor on /dev/null that AcceptAll closes to free one slot; -1 when open fails,
// which leaves AcceptAll nothing to give up.
int OpenReserveFd()
{
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void ErrorText(int error, char* out, size_t size)
{
    // The GNU strerror_r returns its text rather than filling the buffer.
    const char* text = strerror_r(error, out, size);
    // The GNU variant handed back its own static text, so it is copied into out, cut to size.
    if (text != out)
        snprintf(out, size, "%s", text);
}
}  // namespace

// Every field is zeroed, so the state is FILE_POLL_IDLE and there are no links or callbacks;
// portTag -1 marks an entry without a listening port.
void FilePollEntryInit(SFilePollEntry* entry)
{
    memset(entry, 0, sizeof(*entry));
    entry->portTag = -1;
}

// Constant-time append at the tail; next and prev are overwritten, so the entry must not be on
// another list.
void CFilePoll::SList::Append(SFilePollEntry* entry)
{
    entry->next = nullptr;
    entry->prev = last;
    if (last != nullptr)
        last->next = entry;
    else
        first = entry;
    last = entry;
}

// The entry must be on this list; its links are cleared so it can be appended again later.
void CFilePoll::SList::Unlink(SFilePollEntry* entry)
{
    if (entry->prev != nullptr)
        entry->prev->next = entry->next;
    else
        first = entry->next;
    if (entry->next != nullptr)
        entry->next->prev = entry->prev;
    else
        last = entry->prev;
    entry->next = entry->prev = nullptr;
}

CFilePoll::CFilePoll() = default;

CFilePoll::~CFilePoll()
{
    Shutdown();
}

CFilePoll* CFilePoll::Get()
{
    return g_filePoll;
}

// -2 when the instance cannot be allocated, otherwise Init's result; after a failing Init the
// instance is already destroyed and Get returns null.
int CFilePoll::Create(const int* ports, int portCount, int waitTimeoutMs, int reuse, int ipv6)
{
    CFilePoll* poll = FileIoCreate<CFilePoll>();
    if (poll == nullptr)
        return -2;
    g_filePoll = poll;
    return poll->Init(ports, portCount, waitTimeoutMs, reuse, ipv6);
}

// Shuts down before destroying, so queued entries still get their completions.
void CFilePoll::Destroy()
{
    CFilePoll* poll = g_filePoll;
    if (poll == nullptr)
        return;
    poll->Shutdown();
    g_filePoll = nullptr;
    FileIoDestroy(poll);
}

// Used by a failing Init: when this is the registered instance it is destroyed here, so the caller
// must return at once without touching members.
void CFilePoll::Abort()
{
    Shutdown();
    if (g_filePoll == this) {
        g_filePoll = nullptr;
        FileIoDestroy(this);
    }
}

int CFilePoll::Init(const int* ports, int portCount, int waitTimeoutMs, int reuse, int ipv6)
{
    // Releases what an earlier Init set up, so Init can be called again on the same object.
    Shutdown();
    m_callbacks = nullptr;
    m_pending = SList();
    m_working = SList();
    m_mutex = PalMutexCreate(nullptr, "CFilePoll::mutex");
    m_newDataEvent = PalEventGroupCreate(nullptr, "CFilePoll::newDataEvent");
    if (portCount < 0 || ports == nullptr)
        portCount = 0;
    // With ipv6 each port takes two slots, an IPv4 pass then an IPv6 pass; ports {80, 443} give 4
    // entries, slots 0-1 IPv4 and 2-3 IPv6.
    m_entryCount = ipv6 ? portCount * 2 : portCount;
    if (m_entryCount > 0) {
        m_listeners = (SFilePollEntry*)FIO_NEW_ARRAY(sizeof(SFilePollEntry) * (size_t)m_entryCount);
        for (int i = 0; i < m_entryCount; i++) {
            FilePollEntryInit(&m_listeners[i]);
            // Descriptor -1 makes Shutdown skip slots that were never filled; listening sends
            // their events to AcceptAll.
            m_listeners[i].descriptor = -1;
            m_listeners[i].listening = 1;
        }
    }
    m_events = (struct epoll_event*)FIO_NEW_ARRAY(sizeof(struct epoll_event) * kMaxEvents);
    memset(m_events, 0, sizeof(struct epoll_event) * kMaxEvents);
    m_waitTimeoutMs = waitTimeoutMs;
    // Opened before any accept, while descriptors are still free.
    m_reserveFd = OpenReserveFd();

    // Failing here returns -2 without Abort; the instance stays registered with m_epollFd -1, and
    // Poll then returns 0 at once.
    m_epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (m_epollFd < 0) {
        FileIoCliLine("Can't initialize epoll");
        FileIoCliLine("%s", kCliEndMarker);
        return -2;
    }
    // Added before the listeners; if it fails, this is only logged and Poll never sleeps without a
    // limit.
    AddWakeDescriptor();
    for (int pass = 0; pass < (ipv6 ? 2 : 1); pass++) {
        for (int i = 0; i < portCount; i++) {
            char service[16];
            snprintf(service, sizeof(service), "%d", ports[i]);
            // An out-of-range port is logged once but gives sock -1 in the first pass, so the
            // whole Init fails there.
            const bool inRange = ports[i] >= 0 && ports[i] <= kPortMax;
            if (!inRange && pass == 0)
                FIO_LOG_ERROR("Port %d is out of range", ports[i]);
            int64_t sock = !inRange ? -1 : pass == 0 ? BindIPv4(service, reuse) : BindIPv6(service, reuse);
            // Every failure returns, so m_listenerCount is the next free slot: i plus pass times
            // portCount.
            SFilePollEntry* entry = &m_listeners[m_listenerCount];
            bool ok = sock >= 0;
            if (ok) {
                entry->descriptor = sock;
                entry->portTag = ports[i];
                // Non-blocking so that AcceptAll's loop ends on EAGAIN instead of blocking the
                // step.
                int flags = fcntl((int)sock, F_GETFL, 0);
                ok = flags >= 0 && fcntl((int)sock, F_SETFL, flags | O_NONBLOCK) == 0;
            }
            if (ok)
                ok = listen((int)sock, 128) == 0;
            if (ok) {
                struct epoll_event event;
                memset(&event, 0, sizeof(event));
                // Edge-triggered: one event can stand for many waiting connections, which is why
                // AcceptAll drains the queue.
                event.events = EPOLLIN | EPOLLET;
                event.data.ptr = entry;
                ok = epoll_ctl(m_epollFd, EPOLL_CTL_ADD, (int)sock, &event) == 0;
            }
            if (!ok) {
                if (sock >= 0 && entry->descriptor != sock)
                    close((int)sock);
                const char* text = pass == 0 ? "Can't open port %d" : "Can't open port for IPv6 %d";
                FileIoCliLine(text, ports[i]);
                FIO_LOG_ERROR(text, ports[i]);
                m_listenerCount++;  // so that Shutdown closes the socket
                Abort();
                return -2;
            }
            entry->state = FILE_POLL_REGISTERED;
            m_listenerCount++;
        }
    }
    // Zero ports is not an error: Init still returns 0 and Poll serves the registered connections
    // only.
    if (m_listenerCount == 0)
        FileIoCliLine("No ports listened");
    return 0;
}

// Creates the eventfd once per process; the compare-exchange keeps one descriptor when two calls
// race and closes the other. Shutdown never closes it; closing the epoll set only drops the watch.
void CFilePoll::AddWakeDescriptor()
{
    if (__atomic_load_n(&g_wakeFd, __ATOMIC_ACQUIRE) < 0) {
        int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        int expected = -1;
        if (fd >= 0 && !__atomic_compare_exchange_n(&g_wakeFd, &expected, fd, false, __ATOMIC_ACQ_REL,
                                                    __ATOMIC_ACQUIRE))
            close(fd);
    }
    int fd = __atomic_load_n(&g_wakeFd, __ATOMIC_ACQUIRE);
    if (fd < 0) {
        // Without it an idle Poll keeps its configured wait.
        FIO_LOG_ERROR("Can't create the wake descriptor of the file poll: %s", strerror(errno));
        return;
    }
    struct epoll_event event;
    memset(&event, 0, sizeof(event));
    // Each Wake makes the counter readable and so gives one edge; DispatchEvent reads the counter
    // back to zero so the next Wake gives a new edge.
    event.events = EPOLLIN | EPOLLET;
    event.data.ptr = &g_wakeMark;
    if (epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &event) != 0)
        FIO_LOG_ERROR("Can't watch the wake descriptor of the file poll: %s", strerror(errno));
    else
        m_wakeWatched = true;
}

void CFilePoll::Wake()
{
    // Only an atomic load and a write(), both allowed in a signal handler; the non-blocking
    // eventfd keeps write from blocking.
    int fd = __atomic_load_n(&g_wakeFd, __ATOMIC_ACQUIRE);
    if (fd >= 0) {
        uint64_t one = 1;
        ssize_t written = write(fd, &one, sizeof(one));
        (void)written;  // a full counter wakes as well
    }
}

int64_t CFilePoll::BindIPv4(const char* service, int reuse)
{
    return BindFamily(AF_INET, service, reuse);
}

int64_t CFilePoll::BindIPv6(const char* service, int reuse)
{
    return BindFamily(AF_INET6, service, reuse);
}

// The listening socket of the first address of the family that binds. An
// IPv6 socket takes only IPv6 (the IPv4 one is bound on its own).
int64_t CFilePoll::BindFamily(int family, const char* service, int reuse)
{
    const bool ipv6 = family == AF_INET6;
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    // AI_PASSIVE with a null host gives the wildcard address of the family.
    hints.ai_flags = ipv6 ? AI_PASSIVE | AI_NUMERICHOST : AI_PASSIVE;
    struct addrinfo* list = nullptr;
    int r = getaddrinfo(nullptr, service, &hints, &list);
    if (r != 0) {
        FIO_LOG_ERROR("getaddrinfo: %s", gai_strerror(r));
        return -1;
    }
    // Tries each address in order, skipping one whose socket or bind fails; -1 when none binds.
    for (struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ipv6 && ai->ai_family != AF_INET6)
            continue;
        int sock = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (sock < 0) {
            if (ipv6)
                FIO_LOG_ERROR("Error at socket() for IPv6");
            continue;
        }
        if (ipv6) {
            int one = 1;
            // V6ONLY keeps the IPv6 socket off the IPv4 port that the first pass already bound.
            setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
        }
        // The reuse value itself is passed as the option value.
        if (reuse != 0)
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
        if (bind(sock, ai->ai_addr, ai->ai_addrlen) == 0) {
            freeaddrinfo(list);
            FileIoCliLine(ipv6 ? "Bind IPv6 port %s Ok" : "Bind port %s Ok", service);
            return sock;
        }
        close(sock);
    }
    freeaddrinfo(list);
    return -1;
}

int CFilePoll::SetCallbacks(CFilePollCallbacks* callbacks)
{
    m_callbacks = callbacks;
    return 0;
}

int CFilePoll::Register(int64_t fd, SFilePollEntry* entry, SConnectionError* error)
{
    if (entry == nullptr)
        return -1;
    // The state and the registered callback come before the epoll add, so the entry is complete
    // before any event can name it.
    entry->descriptor = fd;
    entry->notify = 0;
    entry->state = FILE_POLL_REGISTERED;
    if (entry->registered != nullptr)
        entry->registered(entry->userData, entry);
    struct epoll_event event;
    memset(&event, 0, sizeof(event));
    event.events = kConnectionEvents;
    event.data.ptr = entry;
    if (epoll_ctl(m_epollFd, EPOLL_CTL_ADD, (int)fd, &event) == 0)
        return 0;
    // On failure the state goes back to idle and the completion runs here at once, not through
    // Poll; error gets only the call name and code, and host and service are left as they were.
    int code = errno;
    entry->state = FILE_POLL_IDLE;
    if (entry->completion != nullptr)
        entry->completion(entry->userData, entry);
    if (error != nullptr) {
        error->callName = "epoll_ctl";
        error->code = code;
        error->code2 = 0;
        error->description[0] = 0;
    }
    return -1;
}

int CFilePoll::Unregister(int64_t fd, SFilePollEntry* entry, uint8_t notify)
{
    if (entry == nullptr)
        return -1;
    // Removed at once, so no new events come for fd; the result reports only this call.
    bool failed = epoll_ctl(m_epollFd, EPOLL_CTL_DEL, (int)fd, nullptr) != 0;
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    bool wake = false;
    // Only a registered entry is queued: a second Unregister, or one for an idle entry, only
    // removes the descriptor from epoll.
    if (entry->state == FILE_POLL_REGISTERED) {
        entry->notify = notify;
        entry->state = FILE_POLL_UNREGISTERING;
        // A list that was already non-empty already had its wake, and Poll does not sleep while
        // m_pending holds entries.
        wake = m_pending.Empty();
        m_pending.Append(entry);
    }
    PalMutexUnlock(m_mutex);
    // The completion runs in the next step: a sleeping Poll must take it.
    if (wake)
        Wake();
    return failed ? -1 : 0;
}

void CFilePoll::AcceptAll(SFilePollEntry* listener)
{
    // Cleared on each try and set again only when the reserve is gone, so Poll retries only while
    // descriptors are short.
    m_acceptStarved = false;
    for (;;) {
        int sock = accept((int)listener->descriptor, nullptr, nullptr);
        if (sock < 0) {
            int error = errno;
            if (error == EINTR || error == ECONNABORTED)
                continue;
            if (error != EMFILE && error != ENFILE)
                return;
            // Out of descriptors: give up the reserve to take the waiting
            // connection and refuse it, so the listener keeps working.
            if (m_reserveFd < 0) {
                FIO_LOG_ERROR("Out of descriptors: connections on port %d wait", listener->portTag);
                m_acceptStarved = true;
                return;
            }
            // Freeing one slot lets accept take the waiting connection and close it, so the
            // backlog does not keep signalling a connection that can never be accepted.
            close(m_reserveFd);
            m_reserveFd = -1;
            sock = accept((int)listener->descriptor, nullptr, nullptr);
            if (sock >= 0) {
                close(sock);
                FIO_LOG_ERROR("Out of descriptors: connection on port %d refused", listener->portTag);
            }
            // Reopened at once; if that fails, the next shortage marks the listener starved
            // instead.
            m_reserveFd = OpenReserveFd();
            if (sock < 0 && errno != EINTR && errno != ECONNABORTED)
                return;
            continue;
        }
        // The callbacks are set (Poll checks); a return of 0 means the socket was not taken, so it
        // is closed here.
        if (m_callbacks->OnAcceptedSocket(sock, listener->portTag) == 0)
            close(sock);
    }
}

void CFilePoll::DispatchEvent(const struct epoll_event& event)
{
    if (event.data.ptr == &g_wakeMark) {
        uint64_t count = 0;
        // Reading resets the eventfd counter to zero, so the next Wake raises a fresh edge.
        ssize_t got = read(__atomic_load_n(&g_wakeFd, __ATOMIC_ACQUIRE), &count, sizeof(count));
        (void)got;  // nothing to read: an earlier step took it
        return;
    }
    SFilePollEntry* entry = (SFilePollEntry*)event.data.ptr;
    if (entry == nullptr)
        return;
    uint32_t mask = event.events;
    m_lastEvents = mask;
    m_lastSocketError = 0;
    if (mask & kTroubleEvents) {
        // Urgent data alone is not trouble and is dropped.
        if ((mask & kTroubleEvents) == EPOLLPRI)
            return;
        // The peer's last bytes arrive together with its hang-up: report
        // them before the hang-up so the owner reads them.
        if ((mask & EPOLLIN) && !(mask & EPOLLERR) && !entry->listening)
            m_callbacks->OnSocketEvent(entry->descriptor, FILE_POLL_READABLE, entry);
        // Reading SO_ERROR also clears the pending error; GetLastSocketError hands it out during
        // the callback.
        int soError = 0;
        socklen_t len = sizeof(soError);
        if (getsockopt((int)entry->descriptor, SOL_SOCKET, SO_ERROR, &soError, &len) == 0)
            m_lastSocketError = soError;
        m_lastEvents = mask;
        long long rfd = (long long)entry->descriptor;
        // A datagram socket is not closed by an error: it tells what an
        // earlier datagram met (port unreachable, no route), maybe many
        // times a second; its owner decides.
        int type = 0;
        socklen_t typeLength = sizeof(type);
        // The socket type changes only the logging: datagram and stream owners both get
        // FILE_POLL_ERROR.
        const bool datagram =
            getsockopt((int)entry->descriptor, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_DGRAM;
        if (!datagram) {
            if (mask & EPOLLERR)
                FIO_LOG_ACCESS("Connection rfd:%lld closed on error", rfd);
            else if (mask & EPOLLRDHUP)
                FIO_LOG_ACCESS("Connection rfd:%lld closed by remote end (EPOLLRDHUP)", rfd);
            else if (mask & EPOLLHUP)
                FIO_LOG_ACCESS("Connection rfd:%lld closed by remote end (EPOLLHUP)", rfd);
        }
        // A listener in trouble also ends here with FILE_POLL_ERROR and is not accepted on.
        m_callbacks->OnSocketEvent(entry->descriptor, FILE_POLL_ERROR, entry);
        return;
    }
    if (entry->listening) {
        AcceptAll(entry);
        return;
    }
    // One event can report both: readable goes first, then writable.
    if (mask & EPOLLIN)
        m_callbacks->OnSocketEvent(entry->descriptor, FILE_POLL_READABLE, entry);
    if (mask & EPOLLOUT)
        m_callbacks->OnSocketEvent(entry->descriptor, FILE_POLL_WRITABLE, entry);
}

int CFilePoll::Poll(bool sleepWhenIdle)
{
    if (m_callbacks == nullptr || m_epollFd < 0)
        return 0;
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    int waitMs = m_waitTimeoutMs;
    // Work left over (a full batch or queued completions) means no wait.
    if (m_moreEvents || !m_pending.Empty() || !m_working.Empty())
        waitMs = 0;
    else if (sleepWhenIdle && m_wakeWatched && !m_acceptStarved)
        waitMs = -1;
    // Taken under the lock: entries unregistered after this point go to the new m_pending and
    // complete in the next step.
    m_working = m_pending;
    m_pending = SList();
    PalMutexUnlock(m_mutex);

    int n = epoll_wait(m_epollFd, m_events, kMaxEvents, waitMs);
    if (n < 0)
        n = 0;  // EINTR: nothing to dispatch this step
    m_moreEvents = (n == kMaxEvents);
    for (int i = 0; i < n; i++)
        DispatchEvent(m_events[i]);

    // A listener that ran out of descriptors is tried again each step.
    if (m_acceptStarved) {
        // Each listener in slot order; stops at the first that is still short of descriptors.
        for (int i = 0; i < m_listenerCount; i++) {
            if (m_listeners[i].descriptor >= 0)
                AcceptAll(&m_listeners[i]);
            if (m_acceptStarved)
                break;
        }
    }

    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    while (!m_working.Empty()) {
        SFilePollEntry* entry = m_working.first;
        m_working.Unlink(entry);
        // The state is idle before the callbacks, and the callbacks and userData are copied so
        // they run without the mutex: they may register or unregister again or free the entry,
        // which is not touched afterwards.
        entry->state = FILE_POLL_IDLE;
        // The close notification runs only when one is set and Unregister was given a non-zero
        // notify.
        bool notify = entry->closeNotify != nullptr && entry->notify != 0;
        if (notify || entry->completion != nullptr) {
            FilePollEntryCallback closeNotify = entry->closeNotify;
            FilePollEntryCallback completion = entry->completion;
            void* userData = entry->userData;
            PalMutexUnlock(m_mutex);
            if (notify)
                closeNotify(userData, entry);
            if (completion != nullptr)
                completion(userData, entry);
            PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
        }
    }
    PalMutexUnlock(m_mutex);
    return 0;
}

void CFilePoll::Shutdown()
{
    // Queued entries are completed here on the calling thread, without the mutex, before the epoll
    // set and listeners go away.
    SList* lists[2] = {&m_pending, &m_working};
    for (SList* list : lists) {
        while (!list->Empty()) {
            SFilePollEntry* entry = list->first;
            list->Unlink(entry);
            entry->state = FILE_POLL_IDLE;
            if (entry->closeNotify != nullptr && entry->notify != 0)
                entry->closeNotify(entry->userData, entry);
            if (entry->completion != nullptr)
                entry->completion(entry->userData, entry);
        }
    }
    // Each resource is checked and reset, so Shutdown can run again, as the destructor does after
    // Destroy.
    if (m_epollFd >= 0) {
        close(m_epollFd);
        m_epollFd = -1;
    }
    if (m_listeners != nullptr) {
        // Only filled slots, bounded by both counts; the wake eventfd stays open.
        for (int i = 0; i < m_listenerCount && i < m_entryCount; i++) {
            if (m_listeners[i].descriptor >= 0)
                close((int)m_listeners[i].descriptor);
        }
        FIO_DELETE_ARRAY(m_listeners);
        m_listeners = nullptr;
    }
    m_listenerCount = 0;
    m_entryCount = 0;
    if (m_events != nullptr) {
        FIO_DELETE_ARRAY(m_events);
        m_events = nullptr;
    }
    if (m_mutex != nullptr) {
        PalMutexDelete(m_mutex);
        m_mutex = nullptr;
    }
    if (m_newDataEvent != nullptr) {
        PalEventGroupDelete(m_newDataEvent);
        m_newDataEvent = nullptr;
    }
    if (m_reserveFd >= 0) {
        close(m_reserveFd);
        m_reserveFd = -1;
    }
    m_moreEvents = false;
    m_acceptStarved = false;
    m_wakeWatched = false;
}

int GetPeerAddress(int64_t fd, const char** host, SConnectionError* error)
{
    *host = nullptr;
    snprintf(error->host, sizeof(error->host), "0.0.0.0");
    snprintf(error->service, sizeof(error->service), "0");
    error->callName = "";
    error->code = 0;
    error->code2 = 0;
    error->description[0] = 0;
    struct sockaddr_storage address;
    socklen_t len = sizeof(address);
    if (getpeername((int)fd, (struct sockaddr*)&address, &len) != 0) {
        error->callName = "getpeername";
        error->code = errno;
        return -1;
    }
    int r = getnameinfo((struct sockaddr*)&address, len, error->host, sizeof(error->host), error->service,
                        sizeof(error->service), NI_NUMERICHOST | NI_NUMERICSERV);
    if (r == 0) {
        *host = error->host;
        return 0;
    }
    error->callName = "getnameinfo";
    error->code = r;
    // EAI_SYSTEM means the cause is in errno, kept as code2 with its text.
    if (r == EAI_SYSTEM) {
        error->code2 = errno;
        ErrorText(errno, error->description, sizeof(error->description));
    }
    return -1;
}

// Clears error first; on failure it names the fcntl step and holds errno with its text.
int SetNonBlocking(int64_t fd, SConnectionError* error)
{
    error->host[0] = 0;
    error->service[0] = 0;
    error->callName = "";
    error->code = 0;
    error->code2 = 0;
    error->description[0] = 0;
    int flags = fcntl((int)fd, F_GETFL, 0);
    if (flags < 0) {
        error->callName = "fcntl( F_GETFL )";
        error->code = errno;
        ErrorText(errno, error->description, sizeof(error->description));
        return -1;
    }
    if (fcntl((int)fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        error->callName = "fcntl( F_SETFL )";
        error->code = errno;
        ErrorText(errno, error->description, sizeof(error->description));
        return -1;
    }
    return 0;
}

// Descriptors of 0 or below are ignored; shutdown ends the connection for the peer before this
// descriptor is closed.
void CloseSocket(int64_t fd)
{
    if (fd > 0) {
        shutdown((int)fd, SHUT_RDWR);
        close((int)fd);
    }
}
