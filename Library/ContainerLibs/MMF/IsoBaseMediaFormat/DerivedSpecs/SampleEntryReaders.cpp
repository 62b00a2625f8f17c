// The sample entry readers. Every length read from the file is checked
// against what is left of its box (or descriptor) before it is used; a
// buffer is sized only by a length so checked.

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/DerivedSpecs/SampleEntryReaders.h"

#include <cstring>

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/BaseMediaReaderTrack.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {
// Allocation tag passed to MMF_ALLOC for every configuration buffer read here.
const uint32_t kTagConfiguration = 3;
// Depth of the boxes inside a sample entry (trak, mdia, minf, stbl, stsd,
// entry, child).
const uint32_t kEntryChildDepth = 7;
// The part of a visual entry that ReadVisualEntry consumes: 24 skipped, 2 width, 2 height, 50
// skipped, which makes 78, where the child boxes begin.
const uint64_t kVisualEntrySize = 78;
// The part of an audio entry read before its children: 16 skipped, 2 channels, 2 sample size, 4
// skipped and a 4-byte rate, which makes 28.
const uint64_t kAudioEntrySize = 28;

// Compares exactly four bytes, so `type` needs no terminator, and a shorter literal such as "raw "
// must carry its padding.
bool IsType(const SBoxPathElement& box, const char* type)
{
    return std::memcmp(box.type, type, 4) == 0;
}
} // namespace

// ------------------------------------------------------------ shared

CSampleEntryReaderTrack::CSampleEntryReaderTrack(CBaseMediaReaderFormatObjectTrack* owner, CBaseMediaReaderTrack* track,
                                                 CErrorReporting* errors)
    : CSingleSpecBoxesReaderTrack(owner, nullptr, track, errors, track != nullptr ? track->GetTrackIndex() : 0)
{
}

// Records the code against this track's stream index and returns false, so callers can write
// `return Fail(code)`.
bool CSampleEntryReaderTrack::Fail(uint32_t code)
{
    if (m_readerErrors != nullptr) m_readerErrors->SetError(code, m_streamIndex);
    return false;
}

IO::CFileIO& CSampleEntryReaderTrack::Io()
{
    return *m_track->GetFileIo();
}

// Every child box goes into the track's tree under `context`. Whatever a config handler consumed,
// the file is then moved to the end of the box, so the next sibling is read from its own start.
bool CSampleEntryReaderTrack::HandleBox(void* context, const SBoxPathElement& box, uint32_t)
{
    SBoxTreeNode* node = m_track->GetBoxTree().AddBox(static_cast<SBoxTreeNode*>(context), box);
    if (node == nullptr) return Fail(MMF_ERROR_NO_MEMORY);
    if (IsConfigBox(box.type))
    {
        if (!Io().SetPosition(box.payloadPosition) || !HandleCodecConfigBox(node, box)) return false;
    }
    return Io().SetPosition(box.payloadPosition + box.payloadSize);
}

// Children start where the caller stopped reading the entry's fields. With a payload of 100 bytes
// at 1000 and the position at 1078, 22 bytes are scanned. A position at or past the end means
// there are no children.
bool CSampleEntryReaderTrack::ReadEntryChildren(SBoxTreeNode* entryNode, const SBoxPathElement& entry, uint32_t depth)
{
    uint64_t position = 0;
    if (!Io().GetPosition(position)) return false;
    const uint64_t end = entry.payloadPosition + entry.payloadSize;
    if (position >= end) return true;
    return ReadBoxes(Io(), entryNode, position, end - position, depth);
}

// Both failures report no memory and return null. When the buffers cannot be created, the
// half-made description is deleted first.
SStreamInfo* CSampleEntryReaderTrack::NewDescription(uint32_t type)
{
    SStreamInfo* info = MMFNewStreamInfo(type);
    if (info == nullptr)
    {
        Fail(MMF_ERROR_NO_MEMORY);
        return nullptr;
    }
    if (info->CreateBuffers() != MMF_OK)
    {
        MMF_DELETE(info);
        Fail(MMF_ERROR_NO_MEMORY);
        return nullptr;
    }
    return info;
}

// Asks the library which description type the streamType and codec pair demands. A different
// actual type becomes a stream-type error. On any failure the description is deleted, so the
// caller must not touch it after false.
bool CSampleEntryReaderTrack::Validate(SStreamInfo* description)
{
    uint32_t type = 0;
    uint32_t code = MMFDemandedStreamInfoType(description->streamType, description->codec, &type);
    if (code == MMF_OK && type != description->GetStreamInfoType()) code = MMF_ERROR_STREAM_TYPE;
    if (code != MMF_OK)
    {
        MMF_DELETE(description);
        return Fail(code);
    }
    return true;
}

// Installs the description as the track's stream info, deleting any earlier one unless it is the
// same object. It also sets m_current, which the config-box handlers check, so it must run before
// ReadEntryChildren. If validation fails, the description is already gone.
bool CSampleEntryReaderTrack::Adopt(SStreamInfo* description, SStreamInfo** out)
{
    if (!Validate(description)) return false;
    CBaseMediaReaderTrackFileContext* context = m_track->GetFileContext();
    if (context->m_streamInfo != description)
    {
        MMF_DELETE(context->m_streamInfo);
        context->m_streamInfo = description;
    }
    context->m_entryClaimed = 1;
    m_current = description;
    if (out != nullptr) *out = description;
    return true;
}

// Starts at the entry payload and leaves the file at payload+78, which is where ReadEntryChildren
// expects the children to begin.
bool CSampleEntryReaderTrack::ReadVisualEntry(const SBoxPathElement& entry, SVideoStreamInfo* video)
{
    uint16_t width = 0, height = 0;
    if (!Io().SetPosition(entry.payloadPosition) || !Io().Skip(24) || !Io().ReadUInt16BE(width) ||
        !Io().ReadUInt16BE(height) || !Io().Skip(50))
    {
        return false;
    }
    video->width = width;
    video->height = height;
    return true;
}

// Reads the whole payload of a box into a new library buffer; 400 above
// what a 32-bit size holds.
static bool ReadPayload(IO::CFileIO& io, const SBoxPathElement& box, uint8_t** out, CErrorReporting* errors)
{
    *out = nullptr;
    // A larger size cannot be held in the uint32_t used for the allocation and the read.
    if (box.payloadSize > 0xFFFFFFFFu)
    {
        if (errors != nullptr) errors->SetError(MMF_ERROR_BOX_MALFORMED, 0);
        return false;
    }
    const uint32_t size = static_cast<uint32_t>(box.payloadSize);
    // An empty payload still gets a one-byte buffer, so a success always hands back memory the
    // caller frees or passes on.
    uint8_t* buffer = static_cast<uint8_t*>(MMF_ALLOC(size == 0 ? 1 : size, kTagConfiguration));
    if (buffer == nullptr)
    {
        if (errors != nullptr) errors->SetError(MMF_ERROR_NO_MEMORY, 0);
        return false;
    }
    // A failed seek or read frees the buffer and returns false without a code of its own.
    if (!io.SetPosition(box.payloadPosition) || (size != 0 && !io.Read(buffer, size)))
    {
        MMF_FREE(buffer);
        return false;
    }
    *out = buffer;
    return true;
}

// ------------------------------------------------------------ AVC

bool CAvcBoxesReaderTrack::IsConfigBox(const char* type) const
{
    return std::memcmp(type, "avcC", 4) == 0;
}

bool CAvcBoxesReaderTrack::HandleSampleEntry(SBoxTreeNode* entryNode, const SBoxPathElement& entry, uint32_t,
                                             uint32_t mediaKind, SStreamInfo** description, uint32_t* entryFlags,
                                             bool* claimed)
{
    *claimed = false;
    // Leaving *claimed false lets another reader take the entry.
    if (mediaKind != MMF_LIB_STREAM_TYPE_VIDEO || !IsType(entry, "avc1")) return true;
    *claimed = true;
    // The entry is claimed before its size is checked, so a short avc1 entry is reported malformed
    // instead of being passed on.
    m_claimed = true;
    m_track->GetFileContext()->m_entryClaimed = 1;
    if (entryFlags != nullptr) *entryFlags |= SAMPLE_ENTRY_FLAG_VIDEO;
    if (entry.payloadSize < kVisualEntrySize) return Fail(MMF_ERROR_BOX_MALFORMED);
    SStreamInfo* info = NewDescription(MMF_H264_STREAM_INFO);
    if (info == nullptr) return false;
    info->streamType = MMF_LIB_STREAM_TYPE_VIDEO;
    info->codec = MMF_CODEC_H264;
    // Adopted before the children are read, so that m_current is set when the avcC box reaches
    // HandleAvcCBox.
    if (!Adopt(info, description)) return false;
    return ReadVisualEntry(entry, static_cast<SVideoStreamInfo*>(info)) &&
           ReadEntryChildren(entryNode, entry, kEntryChildDepth);
}

bool CAvcBoxesReaderTrack::HandleCodecConfigBox(SBoxTreeNode*, const SBoxPathElement& box)
{
    return HandleAvcCBox(box);
}

bool CAvcBoxesReaderTrack::HandleAvcCBox(const SBoxPathElement& box)
{
    // Bytes 0 to 5 are indexed below without further checks, and the 7-byte minimum covers them.
    if (box.payloadSize < 7) return Fail(MMF_ERROR_BOX_MALFORMED);
    // A box under an entry whose description is not H.264 is skipped with success.
    if (m_current == nullptr || m_current->GetStreamInfoType() != MMF_H264_STREAM_INFO) return true;
    SH264StreamInfo* h264 = static_cast<SH264StreamInfo*>(m_current);
    uint8_t* record = nullptr;
    if (!ReadPayload(Io(), box, &record, m_readerErrors)) return false;
    const uint32_t size = static_cast<uint32_t>(box.payloadSize);
    uint32_t code = MMF_OK;
    // `at` is the next unread byte. It starts right after the SPS count byte at offset 5.
    uint32_t at = 6;
    // Only a length-size field of 3 (the low two bits of byte 4) is accepted.
    if (record[0] != 1)
        code = MMF_ERROR_AVCC_VERSION;
    else if ((record[4] & 3) != 3)
        code = MMF_ERROR_LENGTH_SIZE;
    // The SPS run (count in the low five bits), then the PPS run (a full
    // count byte): every length must fit in what is left of the box.
    for (int run = 0; run < 2 && code == MMF_OK; ++run)
    {
        uint32_t count = 0;
        if (run == 0)
        {
            count = record[5] & 0x1F;
        }
        else
        {
            // The PPS count byte must itself lie inside the record.
            if (at >= size)
            {
                code = MMF_ERROR_BOX_MALFORMED;
                break;
            }
            count = record[at++];
        }
        for (uint32_t i = 0; i < count && code == MMF_OK; ++i)
        {
            // `at` never exceeds `size` while the loops run, so this subtraction cannot wrap. With
            // size 20 and at 18, two length bytes are read, and a length of 3 then exceeds the 0
            // bytes left.
            if (size - at < 2)
            {
                code = MMF_ERROR_BOX_MALFORMED;
                break;
            }
            const uint32_t length = (static_cast<uint32_t>(record[at]) << 8) | record[at + 1];
            at += 2;
            if (length == 0)
                code = MMF_ERROR_EMPTY_PARAMETER_SET;
            else if (length > size - at)
                code = MMF_ERROR_BOX_MALFORMED;
            else if ((run == 0 ? h264->spsBuffers : h264->ppsBuffers)->Add(record + at, length) != MMF_OK)
                code = MMF_ERROR_NO_MEMORY;
            // Stepping past a rejected set is harmless, because a set code ends both loops.
            at += length;
        }
    }
    if (code == MMF_OK)
    {
        // Profile, compatibility and level are bytes 1 to 3, and are stored only once every
        // parameter set has been accepted.
        h264->profile = record[1];
        h264->compatibility = record[2];
        h264->level = record[3];
        // The record as rebuilt: up to the last PPS. The container takes the
        // buffer whether or not it can keep it.
        if (h264->buffers->AddWithoutCopy(record, at) != MMF_OK) code = MMF_ERROR_NO_MEMORY;
        // The container owns the record now. Clearing the pointer keeps the free below from
        // touching it. On error paths the record is still ours and is freed.
        record = nullptr;
    }
    MMF_FREE(record);
    // The SPS and PPS buffers added before a failure stay in the description.
    return code == MMF_OK ? true : Fail(code);
}

// ------------------------------------------------------------ HEVC

bool CHevcBoxesReaderTrack::IsConfigBox(const char* type) const
{
    return std::memcmp(type, "hvcC", 4) == 0;
}

bool CHevcBoxesReaderTrack::HandleSampleEntry(SBoxTreeNode* entryNode, const SBoxPathElement& entry, uint32_t,
                                              uint32_t mediaKind, SStreamInfo** description, uint32_t* entryFlags,
                                              bool* claimed)
{
    *claimed = false;
    // Both hev1 and hvc1 entries are handled the same way.
    if (mediaKind != MMF_LIB_STREAM_TYPE_VIDEO || (!IsType(entry, "hev1") && !IsType(entry, "hvc1"))) return true;
    *claimed = true;
    m_claimed = true;
    m_track->GetFileContext()->m_entryClaimed = 1;
    if (entryFlags != nullptr) *entryFlags |= SAMPLE_ENTRY_FLAG_VIDEO;
    if (entry.payloadSize < kVisualEntrySize) return Fail(MMF_ERROR_BOX_MALFORMED);
    SStreamInfo* info = NewDescription(MMF_H265_STREAM_INFO);
    if (info == nullptr) return false;
    info->streamType = MMF_LIB_STREAM_TYPE_VIDEO;
    info->codec = MMF_CODEC_H265;
    if (!Adopt(info, description)) return false;
    return ReadVisualEntry(entry, static_cast<SVideoStreamInfo*>(info)) &&
           ReadEntryChildren(entryNode, entry, kEntryChildDepth);
}

bool CHevcBoxesReaderTrack::HandleCodecConfigBox(SBoxTreeNode*, const SBoxPathElement& box)
{
    // Reads here stop at byte 12, so 23 bytes is ample. The 4096 cap bounds the allocation.
    if (box.payloadSize < 23 || box.payloadSize > 4096) return Fail(MMF_ERROR_BOX_MALFORMED);
    if (m_current == nullptr || m_current->GetStreamInfoType() != MMF_H265_STREAM_INFO) return true;
    SH265StreamInfo* h265 = static_cast<SH265StreamInfo*>(m_current);
    uint8_t* record = nullptr;
    if (!ReadPayload(Io(), box, &record, m_readerErrors)) return false;
    // general_profile_space (2 bits), general_tier_flag, general_profile_idc (5 bits).
    h265->profile = record[1] & 0x1F;
    // Bytes 2 to 5 hold the compatibility flags. Bytes 6 to 11 form the 48-bit constraint value,
    // with 6 and 7 as its top 16 bits.
    h265->compatibilityFlags = BoxReadUInt32BE(record + 2);
    h265->constraintFlags = (static_cast<uint64_t>(record[6]) << 40) | (static_cast<uint64_t>(record[7]) << 32) |
                            BoxReadUInt32BE(record + 8);
    h265->level = record[12];
    // The container takes the buffer whether or not it can keep it.
    if (h265->buffers->AddWithoutCopy(record, static_cast<uint32_t>(box.payloadSize)) != MMF_OK)
        return Fail(MMF_ERROR_NO_MEMORY);
    // Unlike avcC, the whole payload is kept, and its parameter sets are not split out.
    return true;
}

// ------------------------------------------------------------ MP4 audio

bool CMp4BoxesReaderTrack::IsConfigBox(const char* type) const
{
    return std::memcmp(type, "esds", 4) == 0;
}

bool CMp4BoxesReaderTrack::HandleSampleEntry(SBoxTreeNode* entryNode, const SBoxPathElement& entry, uint32_t,
                                             uint32_t mediaKind, SStreamInfo** description, uint32_t* entryFlags,
                                             bool* claimed)
{
    *claimed = false;
    // Only mp4a entries under an audio track are taken.
    if (mediaKind != MMF_LIB_STREAM_TYPE_AUDIO || !IsType(entry, "mp4a")) return true;
    *claimed = true;
    m_claimed = true;
    m_track->GetFileContext()->m_entryClaimed = 1;
    if (entryFlags != nullptr) *entryFlags |= SAMPLE_ENTRY_FLAG_AUDIO;
    // Claimed already, so a short entry is an error and not passed on.
    if (entry.payloadSize < kAudioEntrySize) return Fail(MMF_ERROR_BOX_MALFORMED);
    SStreamInfo* info = NewDescription(MMF_AUDIO_STREAM_INFO);
    if (info == nullptr) return false;
    info->streamType = MMF_LIB_STREAM_TYPE_AUDIO;
    if (!Adopt(info, description)) return false;
    SAudioStreamInfo* audio = static_cast<SAudioStreamInfo*>(info);
    uint16_t channels = 0, sampleSize = 0;
    uint32_t rate = 0;
    // The rate is read as 16.16 fixed point. 44100 is stored as 0xAC440000, and the shift gives
    // 44100. The file is left at payload+28, where the children begin.
    if (!Io().SetPosition(entry.payloadPosition) || !Io().Skip(16) || !Io().ReadUInt16BE(channels) ||
        !Io().ReadUInt16BE(sampleSize) || !Io().Skip(4) || !Io().ReadUInt32BE(rate))
    {
        return false;
    }
    audio->channels = channels;
    audio->sampleSize = sampleSize;
    audio->sampleRate = rate >> 16;
    // Reset before the children are scanned, so the flag reflects only this entry's own esds.
    m_esdsRead = false;
    if (!ReadEntryChildren(entryNode, entry, kEntryChildDepth)) return false;
    // Without its descriptor (a sound description of another version, or
    // none at all) the stream cannot be described.
    if (!m_esdsRead) return Fail(MMF_ERROR_NO_DECODER_CONFIG);
    // The codec stays 0 unless a DecoderConfigDescriptor set it.
    return true;
}

bool CMp4BoxesReaderTrack::HandleCodecConfigBox(SBoxTreeNode*, const SBoxPathElement& box)
{
    return HandleEsdsBox(box);
}

bool CMp4BoxesReaderTrack::HandleEsdsBox(const SBoxPathElement& box)
{
    // At least 8 bytes are needed: 4 of version and flags, plus a descriptor header of 2 or more.
    if (box.payloadSize <= 7) return Fail(MMF_ERROR_BOX_MALFORMED);
    if (m_current == nullptr || m_current->GetStreamInfoType() != MMF_AUDIO_STREAM_INFO) return true;
    IO::CFileIO& io = Io();
    // Skips the version and flags of the full box.
    if (!io.SetPosition(box.payloadPosition) || !io.Skip(4)) return false;
    uint8_t tag = 0;
    uint32_t length = 0, header = 0;
    // A failed read returns false with nothing added. A header that does not fit is reported as
    // malformed.
    if (!ReadDescriptorHeader(io, box.payloadSize - 4, &tag, &length, &header))
        return io.HasError() ? false : Fail(MMF_ERROR_BOX_MALFORMED);
    if (tag != 3) return Fail(MMF_ERROR_DESCRIPTOR_TAG);
    // The ES_Descriptor must fill the box exactly. In a 50-byte payload, a 2-byte header needs
    // length 44, since 44+2+4 = 50.
    if (static_cast<uint64_t>(length) + header + 4 != box.payloadSize) return Fail(MMF_ERROR_BOX_MALFORMED);
    // ES_ID (2 bytes) and the flags byte must fit.
    if (length < 3) return Fail(MMF_ERROR_BOX_MALFORMED);
    uint8_t flags = 0;
    // Skips ES_ID.
    if (!io.Skip(2) || !io.ReadUInt8(flags)) return false;
    // Bit 0x80 is the stream dependence flag and 0x40 the URL flag. Both are refused, because
    // their extra fields are not parsed. Bit 0x20 adds the OCR_ES_Id handled below.
    if (flags & 0x80) return Fail(MMF_ERROR_STREAM_DEPENDENCE);
    if (flags & 0x40) return Fail(MMF_ERROR_ES_URL);
    // What is left of the ES_Descriptor payload after its three fixed bytes.
    uint64_t left = length - 3;
    if (flags & 0x20)
    {
        // OCR_ES_Id
        if (left < 2 || !io.Skip(2)) return left < 2 ? Fail(MMF_ERROR_BOX_MALFORMED) : false;
        left -= 2;
    }
    bool found = false;
    // Walks the sub-descriptors. Only the first tag 4 (DecoderConfigDescriptor) is parsed, and
    // later ones are skipped.
    while (left > 0)
    {
        uint64_t start = 0;
        if (!io.GetPosition(start)) return false;
        if (!ReadDescriptorHeader(io, left, &tag, &length, &header))
            return io.HasError() ? false : Fail(MMF_ERROR_DESCRIPTOR_LENGTH);
        // The whole sub-descriptor must fit in what is left of its parent.
        if (static_cast<uint64_t>(header) + length > left) return Fail(MMF_ERROR_DESCRIPTOR_LENGTH);
        if (tag == 4 && !found)
        {
            if (!HandleDecoderConfig(length)) return false;
            found = true;
        }
        // The seek does not depend on how much the handler read, so a handler that stops early
        // cannot shift the next header.
        if (!io.SetPosition(start + header + length)) return false;
        // Each pass removes at least the 2-byte header, so the loop ends.
        left -= header + length;
    }
    if (!found) return Fail(MMF_ERROR_NO_DECODER_CONFIG);
    m_esdsRead = true;
    return true;
}

bool CMp4BoxesReaderTrack::HandleDecoderConfig(uint64_t length)
{
    // 13 fixed bytes: objectTypeIndication 1, stream byte 1, bufferSizeDB and maxBitrate 7
    // (skipped), and avgBitrate 4.
    if (length < 13) return Fail(MMF_ERROR_BOX_MALFORMED);
    IO::CFileIO& io = Io();
    SAudioStreamInfo* audio = static_cast<SAudioStreamInfo*>(m_current);
    uint8_t objectType = 0, streamType = 0;
    uint32_t averageBitRate = 0;
    if (!io.ReadUInt8(objectType) || !io.ReadUInt8(streamType) || !io.Skip(7) || !io.ReadUInt32BE(averageBitRate))
        return false;
    // An objectTypeIndication outside the AAC ones leaves codec 0.
    audio->codec = CodecFromObjectType(objectType);
    // The top six bits of the byte are the stream type. 0x15 >> 2 = 5, which gives audio. The
    // value replaces the audio kind set when the entry was claimed.
    audio->streamType = MediaKindFromStreamType(static_cast<uint8_t>(streamType >> 2));
    audio->bitRate = averageBitRate;
    // Tag 5 sub-descriptors (DecoderSpecificInfo) each become one buffer, appended in file order.
    // Empty ones and other tags are skipped.
    uint64_t left = length - 13;
    while (left > 0)
    {
        uint64_t start = 0;
        uint8_t tag = 0;
        uint32_t size = 0, header = 0;
        if (!io.GetPosition(start)) return false;
        if (!ReadDescriptorHeader(io, left, &tag, &size, &header))
            return io.HasError() ? false : Fail(MMF_ERROR_DESCRIPTOR_LENGTH);
        if (static_cast<uint64_t>(header) + size > left) return Fail(MMF_ERROR_DESCRIPTOR_LENGTH);
        if (tag == 5 && size != 0)
        {
            uint8_t* info = static_cast<uint8_t*>(MMF_ALLOC(size, kTagConfiguration));
            if (info == nullptr) return Fail(MMF_ERROR_NO_MEMORY);
            if (!io.Read(info, size))
            {
                MMF_FREE(info);
                return false;
            }
            // The stored AudioSpecificConfig always says AAC LC (object type
            // 2), keeping the sampling-frequency bits.
            info[0] = static_cast<uint8_t>((info[0] & 7) | 0x10);
            // The buffer is not freed on failure, because the container takes it either way.
            if (audio->buffers->AddWithoutCopy(info, size) != MMF_OK) return Fail(MMF_ERROR_NO_MEMORY);
        }
        // Seeks from the descriptor's start, whether or not it was read.
        if (!io.SetPosition(start + header + size)) return false;
        left -= header + size;
    }
    return true;
}

// ------------------------------------------------------------ QuickTime

void CMovBoxesReaderTrackFileContext::Reset()
{
    // A cleared m_headerPresent makes GetTrackParameter refuse with the no-header error until
    // ReadHeader runs again.
    m_flag = 0;
    m_headerPresent = 0;
    m_version = 0;
    m_revision = 0;
    std::memset(m_vendor, 0, sizeof(m_vendor));
}

CMovBoxesReader::~CMovBoxesReader()
{
    // Clearing each back-pointer stops a track's destructor from calling RemoveTrack on a reader
    // that is gone.
    for (uint32_t i = 0; i < m_trackCount; ++i) m_tracks[i]->m_fileReader = nullptr;
}

bool CMovBoxesReader::AddTrack(CMovBoxesReaderTrack* track)
{
    // Fixed capacity. When it is full, the constructor drops its pointer to the reader, and that
    // track is never listed.
    if (m_trackCount >= kMaxTracks) return false;
    m_tracks[m_trackCount++] = track;
    return true;
}

void CMovBoxesReader::RemoveTrack(CMovBoxesReaderTrack* track)
{
    for (uint32_t i = 0; i < m_trackCount; ++i)
    {
        if (m_tracks[i] != track) continue;
        // The last entry fills the gap, so removal is constant time but does not keep the order.
        m_tracks[i] = m_tracks[--m_trackCount];
        m_tracks[m_trackCount] = nullptr;
        return;
    }
}

bool CMovBoxesReader::GetFileParameter(uint32_t id, uint32_t trackIndex, uint64_t* out, bool* handled)
{
    *handled = false;
    // Only ids 3 to 5 (version, revision, vendor) are answered here. Any other id returns true
    // with *handled false.
    if (id < 3 || id > 5) return true;
    *handled = true;
    for (uint32_t i = 0; i < m_trackCount; ++i)
    {
        // The first registered track with that index answers.
        if (m_tracks[i]->GetTrackIndex() == trackIndex) return m_tracks[i]->GetTrackParameter(id, out, handled);
    }
    // No registered track has that index.
    if (m_readerErrors != nullptr) m_readerErrors->SetError(MMF_ERROR_BAD_STREAM_INDEX, trackIndex);
    return false;
}

CMovBoxesReaderTrack::CMovBoxesReaderTrack(CBaseMediaReaderFormatObjectTrack* owner, CBaseMediaReaderTrack* track,
                                           CErrorReporting* errors, CMovBoxesReaderTrackFileContext* context,
                                           CMovBoxesReader* fileReader)
    : CSampleEntryReaderTrack(owner, track, errors), m_context(context), m_fileReader(fileReader)
{
    // A track the reader could not list keeps a null pointer, so its destructor does not try to
    // remove it.
    if (m_fileReader != nullptr && !m_fileReader->AddTrack(this)) m_fileReader = nullptr;
}

CMovBoxesReaderTrack::~CMovBoxesReaderTrack()
{
    if (m_fileReader != nullptr) m_fileReader->RemoveTrack(this);
}

uint32_t CMovBoxesReaderTrack::GetTrackIndex() const
{
    // Without a reader track, this falls back to the stream index taken at construction, which is
    // 0 when the track was null.
    return m_track != nullptr ? m_track->GetTrackIndex() : m_streamIndex;
}

bool CMovBoxesReaderTrack::GetTrackParameter(uint32_t id, uint64_t* out, bool* handled)
{
    *handled = false;
    if (id < 3 || id > 5) return true;
    *handled = true;
    // Fails until ReadHeader has stored a header.
    if (m_context == nullptr || !m_context->m_headerPresent) return Fail(MMF_ERROR_NO_QUICKTIME_HEADER);
    if (id == 3) *out = m_context->m_version;
    if (id == 4) *out = m_context->m_revision;
    // The four vendor bytes are read as one big-endian number.
    if (id == 5) *out = BoxReadUInt32BE(m_context->m_vendor);
    return true;
}

// Wraps the numeric form. The value is written only when the id was handled and `out` is non-null.
bool CMovBoxesReaderTrack::GetTrackParameter(uint32_t type, SMMFValue* out, bool* handled)
{
    uint64_t value = 0;
    if (!GetTrackParameter(type, &value, handled)) return false;
    if (*handled && out != nullptr)
    {
        out->type = MMF_VALUE_UINT64;
        out->value.u64 = value;
    }
    return true;
}

// Reads from the current position: 8 skipped bytes, then version, revision and vendor, which is 16
// bytes. The caller must seek first.
bool CMovBoxesReaderTrack::ReadHeader()
{
    if (m_context == nullptr) return Fail(MMF_ERROR_NO_MEMORY);
    IO::CFileIO& io = Io();
    uint16_t version = 0, revision = 0;
    uint8_t vendor[4];
    // A failed read leaves the context untouched and m_headerPresent unchanged.
    if (!io.Skip(8) || !io.ReadUInt16BE(version) || !io.ReadUInt16BE(revision) || !io.Read(vendor, 4)) return false;
    m_context->m_version = version;
    m_context->m_revision = revision;
    std::memcpy(m_context->m_vendor, vendor, 4);
    m_context->m_headerPresent = 1;
    return true;
}

bool CMovBoxesReaderTrack::HandleEntryHeader(uint32_t entryFlags)
{
    if ((entryFlags & (SAMPLE_ENTRY_FLAG_VIDEO | SAMPLE_ENTRY_FLAG_AUDIO)) == 0) return true;
    // Runs only for entries flagged video or audio, and relies on the file already standing at the
    // entry's header.
    return ReadHeader();
}

bool CMovBoxesReaderTrack::HandleTrackBox(SBoxTreeNode*, const SBoxPathElement& box, bool* handled)
{
    *handled = false;
    // A gmhd box marks the track as text, read by samples.
    if (!IsType(box, "gmhd")) return true;
    m_track->SetMediaKind(MMF_LIB_STREAM_TYPE_TEXT, READ_MODE_SAMPLES);
    *handled = true;
    return true;
}

