// Timers of stream I/O objects (authorisation, slow-sink tick, inactivity)
// and the metrics they report to the host.
#include <cstring>

#include "Engine/API/CCallbackDispatcher.h"
#include "Engine/API/CSettings.h"
#include "Engine/Linux/FileIO/CFile.h"
#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MemoryManagement/Lists/CMediaChunksQueue.h"
#include "Engine/MemoryManagement/ServerElements.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/StreamIO/CStreamIO.h"
#include "Library/MediaContainer/MediaContainerTypes.h"
#include "Library/MediaContainer/ContainerKinds.h"

namespace {

// Period of the slow-sink check, which OnTimer re-arms with the same period after every check.
const uint64_t kSlowSinkPeriodMs = 500;

// The peer address of a file, at most size - 1 characters.
void PeerAddress(CFile* file, char* buffer, size_t size)
{
    // A name of "n/a" becomes an empty string, so log lines never carry that placeholder as an
    // address.
    file->GetName(buffer, size);
    if (strcmp(buffer, "n/a") == 0)
        buffer[0] = 0;
}

}  // namespace

// ---------------------------------------------------------------- timers

void CStreamIO::StartTimers()
{
    // Without settings no timer is armed, so the object then never times out on authorisation or
    // inactivity.
    CSettings* settings = m_server->GetConfig();
    if (settings == nullptr)
        return;
    const uint64_t now = GetMonotonicTimeMs();
    // One event record serves all three timers: only its first word, the timer kind, changes, and
    // OnTimer switches on it. The slots are fixed: m_timers[0] authorisation, [1] slow sink, [2]
    // inactivity.
    SEventData data = {};
    // The authorisation deadline counts from m_openTime rather than now, so time spent before the
    // timers start is charged against it.
    if (m_authData == nullptr && m_openTimeSet) {
        data.m_words[0] = STREAM_IO_TIMER_AUTH;
        m_server->AddTimer(static_cast<uint64_t>(m_openTime) + static_cast<uint64_t>(settings->authTimeoutMs),
                           m_timers[0], &data);
    }
    if (m_direction == STREAM_IO_OUTPUT && m_virtualFd <= 0) {
        data.m_words[0] = STREAM_IO_TIMER_SLOW_SINK;
        m_server->AddTimer(now + kSlowSinkPeriodMs, m_timers[1], &data);
    }
    // The inactivity timeout depends on what backs the object. A file uses the source timeout for
    // inputs, transcodeTimeout on the transcode port and the plain timeout otherwise. A
    // transcoding input uses the plain timeout, and a virtual fd picks by direction.
    int32_t timeout = 0;
    if (m_file != nullptr) {
        if (m_direction == STREAM_IO_INPUT)
            timeout = settings->sourceInactiveTimeoutMs;
        else if (m_file->GetPort() == settings->transcodePort)
            timeout = settings->transcodeTimeout;
        else
            timeout = settings->inactiveTimeoutMs;
    } else if (m_transcoding != 0) {
        timeout = m_direction == STREAM_IO_INPUT ? settings->inactiveTimeoutMs : 0;
    } else if (m_virtualFd > 0) {
        timeout = m_direction == STREAM_IO_INPUT ? settings->sourceInactiveTimeoutMs : settings->inactiveTimeoutMs;
    }
    // A zero or negative timeout, including no match above, leaves the inactivity timer unarmed.
    if (timeout > 0) {
        data.m_words[0] = STREAM_IO_TIMER_INACTIVITY;
        m_server->AddTimer(now + static_cast<uint64_t>(timeout), m_timers[2], &data);
    }
}

void CStreamIO::CancelTimers()
{
    for (SServerTimerContext& timer : m_timers)
        m_server->CancelTimer(timer);
}

int64_t CStreamIO::SlowSinkFill()
{
    // The fill of the input queue's peak in percent of its limit; -1 when
    // there is nothing to measure (a limit of 0 measures nothing).
    int64_t fill = -1;
    PalMutexLock(m_queueLock, PAL_WAIT_FOREVER);
    // Only file-backed outputs with an input queue are measured, so any result of 0 or more
    // implies m_file is set, which CheckSlowSink relies on.
    if (m_direction == STREAM_IO_OUTPUT && m_inputQueue != nullptr && m_file != nullptr) {
        uint32_t peak = m_inputQueue->TakePeakDuration();
        uint32_t limit = m_inputQueue->GetDurationLimit();
        // The product is taken in 64 bits. For example, a peak of 750 against a limit of 1000
        // gives 75, and a peak above the limit gives more than 100.
        if (limit != 0)
            fill = static_cast<int64_t>(static_cast<uint64_t>(peak) * 100u / limit);
    }
    PalMutexUnlock(m_queueLock);
    return fill;
}

void CStreamIO::CheckSlowSink()
{
    int64_t fill = SlowSinkFill();
    CSettings* settings = m_server->GetConfig();
    // The callback fires on every tick at or above the threshold, not only on crossing it.
    if (fill >= 0 && settings != nullptr && fill >= settings->slowSinkThreshold && m_callbacks != nullptr)
        PostCallback(m_callbacks, CALLBACK_SLOW_SINK, m_file->GetRfd(), static_cast<int>(fill));
}

void CStreamIO::OnTimer(const SEventData* data, bool& closing)
{
    if (data == nullptr)
        return;
    CSettings* settings = m_server->GetConfig();
    if (settings == nullptr)
        return;
    // The re-armed timer keeps the kind word that fired, so it returns to the same case next time.
    SEventData rearm = {};
    rearm.m_words[0] = data->m_words[0];
    int32_t reason = 0;
    switch (data->m_words[0]) {
    case STREAM_IO_TIMER_SLOW_SINK:
        CheckSlowSink();
        m_server->AddTimer(GetMonotonicTimeMs() + kSlowSinkPeriodMs, m_timers[1], &rearm);
        return;
    case STREAM_IO_TIMER_INACTIVITY: {
        const int64_t fd = GetFd();
        const int64_t rfd = GetRfd();
        // Transcoder connections are judged by use during the last period: inputs by the sticky
        // used flag or a nonzero use count, outputs by bytes read. Both markers are reset so the
        // next period must show fresh use.
        if (m_file != nullptr && m_file->GetPort() == settings->transcodePort) {
            bool used;
            if (m_direction == STREAM_IO_INPUT) {
                PalMutexLock(m_lock, PAL_WAIT_FOREVER);
                used = m_transcoderUsed || m_transcoderUseCount != 0;
                m_transcoderUsed = false;
                PalMutexUnlock(m_lock);
            } else {
                used = m_activityBytes != 0;
                m_activityBytes = 0;
            }
            if (used) {
                m_server->AddTimer(GetMonotonicTimeMs() + static_cast<uint64_t>(settings->transcodeTimeout),
                                   m_timers[2], &rearm);
                return;
            }
            if (m_direction == STREAM_IO_INPUT)
                LogPrint(g_accessLog, "Transcoder fd:%lld rfd:%lld unused and closed", (long long)fd, (long long)rfd);
            else
                LogPrint(g_accessLog, "Transcoder fd:%lld rfd:%lld disconnected due to inactivity timeout",
                         (long long)fd, (long long)rfd);
        } else if (m_activityBytes > 0) {
            // Activity since the last tick clears the counter and grants another period; a timeout
            // of 0 here leaves the timer unarmed without closing.
            m_activityBytes = 0;
            int32_t timeout =
                m_direction == STREAM_IO_INPUT ? settings->sourceInactiveTimeoutMs : settings->inactiveTimeoutMs;
            if (timeout > 0)
                m_server->AddTimer(GetMonotonicTimeMs() + static_cast<uint64_t>(timeout), m_timers[2], &rearm);
            return;
        } else if (m_file != nullptr) {
            char address[41];
            PeerAddress(m_file, address, sizeof(address));
            if (m_file->GetPort() == -10000 || m_file->GetPort() == -10001)
                LogPrint(g_accessLog, "HTTP stream fd:%lld rfd:%lld %s closed due to player inactivity",
                         (long long)fd, (long long)rfd, address);
            else
                LogPrint(g_accessLog, "%s fd:%lld rfd:%lld %s disconnected due to inactivity timeout",
                         m_direction == STREAM_IO_INPUT ? "Source" : "Sink", (long long)fd, (long long)rfd, address);
        } else if (m_transcoding == 0 && m_virtualFd > 0) {
            LogPrint(g_accessLog, "%s fd:%lld disconnected due to inactivity timeout",
                     m_direction == STREAM_IO_INPUT ? "Source" : "Sink", (long long)m_virtualFd);
        } else if (m_transcoding != 0 && m_direction == STREAM_IO_INPUT) {
            LogPrint(g_accessLog, "Transcoder source fd:%lld disconnected due to inactivity timeout",
                     (long long)m_transcoderSourceId);
        }
        // Every inactivity path reaching here closes the object, including a transcoding output
        // without a file, which logs nothing.
        reason = STREAM_IO_REASON_INACTIVITY;
        break;
    }
    case STREAM_IO_TIMER_AUTH: {
        PalMutexLock(m_lock, PAL_WAIT_FOREVER);
        bool authorised = m_authData != nullptr;
        PalMutexUnlock(m_lock);
        // Authorisation that arrived before the deadline makes this a no-op, and the timer is not
        // re-armed.
        if (authorised)
            return;
        if (m_file != nullptr) {
            char address[41];
            PeerAddress(m_file, address, sizeof(address));
            LogPrint(g_errorLog, "Client %s  fd:%lld rfd:%lld  disconnected due to authorization timeout", address,
                     (long long)GetFd(), (long long)GetRfd());
        }
        reason = STREAM_IO_REASON_AUTH_TIMEOUT;
        break;
    }
    default:
        return;
    }
    // The reason is stored before the end event is scheduled so the end handler can read it;
    // closing tells HandleTimerEvent's caller the object is ending.
    SetCloseReason(reason);
    Schedule(RUNNABLE_EVENT_END, nullptr);
    closing = true;
}

