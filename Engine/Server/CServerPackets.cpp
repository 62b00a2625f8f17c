// Packets of a live source read one at a time by the host, and the server's
// list of packet readers by their source's descriptor.
#include "Engine/Server/CServer.h"
#include "Engine/StreamIO/CStreamIO.h"
#include "Engine/StreamIO/CStreamPacketsReader.h"

namespace {

// Linear search that answers the first reader whose source fd matches. The caller holds the
// readers mutex.
CStreamPacketsReader* FindReader(SListHead& readers, int64_t vfd)
{
    for (SListLink* link = readers.m_first; link != nullptr; link = link->m_next) {
        CStreamPacketsReader* reader = static_cast<CStreamPacketsReader*>(link->m_data);
        if (reader->GetSourceFd() == vfd)
            return reader;
    }
    return nullptr;
}

}  // namespace

// One reader per source fd: a second reader for an fd already listed is refused with false. The
// answer is also false when no mutex exists.
bool CServer::AddPacketReader(CStreamPacketsReader* reader)
{
    if (reader == nullptr || m_packetsReaderMutex == nullptr)
        return false;
    PalMutexLock(m_packetsReaderMutex, PAL_WAIT_FOREVER);
    const bool added = FindReader(m_packetReaders, reader->GetSourceFd()) == nullptr;
    if (added)
        ListPushBack(&reader->m_serverLink, &m_packetReaders, reader);
    PalMutexUnlock(m_packetsReaderMutex);
    return added;
}

// Only unlinks the reader. It is neither entered nor released here, and an unknown vfd is ignored.
void CServer::RemovePacketReader(int64_t vfd)
{
    if (m_packetsReaderMutex == nullptr)
        return;
    PalMutexLock(m_packetsReaderMutex, PAL_WAIT_FOREVER);
    CStreamPacketsReader* reader = FindReader(m_packetReaders, vfd);
    if (reader != nullptr)
        ListUnlink(&reader->m_serverLink, &m_packetReaders);
    PalMutexUnlock(m_packetsReaderMutex);
}

// The reader of vfd counted in as a user (so that its closer waits for the
// read), or null.
static CStreamPacketsReader* EnterReader(SPalMutex* mutex, SListHead& readers, int64_t vfd)
{
    PalMutexLock(mutex, PAL_WAIT_FOREVER);
    CStreamPacketsReader* reader = FindReader(readers, vfd);
    // Entered while the list mutex is held, so the reader found is counted in before it can be
    // unlinked.
    if (reader != nullptr)
        reader->Enter();
    PalMutexUnlock(mutex);
    return reader;
}

// Answers -2 for a null packet, and -5 when there is no reader, record or stream I/O, or the start
// fails. It answers -1 when the reader did not start in time, and otherwise the reader's Read
// result. A reader is started on the first call for a vfd.
int CServer::GetStreamPacket(int64_t vfd, SStreamPacket* packet, int32_t waitMs, int32_t keep,
                             StreamPacketCallback callback, int32_t user)
{
    if (packet == nullptr)
        return -2;
    if (m_packetsReaderMutex == nullptr)
        return -5;
    CStreamPacketsReader* reader = EnterReader(m_packetsReaderMutex, m_packetReaders, vfd);
    if (reader == nullptr) {
        SServerStreamInfo* record = FindByVirtualFd(vfd);
        if (record == nullptr)
            return -5;
        record->Lock();
        CStreamIO* io = record->streamIO;
        if (io != nullptr)
            io->AddRef();
        record->Unlock();
        record->Release();
        if (io == nullptr)
            return -5;
        // A reader that another caller made meanwhile (-1) is looked up below.
        const int started = io->StartPacketsReader();
        int waited = 0;
        // The wait happens only when this call started the reader. A -1 means another caller did,
        // so the code goes straight to the lookup.
        if (started == 0)
            waited = io->WaitPacketsReaderStarted(m_packetsReaderStartWaitMs);
        io->Release();
        if (started != 0 && started != -1)
            return -5;
        if (waited != 0)
            return -1;
        reader = EnterReader(m_packetsReaderMutex, m_packetReaders, vfd);
        if (reader == nullptr)
            return -5;
    }
    const int result = reader->Read(packet, waitMs, keep != 0, callback, user);
    // Balances the Enter, so that the reader's closer can go on.
    reader->Leave();
    return result;
}
