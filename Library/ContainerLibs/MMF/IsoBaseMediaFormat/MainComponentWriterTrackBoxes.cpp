// The boxes of one track, from 'trak' down to the sample description and
// the sample tables, written into the movie box.

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/MainComponentWriterTrack.h"

#include "Library/ContainerLibs/MMF/MMFAssert.h"

#include <cstring>

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFFull;

// True only for a value above 0xFFFFFFFF, which then needs a version 1 (64-bit) field; 0xFFFFFFFF
// itself still fits version 0.
bool Needs64(uint64_t value)
{
    return value > kMax32;
}

// Writes one 32-bit word of a sample entry. The word goes out big-endian unless MarkQuickTimeWords
// marked it raw, in which case its four bytes are copied in host order.
void WriteWord(IO::CFileIO& io, uint32_t value, bool raw)
{
    if (raw)
    {
        // Four-character codes stored as they stand in memory.
        io.Write(&value, 4);
    }
    else
    {
        io.WriteUInt32BE(value);
    }
}

} // namespace

// Fetches the movie component's writer from the composer once and keeps it in m_io. Every box
// writer below dereferences m_io without a check, so WriteTrak and WriteTrex call this first.
// Answers false without a composer, or when the composer gives no writer.
bool CBaseMediaWriterTrack::AcquireWriter()
{
    if (m_io == nullptr && m_composer != nullptr)
    {
        m_io = m_composer->GetComponentWriter(SBaseMediaFileComponentRef(BASE_MEDIA_FILE_COMPONENT_MOVIE));
    }
    return m_io != nullptr;
}

// The header goes out with size 0, and start receives its position. The matching CloseBox must get
// the same start so that the real size is patched in.
bool CBaseMediaWriterTrack::OpenBox(uint32_t boxId, const char* type, uint64_t& start, uint8_t version,
                                    uint32_t flags)
{
    return NotifyBoxStart(boxId, 0) && WriteBoxHeader(*m_io, type, 0, &start, version, flags);
}

// Patches the size of the box beginning at start from the current write position. The end is
// announced only when the patch succeeded and the writer shows no error, so a failed write never
// reports a finished box.
bool CBaseMediaWriterTrack::CloseBox(uint32_t boxId, uint64_t start)
{
    if (!PatchBoxSize(*m_io, start) || m_io->HasError())
    {
        return false;
    }
    return NotifyBoxEnd(boxId, 0);
}

// BeginBoxPosition saves the current position id in previous, and EndBoxPosition restores it. This
// way custom boxes placed in this container's content land inside it. The size is patched only
// after the body and those custom boxes are written, so it counts them.
template <class Body>
bool CBaseMediaWriterTrack::WriteContainerBox(uint32_t boxId, const char* type, Body body)
{
    uint64_t start = 0;
    uint32_t previous = 0;
    if (!NotifyBoxStart(boxId, 0) || !WriteBoxHeader(*m_io, type, 0, &start) || !BeginBoxPosition(boxId, &previous))
    {
        return false;
    }
    if (!body() || !EndBoxPosition(&previous) || !PatchBoxSize(*m_io, start) || m_io->HasError())
    {
        return false;
    }
    return NotifyBoxEnd(boxId, 0);
}

// Converts the media duration into the movie scale and then applies the duration limit; a
// fragmented track or a zero media scale gives duration 0.
void CBaseMediaWriterTrack::ComputeEditTimes(uint64_t& duration, uint64_t& editOffset)
{
    // A ceiling, so that the movie never ends before its media.
    const uint32_t scale = m_timing.mediaTimeScale;
    // Example: 1001 media units at scale 30000 with movie scale 600 gives (600600 + 29999) / 30000
    // = 21, where plain division would give 20.
    duration = m_fragmented || scale == 0 ? 0 : (GetMediaDuration() * m_movieTimeScale + scale - 1) / scale;
    editOffset = m_params.GetFirstPtsInMovieScale(m_timing.streamIndex);
    // Example with limit 1000: editOffset 300 and duration 900 become duration 700. An editOffset
    // of 1200 becomes 1000 with duration 0.
    if (m_durationLimitSet)
    {
        if (editOffset >= m_durationLimit)
        {
            editOffset = m_durationLimit;
            duration = 0;
        }
        else if (duration > m_durationLimit - editOffset)
        {
            duration = m_durationLimit - editOffset;
        }
    }
}

bool CBaseMediaWriterTrack::WriteTrak()
{
    if (!AcquireWriter())
    {
        return false;
    }
    // The 'trak' box itself lies in the movie box.
    m_currentPositionId = BOX_ID_MOOV;
    // A fragmented track writes no 'edts'. The chain stops at the first writer that fails, and
    // WriteContainerBox then leaves the 'trak' size unpatched.
    return WriteContainerBox(BOX_ID_TRAK, "trak", [this] {
        return WriteTrackHeaderBoxes() && (m_fragmented || WriteEdts()) && WriteMdia() && WriteTrakExtraBoxes();
    });
}

bool CBaseMediaWriterTrack::WriteTrackHeaderBoxes()
{
    return WriteTkhd() && WriteTkhdExtraBoxes();
}

bool CBaseMediaWriterTrack::WriteTkhd()
{
    uint64_t duration = 0, editOffset = 0;
    ComputeEditTimes(duration, editOffset);
    // The track's end on the movie timeline: the empty edit plus the media edit.
    const uint64_t total = m_fragmented ? 0 : duration + editOffset;
    // Version 1 whenever a value does not fit 32 bits, so that nothing wraps.
    const bool v1 = m_tkhd.version == 1 || m_elstVersion == 1 || Needs64(total) || Needs64(m_tkhd.creationTime) ||
                    Needs64(m_tkhd.modificationTime);
    uint64_t start = 0;
    if (!OpenBox(BOX_ID_TKHD, "tkhd", start, v1 ? 1 : 0, m_tkhd.flags))
    {
        return false;
    }
    IO::CFileIO& io = *m_io;
    if (v1)
    {
        io.WriteUInt64BE(m_tkhd.creationTime);
        io.WriteUInt64BE(m_tkhd.modificationTime);
        io.WriteUInt32BE(m_trackId);
        io.WriteUInt32BE(m_tkhd.reserved1);
        io.WriteUInt64BE(total);
    }
    else
    {
        // In this branch every value fits 32 bits, because any larger one forced version 1, so
        // these casts lose nothing.
        io.WriteUInt32BE(static_cast<uint32_t>(m_tkhd.creationTime));
        io.WriteUInt32BE(static_cast<uint32_t>(m_tkhd.modificationTime));
        io.WriteUInt32BE(m_trackId);
        io.WriteUInt32BE(m_tkhd.reserved1);
        io.WriteUInt32BE(static_cast<uint32_t>(total));
    }
    io.WriteUInt32BE(m_tkhd.reserved2[0]);
    io.WriteUInt32BE(m_tkhd.reserved2[1]);
    io.WriteInt16BE(m_tkhd.layer);
    io.WriteInt16BE(m_tkhd.alternateGroup);
    io.WriteInt16BE(m_tkhd.volume);
    io.WriteUInt16BE(m_tkhd.reserved3);
    // The nine matrix values are written in stored order, each as a signed 32-bit word.
    for (int32_t value : m_tkhd.matrix)
    {
        io.WriteInt32BE(value);
    }
    io.WriteUInt32BE(m_tkhd.width);
    io.WriteUInt32BE(m_tkhd.height);
    return CloseBox(BOX_ID_TKHD, start);
}

bool CBaseMediaWriterTrack::WriteEdts()
{
    return WriteContainerBox(BOX_ID_EDTS, "edts", [this] { return WriteElst(); });
}

bool CBaseMediaWriterTrack::WriteElst()
{
    uint64_t duration = 0, editOffset = 0;
    ComputeEditTimes(duration, editOffset);
    // The media edit starts at the first sample's composition time, so that
    // a track with composition offsets shows its first picture at its PTS,
    // like a track without them.
    const uint64_t mediaTime = duration != 0 ? m_firstCompositionOffset : 0;
    // An empty edit (media time -1) comes first when the track starts after 0 on the movie
    // timeline, and stands alone when there is no media duration. Example: editOffset 0 and
    // duration 630 give one entry (630, mediaTime). Offset 100 gives (100, -1) then (630,
    // mediaTime). Duration 0 gives only (editOffset, -1), even for an offset of 0.
    const bool emptyEdit = editOffset != 0 || duration == 0;
    const uint32_t entries = emptyEdit && duration != 0 ? 2 : 1;
    // Media time is a signed field, so version 0 holds at most 0x7FFFFFFF; the durations are
    // unsigned and fit up to 0xFFFFFFFF.
    const bool v1 = m_elstVersion == 1 || Needs64(duration) || Needs64(editOffset) || mediaTime > 0x7FFFFFFFull;
    uint64_t start = 0;
    if (!OpenBox(BOX_ID_ELST, "elst", start, v1 ? 1 : 0, m_elstFlags))
    {
        return false;
    }
    IO::CFileIO& io = *m_io;
    io.WriteInt32BE(static_cast<int32_t>(entries));
    auto edit = [&](uint64_t segmentDuration, int64_t time) {
        if (v1)
        {
            io.WriteUInt64BE(segmentDuration);
            io.WriteInt64BE(time);
        }
        else
        {
            io.WriteUInt32BE(static_cast<uint32_t>(segmentDuration));
            io.WriteInt32BE(static_cast<int32_t>(time));
        }
        // Media rate 1.0: integer part 1, fraction 0.
        io.WriteInt16BE(1);
        io.WriteInt16BE(0);
    };
    if (emptyEdit)
    {
        edit(editOffset, -1);
    }
    if (duration != 0)
    {
        edit(duration, static_cast<int64_t>(mediaTime));
    }
    return CloseBox(BOX_ID_ELST, start);
}

bool CBaseMediaWriterTrack::WriteMdia()
{
    return WriteContainerBox(BOX_ID_MDIA, "mdia",
                             [this] { return WriteMdiaHeaders() && WriteMinf() && WriteMdiaExtraBoxes(); });
}

bool CBaseMediaWriterTrack::WriteMdiaHeaders()
{
    return WriteMdhd() && WriteHdlr();
}

bool CBaseMediaWriterTrack::WriteMdhd()
{
    // The mdhd duration stays in the media time scale, with no rounding to the movie scale.
    const uint64_t duration = GetMediaDuration();
    const bool v1 = m_mdhd.version == 1 || Needs64(duration) || Needs64(m_mdhd.creationTime) ||
                    Needs64(m_mdhd.modificationTime);
    uint64_t start = 0;
    if (!OpenBox(BOX_ID_MDHD, "mdhd", start, v1 ? 1 : 0, m_mdhd.flags))
    {
        return false;
    }
    IO::CFileIO& io = *m_io;
    if (v1)
    {
        io.WriteUInt64BE(m_mdhd.creationTime);
        io.WriteUInt64BE(m_mdhd.modificationTime);
        io.WriteUInt32BE(m_timing.mediaTimeScale);
        io.WriteUInt64BE(duration);
    }
    else
    {
        io.WriteUInt32BE(static_cast<uint32_t>(m_mdhd.creationTime));
        io.WriteUInt32BE(static_cast<uint32_t>(m_mdhd.modificationTime));
        io.WriteUInt32BE(m_timing.mediaTimeScale);
        io.WriteUInt32BE(static_cast<uint32_t>(duration));
    }
    io.WriteUInt16BE(m_mdhd.language);
    io.WriteUInt16BE(m_mdhd.preDefined);
    return CloseBox(BOX_ID_MDHD, start);
}

bool CBaseMediaWriterTrack::WriteHdlr()
{
    uint64_t start = 0;
    if (!OpenBox(BOX_ID_HDLR, "hdlr", start, m_hdlr.version, m_hdlr.flags))
    {
        return false;
    }
    IO::CFileIO& io = *m_io;
    io.WriteUInt32BE(m_hdlr.preDefined);
    // The handler type is copied as four raw characters.
    io.Write(m_hdlr.handlerType, 4);
    for (uint32_t word : m_hdlr.reserved)
    {
        io.WriteUInt32BE(word);
    }
    // The name is written with its terminating zero. Without a name a single zero byte is written,
    // which is an empty string.
    if (m_hdlr.name != nullptr)
    {
        io.Write(m_hdlr.name, static_cast<uint32_t>(std::strlen(m_hdlr.name)) + 1);
    }
    else
    {
        io.WriteUInt8(0);
    }
    return CloseBox(BOX_ID_HDLR, start);
}

bool CBaseMediaWriterTrack::WriteMinf()
{
    return WriteContainerBox(BOX_ID_MINF, "minf", [this] {
        return WriteMediaHeader() && WriteMinfBeforeDinfBoxes() && WriteDinf() && WriteStbl();
    });
}

bool CBaseMediaWriterTrack::WriteMediaHeader()
{
    // Only video and audio get a media header from this base; other stream types write none here.
    switch (m_stream.streamType)
    {
    case MMF_LIB_STREAM_TYPE_VIDEO:
        return WriteVmhd();
    case MMF_LIB_STREAM_TYPE_AUDIO:
        return WriteSmhd();
    default:
        return true;
    }
}

bool CBaseMediaWriterTrack::WriteVmhd()
{
    uint64_t start = 0;
    // Version 0 and flags 1 are fixed here, whatever version and flags LoadMediaHeader stored in
    // m_vmhd.
    if (!OpenBox(BOX_ID_VMHD, "vmhd", start, 0, 1))
    {
        return false;
    }
    m_io->WriteUInt16BE(m_vmhd.graphicsMode);
    for (uint16_t component : m_vmhd.opColor)
    {
        m_io->WriteUInt16BE(component);
    }
    return CloseBox(BOX_ID_VMHD, start);
}

bool CBaseMediaWriterTrack::WriteSmhd()
{
    uint64_t start = 0;
    if (!OpenBox(BOX_ID_SMHD, "smhd", start, m_smhd.version, m_smhd.flags))
    {
        return false;
    }
    m_io->WriteInt16BE(m_smhd.balance);
    m_io->WriteUInt16BE(m_smhd.reserved);
    return CloseBox(BOX_ID_SMHD, start);
}

bool CBaseMediaWriterTrack::WriteDinf()
{
    return WriteContainerBox(BOX_ID_DINF, "dinf", [this] { return WriteDref(); });
}

bool CBaseMediaWriterTrack::WriteDref()
{
    uint64_t start = 0;
    if (!OpenBox(BOX_ID_DREF, "dref", start, 0, 0))
    {
        return false;
    }
    // Entry count; exactly one entry follows.
    m_io->WriteUInt32BE(1);
    // One entry: the media data lies in this file.
    WriteBoxHeader(*m_io, "url ", 12, nullptr, 0, 1);
    return CloseBox(BOX_ID_DREF, start);
}

bool CBaseMediaWriterTrack::WriteStbl()
{
    return WriteContainerBox(BOX_ID_STBL, "stbl", [this] {
        // The sample description must come first in 'stbl'. A track without tables fails the whole
        // box.
        if (!WriteStsd() || m_tables == nullptr)
        {
            return false;
        }
        // A fragmented track's samples go to the fragments: empty tables here.
        const bool tables = m_fragmented ? m_tables->WriteAllTableHeaders(*m_io) : m_tables->WriteAllTables();
        return tables && WriteStblExtraBoxes();
    });
}

bool CBaseMediaWriterTrack::WriteStsd()
{
    uint64_t start = 0;
    if (!OpenBox(BOX_ID_STSD, "stsd", start, m_stsdVersion, m_stsdFlags))
    {
        return false;
    }
    // Entry count: one sample entry is written.
    m_io->WriteUInt32BE(1);
    bool result = false;
    // A video or audio track without its entry structure falls through to WriteSampleEntry, which
    // in this base asserts and fails.
    if (m_stream.streamType == MMF_LIB_STREAM_TYPE_VIDEO && m_visualEntry != nullptr)
    {
        result = WriteVisualSampleEntry(*m_visualEntry);
    }
    else if (m_stream.streamType == MMF_LIB_STREAM_TYPE_AUDIO && m_audioEntry != nullptr)
    {
        result = WriteAudioSampleEntry(*m_audioEntry);
    }
    else
    {
        result = WriteSampleEntry();
    }
    return result && CloseBox(BOX_ID_STSD, start);
}

bool CBaseMediaWriterTrack::WriteVisualSampleEntry(SVisualSampleEntry& entry)
{
    // The codec plug-in must have set the format; its four characters become the entry's box type.
    uint32_t format = 0;
    std::memcpy(&format, entry.format, 4);
    MMF_ASSERT(format != 0);
    char type[5] = {entry.format[0], entry.format[1], entry.format[2], entry.format[3], 0};
    uint64_t start = 0;
    IO::CFileIO& io = *m_io;
    // A sample entry is not announced through NotifyBoxStart and opens no box position. Its size
    // is patched only after the extension boxes, so they count in it.
    WriteBoxHeader(io, type, 0, &start);
    io.Write(entry.reserved, sizeof(entry.reserved));
    io.WriteUInt16BE(entry.dataReferenceIndex);
    io.WriteUInt16BE(entry.preDefined1);
    io.WriteUInt16BE(entry.reserved2);
    for (uint32_t i = 0; i < 3; ++i)
    {
        // Bit i of m_visualRawWords selects a raw write for preDefined2[i]; LoadVisualSampleEntry
        // reads with the same mask.
        WriteWord(io, entry.preDefined2[i], (m_visualRawWords & (1u << i)) != 0);
    }
    io.WriteUInt16BE(entry.width);
    io.WriteUInt16BE(entry.height);
    io.WriteUInt32BE(entry.horizontalResolution);
    io.WriteUInt32BE(entry.verticalResolution);
    io.WriteUInt32BE(entry.dataSize);
    io.WriteUInt16BE(entry.frameCount);
    // All 32 bytes are written, including the length byte and any bytes after the name.
    io.Write(entry.compressorName, sizeof(entry.compressorName));
    io.WriteUInt16BE(entry.depth);
    io.WriteInt16BE(entry.preDefined3);
    if (io.HasError() || !WriteVisualSampleEntryExtensions())
    {
        return false;
    }
    return PatchBoxSize(io, start) && !io.HasError();
}

bool CBaseMediaWriterTrack::WriteAudioSampleEntry(SAudioSampleEntry& entry)
{
    uint32_t format = 0;
    std::memcpy(&format, entry.format, 4);
    MMF_ASSERT(format != 0);
    char type[5] = {entry.format[0], entry.format[1], entry.format[2], entry.format[3], 0};
    uint64_t start = 0;
    IO::CFileIO& io = *m_io;
    WriteBoxHeader(io, type, 0, &start);
    io.Write(entry.reserved, sizeof(entry.reserved));
    io.WriteUInt16BE(entry.dataReferenceIndex);
    for (uint32_t i = 0; i < 2; ++i)
    {
        // Bits 0 and 1 of m_audioRawWords select raw writes for the two reserved words.
        WriteWord(io, entry.reserved2[i], (m_audioRawWords & (1u << i)) != 0);
    }
    io.WriteUInt16BE(entry.channelCount);
    io.WriteUInt16BE(entry.sampleSize);
    io.WriteUInt16BE(entry.preDefined);
    io.WriteUInt16BE(entry.reserved3);
    // Written as a 16.16 fixed-point word.
    io.WriteUInt32BE(entry.sampleRate);
    if (io.HasError() || !WriteAudioSampleEntryExtensions())
    {
        return false;
    }
    return PatchBoxSize(io, start) && !io.HasError();
}

bool CBaseMediaWriterTrack::WriteSampleEntry()
{
    // Only a derived track knows the entries of other stream types.
    MMF_ASSERT(0);
    return false;
}

bool CBaseMediaWriterTrack::WriteTrex()
{
    // Only the writer is needed here; 'trex' does not depend on the sample tables.
    return AcquireWriter() && WriteTrexBox();
}

bool CBaseMediaWriterTrack::WriteTrexBox()
{
    uint64_t start = 0;
    if (!OpenBox(BOX_ID_TREX, "trex", start, m_trexVersion, m_trexFlags))
    {
        return false;
    }
    // Fields: track id, default sample description index 1, then default duration, size and flags,
    // each 0.
    m_io->WriteUInt32BE(m_trackId);
    m_io->WriteUInt32BE(1);
    m_io->WriteUInt32BE(0);
    m_io->WriteUInt32BE(0);
    m_io->WriteUInt32BE(0);
    return CloseBox(BOX_ID_TREX, start);
}

} // namespace IsoBaseMediaObjects
} // namespace MMF
