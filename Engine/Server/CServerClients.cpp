// The server's client control (authorisation, kick, completion of an
// opening) and the registry, protocol and port operations that openers and
// stream I/O objects use.
#include <cstring>

#include "Engine/API/CSettings.h"
#include "Engine/API/StreamConfigs.h"
#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MediaOpener/CMediaOpener.h"
#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/MemoryManagement/ServerElements.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/Server/CServer.h"
#include "Engine/Server/ServerRecordObjects.h"
#include "Engine/StreamIO/CStreamIO.h"
#include "Library/MediaContainer/MediaContainerTypes.h"

namespace {

// Swaps the record's typeLabel for a new reference to text while holding the record's lock. The
// old buffer is released only after the unlock, so that release never runs under the record's
// lock.
void ReplaceUserName(SServerStreamInfo* record, char* text)
{
    record->Lock();
    char* old = record->typeLabel;
    record->typeLabel = SharedBufferAddRef(text);
    record->Unlock();
    SharedBufferRelease(old);
}

}  // namespace

// Returns 0 in two cases: when the record has both a stream and an I/O object, or when it has an
// opener, which is also sent the authorised event. It returns -1 for a null name, an unknown
// descriptor, a failed copy, or a record with neither.
int CServer::AuthorizeClient(int64_t vfd, const char* userName)
{
    if (userName == nullptr)
        return -1;
    // The record comes back with a reference, and every exit below releases it.
    SServerStreamInfo* record = FindByVirtualFd(vfd);
    if (record == nullptr)
        return -1;
    char* text = SharedStringDup(userName, TAVO_HERE);
    if (text == nullptr) {
        record->Release();
        return -1;
    }
    int result = -1;
    {
        // The inner scope ends the lifetime of objects before the record's own reference is
        // dropped.
        SRecordObjects objects(record);
        if (objects.stream != nullptr && objects.io != nullptr) {
            ReplaceUserName(record, text);
            objects.io->SetAuthData(text);
            result = 0;
        } else if (objects.opener != nullptr) {
            ReplaceUserName(record, text);
            // The opener is given the caller's original string, not the shared copy.
            objects.opener->SetAuthorization(userName);
            objects.opener->Schedule(OPENER_EVENT_AUTHORIZED, nullptr);
            result = 0;
        }
    }
    // This drops only the local reference from SharedStringDup; the record keeps the one it took
    // through SharedBufferAddRef.
    SharedBufferRelease(text);
    record->Release();
    return result;
}

// An I/O object takes precedence over an opener. With neither, the result is -1 and nothing is
// logged. The access log entry is written only on success with quiet equal to 0.
int CServer::KickFd(int64_t vfd, int quiet)
{
    SServerStreamInfo* record = FindByVirtualFd(vfd);
    if (record == nullptr)
        return -1;
    int result = 0;
    {
        SRecordObjects objects(record);
        if (objects.io != nullptr) {
            objects.io->SetCloseReason(STREAM_IO_REASON_KICKED);
            objects.io->Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
        } else if (objects.opener != nullptr) {
            objects.opener->SetCloseReason(OPENER_REASON_KICKED);
            objects.opener->Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
        } else {
            result = -1;
        }
        if (result == 0 && quiet == 0)
            LogPrint(g_accessLog, "Plugin kicked the user fd:%lld rfd:%lld", (long long)record->vfd,
                     (long long)record->rfd);
    }
    record->Release();
    return result;
}

int CServer::KickFdHook(CServer* server, int64_t vfd, int quiet)
{
    // The server may be null; that case yields -1 instead of a call.
    return server != nullptr ? server->KickFd(vfd, quiet) : -1;
}

