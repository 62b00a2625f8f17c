// Reading back the boxes of a track of a file reopened for writing, so that
// the rewritten 'trak' keeps the stored values and its tables go on where
// the stored ones end. Every length read from the file is checked against
// what is left of its box before it is used.

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/MainComponentWriterTrack.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Tables/BaseMediaWriterSampleTables.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Tables/SampleTableEvents.h"

#include <cstring>

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {
// A stored handler name longer than this is not a name.
constexpr uint64_t kMaxHandlerName = 0xFFFF;

// Mirror of WriteWord: a word marked raw is read byte for byte in host order, so a reopened file
// writes it back unchanged.
bool ReadWord(IO::CFileIO& io, uint32_t& value, bool raw)
{
    return raw ? io.Read(&value, 4) : io.ReadUInt32BE(value);
}

// Reinterprets the big-endian 16 bits as two's complement; for example, 0xFFFF becomes -1.
bool ReadInt16(IO::CFileIO& io, int16_t& value)
{
    uint16_t raw = 0;
    const bool read = io.ReadUInt16BE(raw);
    value = static_cast<int16_t>(raw);
    return read;
}
} // namespace

// The order matters. Sample entries exist before LoadStsd fills them. tkhd is read before
// InitializeSpecTracks, because the plug-ins need the stored track id. The tables come last. The
// chain stops at the first failure.
bool CBaseMediaWriterTrack::InitializeForExistingFile(CBaseMediaStoredTrack& stored)
{
    return CreateSampleEntries() && LoadTkhd(stored) && InitializeSpecTracks() && LoadTrackBoxes(stored) &&
           LoadTables(stored);
}

bool CBaseMediaWriterTrack::LoadTrackBoxes(CBaseMediaStoredTrack& stored)
{
    // Boxes are loaded in 'trak' order, and the chain stops at the first box that fails.
    return LoadEdts(stored) && LoadMdhd(stored) && LoadHdlr(stored) && LoadMediaHeader(stored) &&
           LoadMinfBeforeDinfBoxes(stored) && LoadStsd(stored);
}

bool CBaseMediaWriterTrack::LoadTkhd(CBaseMediaStoredTrack& stored)
{
    SBaseMediaBoxInfo box{};
    // The last argument marks the box as required; a missing one fails with the reader's error.
    if (!stored.Find({"tkhd"}, box, true))
    {
        return false;
    }
    uint8_t version = 0;
    uint32_t flags = 0;
    IO::CFileIO* io = stored.OpenFullBox(box, 4, 1, version, flags);
    if (io == nullptr)
    {
        return false;
    }
    // Payload sizes with the 4 bytes of version and flags included: version 1 needs
    // 4+8+8+4+4+8+8+8+36+8 = 96, version 0 needs 4+4+4+4+4+4+8+8+36+8 = 84.
    if (box.payloadSize < (version == 1 ? 96u : 84u))
    {
        return stored.Refuse(MMF_ERROR_BOX_MALFORMED);
    }
    m_tkhd.version = version;
    m_tkhd.flags = flags;
    uint32_t trackId = 0;
    bool ok = true;
    if (version == 1)
    {
        // The stored duration is read past and dropped; WriteTkhd derives it again from the
        // tables.
        uint64_t duration = 0;
        ok = io->ReadUInt64BE(m_tkhd.creationTime) && io->ReadUInt64BE(m_tkhd.modificationTime) &&
             io->ReadUInt32BE(trackId) && io->ReadUInt32BE(m_tkhd.reserved1) && io->ReadUInt64BE(duration);
    }
    else
    {
        uint32_t creation = 0, modification = 0, duration = 0;
        ok = io->ReadUInt32BE(creation) && io->ReadUInt32BE(modification) && io->ReadUInt32BE(trackId) &&
             io->ReadUInt32BE(m_tkhd.reserved1) && io->ReadUInt32BE(duration);
        m_tkhd.creationTime = creation;
        m_tkhd.modificationTime = modification;
    }
    ok = ok && io->ReadUInt32BE(m_tkhd.reserved2[0]) && io->ReadUInt32BE(m_tkhd.reserved2[1]) &&
         ReadInt16(*io, m_tkhd.layer) && ReadInt16(*io, m_tkhd.alternateGroup) && ReadInt16(*io, m_tkhd.volume) &&
         io->ReadUInt16BE(m_tkhd.reserved3);
    for (uint32_t i = 0; ok && i < 9; ++i)
    {
        uint32_t value = 0;
        ok = io->ReadUInt32BE(value);
        m_tkhd.matrix[i] = static_cast<int32_t>(value);
    }
    ok = ok && io->ReadUInt32BE(m_tkhd.width) && io->ReadUInt32BE(m_tkhd.height);
    if (!ok)
    {
        return false;
    }
    // Track ids 0 and 0xFFFFFFFF are refused. The checks run before m_trackId changes, so a
    // refused box leaves the constructor's id.
    if (trackId == 0 || trackId == 0xFFFFFFFFu)
    {
        return stored.Refuse(MMF_ERROR_BOX_MALFORMED);
    }
    if (trackId > 0xFFFF && m_stream.streamType == MMF_LIB_STREAM_TYPE_AUDIO && m_stream.codec == MMF_CODEC_AAC)
    {
        // The ES_ID of an AAC track is its track id in 16 bits.
        return stored.Refuse(MMF_ERROR_ES_ID);
    }
    // The stored id replaces the one given to the constructor.
    m_trackId = trackId;
    return true;
}

