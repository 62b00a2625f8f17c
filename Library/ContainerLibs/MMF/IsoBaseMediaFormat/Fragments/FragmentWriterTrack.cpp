/*
 * Builds each track's part of a fragment's 'moof': a 'traf' holding 'tfhd', 'tfdt' and a 'trun'
 * table, with the packet bytes going to the track's media data component. The 'trun' table writes
 * each sample's entry only when the next sample's DTS arrives, since that gap is the duration.
 * Flush closes a run by writing the last entry with a zero duration, and UpdateDts later patches
 * that duration, either in the table writer or through the composer once the table position was
 * registered. Per fragment the expected order is PrepareWriters, AddPacket for each packet,
 * WriteTraf, and finally EndFragment, which adds the base offset to every run's data offset.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Fragments/FragmentWriterTrack.h"

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Composers/BaseMediaSegmentComposer.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {
// These are the 'tfhd' flags for a present default sample flags field and for
// default-base-is-moof.
constexpr uint32_t kTfhdDefaultSampleFlags = 0x000020;
constexpr uint32_t kTfhdDefaultBaseIsMoof = 0x020000;

// Counts the enabled per-sample fields, each 4 bytes in a 'trun' entry.
uint32_t CountBits(uint32_t flags)
{
    uint32_t n = 0;
    for (uint32_t bit : {TRUN_SAMPLE_DURATION, TRUN_SAMPLE_SIZE, TRUN_SAMPLE_FLAGS, TRUN_COMPOSITION_OFFSET})
    {
        n += (flags & bit) != 0 ? 1 : 0;
    }
    return n;
}

SBaseMediaFileComponentRef TrunRef(uint32_t trackId)
{
    return SBaseMediaFileComponentRef(BASE_MEDIA_FILE_COMPONENT_TRACK_TABLE, TRUN_TABLE, trackId);
}
} // namespace

// For example, 10 samples with duration and size fields take the header plus 10 * 4 * 2 = 80
// bytes.
uint64_t TrunTableSize(uint32_t sampleCount, uint32_t trunFlags)
{
    MMF_STRONG_ASSERT((trunFlags & TRUN_DATA_OFFSET) != 0);
    MMF_STRONG_ASSERT((trunFlags & TRUN_FIRST_SAMPLE_FLAGS) == 0);
    return kTrunHeaderSize + 4ull * sampleCount * CountBits(trunFlags);
}

// Generic video and AAC carry one default sample flags value in 'tfhd' and per-sample durations
// and sizes only. H.264 and H.265 also carry per-sample flags and composition offsets. Any other
// codec gets false.
bool GetFragmentTrackFlags(uint32_t codec, uint32_t& tfhdFlags, uint32_t& defaultSampleFlags, uint32_t& trunFlags)
{
    switch (codec)
    {
    case MMF_CODEC_VIDEO:
    case MMF_CODEC_AAC:
        tfhdFlags = kTfhdDefaultBaseIsMoof | kTfhdDefaultSampleFlags;
        defaultSampleFlags = codec == MMF_CODEC_VIDEO ? 0x0AA00000 : 0x0A800000;
        trunFlags = TRUN_DATA_OFFSET | TRUN_SAMPLE_DURATION | TRUN_SAMPLE_SIZE;
        return true;
    case MMF_CODEC_H264:
    case MMF_CODEC_H265:
        tfhdFlags = kTfhdDefaultBaseIsMoof;
        defaultSampleFlags = 0;
        trunFlags = TRUN_DATA_OFFSET | TRUN_SAMPLE_DURATION | TRUN_SAMPLE_SIZE | TRUN_SAMPLE_FLAGS |
                    TRUN_COMPOSITION_OFFSET;
        return true;
    default:
        return false;
    }
}

// ------------------------------------------------------------------ trun table

CBaseMediaWriterTrunTable::CBaseMediaWriterTrunTable(uint32_t trackId, uint32_t flags, CErrorReporting& errors)
    : m_trackId(trackId), m_flags(flags), m_errors(errors), m_composer(nullptr), m_writer(nullptr),
      m_dataOffsetPositions(MMF_TAG_WRITER_OBJECT, &errors, sizeof(uint64_t), nullptr, 4, 16), m_runCount(0),
      m_samplesSincePrepared(0), m_totalSamples(0), m_pendingDts(0), m_pendingSize(0), m_pendingFlags(0),
      m_pendingCompositionOffset(0), m_runStart(0), m_updateDts(false), m_updateDtsPosition(0),
      m_positionRegistered(false)
{
    MMF_STRONG_ASSERT((m_flags & TRUN_DATA_OFFSET) != 0);
    MMF_STRONG_ASSERT((m_flags & TRUN_FIRST_SAMPLE_FLAGS) == 0);
}

// Resets the run and the recorded data-offset positions for the new fragment. Read-write access is
// requested because Flush seeks back into the table and UpdateDts rewrites it.
bool CBaseMediaWriterTrunTable::PrepareWriters(CBaseMediaSegmentComposer& composer)
{
    m_composer = &composer;
    m_runCount = 0;
    m_samplesSincePrepared = 0;
    m_dataOffsetPositions.Clear();
    m_writer = composer.GetComponentWriter(TrunRef(m_trackId));
    return m_writer != nullptr && composer.SetComponentAccessType(TrunRef(m_trackId), COMPONENT_ACCESS_READ_WRITE);
}

bool CBaseMediaWriterTrunTable::Fail(uint32_t code)
{
    m_errors.SetError(code, m_trackId);
    return false;
}

// Writes the pending sample's fields in 'trun' order, taking the duration as an argument because
// it is only known later.
bool CBaseMediaWriterTrunTable::WriteEntry(uint32_t duration)
{
    IO::CFileIO& io = *m_writer;
    bool ok = true;
    if ((m_flags & TRUN_SAMPLE_DURATION) != 0) ok = ok && io.WriteUInt32BE(duration);
    if ((m_flags & TRUN_SAMPLE_SIZE) != 0) ok = ok && io.WriteUInt32BE(m_pendingSize);
    if ((m_flags & TRUN_SAMPLE_FLAGS) != 0) ok = ok && io.WriteUInt32BE(m_pendingFlags);
    if ((m_flags & TRUN_COMPOSITION_OFFSET) != 0) ok = ok && io.WriteUInt32BE(m_pendingCompositionOffset);
    return ok;
}

// The first sample of a run reserves the run header and resolves the previous run's pending last
// duration with this DTS. Every later sample writes the entry of the sample before it. For
// example, a pending DTS of 3000 and a new DTS of 3600 give 600.
bool CBaseMediaWriterTrunTable::AddSample(uint64_t dts, uint64_t pts, uint32_t size, bool key)
{
    if (m_writer == nullptr)
    {
        return Fail(MMF_ERROR_NOT_AVAILABLE);
    }
    if (m_runCount != 0)
    {
        // The pending sample's duration is the distance to this one.
        const uint64_t duration = dts - m_pendingDts;
        if (dts < m_pendingDts || duration > 0xFFFFFFFFull)
        {
            return Fail(MMF_ERROR_PACKET_TIME_STAMPS);
        }
        if (!WriteEntry(static_cast<uint32_t>(duration)))
        {
            return false;
        }
    }
    else
    {
        if (m_updateDts && !UpdateDts(dts))
        {
            return false;
        }
        if (!m_writer->GetPosition(m_runStart) || !m_writer->WriteFill(0, kTrunHeaderSize))
        {
            return false;
        }
    }
    m_pendingDts = dts;
    m_pendingSize = size;
    m_pendingFlags = key ? kSampleFlagsKey : kSampleFlagsNonKey;
    m_pendingCompositionOffset = static_cast<uint32_t>(pts - dts);
    ++m_runCount;
    ++m_samplesSincePrepared;
    ++m_totalSamples;
    return true;
}

// Writes the run's last entry with duration 0 and then the header at m_runStart: size, 'trun',
// version 0 with the flags, sample count, and a data offset equal to the track's offset in 'mdat'.
// The data offset sits 16 bytes into the run, and that position is kept for EndFragment.
bool CBaseMediaWriterTrunTable::Flush()
{
    if (m_runCount == 0)
    {
        return true;
    }
    // A second Flush needs the previous run's pending duration to have been resolved by an
    // intervening AddSample.
    MMF_STRONG_ASSERT(m_updateDts == false);
    IO::CFileIO& io = *m_writer;
    uint64_t entry = 0;
    if (!io.GetPosition(entry) || !WriteEntry(0))
    {
        return false;
    }
    // Only a table with durations leaves a duration to patch later.
    if ((m_flags & TRUN_SAMPLE_DURATION) != 0)
    {
        m_updateDts = true;
        m_updateDtsPosition = entry;
        m_positionRegistered = false;
    }
    uint64_t end = 0;
    uint64_t offset = 0;
    if (!io.GetPosition(end) ||
        !m_composer->GetComponentOffsetInMdat(SBaseMediaFileComponentRef(BASE_MEDIA_FILE_COMPONENT_MEDIA_DATA,
                                                                          m_trackId),
                                              offset))
    {
        return false;
    }
    // The data offset is a signed 32-bit field, so it must not exceed 0x7FFFFFFF.
    if (offset > 0x7FFFFFFFull)
    {
        return Fail(MMF_ERROR_REFERENCED_SIZE);
    }
    bool ok = io.SetPosition(m_runStart) && io.WriteUInt32BE(static_cast<uint32_t>(end - m_runStart)) &&
              io.Write("trun", 4) && io.WriteUInt32BE(m_flags & 0x00FFFFFF) && io.WriteUInt32BE(m_runCount) &&
              io.WriteUInt32BE(static_cast<uint32_t>(offset)) && io.SetPosition(end);
    ok = ok && m_dataOffsetPositions.InsertUInt64(-1, m_runStart + 16);
    m_runCount = 0;
    return ok;
}

// Adds base to every data offset recorded since the last call, reading and rewriting each one
// through the composer's patch writer at the table's current position. For example, 120 with a
// base of 800 becomes 920.
bool CBaseMediaWriterTrunTable::EndFragment(uint64_t base)
{
    if (m_dataOffsetPositions.GetCount() == 0)
    {
        return true;
    }
    IO::CFileIO* patch = m_composer->GetTablePatchWriter(TrunRef(m_trackId));
    if (patch == nullptr)
    {
        return false;
    }
    uint64_t tableStart = 0;
    if (!patch->GetPosition(tableStart))
    {
        return false;
    }
    for (uint32_t i = 0; i < m_dataOffsetPositions.GetCount(); ++i)
    {
        const uint64_t at = tableStart + *static_cast<uint64_t*>(m_dataOffsetPositions.At(i));
        uint32_t value = 0;
        if (!patch->SetPosition(at) || !patch->ReadUInt32BE(value))
        {
            return false;
        }
        // The offsets count from the first byte of 'moof' and must fit the
        // signed field.
        const uint64_t patched = value + base;
        if (patched > 0x7FFFFFFFull)
        {
            return Fail(MMF_ERROR_REFERENCED_SIZE);
        }
        if (!patch->SetPosition(at) || !patch->WriteUInt32BE(static_cast<uint32_t>(patched)))
        {
            return false;
        }
    }
    m_dataOffsetPositions.Clear();
    return true;
}

// The pending last sample's duration is dts minus its DTS, or 0 when dts is not later. Once its
// position is registered with the composer it goes through UpdateTableContent. Otherwise it is
// written in place in this table's writer, and the writer's position is restored afterwards.
bool CBaseMediaWriterTrunTable::UpdateDts(uint64_t dts)
{
    if (!m_updateDts)
    {
        return true;
    }
    const uint64_t duration = dts > m_pendingDts ? dts - m_pendingDts : 0;
    if (duration > 0xFFFFFFFFull)
    {
        return Fail(MMF_ERROR_SEGMENT_DURATION);
    }
    // The four bytes are big-endian, like every other 'trun' field.
    uint8_t bytes[4] = {static_cast<uint8_t>(duration >> 24), static_cast<uint8_t>(duration >> 16),
                        static_cast<uint8_t>(duration >> 8), static_cast<uint8_t>(duration)};
    bool ok;
    if (m_positionRegistered)
    {
        ok = m_composer->UpdateTableContent(TrunRef(m_trackId), bytes, sizeof(bytes));
    }
    else
    {
        uint64_t back = 0;
        ok = m_writer->GetPosition(back) && m_writer->SetPosition(m_updateDtsPosition) &&
             m_writer->Write(bytes, sizeof(bytes)) && m_writer->SetPosition(back);
    }
    m_updateDts = false;
    m_positionRegistered = false;
    return ok;
}

// Drops any pending duration without writing it, leaving the 0 that Flush wrote.
void CBaseMediaWriterTrunTable::StartFragment()
{
    m_updateDts = false;
    m_positionRegistered = false;
    m_runCount = 0;
}

// ------------------------------------------------------------------ track

CBaseMediaFragmentWriterTrack::CBaseMediaFragmentWriterTrack(SStreamInfo& stream, uint32_t trackId,
                                                             uint32_t tfhdFlags, uint32_t defaultSampleFlags,
                                                             uint32_t trunFlags, CBaseMediaParams& params,
                                                             CErrorReporting& errors)
    : CBaseMediaBoxPositionHandlers(&errors, trackId), m_stream(stream), m_trackId(trackId), m_tfhdFlags(tfhdFlags),
      m_defaultSampleFlags(defaultSampleFlags), m_params(params), m_errors(errors), m_composer(nullptr),
      m_moof(nullptr), m_firstDts(0), m_firstPacketPending(true),
      m_baseDecodeTimeSet(false), m_baseDecodeTime(0), m_trun(trackId, trunFlags, errors)
{
}

bool CBaseMediaFragmentWriterTrack::PrepareWriters(CBaseMediaSegmentComposer& composer)
{
    m_composer = &composer;
    return m_trun.PrepareWriters(composer);
}

// At a segment start a 'tfdt' set for the earlier segment no longer applies.
void CBaseMediaFragmentWriterTrack::BeginSegment()
{
    m_baseDecodeTimeSet = false;
    m_trun.StartFragment();
}

// The first packet of each fragment supplies the 'tfdt' fallback time.
bool CBaseMediaFragmentWriterTrack::BeginFragment(CBaseMediaSegmentComposer& composer)
{
    m_composer = &composer;
    m_firstPacketPending = true;
    return true;
}

// A packet of size 0 writes no data but still adds a sample, and the call fails if PrepareWriters
// has not run.
bool CBaseMediaFragmentWriterTrack::AddPacket(const SBaseMediaFragmentPacket& packet)
{
    if (m_composer == nullptr)
    {
        m_errors.SetError(MMF_ERROR_NOT_AVAILABLE, m_trackId);
        return false;
    }
    if (m_firstPacketPending)
    {
        m_firstDts = packet.dts;
        m_firstPacketPending = false;
    }
    if (packet.size != 0)
    {
        IO::CFileIO* data =
            m_composer->GetComponentWriter(SBaseMediaFileComponentRef(BASE_MEDIA_FILE_COMPONENT_MEDIA_DATA, m_trackId));
        if (data == nullptr || !data->Write(packet.data, packet.size))
        {
            return false;
        }
    }
    return m_trun.AddSample(packet.dts, packet.pts, packet.size, (packet.flags & MMF_PACKET_FLAG_KEY_FRAME) != 0);
}

// The time arrives in packet time and is converted to the track time scale that 'tfdt' uses.
void CBaseMediaFragmentWriterTrack::SetBaseDecodeTime(uint64_t time)
{
    m_baseDecodeTime = m_params.PacketTimeStampToTrackTimeStamp(static_cast<uint32_t>(m_stream.index), time);
    m_baseDecodeTimeSet = true;
}

// With no end given, the duration is completed at the track's last DTS.
bool CBaseMediaFragmentWriterTrack::CompletePendingDuration(const uint64_t* end)
{
    const uint64_t at = end != nullptr ? *end : m_params.GetLastDts(static_cast<uint32_t>(m_stream.index));
    return m_trun.UpdateDts(at);
}

// Custom boxes can only be placed while WriteTraf is running, because only then is m_moof set.
bool CBaseMediaFragmentWriterTrack::HandleBoxPosition(SBoxPosition& position)
{
    if (m_moof == nullptr)
    {
        return false;
    }
    SBoxPositionWriteContext context{};
    InitBoxPositionWriteContext(context, false, m_moof, nullptr);
    return ProcessBoxPosition(position, context);
}

bool CBaseMediaFragmentWriterTrack::BoxPositionBelongsToTrailer(const SBoxPosition&)
{
    MMF_SYS_HALT("0");
    return false;
}

// Skips a track with neither samples nor a set base decode time. Otherwise writes 'traf' with
// 'tfhd', a version-1 'tfdt' of 20 bytes and, with samples, the flushed run. The run's pending
// duration position is registered with the composer before the table goes to AddTableToTrailer, so
// the later UpdateDts goes through the composer.
bool CBaseMediaFragmentWriterTrack::WriteTraf(IO::CFileIO& moof)
{
    const bool samples = m_trun.GetSamplesSincePrepared() != 0;
    if (!samples && !m_baseDecodeTimeSet)
    {
        return true;
    }
    m_moof = &moof;
    uint32_t outer = 0, previous = 0;
    uint64_t traf = 0;
    uint64_t tfhd = 0;
    bool ok = BeginBoxPosition(BOX_ID_MOOF, &outer) && NotifyBoxStart(BOX_ID_TRAF, 0) &&
              WriteBoxHeader(moof, "traf", 0, &traf) && BeginBoxPosition(BOX_ID_TRAF, &previous) &&
              NotifyBoxStart(BOX_ID_TFHD, 0) && WriteBoxHeader(moof, "tfhd", 0, &tfhd, 0, m_tfhdFlags) &&
              moof.WriteUInt32BE(m_trackId);
    if ((m_tfhdFlags & kTfhdDefaultSampleFlags) != 0)
    {
        ok = ok && moof.WriteUInt32BE(m_defaultSampleFlags);
    }
    ok = ok && PatchBoxSize(moof, tfhd) && NotifyBoxEnd(BOX_ID_TFHD, 0);
    // 'tfdt' uses the base decode time when one was set for the segment, otherwise the fragment's
    // first DTS.
    ok = ok && NotifyBoxStart(BOX_ID_TFDT, 0) && WriteBoxHeader(moof, "tfdt", 20, nullptr, 1, 0) &&
         moof.WriteUInt64BE(m_baseDecodeTimeSet ? m_baseDecodeTime : m_firstDts) && NotifyBoxEnd(BOX_ID_TFDT, 0);
    if (ok && samples)
    {
        const SBaseMediaFileComponentRef ref = TrunRef(m_trackId);
        ok = m_trun.Flush();
        if (ok && m_trun.HasPendingDuration())
        {
            ok = m_composer->SetTableContentPosition(ref, m_trun.GetPendingDurationPosition());
            m_trun.SetPositionRegistered();
        }
        uint64_t position = 0;
        ok = ok && m_composer->AddTableToTrailer(ref, position);
    }
    ok = ok && EndBoxPosition(&previous) && PatchBoxSize(moof, traf) && NotifyBoxEnd(BOX_ID_TRAF, 0) &&
         EndBoxPosition(&outer);
    m_moof = nullptr;
    return ok;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF
