// CRTMP: a decoder configuration that changes while media flows.
//
// An encoder whose picture size changes sends a new AVC sequence header and
// carries on. A header equal to the one in use changes nothing. A different
// one is kept as pending; the next key frame takes it into use: a new stream
// description (the old one is left as it is for whoever holds it) becomes
// the connection's, and that key frame's chunk carries the new SPS and PPS
// in front of its own NAL units with kFlagNewConfig, so that a decoder that
// reads the frame alone switches there. The non-key frames in between still
// belong to the old configuration and go out as they are.
//
// While the stream is set up (state 5) a new header of a configured kind of
// which nothing is held simply replaces the one to describe. While frames
// are held the change is taken as above, but the key frame's description
// can only be made once the stream is described: the configuration it
// replaced is kept, the description is made from the one of the first held
// frames, and each held key frame of a change takes its own as it goes out.
//
// A publisher may also change its configuration in band only: a key frame
// whose own SPS or PPS differ from the ones in use is taken as if a new
// header had come just before it. Key frames whose sets are the ones in use
// stay as they are.
//
// A header that cannot be read is reported, once per connection. A changed
// AAC configuration is reported, once per connection, and not taken: the
// stream keeps its first.
#include "Library/RTMP/RTMP.h"

#include <cstring>

#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/BitstreamUtils/BitstreamUtils.h"
#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"
#include "Library/MediaContentInfo/ChunkStreamInfo.h"
#include "Library/MediaContentInfo/VideoConfigChange.h"
#include "Library/RTMP/RTMPLog.h"

namespace
{
const uint32_t kVideo = 0;

// The SPS and PPS of an avcC record, each as a NAL length (of the record's
// length size) and its bytes. Answers their bytes in that form, or 0 when
// the record does not hold together (or has no SPS or no PPS); with dst they
// are written there.
uint32_t InBandParameterSets(const uint8_t* record, uint32_t length, uint8_t* dst)
{
    if (record == nullptr || length < 7 || record[0] != 1)
        return 0;
    const uint32_t lengthSize = (record[4] & 3) + 1u;
    uint32_t at = 5;
    uint32_t total = 0;
    for (uint32_t array = 0; array < 2; ++array)
    {
        if (at >= length)
            return 0;
        const uint32_t count = array == 0 ? (record[at] & 0x1F) : record[at];
        ++at;
        if (count == 0)
            return 0;
        for (uint32_t i = 0; i < count; ++i)
        {
            if (length - at < 2)
                return 0;
            const uint32_t nal = (static_cast<uint32_t>(record[at]) << 8) | record[at + 1];
            at += 2;
            if (nal == 0 || length - at < nal || (lengthSize < 4 && nal >> (8 * lengthSize) != 0))
                return 0;
            if (dst != nullptr)
            {
                for (uint32_t b = 0; b < lengthSize; ++b)
                    dst[total + b] = static_cast<uint8_t>(nal >> (8 * (lengthSize - 1 - b)));
                memcpy(dst + total + lengthSize, record + at, nal);
            }
            total += lengthSize + nal;
            at += nal;
        }
    }
    return total;
}

bool SameBytes(const uint8_t* a, uint32_t aLength, const uint8_t* b, uint32_t bLength)
{
    return a != nullptr && b != nullptr && aLength == bLength && memcmp(a, b, aLength) == 0;
}
} // namespace

bool CRTMP::BeginStateSixHeader(SRtmpMediaReceive& m, uint32_t payload)
{
    TrackedDeleteArray(m.header, TAVO_HERE);
    m.header = nullptr;
    m.headerLength = 0;
    if (payload == 0)
        return false;
    m.header = static_cast<uint8_t*>(TrackedNewArrayNothrow(payload, TAVO_HERE));
    if (m.header == nullptr)
    {
        RtmpError(5790, "No memory for a sequence header of %u bytes from connection peer\r\n", payload);
        return false;
    }
    m.headerLength = payload;
    return true;
}

void CRTMP::EndStateSixHeader(uint32_t k)
{
    SRtmpMediaReceive& m = m_media[k];
    uint8_t* header = m.header;
    const uint32_t length = m.headerLength;
    m.header = nullptr;
    m.headerLength = 0;
    const bool inUse = SameBytes(header, length, m.config, m.configLength);
    const bool pending = SameBytes(header, length, m.pendingConfig, m.pendingConfigLength);
    // Nothing of the kind kept yet: the newest header is the one to describe.
    const bool replace = m_state == RTMP_STATE_RECEIVE_SETUP && m.held == 0;
    if (k == kVideo)
    {
        if (inUse)
        {
            // The publisher repeats the one in use, or returns to it before
            // a key frame took the other.
            TrackedDeleteArray(m.pendingConfig, TAVO_HERE);
            m.pendingConfig = nullptr;
            m.pendingConfigLength = 0;
        }
        else if (!pending)
        {
            uint32_t width = 0;
            uint32_t height = 0;
            float frameRate = 0;
            if (InBandParameterSets(header, length, nullptr) == 0 ||
                ParseAvcConfigSps(&width, &height, &frameRate, header, length) != 0 || width == 0 || height == 0)
            {
                if (!m.changeReported && m_state == RTMP_STATE_RECEIVE_SETUP)
                    RtmpError(5791, "Unreadable AVC sequence header of %u bytes from connection peer while the stream "
                                    "is set up, skipped\r\n",
                              length);
                else if (!m.changeReported)
                    RtmpError(5791, "Unreadable AVC sequence header of %u bytes from connection peer mid-stream, "
                                    "skipped\r\n",
                              length);
                m.changeReported = true;
            }
            else if (replace)
            {
                CheckRepeatedSets(m, header, length);
                TrackedDeleteArray(m.config, TAVO_HERE);
                m.config = header;
                m.configLength = length;
                m.width = width;
                m.height = height;
                header = nullptr;
                TrackedDeleteArray(m.pendingConfig, TAVO_HERE);
                m.pendingConfig = nullptr;
                m.pendingConfigLength = 0;
            }
            else
            {
                CheckRepeatedSets(m, header, length);
                TrackedDeleteArray(m.pendingConfig, TAVO_HERE);
                m.pendingConfig = header;
                m.pendingConfigLength = length;
                header = nullptr;
            }
        }
    }
    else if (!inUse && replace)
    {
        TrackedDeleteArray(m.config, TAVO_HERE);
        m.config = header;
        m.configLength = length;
        header = nullptr;
    }
    else if (!inUse && !pending)
    {
        if (!m.changeReported)
            RtmpError(5792, "Changed AAC configuration from connection peer mid-stream not taken, the stream keeps "
                            "its first one\r\n");
        m.changeReported = true;
        TrackedDeleteArray(m.pendingConfig, TAVO_HERE);
        m.pendingConfig = header;
        m.pendingConfigLength = length;
        header = nullptr;
    }
    TrackedDeleteArray(header, TAVO_HERE);
}

void CRTMP::CheckRepeatedSets(SRtmpMediaReceive& m, const uint8_t* record, uint32_t length)
{
    if (m.repeatReported)
        return;
    SVideoConfigSets sets;
    if (!VideoConfigRecordSets(false, record, length, sets) || !sets.repeated)
        return;
    m.repeatReported = true;
    RtmpError(5791, "AVC sequence header of %u bytes from connection peer names %s %u twice with different sets, "
                    "the last one taken\r\n",
              length, VideoSetKindName(sets.repeatedKind), sets.repeatedId);
}

uint32_t CRTMP::ParameterSetsLength(const SRtmpMediaReceive& m) const
{
    return m.pendingConfig != nullptr ? InBandParameterSets(m.pendingConfig, m.pendingConfigLength, nullptr) : 0;
}

void CRTMP::WriteParameterSets(const SRtmpMediaReceive& m, uint8_t* dst) const
{
    InBandParameterSets(m.pendingConfig, m.pendingConfigLength, dst);
}

bool CRTMP::TakeInBandConfig(SRtmpMediaReceive& m, SMediaChunk& record)
{
    if (m.config == nullptr || m.configLength < 5 || m.pendingConfig != nullptr || record.m_buffer.m_cursor == nullptr)
        return false;
    const uint32_t lengthSize = (m.config[4] & 3) + 1u;
    SVideoConfigSets found;
    VideoConfigSetsClear(found);
    VideoConfigFrameSets(false, record.m_buffer.m_cursor, record.m_buffer.m_size, lengthSize, found);
    if (found.count == 0 && !found.overflow)
        return false;
    SVideoConfigRecord made;
    const EVideoConfigChange change = VideoConfigCompare(false, m.config, m.configLength, found, made);
    if (change == EVideoConfigChange::kUnreadable)
    {
        if (!m.changeReported)
            RtmpError(5791, "Unreadable AVC parameter sets in a key frame from connection peer mid-stream, "
                            "skipped\r\n");
        m.changeReported = true;
    }
    else if (made.trimmed)
    {
        if (!m.changeReported)
            RtmpError(5791, "More AVC parameter sets in a configuration from connection peer mid-stream than are "
                            "kept, the ones in front taken\r\n");
        m.changeReported = true;
    }
    if (change != EVideoConfigChange::kChanged)
        return false;
    // The record keeps the NAL length size of the frames.
    uint8_t* config = made.avc.extradata;
    const uint32_t configLength = made.avc.extradataSize;
    made.avc.extradata = nullptr;
    config[4] = static_cast<uint8_t>(0xFC | (m.config[4] & 3));
    const uint32_t front = InBandParameterSets(config, configLength, nullptr);
    // The new sets go in front of the frame's own units, as after a new
    // header.
    CBuffer framed;
    CBasicAllocator* allocator = FrameAllocator();
    if (front == 0 || allocator == nullptr || allocator->AllocBuffer(front + record.m_buffer.m_size, framed) == 0 ||
        framed.m_cursor == nullptr)
    {
        framed.Release();
        TrackedDeleteArray(config, TAVO_HERE);
        RtmpError(5868, "No memory for a media message of %u bytes from connection peer, skipped\r\n",
                  front + record.m_buffer.m_size);
        return false;
    }
    InBandParameterSets(config, configLength, framed.m_cursor);
    memcpy(framed.m_cursor + front, record.m_buffer.m_cursor, record.m_buffer.m_size);
    record.m_buffer.Release();
    record.m_buffer = framed;
    record.m_flags |= SMediaChunk::kFlagNewConfig;
    m.pendingConfig = config;
    m.pendingConfigLength = configLength;
    return true;
}

void CRTMP::AttachNewConfig(SMediaChunk& record)
{
    if (!AttachChunkStreamInfo(record, m_streamsInfo))
        RtmpError(5869, "Key frame of a new configuration from connection peer cannot carry its stream description\r\n");
}

bool CRTMP::CommitVideoConfig()
{
    SRtmpMediaReceive& video = m_media[kVideo];
    IMediaContentInfo* old = m_streamsInfo;
    if (old == nullptr || video.pendingConfig == nullptr || video.streamIndex < 0 ||
        old->GetStreamType(static_cast<uint32_t>(video.streamIndex)) != MEDIA_TYPE_VIDEO)
        return false;
    uint32_t width = 0;
    uint32_t height = 0;
    float frameRate = 0;
    if (ParseAvcConfigSps(&width, &height, &frameRate, video.pendingConfig, video.pendingConfigLength) != 0)
        return false;
    // Same stream, the new configuration: its record, size and the profile,
    // compatibility and level bytes.
    const uint32_t index = static_cast<uint32_t>(video.streamIndex);
    const SContentStream* stream = old->GetStream(index);
    if (stream == nullptr)
        return false;
    SContentH264Stream changed = *static_cast<const SContentH264Stream*>(stream);
    changed.extradata = video.pendingConfig;
    changed.extradataSize = video.pendingConfigLength;
    changed.width = width;
    changed.height = height;
    changed.profile = video.pendingConfig[1];
    changed.compatibility = video.pendingConfig[2];
    changed.level = video.pendingConfig[3];
    CMediaContentInfoSource* source = CMediaContentInfoSource::CreateReplacing(*old, index, changed);
    if (source == nullptr)
        return false;
    old->Release();
    m_streamsInfo = source;
    TrackedDeleteArray(video.config, TAVO_HERE);
    video.config = video.pendingConfig;
    video.configLength = video.pendingConfigLength;
    video.pendingConfig = nullptr;
    video.pendingConfigLength = 0;
    video.width = width;
    video.height = height;
    return true;
}

bool CRTMP::StageHeldConfig()
{
    SRtmpMediaReceive& video = m_media[kVideo];
    if (video.pendingConfig == nullptr)
        return false;
    SRtmpHeldConfig* held = TrackedConstruct<SRtmpHeldConfig>(TAVO_HERE);
    if (held == nullptr)
        return false;
    held->next = nullptr;
    held->config = video.config;
    held->length = video.configLength;
    SRtmpHeldConfig** tail = &m_heldConfigs;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = held;
    video.config = video.pendingConfig;
    video.configLength = video.pendingConfigLength;
    video.pendingConfig = nullptr;
    video.pendingConfigLength = 0;
    // Counted with what is held.
    m_heldBytes += video.configLength + static_cast<uint32_t>(sizeof(SRtmpHeldConfig));
    return true;
}

void CRTMP::RotateHeldConfigs()
{
    SRtmpMediaReceive& video = m_media[kVideo];
    if (m_heldConfigs == nullptr)
        return;
    // c0, c1 .. c(n-1) kept, cn in use: c0 is described, c1 .. cn wait for
    // their key frames. The record of c0 carries cn to the end.
    SRtmpHeldConfig* first = m_heldConfigs;
    m_heldConfigs = first->next;
    uint8_t* described = first->config;
    const uint32_t describedLength = first->length;
    first->next = nullptr;
    first->config = video.config;
    first->length = video.configLength;
    SRtmpHeldConfig** tail = &m_heldConfigs;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = first;
    video.config = described;
    video.configLength = describedLength;
}

void CRTMP::FreeHeldConfigs(SRtmpHeldConfig* list)
{
    while (list != nullptr)
    {
        SRtmpHeldConfig* next = list->next;
        TrackedDeleteArray(list->config, TAVO_HERE);
        TrackedDestroy(list, TAVO_HERE);
        list = next;
    }
}

// ---- sending: the sequence header of a configuration that changed ----

CBuffer CRTMP::NewVideoConfigRecord(const SMediaChunk& chunk)
{
    CBuffer out;
    const uint8_t* record = nullptr;
    uint32_t recordLength = 0;
    IMediaContentInfo* table = nullptr;
    CStreamInfo* own = ChunkStreamInfo(chunk);
    if (own != nullptr)
        table = static_cast<IMediaContentInfo*>(own)->QueryInterface(1);
    const SContentVideoStream* v = table != nullptr && table->GetStreamType(chunk.m_trackIndex) == MEDIA_TYPE_VIDEO
                                       ? table->GetVideoStream(chunk.m_trackIndex)
                                       : nullptr;
    if (v != nullptr && v->codec == VIDEO_CODEC_H264 && v->extradata != nullptr && v->extradataSize > 0)
    {
        record = v->extradata;
        recordLength = v->extradataSize;
    }
    if (record != nullptr)
    {
        uint8_t* copy = static_cast<uint8_t*>(TrackedNewArrayNothrow(recordLength, TAVO_HERE));
        if (copy != nullptr)
        {
            memcpy(copy, record, recordLength);
            out.InitArray(copy, recordLength);
        }
    }
    if (own != nullptr)
        own->Release();
    if (record != nullptr)
        return out;

    // The SPS and PPS the frame carries, each behind a NAL length of the
    // size the stream's record gives.
    const SContentVideoStream* stream =
        m_streamsInfo != nullptr && m_streamsInfo->GetStreamType(chunk.m_trackIndex) == MEDIA_TYPE_VIDEO
            ? m_streamsInfo->GetVideoStream(chunk.m_trackIndex)
            : nullptr;
    if (stream == nullptr || stream->extradata == nullptr || stream->extradataSize < 5)
        return out;
    const uint32_t lengthSize = (stream->extradata[4] & 3) + 1u;
    SVideoConfigSets sets;
    VideoConfigSetsClear(sets);
    VideoConfigFrameSets(false, chunk.m_buffer.m_cursor, chunk.m_buffer.m_size, lengthSize, sets);
    SVideoConfigRecord made;
    if (!VideoConfigMakeRecord(false, sets, made))
        return out;
    made.avc.extradata[4] = static_cast<uint8_t>(0xFC | (lengthSize - 1));
    out.InitArray(made.avc.extradata, made.avc.extradataSize);
    return out;
}
