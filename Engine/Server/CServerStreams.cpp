// The registry operations of the server used by openers and stream I/O
// objects, and the walkers: while a walk runs, records that leave the
// registry wait on the closing list and are removed by the last walker.
#include "Engine/Server/CServer.h"

bool CServer::IsClosing(const SServerStreamInfo* record) const
{
    // A record counts as closing while its first server node sits on the closing list.
    // UnregisterStreamIO puts it there only while walkers are running.
    return record->serverNodes[0].list == &m_closingStreams;
}

SServerStreamInfo* CServer::FindByVirtualFd(int64_t vfd)
{
    // Descriptors at or below 0 are never looked up.
    if (vfd <= 0)
        return nullptr;
    LockStreams();
    SServerStreamInfo* record = m_streams.FindByFd(vfd);
    // A closing record is left out, so no new user picks it up while it waits for the last walker.
    // A record that is found comes back with a reference that the caller must release.
    if (record != nullptr && IsClosing(record))
        record = nullptr;
    if (record != nullptr)
        record->AddRef();
    UnlockStreams();
    return record;
}

void CServer::RegisterStream(SServerStreamInfo* record)
{
    if (record == nullptr)
        return;
    record->AddRef();
    LockStreams();
    m_streams.Add(record);
    UnlockStreams();
}

bool CServer::RegisterStreamUnlessStopping(SServerStreamInfo* record)
{
    if (record == nullptr)
        return false;
    LockStreams();
    const bool refused = m_registryClosing;
    if (!refused) {
        record->AddRef();
        m_streams.Add(record);
    }
    UnlockStreams();
    return !refused;
}

void CServer::UnregisterStreamIO(SServerStreamInfo* record)
{
    if (record == nullptr)
        return;
    LockStreams();
    // If the record is not registered or is already parked, a repeated call does nothing, so the
    // registry's reference is dropped only once.
    if (record->allNode.list == nullptr || IsClosing(record)) {
        UnlockStreams();
        return;
    }
    bool release = true;
    // While a walk runs, the record stays in m_streams because a walker may be on it. The
    // registry's reference is then kept until the last LeaveStreamWalker removes the record.
    if (m_streamWalkers > 0) {
        record->serverNodes[0].record = record;
        m_closingStreams.Append(&record->serverNodes[0]);
        release = false;
    } else {
        m_streams.Remove(record);
    }
    UnlockStreams();
    // The object pointers are cleared under the record's own lock, after the streams lock has been
    // dropped.
    record->Lock();
    record->streamIO = nullptr;
    record->stream = nullptr;
    record->opener = nullptr;
    record->Unlock();
    if (release)
        record->Release();
}

void CServer::EnterStreamWalker()
{
    LockStreams();
    m_streamWalkers++;
    UnlockStreams();
}

void CServer::LeaveStreamWalker()
{
    SServerNodeList done;
    done.Clear();
    LockStreams();
    // Only the last walker drains the closing list. Records are removed from m_streams under the
    // lock, and their references are released after it.
    if (--m_streamWalkers == 0) {
        while (SServerListNode* node = m_closingStreams.first) {
            m_closingStreams.Remove(node);
            SServerStreamInfo* record = static_cast<SServerStreamInfo*>(node->record);
            m_streams.Remove(record);
            done.Append(node);
        }
    }
    UnlockStreams();
    while (SServerListNode* node = done.first) {
        done.Remove(node);
        static_cast<SServerStreamInfo*>(node->record)->Release();
    }
}
