// The clock, the close with a reason, the reconnection and the transfer of
// sessions of a transcoder connection.
#include <cstring>

#include "Engine/Linux/Pal/ScopedLock.h"
#include "Engine/Linux/TimeFunctions.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/Transcoder/CTranscoderConnection.h"

namespace {

// At most this many create requests are handed on per run of TransferStep; if more remain, the
// runnable schedules itself again rather than doing all of them in one run.
const uint32_t kTransferPerStep = 5;

}  // namespace

// ---------------------------------------------------------------- clock

void CTranscoderConnection::CheckTimeouts()
{
    // Takes a snapshot of the clock inputs and lets CheckTranscoderTimeouts choose ping,
    // inactivity close, close with a reason or nothing. The send lists are read under the lists
    // mutex because other threads queue requests and links on them.
    STranscoderConnectionClock c;
    c.state = State();
    c.inIo = m_sending || m_reader.InMessage();
    {
        ScopedLock lock(m_listsMutex);
        c.sendPending = !m_requests.empty() || !m_controlList.empty() || !m_mediaList.empty();
    }
    c.pingOutstanding = m_pingOutstanding;
    c.pingSentMs = m_pingSentMs;
    c.lastIoMs = m_lastIoMs;
    c.lastMessageMs = m_lastMessageMs;
    const char* reason = nullptr;
    uint64_t now = GetMonotonicTimeMs();
    switch (CheckTranscoderTimeouts(c, m_settings, now, &reason)) {
    case kTranscoderTimeoutPing: {
        // Without a free request element no ping can be sent, so the connection closes at once
        // instead of waiting for a timeout it could not detect.
        STranscoderRequest* ping = m_owner->NewRequest(kTranscoderRequestPing);
        if (ping == nullptr) {
            SetState(kTranscoderClosed);
            CloseNow();
            return;
        }
        // The ping takes the next request number; the number and send time are kept so later
        // checks see the ping as outstanding.
        ping->number = m_requestCounter++;
        m_pingNumber = ping->number;
        m_pingOutstanding = true;
        m_pingSentMs = now;
        QueueRequest(ping);
        break;
    }
    // Inactivity closes outright, with no attempt to reconnect.
    case kTranscoderTimeoutInactive:
        LogPrint(g_errorLog, "Close transcoder connection tsvcId: %u, tconnId: %u, fd: %lld, rfd: %lld due to inactivity timer",
                 m_serviceId, m_index, (long long)m_socket.m_registeredId, (long long)m_lastRfd);
        SetState(kTranscoderClosed);
        CloseNow();
        break;
    // Goes through CloseWithReason, which lets an established connection reconnect instead of
    // closing.
    case kTranscoderTimeoutClose:
        CloseWithReason(reason, false);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------- closing

void CTranscoderConnection::CloseWithReason(const char* reason, bool ioFailure)
{
    // Chooses by state: an already closed connection is left alone, states up to awaiting-accept
    // close at once, an established one reconnects if the owner agrees, and any other state is a
    // failed reconnection attempt.
    uint32_t state = State();
    if (state == kTranscoderClosed)
        return;
    if (state <= kTranscoderAwaitingAccept) {
        LogPrint(g_errorLog, "Close transcoder connection tsvcId: %u, tconnId: %u, fd: %lld, rfd: %lld due to %s",
                 m_serviceId, m_index, (long long)m_socket.m_registeredId, (long long)m_lastRfd, reason);
        SetState(kTranscoderClosed);
        CloseNow();
        return;
    }
    if (state == kTranscoderEstablished) {
        if (!m_owner->OnConnectionReconnecting(this)) {
            LogPrint(g_errorLog,
                     "Close transcoder connection tsvcId: %u, tconnId: %u, fd: %lld, rfd: %lld due to %s", m_serviceId,
                     m_index, (long long)m_socket.m_registeredId, (long long)m_lastRfd, reason);
            SetState(kTranscoderClosed);
            CloseNow();
            return;
        }
        StartReconnecting(reason, ioFailure);
        return;
    }
    // States 4 to 8: this attempt failed.
    DropSocket();
    m_reader.Reset();
    m_sending = false;
    // For example, with reconnectsNumber 3: after the third attempt m_attempts is 3 and the state
    // becomes reconnects-used; after the second it is 2, so the connection waits and retries.
    uint32_t allowed = m_settings.reconnectsNumber;
    SetState(m_attempts >= allowed ? kTranscoderReconnectsUsed : kTranscoderReconnectWait);
    if (State() == kTranscoderReconnectsUsed) {
        // Once the transfer has handed on every create request, no session is left and the
        // connection closes. Otherwise the owner is told and another run is scheduled;
        // TransferStep does not wait for its deadline in this state.
        if (m_transferFinished) {
            LogPrint(g_errorLog,
                     "Close transcoder connection tsvcId: %u, tconnId: %u due to failed reconnection process",
                     m_serviceId, m_index);
            SetState(kTranscoderClosed);
            CloseNow();
            return;
        }
        m_owner->OnConnectionReconnectFailed(this);
        Schedule(RUNNABLE_EVENT_RUN_AGAIN);
        return;
    }
    // The next attempt is timed from the start of the last attempt, not from now.
    uint64_t next = m_lastAttemptMs + m_settings.reconnectPeriodMs;
    m_owner->ArmConnectionTimer(this, next);
}

// The session table is emptied and each session is paused. Its stored create request is queued
// again with recreate set and sessionId 0. Create requests that were queued, awaiting or being
// sent are kept and come before the recreated sessions. Statistics requests are answered as failed
// and all other requests are freed.
void CTranscoderConnection::StartReconnecting(const char* reason, bool ioFailure)
{
    LogPrint(g_errorLog,
             "Start reconnecting the transcoder connection tsvcId: %u, tconnId: %u, fd: %lld, rfd: %lld due to %s",
             m_serviceId, m_index, (long long)m_socket.m_registeredId, (long long)m_lastRfd, reason);
    // Every session is made again from its stored create parameters.
    std::map<uint32_t, SSession> sessions;
    {
        ScopedLock lock(m_registeredMutex);
        // The table is swapped out so the links can be paused without holding the
        // registered-sessions mutex. A link's mutex may be held when this mutex is taken, never
        // the other way round.
        sessions.swap(m_sessionTable);
    }
    std::deque<STranscoderRequest*> dropped;
    {
        ScopedLock lock(m_listsMutex);
        for (STranscoderRequest* r : m_requests)
            dropped.push_back(r);
        m_requests.clear();
        for (STranscoderRequest* r : m_awaiting)
            dropped.push_back(r);
        m_awaiting.clear();
    }
    if (m_sendRequest != nullptr) {
        dropped.push_back(m_sendRequest);
        m_sendRequest = nullptr;
    }
    // A partly sent chunk is dropped because the new socket starts with a fresh message stream.
    if (m_sendChunk != nullptr) {
        m_chunks->ReleaseChunk(m_sendChunk);
        m_sendChunk = nullptr;
    }
    if (m_sendLink != nullptr) {
        m_sendLink->Release();
        m_sendLink = nullptr;
    }
    m_sending = false;
    std::deque<STranscoderRequest*> requeue;
    for (STranscoderRequest* r : dropped) {
        if (r->kind == kTranscoderRequestCreate) {
            requeue.push_back(r);
        } else {
            if (r->kind == kTranscoderRequestStatistics)
                m_owner->OnStatistics(this, r, nullptr, true);
            m_owner->FreeRequest(r);
        }
    }
    for (auto& entry : sessions) {
        CTranscoderSessionLink* link = entry.second.link;
        RemoveFromLists(link);
        // Pausing makes the link discard queued media until a key frame and answers any flush or
        // end in progress, so the recreated session starts clean.
        link->Pause();
        STranscoderRequest* create = entry.second.create;
        create->recreate = true;
        create->sessionId = 0;
        requeue.push_back(create);
    }
    {
        ScopedLock lock(m_listsMutex);
        for (STranscoderRequest* r : requeue)
            m_requests.push_back(r);
    }
    m_pingOutstanding = false;
    m_reader.Reset();
    m_payload.Release();
    uint64_t now = GetMonotonicTimeMs();
    // For example, with transferStartMs 5000 and now 1000, sessions move to other connections from
    // 6000 unless reconnection succeeds first. With 0, no timer is armed and the deadline is
    // already reached.
    m_transferDeadlineMs = now + m_settings.transferStartMs;
    m_transferStarted = m_transferFinished = false;
    if (m_settings.transferStartMs != 0)
        m_owner->ArmConnectionTimer(this, m_transferDeadlineMs);
    m_attempts = 0;
    DropSocket();
    // After an I/O failure with an initial delay, the first attempt waits. m_attempts stays 0 so
    // ReconnectStep uses reconnectInitialDelayMs for this wait.
    if (ioFailure && m_settings.reconnectInitialDelayMs != 0) {
        m_lastAttemptMs = now;
        SetState(kTranscoderReconnectWait);
        m_owner->ArmConnectionTimer(this, now + m_settings.reconnectInitialDelayMs);
        return;
    }
    m_attempts = 1;
    m_lastAttemptMs = now;
    if (ConnectSocket()) {
        SetState(kTranscoderReconnecting);
        return;
    }
    // A connect that fails at once counts as attempt 1; with reconnectsNumber 1 or 0 that uses up
    // all attempts.
    SetState(m_attempts >= m_settings.reconnectsNumber ? kTranscoderReconnectsUsed : kTranscoderReconnectWait);
    if (State() == kTranscoderReconnectsUsed)
        m_owner->OnConnectionReconnectFailed(this);
    else
        m_owner->ArmConnectionTimer(this, now + m_settings.reconnectPeriodMs);
}

// Runs on the connection timer and acts only while waiting to reconnect. An early wake re-arms the
// timer: with m_attempts 0, an initial delay of 2000, the last attempt at 10000 and now 11500, the
// timer is set for 12000.
void CTranscoderConnection::ReconnectStep()
{
    if (State() != kTranscoderReconnectWait)
        return;
    uint64_t now = GetMonotonicTimeMs();
    uint64_t wait = m_attempts == 0 ? m_settings.reconnectInitialDelayMs : m_settings.reconnectPeriodMs;
    if (now < m_lastAttemptMs + wait) {
        m_owner->ArmConnectionTimer(this, m_lastAttemptMs + wait);
        return;
    }
    m_attempts++;
    m_lastAttemptMs = now;
    m_reader.Reset();
    m_sending = false;
    if (ConnectSocket()) {
        SetState(kTranscoderReconnecting);
        // The ioTimeoutMs timer bounds how long this connect attempt may take.
        m_owner->ArmConnectionTimer(this, now + m_settings.ioTimeoutMs);
        return;
    }
    // The count already includes this attempt.
    if (m_attempts >= m_settings.reconnectsNumber) {
        SetState(kTranscoderReconnectsUsed);
        m_owner->OnConnectionReconnectFailed(this);
        Schedule(RUNNABLE_EVENT_RUN_AGAIN);
        return;
    }
    m_owner->ArmConnectionTimer(this, now + m_settings.reconnectPeriodMs);
}

// Waits for the transfer deadline unless all reconnects are used. Each step takes up to five
// create requests from m_requests in queue order, removes each from the owner's accounting and
// offers it to TransferSession. On refusal the session ends: its link is closed and the request's
// reference released, or, without a link, the owner completes it with null.
void CTranscoderConnection::TransferStep()
{
    if (m_transferFinished)
        return;
    uint64_t now = GetMonotonicTimeMs();
    if (State() != kTranscoderReconnectsUsed && now < m_transferDeadlineMs) {
        if (m_settings.transferStartMs != 0)
            m_owner->ArmConnectionTimer(this, m_transferDeadlineMs);
        return;
    }
    m_transferStarted = true;
    for (uint32_t i = 0; i < kTransferPerStep; i++) {
        STranscoderRequest* request = nullptr;
        {
            ScopedLock lock(m_listsMutex);
            for (auto it = m_requests.begin(); it != m_requests.end(); ++it) {
                if ((*it)->kind == kTranscoderRequestCreate) {
                    request = *it;
                    m_requests.erase(it);
                    break;
                }
            }
        }
        if (request == nullptr) {
            // When no create request is left, the transfer is finished; any other queued requests
            // stay where they are.
            m_transferFinished = true;
            break;
        }
        m_owner->SessionRemoved(this, *request);
        if (!m_owner->TransferSession(this, request)) {
            if (request->link != nullptr) {
                request->link->Close();
                request->link->Release();
                request->link = nullptr;
            } else {
                m_owner->CompleteSession(this, request, nullptr);
            }
            m_owner->FreeRequest(request);
        }
    }
    if (!m_transferFinished) {
        Schedule(RUNNABLE_EVENT_RUN_AGAIN);
        return;
    }
    // If reconnection is still under way, the connection carries on without the transferred
    // sessions; only after all attempts are used does it close.
    if (State() == kTranscoderReconnectsUsed) {
        LogPrint(g_errorLog, "Close transcoder connection tsvcId: %u, tconnId: %u due to failed reconnection process",
                 m_serviceId, m_index);
        SetState(kTranscoderClosed);
        CloseNow();
    }
}

// Event 5: the manager first, then every session, the queues and the socket.
void CTranscoderConnection::CloseNow()
{
    // A second call does nothing, so every close path can call this freely.
    if (m_finalCloseDone)
        return;
    SetState(kTranscoderClosed);
    m_finalCloseDone = true;
    m_owner->OnConnectionClosed(this);
    std::map<uint32_t, SSession> sessions;
    {
        ScopedLock lock(m_registeredMutex);
        sessions.swap(m_sessionTable);
    }
    // Each session's link is closed, its create request is freed and the table's reference on the
    // link is released.
    for (auto& entry : sessions) {
        CTranscoderSessionLink* link = entry.second.link;
        RemoveFromLists(link);
        link->Close();
        STranscoderRequest* create = entry.second.create;
        m_owner->SessionRemoved(this, *create);
        create->link = nullptr;
        link->Release();
        m_owner->FreeRequest(create);
    }
    std::deque<STranscoderRequest*> requests;
    std::deque<CTranscoderSessionLink*> links;
    {
        ScopedLock lock(m_listsMutex);
        requests.insert(requests.end(), m_requests.begin(), m_requests.end());
        requests.insert(requests.end(), m_awaiting.begin(), m_awaiting.end());
        m_requests.clear();
        m_awaiting.clear();
        links.insert(links.end(), m_mediaList.begin(), m_mediaList.end());
        links.insert(links.end(), m_controlList.begin(), m_controlList.end());
        m_mediaList.clear();
        m_controlList.clear();
        // Whatever other threads queue from now on is dropped at once.
        m_listsClosed = true;
    }
    if (m_sendRequest != nullptr) {
        requests.push_back(m_sendRequest);
        m_sendRequest = nullptr;
    }
    if (m_sendChunk != nullptr) {
        m_chunks->ReleaseChunk(m_sendChunk);
        m_sendChunk = nullptr;
    }
    if (m_sendLink != nullptr) {
        links.push_back(m_sendLink);
        m_sendLink = nullptr;
    }
    // Each entry taken from a send list, and the link being sent, held one reference, so each is
    // released once.
    for (CTranscoderSessionLink* link : links)
        link->Release();
    for (STranscoderRequest* r : requests)
        DropRequest(r);
    m_payload.Release();
    uint8_t* abandoned = m_reader.TakeAbandonedPayload();
    (void)abandoned;  // it lies in m_payload, released above
    DropSocket();
    // While the epoll set still holds a registration, FinalClose waits until the set lets go;
    // m_closeWhenUnpolled records that it is owed.
    if (m_unpolling > 0) {
        m_closeWhenUnpolled = true;
        return;
    }
    FinalClose();
}

// A request that will never be sent: its session ends, its statistics
// count as failed, and the element goes back.
void CTranscoderConnection::DropRequest(STranscoderRequest* r)
{
    if (r->kind == kTranscoderRequestCreate) {
        m_owner->SessionRemoved(this, *r);
        // The request's reference on the link is released after the link is closed; a create with
        // no link yet is completed by the owner with null.
        if (r->link != nullptr) {
            r->link->Close();
            r->link->Release();
            r->link = nullptr;
        } else {
            m_owner->CompleteSession(this, r, nullptr);
        }
    } else if (r->kind == kTranscoderRequestStatistics) {
        m_owner->OnStatistics(this, r, nullptr, true);
    }
    m_owner->FreeRequest(r);
}

// This is the last step of the close; it runs only from CloseNow or once the socket has left the
// epoll set.
void CTranscoderConnection::FinalClose()
{
    LogPrint(g_accessLog, "Transcoder connection closed  tsvcId: %u, tconnId: %u, fd: %lld, rfd: %lld", m_serviceId,
             m_index, (long long)m_socket.m_registeredId, (long long)m_lastRfd);
    // The manager drops its reference.
    m_owner->OnConnectionRemoved(this);
}