int CServer::CompleteOpen(int64_t vfd)
{
    SServerStreamInfo* record = FindByVirtualFd(vfd);
    if (record == nullptr)
        return -1;
    int result = 0;
    {
        SRecordObjects objects(record);
        // The opener is preferred here. An I/O object receives the same
        // OPENER_EVENT_OPEN_COMPLETED event.
        if (objects.opener != nullptr)
            objects.opener->Schedule(OPENER_EVENT_OPEN_COMPLETED, nullptr);
        else if (objects.io != nullptr)
            objects.io->Schedule(OPENER_EVENT_OPEN_COMPLETED, nullptr);
        else
            result = -1;
    }
    record->Release();
    return result;
}

// Yields a referenced record, or null when a name is null, the name is unknown, or its record is
// closing. The reference is taken under the streams lock, so the record cannot leave the registry
// between the lookup and the AddRef.
SServerStreamInfo* CServer::FindByName(const char* application, const char* stream)
{
    if (application == nullptr || stream == nullptr)
        return nullptr;
    LockStreams();
    SServerStreamInfo* record = m_streams.FindByName(application, stream);
    if (record != nullptr && IsClosing(record))
        record = nullptr;
    if (record != nullptr)
        record->AddRef();
    UnlockStreams();
    return record;
}

CMediaStream* CServer::FindPublishedStream(const char* application, const char* stream)
{
    SServerStreamInfo* record = FindByName(application, stream);
    if (record == nullptr)
        return nullptr;
    // The stream's reference is taken under the record's lock; the caller must release the
    // returned stream.
    record->Lock();
    CMediaStream* published = record->stream;
    if (published != nullptr)
        published->AddRef();
    record->Unlock();
    record->Release();
    return published;
}

// Returns 0 when record is null. It also returns 0 when another record holds the name; then record
// is not registered, and *existing, if asked for, receives a referenced holder. Returns 1 once
// record is added with its own reference and old is detached.
int CServer::RegisterPublishedStream(SServerStreamInfo* old, SServerStreamInfo* record, const char* application,
                                     const char* stream, bool replace, SServerStreamInfo** existing)
{
    if (existing != nullptr)
        *existing = nullptr;
    if (record == nullptr)
        return 0;
    LockStreams();
    if (application != nullptr && stream != nullptr) {
        SServerStreamInfo* holder = m_streams.FindByName(application, stream);
        if (holder != nullptr && holder != record) {
            // With replace, the holder is flagged and re-added after the flag change, unless it is
            // closing. The caller still gets 0 and the holder.
            if (replace) {
                holder->replaced = true;
                holder->noNameIndex = true;
                bool walking = IsClosing(holder);
                if (!walking) {
                    m_streams.Remove(holder);
                    m_streams.Add(holder);
                }
            }
            if (existing != nullptr) {
                holder->AddRef();
                *existing = holder;
            }
            UnlockStreams();
            return 0;
        }
    }
    bool releaseOld = false;
    // Old is handled only while it is linked into the registry and not already closing.
    if (old != nullptr && old->allNode.list != nullptr && !IsClosing(old)) {
        // While walkers iterate the registry, old is queued on the closing list instead of being
        // removed under them. Only a direct removal drops the registry's reference below.
        if (m_streamWalkers > 0) {
            old->serverNodes[0].record = old;
            m_closingStreams.Append(&old->serverNodes[0]);
        } else {
            m_streams.Remove(old);
            releaseOld = true;
        }
    }
    record->AddRef();
    m_streams.Add(record);
    UnlockStreams();
    // Old's object pointers are cleared outside the streams lock, even when its removal was
    // deferred.
    if (old != nullptr) {
        old->Lock();
        old->streamIO = nullptr;
        old->stream = nullptr;
        old->opener = nullptr;
        old->Unlock();
        if (releaseOld)
            old->Release();
    }
    return 1;
}

