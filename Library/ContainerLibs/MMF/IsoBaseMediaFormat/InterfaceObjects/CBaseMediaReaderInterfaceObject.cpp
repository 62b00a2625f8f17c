/*
 * Opens an ISO base media file, local or over HTTP, for reading, and keeps its parsed state in a
 * file context shared through the shared file cache. Open builds five allocators, the file I/O, a
 * buffered window and the format reader object in that order, and Close tears them down again.
 * Most other calls check that a reader exists and hand the format reader's result to Code. Sample
 * tables are either loaded once into the shared context under its lock and served as memory files,
 * or, when large and not yet loaded, read through a new window of their own. StartReading may be
 * called once, and makes the packet window.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaReaderInterfaceObject.h"

#include <cstring>

#include "Library/ContainerLibs/MMF/IO/CFileIOHttp.h"
#include "Library/ContainerLibs/MMF/IO/CFsFileIO.h"
#include "Library/ContainerLibs/MMF/IO/CMemoryFileIO.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"

using namespace MMF::IsoBaseMediaObjects;

namespace MMF
{
namespace
{
// Allocation tags: the five allocators (window, packet I/O, large track
// tables, enumerator tables, box readers), loaded tables, the reader.
const uint32_t kAllocatorTags[5] = {13, 14, 15, 16, 17};
const uint32_t kTagTables = 11;
const uint32_t kTagReader = 5;
// Marks that no packet buffer size came in the parameters, so GetPacketBufferSize falls back to
// kWindowSize.
const uint32_t kNoPacketBufferSize = 0xFFFFFFFFu;
// A stream id of this value in the track reading parameters records no stream-to-track mapping.
const uint32_t kNoStreamId = 0xFFFFFFFFu;

bool IsHttpName(const char* name)
{
    size_t length = strlen(name);
    return length >= 8 && (strncmp(name, "http://", 7) == 0 || strncmp(name, "https://", 8) == 0);
}
} // namespace

// ------------------------------------------------------------ file context

CBaseMediaReaderInterfaceObjectFileContext::CBaseMediaReaderInterfaceObjectFileContext()
    : m_tables(kTagTables, nullptr, kTableCount * sizeof(STableInfo), nullptr, 10, 20)
{
}

CBaseMediaReaderInterfaceObjectFileContext::~CBaseMediaReaderInterfaceObjectFileContext()
{
    // Every track row holds kTableCount entries; entries never loaded stay zero from the memset in
    // GetTableInfo.
    for (uint32_t track = 0; track < m_tables.GetCount(); ++track)
    {
        STableInfo* tables = static_cast<STableInfo*>(m_tables.At(track));
        for (uint32_t i = 0; i < kTableCount; ++i) MMF_FREE(tables[i].data);
    }
}

uint32_t CBaseMediaReaderInterfaceObjectFileContext::Create()
{
    // Creates the mutex only once; a later call returns MMF_OK without creating another.
    return m_mutex.IsCreated() ? MMF_OK : m_mutex.Create();
}

void CBaseMediaReaderInterfaceObjectFileContext::MarkLoaded()
{
    // Marks both the cache entry and the shared reader state as loaded.
    CFileContext::MarkLoaded();
    m_reader.MarkLoaded();
}

uint32_t CBaseMediaReaderInterfaceObjectFileContext::GetTableInfo(uint32_t track, uint32_t tableId,
                                                                  STableInfo*& out)
{
    MMF_STRONG_ASSERT((tableId >= STTS_TABLE) && (tableId <= STSS_TABLE));
    out = nullptr;
    // Grows the per-track rows with zeroed entries until the track exists: asking for track 2 on
    // an empty vector inserts three rows. LoadTable calls this with the context locked.
    while (m_tables.GetCount() <= track)
    {
        STableInfo empty[kTableCount];
        memset(empty, 0, sizeof(empty));
        if (!m_tables.InsertElement(-1, empty)) return m_tables.GetLastError();
    }
    // Points at the entry for tableId inside the track's row of kTableCount entries.
    out = static_cast<STableInfo*>(m_tables.At(track)) + tableId;
    return MMF_OK;
}

bool CBaseMediaReaderInterfaceObjectFileContext::TableExists(uint32_t track, uint32_t tableId)
{
    MMF_STRONG_ASSERT((tableId >= STTS_TABLE) && (tableId <= STSS_TABLE));
    // Unlike GetTableInfo, this never grows the rows; a table counts as present only once its
    // block was stored.
    if (track >= m_tables.GetCount()) return false;
    return (static_cast<STableInfo*>(m_tables.At(track)) + tableId)->data != nullptr;
}

// ------------------------------------------------------------ object

CBaseMediaReaderInterfaceObject::CBaseMediaReaderInterfaceObject()
    : m_version(0),
      m_context(nullptr),
      m_errorCode(0),
      m_errorDetail(0),
      m_window(nullptr),
      m_fileIo(nullptr),
      m_packetIo(nullptr),
      m_reader(nullptr),
      m_largeTables(0),
      m_allocators{},
      m_streamIds(kAllocatorTags[0], sizeof(uint32_t), sizeof(uint32_t)),
      m_packetBufferSize(kNoPacketBufferSize),
      m_started(false),
      m_fsFileReleased(false),
      m_name(nullptr),
      m_nameLength(0)
{
}

CBaseMediaReaderInterfaceObject::~CBaseMediaReaderInterfaceObject()
{
    // Close keeps the name, so it is freed only here.
    Close(0);
    MMF_FREE(m_name);
}

void CBaseMediaReaderInterfaceObject::SetError(uint32_t code, uint32_t detail)
{
    m_errorCode = code;
    m_errorDetail = detail;
}

uint32_t CBaseMediaReaderInterfaceObject::Fail(uint32_t code)
{
    SetError(code, 0);
    return code;
}

bool CBaseMediaReaderInterfaceObject::HasReader()
{
    // Before a successful Open, or after Close, the call fails with MMF_ERROR_SYNC recorded.
    if (m_reader != nullptr) return true;
    SetError(MMF_ERROR_SYNC, 0);
    return false;
}

bool CBaseMediaReaderInterfaceObject::CreateAllocators()
{
    for (uint32_t i = 0; i < kAllocatorCount; ++i)
    {
        // On a failed allocation the allocators made so far stay in place; Close deletes them all.
        m_allocators[i] = MMF_NEW(CBasicAllocator, kTagReader, kAllocatorTags[i], this);
        if (m_allocators[i] == nullptr)
        {
            SetError(MMF_ERROR_NO_MEMORY, 0);
            return false;
        }
    }
    return true;
}

bool CBaseMediaReaderInterfaceObject::OpenFileIo(const char* name, uint32_t mode)
{
    IO::CFsFileIO* io = nullptr;
    if (IsHttpName(name))
        io = MMF_NEW(IO::CFileIOHttp, kTagReader, this);
    else
        io = MMF_NEW(IO::CFsFileIO, kTagReader, this);
    if (io == nullptr)
    {
        SetError(MMF_ERROR_NO_MEMORY, 0);
        return false;
    }
    // Any error the file I/O reported through this object is kept; only when none was reported
    // does the failure count as no memory.
    if (!io->SetFileName(name, mode) || !io->SetAccessType(IO::FILE_ACCESS_READ))
    {
        if (m_errorCode == MMF_OK) SetError(MMF_ERROR_NO_MEMORY, 0);
        MMF_DELETE(io);
        return false;
    }
    m_fileIo = io;
    return true;
}

IO::CFileBufferIOObject* CBaseMediaReaderInterfaceObject::NewWindow(uint32_t size, uint32_t allocator)
{
    // Each window reads from m_fileIo through the chosen allocator; on any failure the window is
    // deleted and MMF_ERROR_NO_MEMORY recorded, replacing any earlier code.
    IO::CFileBufferIOObject* window = MMF_NEW(IO::CFileBufferIOObject, kTagReader, nullptr, size,
                                              m_allocators[allocator], kAlignment, true, this, m_fileIo);
    if (window == nullptr || !window->EnsureBuffer() || !window->SetBypass(false))
    {
        MMF_DELETE(window);
        SetError(MMF_ERROR_NO_MEMORY, 0);
        return nullptr;
    }
    return window;
}

uint32_t CBaseMediaReaderInterfaceObject::Open(const char* name, uint32_t version, uint32_t mode,
                                               CStreamsInfo* streams, CParamsContainer* params)
{
    m_version = version;
    m_errorCode = MMF_OK;
    // A null name is treated as empty.
    if (name == nullptr) name = "";
    MMF_FREE(m_name);
    m_nameLength = static_cast<uint32_t>(strlen(name));
    // The copy keeps the terminator and serves as the cache key returned by GetFileContextKey.
    m_name = static_cast<char*>(MMF_ALLOC_REPORTING(m_nameLength + 1, MMF_TAG_FILE_NAME, this));
    if (m_name == nullptr)
    {
        m_nameLength = 0;
        return m_errorCode;
    }
    memcpy(m_name, name, m_nameLength + 1);

    bool ok = CreateAllocators();
    if (ok && params != nullptr)
    {
        // Only the packet buffer size is taken here; if it appears more than once, the last value
        // wins.
        for (uint32_t i = 0; i < params->GetCount(); ++i)
        {
            uint32_t id = 0;
            uintptr_t value = 0;
            params->Get(i, &id, &value);
            if (id == READER_PARAM_PACKET_BUFFER_SIZE) m_packetBufferSize = static_cast<uint32_t>(value);
        }
    }
    ok = ok && OpenFileIo(name, mode);
    if (ok)
    {
        m_window = NewWindow(kWindowSize, kAllocatorWindow);
        ok = m_window != nullptr;
    }
    CFileContext* handle = nullptr;
    CSharedFileCache* cache = MMFApiGetSharedFileCache();
    if (ok)
    {
        // The cache is handed this object, whose key and CreateFileContext belong to it; without a
        // cache the open fails with MMF_ERROR_SYNC.
        uint32_t code = cache != nullptr ? cache->Open(this, &handle) : static_cast<uint32_t>(MMF_ERROR_SYNC);
        SetError(code, 0);
        ok = code == MMF_OK;
        m_context = ok ? static_cast<CBaseMediaReaderInterfaceObjectFileContext*>(handle) : nullptr;
    }
    if (ok)
    {
        m_reader = MMF_NEW(CBaseMediaReaderFormatObject, kTagReader, m_context->m_reader, READER_KIND_ALL, mode, *this);
        // Fail returns its non-zero code, so the comparison is false: a failed allocation leaves
        // ok false with MMF_ERROR_NO_MEMORY recorded.
        ok = m_reader != nullptr || Fail(MMF_ERROR_NO_MEMORY) == MMF_OK;
        ok = ok && m_reader->Initialize(params);
        // The window is rewound to the file start before the reader parses from it.
        ok = ok && m_window->SetPosition(0) && m_reader->LoadFromFileIO(m_window, this);
        ok = ok && m_reader->FillStreamsInfo(streams);
    }
    if (ok)
    {
        // Only on success is the open confirmed to the cache and the error state cleared.
        cache->CompleteOpen(handle, true);
        m_errorCode = MMF_OK;
        return MMF_OK;
    }
    // Nothing of this open stays: the reference on a context goes with the
    // cache's failed-open call, so Close must not drop it a second time.
    uint32_t code = m_errorCode != MMF_OK ? m_errorCode : static_cast<uint32_t>(MMF_ERROR_SYNC);
    // Code and detail are saved before teardown and set again afterwards, so the caller sees the
    // first failure.
    uint32_t detail = m_errorDetail;
    m_context = nullptr;
    Close(0);
    if (handle != nullptr) cache->CompleteOpen(handle, false);
    SetError(code, detail);
    return code;
}

uint32_t CBaseMediaReaderInterfaceObject::CreateFileContext(CFileContext** context)
{
    CBaseMediaReaderInterfaceObjectFileContext* created =
        MMF_NEW(CBaseMediaReaderInterfaceObjectFileContext, MMF_TAG_FILE_CACHE);
    *context = nullptr;
    if (created == nullptr) return MMF_ERROR_NO_MEMORY;
    // A context is kept only if its reader state is ready and its mutex is created; otherwise it
    // is deleted and the code returned, with nothing recorded here.
    uint32_t code = created->m_reader.IsReady() ? created->Create() : static_cast<uint32_t>(MMF_ERROR_NO_MEMORY);
    if (code != MMF_OK)
    {
        MMF_DELETE(created);
        return code;
    }
    *context = created;
    return MMF_OK;
}

void CBaseMediaReaderInterfaceObject::GetFileContextKey(const char** key, uint32_t* length)
{
    *key = m_name;
    *length = m_nameLength;
}

uint32_t CBaseMediaReaderInterfaceObject::Close(uint32_t /*flags*/)
{
    // The reader releases its custom boxes before it is deleted. It goes before the windows and
    // file I/O it reads from, and the windows go before the allocators they were made with.
    bool released = true;
    if (m_reader != nullptr) released = m_reader->ReleaseCustomBoxes();
    MMF_DELETE(m_reader);
    m_reader = nullptr;
    MMF_DELETE(m_window);
    m_window = nullptr;
    MMF_DELETE(m_packetIo);
    m_packetIo = nullptr;
    MMF_DELETE(m_fileIo);
    m_fileIo = nullptr;
    // A later Open starts with the handle counted as held.
    m_fsFileReleased = false;
    for (uint32_t i = 0; i < kAllocatorCount; ++i)
    {
        MMF_DELETE(m_allocators[i]);
        m_allocators[i] = nullptr;
    }
    // The shared context reference is dropped last; after a failed Open m_context is already null,
    // so nothing is released twice.
    if (m_context != nullptr)
    {
        CSharedFileCache* cache = MMFApiGetSharedFileCache();
        if (cache != nullptr) cache->Release(m_context);
        m_context = nullptr;
    }
    // The flags are ignored. The result is an error only when the custom boxes could not be
    // released, and a second Close finds everything null.
    return released ? MMF_OK : m_errorCode;
}

// ------------------------------------------------------------ tables

bool CBaseMediaReaderInterfaceObject::GetTableReader(uint32_t track, EBaseMediaTableId id, uint64_t offset,
                                                     uint32_t size, IO::CFileIO** out)
{
    *out = nullptr;
    // An empty table succeeds with *out left null.
    if (size == 0) return true;
    // Only after StartReading asked for large tables, and only for a table above kSmallTableLimit
    // that the shared context does not yet hold, is it read through a separate window instead of
    // being loaded.
    if (m_largeTables != 0 && size > kSmallTableLimit)
    {
        m_context->Lock();
        bool loaded = m_context->TableExists(track, id);
        m_context->Unlock();
        if (!loaded)
        {
            IO::CFileBufferIOObject* window = NewWindow(kWindowSize, kAllocatorTables);
            uint8_t probe = 0;
            // Reading one byte checks that the offset can be read before the window is handed out,
            // and the window is then set back to the table start.
            if (window == nullptr || !window->SetPosition(offset) || !window->Read(&probe, 1) ||
                !window->SetPosition(offset))
            {
                MMF_DELETE(window);
                return false;
            }
            *out = window;
            return true;
        }
    }
    return LoadTable(track, id, offset, size, out);
}

bool CBaseMediaReaderInterfaceObject::GetEnumeratorTableReader(uint32_t track, EBaseMediaTableId id, uint64_t offset,
                                                               uint32_t size, IO::CFileIO** out)
{
    *out = nullptr;
    if (size == 0) return true;
    // Unlike GetTableReader, this ignores m_largeTables, makes no probe read, and uses the
    // enumerator allocator.
    if (size > kSmallTableLimit)
    {
        m_context->Lock();
        bool loaded = m_context->TableExists(track, id);
        m_context->Unlock();
        if (!loaded)
        {
            IO::CFileBufferIOObject* window = NewWindow(kWindowSize, kAllocatorEnumerators);
            if (window == nullptr || !window->SetPosition(offset))
            {
                MMF_DELETE(window);
                return false;
            }
            *out = window;
            return true;
        }
    }
    return LoadTable(track, id, offset, size, out);
}

