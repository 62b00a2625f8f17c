/*
 * Builds each sample table's starting state and answers every operation defined here with failure.
 * Each constructor hands the base class the box type, table id and the byte size of the header it
 * reserves, then sets the table's own counters and flags. Operations return false, or a size of 0,
 * and leave the table unchanged. Because the list walks in CBaseMediaWriterTrackTables stop at the
 * first false, a table here ends a pass over the tables that reach it.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Tables/BaseMediaWriterSampleTables.h"

// Placeholder bodies: the tables answer failure until they are built.
namespace MMF {
namespace IsoBaseMediaObjects {

// The 16-byte header is the 8-byte box header, 4 bytes of version and flags and the 4-byte
// entry_count; PrepareWriters fills that space with zeros. m_firstPacket and m_noCurrentRun start
// true because no packet has come and no run is open. m_pendingCount starts at 1.
CBaseMediaWriterSttsTable::CBaseMediaWriterSttsTable(uint32_t trackId, uint32_t streamIndex, CBaseMediaParams& params, CBaseMediaEvents& events, CErrorReporting& errors) : CBaseMediaWriterTrackTable(trackId, "stts", STTS_TABLE, 16, errors, nullptr), m_streamIndex(streamIndex), m_params(params), m_events(events), m_firstPacket(true), m_noCurrentRun(true), m_pendingStart(0), m_pendingCount(1), m_runDelta(0), m_runCount(0), m_totalDuration(0), m_finished(false), m_walking(false) {}
// With false here, InitializeTable also returns false for this table, since it only forwards this
// call.
bool CBaseMediaWriterSttsTable::RegisterEventHandlers() { return false; }
bool CBaseMediaWriterSttsTable::FinalizeEntries() { return false; }
// AddSampleToAllTables stops at this false, so tables after this one in the list never see the
// sample.
bool CBaseMediaWriterSttsTable::AddSample(SBaseMediaPacketInfo& /*sample*/) { return false; }
// A size of 0 adds nothing to GetTotalTablesSize.
uint64_t CBaseMediaWriterSttsTable::GetTableSize() { return 0; }
// Every event answer below returns false, so the event counts as failed and the table state is
// left untouched.
bool CBaseMediaWriterSttsTable::HandleGetDurationEvent(void* /*data*/) { return false; }
bool CBaseMediaWriterSttsTable::HandleFinishPacketEvent(void* /*data*/) { return false; }
bool CBaseMediaWriterSttsTable::HandleDeleteLastSamplesEvent(void* /*data*/) { return false; }
bool CBaseMediaWriterSttsTable::HandleWalkStartEvent(void* /*data*/) { return false; }
bool CBaseMediaWriterSttsTable::HandleGetSttsTableEntryEvent(void* /*data*/) { return false; }
bool CBaseMediaWriterSttsTable::HandleWalkEndEvent(void* /*data*/) { return false; }
bool CBaseMediaWriterSttsTable::ClosePendingPacket(uint32_t /*end*/, uint32_t /*nextCount*/) { return false; }
bool CBaseMediaWriterSttsTable::MergeRun(uint32_t /*delta*/, uint32_t /*count*/) { return false; }
bool CBaseMediaWriterSttsTable::WriteEntry(uint32_t /*count*/, uint32_t /*delta*/) { return false; }
bool CBaseMediaWriterSttsTable::ReadEntry(uint32_t /*index*/, uint32_t& /*count*/, uint32_t& /*delta*/) { return false; }

// m_runCount of 0 means no composition-offset run is held yet.
CBaseMediaWriterCttsTable::CBaseMediaWriterCttsTable(uint32_t trackId, CBaseMediaEvents& events, CErrorReporting& errors) : CBaseMediaWriterTrackTable(trackId, "ctts", CTTS_TABLE, 16, errors, nullptr), m_events(events), m_runOffset(0), m_runCount(0) {}
bool CBaseMediaWriterCttsTable::RegisterEventHandlers() { return false; }
bool CBaseMediaWriterCttsTable::FinalizeEntries() { return false; }
bool CBaseMediaWriterCttsTable::AddSample(SBaseMediaPacketInfo& /*sample*/) { return false; }
uint64_t CBaseMediaWriterCttsTable::GetTableSize() { return 0; }
bool CBaseMediaWriterCttsTable::HandleDeleteLastSamplesEvent(void* /*data*/) { return false; }
bool CBaseMediaWriterCttsTable::WriteEntry(uint32_t /*count*/, uint32_t /*offset*/) { return false; }

// The header is 20 bytes because stsz carries a 4-byte sample_size field ahead of sample_count.
// m_sampleSize keeps the constant size given by the caller, and m_chunkInfoPosition starts with no
// entries walked.
CBaseMediaWriterStszTable::CBaseMediaWriterStszTable(uint32_t trackId, uint32_t sampleSize, CBaseMediaEvents& events, CErrorReporting& errors) : CBaseMediaWriterTrackTable(trackId, "stsz", STSZ_TABLE, 20, errors, nullptr), m_events(events), m_sampleSize(sampleSize), m_totalSize(0), m_chunkInfoPosition(0) {}
bool CBaseMediaWriterStszTable::RegisterEventHandlers() { return false; }
// This override replaces the base's 16-byte empty header, and its false stops WriteAllTableHeaders
// at this table.
bool CBaseMediaWriterStszTable::WriteTableHeader(IO::CFileIO& /*writer*/) { return false; }
// WriteTable does not check this return value; only the writer's HasError afterwards decides the
// outcome there.
bool CBaseMediaWriterStszTable::WriteEntryCount() { return false; }
bool CBaseMediaWriterStszTable::AddSample(SBaseMediaPacketInfo& /*sample*/) { return false; }
uint64_t CBaseMediaWriterStszTable::GetTableSize() { return 0; }
uint64_t CBaseMediaWriterStszTable::GetSampleCount() const { return 0; }
bool CBaseMediaWriterStszTable::HandleDeleteLastSamplesEvent(void* /*data*/) { return false; }
bool CBaseMediaWriterStszTable::HandleLastSamplesSizeEvent(void* /*data*/) { return false; }
bool CBaseMediaWriterStszTable::HandleSampleCountEvent(void* /*data*/) { return false; }
bool CBaseMediaWriterStszTable::HandleGetChunkInfoEvent(void* /*data*/) { return false; }
bool CBaseMediaWriterStszTable::HandleSampleSizeEvent(void* /*data*/) { return false; }
bool CBaseMediaWriterStszTable::SumBackwards(uint64_t /*count*/, uint64_t& /*bytes*/) { return false; }

// m_currentChunk starts at 1 because chunk numbers are 1-based. Each chunk holds at most 1 sample
// with no alignment until events 5 and 6 change that. Zero in the m_last* fields can be no real
// first_chunk.
CBaseMediaWriterStscTable::CBaseMediaWriterStscTable(uint32_t trackId, uint32_t streamIndex, uint32_t sampleDescriptionIndex, CBaseMediaEvents& events, CBaseMediaParams& params, CErrorReporting& errors) : CBaseMediaWriterTrackTable(trackId, "stsc", STSC_TABLE, 16, errors, nullptr), m_events(events), m_params(params), m_streamIndex(streamIndex), m_samplesPerChunkLimit(1), m_chunkAlignment(0), m_sampleDescriptionIndex(sampleDescriptionIndex), m_currentChunk(1), m_samplesInChunk(0), m_lastFirstChunk(0), m_lastSamplesPerChunk(0), m_lastDescriptionIndex(0), m_firstSamplesPerChunk(0) {}
bool CBaseMediaWriterStscTable::RegisterEventHandlers() { return false; }
bool CBaseMediaWriterStscTable::FinalizeEntries() { return false; }
bool CBaseMediaWriterStscTable::AddSample(SBaseMediaPacketInfo& /*sample*/) { return false; }
uint64_t CBaseMediaWriterStscTable::GetTableSize() { return 0; }
// CloseChunk closes nothing, so no event 0 and no chunk offset are raised.
bool CBaseMediaWriterStscTable::CloseChunk() { return false; }
bool CBaseMediaWriterStscTable::HandleCloseChunkEvent(void* /*data*/) { return false; }
bool CBaseMediaWriterStscTable::HandleSamplesPerChunkChangedEvent(void* /*data*/) { return false; }
bool CBaseMediaWriterStscTable::HandleChunkAlignmentChangedEvent(void* /*data*/) { return false; }
bool CBaseMediaWriterStscTable::HandleDeleteLastSamplesEvent(void* /*data*/) { return false; }
bool CBaseMediaWriterStscTable::HandleSamplesInChunkEvent(void* /*data*/) { return false; }
bool CBaseMediaWriterStscTable::HandleOverwriteLastSamplesContentWithCharEvent(void* /*data*/) { return false; }
bool CBaseMediaWriterStscTable::HandleGetSamplesPerChunkEvent(void* /*data*/) { return false; }
bool CBaseMediaWriterStscTable::ReadEntry(uint32_t /*index*/, uint32_t& /*firstChunk*/, uint32_t& /*samplesPerChunk*/, uint32_t& /*descriptionIndex*/) { return false; }

// The box type is "stco" when 32-bit offsets are allowed and "co64" otherwise. To match,
// m_first64BitIndex is -1 (every entry is 4 bytes) or 0 (8 bytes from the first entry on).
// m_largestIndex of -1 lies below any entry index. Both bases are 0, so BaseShift starts at 0.
CBaseMediaWriterStcoTable::CBaseMediaWriterStcoTable(uint32_t trackId, bool allow32Bit, CBaseMediaEvents& events, CErrorReporting& errors) : CBaseMediaWriterTrackTable(trackId, allow32Bit ? "stco" : "co64", STCO_TABLE, 16, errors, nullptr), m_events(events), m_allow32Bit(allow32Bit), m_first64BitIndex(allow32Bit ? -1 : 0), m_firstBase(0), m_currentBase(0), m_firstOffset(0), m_lastOffset(0), m_largestOffset(0), m_largestIndex(-1), m_getChunkInfoIndex(0) {}
bool CBaseMediaWriterStcoTable::RegisterEventHandlers() { return false; }
// This override skips the base WriteTable, so no header is rewritten and nothing is added to the
// trailer; WriteAllTables stops here.
bool CBaseMediaWriterStcoTable::WriteTable() { return false; }
uint64_t CBaseMediaWriterStcoTable::GetTableSize() { return 0; }
bool CBaseMediaWriterStcoTable::AddChunkOffset(uint64_t /*offset*/) { return false; }
// With an empty body, m_currentBase keeps its value and BaseShift does not change.
void CBaseMediaWriterStcoTable::SetBaseOffset(uint64_t /*offset*/) {  }
bool CBaseMediaWriterStcoTable::CutToChunks(uint32_t /*count*/) { return false; }
bool CBaseMediaWriterStcoTable::ReadStoredOffset(uint32_t /*index*/, uint64_t& /*offset*/) { return false; }
bool CBaseMediaWriterStcoTable::HandleNewChunkEvent(void* /*data*/) { return false; }
bool CBaseMediaWriterStcoTable::HandleSetBaseOffsetEvent(void* /*data*/) { return false; }
bool CBaseMediaWriterStcoTable::HandleCutChunksEvent(void* /*data*/) { return false; }
bool CBaseMediaWriterStcoTable::HandleFirstOffsetEvent(void* /*data*/) { return false; }
bool CBaseMediaWriterStcoTable::HandleLargestOffsetEvent(void* /*data*/) { return false; }
bool CBaseMediaWriterStcoTable::HandleLastOffsetEvent(void* /*data*/) { return false; }
bool CBaseMediaWriterStcoTable::HandleChunkCountEvent(void* /*data*/) { return false; }
bool CBaseMediaWriterStcoTable::HandleGetChunkInfoEvent(void* /*data*/) { return false; }
bool CBaseMediaWriterStcoTable::HandleFirstOffsetAnyEvent(void* /*data*/) { return false; }
uint64_t CBaseMediaWriterStcoTable::EntryPosition(uint32_t /*index*/) const { return 0; }
bool CBaseMediaWriterStcoTable::AllOneWidth() const { return false; }
bool CBaseMediaWriterStcoTable::UpdateComponentFlag() { return false; }

// m_samplesCounted starts at 0; a sync sample's 1-based number follows from this count.
CBaseMediaWriterStssTable::CBaseMediaWriterStssTable(uint32_t trackId, CBaseMediaEvents& events, CErrorReporting& errors) : CBaseMediaWriterTrackTable(trackId, "stss", STSS_TABLE, 16, errors, nullptr), m_events(events), m_samplesCounted(0) {}
bool CBaseMediaWriterStssTable::RegisterEventHandlers() { return false; }
bool CBaseMediaWriterStssTable::AddSample(SBaseMediaPacketInfo& /*sample*/) { return false; }
uint64_t CBaseMediaWriterStssTable::GetTableSize() { return 0; }
bool CBaseMediaWriterStssTable::HandleDeleteLastSamplesEvent(void* /*data*/) { return false; }

} // namespace IsoBaseMediaObjects
} // namespace MMF
