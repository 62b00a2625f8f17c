#pragma once

// The six sample tables of a track of a plain MP4/MOV file: stts, ctts,
// stsz, stsc, stco/co64 and stss. Entries go straight to the table's
// component as samples arrive; only what may still change (a run still open,
// the current chunk, the offsets that decide between stco and co64) is held
// in memory. Beyond AddSample the tables are reached only through numbered
// events on the track's event bus (records in SampleTableEvents.h); the
// chunking of stsc raises the events that stco answers.
//
// Every bool operation and event answer is true on success; an answer on a
// table whose component is in error fails and changes nothing.

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Params/BaseMediaParams.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Tables/BaseMediaWriterTrackTable.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Tables/SampleTableEvents.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BaseMediaEvents.h"

#include <cstdint>

namespace MMF {
namespace IsoBaseMediaObjects {

// Decoding times to (sample_count, sample_delta) runs. A packet's duration is
// known only when the next packet (or the end of the track) comes, so one
// packet is always pending.
class CBaseMediaWriterSttsTable : public CBaseMediaWriterTrackTable
{
public:
    CBaseMediaWriterSttsTable(uint32_t trackId, uint32_t streamIndex, CBaseMediaParams& params,
                              CBaseMediaEvents& events, CErrorReporting& errors);

    bool RegisterEventHandlers() override;
    bool Load(IO::CFileIO& io, const SBaseMediaBoxInfo& box, const SBaseMediaTableLoadValues& values) override;
    bool FinalizeEntries() override;
    bool AddSample(SBaseMediaPacketInfo& sample) override;
    uint64_t GetTableSize() override;

    // Event answers.
    bool HandleGetDurationEvent(void* data);        // 3
    bool HandleFinishPacketEvent(void* data);       // 4
    bool HandleDeleteLastSamplesEvent(void* data);  // 7
    bool HandleWalkStartEvent(void* data);          // 19
    bool HandleGetSttsTableEntryEvent(void* data);  // 20
    bool HandleWalkEndEvent(void* data);            // 21
    // After Load: the decoding time of the last stored sample.
    uint64_t GetLoadedLastDts() const { return m_totalDuration; }

private:
    // Divides the pending packet up to `end` (next packet of nextCount
    // samples, or 0 at the end of the track) into runs.
    bool ClosePendingPacket(uint32_t end, uint32_t nextCount);
    // From the pending packet's start to `end`; 0 when `end` lies before it.
    uint32_t ElapsedSincePendingStart(uint32_t end) const;
    bool MergeRun(uint32_t delta, uint32_t count);
    bool WriteEntry(uint32_t count, uint32_t delta);
    bool ReadEntry(uint32_t index, uint32_t& count, uint32_t& delta);
    // Makes the last written entry the current run again.
    bool ReadBackLastEntry();

    uint32_t m_streamIndex;
    CBaseMediaParams& m_params;
    CBaseMediaEvents& m_events;
    bool m_firstPacket;
    bool m_noCurrentRun;
    uint32_t m_pendingStart;
    uint32_t m_pendingCount;
    uint32_t m_runDelta;
    uint32_t m_runCount;
    uint64_t m_totalDuration;
    bool m_finished;
    bool m_walking;
    uint64_t m_sampleCount;  // samples described, the pending ones included
};

// Composition offsets (PTS - DTS, 32-bit two's complement) as runs.
class CBaseMediaWriterCttsTable : public CBaseMediaWriterTrackTable
{
public:
    CBaseMediaWriterCttsTable(uint32_t trackId, CBaseMediaEvents& events, CErrorReporting& errors);

    bool RegisterEventHandlers() override;
    bool Load(IO::CFileIO& io, const SBaseMediaBoxInfo& box, const SBaseMediaTableLoadValues& values) override;
    bool FinalizeEntries() override;
    bool AddSample(SBaseMediaPacketInfo& sample) override;
    uint64_t GetTableSize() override;

    bool HandleDeleteLastSamplesEvent(void* data);  // 7

private:
    bool WriteEntry(uint32_t count, uint32_t offset);

    bool ReadBackLastEntry();

    CBaseMediaEvents& m_events;
    uint32_t m_runOffset;
    uint32_t m_runCount;  // 0: no run held
    uint64_t m_sampleCount;
};

// Sample sizes; with a constant sample size no entries are written.
class CBaseMediaWriterStszTable : public CBaseMediaWriterTrackTable
{
public:
    CBaseMediaWriterStszTable(uint32_t trackId, uint32_t sampleSize, CBaseMediaEvents& events,
                              CErrorReporting& errors);

    bool RegisterEventHandlers() override;
    bool Load(IO::CFileIO& io, const SBaseMediaBoxInfo& box, const SBaseMediaTableLoadValues& values) override;
    bool WriteTableHeader(IO::CFileIO& writer) override;
    bool WriteEntryCount() override;
    bool AddSample(SBaseMediaPacketInfo& sample) override;
    uint64_t GetTableSize() override;

    // sample_count as the header gives it.
    uint64_t GetSampleCount() const;

    bool HandleDeleteLastSamplesEvent(void* data);   // 7
    bool HandleLastSamplesSizeEvent(void* data);     // 10
    bool HandleSampleCountEvent(void* data);         // 16
    bool HandleGetChunkInfoEvent(void* data);        // 55
    bool HandleSampleSizeEvent(void* data);          // 29

private:
    // Sum of `count` entries read backwards from the reading position.
    bool SumBackwards(uint64_t count, uint64_t& bytes);