bool CMovBoxesReaderTrack::HandleSampleEntry(SBoxTreeNode* entryNode, const SBoxPathElement& entry, uint32_t,
                                             uint32_t mediaKind, SStreamInfo** description, uint32_t* entryFlags,
                                             bool* claimed)
{
    *claimed = false;
    // Video is jpeg or mp4v, audio is sowt, twos or raw, and text is text. Anything else is left
    // unclaimed.
    const bool video = mediaKind == MMF_LIB_STREAM_TYPE_VIDEO && (IsType(entry, "jpeg") || IsType(entry, "mp4v"));
    uint32_t audioCodec = 0;
    if (mediaKind == MMF_LIB_STREAM_TYPE_AUDIO)
    {
        if (IsType(entry, "sowt")) audioCodec = MMF_CODEC_PCM_S16LE;
        if (IsType(entry, "twos")) audioCodec = MMF_CODEC_PCM_S16BE;
        if (IsType(entry, "raw ")) audioCodec = MMF_CODEC_PCM_U8;
    }
    const bool text = mediaKind == MMF_LIB_STREAM_TYPE_TEXT && IsType(entry, "text");
    if (!video && audioCodec == 0 && !text) return true;
    // Text entries are claimed with no size check, no header read and no children scanned.
    if (text)
    {
        *claimed = true;
        m_claimed = true;
        m_track->GetFileContext()->m_entryClaimed = 1;
        SStreamInfo* info = NewDescription(MMF_COMMON_STREAM_INFO);
        if (info == nullptr) return false;
        info->streamType = MMF_LIB_STREAM_TYPE_TEXT;
        info->codec = MMF_CODEC_TEXT;
        return Adopt(info, description);
    }
    // Claimed only when long enough for its kind.
    if (entry.payloadSize < (video ? kVisualEntrySize : kAudioEntrySize)) return Fail(MMF_ERROR_BOX_MALFORMED);
    *claimed = true;
    m_claimed = true;
    m_track->GetFileContext()->m_entryClaimed = 1;
    if (entryFlags != nullptr) *entryFlags |= video ? SAMPLE_ENTRY_FLAG_VIDEO : SAMPLE_ENTRY_FLAG_AUDIO;
    IO::CFileIO& io = Io();
    // After ReadHeader the file is at payload+16. For video, skipping 8 puts width at 24 and
    // height at 26, and skipping 50 reaches 78. For audio, channels is at 16, bits at 18 and rate
    // at 24, ending at 28.
    if (!io.SetPosition(entry.payloadPosition) || !ReadHeader()) return false;
    if (video)
    {
        SStreamInfo* info = NewDescription(MMF_VIDEO_STREAM_INFO);
        if (info == nullptr) return false;
        info->streamType = MMF_LIB_STREAM_TYPE_VIDEO;
        info->codec = MMF_CODEC_VIDEO;
        if (!Adopt(info, description)) return false;
        uint16_t width = 0, height = 0;
        if (!io.Skip(8) || !io.ReadUInt16BE(width) || !io.ReadUInt16BE(height) || !io.Skip(50)) return false;
        static_cast<SVideoStreamInfo*>(info)->width = width;
        static_cast<SVideoStreamInfo*>(info)->height = height;
        return ReadEntryChildren(entryNode, entry, kEntryChildDepth);
    }
    SStreamInfo* info = NewDescription(MMF_AUDIO_STREAM_INFO);
    if (info == nullptr) return false;
    info->streamType = MMF_LIB_STREAM_TYPE_AUDIO;
    info->codec = audioCodec;
    if (!Adopt(info, description)) return false;
    SAudioStreamInfo* audio = static_cast<SAudioStreamInfo*>(info);
    uint16_t channels = 0, bits = 0;
    uint32_t rate = 0;
    if (!io.ReadUInt16BE(channels) || !io.ReadUInt16BE(bits) || !io.Skip(4) || !io.ReadUInt32BE(rate)) return false;
    audio->channels = channels;
    audio->sampleSize = bits;
    audio->sampleRate = rate >> 16;
    // Computed in 64 bits, then narrowed: 2 channels × 16 bits × 44100 gives 1411200.
    audio->bitRate = static_cast<uint32_t>(static_cast<uint64_t>(channels) * bits * audio->sampleRate);
    // Bytes per sample across all channels: 2 × 16 / 8 = 4, while a mono 8-bit raw track gives 1.
    m_track->SetSampleSizeOverride(static_cast<uint32_t>(channels) * bits / 8);
    return ReadEntryChildren(entryNode, entry, kEntryChildDepth);
}

} // namespace IsoBaseMediaObjects
} // namespace MMF