bool CBaseMediaWriterTrack::LoadEdts(CBaseMediaStoredTrack& stored)
{
    // The media edit begins at the first sample's composition offset; a
    // track without an edit list starts at 0.
    SBaseMediaBoxInfo box{};
    // The box is optional. A track without it keeps its constructed elst version and flags and its
    // first composition offset.
    if (!stored.Find({"edts", "elst"}, box, false))
    {
        return true;
    }
    uint8_t version = 0;
    uint32_t flags = 0;
    IO::CFileIO* io = stored.OpenFullBox(box, 8, 1, version, flags);
    uint32_t entries = 0;
    if (io == nullptr || !io->ReadUInt32BE(entries))
    {
        return false;
    }
    // Entries take 20 bytes in version 1 (8+8+4) and 12 in version 0 (4+4+4). The 8 subtracted are
    // version, flags and the entry count. Example: version 0 with 2 entries needs 24 bytes after
    // those 8.
    const uint64_t entrySize = version == 1 ? 20 : 12;
    if (box.payloadSize - 8 < entrySize * entries)
    {
        return stored.Refuse(MMF_ERROR_BOX_MALFORMED);
    }
    m_elstVersion = version;
    m_elstFlags = flags;
    for (uint32_t i = 0; i < entries; ++i)
    {
        uint64_t duration = 0;
        int64_t time = 0;
        uint32_t rate = 0;
        bool ok = false;
        if (version == 1)
        {
            uint64_t raw = 0;
            ok = io->ReadUInt64BE(duration) && io->ReadUInt64BE(raw);
            time = static_cast<int64_t>(raw);
        }
        else
        {
            uint32_t d = 0, raw = 0;
            ok = io->ReadUInt32BE(d) && io->ReadUInt32BE(raw);
            duration = d;
            time = static_cast<int32_t>(raw);
        }
        // The rate is read as one 32-bit word (integer and fraction) and dropped.
        if (!ok || !io->ReadUInt32BE(rate))
        {
            return false;
        }
        // Empty edits (time -1) are skipped. Each later non-negative media time overwrites the
        // earlier one, so the last such entry wins.
        if (time >= 0)
        {
            m_firstCompositionOffset = static_cast<uint64_t>(time);
        }
    }
    return true;
}

bool CBaseMediaWriterTrack::LoadMdhd(CBaseMediaStoredTrack& stored)
{
    SBaseMediaBoxInfo box{};
    if (!stored.Find({"mdia", "mdhd"}, box, true))
    {
        return false;
    }
    uint8_t version = 0;
    uint32_t flags = 0;
    IO::CFileIO* io = stored.OpenFullBox(box, 4, 1, version, flags);
    if (io == nullptr)
    {
        return false;
    }
    // Version 1 needs 4+8+8+4+8+2+2 = 36 bytes; version 0 needs 4+4+4+4+4+2+2 = 24.
    if (box.payloadSize < (version == 1 ? 36u : 24u))
    {
        return stored.Refuse(MMF_ERROR_BOX_MALFORMED);
    }
    m_mdhd.version = version;
    m_mdhd.flags = flags;
    uint32_t scale = 0;
    bool ok = true;
    if (version == 1)
    {
        // The stored duration is dropped; GetMediaDuration sums the loaded stts deltas instead.
        uint64_t duration = 0;
        ok = io->ReadUInt64BE(m_mdhd.creationTime) && io->ReadUInt64BE(m_mdhd.modificationTime) &&
             io->ReadUInt32BE(scale) && io->ReadUInt64BE(duration);
    }
    else
    {
        uint32_t creation = 0, modification = 0, duration = 0;
        ok = io->ReadUInt32BE(creation) && io->ReadUInt32BE(modification) && io->ReadUInt32BE(scale) &&
             io->ReadUInt32BE(duration);
        m_mdhd.creationTime = creation;
        m_mdhd.modificationTime = modification;
    }
    if (!ok || !io->ReadUInt16BE(m_mdhd.language) || !io->ReadUInt16BE(m_mdhd.preDefined))
    {
        return false;
    }
    // A zero scale is refused before m_timing.mediaTimeScale is replaced, so a refused box leaves
    // the constructed scale.
    if (scale == 0)
    {
        return stored.Refuse(MMF_ERROR_BOX_MALFORMED);
    }
    m_timing.mediaTimeScale = scale;
    return true;
}

bool CBaseMediaWriterTrack::LoadHdlr(CBaseMediaStoredTrack& stored)
{
    SBaseMediaBoxInfo box{};
    if (!stored.Find({"mdia", "hdlr"}, box, true))
    {
        return false;
    }
    uint8_t version = 0;
    uint32_t flags = 0;
    IO::CFileIO* io = stored.OpenFullBox(box, 24, 1, version, flags);
    if (io == nullptr)
    {
        return false;
    }
    m_hdlr.version = version;
    m_hdlr.flags = flags;
    if (!io->ReadUInt32BE(m_hdlr.preDefined) || !io->Read(m_hdlr.handlerType, 4) ||
        !io->ReadUInt32BE(m_hdlr.reserved[0]) || !io->ReadUInt32BE(m_hdlr.reserved[1]) ||
        !io->ReadUInt32BE(m_hdlr.reserved[2]))
    {
        return false;
    }
    // What follows the 24 fixed bytes (4 version and flags, 4 pre-defined, 4 handler type, 12
    // reserved) is the name.
    const uint64_t length = box.payloadSize - 24;
    // No bytes are left for a name, so the handler name is cleared.
    if (length == 0)
    {
        return SetHandlerName(nullptr);
    }
    if (length > kMaxHandlerName)
    {
        return stored.Refuse(MMF_ERROR_BOX_MALFORMED);
    }
    // The buffer has one byte more than the stored name for a terminator. It is only temporary:
    // SetHandlerName copies it, and it is freed on every path below.
    char* name = static_cast<char*>(MMF_ALLOC_REPORTING(static_cast<uint32_t>(length) + 1, MMF_TAG_WRITER_OBJECT, &m_errors));
    if (name == nullptr)
    {
        return false;
    }
    const bool read = io->Read(name, static_cast<uint32_t>(length));
    // The name ends at its terminating zero, which the box holds.
    name[length] = '\0';
    const bool kept = read && SetHandlerName(name);
    MMF_FREE(name);
    return kept;
}

bool CBaseMediaWriterTrack::LoadMediaHeader(CBaseMediaStoredTrack& stored)
{
    SBaseMediaBoxInfo box{};
    uint8_t version = 0;
    uint32_t flags = 0;
    if (m_stream.streamType == MMF_LIB_STREAM_TYPE_VIDEO)
    {
        if (!stored.Find({"mdia", "minf", "vmhd"}, box, true))
        {
            return false;
        }
        // Twelve payload bytes: version and flags, the graphics mode and three colour components.
        IO::CFileIO* io = stored.OpenFullBox(box, 12, 1, version, flags);
        if (io == nullptr || !io->ReadUInt16BE(m_vmhd.graphicsMode) || !io->ReadUInt16BE(m_vmhd.opColor[0]) ||
            !io->ReadUInt16BE(m_vmhd.opColor[1]) || !io->ReadUInt16BE(m_vmhd.opColor[2]))
        {
            return false;
        }
        m_vmhd.version = version;
        m_vmhd.flags = flags;
        return true;
    }
    if (m_stream.streamType == MMF_LIB_STREAM_TYPE_AUDIO)
    {
        if (!stored.Find({"mdia", "minf", "smhd"}, box, true))
        {
            return false;
        }
        // Eight payload bytes: version and flags, the balance and the reserved word.
        IO::CFileIO* io = stored.OpenFullBox(box, 8, 1, version, flags);
        if (io == nullptr || !ReadInt16(*io, m_smhd.balance) || !io->ReadUInt16BE(m_smhd.reserved))
        {
            return false;
        }
        m_smhd.version = version;
        m_smhd.flags = flags;
        return true;
    }
    // Stream types other than video and audio are refused here; only video and audio have a media
    // header in this base.
    return stored.Refuse(MMF_ERROR_UNSUPPORTED_STREAM);
}

bool CBaseMediaWriterTrack::LoadStsd(CBaseMediaStoredTrack& stored)
{
    SBaseMediaBoxInfo box{};
    if (!stored.Find({"mdia", "minf", "stbl", "stsd"}, box, true))
    {
        return false;
    }
    uint8_t version = 0;
    uint32_t flags = 0;
    // Only stsd's version and flags are kept. The entry count is not read, since the entry itself
    // is found by its own path below.
    if (stored.OpenFullBox(box, 4, 0, version, flags) == nullptr)
    {
        return false;
    }
    m_stsdVersion = version;
    m_stsdFlags = flags;
    CStoredBoxPath entry{"mdia", "minf", "stbl", "stsd"};
    switch (m_stream.streamType)
    {
    case MMF_LIB_STREAM_TYPE_VIDEO:
        return LoadVisualSampleEntry(stored, entry.Append("~vse"));
    case MMF_LIB_STREAM_TYPE_AUDIO:
        return LoadAudioSampleEntry(stored, entry.Append("~ase"));
    default:
        return LoadSampleEntry(stored, entry);
    }
}

bool CBaseMediaWriterTrack::LoadVisualSampleEntry(CBaseMediaStoredTrack& stored, const CStoredBoxPath& entry)
{
    SBaseMediaBoxInfo box{};
    if (!stored.Find(entry, box, true))
    {
        return false;
    }
    // The fixed fields take 6+2+2+2+12+2+2+4+4+4+2+32+2+2 = 78 bytes, so every read below stays
    // within the box.
    if (box.payloadSize < 78)
    {
        return stored.Refuse(MMF_ERROR_BOX_MALFORMED);
    }
    // Reading starts at the entry's payload, right after its box header.
    IO::CFileIO* io = stored.At(box.payloadPosition);
    SVisualSampleEntry& e = *m_visualEntry;
    bool ok = io != nullptr && io->Read(e.reserved, sizeof(e.reserved)) && io->ReadUInt16BE(e.dataReferenceIndex) &&
              io->ReadUInt16BE(e.preDefined1) && io->ReadUInt16BE(e.reserved2);
    for (uint32_t i = 0; ok && i < 3; ++i)
    {
        ok = ReadWord(*io, e.preDefined2[i], (m_visualRawWords & (1u << i)) != 0);
    }
    ok = ok && io->ReadUInt16BE(e.width) && io->ReadUInt16BE(e.height) && io->ReadUInt32BE(e.horizontalResolution) &&
         io->ReadUInt32BE(e.verticalResolution) && io->ReadUInt32BE(e.dataSize) && io->ReadUInt16BE(e.frameCount) &&
         io->Read(e.compressorName, sizeof(e.compressorName)) && io->ReadUInt16BE(e.depth) &&
         ReadInt16(*io, e.preDefined3);
    if (!ok)
    {
        return false;
    }
    // The 32 bytes hold a length byte and at most 31 characters, so a larger length cannot be a
    // valid name.
    if (e.compressorName[0] > 31)
    {
        return stored.Refuse(MMF_ERROR_BOX_MALFORMED);
    }
    return LoadVisualSampleEntryExtensions(stored, entry);
}

bool CBaseMediaWriterTrack::LoadAudioSampleEntry(CBaseMediaStoredTrack& stored, const CStoredBoxPath& entry)
{
    SBaseMediaBoxInfo box{};
    if (!stored.Find(entry, box, true))
    {
        return false;
    }
    // The fixed fields take 6+2+8+2+2+2+2+4 = 28 bytes.
    if (box.payloadSize < 28)
    {
        return stored.Refuse(MMF_ERROR_BOX_MALFORMED);
    }
    IO::CFileIO* io = stored.At(box.payloadPosition);
    SAudioSampleEntry& e = *m_audioEntry;
    bool ok = io != nullptr && io->Read(e.reserved, sizeof(e.reserved)) && io->ReadUInt16BE(e.dataReferenceIndex);
    for (uint32_t i = 0; ok && i < 2; ++i)
    {
        ok = ReadWord(*io, e.reserved2[i], (m_audioRawWords & (1u << i)) != 0);
    }
    ok = ok && io->ReadUInt16BE(e.channelCount) && io->ReadUInt16BE(e.sampleSize) && io->ReadUInt16BE(e.preDefined) &&
         io->ReadUInt16BE(e.reserved3) && io->ReadUInt32BE(e.sampleRate);
    return ok && LoadAudioSampleEntryExtensions(stored, entry);
}

bool CBaseMediaWriterTrack::LoadSampleEntry(CBaseMediaStoredTrack& stored, const CStoredBoxPath&)
{
    return stored.Refuse(MMF_ERROR_UNSUPPORTED_STREAM);
}

