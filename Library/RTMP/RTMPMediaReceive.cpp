// CRTMP: the receiving side. While the stream is set up (state 5) onMetaData
// and the sequence headers are read and frames dropped; once both kinds are
// known the stream description is built (state 6) and every whole frame
// becomes a media chunk for the server.
#include "Library/RTMP/RTMP.h"

#include <cstring>

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"
#include "Library/RTMP/RTMPLog.h"
#include "Library/Util/MediaLog.h"

namespace
{
const uint32_t kSetupWindowMs = 1000;
const uint32_t kMaxKeyName = 15;
const uint32_t kVideo = 0;
const uint32_t kAudio = 1;
const uint32_t kAvcCodecId = 7;
const uint32_t kAacFormat = 10;

bool IsPcmFormat(uint32_t format)
{
    return format == 0 || format == 3;
}

uint32_t SampleRateOfTag(uint8_t tag)
{
    static const uint32_t kRates[4] = {5500, 11025, 22050, 44100};
    return kRates[(tag >> 2) & 3];
}
} // namespace

void CRTMP::ReleaseReceiveRecords()
{
    for (SRtmpMediaReceive& m : m_media)
    {
        ReleaseMediaChunk(m.record, GetMediaChunkAllocator());
        m.record = nullptr;
    }
    ReleaseMediaChunk(m_readyRecord, GetMediaChunkAllocator());
    m_readyRecord = nullptr;
}

void CRTMP::ResetReceive()
{
    ReleaseReceiveRecords();
    m_metadataSeen = false;
    m_firstMediaSeen = false;
    m_firstMediaTime = 0;
    for (SRtmpMediaReceive& m : m_media)
    {
        TrackedDeleteArray(m.config, TAVO_HERE);
        memset(&m, 0, sizeof(m));
        m.expected = true;
        m.present = true;
        m.codecId = 0xFF;
        m.streamIndex = -1;
        m.waitKey = true;
    }
}

uint32_t CRTMP::TakePart(uint32_t slot, uint8_t* dst, uint32_t want)
{
    SRtmpMessageSlot& s = m_slots[slot];
    uint32_t n = s.chunkSize - s.chunkReceived;
    if (n > want)
        n = want;
    if (n > m_inLeft)
        n = m_inLeft;
    if (dst != nullptr)
    {
        uint32_t copied = 0;
        CopyInput(dst, n, &copied);
    }
    else
    {
        SkipInput(n);
    }
    s.chunkReceived += n;
    s.received += n;
    if (s.chunkReceived >= s.chunkSize)
    {
        m_currentSlot = MSG_CLASS_NONE;
        if (s.received >= s.length)
            s.inProgress = false;
    }
    return n;
}

// ---- data messages ----

int CRTMP::ReadMetadataMessage(uint32_t slot)
{
    return ReadDataSetup(slot, true);
}

int CRTMP::ReadDataMessage(uint32_t slot)
{
    return ReadDataSetup(slot, false);
}

// With metadata (state 5) the first onMetaData is read; data messages of
// other states and after it are dropped.
int CRTMP::ReadDataSetup(uint32_t slot, bool metadata)
{
    SRtmpMessageSlot& s = m_slots[slot];
    if (!metadata || m_metadataSeen)
        return DiscardMessage(slot);
    if (s.length > kCommandAreaSize)
    {
        RtmpError(5585, "Too large metadata from connection peer : %u bytes (buffer is just %u bytes)\r\n", s.length,
                  kCommandAreaSize);
        m_ok = false;
        return 0;
    }
    if (!TakePayload(slot, m_commandArea))
        return 0;
    if (s.inProgress || s.length == 0)
        return 1;
    uint8_t* body = m_commandArea;
    uint32_t length = s.length;
    IAMF* decoder = &m_amf0;
    if (s.typeId == 15)
    {
        if (body[0] == 0)
        {
            ++body;
            --length;
        }
        else
        {
            decoder = &m_amf3;
        }
    }
    if (!ParseOnMetaData(body, length, decoder))
    {
        RtmpError(5612, "Failed to parse metadata from connection peer, %u bytes\r\n", s.length);
        return 1;
    }
    m_message.ready = true;
    m_message.kind = RTMP_MSG_DATA;
    return 1;
}

