/*
 * Writes the H.264 'avcC' decoder configuration box for a track's visual sample entry and keeps
 * the configuration it needs. The configuration has one of three sources. Initialize takes it from
 * the stream description, either as a whole prebuilt record or as profile, compatibility, level
 * and SPS/PPS lists. LoadAvcC takes it from a stored box of a reopened file. ReplaceSet takes
 * parameter sets met in packets, but only while the first two sources left nothing fixed.
 * GetAvcCSize and WriteAvcC walk the same state, so the reported size matches the bytes written.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/DerivedSpecs/AvcBoxesWriter.h"

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/MainComponentWriterTrack.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"

#include <cstring>

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {

// A null stream gives false; only the video stream type together with the H.264 codec gives true.
bool IsAvcStream(const SStreamInfo* stream)
{
    return stream != nullptr && stream->streamType == MMF_LIB_STREAM_TYPE_VIDEO && stream->codec == MMF_CODEC_H264;
}

} // namespace

// The answer goes through supported; the call itself always succeeds.
bool CAvcBoxesWriter::SupportsStream(const SStreamInfo& stream, bool* supported)
{
    *supported = IsAvcStream(&stream);
    return true;
}

CAvcBoxesWriterTrack::CAvcBoxesWriterTrack(CBaseMediaBoxPositionHandlers* handlers,
                                           CBaseMediaWriterFormatObjectTrack* owner, const SStreamInfo* stream,
                                           CErrorReporting* errors, SVisualSampleEntry* entry)
    : CSingleSpecBoxesWriterTrack(handlers, owner, stream, errors), m_entry(entry), m_buffers(MMF_TAG_STREAMS),
      m_configurationVersion(1), m_profile(0), m_compatibility(0), m_level(0), m_lengthSizeMinusOne(3),
      m_parameterSetsFixed(0), m_sps(MMF_TAG_STREAMS, errors), m_pps(MMF_TAG_STREAMS, errors)
{
    // Both conditions are needed, because the initialise, load, write and size paths all
    // dereference m_entry or the H.264 stream info once this is set.
    m_handlesTrack = IsAvcStream(stream) && entry != nullptr;
}

CAvcBoxesWriterTrack::~CAvcBoxesWriterTrack()
{
    m_sps.Clear();
    m_pps.Clear();
    m_buffers.Clear();
}

bool CAvcBoxesWriterTrack::Initialize()
{
    if (!m_handlesTrack)
    {
        return true;
    }
    // The static_cast below is only valid for H.264 stream info, so the type is asserted first.
    MMF_STRONG_ASSERT(m_stream->GetStreamInfoType() == MMF_H264_STREAM_INFO);
    const SH264StreamInfo& h264 = static_cast<const SH264StreamInfo&>(*m_stream);
    bool result = m_buffers.Reset();
    if (!result)
    {
        m_errors->SetError(MMF_ERROR_NO_MEMORY, 0);
    }
    else if (h264.buffers != nullptr && h264.buffers->GetCount() != 0)
    {
        // A whole record is later written byte for byte, so profile, level and the set lists keep
        // their defaults and stay empty.
        const uint32_t code = m_buffers.CopyFrom(*h264.buffers);
        if (code != MMF_OK)
        {
            m_errors->SetError(code, 0);
            result = false;
        }
    }
    else
    {
        m_profile = h264.profile;
        m_compatibility = h264.compatibility;
        m_level = h264.level;
        const bool haveSps = h264.spsBuffers != nullptr && h264.spsBuffers->GetCount() != 0;
        const bool havePps = h264.ppsBuffers != nullptr && h264.ppsBuffers->GetCount() != 0;
        // Any set given by the description fixes the configuration, so later NAL-unit sets are
        // ignored; with none, packets supply them.
        m_parameterSetsFixed = (haveSps || havePps) ? 1 : 0;
        for (uint32_t i = 0; result && haveSps && i < h264.spsBuffers->GetCount(); ++i)
        {
            const SMMFBuffer b = h264.spsBuffers->GetBuffer(i);
            // The copy flag leaves the description's buffers with the stream info; the const_cast
            // only satisfies AddSet's signature, since with copying the data is just read.
            result = AddSPS(const_cast<void*>(b.data), b.size, true);
        }
        for (uint32_t i = 0; result && havePps && i < h264.ppsBuffers->GetCount(); ++i)
        {
            const SMMFBuffer b = h264.ppsBuffers->GetBuffer(i);
            result = AddPPS(const_cast<void*>(b.data), b.size, true);
        }
    }
    // The entry is named even when the configuration failed, so result alone reports the failure.
    std::memcpy(m_entry->format, "avc1", 4);
    WritePascalString(m_entry->compressorName, sizeof(m_entry->compressorName), "AVC Coding");
    return result;
}

bool CAvcBoxesWriterTrack::LoadSampleEntryBoxes(CBaseMediaStoredTrack& stored, const CStoredBoxPath& entry)
{
    // A track that is not H.264 succeeds without reading anything.
    return !m_handlesTrack || LoadAvcC(stored, entry);
}

bool CAvcBoxesWriterTrack::LoadAvcC(CBaseMediaStoredTrack& stored, const CStoredBoxPath& entry)
{
    CStoredBoxPath path = entry;
    path.Append("avcC");
    // The lists and the record are cleared before the lookup, so a missing or refused box leaves
    // the track with no configuration.
    m_sps.Clear();
    m_pps.Clear();
    m_buffers.Clear();
    SBaseMediaBoxInfo box{};
    if (!stored.Find(path, box, true))
    {
        return false;
    }
    // A payload of 14 bytes or fewer is refused before any byte is read.
    if (box.payloadSize <= 14)
    {
        return stored.Refuse(MMF_ERROR_BOX_MALFORMED);
    }
    IO::CFileIO* io = stored.At(box.payloadPosition);
    uint8_t version = 0, lengthSize = 0;
    if (io == nullptr || !io->ReadUInt8(version))
    {
        return false;
    }
    if (version != 1)
    {
        return stored.Refuse(MMF_ERROR_AVCC_VERSION);
    }
    if (!io->ReadUInt8(m_profile) || !io->ReadUInt8(m_compatibility) || !io->ReadUInt8(m_level) ||
        !io->ReadUInt8(lengthSize))
    {
        return false;
    }
    m_configurationVersion = version;
    // Only the two low bits are kept; WriteAvcC sets the six reserved bits again with 0xFC.
    m_lengthSizeMinusOne = lengthSize & 3;
    // What is left of the box after the five fixed bytes: every set's length
    // must fit in it before its bytes are read.
    uint64_t left = box.payloadSize - 5;
    // For the SPS, the mask 0x1F keeps the count's low five bits; the PPS count uses all eight.
    // The left counter is shared across both calls, so for a payload of 20 bytes the PPS can use
    // only what the SPS left of 15.
    auto loadSets = [&](CMMFDataUnitList& list, uint8_t mask) {
        uint8_t count = 0;
        if (left < 1)
        {
            return stored.Refuse(MMF_ERROR_BOX_MALFORMED);
        }
        if (!io->ReadUInt8(count))
        {
            return false;
        }
        --left;
        count &= mask;
        for (uint32_t i = 0; i < count; ++i)
        {
            uint16_t length = 0;
            if (left < 2)
            {
                return stored.Refuse(MMF_ERROR_BOX_MALFORMED);
            }
            if (!io->ReadUInt16BE(length))
            {
                return false;
            }
            left -= 2;
            if (length == 0)
            {
                return stored.Refuse(MMF_ERROR_EMPTY_PARAMETER_SET);
            }
            // For example, with 3 bytes left a length of 4 is refused as malformed before
            // allocating.
            if (length > left)
            {
                return stored.Refuse(MMF_ERROR_BOX_MALFORMED);
            }
            void* bytes = MMF_ALLOC(length, MMF_TAG_STREAMS);
            if (bytes == nullptr)
            {
                return false;
            }
            // The block is not owned by any list yet, so it is freed here.
            if (!io->Read(bytes, length))
            {
                MMF_FREE(bytes);
                return false;
            }
            left -= length;
            // Without copying, the list takes ownership of the block; AddSet frees it if attaching
            // fails.
            if (!AddSet(list, bytes, length, false))
            {
                return false;
            }
        }
        return true;
    };
    const bool result = loadSets(m_sps, 0x1F) && loadSets(m_pps, 0xFF);
    // The sets are fixed only when both lists loaded; after a failure the lists may hold part of
    // the sets.
    m_parameterSetsFixed = result ? 1 : 0;
    return result;
}

bool CAvcBoxesWriterTrack::AddSet(CMMFDataUnitList& list, void* data, uint32_t size, bool copy)
{
    MMF_STRONG_ASSERT(size > 0);
    void* bytes = data;
    if (copy)
    {
        bytes = MMF_ALLOC(size, MMF_TAG_STREAMS);
        if (bytes == nullptr)
        {
            return false;
        }
        std::memcpy(bytes, data, size);
    }
    CDataUnit unit;
    // A failed attach frees the bytes even when copy is false, so the caller's block is always
    // consumed.
    if (!unit.Attach(bytes, size, MMFReleaseOwnedData))
    {
        MMFReleaseOwnedData(bytes);
        return false;
    }
    // A failed append leaves the payload with the unit, whose destructor frees it.
    return list.AddElement(&unit, false);
}

bool CAvcBoxesWriterTrack::AddSPS(void* data, uint32_t size, bool copy)
{
    return AddSet(m_sps, data, size, copy);
}

bool CAvcBoxesWriterTrack::AddPPS(void* data, uint32_t size, bool copy)
{
    return AddSet(m_pps, data, size, copy);
}

bool CAvcBoxesWriterTrack::ReplaceSet(CMMFDataUnitList& list, const void* data, uint32_t size)
{
    // A fixed configuration or a whole record wins over sets seen in packets; the call still
    // reports success.
    if (m_parameterSetsFixed != 0 || m_buffers.GetCount() != 0)
    {
        return true;
    }
    // Only the latest set is kept, so the list holds one entry. If adding fails, the list is left
    // empty.
    list.Clear();
    return AddSet(list, const_cast<void*>(data), size, true);
}

bool CAvcBoxesWriterTrack::AddSPSFromNalUnit(const void* data, uint32_t size)
{
    return ReplaceSet(m_sps, data, size);
}

bool CAvcBoxesWriterTrack::AddPPSFromNalUnit(const void* data, uint32_t size)
{
    return ReplaceSet(m_pps, data, size);
}

bool CAvcBoxesWriterTrack::WriteVisualSampleEntryBoxes(IO::CFileIO& io)
{
    return !m_handlesTrack || WriteAvcC(io);
}

uint32_t CAvcBoxesWriterTrack::GetSampleEntryBoxesSize()
{
    return m_handlesTrack ? GetAvcCSize() : 0;
}

bool CAvcBoxesWriterTrack::WriteSets(IO::CFileIO& io, CMMFDataUnitList& list)
{
    MMFPosition position = nullptr;
    // The loop stops at the first stream error. Each set goes out as a 16-bit big-endian length
    // followed by its bytes.
    for (bool more = list.GetFirstPosition(position); more && !io.HasError(); more = list.GetNextPosition(position))
    {
        const CDataUnit* unit = list.GetAt(position);
        io.WriteUInt16BE(static_cast<uint16_t>(unit->GetDataSize()));
        io.Write(unit->GetData(), unit->GetDataSize());
    }
    return !io.HasError();
}

bool CAvcBoxesWriterTrack::WriteAvcC(IO::CFileIO& io)
{
    uint64_t start = 0;
    // The header is written with a placeholder size and its start recorded; PatchBoxSize fills in
    // the real size once the body is out.
    WriteBoxHeader(io, "avcC", 0, &start);
    if (m_buffers.GetCount() != 0)
    {
        for (uint32_t i = 0; i < m_buffers.GetCount() && !io.HasError(); ++i)
        {
            const SMMFBuffer b = m_buffers.GetBuffer(i);
            io.Write(b.data, b.size);
        }
    }
    else
    {
        io.WriteUInt8(m_configurationVersion);
        io.WriteUInt8(m_profile);
        io.WriteUInt8(m_compatibility);
        io.WriteUInt8(m_level);
        io.WriteUInt8(static_cast<uint8_t>(0xFC | m_lengthSizeMinusOne));
        // The three high reserved bits are set, and the SPS count keeps five bits, matching the
        // 0x1F mask used when loading.
        io.WriteUInt8(static_cast<uint8_t>(0xE0 | (m_sps.GetCount() & 0x1F)));
        WriteSets(io, m_sps);
        io.WriteUInt8(static_cast<uint8_t>(m_pps.GetCount()));
        WriteSets(io, m_pps);
    }
    PatchBoxSize(io, start);
    return !io.HasError();
}

uint32_t CAvcBoxesWriterTrack::GetAvcCSize()
{
    if (!m_handlesTrack)
    {
        return 0;
    }
    uint64_t size = 0;
    if (m_buffers.GetCount() != 0)
    {
        // With a whole record the size is the 8-byte header plus the record bytes, e.g. a 30-byte
        // record gives 38.
        size = 8;
        for (uint32_t i = 0; i < m_buffers.GetCount(); ++i)
        {
            size += m_buffers.GetBuffer(i).size;
        }
        return static_cast<uint32_t>(size);
    }
    // The fixed part is the 8-byte header plus seven one-byte fields: version, profile,
    // compatibility, level, the length byte and the two counts. Each set adds 2 + its size, so one
    // 25-byte SPS and one 4-byte PPS give 15 + 27 + 6 = 48.
    size = 15;
    for (CMMFDataUnitList* list : {&m_sps, &m_pps})
    {
        MMFPosition position = nullptr;
        for (bool more = list->GetFirstPosition(position); more; more = list->GetNextPosition(position))
        {
            size += 2 + static_cast<uint64_t>(list->GetAt(position)->GetDataSize());
        }
    }
    return static_cast<uint32_t>(size);
}

} // namespace IsoBaseMediaObjects
} // namespace MMF