bool CBaseMediaWriterTrack::LoadTables(CBaseMediaStoredTrack& stored)
{
    const CStoredBoxPath stbl{"mdia", "minf", "stbl"};
    // Each lookup copies the stbl path before appending, so the base path stays intact for the
    // next table.
    auto find = [&](const char* code, SBaseMediaBoxInfo& box, bool required) {
        CStoredBoxPath path = stbl;
        return stored.Find(path.Append(code), box, required);
    };
    SBaseMediaBoxInfo stts{}, ctts{}, stsz{}, stco{}, stsc{}, stss{};
    // stts, stsz and stsc are required; ctts and stss are optional.
    if (!find("stts", stts, true) || !find("stsz", stsz, true) || !find("stsc", stsc, true))
    {
        return false;
    }
    const bool haveCtts = find("ctts", ctts, false);
    const bool haveStss = find("stss", stss, false);
    // stco is tried first as optional. co64 is then required, so a track with neither fails with
    // the reader's error; either one lands in the same box info.
    if (!find("stco", stco, false) && !find("co64", stco, true))
    {
        return false;
    }
    const uint32_t s = m_timing.streamIndex;
    auto* sttsTable = MMF_NEW(CBaseMediaWriterSttsTable, MMF_TAG_WRITER_OBJECT, m_trackId, s, m_params, m_events, m_errors);
    auto* cttsTable =
        haveCtts ? MMF_NEW(CBaseMediaWriterCttsTable, MMF_TAG_WRITER_OBJECT, m_trackId, m_events, m_errors) : nullptr;
    auto* stscTable =
        MMF_NEW(CBaseMediaWriterStscTable, MMF_TAG_WRITER_OBJECT, m_trackId, s, 1u, m_events, m_params, m_errors);
    auto* stszTable = MMF_NEW(CBaseMediaWriterStszTable, MMF_TAG_WRITER_OBJECT, m_trackId, 0u, m_events, m_errors);
    auto* stcoTable = MMF_NEW(CBaseMediaWriterStcoTable, MMF_TAG_WRITER_OBJECT, m_trackId, true, m_events, m_errors);
    auto* stssTable =
        haveStss ? MMF_NEW(CBaseMediaWriterStssTable, MMF_TAG_WRITER_OBJECT, m_trackId, m_events, m_errors) : nullptr;
    CBaseMediaWriterTrackTable* order[6] = {sttsTable, cttsTable, stscTable, stszTable, stcoTable, stssTable};
    bool ok = sttsTable != nullptr && stscTable != nullptr && stszTable != nullptr && stcoTable != nullptr &&
              (!haveCtts || cttsTable != nullptr) && (!haveStss || stssTable != nullptr);
    // Any allocation failure is reported once as no memory. The loads below are then skipped, and
    // the cleanup deletes every entry of order.
    if (!ok)
    {
        m_errors.SetError(MMF_ERROR_NO_MEMORY, 0);
    }
    SBaseMediaTableLoadValues values{0, 0, 0};
    IO::CFileIO* io = ok ? stored.At(stts.payloadPosition) : nullptr;
    // All loads share one reader, each given its own box info. stts, ctts and stsz load first. The
    // sample count from stsz is set before stco loads, and the chunk count from stco before stsc
    // and stss, so those loads can rely on both counts.
    ok = ok && io != nullptr && sttsTable->Load(*io, stts, values) &&
         (cttsTable == nullptr || cttsTable->Load(*io, ctts, values)) && stszTable->Load(*io, stsz, values);
    if (ok)
    {
        values.sampleCount = stszTable->GetSampleCount();
        ok = stcoTable->Load(*io, stco, values);
        values.chunkCount = stcoTable->GetChunkCount();
    }
    ok = ok && stscTable->Load(*io, stsc, values) && (stssTable == nullptr || stssTable->Load(*io, stss, values));
    // The list links the tables in box order: stts, ctts, stsc, stsz, stco, stss.
    CBaseMediaWriterTrackTable* previous = nullptr;
    CBaseMediaWriterTrackTable* first = nullptr;
    // The tables present are linked in box order, skipping absent ones. InitializeTable runs only
    // while every step so far has succeeded.
    for (CBaseMediaWriterTrackTable* table : order)
    {
        if (table == nullptr)
        {
            continue;
        }
        if (previous != nullptr)
        {
            previous->SetNext(table);
        }
        else
        {
            first = table;
        }
        previous = table;
        ok = ok && table->InitializeTable();
    }
    if (ok)
    {
        m_tables = MMF_NEW(CBaseMediaWriterTrackTables, MMF_TAG_WRITER_OBJECT, first);
        ok = m_tables != nullptr;
        if (!ok)
        {
            m_errors.SetError(MMF_ERROR_NO_MEMORY, 0);
        }
    }
    // On failure every table made here is deleted, and m_tables is left as it was.
    if (!ok)
    {
        for (CBaseMediaWriterTrackTable* table : order)
        {
            MMF_DELETE(table);
        }
        return false;
    }
    // With stored samples, AcceptsDts compares each new decoding time with the last loaded one, so
    // the continued stts never gets a wrapping delta.
    m_haveFirstSample = values.sampleCount != 0;
    m_lastDts = sttsTable->GetLoadedLastDts();
    return true;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF
