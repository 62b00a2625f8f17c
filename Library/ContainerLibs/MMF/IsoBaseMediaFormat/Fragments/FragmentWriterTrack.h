#pragma once

// One track of the fragment writer: its samples go into the track's data
// component, its run of samples into a 'trun' table, and at the end of each
// fragment it writes 'traf' with 'tfhd', 'tfdt' and the table into 'moof'.
// A sample's duration is the distance to the next sample's DTS, so the last
// entry of a fragment is written with 0 and patched once its end is known
// (possibly inside the already assembled 'moof', through the composer).
//
// Bool results mean success; failures are reported through CErrorReporting.

#include <cstdint>

#include "Library/ContainerLibs/MMF/IO/CFileIO.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Composers/BaseMediaFileComposer.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Params/BaseMediaParams.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxBasics.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxPositions.h"
#include "Library/ContainerLibs/MMF/MMFContainers.h"
#include "Library/ContainerLibs/MMF/MMFStreamInfo.h"

namespace MMF {
namespace IsoBaseMediaObjects {

class CBaseMediaSegmentComposer;

// 'trun' flags.
enum : uint32_t
{
    TRUN_DATA_OFFSET = 0x001,
    TRUN_FIRST_SAMPLE_FLAGS = 0x004,
    TRUN_SAMPLE_DURATION = 0x100,
    TRUN_SAMPLE_SIZE = 0x200,
    TRUN_SAMPLE_FLAGS = 0x400,
    TRUN_COMPOSITION_OFFSET = 0x800,
};

constexpr uint32_t kTrunHeaderSize = 20;
constexpr uint32_t kSampleFlagsKey = 0x0A000000;
constexpr uint32_t kSampleFlagsNonKey = 0x00010000;

// The bytes a 'trun' of `sampleCount` entries takes.
uint64_t TrunTableSize(uint32_t sampleCount, uint32_t trunFlags);

// Per-codec flags of a fragment track; false for a codec fragments cannot carry.
bool GetFragmentTrackFlags(uint32_t codec, uint32_t& tfhdFlags, uint32_t& defaultSampleFlags, uint32_t& trunFlags);

// The sample runs of one track in one fragment, written into the track's
// table component {8, 7, track}.
class CBaseMediaWriterTrunTable
{
public:
    CBaseMediaWriterTrunTable(uint32_t trackId, uint32_t flags, CErrorReporting& errors);

    // Takes the table writer for the next fragment.
    bool PrepareWriters(CBaseMediaSegmentComposer& composer);
    // Appends a sample; DTS in the track time scale, flags bit 0 key frame.
    bool AddSample(uint64_t dts, uint64_t pts, uint32_t size, bool key);
    // Closes the open run: the last entry gets duration 0 until its end is known.
    bool Flush();
    // Adds `base` to every data offset written in this fragment.
    bool EndFragment(uint64_t base);
    // Writes the duration that waits for an end time; nothing when none waits.
    bool UpdateDts(uint64_t dts);
    // A segment begins: no duration waits across it.
    void StartFragment();
    // The waiting entry's position in the table, for the composer.
    bool HasPendingDuration() const { return m_updateDts; }
    uint64_t GetPendingDurationPosition() const { return m_updateDtsPosition; }
    void SetPositionRegistered() { m_positionRegistered = true; }

    uint32_t GetTotalSamples() const { return m_totalSamples; }
    uint64_t GetSamplesSincePrepared() const { return m_samplesSincePrepared; }

private:
    bool WriteEntry(uint32_t duration);
    bool Fail(uint32_t code);

    uint32_t m_trackId;
    uint32_t m_flags;
    CErrorReporting& m_errors;
    CBaseMediaSegmentComposer* m_composer;
    IO::CFileIO* m_writer;
    // Where the data offsets of this fragment's runs lie in the table.
    CMMFVector m_dataOffsetPositions;
    uint32_t m_runCount;
    uint64_t m_samplesSincePrepared;
    uint32_t m_totalSamples;
    uint64_t m_pendingDts;
    uint32_t m_pendingSize;
    uint32_t m_pendingFlags;
    uint32_t m_pendingCompositionOffset;
    uint64_t m_runStart;
    bool m_updateDts;
    uint64_t m_updateDtsPosition;
    bool m_positionRegistered;
};

struct SBaseMediaFragmentPacket
{
    uint32_t streamIndex;
    uint64_t dts;  // track time scale
    uint64_t pts;
    uint32_t flags;  // bit 0 key frame
    const uint8_t* data;
    uint32_t size;
};

class CBaseMediaFragmentWriterTrack : public CBaseMediaBoxBasicWriter, public CBaseMediaBoxPositionHandlers
{
public:
    CBaseMediaFragmentWriterTrack(SStreamInfo& stream, uint32_t trackId, uint32_t tfhdFlags,
                                  uint32_t defaultSampleFlags, uint32_t trunFlags, CBaseMediaParams& params,
                                  CErrorReporting& errors);

    bool PrepareWriters(CBaseMediaSegmentComposer& composer);
    void BeginSegment();
    bool BeginFragment(CBaseMediaSegmentComposer& composer);
    bool AddPacket(const SBaseMediaFragmentPacket& packet);
    bool WriteTraf(IO::CFileIO& moof);
    // Packet time scale.
    void SetBaseDecodeTime(uint64_t time);
    bool AddDataOffsetBase(uint64_t base) { return m_trun.EndFragment(base); }
    // Ends the last sample's duration at `end` (track time scale), or at the
    // stream's last DTS without one.
    bool CompletePendingDuration(const uint64_t* end);
    // Closes the open run (its samples' data block is placed).
    bool FlushRun() { return m_trun.Flush(); }

    // Custom boxes inside 'traf' go into 'moof'.
    bool HandleBoxPosition(SBoxPosition& position) override;
    bool BoxPositionBelongsToTrailer(const SBoxPosition& position) override;

    uint32_t GetTrackId() const { return m_trackId; }
    CBaseMediaWriterTrunTable& Trun() { return m_trun; }

private:
    SStreamInfo& m_stream;
    uint32_t m_trackId;
    uint32_t m_tfhdFlags;
    uint32_t m_defaultSampleFlags;
    CBaseMediaParams& m_params;
    CErrorReporting& m_errors;
    CBaseMediaSegmentComposer* m_composer;
    IO::CFileIO* m_moof;
    uint64_t m_firstDts;
    bool m_firstPacketPending;
    bool m_baseDecodeTimeSet;
    uint64_t m_baseDecodeTime;
    CBaseMediaWriterTrunTable m_trun;
};

} // namespace IsoBaseMediaObjects
} // namespace MMF