bool CBaseMediaReaderInterfaceObject::LoadTable(uint32_t track, uint32_t id, uint64_t offset, uint32_t size,
                                                IO::CFileIO** out)
{
    // Each block carries this many bytes in front of the table data, and the memory file spans
    // both.
    const uint32_t front = IO::CMemoryFileIO::GetMinimumBufferSize();
    uint64_t fileSize = 0;
    // The table must lie in the file before memory is sized by it.
    if (static_cast<uint64_t>(size) + front > 0xFFFFFFFFu || !m_window->GetSize(fileSize) || offset > fileSize ||
        size > fileSize - offset)
    {
        SetError(MMF_ERROR_BOX_MALFORMED, 0);
        return false;
    }
    // Only one reader loads a given table; later ones, possibly other objects sharing the context,
    // reuse the stored block.
    if (m_context->Lock() != MMF_OK) return false;
    STableInfo* info = nullptr;
    uint32_t code = m_context->GetTableInfo(track, id, info);
    bool ok = code == MMF_OK;
    if (!ok) SetError(code, 0);
    if (ok && info->data == nullptr)
    {
        uint8_t* block = static_cast<uint8_t*>(MMF_ALLOC_REPORTING(size + front, kTagTables, this));
        if (block != nullptr) memset(block, 0, front);  // the memory files' link word, clear from the start
        // The table data lands just after the front bytes.
        ok = block != nullptr && m_window->SetPosition(offset) && m_window->Read(block + front, size);
        if (ok)
        {
            info->data = block;
            info->size = size;
        }
        else
        {
            MMF_FREE(block);
        }
    }
    // A table already stored with a different size for the same track and id is rejected: a stored
    // 400-byte table asked for as 500 bytes fails as malformed.
    if (ok && info->size != size)
    {
        SetError(MMF_ERROR_BOX_MALFORMED, 0);
        ok = false;
    }
    IO::CMemoryFileIO* memory = nullptr;
    if (ok)
    {
        memory = MMF_NEW(IO::CMemoryFileIO, kTagTables, info->data, size + front, this);
        ok = memory != nullptr;
        if (!ok) SetError(MMF_ERROR_NO_MEMORY, 0);
    }
    // Every path after a successful Lock unlocks here.
    m_context->Unlock();
    *out = memory;
    return ok;
}

// ------------------------------------------------------------ operations

uint32_t CBaseMediaReaderInterfaceObject::SetParameter(uint32_t id, uint32_t value)
{
    if (!HasReader()) return m_errorCode;
    // Only the two listed parameters are accepted here; any other id fails with
    // MMF_ERROR_UNKNOWN_PARAMETER.
    if (id != READER_PARAM_EXCLUDE_CUSTOM_BOX && id != READER_PARAM_NAL_FORMAT) return Fail(MMF_ERROR_UNKNOWN_PARAMETER);
    return Code(m_reader->SetParameter(id, value));
}

uint32_t CBaseMediaReaderInterfaceObject::GetValue(uint32_t type, uint32_t track, uint64_t* out)
{
    if (!HasReader()) return m_errorCode;
    return Code(m_reader->GetValue(type, track, out));
}

uint32_t CBaseMediaReaderInterfaceObject::GetValue32(uint32_t type, uint32_t track)
{
    uint64_t value = 0;
    // A failed read gives 0, and a 64-bit value is truncated to its low 32 bits.
    return GetValue(type, track, &value) == MMF_OK ? static_cast<uint32_t>(value) : 0;
}

uint64_t CBaseMediaReaderInterfaceObject::GetValue64(uint32_t type, uint32_t track)
{
    uint64_t value = 0;
    return GetValue(type, track, &value) == MMF_OK ? value : 0;
}

int32_t CBaseMediaReaderInterfaceObject::GetTrackIndexByStreamId(uint32_t streamId)
{
    // Each entry is a 32-bit stream id followed by a 32-bit track index; memcpy reads the index
    // without assuming alignment, and an unmapped id gives -1.
    const void* found = m_streamIds.Find(&streamId);
    if (found == nullptr) return -1;
    int32_t track = -1;
    memcpy(&track, static_cast<const uint8_t*>(found) + sizeof(uint32_t), sizeof(track));
    return track;
}

uint32_t CBaseMediaReaderInterfaceObject::GetTrackSamplesCount(uint32_t track, uint64_t* out)
{
    if (!HasReader()) return m_errorCode;
    return Code(m_reader->GetTrackSamplesCount(track, out));
}

uint32_t CBaseMediaReaderInterfaceObject::GetTrackChunksCount(uint32_t track, uint32_t* out)
{
    if (!HasReader()) return m_errorCode;
    return Code(m_reader->GetTrackChunksCount(track, out));
}

uint32_t CBaseMediaReaderInterfaceObject::MapTimeStampsToSampleIndexes(uint32_t trackA, uint32_t trackB,
                                                                       uint32_t count, const uint64_t* times,
                                                                       uint32_t* indexes)
{
    if (!HasReader()) return m_errorCode;
    return Code(m_reader->MapTimeStampsToSampleIndexes(trackA, trackB, count, times, indexes));
}

uint32_t CBaseMediaReaderInterfaceObject::MapSampleIndexesToTimeStamps(uint32_t trackA, uint32_t trackB,
                                                                       uint32_t count, const uint32_t* indexes,
                                                                       uint64_t* times)
{
    if (!HasReader()) return m_errorCode;
    return Code(m_reader->MapSampleIndexesToTimeStamps(trackA, trackB, count, indexes, times));
}

uint32_t CBaseMediaReaderInterfaceObject::ControlFsFile(uint32_t command, const uint32_t* maskAndValue)
{
    if (!HasReader()) return m_errorCode;
    // A release is accepted only while the handle is held, and a reopen only while it is released.
    const bool release = command == IO::FILE_HANDLE_RELEASE && !m_fsFileReleased;
    const bool reopen = command == IO::FILE_HANDLE_REOPEN && m_fsFileReleased;
    if (!release && !reopen)
    {
        // An unknown command, or one that does not match the handle's state.
        SetError(MMF_ERROR_HANDLE_COMMAND, command);
        return m_errorCode;
    }
    if (!m_fileIo->ControlHandle(command, maskAndValue))
    {
        uint32_t code = 0;
        int32_t detail = 0;
        m_fileIo->GetLastError(&code, &detail);
        // The file I/O's own error is used, or MMF_ERROR_IO when it reports none.
        SetError(code != MMF_OK ? code : MMF_ERROR_IO, static_cast<uint32_t>(detail));
        return m_errorCode;
    }
    // True after a release, false after a reopen.
    m_fsFileReleased = release;
    return MMF_OK;
}

uint32_t CBaseMediaReaderInterfaceObject::GetStreamsInfo(CStreamsInfo** out)
{
    *out = nullptr;
    CMMFApi* api = MMFApiGetInstance();
    CStreamsInfo* streams = api != nullptr ? api->CreateStreamsInfo() : nullptr;
    // Always returns MMF_OK: *out stays null when there is no API instance, no reader, or the
    // streams cannot be filled.
    if (streams == nullptr || m_reader == nullptr) return MMF_OK;
    if (!m_reader->FillStreamsInfo(streams))
    {
        MMF_DELETE(streams);
        return MMF_OK;
    }
    *out = streams;
    return MMF_OK;
}

uint32_t CBaseMediaReaderInterfaceObject::GetFileNameCopy(char* buffer, uint32_t capacity)
{
    uint32_t length = GetFileNameLength();
    // The buffer gets exactly the name's bytes with no terminator, so a capacity equal to the
    // length is enough.
    if (buffer == nullptr || capacity < length) return Fail(MMF_ERROR_NAME_BUFFER);
    if (length != 0) memcpy(buffer, m_name, length);
    return MMF_OK;
}

uint32_t CBaseMediaReaderInterfaceObject::GetFileSize(uint64_t* out)
{
    if (m_fileIo == nullptr) return Fail(MMF_ERROR_SYNC);
    if (m_fileIo->GetSize(*out)) return MMF_OK;
    // An error already recorded by the file I/O is kept; otherwise MMF_ERROR_IO is recorded.
    return m_errorCode != MMF_OK ? m_errorCode : Fail(MMF_ERROR_IO);
}

uint32_t CBaseMediaReaderInterfaceObject::SetTrackReadingParams(uint32_t track, const STrackReadingParams* params)
{
    if (!HasReader()) return m_errorCode;
    if (params == nullptr) return Code(m_reader->SetTrackReadingParams(track, nullptr));
    // The caller's fields are copied into the reader's own parameter type; a null params pointer
    // is passed on as null.
    SBaseMediaReadingParams own{params->outputTimeScale, params->readMode, params->user, params->allocate,
                                params->release};
    if (!m_reader->SetTrackReadingParams(track, &own)) return Code(false);
    // The stream id is mapped to this track only after the reader accepted the parameters.
    if (params->streamId != kNoStreamId)
    {
        int32_t index = static_cast<int32_t>(track);
        uint32_t code = m_streamIds.Set(&params->streamId, &index);
        if (code != MMF_OK) return Fail(code);
    }
    return MMF_OK;
}

uint32_t CBaseMediaReaderInterfaceObject::GetPacketBufferSize() const
{
    if (m_packetBufferSize == kNoPacketBufferSize) return kWindowSize;
    // Rounds up to the alignment in 64 bits: for an alignment of 16, 33 gives 48, and 0 gives 0,
    // which the next line raises to 16.
    uint64_t rounded = (static_cast<uint64_t>(m_packetBufferSize) + kAlignment - 1) / kAlignment * kAlignment;
    if (rounded == 0) rounded = kAlignment;
    // The size is capped at 0x80000000.
    if (rounded > 0x80000000u) rounded = 0x80000000u;
    return static_cast<uint32_t>(rounded);
}

uint32_t CBaseMediaReaderInterfaceObject::StartReading(uint32_t largeTables, uint32_t ordering)
{
    if (!HasReader()) return m_errorCode;
    if (m_started) return Fail(MMF_ERROR_ALREADY_STARTED);
    // m_started is set before the packet window is made, so any second call fails with
    // MMF_ERROR_ALREADY_STARTED, even after a failed start.
    m_started = true;
    // Decides whether GetTableReader may read large tables through their own windows.
    m_largeTables = largeTables;
    m_packetIo = NewWindow(GetPacketBufferSize(), kAllocatorPackets);
    if (m_packetIo == nullptr) return m_errorCode;
    return Code(m_reader->StartReading(ordering, m_packetIo));
}

uint32_t CBaseMediaReaderInterfaceObject::ReadPacket(SMediaPacketInfo* info)
{
    if (!HasReader()) return m_errorCode;
    return Code(m_reader->ReadPacket(info));
}

uint32_t CBaseMediaReaderInterfaceObject::ReleasePacket(SMediaPacketInfo* info)
{
    if (!HasReader()) return m_errorCode;
    return Code(m_reader->ReleasePacket(info));
}

uint32_t CBaseMediaReaderInterfaceObject::SetPosition(uint64_t position)
{
    if (!HasReader()) return m_errorCode;
    return Code(m_reader->SetPosition(position));
}

uint32_t CBaseMediaReaderInterfaceObject::SetTrackPosition(uint32_t track, uint64_t sample)
{
    if (!HasReader()) return m_errorCode;
    return Code(m_reader->SetTrackPosition(track, sample));
}

uint32_t CBaseMediaReaderInterfaceObject::SeekToTime(uint32_t track, uint64_t time, uint32_t mode)
{
    if (!HasReader()) return m_errorCode;
    return Code(m_reader->SeekToTime(track, time, mode));
}

uint32_t CBaseMediaReaderInterfaceObject::MovePosition(int64_t delta)
{
    if (!HasReader()) return m_errorCode;
    return Code(m_reader->MovePosition(delta));
}

uint32_t CBaseMediaReaderInterfaceObject::MoveTrackPosition(uint32_t track, int64_t delta)
{
    if (!HasReader()) return m_errorCode;
    return Code(m_reader->MoveTrackPosition(track, delta));
}

uint32_t CBaseMediaReaderInterfaceObject::MoveTrackPositionByKeyFrames(uint32_t track, int64_t delta)
{
    if (!HasReader()) return m_errorCode;
    return Code(m_reader->MoveTrackPositionByKeyFrames(track, delta));
}

uint32_t CBaseMediaReaderInterfaceObject::GetPosition(uint64_t* out)
{
    if (!HasReader()) return m_errorCode;
    return Code(m_reader->GetPosition(out));
}

uint32_t CBaseMediaReaderInterfaceObject::GetPosition32()
{
    uint64_t value = 0;
    // A failed read gives 0, and the position is truncated to 32 bits.
    return GetPosition(&value) == MMF_OK ? static_cast<uint32_t>(value) : 0;
}

uint64_t CBaseMediaReaderInterfaceObject::GetPosition64()
{
    uint64_t value = 0;
    return GetPosition(&value) == MMF_OK ? value : 0;
}

uint32_t CBaseMediaReaderInterfaceObject::GetPacketCount(uint64_t* out)
{
    if (!HasReader()) return m_errorCode;
    return Code(m_reader->GetPacketCount(out));
}

uint32_t CBaseMediaReaderInterfaceObject::GetPacketCount32()
{
    uint64_t value = 0;
    // A failed read gives 0, and the count is truncated to 32 bits.
    return GetPacketCount(&value) == MMF_OK ? static_cast<uint32_t>(value) : 0;
}

uint64_t CBaseMediaReaderInterfaceObject::GetPacketCount64()
{
    uint64_t value = 0;
    return GetPacketCount(&value) == MMF_OK ? value : 0;
}

uint32_t CBaseMediaReaderInterfaceObject::GetTrackPacketCount(uint32_t track, uint64_t* out)
{
    if (!HasReader()) return m_errorCode;
    return Code(m_reader->GetTrackPacketCount(track, out));
}

uint32_t CBaseMediaReaderInterfaceObject::GetTrackPacketCount32(uint32_t track)
{
    uint64_t value = 0;
    return GetTrackPacketCount(track, &value) == MMF_OK ? static_cast<uint32_t>(value) : 0;
}

uint64_t CBaseMediaReaderInterfaceObject::GetTrackPacketCount64(uint32_t track)
{
    uint64_t value = 0;
    return GetTrackPacketCount(track, &value) == MMF_OK ? value : 0;
}

uint32_t CBaseMediaReaderInterfaceObject::GetCurrentTrack(int32_t* out)
{
    *out = m_reader != nullptr ? m_reader->GetCurrentTrack() : -1;
    return MMF_OK;
}

uint32_t CBaseMediaReaderInterfaceObject::GetCurrentStreamId(uint32_t* out)
{
    *out = 0;
    // The stream type of the current track comes from the shared context's stream list; with no
    // current track, or one past the list, *out stays 0 and the call still succeeds.
    int32_t track = m_reader != nullptr ? m_reader->GetCurrentTrack() : -1;
    if (track < 0) return MMF_OK;
    const CBasicStreamsInfo& streams = m_context->m_reader.m_streams;
    if (static_cast<uint32_t>(track) < streams.GetCount()) *out = streams[static_cast<uint32_t>(track)].streamType;
    return MMF_OK;
}

uint32_t CBaseMediaReaderInterfaceObject::GetCurrentPacketSize(uint32_t* out)
{
    if (!HasReader()) return m_errorCode;
    return Code(m_reader->GetCurrentUnitSize(out));
}

uint32_t CBaseMediaReaderInterfaceObject::IsCurrentPacketSync(uint32_t* out)
{
    if (!HasReader()) return m_errorCode;
    return Code(m_reader->IsCurrentUnitKeyFrame(out));
}

uint32_t CBaseMediaReaderInterfaceObject::GetCurrentPacketTimes(uint64_t* presentation, uint64_t* decoding)
{
    if (!HasReader()) return m_errorCode;
    return Code(m_reader->GetCurrentTimes(presentation, decoding));
}

uint32_t CBaseMediaReaderInterfaceObject::GetPacketInfo(SMediaPacketInfo* info)
{
    if (!HasReader()) return m_errorCode;
    return Code(m_reader->GetPacketInfo(info));
}

uint32_t CBaseMediaReaderInterfaceObject::CreateSampleEnumerator(uint32_t track, CBaseMediaEnumerateSamples** out)
{
    *out = nullptr;
    if (!HasReader()) return m_errorCode;
    CBaseMediaReaderTrack* reader = m_reader->GetTrack(track);
    if (reader == nullptr) return Fail(MMF_ERROR_BAD_STREAM_INDEX);
    // An enumerator is made only after SetTrackReadingParams succeeded for this track.
    if (!reader->AreReadingParamsSet()) return Fail(MMF_ERROR_SAMPLE_TABLE);
    return Code(reader->CreateSampleEnumerator(out));
}

uint32_t CBaseMediaReaderInterfaceObject::GetBoxInfo(const SBaseMediaBoxPath* path, int32_t track, uint32_t index,
                                                     SBaseMediaBoxInfo* info)
{
    if (!HasReader()) return m_errorCode;
    if (path == nullptr) return Fail(MMF_ERROR_BOX_NOT_FOUND);
    const SBoxPathElement* box = m_reader->FindBox(track, *path, index);
    if (box == nullptr) return Code(false);
    if (info != nullptr)
    {
        info->track = track;
        memcpy(info->type, box->type, 4);
        info->payloadPosition = box->payloadPosition;
        info->headerSize = box->headerSize;
        info->payloadSize = box->payloadSize;
    }
    return MMF_OK;
}

uint32_t CBaseMediaReaderInterfaceObject::GetBoxReader(const SBaseMediaBoxPath* path, int32_t track, uint32_t index,
                                                       SBaseMediaBoxInfo* info, IO::CFileIO** out)
{
    *out = nullptr;
    SBaseMediaBoxInfo found{};
    uint32_t code = GetBoxInfo(path, track, index, &found);
    if (code != MMF_OK) return code;
    IO::CFileBufferIOObject* io = NewWindow(kBoxReaderSize, kAllocatorBoxes);
    if (io == nullptr) return m_errorCode;
    // The window starts at the box payload, and info is filled only when the call succeeds.
    if (!io->SetPosition(found.payloadPosition))
    {
        MMF_DELETE(io);
        return Code(false);
    }
    if (info != nullptr) *info = found;
    *out = io;
    return MMF_OK;
}

uint32_t CBaseMediaReaderInterfaceObject::GetTrackBoxReader(uint32_t track, uint32_t type, uint32_t index,
                                                            SBaseMediaBoxInfo* info, IO::CFileIO** out)
{
    char code[5];
    // The type is packed most significant byte first: 0x61626364 gives "abcd". The path has this
    // single element, looked up inside the given track.
    for (uint32_t i = 0; i < 4; ++i) code[i] = static_cast<char>(type >> (24 - 8 * i));
    code[4] = '\0';
    const char* path[1] = {code};
    SBaseMediaBoxPath boxPath{path, 1, 0};
    return GetBoxReader(&boxPath, static_cast<int32_t>(track), index, info, out);
}

uint32_t CBaseMediaReaderInterfaceObject::GetTrackBoxInfo(uint32_t track, uint32_t type, uint32_t index,
                                                          SBaseMediaBoxInfo* info)
{
    char code[5];
    for (uint32_t i = 0; i < 4; ++i) code[i] = static_cast<char>(type >> (24 - 8 * i));
    code[4] = '\0';
    const char* path[1] = {code};
    SBaseMediaBoxPath boxPath{path, 1, 0};
    return GetBoxInfo(&boxPath, static_cast<int32_t>(track), index, info);
}

bool CBaseMediaReaderInterfaceObject::IsMdatAfterWide()
{
    // These getters return false or 0 without a reader and record no error, unlike the calls that
    // check HasReader.
    return m_reader != nullptr && m_reader->IsMdatAfterWide();
}

uint32_t CBaseMediaReaderInterfaceObject::GetMovieTimeScale()
{
    return m_reader != nullptr ? m_reader->GetMovieTimeScale() : 0;
}

uint32_t CBaseMediaReaderInterfaceObject::GetTrackMediaTimeScale(uint32_t track)
{
    return m_reader != nullptr ? m_reader->GetTrackMediaTimeScale(track) : 0;
}

uint64_t CBaseMediaReaderInterfaceObject::GetTrackEditOffset(uint32_t track)
{
    return m_reader != nullptr ? m_reader->GetTrackEditOffset(track) : 0;
}

uint64_t CBaseMediaReaderInterfaceObject::GetTrackEmptyEditTotal(uint32_t track)
{
    return m_reader != nullptr ? m_reader->GetTrackEmptyEditTotal(track) : 0;
}

uint32_t CBaseMediaReaderInterfaceObject::GetTrackDurationBeforeLastSample(uint32_t track, uint64_t* duration,
                                                                           uint32_t* lastDelta)
{
    // Returns MMF_ERROR_SYNC without a reader; otherwise the reader fills both outputs.
    if (!HasReader()) return m_errorCode;
    return Code(m_reader->GetTrackDurationBeforeLastSample(track, duration, lastDelta));
}
} // namespace MMF