bool CServer::CheckProtocolRestrictions(uint32_t containerId, bool secure, int32_t transport, int64_t vfd)
{
    const int32_t allowed = m_settings->allowedProtocols;
    const int32_t secureOnly = m_settings->secureConnectionProtocols;
    // -1 means unrestricted for either setting. Example: allowed=-1, secureOnly=4, bit=4 passes
    // over a secure connection. Over a plain one it fails, and is logged because bit is not -1.
    if (allowed == -1 && secureOnly == -1)
        return true;
    const int32_t bit = GetProtocolFlag(containerId, transport);
    if (bit != -1) {
        if (allowed != -1 && (allowed & bit) != 0)
            return true;
        if (secure && secureOnly != -1 && (secureOnly & bit) != 0)
            return true;
    }
    // When the flag is unknown but allowed is set, or the connection is secure, the refusal is not
    // logged.
    if (bit != -1 || (allowed == -1 && !secure))
        LogPrint(g_accessLog, "Stream fd:%lld (container type %u) failed to pass protocol restriction check",
                 (long long)vfd, containerId);
    return false;
}

bool CServer::IsPushAllowed() const
{
    return m_settings != nullptr && m_settings->pushToTavoAllowed != 0;
}

int32_t CServer::AllocUdpPortPair()
{
    PalMutexLock(m_udpPortMapMutex, PAL_WAIT_FOREVER);
    int32_t port = 0;
    // Example: first=10000, count=6 gives last=10005. Allocating from 10000 marks 10000 and 10001,
    // then the scan finds 10002 as the next free start. With no free pair left, m_udpNextFree
    // becomes -1.
    const int32_t last = m_udpFirst + m_udpCount - 1;
    // The bound next < last guarantees that port+1 is still inside the map. A return of 0 means no
    // pair.
    if (m_udpPortMap != nullptr && m_udpNextFree > 0 && m_udpNextFree >= m_udpFirst && m_udpNextFree < last) {
        port = m_udpNextFree;
        m_udpPortMap[port - m_udpFirst] = 1;
        m_udpPortMap[port + 1 - m_udpFirst] = 1;
        m_udpNextFree = -1;
        for (int32_t next = port + 2; next + 1 <= last; next += 2) {
            if (m_udpPortMap[next - m_udpFirst] == 0 && m_udpPortMap[next + 1 - m_udpFirst] == 0) {
                m_udpNextFree = next;
                break;
            }
        }
    }
    PalMutexUnlock(m_udpPortMapMutex);
    return port;
}

void CServer::ReleaseUdpPortPair(int32_t port)
{
    PalMutexLock(m_udpPortMapMutex, PAL_WAIT_FOREVER);
    const int32_t last = m_udpFirst + m_udpCount - 1;
    if (m_udpPortMap != nullptr && port >= m_udpFirst && port < last) {
        m_udpPortMap[port - m_udpFirst] = 0;
        m_udpPortMap[port + 1 - m_udpFirst] = 0;
        // The forward-only scan in AllocUdpPortPair relies on the hint being the lowest known free
        // start, or on it being reset when none was known.
        if (port < m_udpNextFree || m_udpNextFree <= 0)
            m_udpNextFree = port;
    }
    PalMutexUnlock(m_udpPortMapMutex);
}

int CServer::ScheduleDelayedRead(SServerFilePollFdData* data, int32_t delayMs)
{
    if (data == nullptr)
        return 0;
    // Only the caller that flips the flag from 0 schedules a read; later calls return until it is
    // cleared again.
    if (PalAtomicExchange(reinterpret_cast<volatile int32_t*>(&data->m_pendingRead), 1) != 0)
        return 0;
    uint64_t now = GetMonotonicTimeMs();
    // A zero or negative delay schedules for now. The result is always 0.
    m_socketWheel.Add(now + (delayMs > 0 ? static_cast<uint64_t>(delayMs) : 0), data, data->m_readDelay);
    return 0;
}

CSettings* CServer::GetStreamSettings(const char* stream)
{
    CSettings* own = stream != nullptr ? StreamConfigFind(stream) : nullptr;
    // A stream's own settings win; otherwise the server-wide settings are used.
    return own != nullptr ? own : m_settings;
}
