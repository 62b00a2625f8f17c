/*
 * Lays out segmented output as chains of data-thread blocks instead of a plain file. Each
 * component the file writer asks for is backed by a block-attached CFileIO. File start and movie
 * go on a second thread; segment type, mdat pieces, moof and the combined sidx go on the main
 * thread; each track has its own threads for media data, sidx and run table. Open creates the
 * threads and track records, lets the writer open its components, then calls StartSegment. Closed
 * blocks are committed and chained through next-block ids; ReleaseAll frees any chain no caller
 * took. Track run tables and sidx blocks are copied into moof or the combined sidx, and their
 * recorded positions let the fragment writer patch run-table contents afterwards.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Composers/BaseMediaSegmentComposer.h"

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Fragments/FragmentWriter.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"

#include <cstring>

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {
// ReleaseAll walks component ids 0 through 7 of m_components, so every id used to index that array
// must be below this count.
constexpr uint32_t kComponentCount = 8;

// Keeps ReleaseAll's choice of thread in step with GetComponentWriter, which puts the
// initialisation components (file start, movie) on the second thread.
bool UsesSecondThread(uint32_t id)
{
    return id == BASE_MEDIA_FILE_COMPONENT_FILE_START || id == BASE_MEDIA_FILE_COMPONENT_MOVIE;
}
} // namespace

// The params argument is ignored. Block ids of 0 mean "no block", and the null thread pointers are
// filled in only by Open.
CBaseMediaSegmentComposer::CBaseMediaSegmentComposer(CStreamsInfo& streams, CBaseMediaTrackIdMapping& mapping,
                                                     CBaseMediaParams&, CBaseMediaWriter& writer,
                                                     CBaseMediaFragmentWriter& fragmentWriter,
                                                     CMMFDataThreadsObject& threads, CErrorReporting& errors)
    : m_streams(streams), m_mapping(mapping), m_writer(writer), m_fragmentWriter(fragmentWriter),
      m_threads(threads), m_errors(errors), m_mainThread(nullptr), m_secondThread(nullptr), m_segmentFirstBlock(0),
      m_stypBlock(0), m_stypSize(0), m_fragmentsFirst(0), m_fragmentsLast(0), m_fragmentFirst(0), m_fragmentLast(0),
      m_initializationFirst(0), m_components{}, m_tracks(nullptr), m_trackCount(0), m_segmentOpen(false),
      m_mediaBegun(false), m_mdatPayloadSize(0), m_mdatHeaderSize(0), m_patchWriter(&errors),
      m_segmentHeaderSource(0)
{
}

// Frees blocks, writers and threads even when Close was never called; after a Close everything is
// already null or zero.
CBaseMediaSegmentComposer::~CBaseMediaSegmentComposer()
{
    ReleaseAll();
}

// Scans every parameter. Each PARAM_SEGMENT_HEADER_SOURCE entry is marked used, and the last one
// wins, truncated to 32 bits.
void CBaseMediaSegmentComposer::TakeSegmentHeaderSource(CParamsContainer* params)
{
    if (params == nullptr)
    {
        return;
    }
    for (uint32_t i = 0; i < params->GetCount(); ++i)
    {
        uint32_t id = 0;
        uintptr_t value = 0;
        params->Get(i, &id, &value);
        if (id == PARAM_SEGMENT_HEADER_SOURCE)
        {
            m_segmentHeaderSource = static_cast<uint32_t>(value);
            params->SetUsed(i, 1);
        }
    }
}

// Turns a library code into a bool so calls can be chained with &&. 0 passes; any other code is
// recorded in m_errors and yields false.
bool CBaseMediaSegmentComposer::Report(uint32_t code)
{
    if (code == 0)
    {
        return true;
    }
    m_errors.SetError(code, 0);
    return false;
}

// Linear search by track id. An id with no record stops through MMF_SYS_HALT, and callers
// dereference the result without a check.
CBaseMediaSegmentComposer::STrackRecord* CBaseMediaSegmentComposer::TrackRecord(uint32_t trackId)
{
    for (uint32_t i = 0; i < m_trackCount; ++i)
    {
        if (m_tracks[i].trackId == trackId)
        {
            return &m_tracks[i];
        }
    }
    MMF_SYS_HALT("no track %u", trackId);
    return nullptr;
}

// ------------------------------------------------------------------ blocks

bool CBaseMediaSegmentComposer::NewBlock(CMMFDataThreadObject* thread, SBlockRecord& record)
{
    // A null thread (for example a track table thread not yet created) fails with a sync error.
    // The writer is created once per record and reused for every later block.
    if (thread == nullptr)
    {
        return Report(MMF_ERROR_SYNC);
    }
    if (record.writer == nullptr)
    {
        record.writer = MMF_NEW(CBlockObjectByFileIO, MMF_TAG_WRITER_OBJECT, &m_errors);
        if (record.writer == nullptr)
        {
            return Report(MMF_ERROR_NO_MEMORY);
        }
    }
    // On failure the record forgets the block and id but keeps its writer.
    if (!Report(thread->NewBlock(&record.block, &record.id)))
    {
        record.block = nullptr;
        record.id = 0;
        return false;
    }
    record.writer->Attach(record.block);
    return true;
}

// Commits a non-empty block, or an empty one when keepEmpty is set; otherwise the block is
// discarded. committed tells the caller whether record.id still names a live block. payload
// receives the bytes written after the reserved header.
bool CBaseMediaSegmentComposer::CloseBlock(CMMFDataThreadObject* thread, SBlockRecord& record, bool keepEmpty,
                                           bool& committed, uint64_t* payload)
{
    committed = false;
    if (record.block == nullptr)
    {
        if (payload != nullptr) *payload = 0;
        return true;
    }
    uint64_t size = 0;
    bool ok = Report(record.block->GetSize(&size));
    // Payload excludes the reserved header: a block of kMMFBlockReserve+100 bytes gives 100, and
    // anything at or below the reserve gives 0.
    const uint64_t bytes = size > kMMFBlockReserve ? size - kMMFBlockReserve : 0;
    if (payload != nullptr) *payload = bytes;
    if (ok && (bytes != 0 || keepEmpty))
    {
        // A committed block is first terminated with next id 0, so it ends a chain until a later
        // Link extends it. The composer's own reference is released; the block stays reachable by
        // id.
        ok = Report(thread->CommitBlock(record.block)) && Link(record.id, 0);
        committed = ok;
        record.block->Release();
    }
    else
    {
        thread->DiscardBlock(record.block);
    }
    // A writer's sticky failure fails the block it wrote.
    if (record.writer->GetFirstError() != 0)
    {
        ok = Report(record.writer->GetFirstError());
    }
    record.block = nullptr;
    record.writer->Attach(nullptr);
    // Only a committed block keeps its id, so the caller can take it into a chain.
    if (!committed)
    {
        record.id = 0;
    }
    return ok;
}

// Throws away an uncommitted block without reporting anything; the writer is detached but kept for
// reuse.
void CBaseMediaSegmentComposer::DropBlock(CMMFDataThreadObject* thread, SBlockRecord& record)
{
    if (record.block != nullptr && thread != nullptr)
    {
        thread->DiscardBlock(record.block);
    }
    record.block = nullptr;
    record.id = 0;
    if (record.writer != nullptr)
    {
        record.writer->Attach(nullptr);
    }
}

// Writes the next-block id into the block's data header; 0 ends the chain. A block whose data
// cannot be found fails with a sync error.
bool CBaseMediaSegmentComposer::Link(uint32_t from, uint32_t to)
{
    void* data = m_threads.GetBlockData(from);
    if (data == nullptr)
    {
        return Report(MMF_ERROR_SYNC);
    }
    MMFSetNextBlockId(data, to);
    return true;
}

// Keeps first and last ids of the current fragment chain. The first append starts the chain; each
// later one links the previous tail to the new block, which is then terminated.
bool CBaseMediaSegmentComposer::AppendToFragment(uint32_t id)
{
    if (m_fragmentFirst == 0)
    {
        m_fragmentFirst = id;
    }
    else if (!Link(m_fragmentLast, id))
    {
        return false;
    }
    m_fragmentLast = id;
    return Link(id, 0);
}

// Hands the chain's first block id to m_threads.Release; 0 means there is no chain.
void CBaseMediaSegmentComposer::ReleaseChain(uint32_t first)
{
    if (first != 0)
    {
        m_threads.Release(first);
    }
}

// ------------------------------------------------------------------ open and close

uint32_t CBaseMediaSegmentComposer::Open()
{
    // One track record per stream; track ids come from the stream-to-track mapping.
    const uint32_t count = m_streams.GetCount();
    // Any thread failure returns MMF_ERROR_SYNC; the underlying code has already gone to m_errors
    // through Report.
    if (!Report(m_threads.CreateDataThread(kMMFBlockReserve, &m_mainThread)) ||
        !Report(m_threads.CreateDataThread(kMMFBlockReserve, &m_secondThread)))
    {
        return MMF_ERROR_SYNC;
    }
    m_tracks = static_cast<STrackRecord*>(
        MMF_ALLOC_REPORTING(count * static_cast<uint32_t>(sizeof(STrackRecord)), MMF_TAG_WRITER_OBJECT, &m_errors));
    if (m_tracks == nullptr)
    {
        return MMF_ERROR_NO_MEMORY;
    }
    // Zeroing leaves every thread pointer, block and writer null, which ReleaseAll and DropBlock
    // depend on for records that were only partly set up.
    std::memset(m_tracks, 0, count * sizeof(STrackRecord));
    // m_trackCount grows as each record is filled, so ReleaseAll touches only records that were
    // started.
    for (; m_trackCount < count; ++m_trackCount)
    {
        STrackRecord& t = m_tracks[m_trackCount];
        t.trackId = m_mapping.StreamIndexToTrackId(m_trackCount);
        if (!Report(m_threads.CreateLargeBlocksDataThread(kMMFBlockReserve, &t.dataThread)) ||
            !Report(m_threads.CreateDataThread(kMMFBlockReserve, &t.sidxThread)))
        {
            // Counts the failing record too, so a data thread it already created is released.
            ++m_trackCount;
            return MMF_ERROR_SYNC;
        }
    }
    // The writer opens its components through this composer before the first segment starts.
    if (!m_writer.OpenComponents(this) || !StartSegment())
    {
        return MMF_ERROR_SYNC;
    }
    return MMF_OK;
}

// Flags are ignored, and closing always reports success.
bool CBaseMediaSegmentComposer::Close(uint32_t)
{
    ReleaseAll();
    return true;
}

void CBaseMediaSegmentComposer::ReleaseAll()
{
    for (uint32_t id = 0; id < kComponentCount; ++id)
    {
        SBlockRecord& c = m_components[id];
        // Drops each component's uncommitted block on the thread it came from, then deletes its
        // writer.
        DropBlock(UsesSecondThread(id) ? m_secondThread : m_mainThread, c);
        MMF_DELETE(c.writer);
        c.writer = nullptr;
    }
    for (uint32_t i = 0; i < m_trackCount; ++i)
    {
        STrackRecord& t = m_tracks[i];
        DropBlock(t.dataThread, t.data);
        DropBlock(t.sidxThread, t.sidx);
        // tableThread is null for tracks whose run table was never asked for; DropBlock and the
        // checks below allow that.
        DropBlock(t.tableThread, t.table);
        MMF_DELETE(t.data.writer);
        MMF_DELETE(t.sidx.writer);
        MMF_DELETE(t.table.writer);
        if (t.dataThread != nullptr) t.dataThread->Release();
        if (t.sidxThread != nullptr) t.sidxThread->Release();
        if (t.tableThread != nullptr) t.tableThread->Release();
    }
    // The track array is freed only after each track's threads are released.
    MMF_FREE(m_tracks);
    m_tracks = nullptr;
    m_trackCount = 0;
    // Committed blocks that no caller took.
    ReleaseChain(m_fragmentFirst);
    ReleaseChain(m_fragmentsFirst);
    ReleaseChain(m_stypBlock);
    ReleaseChain(m_segmentFirstBlock);
    ReleaseChain(m_initializationFirst);
    m_fragmentFirst = m_fragmentLast = m_fragmentsFirst = m_fragmentsLast = 0;
    m_stypBlock = 0;
    m_initializationFirst = 0;
    m_segmentFirstBlock = 0;
    m_segmentOpen = false;
    // Threads go last, after every block they handed out has been discarded or released.
    if (m_mainThread != nullptr) m_mainThread->Release();
    if (m_secondThread != nullptr) m_secondThread->Release();
    m_mainThread = m_secondThread = nullptr;
}

bool CBaseMediaSegmentComposer::StartSegment()
{
    // The head block stays open until the segment ends; its description is
    // written then.
    SBlockRecord record{};
    bool committed = false;
    if (!NewBlock(m_mainThread, record))
    {
        return false;
    }
    // The head block is committed empty (keepEmpty), so the segment has a chain start before any
    // data exists. The temporary writer is deleted at once.
    const bool ok = CloseBlock(m_mainThread, record, true, committed);
    MMF_DELETE(record.writer);
    if (!ok)
    {
        return false;
    }
    m_segmentFirstBlock = record.id;
    if (!Link(m_segmentFirstBlock, 0))
    {
        return false;
    }
    // Per-segment state restarts; BeginMediaData sets these flags again.
    m_mediaBegun = false;
    m_segmentOpen = false;
    m_mdatPayloadSize = 0;
    // No duration waits across a segment start.
    for (uint32_t i = 0; i < m_trackCount; ++i)
    {
        m_tracks[i].pendingSet = false;
    }
    // The fragment writer calls back into this composer, through GetComponentWriter and the other
    // overrides, to open the components it writes.
    if (!m_fragmentWriter.BeginSegment() || !m_fragmentWriter.BeginFragment(*this) ||
        !m_fragmentWriter.PrepareWriters(*this))
    {
        return false;
    }
    if (m_initializationFirst != 0)
    {
        // Later segments write their type box at once; the first one's
        // follows the initialisation data.
        bool stypCommitted = false;
        if (!m_fragmentWriter.WriteSegmentTypeBox() ||
            !CloseBlock(m_mainThread, m_components[FRAGMENT_COMPONENT_SEGMENT_TYPE], false, stypCommitted,
                        &m_stypSize))
        {
            return false;
        }
        // The committed type box now belongs to m_stypBlock. Clearing the component id makes the
        // next segment's type box open a fresh block.
        m_stypBlock = stypCommitted ? m_components[FRAGMENT_COMPONENT_SEGMENT_TYPE].id : 0;
        m_components[FRAGMENT_COMPONENT_SEGMENT_TYPE].id = 0;
    }
    return m_fragmentWriter.BeginMdat(m_mdatHeaderSize);
}

bool CBaseMediaSegmentComposer::WriteFileHeader()
{
    // The initialisation data is written once: after the first call built a chain, later calls
    // fail.
    if (m_initializationFirst != 0)
    {
        return false;
    }
    if (!m_writer.WriteFileStart() || !m_writer.WriteMoov())
    {
        return false;
    }
    bool startKept = false, movieKept = false;
    SBlockRecord& start = m_components[BASE_MEDIA_FILE_COMPONENT_FILE_START];
    SBlockRecord& movie = m_components[BASE_MEDIA_FILE_COMPONENT_MOVIE];
    // Both initialisation components live on the second thread. Empty ones are discarded and leave
    // id 0.
    if (!CloseBlock(m_secondThread, start, false, startKept) || !CloseBlock(m_secondThread, movie, false, movieKept))
    {
        return false;
    }
    // Chains file start to movie, skipping whichever is empty. If both are empty, movie.id is 0,
    // so no initialisation chain is recorded.
    const uint32_t first = startKept ? start.id : movie.id;
    if ((startKept && !Link(start.id, movieKept ? movie.id : 0)) || (movieKept && !Link(movie.id, 0)))
    {
        return false;
    }
    m_initializationFirst = first;
    start.id = movie.id = 0;
    // The first segment's type box, skipped by StartSegment while no initialisation data existed,
    // is written here so it follows the initialisation data.
    bool stypCommitted = false;
    if (!m_fragmentWriter.WriteSegmentTypeBox() ||
        !CloseBlock(m_mainThread, m_components[FRAGMENT_COMPONENT_SEGMENT_TYPE], false, stypCommitted, &m_stypSize))
    {
        return false;
    }
    m_stypBlock = stypCommitted ? m_components[FRAGMENT_COMPONENT_SEGMENT_TYPE].id : 0;
    m_components[FRAGMENT_COMPONENT_SEGMENT_TYPE].id = 0;
    return true;
}

// Retains every block of the initialisation chain, following next ids until 0, so the caller holds
// its own references. With no chain yet, it reports 0 and succeeds.
bool CBaseMediaSegmentComposer::GetInitializationData(uint32_t* firstBlock)
{
    *firstBlock = 0;
    if (m_initializationFirst == 0)
    {
        return true;
    }
    for (uint32_t id = m_initializationFirst; id != 0;)
    {
        if (!Report(m_threads.Retain(id)))
        {
            return false;
        }
        const void* data = m_threads.GetBlockData(id);
        id = data != nullptr ? MMFGetNextBlockId(data) : 0;
    }
    *firstBlock = m_initializationFirst;
    return true;
}

// ------------------------------------------------------------------ components

IO::CFileIO* CBaseMediaSegmentComposer::GetComponentWriter(const SBaseMediaFileComponentRef& ref)
{
    SBlockRecord* record = nullptr;
    CMMFDataThreadObject* thread = nullptr;
    switch (ref.id)
    {
    case FRAGMENT_COMPONENT_SIDX:
        // A sidx with a track goes to that track's own sidx; without one it is the combined sidx
        // on the main thread, which AddTableToSidx fills.
        if (ref.trackId != kNoTrackId)
        {
            STrackRecord* t = TrackRecord(ref.trackId);
            record = &t->sidx;
            thread = t->sidxThread;
            break;
        }
        record = &m_components[ref.id];
        thread = m_mainThread;
        break;
    case BASE_MEDIA_FILE_COMPONENT_MEDIA_DATA:
    {
        MMF_STRONG_ASSERT(ref.trackId != 0xFFFFFFFF);
        STrackRecord* t = TrackRecord(ref.trackId);
        record = &t->data;
        thread = t->dataThread;
        break;
    }
    case BASE_MEDIA_FILE_COMPONENT_TRACK_TABLE:
    {
        // Only run tables are kept per track. Their thread is created on the first request for
        // that track.
        MMF_STRONG_ASSERT(ref.tableId == TRUN_TABLE);
        STrackRecord* t = TrackRecord(ref.trackId);
        if (t->tableThread == nullptr && !Report(m_threads.CreateOtherDataThread(0, &t->tableThread)))
        {
            return nullptr;
        }
        record = &t->table;
        thread = t->tableThread;
        break;
    }
    case BASE_MEDIA_FILE_COMPONENT_FILE_START:
    case BASE_MEDIA_FILE_COMPONENT_MOVIE:
        record = &m_components[ref.id];
        thread = m_secondThread;
        break;
    case FRAGMENT_COMPONENT_SEGMENT_TYPE:
    case FRAGMENT_COMPONENT_MDAT_HEADER:
    case FRAGMENT_COMPONENT_MDAT_END:
    case FRAGMENT_COMPONENT_MOOF:
        record = &m_components[ref.id];
        thread = m_mainThread;
        break;
    default:
        return nullptr;
    }
    if (record->block == nullptr && !NewBlock(thread, *record))
    {
        return nullptr;
    }
    return record->writer;
}

// Access type 0 reads, 1 reads and writes, 2 appends; any other value halts.
bool CBaseMediaSegmentComposer::SetComponentAccessType(const SBaseMediaFileComponentRef& ref, uint32_t accessType)
{
    IO::EFileAccessType type;
    switch (accessType)
    {
    case COMPONENT_ACCESS_READ:
        type = IO::FILE_ACCESS_READ;
        break;
    case COMPONENT_ACCESS_READ_WRITE:
        type = IO::FILE_ACCESS_READ_WRITE;
        break;
    case COMPONENT_ACCESS_APPEND:
        type = IO::FILE_ACCESS_APPEND;
        break;
    default:
        MMF_SYS_HALT("access type %u", accessType);
        return false;
    }
    // The sidx access type is ignored, and no block is opened for it.
    if (ref.id == FRAGMENT_COMPONENT_SIDX)
    {
        return true;
    }
    IO::CFileIO* writer = GetComponentWriter(ref);
    return writer != nullptr && writer->SetAccessType(type);
}

// Reports the track's stored offset in mdat; this never fails.
bool CBaseMediaSegmentComposer::GetComponentOffsetInMdat(const SBaseMediaFileComponentRef& ref, uint64_t& offset)
{
    offset = TrackRecord(ref.trackId)->offsetInMdat;
    return true;
}

// Here the trailer is the current moof: the track's finished run table is appended to the moof
// block. position stays at all ones; the table's place is kept in tablePositionInMoof instead.
bool CBaseMediaSegmentComposer::AddTableToTrailer(const SBaseMediaFileComponentRef& ref, uint64_t& position)
{
    position = ~0ull;
    MMF_STRONG_ASSERT(ref.id == BASE_MEDIA_FILE_COMPONENT_TRACK_TABLE && ref.tableId == TRUN_TABLE);
    STrackRecord& t = *TrackRecord(ref.trackId);
    SBlockRecord& moof = m_components[FRAGMENT_COMPONENT_MOOF];
    MMF_STRONG_ASSERT(t.table.block != nullptr && moof.block != nullptr);
    uint64_t at = 0;
    if (!moof.writer->GetPosition(at))
    {
        return false;
    }
    // Payload-relative offset: a moof writer at kMMFBlockReserve+40 gives 40.
    t.tablePositionInMoof = at - kMMFBlockReserve;
    // A position set by SetTableContentPosition is relative to the table. Adding the table's
    // offset makes it relative to the moof, and the moof's id is noted: 16 inside a table placed
    // at 40 becomes 56.
    if (t.pendingSet && t.pendingBlock == 0)
    {
        t.pendingPosition += t.tablePositionInMoof;
        t.pendingBlock = moof.id;
    }
    if (t.table.writer->GetFirstError() != 0)
    {
        return Report(t.table.writer->GetFirstError());
    }
    uint64_t size = 0;
    // The moof writer moves to the new end, so later boxes follow the copied table.
    const bool ok = Report(t.table.block->CopyTo(moof.block)) && Report(moof.block->GetSize(&size)) &&
                    moof.writer->SetPosition(size);
    // The table lives on in 'moof'; the next fragment starts a new one.
    DropBlock(t.tableThread, t.table);
    return ok;
}

// This composer has no separate trailer; reaching here halts.
IO::CFileIO* CBaseMediaSegmentComposer::GetTrailerWriter()
{
    MMF_SYS_HALT("0");
    return nullptr;
}

void CBaseMediaSegmentComposer::ReleaseTrailerWriter(IO::CFileIO*)
{
    MMF_SYS_HALT("0");
}

// Opens the combined sidx if needed, appends the track's finished sidx block to it, and moves the
// writer to the new end. A track with no open sidx block fails.
bool CBaseMediaSegmentComposer::AddTableToSidx(const SBaseMediaFileComponentRef& ref)
{
    STrackRecord& t = *TrackRecord(ref.trackId);
    IO::CFileIO* segment = GetComponentWriter(SBaseMediaFileComponentRef(FRAGMENT_COMPONENT_SIDX));
    SBlockRecord& s = m_components[FRAGMENT_COMPONENT_SIDX];
    if (segment == nullptr || t.sidx.block == nullptr)
    {
        return false;
    }
    if (t.sidx.writer->GetFirstError() != 0)
    {
        return Report(t.sidx.writer->GetFirstError());
    }
    uint64_t size = 0;
    const bool ok = Report(t.sidx.block->CopyTo(s.block)) && Report(s.block->GetSize(&size)) &&
                    segment->SetPosition(size);
    DropBlock(t.sidxThread, t.sidx);
    return ok;
}

// Only sets flags; nothing is written here.
bool CBaseMediaSegmentComposer::BeginMediaData()
{
    m_mediaBegun = true;
    m_segmentOpen = true;
    return true;
}

// Sizes are not known for segmented output, so this always records an error and fails.
bool CBaseMediaSegmentComposer::GetSizes(uint64_t*, uint64_t*)
{
    return Report(MMF_ERROR_NOT_AVAILABLE);
}

// Marks one pending patch per track, at a position inside the still-open run table.
// AddTableToTrailer later makes it relative to the moof, and StartSegment clears it.
bool CBaseMediaSegmentComposer::SetTableContentPosition(const SBaseMediaFileComponentRef& ref, uint64_t position)
{
    MMF_STRONG_ASSERT(ref.id == BASE_MEDIA_FILE_COMPONENT_TRACK_TABLE && ref.tableId == TRUN_TABLE);
    STrackRecord& t = *TrackRecord(ref.trackId);
    MMF_STRONG_ASSERT(!t.pendingSet && t.table.block != nullptr);
    t.pendingSet = true;
    t.pendingPosition = position;
    t.pendingBlock = 0;
    return true;
}

// Needs AddTableToTrailer to have placed the table first (pendingBlock set). With the moof stored
// at 56, the data lands at kMMFBlockReserve+56.
bool CBaseMediaSegmentComposer::UpdateTableContent(const SBaseMediaFileComponentRef& ref, const void* data,
                                                   uint32_t size)
{
    MMF_STRONG_ASSERT(ref.id == BASE_MEDIA_FILE_COMPONENT_TRACK_TABLE && ref.tableId == TRUN_TABLE);
    STrackRecord& t = *TrackRecord(ref.trackId);
    MMF_STRONG_ASSERT(t.pendingSet && t.pendingBlock != 0);
    t.pendingSet = false;
    const uint64_t at = kMMFBlockReserve + t.pendingPosition;
    SBlockRecord& moof = m_components[FRAGMENT_COMPONENT_MOOF];
    // The moof is still open: patch through its writer and restore the write position, so later
    // appends are unaffected.
    if (moof.block != nullptr && moof.id == t.pendingBlock)
    {
        uint64_t back = 0;
        return moof.writer->GetPosition(back) && moof.writer->SetPosition(at) && moof.writer->Write(data, size) &&
               moof.writer->SetPosition(back);
    }
    // The moof was already committed: fetch it by id from the main thread, write there, and
    // release the reference taken.
    CMMFBlockObject* block = nullptr;
    if (!Report(m_mainThread->GetBlock(t.pendingBlock, &block)))
    {
        return false;
    }
    const bool ok = Report(block->SetPosition(at)) && Report(block->Write(data, size));
    block->Release();
    return ok;
}

// One shared writer is attached to the open moof and placed at the start of this track's table. It
// is valid only for the current moof block, and each call moves it.
IO::CFileIO* CBaseMediaSegmentComposer::GetTablePatchWriter(const SBaseMediaFileComponentRef& ref)
{
    MMF_STRONG_ASSERT(ref.id == BASE_MEDIA_FILE_COMPONENT_TRACK_TABLE && ref.tableId == TRUN_TABLE);
    STrackRecord& t = *TrackRecord(ref.trackId);
    SBlockRecord& moof = m_components[FRAGMENT_COMPONENT_MOOF];
    MMF_STRONG_ASSERT(moof.block != nullptr);
    m_patchWriter.Attach(moof.block);
    if (!m_patchWriter.SetPosition(kMMFBlockReserve + t.tablePositionInMoof))
    {
        return nullptr;
    }
    return &m_patchWriter;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF
