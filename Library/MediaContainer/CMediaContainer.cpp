/*
 * Base container bookkeeping: an atomic reference count the owner drives through AddRef and
 * DecRef, and a stream table made lazily by the subclass's CreateStreamInfo and held with one
 * reference until destruction. The optional operations default to doing nothing or failing.
 */
#include "Library/MediaContainer/CMediaContainer.h"

#include "Engine/Linux/Pal/Pal.h"
#include "Library/MediaContentInfo/CStreamInfo.h"

CMediaContainer::CMediaContainer() : m_streamInfoCreated(false), m_streamInfo(nullptr), m_refCount(0)
{
}

CMediaContainer::~CMediaContainer()
{
    if (m_streamInfo != nullptr)
        m_streamInfo->Release();
}

void CMediaContainer::GetMuxerParams(SMuxerParams&)
{
}

bool CMediaContainer::SetOutputBuffer(void*, uint32_t)
{
    return false;
}

void CMediaContainer::SetInactivityLimit(int32_t)
{
}

int32_t CMediaContainer::AddRef()
{
    return PalAtomicIncrement(&m_refCount);
}

int32_t CMediaContainer::DecRef()
{
    return PalAtomicDecrement(&m_refCount);
}

CStreamInfo* CMediaContainer::GetStreamInfo()
{
    // Created once only: a null answer is remembered too, and CreateStreamInfo is not retried.
    if (!m_streamInfoCreated)
    {
        m_streamInfo = CreateStreamInfo();
        m_streamInfoCreated = true;
    }
    if (m_streamInfo != nullptr)
        m_streamInfo->AddRef();
    return m_streamInfo;
}

void CMediaContainer::RefreshStreamInfo()
{
    CStreamInfo* info = CreateStreamInfo();
    // A failed refresh keeps the table already held.
    if (info == nullptr)
        return;
    if (m_streamInfo != nullptr)
        m_streamInfo->Release();
    m_streamInfo = info;
    m_streamInfoCreated = true;
}

void CMediaContainer::SetStreamInfo(CStreamInfo* info)
{
    if (info == nullptr)
        return;
    // AddRef comes before releasing the old table, so passing the table already held keeps it
    // alive.
    info->AddRef();
    if (m_streamInfo != nullptr)
        m_streamInfo->Release();
    m_streamInfo = info;
    m_streamInfoCreated = true;
}

CResult CMediaContainer::NotSupported()
{
    CResult result;
    result.InitCode(EResult::kFailed);
    return result;
}

int32_t IMuxer::AddRef()
{
    return PalAtomicIncrement(&m_refCount);
}