    CBaseMediaEvents& m_events;
    uint32_t m_sampleSize;
    uint64_t m_totalSize;
    uint64_t m_chunkInfoPosition;  // entries not yet walked by event 55
};

// Samples to chunks. Forms the chunks as samples arrive and raises event 0
// with every new chunk's offset.
class CBaseMediaWriterStscTable : public CBaseMediaWriterTrackTable
{
public:
    CBaseMediaWriterStscTable(uint32_t trackId, uint32_t streamIndex, uint32_t sampleDescriptionIndex,
                              CBaseMediaEvents& events, CBaseMediaParams& params, CErrorReporting& errors);

    bool RegisterEventHandlers() override;
    bool Load(IO::CFileIO& io, const SBaseMediaBoxInfo& box, const SBaseMediaTableLoadValues& values) override;
    bool FinalizeEntries() override;
    bool AddSample(SBaseMediaPacketInfo& sample) override;
    uint64_t GetTableSize() override;

    bool CloseChunk();

    bool HandleCloseChunkEvent(void* data);                             // 1, 18
    bool HandleSamplesPerChunkChangedEvent(void* data);                 // 5
    bool HandleChunkAlignmentChangedEvent(void* data);                  // 6
    bool HandleDeleteLastSamplesEvent(void* data);                      // 7
    bool HandleSamplesInChunkEvent(void* data);                         // 14
    bool HandleOverwriteLastSamplesContentWithCharEvent(void* data);    // 8
    bool HandleGetSamplesPerChunkEvent(void* data);                     // 56

private:
    bool ReadEntry(uint32_t index, uint32_t& firstChunk, uint32_t& samplesPerChunk, uint32_t& descriptionIndex);
    bool WriteEntry(uint32_t firstChunk, uint32_t samplesPerChunk, uint32_t descriptionIndex);
    // Makes the entry before the last one the last entry again.
    bool DropLastEntry();
    // Samples per chunk of the (closed) chunk `chunk`, looked up from the
    // entries at or before `entryIndex`, which moves back as needed.
    bool SamplesInClosedChunk(uint32_t chunk, uint32_t& entryIndex, uint32_t& samples);

    CBaseMediaEvents& m_events;
    CBaseMediaParams& m_params;
    uint32_t m_streamIndex;
    uint32_t m_samplesPerChunkLimit;
    uint32_t m_chunkAlignment;
    uint32_t m_sampleDescriptionIndex;
    uint32_t m_currentChunk;       // 1-based
    uint32_t m_samplesInChunk;
    uint32_t m_lastFirstChunk;     // of the last written entry
    uint32_t m_lastSamplesPerChunk;
    uint32_t m_lastDescriptionIndex;
    uint32_t m_firstSamplesPerChunk;
    uint64_t m_sampleCount;  // samples placed in chunks
};

// Chunk offsets. Stored with 4 bytes each until an offset needs more; the
// box is then 'co64' unless, after the base shift, every offset fits.
class CBaseMediaWriterStcoTable : public CBaseMediaWriterTrackTable
{
public:
    // allow32Bit false: 8-byte offsets from the start ('co64').
    CBaseMediaWriterStcoTable(uint32_t trackId, bool allow32Bit, CBaseMediaEvents& events, CErrorReporting& errors);

    bool RegisterEventHandlers() override;
    bool Load(IO::CFileIO& io, const SBaseMediaBoxInfo& box, const SBaseMediaTableLoadValues& values) override;
    bool WriteTable() override;
    uint64_t GetTableSize() override;

    bool AddChunkOffset(uint64_t offset);
    void SetBaseOffset(uint64_t offset);
    bool CutToChunks(uint32_t count);
    uint32_t GetChunkCount() const { return m_entryCount; }
    // Stored offset of entry `index` (no base shift).
    bool ReadStoredOffset(uint32_t index, uint64_t& offset);

    bool HandleNewChunkEvent(void* data);          // 0
    bool HandleSetBaseOffsetEvent(void* data);     // 2
    bool HandleCutChunksEvent(void* data);         // 9
    bool HandleFirstOffsetEvent(void* data);       // 11
    bool HandleLargestOffsetEvent(void* data);     // 12
    bool HandleLastOffsetEvent(void* data);        // 13
    bool HandleChunkCountEvent(void* data);        // 15
    bool HandleGetChunkInfoEvent(void* data);      // 55
    bool HandleFirstOffsetAnyEvent(void* data);    // 22

private:
    uint64_t BaseShift() const { return m_currentBase - m_firstBase; }
    uint64_t EntryPosition(uint32_t index) const;
    bool AllOneWidth() const;
    bool AllEightBytes() const;
    bool UpdateComponentFlag();
    bool WriteFreshBox();
    bool FindLargest();

    CBaseMediaEvents& m_events;
    bool m_allow32Bit;
    int64_t m_first64BitIndex;  // -1: every stored entry has 4 bytes
    uint64_t m_firstBase;
    uint64_t m_currentBase;
    uint64_t m_firstOffset;
    uint64_t m_lastOffset;
    uint64_t m_largestOffset;
    int64_t m_largestIndex;
    int64_t m_getChunkInfoIndex;
};

// Sync samples: the 1-based number of every key frame's first sample.
class CBaseMediaWriterStssTable : public CBaseMediaWriterTrackTable
{
public:
    CBaseMediaWriterStssTable(uint32_t trackId, CBaseMediaEvents& events, CErrorReporting& errors);

    bool RegisterEventHandlers() override;
    bool Load(IO::CFileIO& io, const SBaseMediaBoxInfo& box, const SBaseMediaTableLoadValues& values) override;
    bool AddSample(SBaseMediaPacketInfo& sample) override;
    uint64_t GetTableSize() override;

    bool HandleDeleteLastSamplesEvent(void* data);  // 7

private:
    CBaseMediaEvents& m_events;
    uint64_t m_samplesCounted;
};

} // namespace IsoBaseMediaObjects
} // namespace MMF
