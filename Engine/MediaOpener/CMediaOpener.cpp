#include "Engine/MediaOpener/CMediaOpener.h"

#include <new>

#include "Engine/Http/CHlsFile.h"
#include "Engine/MemoryManagement/ServerElements.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/Server/CServer.h"

CMediaOpener::CMediaOpener(CServer* server)
    : CRunnable(server != nullptr ? server->GetThreadPool() : nullptr, OPEN_GROUP, false), m_server(server),
      m_record(nullptr), m_file(nullptr), m_mutex(nullptr), m_closed(false)
{
    m_mutex = PalMutexCreate(&m_mutexStorage, "CMediaOpener::m_mutex");
}

CMediaOpener::~CMediaOpener()
{
    if (m_record != nullptr)
        m_record->Release();
    if (m_file != nullptr)
        m_file->Release();
    if (m_mutex != nullptr)
        PalMutexDelete(m_mutex);
}

void CMediaOpener::Destroy()
{
    TrackedDestroy(this, TAVO_HERE);
}

bool CMediaOpener::OpenIncoming(SServerStreamInfo* record, int64_t socket, int64_t vfd, const char*, int32_t port,
                                const char*, uint32_t)
{
    if (m_mutex == nullptr || record == nullptr || (port != -10000 && port != -10001))
        return false;
    void* memory = TrackedNewArrayNothrow(sizeof(CHlsFile), TAVO_HERE);
    if (memory == nullptr)
        return false;
    CHlsFile* file = new (memory) CHlsFile();
    file->Init(socket, vfd);
    file->SetOwner(this);
    m_file = file;
    record->AddRef();
    m_record = record;
    return true;
}

CFile* CMediaOpener::GetFile()
{
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    CFile* file = m_file;
    if (file != nullptr)
        file->AddRef();
    PalMutexUnlock(m_mutex);
    return file;
}

CResult CMediaOpener::Run(int eventKind)
{
    if (m_closed || (eventKind != 0 && eventKind != 23))
        return CResult();
    CFile* file = GetFile();
    if (file == nullptr)
        return CResult();
    if (file->IsDataAvailable() != 0)
    {
        CBuffer request = file->Read(0);
        request.Release();
        LogPrint(g_errorLog, "No HTTP sink can serve fd:%lld %s", static_cast<long long>(m_record->vfd),
                 m_record->key != nullptr ? m_record->key : "");
        file->Release();
        Close();
        return CResult();
    }
    file->Release();
    return CResult();
}

void CMediaOpener::Close()
{
    m_closed = true;
    SServerStreamInfo* record = m_record;
    record->Lock();
    const bool held = record->opener == this;
    record->opener = nullptr;
    record->Unlock();
    m_server->UnregisterStreamIO(record);
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    CHlsFile* file = m_file;
    m_file = nullptr;
    PalMutexUnlock(m_mutex);
    // The file is released, not closed: its last release answers the
    // requests that wait on it.
    if (file != nullptr)
        file->Release();
    m_record = nullptr;
    record->Release();
    if (held)
        Release();
}
