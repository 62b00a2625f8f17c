// CRTMP: the receiving side. While the stream is set up (state 5) onMetaData
// and the sequence headers are read; once both kinds are known the stream
// description is built (state 6) and every whole frame becomes a media chunk
// for the server. Frames before the description are dropped, but for a
// publisher whose onMetaData declares a kind that comes late: the frames of
// the kind already configured are held meanwhile and go out, in order, once
// the stream is described. The source joins its stream (and the connection
// gets its chunk allocator) only then, so held frames take their data from
// an allocator of the connection's own.
#include "Library/RTMP/RTMP.h"

#include <cstring>

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"
#include "Library/MediaContentInfo/ChunkStreamInfo.h"
#include "Library/RTMP/RTMPLog.h"
#include "Library/Util/MediaLog.h"

namespace
{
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

const char* KindName(uint32_t k)
{
    return k == kVideo ? "video" : "audio";
}
} // namespace

const uint32_t CRTMP::kHeldFrameCost = static_cast<uint32_t>(sizeof(SMediaChunk)) + kBasicAllocatorPrefixSize;

void CRTMP::ReleaseReceiveRecords()
{
    for (SRtmpMediaReceive& m : m_media)
    {
        ReleaseMediaChunk(m.record, GetMediaChunkAllocator());
        m.record = nullptr;
    }
    ReleaseMediaChunk(m_readyRecord, GetMediaChunkAllocator());
    m_readyRecord = nullptr;
    ReleaseMediaChunk(m_dcRecord, GetMediaChunkAllocator());
    m_dcRecord = nullptr;
    ReleaseHeldFrames(false);
}

void CRTMP::ResetReceive()
{
    ReleaseReceiveRecords();
    m_metadataSeen = false;
    m_firstMediaSeen = false;
    m_firstMediaTime = 0;
    m_mediaTimeKnown = false;
    m_mediaTime.Start(0);
    // A description attached for sending keeps its data tracks.
    if (m_streamsInfo == nullptr)
        m_dataTrackCount = 0;
    for (SRtmpMediaReceive& m : m_media)
    {
        TrackedDeleteArray(m.config, TAVO_HERE);
        TrackedDeleteArray(m.header, TAVO_HERE);
        TrackedDeleteArray(m.pendingConfig, TAVO_HERE);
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

// With metadata (state 5) the first onMetaData and a data track announcement
// are read, other data messages dropped; in states 6 and 8 data channel
// messages become chunks.
int CRTMP::ReadDataSetup(uint32_t slot, bool metadata)
{
    SRtmpMessageSlot& s = m_slots[slot];
    if (!metadata)
        return s.typeId == 15 ? ReadDataChannel(slot) : DiscardMessage(slot);
    if (m_metadataSeen && s.typeId != 15)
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
    uint16_t kind = 0;
    uint16_t index = 0;
    if (s.typeId == 15 && ParseDataChannelPrefix(body, length, &kind, &index))
    {
        // Units of tracks are not kept before the description exists.
        if (kind == 2)
            ParseTrackAnnouncement(body + 14, length - 14);
        return 1;
    }
    if (m_metadataSeen)
        return 1;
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
                (name[0] == 'w' ? video.width : video.height) = ClampToU32(value);
            }
            else if (number && (strcmp(name, "framerate") == 0 || strcmp(name, "videoframerate") == 0))
            {
                value = d->ReadNumber();
                video.frameRate = value > 0 && value < 1000000 ? static_cast<float>(value) : 0.0f;
            }
            else if (number && strcmp(name, "videodatarate") == 0)
            {
                value = d->ReadNumber() * 1000 + 0.5;
                video.dataRate = ClampToU32(value);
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
                const uint32_t u = ClampToU32(value);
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
                audio.dataRate = ClampToU32(value);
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

// RTMP times are 32 bits and wrap after 49.7 days; RTMP asks receivers to
// read them in serial-number order. Each message's time is taken as the one
// nearest to the previous message's (of any track) on a 64-bit timeline that
// starts at the first time as it stands, so a stream goes on past 2^32 ms,
// its tracks keep their distance, and a stream that never wraps keeps its
// times. A step back across 0 at the start is held at 0. A true fall (a
// publisher's 31-bit restart, a new clock) comes out as a fall: the source's
// timeline deals with it.
int64_t CRTMP::ExtendMediaTime(uint32_t timestamp)
{
    int64_t time;
    if (!m_mediaTimeKnown)
    {
        m_mediaTimeKnown = true;
        m_mediaTime.Start(timestamp);
        time = timestamp;
    }
    else
    {
        time = m_mediaTime.Extend(timestamp);
    }
    return time > 0 ? time : 0;
}

void CRTMP::AdvanceBuffered(SRtmpMediaReceive& m, uint32_t timestamp)
{
    if (!m_firstMediaSeen)
    {
        m_firstMediaSeen = true;
        m_firstMediaTime = timestamp;
        m_firstMediaClock = Now();
    }
    // Serial-number order: a setup that meets the 32-bit wrap still counts.
    const int32_t since = static_cast<int32_t>(timestamp - m_firstMediaTime);
    const uint32_t buffered = since > 0 ? static_cast<uint32_t>(since) : 0;
    if (buffered > m.buffered)
        m.buffered = buffered;
    const uint32_t window = m_metadataSeen ? kDeclaredTrackWaitMs : kSetupWindowMs;
    // A declared kind is not awaited longer on the clock either: media
    // whose times stand still would otherwise hold the stream back for as
    // long as the publisher sends.
    if (m_media[kVideo].buffered < window && m_media[kAudio].buffered < window &&
        (!m_metadataSeen || Now() - m_firstMediaClock < kDeclaredTrackWaitMs))
        return;
    GiveUpAwaited(false);
}

void CRTMP::GiveUpAwaited(bool heldBytes)
{
    for (uint32_t k = kVideo; k <= kAudio; ++k)
    {
        SRtmpMediaReceive& m = m_media[k];
        if (!m.expected)
            continue;
        // With metadata every kind still awaited is one it declared.
        if (m_metadataSeen && heldBytes)
            RtmpError(5796, "Declared %s from connection peer never came while %u frames of %s (%u bytes) were "
                            "held, going on without it\r\n",
                      KindName(k), m_heldCount, KindName(1 - k), m_heldBytes);
        else if (m_metadataSeen)
            RtmpError(5795, "Declared %s from connection peer never came within %u ms of %s, going on without it\r\n",
                      KindName(k), kDeclaredTrackWaitMs, KindName(1 - k));
        m.expected = false;
        m.present = false;
    }
    m_message.ready = true;
    m_message.kind = RTMP_MSG_BUFFERING_DONE;
}

bool CRTMP::HoldsFrames(uint32_t k) const
{
    const SRtmpMediaReceive& m = m_media[k];
    return m_state == RTMP_STATE_RECEIVE_SETUP && m_metadataSeen && !m.expected && m.present && m.kind != 0;
}

void CRTMP::HoldFrame(SMediaChunk* record)
{
    ListPushBack(&record->m_link, &m_held, record);
    m_media[record->m_kind == MEDIA_CHUNK_VIDEO ? kVideo : kAudio].held++;
    m_heldCount++;
    m_heldBytes += record->m_buffer.m_size + kHeldFrameCost;
    if (m_heldBytes >= kDeclaredTrackHoldBytes || m_heldCount >= kDeclaredTrackHoldFrames)
        GiveUpAwaited(true);
}

void CRTMP::ReleaseHeldFrames(bool queue)
{
    SRtmpMediaReceive& video = m_media[kVideo];
    // Held video after a key frame whose description could not be made is
    // dropped; the newest configuration then waits for the next key frame.
    bool dropVideo = false;
    uint8_t* newest = nullptr;
    uint32_t newestLength = 0;
    // The description the stream layer takes stays the one of the first
    // held frames; each later one rides with its key frame.
    IMediaContentInfo* described = queue && m_heldConfigs != nullptr ? m_streamsInfo : nullptr;
    if (described != nullptr)
        described->AddRef();
    while (m_held.m_first != nullptr)
    {
        SListLink* link = m_held.m_first;
        SMediaChunk* record = static_cast<SMediaChunk*>(link->m_data);
        ListUnlink(link, &m_held);
        link->m_data = nullptr;
        const bool isVideo = record->m_kind == MEDIA_CHUNK_VIDEO;
        const int32_t index = m_media[isVideo ? kVideo : kAudio].streamIndex;
        SRtmpOutputNode* node = nullptr;
        if (queue && index >= 0 && !(isVideo && dropVideo))
        {
            if (isVideo && (record->m_flags & SMediaChunk::kFlagNewConfig) != 0 && m_heldConfigs != nullptr)
            {
                // Its configuration becomes the one in use, beside any that
                // came after the held frames and waits for a key frame.
                SRtmpHeldConfig* held = m_heldConfigs;
                m_heldConfigs = held->next;
                uint8_t* waiting = video.pendingConfig;
                const uint32_t waitingLength = video.pendingConfigLength;
                video.pendingConfig = held->config;
                video.pendingConfigLength = held->length;
                held->config = nullptr;
                held->next = nullptr;
                FreeHeldConfigs(held);
                if (CommitVideoConfig())
                {
                    AttachNewConfig(*record);
                }
                else
                {
                    RtmpError(5869, "No memory for the stream description of a new configuration from connection "
                                    "peer, key frame skipped\r\n");
                    dropVideo = true;
                    // The newest configuration: the last one held, else this one.
                    SRtmpHeldConfig** last = &m_heldConfigs;
                    while (*last != nullptr && (*last)->next != nullptr)
                        last = &(*last)->next;
                    if (*last != nullptr)
                    {
                        newest = (*last)->config;
                        newestLength = (*last)->length;
                        (*last)->config = nullptr;
                        TrackedDeleteArray(video.pendingConfig, TAVO_HERE);
                    }
                    else
                    {
                        newest = video.pendingConfig;
                        newestLength = video.pendingConfigLength;
                    }
                    FreeHeldConfigs(m_heldConfigs);
                    m_heldConfigs = nullptr;
                }
                video.pendingConfig = waiting;
                video.pendingConfigLength = waitingLength;
            }
            if (!(isVideo && dropVideo))
                node = TrackedConstruct<SRtmpOutputNode>(TAVO_HERE);
        }
        if (node == nullptr)
        {
            ReleaseMediaChunk(record, GetMediaChunkAllocator());
            continue;
        }
        record->m_trackIndex = static_cast<uint32_t>(index);
        node->kind = RTMP_OUTPUT_CHUNK;
        node->data = reinterpret_cast<uint8_t*>(record);
        node->size = sizeof(SMediaChunk);
        AppendOutput(node);
    }
    if (dropVideo)
    {
        // The next key frame carries the newest configuration in band and
        // takes it, unless one that came later waits already.
        if (video.pendingConfig == nullptr)
        {
            video.pendingConfig = newest;
            video.pendingConfigLength = newestLength;
            newest = nullptr;
        }
        TrackedDeleteArray(newest, TAVO_HERE);
        video.waitKey = true;
    }
    FreeHeldConfigs(m_heldConfigs);
    m_heldConfigs = nullptr;
    if (described != nullptr)
    {
        if (m_streamsInfo != described)
        {
            if (m_newestInfo != nullptr)
                m_newestInfo->Release();
            m_newestInfo = m_streamsInfo;
            m_streamsInfo = described;
        }
        else
        {
            described->Release();
        }
    }
    m_heldBytes = 0;
    m_heldCount = 0;
    for (SRtmpMediaReceive& m : m_media)
        m.held = 0;
}

// The handler of audio and video messages in states 5 and 6. The tag header
// is gathered first; then the payload is kept (a sequence header in state 5,
// a frame in state 6 or held in state 5, a sequence header in state 6 to be
// compared with the one in use) or dropped.
int CRTMP::ReadMediaMessage(uint32_t slot)
{
    SRtmpMessageSlot& s = m_slots[slot];
    const uint32_t k = slot == MSG_CLASS_VIDEO ? kVideo : kAudio;
    SRtmpMediaReceive& m = m_media[k];
    const bool setup = m_state == RTMP_STATE_RECEIVE_SETUP;
    const bool hold = setup && HoldsFrames(k);
    // Frames become chunks: in state 6, and held in state 5.
    const bool frames = !setup || hold;
    uint32_t tagWanted = k == kVideo ? 5 : (!frames || m.codecId == kAacFormat ? 2 : 1);
    if (tagWanted > s.length)
        tagWanted = s.length;
    if (s.received == 0)
    {
        m.tagLength = 0;
        m.skip = false;
        m.payloadOffset = 0;
    }
    for (;;)
    {
        if (s.received >= tagWanted && m.tagLength == 0)
        {
            m.tagLength = tagWanted == 0 ? 0xFFFFFFFF : tagWanted;
            m.skip = true;
            const uint32_t payload = s.length - tagWanted;
            const uint8_t tag = tagWanted > 0 ? m.tag[0] : 0;
            if (!frames && tagWanted > 0)
            {
                // Frames are not kept before the description exists; their
                // time stamps count toward the second of media.
                bool advance = true;
                bool first = false; // the kind's first sequence header
                bool again = false; // a sequence header of a kind configured already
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
                            first = true;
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
                        first = true;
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
                else if (m.present && m.kind != 0)
                {
                    // A new header of a kind configured already, while
                    // nothing of it is kept: compared with the one in use.
                    again = k == kVideo ? (tag >> 4) < 5 && (tag & 0x0F) == m.codecId && tagWanted == 5 &&
                                              m.tag[1] == 0
                                        : (tag >> 4) == kAacFormat && m.codecId == kAacFormat && tagWanted == 2 &&
                                              m.tag[1] == 0;
                    advance = !again;
                }
                if (again)
                {
                    if (BeginStateSixHeader(m, payload))
                        m.skip = false;
                }
                else if (!first && advance)
                {
                    AdvanceBuffered(m, s.timestamp);
                }
                if (first)
                {
                    m.skip = false;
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
            else if (frames && m.present && tagWanted > 0)
            {
                bool accept = false;
                bool key = false;
                bool header = false;
                int32_t compositionTime = 0;
                if (k == kVideo)
                {
                    const uint32_t frameType = tag >> 4;
                    if (!setup && frameType < 5 && (tag & 0x0F) != m.codecId)
                        MediaStrongAssertFailed("codecId == RTMP_VIDEO_CODEC_AVC", kRtmpSourcePath, 5908);
                    key = frameType == 1 || frameType == 4;
                    const bool ours = frameType < 5 && (tag & 0x0F) == m.codecId && tagWanted == 5;
                    accept = ours && m.tag[1] == 1 && (key || !m.waitKey);
                    header = ours && m.tag[1] == 0;
                    const uint32_t ct = (static_cast<uint32_t>(m.tag[2]) << 16) |
                                        (static_cast<uint32_t>(m.tag[3]) << 8) | m.tag[4];
                    compositionTime = static_cast<int32_t>(ct << 8) >> 8;
                }
                else
                {
                    const uint32_t format = tag >> 4;
                    if (!setup && format != m.codecId)
                        MediaStrongAssertFailed("soundFormat == RTMP_AUDIO_AAC || soundFormat == RTMP_AUDIO_PCM",
                                                kRtmpSourcePath, 5932);
                    accept = format == m.codecId &&
                             (format == kAacFormat ? tagWanted == 2 && m.tag[1] == 1 : tagWanted == 1);
                    header = format == m.codecId && format == kAacFormat && tagWanted == 2 && m.tag[1] == 0;
                }
                if (header)
                {
                    // Compared with the one in use once it is in, also
                    // while frames are held.
                    if (BeginStateSixHeader(m, payload))
                        m.skip = false;
                }
                else if (accept)
                {
                    // The first key frame of a new configuration carries its
                    // parameter sets in front of its own NAL units.
                    const uint32_t inBand = k == kVideo && key ? ParameterSetsLength(m) : 0;
                    SMediaChunk* record = AllocMediaChunkRecord();
                    CBasicAllocator* allocator = record != nullptr ? FrameAllocator() : nullptr;
                    if (allocator == nullptr || allocator->AllocBuffer(payload + inBand, record->m_buffer) == 0)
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
                        if (inBand > 0)
                        {
                            WriteParameterSets(m, record->m_buffer.m_cursor);
                            record->m_flags |= SMediaChunk::kFlagNewConfig;
                            m.payloadOffset = inBand;
                        }
                        record->m_mediaType = k == kVideo ? MEDIA_TYPE_VIDEO : MEDIA_TYPE_AUDIO;
                        record->m_kind = k == kVideo ? MEDIA_CHUNK_VIDEO : MEDIA_CHUNK_AUDIO;
                        record->m_trackIndex = static_cast<uint32_t>(m.streamIndex);
                        record->m_decodeTimeMs = ExtendMediaTime(s.timestamp);
                        record->m_timestampMs = record->m_decodeTimeMs + compositionTime;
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
                uint8_t* base = nullptr;
                if (m.record != nullptr)
                    base = m.record->m_buffer.m_cursor + m.payloadOffset;
                else if (m.header != nullptr)
                    base = m.header;
                else if (setup)
                    base = m.config;
                if (base != nullptr)
                    dst = base + (s.received - tagWanted);
            }
        }
        TakePart(slot, dst, want);
        if (!s.inProgress && m.tagLength == 0)
            continue; // a message of its tag header alone: decided above, then ended
        if (!s.inProgress)
        {
            // The whole message is in.
            if (m.skip)
            {
                if (hold)
                    AdvanceBuffered(m, s.timestamp);
                return 1;
            }
            if (m.header != nullptr)
            {
                EndStateSixHeader(k);
                return 1;
            }
            if (m.record != nullptr)
            {
                // While frames are held there is no description yet: the
                // key frame takes its configuration, and its description is
                // made as it goes out.
                if (k == kVideo && (m.record->m_flags & SMediaChunk::kFlagKeyFrame) != 0 && m.payloadOffset == 0)
                    TakeInBandConfig(m, *m.record);
                const bool newConfig = (m.record->m_flags & SMediaChunk::kFlagNewConfig) != 0;
                if (newConfig && (setup ? !StageHeldConfig() : !CommitVideoConfig()))
                {
                    // Its parameter sets would not match the description:
                    // the next key frame tries again.
                    RtmpError(5869, "No memory for the stream description of a new configuration from connection "
                                    "peer, key frame skipped\r\n");
                    ReleaseMediaChunk(m.record, GetMediaChunkAllocator());
                    m.record = nullptr;
                    m.waitKey = true;
                    return 1;
                }
                // The key frame carries its own description: by the time an
                // output meets it, a later change may have come in.
                if (newConfig && !setup)
                    AttachNewConfig(*m.record);
                SMediaChunk* record = m.record;
                m.record = nullptr;
                if (setup)
                {
                    HoldFrame(record);
                    AdvanceBuffered(m, s.timestamp);
                    return 1;
                }
                record->m_trackIndex = static_cast<uint32_t>(m.streamIndex);
                m_readyRecord = record;
                m_message.ready = true;
                m_message.kind = k == kVideo ? RTMP_MSG_VIDEO_FRAME : RTMP_MSG_AUDIO_FRAME;
                return 1;
            }
            if (setup)
            {
                if (m.configLength == 0)
                    m.present = false;
                m.expected = false;
                m_message.ready = true;
                m_message.kind = RTMP_MSG_BUFFERING_DONE;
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
        CheckRepeatedSets(video, video.config, video.configLength);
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
    for (uint32_t i = 0; ok && i < m_dataTrackCount; ++i)
    {
        SContentStream stream;
        memset(&stream, 0, sizeof(stream));
        stream.mediaType = m_dataTracks[i].kind == 3 ? MEDIA_TYPE_TEXT : MEDIA_TYPE_CUSTOM;
        ok = source->AddStream(stream, true);
        m_dataTracks[i].streamIndex = static_cast<int32_t>(index++);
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
    while (NextMessage(RTMP_STATE_RECEIVE_SETUP))
    {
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
        RotateHeldConfigs();
        if (!BuildStreamDescription() || (!m_media[kVideo].present && !m_media[kAudio].present))
        {
            RtmpError(5905, "No audio or video stream could be set up from connection peer\r\n");
            m_ok = false;
            return;
        }
        m_state = RTMP_STATE_RECEIVING;
        m_subState = 0;
        m_classRow = kRowReceiving;
        // What was held while a declared kind was awaited goes out first.
        ReleaseHeldFrames(true);
    }
}
