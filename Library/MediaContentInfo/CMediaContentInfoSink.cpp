/*
 * Implements a sink's stream-table view as a thin forwarder: queries go to the wrapped source and
 * answer an empty value (0, null, MEDIA_TYPE_NONE, false) when there is none. The sink counts its
 * own references. It holds one on the source from construction or SetSource until destruction, so
 * the source outlives every sink that wraps it.
 */
#include "Library/MediaContentInfo/CMediaContentInfoSink.h"

#include "Engine/MemoryManagement/TrackedAllocation.h"

CMediaContentInfoSink::CMediaContentInfoSink(CMediaContentInfoSource* source) : m_source(source), m_refCount(1)
{
    if (m_source != nullptr)
    {
        m_source->AddRef();
        m_properties[0] = m_source->m_properties[0];
        m_properties[1] = m_source->m_properties[1];
        m_properties[2] = m_source->m_properties[2];
        // Properties 0, 1, 2 and 4 are copied from the source while 3 starts at 0; they are copied
        // only here, so SetSource leaves them as they were.
        m_properties[3] = 0;
        m_properties[4] = m_source->m_properties[4];
    }
}

CMediaContentInfoSink::~CMediaContentInfoSink()
{
    if (m_source != nullptr)
        m_source->Release();
}

void CMediaContentInfoSink::SetSource(CMediaContentInfoSource* source)
{
    // The reference on the source held before is given back, or it would
    // never be freed; the new one is taken first in case both are the same.
    if (source != nullptr)
        source->AddRef();
    CMediaContentInfoSource* previous = m_source;
    m_source = source;
    if (previous != nullptr)
        previous->Release();
}

int32_t CMediaContentInfoSink::AddRef()
{
    return PalAtomicIncrement(&m_refCount);
}

int32_t CMediaContentInfoSink::Release()
{
    const int32_t count = PalAtomicDecrement(&m_refCount);
    // The sink deletes itself when its last reference goes, and its destructor then releases the
    // source.
    if (count == 0)
        TrackedDestroy(this, TAVO_HERE);
    return count;
}

IMediaContentInfo* CMediaContentInfoSink::QueryInterface(uint32_t id)
{
    // Id 1 answers the sink itself without taking a reference; other ids are asked of the source.
    if (id == 1)
        return this;
    return m_source ? m_source->QueryInterface(id) : nullptr;
}

uint32_t CMediaContentInfoSink::GetStreamsNumber()
{
    return m_source ? m_source->GetStreamsNumber() : 0;
}

uint32_t CMediaContentInfoSink::GetStreamType(uint32_t streamIndex)
{
    return m_source ? m_source->GetStreamType(streamIndex) : MEDIA_TYPE_NONE;
}

SContentStream* CMediaContentInfoSink::GetStream(uint32_t streamIndex)
{
    return m_source ? m_source->GetStream(streamIndex) : nullptr;
}

SContentVideoStream* CMediaContentInfoSink::GetVideoStream(uint32_t streamIndex)
{
    return m_source ? m_source->GetVideoStream(streamIndex) : nullptr;
}

SContentAudioStream* CMediaContentInfoSink::GetAudioStream(uint32_t streamIndex)
{
    return m_source ? m_source->GetAudioStream(streamIndex) : nullptr;
}

int64_t CMediaContentInfoSink::GetPosition()
{
    return m_source ? m_source->GetPosition() : 0;
}

SHlsVodList* CMediaContentInfoSink::GetHlsVodList()
{
    return m_source ? m_source->GetHlsVodList() : nullptr;
}

CDASHVodList* CMediaContentInfoSink::GetDashVodList()
{
    return m_source ? m_source->GetDashVodList() : nullptr;
}

bool CMediaContentInfoSink::CreateAttachedObject(uint32_t kind, AttachedObjectFactory factory)
{
    return m_source ? m_source->CreateAttachedObject(kind, factory) : false;
}

bool CMediaContentInfoSink::SetAttachedObject(uint32_t, IAttachedObject*)
{
    // Attaching an object through the sink is refused, while CreateAttachedObject still reaches
    // the source.
    return false;
}

IAttachedObject* CMediaContentInfoSink::GetAttachedObject(uint32_t kind)
{
    return m_source ? m_source->GetAttachedObject(kind) : nullptr;
}