bool CStreamIO::HandleTimerEvent(const SEventData* data)
{
    bool closing = false;
    OnTimer(data, closing);
    return closing;
}

// ---------------------------------------------------------------- metrics

void CStreamIO::AddDroppedBytes(int64_t bytes)
{
    m_droppedBytes += bytes;
}

void CStreamIO::AddReadBytes(int64_t bytes)
{
    // Read bytes feed both the metrics total, cleared by TakeMetrics, and the inactivity marker,
    // cleared by the inactivity timer.
    m_readBytes += bytes;
    m_activityBytes += bytes;
}

void CStreamIO::MarkTranscoderUsed(int32_t count)
{
    PalMutexLock(m_lock, PAL_WAIT_FOREVER);
    // The count is stored as given, but the used flag is only ever set here, so a use that starts
    // and ends within one inactivity period still keeps a transcoder input alive.
    m_transcoderUseCount = count;
    if (count != 0)
        m_transcoderUsed = true;
    PalMutexUnlock(m_lock);
}

void CStreamIO::UpdateMetrics()
{
    if (m_stream == nullptr || m_metricsEnabled == 0 || m_lastChunkTime == -1)
        return;
    if (m_lastReportTime == -1) {
        // The first chunk only sets the baseline, so the first report covers a full period.
        m_lastReportTime = m_lastChunkTime;
        return;
    }
    CSettings* settings = m_server->GetConfig();
    // Without settings the period is 10 s. With metricsCollectPeriodSec 10, a report time of 1000
    // and a chunk time of 12001, the gap of 11001 ms exceeds 10000, so metrics are collected.
    int64_t period = settings != nullptr ? static_cast<int64_t>(settings->metricsCollectPeriodSec) * 1000 : 10000;
    if (m_lastChunkTime - m_lastReportTime > period)
        CollectMetrics();
}

void CStreamIO::TakeMetrics(int64_t& elapsedMs, int64_t& readBytes, int64_t& droppedBytes)
{
    elapsedMs = m_lastChunkTime - m_lastReportTime;
    readBytes = m_readBytes;
    droppedBytes = m_droppedBytes;
    m_readBytes = 0;
    m_droppedBytes = 0;
    m_lastReportTime = m_lastChunkTime;
}

void CStreamIO::CollectMetrics()
{
    // The auth text is a shared buffer this method releases on every path.
    char* text = GetAuthData();
    if (text == nullptr)
        return;
    int64_t elapsed, readBytes, dropped;
    // The counters are consumed here even when no callback is posted below, so those bytes are
    // never reported.
    TakeMetrics(elapsed, readBytes, dropped);
    if (elapsed == 0 || m_callbacks == nullptr) {
        SharedBufferRelease(text);
        return;
    }
    int directionClass, protocolClass;
    // A transcoder source reports class 4 for both and no drops. A transcoder link reports only
    // elapsed time as an output, and skips inputs and the text "transcoder".
    if (m_transcoderSourceId > 0) {
        directionClass = protocolClass = 4;
        dropped = 0;
    } else if (m_transcoderLink != 0) {
        if (m_direction != STREAM_IO_OUTPUT || strcmp(text, "transcoder") == 0) {
            SharedBufferRelease(text);
            return;
        }
        directionClass = 4;
        protocolClass = 0;
        readBytes = dropped = 0;
    } else {
        // Otherwise the direction class is 0 for inputs, 1 for flow-controlled outputs (reported
        // without drops), 2 for muxers or file-backed objects and 3 for the rest.
        if (m_direction == STREAM_IO_INPUT) {
            directionClass = 0;
        } else if (m_direction == STREAM_IO_OUTPUT && m_flowControlled != 0) {
            directionClass = 1;
            dropped = 0;
        } else if (m_direction == STREAM_IO_MUXER || m_file != nullptr) {
            directionClass = 2;
        } else {
            directionClass = 3;
        }
        // The protocol class is 0 for RTMP, 3 for live DASH, 5 for RTSP and 1 otherwise; an output
        // without a file overrides it with 2.
        const EContainerProtocol protocol = ContainerProtocolOf(m_containerId);
        if (protocol == EContainerProtocol::kRtmp)
            protocolClass = 0;
        else if (protocol == EContainerProtocol::kDash && ContainerKindOf(m_containerId).live)
            protocolClass = 3;
        else if (protocol == EContainerProtocol::kRtsp)
            protocolClass = 5;
        else
            protocolClass = 1;
        if (m_direction == STREAM_IO_OUTPUT && m_file == nullptr)
            protocolClass = 2;
    }
    PostCallback(m_callbacks, CALLBACK_METRICS_UPDATE, text, directionClass, protocolClass, elapsed, readBytes,
                 static_cast<int>(static_cast<uint32_t>(dropped)));
    SharedBufferRelease(text);
}
