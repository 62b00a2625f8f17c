/*
 * Writes the MPEG-4 'esds' box for AAC audio tracks and reads it back when a file is reopened.
 * CMp4BoxesWriter claims only AAC audio streams. The constructor of each claimed track names its
 * sample entry 'mp4a'. Initialize, or LoadSampleEntryBoxes for a reopened file, fills the ES
 * descriptor fields that WriteEsds later emits. The size helpers nest the same way the writer
 * does: esds, then ES descriptor, then DecoderConfig with its DecoderSpecificInfo, then SLConfig.
 * They must stay in step with WriteEsds so the box header's size matches the bytes written.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/DerivedSpecs/Mp4BoxesWriter.h"

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/FormatObjects/BaseMediaWriterFormatObject.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"

#include <cstring>

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {

// Descriptor tags written into, and expected in, the esds payload.
enum : uint8_t
{
    kTagEsDescriptor = 3,
    kTagDecoderConfig = 4,
    kTagDecoderSpecificInfo = 5,
    kTagSyncLayerConfig = 6,
};

// ES_ID and flags; objectTypeIndication, stream type byte, bufferSizeDB and
// the two bit rates; the SLConfigDescriptor.
constexpr uint32_t kEsFixedPayload = 3;
// 1 + 1 + 3 + 4 + 4 = 13 bytes of DecoderConfigDescriptor before its nested DecoderSpecificInfo
// descriptors.
constexpr uint32_t kDecoderConfigFixedPayload = 13;
// Tag byte, a one-byte length and the predefined byte.
constexpr uint32_t kSyncLayerSize = 3;
// Box header, version and flags.
constexpr uint32_t kEsdsHeader = 12;

bool IsAacStream(const SStreamInfo* stream)
{
    // A null stream counts as unsupported.
    return stream != nullptr && stream->streamType == MMF_LIB_STREAM_TYPE_AUDIO && stream->codec == MMF_CODEC_AAC;
}

uint8_t DescriptorStreamType(uint32_t libraryStreamType)
{
    // The decoder configuration's stream type: 4 for video, 5 for audio, 0 for any other type; the
    // reader refuses a stored byte that disagrees with this mapping.
    switch (libraryStreamType)
    {
    case MMF_LIB_STREAM_TYPE_VIDEO:
        return 4;
    case MMF_LIB_STREAM_TYPE_AUDIO:
        return 5;
    default:
        return 0;
    }
}

} // namespace

uint32_t SMpeg4Descriptor::LengthFieldSize(uint32_t length)
{
    // Bytes of the expandable length field, seven bits each: 100 needs 1 byte, 200 needs 2.
    if (length < (1u << 7)) return 1;
    if (length < (1u << 14)) return 2;
    if (length < (1u << 21)) return 3;
    return 4;
}

bool SMpeg4Descriptor::WriteHeader(IO::CFileIO& io, uint8_t tag, uint32_t length)
{
    io.WriteUInt8(tag);
    const uint32_t n = LengthFieldSize(length);
    // Emits the most significant seven-bit group first, with 0x80 set on every byte but the last.
    // For example, 200 gives n=2, then 0x81 ((200>>7)|0x80), then 0x48 (200&0x7F).
    for (uint32_t i = n; i-- > 0;)
    {
        const uint8_t bits = static_cast<uint8_t>((length >> (7 * i)) & 0x7F);
        io.WriteUInt8(i != 0 ? static_cast<uint8_t>(bits | 0x80) : bits);
    }
    return !io.HasError();
}

uint8_t SMpeg4Descriptor::ObjectTypeOfAudioConfig(uint8_t firstByte)
{
    // Maps the audio object type in the top five bits of the first AudioSpecificConfig byte to an
    // objectTypeIndication. For example, first byte 0x12 gives 0x12>>3 = 2, so the result is 0x40;
    // unlisted types give 0xFF.
    switch (firstByte >> 3)
    {
    case 1:
    case 2:
        return 0x40;
    case 7:
        return 0x45;
    case 8:
        return 0x46;
    case 9:
        return 0x47;
    case 12:
        return 0x49;
    case 13:
        return 0x4A;
    case 14:
        return 0x4B;
    default:
        return 0xFF;
    }
}

bool CMp4BoxesWriter::SupportsStream(const SStreamInfo& stream, bool* supported)
{
    *supported = IsAacStream(&stream);
    // The query itself always succeeds; only *supported says whether the stream is claimed.
    return true;
}

CMp4BoxesWriterTrack::CMp4BoxesWriterTrack(CBaseMediaBoxPositionHandlers* handlers,
                                           CBaseMediaWriterFormatObjectTrack* owner, const SStreamInfo* stream,
                                           CErrorReporting* errors, SAudioSampleEntry* entry)
    : CSingleSpecBoxesWriterTrack(handlers, owner, stream, errors), m_entry(entry), m_esdsVersion(0), m_esdsFlags(0),
      m_esId(0), m_esFlags(0), m_objectTypeIndication(0xFF), m_streamType(0), m_upStream(false), m_bufferSizeDB(0),
      m_maxBitrate(0), m_avgBitrate(0), m_decoderSpecificInfo(MMF_TAG_STREAMS), m_syncLayerPredefined(0)
{
    // Unclaimed tracks, and claimed ones without a sample entry, make every later method a no-op.
    m_handlesTrack = IsAacStream(stream) && entry != nullptr;
    if (m_handlesTrack)
    {
        std::memcpy(m_entry->format, "mp4a", 4);
    }
}

CMp4BoxesWriterTrack::~CMp4BoxesWriterTrack()
{
    // Releases the DecoderSpecificInfo buffers this track holds, whether copied in Initialize or
    // read in LoadSampleEntryBoxes.
    m_decoderSpecificInfo.Clear();
}

bool CMp4BoxesWriterTrack::Initialize()
{
    if (!m_handlesTrack)
    {
        return true;
    }
    // ES_ID is written as 16 bits, so the track ID must fit.
    MMF_STRONG_ASSERT(m_owner->GetTrackId() <= 0xFFFF);
    MMF_STRONG_ASSERT(m_stream->codec == MMF_CODEC_AAC);
    const CBasicBuffersContainer* config = m_stream->buffers;
    if (config == nullptr || config->GetCount() == 0 || config->GetBuffer(0).size == 0)
    {
        // Without its AudioSpecificConfig the track has no decoder
        // information: no player could decode it.
        m_errors->SetError(MMF_ERROR_UNSUPPORTED_AUDIO, 0);
        return false;
    }
    m_esId = static_cast<uint16_t>(m_owner->GetTrackId());
    m_esFlags = 0;
    m_objectTypeIndication =
        SMpeg4Descriptor::ObjectTypeOfAudioConfig(*static_cast<const uint8_t*>(config->GetBuffer(0).data));
    m_streamType = DescriptorStreamType(m_stream->streamType);
    m_upStream = false;
    const SAudioStreamInfo& audio = static_cast<const SAudioStreamInfo&>(*m_stream);
    // 768 bytes per channel, e.g. 2 channels gives 1536; the writer emits it as 24 bits.
    m_bufferSizeDB = 768 * audio.channels;
    m_maxBitrate = audio.bitRate;
    m_avgBitrate = audio.bitRate;
    if (!m_decoderSpecificInfo.Reset())
    {
        m_errors->SetError(MMF_ERROR_NO_MEMORY, 0);
        return false;
    }
    // Every config buffer is copied, and each becomes its own DecoderSpecificInfo descriptor in
    // WriteEsds.
    const uint32_t code = m_decoderSpecificInfo.CopyFrom(*config);
    if (code != MMF_OK)
    {
        m_errors->SetError(code, 0);
        return false;
    }
    // Set last, so the non-zero assert in WriteSyncLayerConfigDescriptor holds only after a
    // successful Initialize (or load).
    m_syncLayerPredefined = 2;
    return true;
}

uint32_t CMp4BoxesWriterTrack::DecoderConfigPayload() const
{
    uint32_t payload = kDecoderConfigFixedPayload;
    // Adds the full descriptor size of each DecoderSpecificInfo buffer, header included, to the
    // fixed 13 bytes.
    for (uint32_t i = 0; i < m_decoderSpecificInfo.GetCount(); ++i)
    {
        payload += SMpeg4Descriptor::Size(m_decoderSpecificInfo.GetBuffer(i).size);
    }
    return payload;
}

uint32_t CMp4BoxesWriterTrack::EsDescriptorPayload() const
{
    // ES_ID and flags, the whole DecoderConfigDescriptor with its header, and the
    // SLConfigDescriptor.
    return kEsFixedPayload + SMpeg4Descriptor::Size(DecoderConfigPayload()) + kSyncLayerSize;
}

uint32_t CMp4BoxesWriterTrack::GetEsdsSize() const
{
    return kEsdsHeader + SMpeg4Descriptor::Size(EsDescriptorPayload());
}

bool CMp4BoxesWriterTrack::WriteSyncLayerConfigDescriptor(IO::CFileIO& io)
{
    // Requires Initialize or LoadSampleEntryBoxes to have set the predefined value first.
    MMF_STRONG_ASSERT(m_syncLayerPredefined != 0);
    SMpeg4Descriptor::WriteHeader(io, kTagSyncLayerConfig, 1);
    io.WriteUInt8(m_syncLayerPredefined);
    return !io.HasError();
}

bool CMp4BoxesWriterTrack::WriteEsds(IO::CFileIO& io)
{
    // The size passed here comes from the same helpers as the descriptor lengths below, so any
    // field added to the output must also be counted there.
    WriteBoxHeader(io, "esds", GetEsdsSize(), nullptr, m_esdsVersion, m_esdsFlags);
    SMpeg4Descriptor::WriteHeader(io, kTagEsDescriptor, EsDescriptorPayload());
    io.WriteUInt16BE(m_esId);
    io.WriteUInt8(m_esFlags);
    SMpeg4Descriptor::WriteHeader(io, kTagDecoderConfig, DecoderConfigPayload());
    io.WriteUInt8(m_objectTypeIndication);
    // Stream type in the top six bits, upStream in bit 1 and bit 0 always set; audio gives
    // (5<<2)|1 = 0x15.
    io.WriteUInt8(static_cast<uint8_t>((m_streamType << 2) | (m_upStream ? 2 : 0) | 1));
    io.WriteUInt24BE(m_bufferSizeDB);
    io.WriteUInt32BE(m_maxBitrate);
    io.WriteUInt32BE(m_avgBitrate);
    // Stops at the first write error; header return values are not checked individually because
    // HasError catches them.
    for (uint32_t i = 0; i < m_decoderSpecificInfo.GetCount() && !io.HasError(); ++i)
    {
        const SMMFBuffer b = m_decoderSpecificInfo.GetBuffer(i);
        SMpeg4Descriptor::WriteHeader(io, kTagDecoderSpecificInfo, b.size);
        if (b.size != 0)
        {
            io.Write(b.data, b.size);
        }
    }
    if (io.HasError())
    {
        return false;
    }
    return WriteSyncLayerConfigDescriptor(io);
}

bool CMp4BoxesWriterTrack::WriteAudioSampleEntryBoxes(IO::CFileIO& io)
{
    // Unclaimed tracks write nothing and succeed, matching the size 0 reported below.
    return !m_handlesTrack || WriteEsds(io);
}

uint32_t CMp4BoxesWriterTrack::GetSampleEntryBoxesSize()
{
    return m_handlesTrack ? GetEsdsSize() : 0;
}

// ------------------------------------------------------------------ reopened files

namespace {

// One descriptor header within `left` bytes: tag, payload length and the
// header's own size. False on a read error or a header that does not fit.
bool ReadDescriptorHeader(IO::CFileIO& io, uint64_t left, uint8_t& tag, uint64_t& length, uint64_t& headerSize)
{
    if (left < 1 || !io.ReadUInt8(tag))
    {
        return false;
    }
    length = 0;
    headerSize = 1;
    // Tag 0 is taken without a length field: length 0, header 1.
    if (tag == 0)
    {
        return true;
    }
    // At most four length bytes, and each must lie within left; a fifth continuation bit fails.
    // For example, 0x81 0x48 gives length 200 and headerSize 3.
    for (uint32_t i = 0; i < 4; ++i)
    {
        uint8_t byte = 0;
        if (headerSize >= left || !io.ReadUInt8(byte))
        {
            return false;
        }
        ++headerSize;
        length = length << 7 | (byte & 0x7F);
        if ((byte & 0x80) == 0)
        {
            return true;
        }
    }
    return false;
}

} // namespace

bool CMp4BoxesWriterTrack::LoadSampleEntryBoxes(CBaseMediaStoredTrack& stored, const CStoredBoxPath& entry)
{
    // Unclaimed tracks have nothing to restore.
    if (!m_handlesTrack)
    {
        return true;
    }
    CStoredBoxPath path = entry;
    path.Append("esds");
    SBaseMediaBoxInfo box{};
    if (!stored.Find(path, box, true))
    {
        return false;
    }
    // Needs version and flags plus at least a tag and one length byte.
    if (box.payloadSize <= 5)
    {
        return stored.Refuse(MMF_ERROR_BOX_MALFORMED);
    }
    uint8_t version = 0;
    uint32_t flags = 0;
    IO::CFileIO* io = stored.OpenFullBox(box, 6, 0, version, flags);
    if (io == nullptr)
    {
        return false;
    }
    // The four bytes of version and flags are already consumed.
    uint64_t left = box.payloadSize - 4;
    uint8_t tag = 0;
    uint64_t length = 0, header = 0;
    if (!ReadDescriptorHeader(*io, left, tag, length, header))
    {
        return stored.Refuse(MMF_ERROR_BOX_MALFORMED);
    }
    if (tag != 3)
    {
        return stored.Refuse(MMF_ERROR_DESCRIPTOR_TAG);
    }
    // The ES descriptor must fill the payload exactly and hold at least ES_ID and flags. For
    // example, a payload of 39 needs header 2 plus length 33 plus 4.
    if (header + length + 4 != box.payloadSize || length < 3)
    {
        return stored.Refuse(MMF_ERROR_BOX_MALFORMED);
    }
    uint16_t esId = 0;
    uint8_t esFlags = 0;
    if (!io->ReadUInt16BE(esId) || !io->ReadUInt8(esFlags))
    {
        return false;
    }
    if (esId != m_owner->GetTrackId())
    {
        return stored.Refuse(MMF_ERROR_ES_ID);
    }
    // Stream-dependence and URL fields would follow the flags and are not parsed, so such boxes
    // are refused.
    if ((esFlags & 0x80) != 0)
    {
        return stored.Refuse(MMF_ERROR_STREAM_DEPENDENCE);
    }
    if ((esFlags & 0x40) != 0)
    {
        return stored.Refuse(MMF_ERROR_ES_URL);
    }
    m_esdsVersion = version;
    m_esdsFlags = flags;
    m_esId = esId;
    // Only the low five bits (the stream priority) are kept for rewriting.
    m_esFlags = static_cast<uint8_t>(esFlags & 0x1F);
    // Buffers from Initialize or an earlier load are dropped before refilling.
    m_decoderSpecificInfo.Clear();
    if (!m_decoderSpecificInfo.Reset())
    {
        m_errors->SetError(MMF_ERROR_NO_MEMORY, 0);
        return false;
    }
    bool decoderConfig = false;
    bool syncLayer = false;
    left = length - 3;
    while (left != 0)
    {
        // The position after each header lets the loop skip to position+length, whatever was read
        // inside.
        uint64_t position = 0;
        if (!ReadDescriptorHeader(*io, left, tag, length, header) || !io->GetPosition(position))
        {
            return stored.Refuse(MMF_ERROR_DESCRIPTOR_LENGTH);
        }
        left -= header;
        if (length > left)
        {
            return stored.Refuse(MMF_ERROR_DESCRIPTOR_LENGTH);
        }
        // Only the first DecoderConfig and the first SLConfig are parsed; other tags and repeats
        // are skipped.
        if (tag == 4 && !decoderConfig)
        {
            decoderConfig = true;
            uint8_t streamByte = 0;
            uint8_t bufferSize[3] = {};
            if (length < 13)
            {
                return stored.Refuse(MMF_ERROR_DESCRIPTOR_LENGTH);
            }
            if (!io->ReadUInt8(m_objectTypeIndication) || !io->ReadUInt8(streamByte) ||
                !io->Read(bufferSize, sizeof(bufferSize)) || !io->ReadUInt32BE(m_maxBitrate) ||
                !io->ReadUInt32BE(m_avgBitrate))
            {
                return false;
            }
            if ((streamByte >> 2) != DescriptorStreamType(m_stream->streamType))
            {
                return stored.Refuse(MMF_ERROR_DECODER_STREAM_TYPE);
            }
            m_streamType = static_cast<uint8_t>(streamByte >> 2);
            m_upStream = (streamByte & 2) != 0;
            // Rebuilds the big-endian 24-bit bufferSizeDB.
            m_bufferSizeDB = static_cast<uint32_t>(bufferSize[0]) << 16 | bufferSize[1] << 8 | bufferSize[2];
            uint64_t inner = length - 13;
            while (inner != 0)
            {
                uint8_t innerTag = 0;
                uint64_t innerLength = 0, innerHeader = 0;
                if (!ReadDescriptorHeader(*io, inner, innerTag, innerLength, innerHeader))
                {
                    return stored.Refuse(MMF_ERROR_DESCRIPTOR_LENGTH);
                }
                inner -= innerHeader;
                if (innerLength > inner)
                {
                    return stored.Refuse(MMF_ERROR_DESCRIPTOR_LENGTH);
                }
                uint64_t innerPosition = 0;
                if (!io->GetPosition(innerPosition))
                {
                    return false;
                }
                if (innerTag == 5 && innerLength > 0xFFFFFF)
                {
                    // No decoder configuration is that long.
                    return stored.Refuse(MMF_ERROR_BOX_MALFORMED);
                }
                // Only DecoderSpecificInfo descriptors are kept, one buffer each; other inner
                // descriptors are skipped by the SetPosition below.
                if (innerTag == 5)
                {
                    // An empty DecoderSpecificInfo still gets a one-byte allocation so it stays in
                    // the container with size 0.
                    void* bytes = MMF_ALLOC(innerLength != 0 ? static_cast<uint32_t>(innerLength) : 1u, MMF_TAG_STREAMS);
                    if (bytes == nullptr)
                    {
                        m_errors->SetError(MMF_ERROR_NO_MEMORY, 0);
                        return false;
                    }
                    if (innerLength != 0 && !io->Read(bytes, static_cast<uint32_t>(innerLength)))
                    {
                        MMF_FREE(bytes);
                        return false;
                    }
                    // The container takes ownership of bytes without copying.
                    const uint32_t code = m_decoderSpecificInfo.AddWithoutCopy(bytes, static_cast<uint32_t>(innerLength));
                    if (code != MMF_OK)
                    {
                        // The container released the bytes.
                        m_errors->SetError(code, 0);
                        return false;
                    }
                }
                inner -= innerLength;
                if (!io->SetPosition(innerPosition + innerLength))
                {
                    return false;
                }
            }
        }
        else if (tag == 6 && !syncLayer)
        {
            syncLayer = true;
            uint8_t predefined = 0;
            // Must hold exactly the one predefined byte that the writer emits.
            if (length != 1)
            {
                return stored.Refuse(MMF_ERROR_DESCRIPTOR_LENGTH);
            }
            if (!io->ReadUInt8(predefined))
            {
                return false;
            }
            if (predefined == 0)
            {
                return stored.Refuse(MMF_ERROR_SYNC_LAYER);
            }
            m_syncLayerPredefined = predefined;
        }
        left -= length;
        if (!io->SetPosition(position + length))
        {
            return false;
        }
    }
    // Fields assigned before a refusal keep their new values; a box without a DecoderConfig is
    // refused only here, after the whole loop.
    if (!decoderConfig)
    {
        return stored.Refuse(MMF_ERROR_NO_DECODER_CONFIG);
    }
    return true;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF
