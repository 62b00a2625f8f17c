/*
 * Keeps a reference-counted stream table. The table owns copies of up to
 * MEDIA_CONTENT_INFO_MAX_STREAMS stream records with their codec bytes, one attached object
 * guarded by a mutex, and optional HLS and DASH VOD lists that are freed through the functions
 * handed in with them. Records enter only through AddStream, which CreateReplacing also uses to
 * clone another table with one record swapped. The Get methods read records back by index and
 * answer null or MEDIA_TYPE_NONE outside the table. The last Release destroys the table, which
 * frees every record and its extradata, drops the attached object and frees both lists.
 */
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"

#include "Library/Util/MediaLog.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"

#include <cstring>

CMediaContentInfoSource::CMediaContentInfoSource()
    : m_streams{}, m_streamsNumber(0), m_refCount(1), m_attachedObject(nullptr), m_position(0),
      m_hlsVodList(nullptr), m_dashVodList(nullptr), m_hlsVodListRelease(nullptr), m_dashVodListRelease(nullptr)
{
    // The mutex guards only m_attachedObject. m_refCount starts at 1, so the creator holds the
    // first reference.
    PalMutexCreate(&m_mutex, nullptr);
}

CMediaContentInfoSource::~CMediaContentInfoSource()
{
    for (uint32_t i = 0; i < m_streamsNumber; ++i)
    {
        // A record added without copyExtraData holds the caller's array, and it is deleted here
        // too.
        TrackedDeleteArray(m_streams[i]->extradata, TAVO_HERE);
        TrackedDeleteArray(m_streams[i], TAVO_HERE);
        m_streams[i] = nullptr;
    }
    m_streamsNumber = 0;
    PalMutexDelete(&m_mutex);
    if (m_attachedObject != nullptr)
        m_attachedObject->Release();
    // The VOD lists are built by the file source, which hands their release
    // over with them; this table never creates them.
    SetHlsVodList(nullptr, nullptr);
    SetDashVodList(nullptr, nullptr);
}

void CMediaContentInfoSource::SetHlsVodList(SHlsVodList* list, void (*release)(SHlsVodList*))
{
    // The old list is freed only when it came with a release function and the new pointer differs.
    // Setting the same list again keeps it alive while taking the new function. Passing (nullptr,
    // nullptr) frees the current list and clears both fields.
    if (m_hlsVodList != nullptr && m_hlsVodListRelease != nullptr && m_hlsVodList != list)
        m_hlsVodListRelease(m_hlsVodList);
    m_hlsVodList = list;
    m_hlsVodListRelease = release;
}

void CMediaContentInfoSource::SetDashVodList(CDASHVodList* list, void (*release)(CDASHVodList*))
{
    if (m_dashVodList != nullptr && m_dashVodListRelease != nullptr && m_dashVodList != list)
        m_dashVodListRelease(m_dashVodList);
    m_dashVodList = list;
    m_dashVodListRelease = release;
}

int32_t CMediaContentInfoSource::AddRef()
{
    return PalAtomicIncrement(&m_refCount);
}

int32_t CMediaContentInfoSource::Release()
{
    // PalAtomicDecrement returns the new count. At 0 the table destroys itself, so a caller must
    // not touch it after that.
    const int32_t count = PalAtomicDecrement(&m_refCount);
    if (count == 0)
        TrackedDestroy(this, TAVO_HERE);
    return count;
}

IMediaContentInfo* CMediaContentInfoSource::QueryInterface(uint32_t id)
{
    // Only id 1 is answered, and it returns this table without taking a reference.
    return id == 1 ? this : nullptr;
}

uint32_t CMediaContentInfoSource::GetStreamType(uint32_t streamIndex)
{
    MEDIA_STRONG_ASSERT(streamIndex < m_streamsNumber);
    // The index is checked again after the assert, so an out-of-range lookup answers
    // MEDIA_TYPE_NONE instead of reading past m_streamsNumber.
    if (streamIndex >= m_streamsNumber)
        return MEDIA_TYPE_NONE;
    return m_streams[streamIndex]->mediaType;
}

SContentStream* CMediaContentInfoSource::GetStream(uint32_t streamIndex)
{
    MEDIA_STRONG_ASSERT(streamIndex < m_streamsNumber);
    if (streamIndex >= m_streamsNumber)
        return nullptr;
    return m_streams[streamIndex];
}

SContentVideoStream* CMediaContentInfoSource::GetVideoStream(uint32_t streamIndex)
{
    MEDIA_STRONG_ASSERT((streamIndex < m_streamsNumber) && (m_streams[streamIndex]->mediaType == MEDIA_TYPE_VIDEO));
    // The type is checked before the cast. A video record was allocated at no less than
    // sizeof(SContentVideoStream).
    if (streamIndex >= m_streamsNumber || m_streams[streamIndex]->mediaType != MEDIA_TYPE_VIDEO)
        return nullptr;
    return static_cast<SContentVideoStream*>(m_streams[streamIndex]);
}

SContentAudioStream* CMediaContentInfoSource::GetAudioStream(uint32_t streamIndex)
{
    MEDIA_STRONG_ASSERT((streamIndex < m_streamsNumber) && (m_streams[streamIndex]->mediaType == MEDIA_TYPE_AUDIO));
    if (streamIndex >= m_streamsNumber || m_streams[streamIndex]->mediaType != MEDIA_TYPE_AUDIO)
        return nullptr;
    return static_cast<SContentAudioStream*>(m_streams[streamIndex]);
}

CMediaContentInfoSource* CMediaContentInfoSource::CreateReplacing(IMediaContentInfo& from, uint32_t index,
                                                                  const SContentStream& replacement)
{
    CMediaContentInfoSource* table = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
    bool ok = table != nullptr;
    // The copy stops at the first failure. Record i == index is taken from replacement. With
    // copyExtraData true, the new table owns fresh copies of every codec array. An index past the
    // end replaces nothing and gives a plain copy.
    for (uint32_t i = 0; ok && i < from.GetStreamsNumber(); ++i)
    {
        const SContentStream* stream = i == index ? &replacement : from.GetStream(i);
        ok = stream != nullptr && table->AddStream(*stream, true);
    }
    if (!ok)
    {
        if (table != nullptr)
            table->Release();
        return nullptr;
    }
    memcpy(table->m_properties, from.m_properties, sizeof(table->m_properties));
    table->SetPosition(from.GetPosition());
    return table;
}

bool CMediaContentInfoSource::AddStream(const SContentStream& stream, bool copyExtraData)
{
    MEDIA_STRONG_ASSERT(m_streamsNumber < MEDIA_CONTENT_INFO_MAX_STREAMS);
    if (m_streamsNumber >= MEDIA_CONTENT_INFO_MAX_STREAMS)
        return false;
    // This is how many bytes are copied from stream. For example, H.264 video copies
    // sizeof(SContentH264Stream), so the caller's object must really be that derived type.
    const uint32_t size = ContentStreamRecordSize(stream);
    if (size == 0)
    {
        MediaStrongAssertFailed("0", TavoRelativeSourcePath(__FILE__), __LINE__);
        return false;
    }
    void* memory = nullptr;
    memory = TrackedNewArrayNothrow(size, TAVO_HERE);
    if (memory == nullptr)
        return false;
    // The copy takes the caller's extradata pointer too. Without copyExtraData, the table now owns
    // that array.
    memcpy(memory, &stream, size);
    SContentStream* copy = static_cast<SContentStream*>(memory);
    if (copyExtraData && stream.extradata != nullptr)
    {
        void* bytes = nullptr;
        bytes = TrackedNewArrayNothrow(stream.extradataSize, TAVO_HERE);
        // A null result for extradataSize 0 is not a failure; the record then gets a null
        // extradata.
        if (bytes == nullptr && stream.extradataSize != 0)
        {
            TrackedDeleteArray(memory, TAVO_HERE);
            return false;
        }
        if (bytes != nullptr)
            memcpy(bytes, stream.extradata, stream.extradataSize);
        copy->extradata = static_cast<uint8_t*>(bytes);
    }
    // The record is stored only after every allocation succeeded, so m_streamsNumber never counts
    // a half-built record.
    m_streams[m_streamsNumber++] = copy;
    return true;
}

bool CMediaContentInfoSource::CreateAttachedObject(uint32_t kind, AttachedObjectFactory factory)
{
    if (kind != 0)
        return false;
    PalMutexLock(&m_mutex, PAL_WAIT_FOREVER);
    // The factory runs under the mutex and only while nothing is attached. Its returned reference
    // becomes the table's own, with no AddRef. The method also answers true when an object was
    // attached earlier.
    if (m_attachedObject == nullptr && factory != nullptr)
        m_attachedObject = factory();
    const bool attached = m_attachedObject != nullptr;
    PalMutexUnlock(&m_mutex);
    return attached;
}

bool CMediaContentInfoSource::SetAttachedObject(uint32_t kind, IAttachedObject* object)
{
    if (kind != 0)
        return false;
    PalMutexLock(&m_mutex, PAL_WAIT_FOREVER);
    // The new object gets its own reference, and the old one is released outside the lock. Setting
    // the same object again does an AddRef and then a Release, so its count stays unchanged.
    IAttachedObject* previous = m_attachedObject;
    m_attachedObject = object;
    if (object != nullptr)
        object->AddRef();
    PalMutexUnlock(&m_mutex);
    if (previous != nullptr)
        previous->Release();
    return true;
}

IAttachedObject* CMediaContentInfoSource::GetAttachedObject(uint32_t /*kind*/)
{
    // kind is ignored here. The result carries a reference that the caller must Release.
    PalMutexLock(&m_mutex, PAL_WAIT_FOREVER);
    IAttachedObject* object = m_attachedObject;
    if (object != nullptr)
        object->AddRef();
    PalMutexUnlock(&m_mutex);
    return object;
}
