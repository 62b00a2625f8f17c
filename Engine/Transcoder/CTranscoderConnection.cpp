/*
 * Runs one connection to a transcoder service as a runnable on the owner's thread pool, driven by
 * OnEvent through a state machine: connecting, opening, awaiting accept, established, with
 * reconnect states in between. Writing sends an opening message first, then drains queued
 * requests, then link control requests, then link media chunks, each as a fixed part followed by
 * an optional tail. Reading hands received bytes to a response reader and dispatches each complete
 * response to the session link found in the session table, or to a request waiting in the awaiting
 * list. m_listsMutex guards the request, awaiting, media and control lists, and m_registeredMutex
 * guards the session table. Links and the connection are reference counted, and the epoll
 * registration holds one connection reference until the poll set lets go of the socket.
 */
#include "Engine/Transcoder/CTranscoderConnection.h"

#include <cstring>
#include <new>

#include "Engine/Linux/FileIO/CFilePoll.h"
#include "Engine/Linux/Pal/ScopedLock.h"
#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/Transcoder/TranscoderStatistics.h"

namespace {

// Per-event caps on bytes, sent messages and read messages. Whoever hits a cap schedules
// RUNNABLE_EVENT_RUN_AGAIN, or returns kReadMore, so the rest is handled in a later run.
const uint32_t kMaxBytesPerEvent = 1000000;
const uint32_t kMaxWritesPerEvent = 5;
const uint32_t kMaxReadsPerEvent = 20;
// The most configuration bytes kept from a create answer, and the largest
// statistics block kept.
const uint32_t kConfigKeepLimit = 4096;
// The limit is 1u << 20, or 1,048,576 bytes. It is passed to the response reader together with
// kConfigKeepLimit in the constructor.
const uint32_t kStatisticsLimit = 1u << 20;

// Decodes a little-endian 32-bit value: bytes 01 02 03 04 give 0x04030201.
uint32_t U32At(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The low word comes from p[0..3] and the high word from p[4..7], so the whole value is
// little-endian over 8 bytes.
uint64_t U64At(const uint8_t* p)
{
    return static_cast<uint64_t>(U32At(p)) | static_cast<uint64_t>(U32At(p + 4)) << 32;
}

}  // namespace

// Init must succeed before the connection is used. The reader is given this object as its payload
// source, so the reader obtains payload memory through AllocPayload.
CTranscoderConnection::CTranscoderConnection(ITranscoderConnectionOwner* owner, ITranscoderChunkRelease* chunks)
    : CRunnable(owner->GetThreadPool(), OUTPUT_GROUP, true),
      m_owner(owner),
      m_chunks(chunks),
      m_reader(kConfigKeepLimit, kStatisticsLimit)
{
    // The settings stay zero until Init copies the real ones.
    memset(&m_settings, 0, sizeof(m_settings));
    m_reader.SetPayloadSource(this);
    CTranscoderTimerWheel::InitEntry(&m_timer, this, 0);
    m_serviceNode.m_next = m_serviceNode.m_previous = nullptr;
    m_serviceNode.m_data = this;
}

// Each resource is freed only if it was created, so the destructor also runs correctly after Init
// returned false partway through.
CTranscoderConnection::~CTranscoderConnection()
{
    m_payload.Release();
    if (m_payloadAllocator != nullptr)
        m_payloadAllocator->Release();
    if (m_host != nullptr)
        TrackedDeleteArray(m_host, TAVO_HERE);
    if (m_listsMutex != nullptr)
        PalMutexDelete(m_listsMutex);
    if (m_registeredMutex != nullptr)
        PalMutexDelete(m_registeredMutex);
}

// Rejects an empty or null host and ports above 65535, so "" or 65536 returns false. Any failed
// allocation also returns false and leaves whatever was already made for the destructor to free.
bool CTranscoderConnection::Init(const char* host, uint32_t port, int32_t sendBufferSize, int32_t receiveBufferSize,
                                 void* service, uint32_t serviceId, uint32_t index,
                                 const STranscoderConnectionSettings& settings)
{
    if (host == nullptr || host[0] == 0 || port > 65535)
        return false;
    // The length includes the terminator, so the memcpy below copies a complete C string.
    size_t length = strlen(host) + 1;
    m_host = static_cast<char*>(TrackedNewArrayNothrow(length, TAVO_HERE));
    if (m_host == nullptr)
        return false;
    memcpy(m_host, host, length);
    m_listsMutex = PalMutexCreate(&m_listsMutexStorage, "CTranscoderConnection::m_listsMutex");
    m_registeredMutex = PalMutexCreate(&m_registeredMutexStorage, "CTranscoderConnection::m_registeredTsMutex");
    m_payloadAllocator = CBasicAllocator::Create(nullptr);
    if (m_listsMutex == nullptr || m_registeredMutex == nullptr || m_payloadAllocator == nullptr)
        return false;
    m_port = port;
    m_sendBufferSize = sendBufferSize;
    m_receiveBufferSize = receiveBufferSize;
    m_service = service;
    m_serviceId = serviceId;
    m_index = index;
    m_settings = settings;
    // Clearing the reader means no partial message from an earlier use is carried over.
    m_reader.Reset();
    return true;
}

void CTranscoderConnection::Destroy()
{
    // The storage may outlive the manager that made the connection: the
    // element goes back to it, and it goes with its last element.
    CTranscoderSharedStorage* storage = m_storage;
    if (storage != nullptr)
        storage->Delete(this);
    else
        TrackedDestroy(this, TAVO_HERE);
}

// This relies on the enum order: every reconnect state lies between kTranscoderReconnecting and
// kTranscoderReconnectsUsed.
bool CTranscoderConnection::IsReconnecting() const
{
    uint32_t s = GetState();
    return s >= kTranscoderReconnecting && s <= kTranscoderReconnectsUsed;
}

// No reads happen until the opening message is fully sent. Sending it moves Opening to
// AwaitingAccept and Reopening to ReawaitingAccept, which are the first states where the socket is
// read.
bool CTranscoderConnection::ReadsInState() const
{
    switch (State()) {
    case kTranscoderCreated:
    case kTranscoderConnecting:
    case kTranscoderOpening:
    case kTranscoderReconnecting:
    case kTranscoderReopening:
    case kTranscoderReconnectWait:
        return false;
    default:
        return true;
    }
}

// ---------------------------------------------------------------- events

CResult CTranscoderConnection::OnEvent(int eventKind, const SEventData* data)
{
    // A poll release is handled before the closed-state check, so the deferred FinalClose and the
    // registration's Release run even after the connection has closed.
    CResult result;
    if (eventKind == TRANSCODER_EVENT_LEFT_POLL) {
        // The epoll set let go of a socket: its descriptor closes now, and
        // the registration's reference goes.
        SPolledSocket* polled = data != nullptr ? reinterpret_cast<SPolledSocket*>(data->m_words[2]) : nullptr;
        if (polled != nullptr) {
            SocketCloseFd(polled->fd);
            delete polled;
        }
        // m_unpolling counts unregistrations still pending. FinalClose waits until the last of
        // them arrives if a close was deferred.
        m_unpolling--;
        if (m_unpolling == 0 && m_closeWhenUnpolled) {
            m_closeWhenUnpolled = false;
            FinalClose();
        }
        // This drops the reference taken by AddRef in ConnectSocket for the registration.
        Release();
        return result;
    }
    // Once the connection is closed, only the close event passes through.
    if (State() == kTranscoderClosed && eventKind != RUNNABLE_EVENT_CLOSE)
        return result;
    // Descriptor events of a socket given up already.
    if ((eventKind == RUNNABLE_EVENT_READABLE || eventKind == RUNNABLE_EVENT_WRITABLE ||
         eventKind == TRANSCODER_EVENT_SOCKET_ERROR) &&
        data != nullptr && data->GetFd() != m_socket.m_registeredId)
        return result;
    switch (eventKind) {
    case RUNNABLE_EVENT_READABLE:
        // Read returns kReadMore only when it stopped at a per-event cap, so the remaining data is
        // handled in the next run.
        if (ReadsInState() && Read() == kReadMore)
            Schedule(RUNNABLE_EVENT_RUN_AGAIN);
        break;
    case RUNNABLE_EVENT_WRITABLE:
        Write();
        break;
    case RUNNABLE_EVENT_RUN_AGAIN:
        // While reconnecting, each run first advances ReconnectStep and TransferStep. Either may
        // change the state, so each later step checks the state again.
        if (State() >= kTranscoderReconnecting && State() <= kTranscoderReconnectsUsed) {
            ReconnectStep();
            TransferStep();
        }
        if (State() == kTranscoderClosed)
            break;
        Write();
        // Write, Read and CheckTimeouts are each guarded by the state, because any earlier step in
        // this run can close the connection.
        if (State() != kTranscoderClosed && ReadsInState() && Read() == kReadMore)
            Schedule(RUNNABLE_EVENT_RUN_AGAIN);
        if (State() != kTranscoderClosed)
            CheckTimeouts();
        break;
    case TRANSCODER_EVENT_START:
        // Only the created state starts a connection, so a repeated start event does nothing.
        if (State() == kTranscoderCreated)
            Start();
        break;
    case RUNNABLE_EVENT_CLOSE:
        CloseNow();
        break;
    case TRANSCODER_EVENT_SOCKET_ERROR:
        CloseWithReason("socket async error", true);
        break;
    default:
        break;
    }
    return result;
}

void CTranscoderConnection::Start()
{
    // On success only the state changes; the opening message is built by Write on the first
    // writable event.
    if (ConnectSocket()) {
        SetState(kTranscoderConnecting);
        return;
    }
    CloseWithReason("failed to connect to transcoder service", false);
}

// Creates the socket, connects and joins the epoll set; the opening message
// follows when the socket becomes writable.
bool CTranscoderConnection::ConnectSocket()
{
    // The old socket is dropped first, so a reconnect hands the previous descriptor back through
    // the poll set before a new one is made.
    DropSocket();
    if (m_socket.Connect(m_host, m_port, m_receiveBufferSize, m_sendBufferSize) == 0)
        return false;
    // Every failure path after the connect closes the socket, so a false return leaves no open
    // descriptor behind.
    if (m_socket.CheckConnected() == 0) {
        SocketClose(&m_socket);
        return false;
    }
    SPolledSocket* polled = new (std::nothrow) SPolledSocket;
    if (polled == nullptr) {
        SocketClose(&m_socket);
        return false;
    }
    // The poll data is zeroed before Init, so fields that Init does not set start at zero.
    memset(&polled->data, 0, sizeof(polled->data));
    SServerFilePollFdData::Init(&polled->data, this, nullptr, nullptr, nullptr);
    // When the poll set releases the entry, PollEntryDone turns that into a
    // TRANSCODER_EVENT_LEFT_POLL event for this connection.
    polled->data.m_entry.completion = &CTranscoderConnection::PollEntryDone;
    polled->data.m_descriptor = m_socket.m_registeredId;
    polled->fd = m_socket.m_fd;
    CFilePoll* poll = CFilePoll::Get();
    if (poll == nullptr || poll->Register(m_socket.m_fd, &polled->data.m_entry, nullptr) != 0) {
        delete polled;
        SocketClose(&m_socket);
        return false;
    }
    // This reference is balanced by the Release in the LEFT_POLL branch of OnEvent, or by the one
    // in DropSocket when Unregister fails.
    AddRef();  // the registration's
    m_polled = polled;
    m_lastRfd = polled->fd;
    // The reader and all send counters are reset, so a reconnect starts a new stream with the
    // opening message. m_lastIoMs restarts the inactivity clock.
    m_reader.Reset();
    m_sending = false;
    m_sendingOpening = true;
    m_messageLength = m_messageSent = m_tailLength = m_tailSent = 0;
    m_tail = nullptr;
    m_lastIoMs = GetMonotonicTimeMs();
    return true;
}

// A static callback. It delivers the release as an event, so the descriptor close and the
// reference drop happen in OnEvent.
void CTranscoderConnection::PollEntryDone(void* userData, SFilePollEntry*)
{
    SServerFilePollFdData* record = static_cast<SServerFilePollFdData*>(userData);
    if (record == nullptr || record->m_runnable == nullptr)
        return;
    SEventData event;
    memset(&event, 0, sizeof(event));
    // OnEvent casts this word back to SPolledSocket*, which matches because the record is the
    // start of that struct.
    event.m_words[2] = reinterpret_cast<uintptr_t>(record);  // the record leads its SPolledSocket
    record->m_runnable->Schedule(TRANSCODER_EVENT_LEFT_POLL, &event);
}

// Leaves the epoll set; the descriptor stays open until the set has let go
// of it, so that a new socket never gets its number meanwhile.
void CTranscoderConnection::DropSocket()
{
    if (m_polled != nullptr) {
        SPolledSocket* polled = m_polled;
        m_polled = nullptr;
        // m_fd becomes -1 at once, so later sends and receives no longer use the old number.
        m_socket.m_fd = -1;
        CFilePoll* poll = CFilePoll::Get();
        // The counter is raised before Unregister. If Unregister fails, or there is no poll set,
        // the count is undone and the descriptor, record and registration reference are dropped
        // here instead.
        m_unpolling++;
        if (poll == nullptr || poll->Unregister(polled->fd, &polled->data.m_entry, 0) != 0) {
            m_unpolling--;
            SocketCloseFd(polled->fd);
            delete polled;
            Release();
        }
        return;
    }
    // With no poll registration, the socket is closed directly.
    SocketClose(&m_socket);
}

// ---------------------------------------------------------------- writing

void CTranscoderConnection::Write()
{
    // In a connecting state, the first writable event means the connect finished. The opening
    // message is built, and the state moves to Opening or Reopening before anything else is sent.
    if (State() == kTranscoderConnecting || State() == kTranscoderReconnecting) {
        // Writable after a connect: the opening message goes first.
        CMessageFixedPartWriter w;
        w.Init(m_message, sizeof(m_message));
        if (!WriteTranscoderConnect(w, m_owner->GetServerName())) {
            CloseWithReason("failed to write to socket", true);
            return;
        }
        m_messageLength = w.GetLength();
        m_messageSent = 0;
        m_tail = nullptr;
        m_tailLength = m_tailSent = 0;
        m_sending = true;
        m_sendingOpening = true;
        SetState(State() == kTranscoderConnecting ? kTranscoderOpening : kTranscoderReopening);
    }
    // Only the opening and established states send; in the opening states just the opening message
    // goes out.
    if (State() != kTranscoderOpening && State() != kTranscoderReopening && State() != kTranscoderEstablished)
        return;
    uint32_t bytes = 0;
    uint32_t messages = 0;
    for (;;) {
        // A new message is prepared only when established, so a later message never goes out ahead
        // of the accept.
        if (!m_sending) {
            if (State() != kTranscoderEstablished || !PrepareNextMessage())
                return;
        }
        while (m_messageSent < m_messageLength || m_tailSent < m_tailLength) {
            const uint8_t* from;
            uint32_t left;
            if (m_messageSent < m_messageLength) {
                from = m_message + m_messageSent;
                left = m_messageLength - m_messageSent;
            } else {
                from = m_tail + m_tailSent;
                left = m_tailLength - m_tailSent;
            }
            // Clamps the send to what is left of the byte cap: with bytes = 999,000 and left =
            // 5,000, only 1,000 bytes are sent.
            if (left > kMaxBytesPerEvent - bytes)
                left = kMaxBytesPerEvent - bytes;
            int n = left > 0 ? SocketSendRaw(m_socket.m_fd, from, left) : 0;
            if (n < 0) {
                CloseWithReason("failed to write to socket", true);
                return;
            }
            if (n > 0)
                m_lastIoMs = GetMonotonicTimeMs();
            // The fixed part is always finished before any tail byte is sent, so n is credited to
            // whichever part it came from.
            if (m_messageSent < m_messageLength)
                m_messageSent += static_cast<uint32_t>(n);
            else
                m_tailSent += static_cast<uint32_t>(n);
            bytes += static_cast<uint32_t>(n);
            if (bytes >= kMaxBytesPerEvent) {
                Schedule(RUNNABLE_EVENT_RUN_AGAIN);
                return;
            }
            // Partial progress stays in m_messageSent and m_tailSent, so the next writable event
            // resumes mid-message.
            if (n == 0)
                return;  // the socket is full: the next writable event goes on
        }
        FinishSentMessage();
        // FinishSentMessage can requeue links and release references; the state is checked again
        // before going on.
        if (State() == kTranscoderClosed)
            return;
        if (++messages >= kMaxWritesPerEvent) {
            Schedule(RUNNABLE_EVENT_RUN_AGAIN);
            return;
        }
    }
}

// The opening message moves the state to awaiting accept. Any other message returns its chunk and
// lets its link take another turn. Create and statistics requests then wait in m_awaiting for an
// answer matched by number, while other requests are freed.
void CTranscoderConnection::FinishSentMessage()
{
    m_sending = false;
    if (m_sendingOpening) {
        m_sendingOpening = false;
        SetState(State() == kTranscoderOpening ? kTranscoderAwaitingAccept : kTranscoderReawaitingAccept);
        return;
    }
    if (m_sendChunk != nullptr) {
        m_chunks->ReleaseChunk(m_sendChunk);
        m_sendChunk = nullptr;
    }
    if (m_sendLink != nullptr) {
        CTranscoderSessionLink* link = m_sendLink;
        m_sendLink = nullptr;
        // Links take turns: one that has more goes to the back of its list.
        if (m_sendControl)
            LinkHasControl(link);  // asked again; it answers none when it has no more
        else if (link->HasMedia())
            LinkHasMedia(link);
        // This drops the list reference that TakeLink passed to m_sendLink.
        link->Release();
    }
    if (m_sendRequest != nullptr) {
        STranscoderRequest* request = m_sendRequest;
        m_sendRequest = nullptr;
        // Create and statistics requests are moved into m_awaiting under m_listsMutex, because the
        // reading side searches that list.
        if (request->kind == kTranscoderRequestCreate || request->kind == kTranscoderRequestStatistics) {
            ScopedLock lock(m_listsMutex);
            m_awaiting.push_back(request);
        } else {
            m_owner->FreeRequest(request);
        }
    }
}

// Chooses the next message: a queued request, else a link's control
// request, else a link's next media chunk. false when there is none.
bool CTranscoderConnection::PrepareNextMessage()
{
    // All send state is reset, so a false return leaves nothing pending to send.
    CMessageFixedPartWriter w;
    w.Init(m_message, sizeof(m_message));
    m_tail = nullptr;
    m_tailLength = m_tailSent = 0;
    m_messageSent = 0;
    m_sendControl = false;
    for (;;) {
        STranscoderRequest* request = nullptr;
        {
            ScopedLock lock(m_listsMutex);
            if (!m_requests.empty()) {
                request = m_requests.front();
                m_requests.pop_front();
            }
        }
        if (request == nullptr)
            break;
        bool ok = false;
        switch (request->kind) {
        case kTranscoderRequestCreate:
            // Create and statistics requests take the next number from m_requestCounter. The
            // answer echoes that number, and it is matched in m_awaiting.
            request->number = m_requestCounter++;
            ok = WriteTranscoderSessionCreate(w, request->number, request->params,
                                              static_cast<uint32_t>(request->config.size()));
            // The config bytes follow the fixed part as a tail, and their size is written into the
            // fixed part.
            m_tail = request->config.empty() ? nullptr : request->config.data();
            m_tailLength = static_cast<uint32_t>(request->config.size());
            break;
        case kTranscoderRequestDelete:
            ok = WriteTranscoderSessionDelete(w, request->sessionId);
            break;
        case kTranscoderRequestStatistics:
            request->number = m_requestCounter++;
            ok = WriteTranscoderStatisticsGet(w, request->number, request->startPosition, request->entryLimit);
            break;
        case kTranscoderRequestPing:
            ok = WriteTranscoderPing(w, request->number);
            break;
        default:
            break;
        }
        // A request whose message cannot be written is freed, and the next queued request is
        // tried.
        if (!ok) {
            m_owner->FreeRequest(request);
            continue;
        }
        m_sendRequest = request;
        m_messageLength = w.GetLength();
        m_sending = true;
        return true;
    }
    // Control requests of the links.
    for (;;) {
        CTranscoderSessionLink* link = TakeLink(m_controlList);
        if (link == nullptr)
            break;
        // Only flush and end produce a message. Any other value releases the link, and the next
        // link is tried.
        CTranscoderSessionLink::EControl control = link->TakeControlToSend();
        uint32_t id = link->GetSessionId();
        bool ok = false;
        if (control == CTranscoderSessionLink::kControlFlush)
            ok = WriteTranscoderSessionFlush(w, id);
        else if (control == CTranscoderSessionLink::kControlEnd)
            ok = WriteTranscoderSessionEnd(w, id);
        if (!ok) {
            link->Release();
            continue;
        }
        // A link with more control requests asks again (LinkHasControl).
        m_sendLink = link;
        m_sendControl = true;
        m_messageLength = w.GetLength();
        m_sending = true;
        return true;
    }
    for (;;) {
        CTranscoderSessionLink* link = TakeLink(m_mediaList);
        if (link == nullptr)
            return false;
        SMediaChunk* chunk = link->TakeMediaToSend();
        // A link with no media left is released and skipped.
        if (chunk == nullptr) {
            link->Release();
            continue;
        }
        uint64_t a = 0, b = 0;
        link->GetTimes(&a, &b);
        uint32_t length = chunk->m_buffer.m_size;
        if (!WriteTranscoderMediaData(w, link->GetSessionId(), static_cast<uint64_t>(chunk->m_timestampMs),
                                      static_cast<uint64_t>(chunk->m_decodeTimeMs),
                                      (chunk->m_flags & SMediaChunk::kFlagKeyFrame) != 0, a, b, length)) {
            // If the header cannot be written, the chunk is returned without being sent, and the
            // link's turn ends.
            m_chunks->ReleaseChunk(chunk);
            link->Release();
            continue;
        }
        // The tail starts at the buffer's cursor when one is set, otherwise at its data. Its
        // length is the buffer's m_size either way.
        m_tail = chunk->m_buffer.m_cursor != nullptr ? chunk->m_buffer.m_cursor : chunk->m_buffer.m_data;
        m_tailLength = m_tail != nullptr ? length : 0;
        m_sendChunk = chunk;
        m_sendLink = link;
        m_messageLength = w.GetLength();
        m_sending = true;
        return true;
    }
}

// Takes ownership of the request. Once the lists are closed, the request is dropped instead of
// queued.
void CTranscoderConnection::QueueRequest(STranscoderRequest* request)
{
    bool wasEmpty;
    bool closed;
    {
        ScopedLock lock(m_listsMutex);
        closed = m_listsClosed;
        wasEmpty = m_requests.empty();
        if (!closed)
            m_requests.push_back(request);
    }
    if (closed) {
        // Chosen before its close emptied the queues: nothing would free it.
        DropRequest(request);
        return;
    }
    // A run is scheduled only when the queue goes from empty to non-empty. Later entries are
    // drained by the Write loop that run starts.
    if (wasEmpty)
        Schedule(RUNNABLE_EVENT_RUN_AGAIN);
}

// The popped link keeps the reference the list held; the caller must Release it.
CTranscoderSessionLink* CTranscoderConnection::TakeLink(std::deque<CTranscoderSessionLink*>& list)
{
    ScopedLock lock(m_listsMutex);
    if (list.empty())
        return nullptr;
    CTranscoderSessionLink* link = list.front();
    list.pop_front();
    return link;
}

// Nothing is queued when the lists are closed or the link is already in the list. A media link
// whose chunk is still being sent is also skipped, because FinishSentMessage requeues it. Each
// entry holds its own AddRef.
void CTranscoderConnection::QueueLink(std::deque<CTranscoderSessionLink*>& list, CTranscoderSessionLink* link,
                                      bool media)
{
    bool wasEmpty;
    {
        ScopedLock lock(m_listsMutex);
        if (m_listsClosed)
            return;
        for (CTranscoderSessionLink* l : list)
            if (l == link)
                return;
        if (media && m_sendLink == link && !m_sendControl && m_sending)
            return;  // it goes to the back when its chunk has been sent
        wasEmpty = list.empty();
        link->AddRef();
        list.push_back(link);
    }
    if (wasEmpty)
        Schedule(RUNNABLE_EVENT_RUN_AGAIN);
}

void CTranscoderConnection::LinkHasMedia(CTranscoderSessionLink* link)
{
    QueueLink(m_mediaList, link, true);
}

void CTranscoderConnection::LinkHasControl(CTranscoderSessionLink* link)
{
    QueueLink(m_controlList, link, false);
}

void CTranscoderConnection::RemoveFromLists(CTranscoderSessionLink* link)
{
    // Every entry for the link in both lists is removed. The references are released only after
    // m_listsMutex is let go.
    std::deque<CTranscoderSessionLink*> dropped;
    {
        ScopedLock lock(m_listsMutex);
        for (std::deque<CTranscoderSessionLink*>* list : {&m_mediaList, &m_controlList}) {
            for (auto it = list->begin(); it != list->end();) {
                if (*it == link) {
                    dropped.push_back(*it);
                    it = list->erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    for (CTranscoderSessionLink* l : dropped)
        l->Release();
}

void CTranscoderConnection::QueueDelete(uint32_t sessionId)
{
    STranscoderRequest* request = m_owner->NewRequest(kTranscoderRequestDelete);
    // If no request can be allocated, no delete message goes out for this session id.
    if (request == nullptr)
        return;  // the session is only freed here
    request->sessionId = sessionId;
    QueueRequest(request);
}

// The stream is gone (called with the link's mutex held: the connection
// cannot close the link meanwhile, so it is alive here; the reference keeps
// it so once the link is out of the table).
void CTranscoderConnection::UnregisterSession(CTranscoderSessionLink* link)
{
    AddRef();
    UnregisterSessionHeld(link);
    Release();
}

// Removes the link's table entry and queues a delete for its id. If the link has no entry, it
// looks for the link's create request still in the queue and removes that instead; if neither is
// found, nothing happens. In both cases the owner is told, and the request is freed.
void CTranscoderConnection::UnregisterSessionHeld(CTranscoderSessionLink* link)
{
    STranscoderRequest* create = nullptr;
    uint32_t sessionId = 0;
    {
        ScopedLock lock(m_registeredMutex);
        // The table is keyed by session id, so the link has to be found by a linear scan.
        for (auto it = m_sessionTable.begin(); it != m_sessionTable.end(); ++it) {
            if (it->second.link == link) {
                sessionId = it->first;
                create = it->second.create;
                m_sessionTable.erase(it);
                break;
            }
        }
    }
    if (create == nullptr) {
        // A re-created session whose create is still queued: drop it.
        STranscoderRequest* queued = nullptr;
        {
            ScopedLock lock(m_listsMutex);
            for (auto it = m_requests.begin(); it != m_requests.end(); ++it) {
                if ((*it)->link == link) {
                    queued = *it;
                    m_requests.erase(it);
                    break;
                }
            }
        }
        if (queued == nullptr)
            return;
        create = queued;
    } else if (Established() || sessionId != 0) {
        QueueDelete(sessionId);
    }
    RemoveFromLists(link);
    m_owner->SessionRemoved(this, *create);
    // create->link holds the table's reference to the link; clearing it before the Release keeps
    // the reference from being dropped twice.
    if (create->link != nullptr) {
        create->link = nullptr;
        link->Release();  // the table's reference
    }
    m_owner->FreeRequest(create);
}

// ---------------------------------------------------------------- reading

uint8_t* CTranscoderConnection::AllocPayload(const uint8_t*, uint32_t length)
{
    m_payload.Release();
    if (length == 0 || m_payloadAllocator == nullptr || m_payloadAllocator->AllocBuffer(length, m_payload) == 0)
        return nullptr;
    return m_payload.m_data;
}

// Receives into the reader's target until nothing is left, the state stops reading, or a cap is
// reached. A cap is 20 messages or 1,000,000 bytes, and reaching it returns kReadMore. Errors and
// bad headers close the connection and return kReadClosed.
CTranscoderConnection::EReadResult CTranscoderConnection::Read()
{
    uint32_t bytes = 0;
    uint32_t messages = 0;
    while (State() != kTranscoderClosed && ReadsInState()) {
        uint8_t* target = nullptr;
        uint32_t count = 0;
        m_reader.GetReadTarget(&target, &count);
        // The receive size is clamped to what remains of the byte cap, the same way Write clamps
        // its sends.
        if (count > kMaxBytesPerEvent - bytes)
            count = kMaxBytesPerEvent - bytes;
        int n = SocketRecvRaw(m_socket.m_fd, target, count);
        if (n < 0) {
            CloseWithReason("failed to read from socket", true);
            return kReadClosed;
        }
        // A zero-byte receive ends this round; the loop waits for the next readable event.
        if (n == 0)
            return kReadIdle;
        m_lastIoMs = GetMonotonicTimeMs();
        bytes += static_cast<uint32_t>(n);
        CTranscoderResponseReader::EResult r = m_reader.OnRead(static_cast<uint32_t>(n));
        if (r == CTranscoderResponseReader::kBadHeader) {
            CloseWithReason(m_reader.GetReason(), false);
            return kReadClosed;
        }
        if (r == CTranscoderResponseReader::kMalformedCreate) {
            LogPrint(g_errorLog,
                     "Failed to parse TranscoderSessionCreate command response for transcoder connection fd: %lld, "
                     "rfd: %lld, closing transcoder connection",
                     (long long)m_socket.m_registeredId, (long long)m_lastRfd);
            SetState(kTranscoderClosed);
            CloseNow();
            return kReadClosed;
        }
        if (r == CTranscoderResponseReader::kMessage) {
            // m_lastMessageMs is set only when a whole response arrives, while m_lastIoMs changes
            // on any received bytes.
            m_lastMessageMs = m_lastIoMs;
            Dispatch(m_reader.GetResponse());
            messages++;
        }
        if (messages >= kMaxReadsPerEvent || bytes >= kMaxBytesPerEvent)
            return kReadMore;
    }
    return kReadIdle;
}

// Returns the link with an added reference, which the caller must Release. It returns null for an
// unknown id or an entry without a link.
CTranscoderSessionLink* CTranscoderConnection::FindLink(uint32_t sessionId)
{
    ScopedLock lock(m_registeredMutex);
    auto it = m_sessionTable.find(sessionId);
    if (it == m_sessionTable.end() || it->second.link == nullptr)
        return nullptr;
    it->second.link->AddRef();
    return it->second.link;
}

void CTranscoderConnection::Dispatch(const STranscoderResponse& r)
{
    // For these responses the first four bytes of the fixed part carry the status, session id or
    // request number.
    const uint8_t* f = r.fixedPart;
    switch (r.id) {
    case TranscoderConnectionAccepted:
        OnAccepted(U32At(f));
        break;
    case TranscoderSessionCreated:
        OnSessionCreated(r);
        break;
    case TranscoderSessionFlushed:
    case TranscoderSessionEnded:
    case TranscoderSessionSuspend:
    case TranscoderSessionResume: {
        CTranscoderSessionLink* link = FindLink(U32At(f));
        if (link == nullptr)
            break;  // unknown session ids are ignored
        if (r.id == TranscoderSessionFlushed) {
            link->OnFlushed();
        } else if (r.id == TranscoderSessionEnded) {
            link->OnEnded();
        } else if (r.id == TranscoderSessionSuspend) {
            // A suspended link is taken out of both lists, so no more of its control or media
            // messages are sent until it resumes.
            link->Suspend();
            RemoveFromLists(link);
        } else {
            link->ResumeByService();
            // On resume, the link is queued again only if it still has media waiting.
            if (link->HasMedia())
                LinkHasMedia(link);
        }
        link->Release();
        break;
    }
    case TranscoderStatistics:
        OnStatisticsAnswer(r);
        break;
    case TranscoderMediaOutput:
        OnMediaOutput(r);
        break;
    case TranscoderPong:
        // A pong clears the outstanding flag only when it echoes the number of the last ping.
        if (m_pingOutstanding && U32At(f) == m_pingNumber)
            m_pingOutstanding = false;
        break;
    default:
        break;
    }
}

// A status of 2 or more is a rejection. For a first connect the owner is told and the state stays
// the same. For a reconnect the connection closes.
void CTranscoderConnection::OnAccepted(uint32_t status)
{
    if (State() == kTranscoderAwaitingAccept) {
        if (status >= 2) {
            m_owner->OnConnectionAccepted(this, status);
            return;  // the manager closes the service's connections
        }
        LogPrint(g_accessLog, "New transcoder connection created tsvcId: %u, tconnId: %u, fd: %lld, rfd: %lld",
                 m_serviceId, m_index, (long long)m_socket.m_registeredId, (long long)m_lastRfd);
        SetState(kTranscoderEstablished);
        m_owner->OnConnectionAccepted(this, status);
        return;
    }
    if (State() == kTranscoderReawaitingAccept) {
        if (status >= 2) {
            CloseWithReason("", true);
            return;
        }
        LogPrint(g_accessLog,
                 "Reconnected succesfully transcoder connection tsvcId: %u, tconnId: %u, fd: %lld, rfd: %lld",
                 m_serviceId, m_index, (long long)m_socket.m_registeredId, (long long)m_lastRfd);
        m_owner->OnConnectionReconnected(this);
        // A successful reconnect resets the attempt count and transfer flags for the next
        // reconnect.
        m_attempts = 0;
        m_transferStarted = m_transferFinished = false;
        SetState(kTranscoderEstablished);
        bool waiting;
        {
            ScopedLock lock(m_listsMutex);
            waiting = !m_requests.empty();
        }
        // Requests queued during the reconnect are drained by scheduling a run.
        if (waiting)
            Schedule(RUNNABLE_EVENT_RUN_AGAIN);
    }
}

// The create request is found in m_awaiting by number; an answer with no match is ignored. A
// request that already has a link is a re-creation: it resumes the link with the new id, or closes
// the link if the id is 0 or the link has closed.
void CTranscoderConnection::OnSessionCreated(const STranscoderResponse& r)
{
    uint32_t number = U32At(r.fixedPart);
    uint32_t sessionId = U32At(r.fixedPart + 4);
    STranscoderRequest* request = nullptr;
    {
        ScopedLock lock(m_listsMutex);
        for (auto it = m_awaiting.begin(); it != m_awaiting.end(); ++it) {
            if ((*it)->kind == kTranscoderRequestCreate && (*it)->number == number) {
                request = *it;
                m_awaiting.erase(it);
                break;
            }
        }
    }
    if (request == nullptr)
        return;
    CTranscoderSessionLink* link = request->link;
    if (link != nullptr) {
        // A re-created session: it continues where it was.
        if (sessionId == 0 || link->IsClosed()) {
            if (sessionId != 0)
                QueueDelete(sessionId);
            link->Close();
            m_owner->SessionRemoved(this, *request);
            request->link = nullptr;
            link->Release();
            m_owner->FreeRequest(request);
            return;
        }
        request->sessionId = sessionId;
        {
            ScopedLock lock(m_registeredMutex);
            // The entry replaces any previous one for this id and keeps the same request.
            m_sessionTable[sessionId] = SSession{link, request};
        }
        link->Resume(sessionId);
        return;
    }
    // A new session.
    if (r.configInvalid) {
        if (sessionId != 0)
            QueueDelete(sessionId);
        sessionId = 0;
    } else if (r.config != nullptr && r.configLength != 0) {
        request->outConfig.assign(r.config, r.config + r.configLength);
    }
    // If the link cannot be made or initialised, the service session is deleted and the answer
    // counts as a failure.
    if (sessionId != 0) {
        link = new (std::nothrow) CTranscoderSessionLink(m_chunks, request->vod);
        if (link != nullptr && !link->Init(this)) {
            link->Release();
            link = nullptr;
        }
        if (link == nullptr) {
            QueueDelete(sessionId);
            sessionId = 0;
        }
    }
    // On failure the owner gets SessionRemoved and then CompleteSession with a null link, before
    // the request is freed.
    if (sessionId == 0) {
        m_owner->SessionRemoved(this, *request);
        m_owner->CompleteSession(this, request, nullptr);
        m_owner->FreeRequest(request);
        return;
    }
    link->SetSessionId(sessionId);
    request->sessionId = sessionId;
    // The creation's reference moves to the table entry through request->link;
    // UnregisterSessionHeld drops it later.
    request->link = link;  // the table's reference (the creation's)
    {
        ScopedLock lock(m_registeredMutex);
        m_sessionTable[sessionId] = SSession{link, request};
    }
    // The manager builds the output; a failure there ends the session
    // through the link (DetachStream or Close).
    m_owner->CompleteSession(this, request, link);
}

void CTranscoderConnection::OnMediaOutput(const STranscoderResponse& r)
{
    // The payload is moved out of m_payload, so the next AllocPayload cannot release it. Every
    // early return releases it here instead.
    CBuffer payload = m_payload;
    m_payload = CBuffer();
    if (r.payload == nullptr) {
        payload.Release();
        return;
    }
    // The fixed part holds the session id at byte 0, the timestamp at 4, the decode time at 12 and
    // the flags at 20.
    CTranscoderSessionLink* link = FindLink(U32At(r.fixedPart));
    if (link == nullptr) {
        payload.Release();
        return;
    }
    SMediaChunk* chunk = m_chunks->AllocReceivedChunk();
    if (chunk == nullptr) {
        payload.Release();
        link->Release();
        return;
    }
    // The track index comes from the session's create request, and a negative value becomes 0.
    int32_t videoIndex = 0;
    {
        ScopedLock lock(m_registeredMutex);
        auto it = m_sessionTable.find(U32At(r.fixedPart));
        if (it != m_sessionTable.end() && it->second.create != nullptr)
            videoIndex = it->second.create->videoIndex;
    }
    // Bit 0 of the flags word marks a key frame.
    chunk->m_flags = (U32At(r.fixedPart + 20) & 1) != 0 ? SMediaChunk::kFlagKeyFrame : 0;
    chunk->m_timestampMs = static_cast<int64_t>(U64At(r.fixedPart + 4));
    chunk->m_decodeTimeMs = static_cast<int64_t>(U64At(r.fixedPart + 12));
    chunk->m_mediaType = 0;
    chunk->m_kind = MEDIA_CHUNK_VIDEO;
    chunk->m_trackIndex = static_cast<uint32_t>(videoIndex < 0 ? 0 : videoIndex);
    chunk->m_buffer = payload;
    // The chunk, and with it the payload buffer, goes to the link; the reference from FindLink is
    // then dropped.
    link->PushOutput(chunk);
    link->Release();
}

void CTranscoderConnection::OnStatisticsAnswer(const STranscoderResponse& r)
{
    // The request is matched by number in m_awaiting; an answer without a match is ignored.
    uint32_t number = U32At(r.fixedPart);
    STranscoderRequest* request = nullptr;
    {
        ScopedLock lock(m_listsMutex);
        for (auto it = m_awaiting.begin(); it != m_awaiting.end(); ++it) {
            if ((*it)->kind == kTranscoderRequestStatistics && (*it)->number == number) {
                request = *it;
                m_awaiting.erase(it);
                break;
            }
        }
    }
    if (request == nullptr)
        return;
    STranscoderStatistics* result = ParseTranscoderStatistics(r, m_serviceId);
    // The owner receives the parsed result for the request; the request is freed afterwards.
    m_owner->OnStatistics(this, request, result, false);
    m_owner->FreeRequest(request);
}