bool CRTMP::ParseOnMetaData(const uint8_t* body, uint32_t length, IAMF* d)
{
    d->Attach(const_cast<uint8_t*>(body), length);
    while (d->IsString())
        if (!d->SkipString())
            return false;
    const bool ecma = d->IsEcmaArray();
    SAMFObjectContext objectContext;
    SAMFEcmaArrayContext arrayContext;
    if (ecma ? !d->BeginEcmaArray(&arrayContext) : (!d->IsObject() || !d->BeginObject(&objectContext)))
        return false;

    SRtmpMediaReceive video = m_media[kVideo];
    SRtmpMediaReceive audio = m_media[kAudio];
    bool videoKey = false;
    bool audioKey = false;
    bool videoUnsupported = false;
    bool audioUnsupported = false;
    uint32_t audioCodec = 0xFF;
    char name[kMaxKeyName + 1];
    for (;;)
    {
        bool truncated = false;
        uint32_t reserved = 0;
        const bool got =
            ecma ? d->ReadEcmaKey(name, kMaxKeyName, &truncated) : d->ReadPropertyName(name, kMaxKeyName, &reserved, &truncated);
        if (!got)
        {
            if (d->HasReadError())
                return false;
            break;
        }
        const bool number = d->IsNumber();
        double value = 0;
        bool consumed = false;
        if (!truncated && video.expected)
        {
            consumed = true;
            if (number && (strcmp(name, "width") == 0 || strcmp(name, "height") == 0))
            {
                value = d->ReadNumber();
                (name[0] == 'w' ? video.width : video.height) = value > 0 ? static_cast<uint32_t>(value) : 0;
            }
            else if (number && (strcmp(name, "framerate") == 0 || strcmp(name, "videoframerate") == 0))
            {
                video.frameRate = static_cast<float>(d->ReadNumber());
            }
            else if (number && strcmp(name, "videodatarate") == 0)
            {
                value = d->ReadNumber() * 1000 + 0.5;
                video.dataRate = value > 0 ? static_cast<uint32_t>(value) : 0;
            }
            else if (strcmp(name, "videocodecid") == 0)
            {
                if (number)
                    videoUnsupported = d->ReadNumber() != kAvcCodecId;
                else if (d->IsString() && d->GetStringLength() <= 4)
                    videoUnsupported = !d->IsStringEqual("avc1"); // consumes the string
                else
                    videoUnsupported = d->SkipValue() || true;
                if (!videoUnsupported)
                {
                    video.kind = 1;
                    video.codecId = kAvcCodecId;
                }
            }
            else
            {
                consumed = false;
            }
            if (consumed)
                videoKey = true;
        }
        if (!consumed && !truncated && audio.expected)
        {
            consumed = true;
            if (number && (strcmp(name, "audiosamplerate") == 0 || strcmp(name, "audiosamplesize") == 0 ||
                           strcmp(name, "audiochannels") == 0))
            {
                value = d->ReadNumber();
                const uint32_t u = value > 0 ? static_cast<uint32_t>(value) : 0;
                if (strcmp(name, "audiosamplerate") == 0)
                    audio.sampleRate = u;
                else if (strcmp(name, "audiosamplesize") == 0)
                    audio.sampleSize = u;
                else
                    audio.channels = u;
            }
            else if (number && strcmp(name, "audiodatarate") == 0)
            {
                value = d->ReadNumber() * 1000 + 0.5;
                audio.dataRate = value > 0 ? static_cast<uint32_t>(value) : 0;
            }
            else if (d->IsBoolean() && strcmp(name, "stereo") == 0)
            {
                audio.channels = d->ReadBoolean() ? 2 : 1;
            }
            else if (strcmp(name, "audiocodecid") == 0)
            {
                if (number)
                {
                    value = d->ReadNumber();
                    if (value == kAacFormat || value == 0 || value == 3)
                        audioCodec = static_cast<uint32_t>(value);
                    else
                        audioUnsupported = true;
                }
                else if (!d->SkipValue())
                {
                    return false;
                }
            }
            else
            {
                consumed = false;
            }
            if (consumed)
                audioKey = true;
        }
        if (!consumed && !d->SkipValue())
            return false;
        if (d->HasReadError())
            return false;
    }
    if (audioCodec == kAacFormat)
    {
        audio.kind = 1;
        audio.codecId = kAacFormat;
    }
    else if (audioCodec != 0xFF)
    {
        audio.kind = audioCodec == 3 && audio.sampleSize == 16 ? 4 : 3;
        audio.codecId = audioCodec;
    }
    if (!videoKey || videoUnsupported)
        video.expected = video.present = false;
    if (!audioKey || audioUnsupported)
        audio.expected = audio.present = false;
    m_media[kVideo] = video;
    m_media[kAudio] = audio;
    m_metadataSeen = true;
    return true;
}

// ---- audio and video ----

int CRTMP::ReadVideoSetup(uint32_t slot)
{
    return ReadMediaMessage(slot);
}

int CRTMP::ReadAudioSetup(uint32_t slot)
{
    return ReadMediaMessage(slot);
}

void CRTMP::AdvanceBuffered(SRtmpMediaReceive& m, uint32_t timestamp)
{
    if (!m_firstMediaSeen)
    {
        m_firstMediaSeen = true;
        m_firstMediaTime = timestamp;
    }
    const uint32_t buffered = timestamp >= m_firstMediaTime ? timestamp - m_firstMediaTime : 0;
    if (buffered > m.buffered)
        m.buffered = buffered;
    if (m_media[kVideo].buffered < kSetupWindowMs && m_media[kAudio].buffered < kSetupWindowMs)
        return;
    for (SRtmpMediaReceive& other : m_media)
    {
        if (other.expected)
        {
            other.expected = false;
            other.present = false;
        }
    }
    m_message.ready = true;
    m_message.kind = RTMP_MSG_BUFFERING_DONE;
}

// The handler of audio and video messages in states 5 and 6. The tag header
// is gathered first; then the payload is kept (a sequence header in state 5,
// a frame in state 6) or dropped.
int CRTMP::ReadMediaMessage(uint32_t slot)
{
    SRtmpMessageSlot& s = m_slots[slot];
    const uint32_t k = slot == MSG_CLASS_VIDEO ? kVideo : kAudio;
    SRtmpMediaReceive& m = m_media[k];
    const bool setup = m_state == RTMP_STATE_RECEIVE_SETUP;
    uint32_t tagWanted = k == kVideo ? 5 : (setup || m.codecId == kAacFormat ? 2 : 1);
    if (tagWanted > s.length)
        tagWanted = s.length;
    if (s.received == 0)
    {
        m.tagLength = 0;
        m.skip = false;
    }
    for (;;)
    {
        if (s.received >= tagWanted && m.tagLength == 0)
        {
            m.tagLength = tagWanted == 0 ? 0xFFFFFFFF : tagWanted;
            m.skip = true;
            const uint32_t payload = s.length - tagWanted;
            const uint8_t tag = tagWanted > 0 ? m.tag[0] : 0;
            if (setup && tagWanted > 0)
            {
                // Frames are not kept before the description exists; their
                // time stamps count toward the second of media.
                bool advance = true;
                if (m.expected && k == kVideo)
                {
                    const uint32_t frameType = tag >> 4;
                    const uint32_t codec = tag & 0x0F;
                    if (frameType == 5)
                    {
                        advance = false;
                    }
                    else
                    {
                        if (m.codecId == 0xFF && codec == kAvcCodecId)
                        {
                            m.codecId = kAvcCodecId;
                            m.kind = 1;
                        }
                        if (codec != m.codecId)
                            m.expected = m.present = false;
                        else if (tagWanted == 5 && m.tag[1] == 0)
                            m.skip = false;
                    }
                }
                else if (m.expected)
                {
                    const uint32_t format = tag >> 4;
                    if (m.sampleRate == 0)
                        m.sampleRate = SampleRateOfTag(tag);
                    if (m.sampleSize == 0)
                        m.sampleSize = (tag & 2) != 0 ? 16 : 8;
                    if (m.channels == 0)
                        m.channels = (tag & 1) != 0 ? 2 : 1;
                    if (format == kAacFormat && tagWanted == 2 && m.tag[1] == 0)
                    {
                        m.codecId = kAacFormat;
                        m.kind = 1;
                        m.skip = false;
                    }
                    else if (IsPcmFormat(format))
                    {
                        // Needs no configuration: complete with its first frame.
                        m.codecId = format;
                        m.kind = format == 3 && (tag & 2) != 0 ? 4 : 3;
                        m.expected = false;
                        m_message.ready = true;
                        m_message.kind = RTMP_MSG_BUFFERING_DONE;
                    }
                }
                if (m.skip && advance)
                    AdvanceBuffered(m, s.timestamp);
                if (!m.skip)
                {
                    TrackedDeleteArray(m.config, TAVO_HERE);
                    m.configLength = payload;
                    m.config = static_cast<uint8_t*>(TrackedNewArrayNothrow(payload > 0 ? payload : 1, TAVO_HERE));
                    if (m.config == nullptr)
                    {
                        RtmpError(5790, "No memory for a sequence header of %u bytes from connection peer\r\n",
                                  payload);
                        m.skip = true;
                    }
                }
            }
            else if (!setup && m.present && tagWanted > 0)
            {
                bool accept = false;
                bool key = false;
                int32_t compositionTime = 0;
                if (k == kVideo)
                {
                    const uint32_t frameType = tag >> 4;
                    key = frameType == 1 || frameType == 4;
                    accept = frameType < 5 && (tag & 0x0F) == m.codecId && tagWanted == 5 && m.tag[1] == 1 &&
                             (key || !m.waitKey);
                    const uint32_t ct = (static_cast<uint32_t>(m.tag[2]) << 16) |
                                        (static_cast<uint32_t>(m.tag[3]) << 8) | m.tag[4];
                    compositionTime = static_cast<int32_t>(ct << 8) >> 8;
                }
                else
                {
                    const uint32_t format = tag >> 4;
                    accept = format == m.codecId &&
                             (format == kAacFormat ? tagWanted == 2 && m.tag[1] == 1 : tagWanted == 1);
                }
                if (accept)
                {
                    SMediaChunk* record = AllocMediaChunkRecord();
                    if (record == nullptr || m_chunkAllocator == nullptr ||
                        m_chunkAllocator->AllocBuffer(payload, record->m_buffer) == 0)
                    {
                        RtmpError(5868, "No memory for a media message of %u bytes from connection peer, skipped\r\n",
                                  s.length);
                        ReleaseMediaChunk(record, GetMediaChunkAllocator());
                        if (k == kVideo)
                            m.waitKey = true;
                    }
                    else
                    {
                        record->m_flags = key || k == kAudio ? SMediaChunk::kFlagKeyFrame : 0;
                        record->m_mediaType = k == kVideo ? MEDIA_TYPE_VIDEO : MEDIA_TYPE_AUDIO;
                        record->m_kind = k == kVideo ? MEDIA_CHUNK_VIDEO : MEDIA_CHUNK_AUDIO;
                        record->m_trackIndex = static_cast<uint32_t>(m.streamIndex);
                        record->m_decodeTimeMs = s.timestamp;
                        record->m_timestampMs = static_cast<int64_t>(s.timestamp) + compositionTime;
                        m.record = record;
                        m.skip = false;
                        if (key)
                            m.waitKey = false;
                    }
                }
            }
        }
        uint8_t* dst = nullptr;
        uint32_t want = 0;
        if (s.received < tagWanted)
        {
            dst = m.tag + s.received;
            want = tagWanted - s.received;
        }
        else
        {
            want = s.length - s.received;
            if (!m.skip)
            {
                uint8_t* base = setup ? m.config : (m.record != nullptr ? m.record->m_buffer.m_cursor : nullptr);
                if (base != nullptr)
                    dst = base + (s.received - tagWanted);
            }
        }
        TakePart(slot, dst, want);
        if (!s.inProgress && m.tagLength != 0)
        {
            // The whole message is in.
            if (m.skip)
                return 1;
            if (setup)
            {
                if (m.configLength == 0)
                    m.present = false;
                m.expected = false;
                m_message.ready = true;
                m_message.kind = RTMP_MSG_BUFFERING_DONE;
                return 1;
            }
            if (m.record != nullptr)
            {
                m_readyRecord = m.record;
                m.record = nullptr;
                m_message.ready = true;
                m_message.kind = k == kVideo ? RTMP_MSG_VIDEO_FRAME : RTMP_MSG_AUDIO_FRAME;
            }
            return 1;
        }
        if (m_currentSlot == MSG_CLASS_NONE)
            return 1;
        if (m_inLeft == 0)
            return 0;
    }
}

// ---- state 5 ----

bool CRTMP::BuildStreamDescription()
{
    CMediaContentInfoSource* source = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
    if (source == nullptr)
        return false;
    SRtmpMediaReceive& video = m_media[kVideo];
    SRtmpMediaReceive& audio = m_media[kAudio];
    uint32_t index = 0;
    bool ok = true;
    if (video.present && video.kind == 1 && video.config != nullptr && video.configLength >= 4 &&
        video.config[0] == 1)
    {
        SContentH264Stream stream;
        memset(&stream, 0, sizeof(stream));
        stream.mediaType = MEDIA_TYPE_VIDEO;
        stream.codec = VIDEO_CODEC_H264;
        stream.extradata = video.config;
        stream.extradataSize = video.configLength;
        stream.bitRate = video.dataRate;
        stream.width = video.width;
        stream.height = video.height;
        stream.frameRate = video.frameRate;
        stream.profile = video.config[1];
        stream.compatibility = video.config[2];
        stream.level = video.config[3];
        ok = source->AddStream(stream, true);
        video.streamIndex = ok ? static_cast<int32_t>(index++) : -1;
    }
    else
    {
        video.present = false;
    }
    if (ok && audio.present && audio.kind != 0 && (audio.kind != 1 || audio.configLength > 0))
    {
        SContentAudioStream stream;
        memset(&stream, 0, sizeof(stream));
        stream.mediaType = MEDIA_TYPE_AUDIO;
        stream.codec = audio.kind;
        stream.extradata = audio.kind == 1 ? audio.config : nullptr;
        stream.extradataSize = audio.kind == 1 ? audio.configLength : 0;
        stream.bitRate = audio.dataRate;
        stream.sampleRate = audio.sampleRate;
        stream.sampleSize = audio.sampleSize;
        stream.channels = audio.channels;
        ok = source->AddStream(stream, true);
        audio.streamIndex = ok ? static_cast<int32_t>(index++) : -1;
    }
    else
    {
        audio.present = false;
    }
    if (!ok)
    {
        source->Release();
        return false;
    }
    if (m_streamsInfo != nullptr)
        m_streamsInfo->Release();
    m_streamsInfo = source;
    return true;
}

// State 5 of both roles: the stream description once every kind is known.
void CRTMP::HandleReceivingMediaState()
{
    QueueControlIfPending();
    while (m_ok && m_inLeft > 0 && m_state == RTMP_STATE_RECEIVE_SETUP)
    {
        ReadChunks();
        if (!m_ok)
            return;
        QueueControlIfPending();
        if (!m_message.ready)
            continue;
        m_message.ready = false;
        if (m_message.kind == RTMP_MSG_USER_CONTROL && !m_isServer)
        {
            MediaStrongAssertFailed("RTMP_MSG_USER_CONTROL != m_message.kind", kRtmpSourcePath, 5962);
            continue;
        }
        if (m_message.kind != RTMP_MSG_BUFFERING_DONE && m_message.kind != RTMP_MSG_DATA)
            continue;
        if (m_media[kVideo].expected || m_media[kAudio].expected)
            continue;
        if (!m_metadataSeen && m_media[kVideo].buffered < kSetupWindowMs && m_media[kAudio].buffered < kSetupWindowMs)
            continue;
        if (!BuildStreamDescription() || (!m_media[kVideo].present && !m_media[kAudio].present))
        {
            RtmpError(5905, "No audio or video stream could be set up from connection peer\r\n");
            m_ok = false;
            return;
        }
        m_state = RTMP_STATE_RECEIVING;
        m_subState = 0;
        m_classRow = kRowReceiving;
    }
}
