/*
 * Composes an ISO base media file on disk. OpenFile builds one track entry per stream and binds
 * the writer, then creates the file behind a write buffer; when a movie reserve was asked for, it
 * also creates a memory file for the movie box. The writer then gets its component writers: the
 * file start and media data go to the buffered file, the movie to the memory file or the buffered
 * file, and each track table to a lazily made memory file. WriteFileHeader or BeginMediaData fix
 * where 'mdat' starts. CloseComposer with finalise flushes, cutting back to whole samples if the
 * disk refused, writes the movie box and places it in the reserve or at the end. In mode 3 an
 * existing file is reopened and appended after its media data.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Composers/StandardBaseMediaFileComposer.h"

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaReaderInterfaceObject.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"

#include <cstring>

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {

// Used when no buffer size was set (m_bufferSize still kNotSet), and as the least movie buffer.
constexpr uint32_t kDefaultBufferSize = 65536;
constexpr uint32_t kBufferAlign = 512;
constexpr uint32_t kMovieBlockSize = 3968;
constexpr uint32_t kNotSet = 0xFFFFFFFF;
// The track list grows by this many entries at a time.
constexpr uint32_t kTrackListStep = 20;
// The largest movie-box buffer asked for; a larger estimate is written
// through a buffer of this size.
constexpr uint64_t kLargestBuffer = 0x7FFFFE00;
// 'wide' and the 8-byte 'mdat' header.
constexpr uint64_t kMediaDataHeaders = 16;

// Tags handed to the movie, table and buffer allocators.
enum : uint32_t
{
    kTagBuffer = 19,
    kTagTables = 20,
    kTagMovie = 26,
};

// Shared by every composer: when set, OpenFile makes the disk file through this factory instead of
// CFsFileIO.
CStandardBaseMediaFileComposer::FsFileFactory g_fsFileFactory = nullptr;
void* g_fsFileFactoryArgument = nullptr;

// Clamps to kLargestBuffer, itself a multiple of 512, then rounds up to a multiple of
// kBufferAlign. For example, 70000 becomes 70144, and the result always fits 32 bits.
uint32_t RoundUp(uint64_t size)
{
    if (size > kLargestBuffer) size = kLargestBuffer;
    return static_cast<uint32_t>((size + kBufferAlign - 1) / kBufferAlign * kBufferAlign);
}

// A failed size query reads as 0.
uint64_t SizeOf(IO::CFileIO& file)
{
    uint64_t size = 0;
    return file.GetSize(size) ? size : 0;
}

} // namespace

void CStandardBaseMediaFileComposer::SetFsFileFactory(FsFileFactory factory, void* argument)
{
    g_fsFileFactory = factory;
    g_fsFileFactoryArgument = argument;
}

CStandardBaseMediaFileComposer::CStandardBaseMediaFileComposer(CStreamsInfo& streams,
                                                               CBaseMediaTrackIdMapping& mapping,
                                                               CBaseMediaParams& params, CBaseMediaWriter& writer,
                                                               CErrorReporting& errors)
    : m_streams(streams), m_mapping(mapping), m_params(params), m_writer(writer), m_errors(errors), m_mode(0),
      m_fileExists(false), m_beginPending(true), m_reserve(false), m_reserveSize(0), m_reserveStart(0),
      m_bufferSize(kNotSet), m_closeFlags(0), m_fsFile(nullptr), m_fsFileClosed(false), m_bufferedFile(nullptr),
      m_memoryMovie(nullptr), m_movieWriter(nullptr), m_mediaStart(0), m_existingMdatStart(0), m_existingMdatSize(0),
      m_existingFile(nullptr), m_movieAllocator(kTagMovie, &errors),
      m_tableAllocator(kTagTables, &errors), m_bufferAllocator(kTagBuffer, &errors), m_tracks(nullptr),
      m_trackCount(0), m_trackCapacity(0)
{
}

CStandardBaseMediaFileComposer::~CStandardBaseMediaFileComposer()
{
    // Closes without finalising and without flags, so an unfinished file stays on disk.
    CloseComposer(false, 0);
}

// ------------------------------------------------------------------ track list

bool CStandardBaseMediaFileComposer::AppendTrackEntry(uint32_t trackId)
{
    // The pointer list grows by kTrackListStep; existing entries are moved over by copying their
    // pointers. Each new entry is zeroed, and track id 0 marks it as not yet bound.
    if (m_trackCount == m_trackCapacity)
    {
        const uint32_t capacity = m_trackCapacity + kTrackListStep;
        auto* grown = static_cast<STrackEntry**>(
            MMF_ALLOC_REPORTING(capacity * sizeof(STrackEntry*), MMF_TAG_WRITER_OBJECT, &m_errors));
        if (grown == nullptr)
        {
            return false;
        }
        if (m_trackCount != 0)
        {
            std::memcpy(grown, m_tracks, m_trackCount * sizeof(STrackEntry*));
        }
        MMF_FREE(m_tracks);
        m_tracks = grown;
        m_trackCapacity = capacity;
    }
    auto* entry = static_cast<STrackEntry*>(MMF_ALLOC_REPORTING(sizeof(STrackEntry), MMF_TAG_WRITER_OBJECT, &m_errors));
    if (entry == nullptr)
    {
        return false;
    }
    std::memset(entry, 0, sizeof(*entry));
    entry->trackId = trackId;
    m_tracks[m_trackCount++] = entry;
    return true;
}

// Returns the entry bound to trackId. Otherwise the first entry with id 0 is bound to trackId and
// returned, or null when none is free.
CStandardBaseMediaFileComposer::STrackEntry* CStandardBaseMediaFileComposer::FindTrack(uint32_t trackId)
{
    STrackEntry* free = nullptr;
    for (uint32_t i = 0; i < m_trackCount; ++i)
    {
        if (m_tracks[i]->trackId == trackId)
        {
            return m_tracks[i];
        }
        if (free == nullptr && m_tracks[i]->trackId == 0)
        {
            free = m_tracks[i];
        }
    }
    if (free != nullptr)
    {
        free->trackId = trackId;
    }
    return free;
}

CStandardBaseMediaFileComposer::STableRecord* CStandardBaseMediaFileComposer::FindTable(
    const SBaseMediaFileComponentRef& ref)
{
    // Only table ids up to STSS_TABLE are held per track.
    if (ref.tableId > STSS_TABLE)
    {
        return nullptr;
    }
    STrackEntry* track = FindTrack(ref.trackId);
    return track != nullptr ? &track->tables[ref.tableId] : nullptr;
}

// Deletes each table file, then the entries and the list, and zeroes the counts so
// AppendTrackEntry can start again.
void CStandardBaseMediaFileComposer::FreeTracks()
{
    for (uint32_t i = 0; i < m_trackCount; ++i)
    {
        for (STableRecord& table : m_tracks[i]->tables)
        {
            MMF_DELETE(table.file);
        }
        MMF_FREE(m_tracks[i]);
    }
    MMF_FREE(m_tracks);
    m_tracks = nullptr;
    m_trackCount = 0;
    m_trackCapacity = 0;
}

// ------------------------------------------------------------------ opening

bool CStandardBaseMediaFileComposer::OpenNewFile(CParamsContainer* params)
{
    // Every PARAM_MOVIE_RESERVE entry is checked on its low 32 bits and marked used; the last one
    // decides m_reserveSize. The upper limit keeps R + 8 within 32 bits: 0xFFFFFFF7 + 8 is
    // 0xFFFFFFFF.
    for (uint32_t i = 0; params != nullptr && i < params->GetCount(); ++i)
    {
        uint32_t id = 0;
        uintptr_t value = 0;
        params->Get(i, &id, &value);
        if (id != PARAM_MOVIE_RESERVE)
        {
            continue;
        }
        m_reserve = true;
        // The reserved 'free' box (R + 8 bytes) has a 32-bit size.
        if (static_cast<uint32_t>(value) < kMinimumMovieReserve || static_cast<uint32_t>(value) > 0xFFFFFFFFu - 8)
        {
            m_errors.SetError(MMF_ERROR_RESERVE_TOO_SMALL, static_cast<uint32_t>(value));
            return false;
        }
        m_reserveSize = static_cast<uint32_t>(value);
        params->SetUsed(i, 1);
    }
    return true;
}

bool CStandardBaseMediaFileComposer::OpenExistingFile(CBaseMediaReaderInterfaceObject& reader, CParamsContainer* params)
{
    // Top-level 'mdat' and 'moov'. Each box's start is its payload position minus its header size.
    // For example, payload at 40 with an 8-byte header gives a start of 32.
    const char* mdatPath[1] = {"mdat"};
    const char* moovPath[1] = {"moov"};
    const SBaseMediaBoxPath mdat{mdatPath, 1, 0};
    const SBaseMediaBoxPath moov{moovPath, 1, 0};
    SBaseMediaBoxInfo mdatBox{};
    SBaseMediaBoxInfo moovBox{};
    if (reader.GetBoxInfo(&mdat, -1, 0, &mdatBox) != MMF_OK || reader.GetBoxInfo(&moov, -1, 0, &moovBox) != MMF_OK)
    {
        m_errors.SetError(MMF_ERROR_BOX_NOT_FOUND, 0);
        return false;
    }
    m_existingMdatStart = mdatBox.payloadPosition - mdatBox.headerSize;
    m_existingMdatSize = mdatBox.payloadSize + mdatBox.headerSize;
    // New media is appended after the old 'mdat', and everything from its end is cut. So a movie
    // box at or before 'mdat' fails here.
    if (moovBox.payloadPosition - moovBox.headerSize <= m_existingMdatStart)
    {
        m_errors.SetError(MMF_ERROR_MOVIE_BEFORE_DATA, 0);
        return false;
    }
    for (uint32_t i = 0; params != nullptr && i < params->GetCount(); ++i)
    {
        uint32_t id = 0;
        uintptr_t value = 0;
        params->Get(i, &id, &value);
        if (id == PARAM_MOVIE_RESERVE)
        {
            m_errors.SetError(MMF_ERROR_RESERVE_ON_REOPEN, 0);
            return false;
        }
    }
    return true;
}

// Adds a free entry and a writer track; with no streams it fails before either.
bool CStandardBaseMediaFileComposer::AddTrack()
{
    return m_streams.GetCount() != 0 && AppendTrackEntry(0) && m_writer.AddTrackToFile();
}

bool CStandardBaseMediaFileComposer::OpenFile(const char* name, uint32_t mode)
{
    m_mode = mode;
    // Mode 2 opens with no file present, so the first access creates one.
    m_fileExists = mode != 2;
    bool ok = true;
    for (uint32_t i = 0; ok && i < m_streams.GetCount(); ++i)
    {
        ok = AppendTrackEntry(0);
    }
    const bool existing = mode == 3;
    if (ok && existing)
    {
        // The stored tables are read from the file as the tracks bind.
        m_existingFile = MMF_NEW(IO::CFsFileIO, MMF_TAG_WRITER_OBJECT, &m_errors);
        ok = m_existingFile != nullptr && m_existingFile->SetFileName(name, 0) &&
             m_existingFile->SetAccessType(IO::FILE_ACCESS_READ);
        if (m_existingFile == nullptr)
        {
            m_errors.SetError(MMF_ERROR_NO_MEMORY, 0);
        }
    }
    ok = ok && m_writer.BindComposer(this);
    MMF_DELETE(m_existingFile);
    m_existingFile = nullptr;
    if (ok)
    {
        m_fsFile = g_fsFileFactory != nullptr ? g_fsFileFactory(&m_errors, g_fsFileFactoryArgument)
                                              : MMF_NEW(IO::CFsFileIO, MMF_TAG_WRITER_OBJECT, &m_errors);
        ok = m_fsFile != nullptr && m_fsFile->SetFileName(name, 0);
        if (m_fsFile == nullptr)
        {
            m_errors.SetError(MMF_ERROR_NO_MEMORY, 0);
        }
    }
    if (ok)
    {
        // A new file is created (or truncated) now, so that a name that
        // cannot be written fails the open; an existing one must be there.
        ok = m_fsFile->SetAccessType(existing ? static_cast<IO::EFileAccessType>(IO::FILE_ACCESS_APPEND)
                                              : static_cast<IO::EFileAccessType>(IO::FILE_ACCESS_READ_WRITE_NEW));
        // After a failed create, the file counts as existing only in mode 3.
        m_fileExists = ok || existing;
    }
    if (ok)
    {
        // An explicit buffer size is rounded by RoundUp; otherwise kDefaultBufferSize.
        const uint32_t size = m_bufferSize == kNotSet ? kDefaultBufferSize : RoundUp(m_bufferSize);
        m_bufferedFile = MMF_NEW(IO::CFileBufferIOObject, MMF_TAG_WRITER_OBJECT, nullptr, size, &m_bufferAllocator,
                                 kBufferAlign, false, &m_errors, m_fsFile);
        if (m_bufferedFile == nullptr)
        {
            m_errors.SetError(MMF_ERROR_NO_MEMORY, 0);
            ok = false;
        }
        else
        {
            ok = m_bufferedFile->EnsureBuffer() && m_bufferedFile->SetBypass(false);
            // The failure is put down to memory only when no buffer could be had; other failures
            // keep their own report.
            if (!ok && !m_bufferedFile->HasBuffer())
            {
                m_errors.SetError(MMF_ERROR_NO_MEMORY, 0);
            }
        }
    }
    if (ok && m_reserve)
    {
        m_memoryMovie = MMF_NEW(IO::CMemoryFileIO, MMF_TAG_WRITER_OBJECT, kMovieBlockSize, &m_movieAllocator, &m_errors);
        ok = m_memoryMovie != nullptr;
        if (!ok)
        {
            m_errors.SetError(MMF_ERROR_NO_MEMORY, 0);
        }
    }
    if (ok)
    {
        // With a reserve, the movie box is built in memory and placed by PlaceMovie. Otherwise it
        // is written through the buffered file after the media data.
        m_movieWriter = m_reserve ? static_cast<IO::CFileIO*>(m_memoryMovie) : m_bufferedFile;
        ok = m_writer.OpenComponents(this);
    }
    if (ok && existing)
    {
        // The old movie box and everything after the media data go last,
        // when nothing can fail any more but the cut itself.
        const uint64_t end = m_existingMdatStart + m_existingMdatSize;
        m_beginPending = false;
        ok = m_writer.ContinueMdat(m_existingMdatStart, end) && m_bufferedFile->SetSize(end) &&
             m_bufferedFile->SetPosition(end);
    }
    if (!ok)
    {
        // A new file is removed; an existing one stays.
        CloseComposer(false, existing ? 0u : static_cast<uint32_t>(CLOSE_DELETE_FILE));
    }
    return ok;
}

// ------------------------------------------------------------------ header and media data

bool CStandardBaseMediaFileComposer::WriteFileHeader()
{
    // The file start is written first. With a reserve, a 'free' box of m_reserveSize + 8 bytes
    // follows at the file's current end, and m_reserveStart records where it begins.
    if (m_bufferedFile == nullptr)
    {
        m_errors.SetError(MMF_ERROR_NOT_AVAILABLE, 0);
        return false;
    }
    if (!m_writer.WriteFileStart())
    {
        return false;
    }
    if (m_reserve)
    {
        if (!m_bufferedFile->GetSize(m_reserveStart) || !m_bufferedFile->SetPosition(m_reserveStart) ||
            !m_writer.WriteFreeBox(*m_bufferedFile, m_reserveSize + 8, false))
        {
            return false;
        }
    }
    // While the writer still holds part of the file start, 'mdat' is begun later by
    // BeginMediaData.
    if (m_writer.FileStartPending())
    {
        return true;
    }
    m_beginPending = false;
    return m_bufferedFile->GetSize(m_mediaStart) && m_writer.SetMediaAreaPosition(m_mediaStart) &&
           m_writer.BeginMdat();
}

// Runs at most once, through m_beginPending. It ends a pending file start, then records the media
// start as the buffered size and begins 'mdat' there.
bool CStandardBaseMediaFileComposer::BeginMediaData()
{
    if (!m_beginPending)
    {
        return true;
    }
    m_beginPending = false;
    if (!m_writer.FileStartPending())
    {
        return true;
    }
    return m_writer.EndFileStart() && m_bufferedFile->GetSize(m_mediaStart) &&
           m_writer.SetMediaAreaPosition(m_mediaStart) && m_writer.BeginMdat();
}

// ------------------------------------------------------------------ components

IO::CFileIO* CStandardBaseMediaFileComposer::GetComponentWriter(const SBaseMediaFileComponentRef& ref)
{
    switch (ref.id)
    {
    case BASE_MEDIA_FILE_COMPONENT_FILE_START:
    case BASE_MEDIA_FILE_COMPONENT_MEDIA_DATA:
        return m_bufferedFile;
    case BASE_MEDIA_FILE_COMPONENT_MOVIE:
        return m_movieWriter;
    case BASE_MEDIA_FILE_COMPONENT_TRACK_TABLE:
    {
        STableRecord* table = FindTable(ref);
        if (table == nullptr)
        {
            return nullptr;
        }
        // A table file is made on first request. It is filled from the existing file when its
        // location has a non-zero offset. If loading fails, the file is deleted so the request
        // returns null.
        if (table->file == nullptr)
        {
            table->file =
                MMF_NEW(IO::CMemoryFileIO, MMF_TAG_WRITER_OBJECT, m_params.GetDefaultValue(), &m_tableAllocator, &m_errors);
            if (table->file == nullptr)
            {
                m_errors.SetError(MMF_ERROR_NO_MEMORY, 0);
            }
            else if (table->location.offset != 0 && !LoadExistingTable(*table))
            {
                MMF_DELETE(table->file);
                table->file = nullptr;
            }
        }
        return table->file;
    }
    default:
        return nullptr;
    }
}

bool CStandardBaseMediaFileComposer::LoadExistingTable(STableRecord& table)
{
    // The stored box from its payload on, behind a header of the 8-byte
    // form that the table rewrites at the end.
    const uint64_t kept = table.location.words[0] | (static_cast<uint64_t>(table.location.words[1]) << 32);
    if (m_existingFile == nullptr || kept > 0xFFFFFFFFull - 8)
    {
        m_errors.SetError(MMF_ERROR_NOT_AVAILABLE, 0);
        return false;
    }
    // The 8 bytes before the payload stand in for the header (the size
    // word of a 16-byte one); they are rewritten when the table is finished.
    return table.location.offset >= 8 && m_existingFile->SetPosition(table.location.offset - 8) &&
           table.file->ReadFromFileIOObject(*m_existingFile, static_cast<uint32_t>(kept + 8)) &&
           !table.file->HasError();
}

// Without a set size, the movie gets its estimate rounded up, but never less than
// kDefaultBufferSize. An estimate of 100000 gives 100352, and 30000 gives 65536. With a set size,
// the movie may grow to its estimate only under CLOSE_MOVIE_BUFFER_AT_LEAST_MOVIE. That flag is
// read from m_closeFlags, which CloseComposer sets.
uint32_t CStandardBaseMediaFileComposer::BufferSizeFor(uint32_t componentId)
{
    const bool movie = componentId == BASE_MEDIA_FILE_COMPONENT_MOVIE;
    if (m_bufferSize == kNotSet)
    {
        if (!movie)
        {
            return kDefaultBufferSize;
        }
        const uint64_t estimate = m_writer.GetMoovSizeEstimate();
        return estimate >= kDefaultBufferSize ? RoundUp(estimate) : kDefaultBufferSize;
    }
    uint64_t size = m_bufferSize;
    if (movie && (m_closeFlags & CLOSE_MOVIE_BUFFER_AT_LEAST_MOVIE) != 0)
    {
        const uint64_t estimate = m_writer.GetMoovSizeEstimate();
        size = estimate > size ? estimate : size;
    }
    return RoundUp(size);
}

bool CStandardBaseMediaFileComposer::SetComponentAccessType(const SBaseMediaFileComponentRef& ref,
                                                            uint32_t accessType)
{
    switch (ref.id)
    {
    // Tables live in memory, and so does the movie when reserving, so no access change is needed.
    case BASE_MEDIA_FILE_COMPONENT_TRACK_TABLE:
        return true;
    case BASE_MEDIA_FILE_COMPONENT_MOVIE:
        if (m_reserve)
        {
            return true;
        }
        break;
    case BASE_MEDIA_FILE_COMPONENT_FILE_START:
    case BASE_MEDIA_FILE_COMPONENT_MEDIA_DATA:
        break;
    default:
        return false;
    }
    // The buffer is bypassed while its size and the disk file's access type change, then used
    // again.
    if (m_bufferedFile == nullptr || !m_bufferedFile->SetBypass(true))
    {
        return false;
    }
    // A buffer that cannot be had at the new size leaves the old one.
    m_bufferedFile->ChangeBufferSize(BufferSizeFor(ref.id));
    IO::EFileAccessType type = IO::FILE_ACCESS_READ;
    switch (accessType)
    {
    case COMPONENT_ACCESS_READ_WRITE:
        // Until the file is known to exist, the NEW variants are used. After one success the file
        // counts as existing, so later switches open it as it is.
        type = m_fileExists ? IO::FILE_ACCESS_READ_WRITE : IO::FILE_ACCESS_READ_WRITE_NEW;
        break;
    case COMPONENT_ACCESS_APPEND:
        type = m_fileExists ? IO::FILE_ACCESS_APPEND : IO::FILE_ACCESS_APPEND_NEW;
        break;
    default:
        break;
    }
    if (!m_fsFile->SetAccessType(type) || !m_bufferedFile->SetBypass(false))
    {
        return false;
    }
    m_fileExists = true;
    return true;
}

// Copies the table at the movie writer's current position and moves past it. position returns
// where the table starts.
bool CStandardBaseMediaFileComposer::AddTableToTrailer(const SBaseMediaFileComponentRef& ref, uint64_t& position)
{
    STableRecord* table = FindTable(ref);
    if (table == nullptr || table->file == nullptr || m_movieWriter == nullptr ||
        !m_movieWriter->GetPosition(position))
    {
        return false;
    }
    const uint64_t at = position;
    if (!table->file->WriteToFileIOObject(*m_movieWriter) ||
        !m_movieWriter->SetPosition(at + SizeOf(*table->file)))
    {
        return false;
    }
    // The memory movie starts at offset 0, so m_reserveStart turns position into a file offset.
    // For example, 300 with a reserve at 48 gives 348.
    if (m_reserve)
    {
        position += m_reserveStart;
    }
    return true;
}

bool CStandardBaseMediaFileComposer::SetTableFlags(const SBaseMediaFileComponentRef& ref, uint32_t bits,
                                                   uint32_t action)
{
    STableRecord* table = FindTable(ref);
    if (table == nullptr)
    {
        return false;
    }
    // Action 0 sets the bits; any other action clears them.
    table->flags = action == 0 ? (table->flags | bits) : (table->flags & ~bits);
    return true;
}

bool CStandardBaseMediaFileComposer::SetContentLocationForComponent(const SBaseMediaFileComponentRef& ref,
                                                                    const SBaseMediaFileContentLocation& location)
{
    MMF_STRONG_ASSERT(ref.id == BASE_MEDIA_FILE_COMPONENT_TRACK_TABLE);
    MMF_STRONG_ASSERT(location.locationId == 0);
    STableRecord* table = FindTable(ref);
    if (table == nullptr)
    {
        return false;
    }
    table->location = location;
    return true;
}

// Null pointers give success with nothing written. fileSize is the buffered size plus the movie
// estimate, and pendingBytes is what has not reached the disk. For example, buffered 1000000, on
// disk 934464 and movie 4000 give 69536 pending and 1004000 in total.
bool CStandardBaseMediaFileComposer::GetSizes(uint64_t* pendingBytes, uint64_t* fileSize)
{
    if (pendingBytes == nullptr || fileSize == nullptr)
    {
        return true;
    }
    *pendingBytes = 0;
    *fileSize = 0;
    if (m_bufferedFile == nullptr)
    {
        return true;
    }
    const uint64_t movie = m_writer.GetMoovSizeEstimate();
    uint64_t buffered = 0;
    if (m_bufferedFile->GetSize(buffered))
    {
        *fileSize = buffered + movie;
        uint64_t onDisk = 0;
        if (m_fsFile->GetSize(onDisk))
        {
            *pendingBytes = buffered - onDisk + movie;
        }
    }
    return true;
}

// ------------------------------------------------------------------ file handle and name

bool CStandardBaseMediaFileComposer::ControlFsFile(uint32_t command, const uint32_t* maskAndValue)
{
    // Release is accepted only while the handle is open, and reopen only while it is released.
    const bool release = command == FS_FILE_RELEASE_HANDLE && !m_fsFileClosed;
    const bool reopen = command == FS_FILE_REOPEN && m_fsFileClosed;
    if ((!release && !reopen) || m_bufferedFile == nullptr)
    {
        // An unknown command, or one that does not match the handle's state.
        m_errors.SetError(MMF_ERROR_HANDLE_COMMAND, command);
        return false;
    }
    if (release)
    {
        // What the buffer holds goes out while the handle is there.
        if (!m_bufferedFile->Flush() || !m_bufferedFile->ControlHandle(IO::FILE_HANDLE_RELEASE, nullptr))
        {
            return false;
        }
        m_fsFileClosed = true;
        m_fileExists = true;
        return true;
    }
    if (!m_bufferedFile->ControlHandle(IO::FILE_HANDLE_REOPEN, maskAndValue))
    {
        return false;
    }
    m_fsFileClosed = false;
    return true;
}

uint32_t CStandardBaseMediaFileComposer::GetFileNameSize() const
{
    return m_fsFile != nullptr ? m_fsFile->GetFileNameSize() : 0;
}

bool CStandardBaseMediaFileComposer::GetFileName(char* buffer, uint32_t size)
{
    const uint32_t needed = GetFileNameSize();
    // A zero-size buffer or an empty name succeeds without copying. A short or null buffer fails,
    // reporting the size needed.
    if (size == 0 || needed == 0)
    {
        return true;
    }
    if (size < needed || buffer == nullptr)
    {
        m_errors.SetError(MMF_ERROR_NAME_BUFFER, needed);
        return false;
    }
    std::memcpy(buffer, m_fsFile->GetFileName(), needed);
    return true;
}

// ------------------------------------------------------------------ close

bool CStandardBaseMediaFileComposer::RecoverFromWriteError()
{
    // A refused write may be passing (a card that was full for a moment):
    // the buffer is written once more.
    // Positioned writes, so that bytes of the refused write that did reach
    // the disk are written over rather than appended to.
    m_bufferedFile->ClearError();
    m_fsFile->ClearError();
    if (m_fsFile->SetAccessType(IO::FILE_ACCESS_READ_WRITE) && m_bufferedFile->Flush())
    {
        return true;
    }
    // What reached the disk stays: the samples that end past it leave the
    // tables, and the media data ends after the last whole sample.
    m_bufferedFile->ClearError();
    m_fsFile->ClearError();
    uint64_t onDisk = 0;
    if (!m_fsFile->GetSize(onDisk))
    {
        return false;
    }
    // The cut starts just past the 'wide' box and the 'mdat' header. It then moves to the furthest
    // end of a track's last chunk that lies within the disk file.
    uint64_t cut = m_mediaStart + kMediaDataHeaders;
    for (uint32_t stream = 0; stream < m_streams.GetCount(); ++stream)
    {
        CBaseMediaWriterTrack* track = m_writer.GetTrackByStreamIndex(stream);
        if (track == nullptr)
        {
            return false;
        }
        // Last samples are deleted one at a time until the track's last chunk ends on disk or the
        // track is empty. For example, with 5000 bytes on disk, a chunk at 4800 holding 400 bytes
        // loses its last sample.
        for (;;)
        {
            uint64_t count = 0;
            if (!track->GetSampleCount(count))
            {
                return false;
            }
            if (count == 0)
            {
                break;
            }
            uint64_t chunk = 0;
            uint64_t bytes = 0;
            if (!track->GetLastChunkOffset(chunk) || !track->GetCurrentChunkDataSize(bytes))
            {
                return false;
            }
            if (chunk + bytes <= onDisk)
            {
                cut = chunk + bytes > cut ? chunk + bytes : cut;
                break;
            }
            if (!m_writer.DeleteLastSamples(stream, 1))
            {
                return false;
            }
        }
    }
    if (cut > onDisk)
    {
        // Not even the media data header reached the disk.
        return false;
    }
    // The disk file is cut and whatever the buffer holds beyond the cut is dropped.
    return m_fsFile->SetSize(cut) && m_bufferedFile->DiscardBuffer(cut);
}

bool CStandardBaseMediaFileComposer::PlaceMovie()
{
    const uint64_t size = SizeOf(*m_memoryMovie);
    // If the movie fits, it is written at the reserve start and a 'free' box fills the rest. With
    // a reserve of 4096 and a movie of 3000, the box has 1104 bytes and ends where the reserved
    // box ended.
    if (size <= m_reserveSize)
    {
        return m_bufferedFile->SetPosition(m_reserveStart) && m_memoryMovie->WriteToFileIOObject(*m_bufferedFile) &&
               m_bufferedFile->SetPosition(m_reserveStart + size) &&
               m_writer.WriteFreeBox(*m_bufferedFile, static_cast<uint32_t>(m_reserveSize - size + 8), true);
    }
    // Otherwise the movie goes to the end of the file, the reserved 'free' box stays, and the
    // placement is logged.
    uint64_t end = 0;
    const bool written = m_bufferedFile->GetSize(end) && m_bufferedFile->SetPosition(end) &&
                         m_memoryMovie->WriteToFileIOObject(*m_bufferedFile);
    MMFLogPrintf("MOOV atom has been written to the end of file cause not enough space is reserved for the atom in "
                 "the begining of the file, reserved space: %u bytes, actual MOOV atom size: %llu bytes, file: \"%s\"",
                 m_reserveSize, static_cast<unsigned long long>(size),
                 m_fsFile->GetFileName() != nullptr ? m_fsFile->GetFileName() : "");
    return written;
}

bool CStandardBaseMediaFileComposer::Finalise(uint32_t)
{
    // A released handle is reopened first, since everything below writes to the file.
    if (m_fsFileClosed)
    {
        if (!m_bufferedFile->ControlHandle(IO::FILE_HANDLE_REOPEN, nullptr))
        {
            return false;
        }
        m_fsFileClosed = false;
    }
    // What the buffer holds goes out first, so that a refusal of the disk is
    // met here, where the samples that did not reach it can still be dropped.
    if ((m_bufferedFile->HasError() || !m_bufferedFile->Flush()) && !RecoverFromWriteError())
    {
        return false;
    }
    // Order: finish 'mdat', write the movie box, place it when reserving, then the writer's last
    // step, then close the buffered file.
    if (!m_writer.FinalizeMdat() || !m_writer.WriteMoov())
    {
        return false;
    }
    if (m_reserve && !PlaceMovie())
    {
        return false;
    }
    return m_writer.PostFinalize() && m_bufferedFile->Close();
}

bool CStandardBaseMediaFileComposer::CloseComposer(bool finalise, uint32_t flags)
{
    // Stored first, so BufferSizeFor sees these flags while finalising.
    m_closeFlags = flags;
    bool result = true;
    const bool deleting = (flags & CLOSE_DELETE_FILE) != 0;
    if (m_bufferedFile != nullptr)
    {
        // Finalising happens only when asked for, not deleting, and without CLOSE_NO_FINALIZE.
        if (finalise && !deleting && (flags & CLOSE_NO_FINALIZE) == 0)
        {
            result = Finalise(flags);
        }
        else if (!deleting)
        {
            // Unfinished, but what was written stays on disk.
            m_bufferedFile->Close();
        }
    }
    if (deleting && m_fsFile != nullptr)
    {
        m_fsFile->Delete();
    }
    if (m_bufferedFile != nullptr)
    {
        MMF_DELETE(m_bufferedFile);  // with the POSIX file that it owns
    }
    else
    {
        // Without a buffered file, the disk file is not owned by anything else and is deleted
        // here.
        MMF_DELETE(m_fsFile);
    }
    m_bufferedFile = nullptr;
    m_fsFile = nullptr;
    m_fsFileClosed = false;
    MMF_DELETE(m_memoryMovie);
    m_memoryMovie = nullptr;
    m_movieWriter = nullptr;
    FreeTracks();
    return result;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF
