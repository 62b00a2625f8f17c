// CRTMP: the sending side. The stream description the server attaches gives
// onMetaData and the sequence headers; then each media chunk becomes one RTMP
// message, cut into 4096-byte chunks straight into the output.
#include "Library/RTMP/RTMP.h"

#include <cstring>

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/MediaContentInfo/CStreamInfo.h"
#include "Library/RTMP/RTMPLog.h"
#include "Library/Util/MediaLog.h"

namespace
{
const uint8_t kVideoChunkStream = 7;
const uint8_t kAudioChunkStream = 8;
const uint8_t kDataChunkStream = 5;
const uint8_t kChannelChunkStream = 6;
const uint32_t kExtendedTime = 0xFFFFFF;
const uint32_t kMinWriteBuffer = 32;
// The tag header of an AVC sequence header: key frame, AVC, packet type 0.
const uint8_t kAvcSequenceTag[5] = {0x17, 0, 0, 0, 0};

// Sound format of an audio kind (1 AAC, 2 MP3, 3 and 4 PCM).
uint32_t SoundFormat(uint32_t kind)
{
    static const uint8_t kFormats[5] = {255, 10, 2, 3, 3};
    return kind >= 1 && kind <= 4 ? kFormats[kind] : 255;
}

uint8_t AudioTagByte(const SContentAudioStream& a)
{
    uint32_t rate = 3;
    if (a.sampleRate == 5500)
        rate = 0;
    else if (a.sampleRate == 11000)
        rate = 1;
    else if (a.sampleRate == 22050)
        rate = 2;
    const uint32_t size = a.codec == 1 || a.codec == 4 ? 1 : 0;
    return static_cast<uint8_t>((SoundFormat(a.codec) << 4) | (rate << 2) | (size << 1) | (a.channels == 2 ? 1 : 0));
}

void DoNotFree(void*, uintptr_t) {}

// The AVC stream with the smallest picture and an audio stream this side
// can send; -1 for none.
void SelectStreams(IMediaContentInfo* info, int32_t* video, int32_t* audio)
{
    *video = -1;
    *audio = -1;
    uint64_t smallest = 0;
    const uint32_t n = info->GetStreamsNumber();
    for (uint32_t i = 0; i < n; ++i)
    {
        const uint32_t type = info->GetStreamType(i);
        if (type == MEDIA_TYPE_VIDEO)
        {
            SContentVideoStream* v = info->GetVideoStream(i);
            if (v == nullptr || v->codec != VIDEO_CODEC_H264 || v->extradata == nullptr || v->extradataSize == 0)
                continue;
            const uint64_t area = static_cast<uint64_t>(v->width) * v->height;
            if (*video < 0 || area < smallest)
            {
                *video = static_cast<int32_t>(i);
                smallest = area;
            }
        }
        else if (type == MEDIA_TYPE_AUDIO && *audio < 0)
        {
            SContentAudioStream* a = info->GetAudioStream(i);
            if (a != nullptr && (a->codec == 1 ? a->extradataSize > 0 : a->codec >= 2 && a->codec <= 4))
                *audio = static_cast<int32_t>(i);
        }
    }
}
} // namespace

// One RTMP message as it goes out: its first and continuation chunk
// headers, the tag header and the payload behind it.
struct SRtmpOutMessage
{
    uint8_t header[16];
    uint32_t headerLength;
    uint8_t continuation[5];
    uint32_t continuationLength;
    uint8_t tag[14];
    uint32_t tagLength;
    CBuffer payload;
    uint32_t bodyLength;
};

// The message being written and what the writer chose at its start.
struct SRtmpMediaWriter
{
    int32_t videoIndex;
    int32_t audioIndex;
    bool videoUsable;
    uint8_t audioTag[2];
    uint32_t audioTagLength; // 0: audio is not sent
    bool haveFirst;
    int64_t firstTime;
    bool waitKey;
    bool seekAsked; // a seek request since the last audio or video chunk
    // The message in progress, and the one that follows it at once (the
    // key frame behind the sequence header of its new configuration)
    bool writing;
    SRtmpOutMessage message;
    SRtmpOutMessage next;
    bool hasNext;
    uint32_t bodyPosition;
    uint32_t headerPosition; // bytes of the current header written
    bool inHeader;
    bool inContinuation;
};

namespace
{
// Bytes of a whole message on the wire.
uint32_t MessageBytes(const SRtmpOutMessage& m, uint32_t chunkSize)
{
    const uint32_t chunks = m.bodyLength == 0 ? 1 : (m.bodyLength - 1) / chunkSize + 1;
    return m.headerLength + m.bodyLength + (chunks - 1) * m.continuationLength;
}
} // namespace

// Fills the headers of a message whose tag and payload are set, on chunk
// stream csid at the time on the player's clock.
void CRTMP::PrepareMessage(SRtmpOutMessage& m, uint8_t csid, uint8_t typeId, uint32_t time, uint32_t streamId)
{
    const bool extended = time >= kExtendedTime;
    m.bodyLength = m.tagLength + m.payload.m_size;
    PutHeader(m.header, csid, m.bodyLength, typeId, streamId);
    const uint32_t field = extended ? kExtendedTime : time;
    m.header[1] = static_cast<uint8_t>(field >> 16);
    m.header[2] = static_cast<uint8_t>(field >> 8);
    m.header[3] = static_cast<uint8_t>(field);
    m.headerLength = 12;
    m.continuation[0] = static_cast<uint8_t>(0xC0 | csid);
    m.continuationLength = 1;
    if (extended)
    {
        const uint8_t stamp[4] = {static_cast<uint8_t>(time >> 24), static_cast<uint8_t>(time >> 16),
                                  static_cast<uint8_t>(time >> 8), static_cast<uint8_t>(time)};
        memcpy(m.header + 12, stamp, 4);
        memcpy(m.continuation + 1, stamp, 4);
        m.headerLength = 16;
        m.continuationLength = 5;
    }
}

CResult CRTMP::AttachStreamInfo(CStreamInfo* info)
{
    const bool allowed = m_isServer ? m_state == RTMP_STATE_CONNECTED && m_subState == RTMP_SUBSTATE_PLAY_ACCEPTED
                                    : m_state == RTMP_STATE_INITIAL;
    if (info == nullptr || m_streamsInfo != nullptr || !allowed)
        return NotSupported();
    IMediaContentInfo* table = static_cast<IMediaContentInfo*>(info)->QueryInterface(1);
    if (table == nullptr)
        return NotSupported();
    table->AddRef();
    m_streamsInfo = table;
    m_dataTrackCount = 0;
    for (uint32_t i = 0; i < table->GetStreamsNumber() && m_dataTrackCount < MEDIA_CONTENT_INFO_MAX_STREAMS; ++i)
    {
        const uint32_t type = table->GetStreamType(i);
        if (type != MEDIA_TYPE_TEXT && type != MEDIA_TYPE_CUSTOM)
            continue;
        m_dataTracks[m_dataTrackCount].kind = type == MEDIA_TYPE_TEXT ? 3 : 4;
        m_dataTracks[m_dataTrackCount].streamIndex = static_cast<int32_t>(i);
        ++m_dataTrackCount;
    }
    return CResult();
}

bool CRTMP::IsStreamAccepted(const SContentStream& stream)
{
    const bool codecData = stream.extradata != nullptr && stream.extradataSize > 0;
    if (stream.mediaType == MEDIA_TYPE_VIDEO)
        return stream.codec == VIDEO_CODEC_H264 && codecData;
    if (stream.mediaType == MEDIA_TYPE_AUDIO)
        return (stream.codec >= 2 && stream.codec <= 4) || (stream.codec == AUDIO_CODEC_AAC && codecData);
    return false;
}

bool CRTMP::SendDataTrackAnnouncement()
{
    if (m_dataTrackCount == 0)
        return true;
    if (!EnsureAreas())
        return false;
    uint8_t* body = m_outMessage + kOutHeaderSize;
    const uint32_t payload = 4 + 2 * m_dataTrackCount;
    PutDataChannelPrefix(body, payload, 2, 0xFFFF);
    body[14] = 0;
    body[15] = 0;
    body[16] = 0;
    body[17] = static_cast<uint8_t>(m_dataTrackCount);
    for (uint32_t i = 0; i < m_dataTrackCount; ++i)
    {
        body[18 + 2 * i] = static_cast<uint8_t>(m_dataTracks[i].kind >> 8);
        body[19 + 2 * i] = static_cast<uint8_t>(m_dataTracks[i].kind);
    }
    PutMessageHeader(kDataChunkStream, 15, static_cast<uint32_t>(m_messageStreamId), 14 + payload);
    return QueueMessage(m_outMessage, kOutHeaderSize, 14 + payload, nullptr);
}

bool CRTMP::SendSampleAccess()
{
    IAMF* coder = BeginBody(m_replyCoder != nullptr ? m_replyCoder : &m_amf0);
    coder->WriteString("|RtmpSampleAccess");
    coder->WriteBoolean(true);
    coder->WriteBoolean(true);
    return QueueBody(coder, kDataChunkStream, coder->GetEncoding() == 3 ? 15 : 18,
                     static_cast<uint32_t>(m_messageStreamId));
}

bool CRTMP::SendOnMetaData()
{
    IAMF* coder = BeginBody(m_replyCoder != nullptr ? m_replyCoder : &m_amf0);
    int32_t videoIndex = -1;
    int32_t audioIndex = -1;
    SelectStreams(m_streamsInfo, &videoIndex, &audioIndex);
    SAMFProperty properties[13];
    uint32_t n = 0;
    double videoRate = 0;
    double frameRate = 0;
    if (videoIndex >= 0)
    {
        SContentVideoStream* v = m_streamsInfo->GetVideoStream(static_cast<uint32_t>(videoIndex));
        videoRate = v->bitRate / 1000.0;
        frameRate = v->frameRate;
        properties[n++] = SAMFProperty::UInt("width", v->width);
        properties[n++] = SAMFProperty::UInt("height", v->height);
        properties[n++] = SAMFProperty::Number("videodatarate", &videoRate);
        properties[n++] = SAMFProperty::Number("framerate", &frameRate);
        properties[n++] = SAMFProperty::UInt("videocodecid", v->codec == VIDEO_CODEC_H264 ? 7 : 255);
    }
    if (audioIndex >= 0)
    {
        SContentAudioStream* a = m_streamsInfo->GetAudioStream(static_cast<uint32_t>(audioIndex));
        properties[n++] = SAMFProperty::UInt("audiodatarate", a->bitRate / 1000);
        properties[n++] = SAMFProperty::UInt("audiosamplerate", a->sampleRate);
        properties[n++] = SAMFProperty::UInt("audiosamplesize", a->sampleSize);
        properties[n++] = SAMFProperty::Boolean("stereo", a->channels == 2);
        properties[n++] = SAMFProperty::UInt("audiocodecid", SoundFormat(a->codec));
    }
    const double fileSize = 0;
    properties[n++] = SAMFProperty::UInt("duration", 0);
    properties[n++] = SAMFProperty::Number("filesize", &fileSize);
    properties[n] = SAMFProperty::End();
    coder->WriteString("onMetaData");
    coder->WriteObject(properties);
    return QueueBody(coder, kDataChunkStream, coder->GetEncoding() == 3 ? 15 : 18,
                     static_cast<uint32_t>(m_messageStreamId));
}

bool CRTMP::SendVideoSequenceHeader()
{
    int32_t videoIndex = -1;
    int32_t audioIndex = -1;
    SelectStreams(m_streamsInfo, &videoIndex, &audioIndex);
    if (videoIndex < 0)
        return true;
    SContentVideoStream* v = m_streamsInfo->GetVideoStream(static_cast<uint32_t>(videoIndex));
    const uint32_t length = 5 + v->extradataSize;
    uint8_t* message = static_cast<uint8_t*>(TrackedNewArrayNothrow(12 + length, TAVO_HERE));
    if (message == nullptr)
        return false;
    PutHeader(message, kVideoChunkStream, length, 9, static_cast<uint32_t>(m_messageStreamId));
    memcpy(message + 12, kAvcSequenceTag, sizeof(kAvcSequenceTag));
    memcpy(message + 17, v->extradata, v->extradataSize);
    const bool queued = QueueMessage(message, 12, length, nullptr);
    TrackedDeleteArray(message, TAVO_HERE);
    return queued;
}

bool CRTMP::SendAudioSequenceHeader()
{
    int32_t videoIndex = -1;
    int32_t audioIndex = -1;
    SelectStreams(m_streamsInfo, &videoIndex, &audioIndex);
    if (audioIndex < 0)
        return true;
    SContentAudioStream* a = m_streamsInfo->GetAudioStream(static_cast<uint32_t>(audioIndex));
    if (a->codec != 1 || a->extradataSize == 0)
        return true;
    const uint32_t length = 2 + a->extradataSize;
    uint8_t* message = static_cast<uint8_t*>(TrackedNewArrayNothrow(12 + length, TAVO_HERE));
    if (message == nullptr)
        return false;
    PutHeader(message, kAudioChunkStream, length, 8, static_cast<uint32_t>(m_messageStreamId));
    message[12] = AudioTagByte(*a);
    message[13] = 0;
    memcpy(message + 14, a->extradata, a->extradataSize);
    const bool queued = QueueMessage(message, 12, length, nullptr);
    TrackedDeleteArray(message, TAVO_HERE);
    return queued;
}

// Play start (server, with "|RtmpSampleAccess") and publish (client): the
// messages that precede the media.
bool CRTMP::SendStreamHeaders(bool sampleAccess)
{
    if (m_streamsInfo == nullptr)
        return false;
    return SendDataTrackAnnouncement() && (!sampleAccess || SendSampleAccess()) && SendOnMetaData() &&
           SendVideoSequenceHeader() && SendAudioSequenceHeader();
}

// ---- the media writer ----

bool CRTMP::InitWriter()
{
    if (m_streamsInfo == nullptr)
        return false;
    const bool external = m_outputBuffer != nullptr;
    if (external == (m_writeAllocator != nullptr) || (external && m_outputBufferSize < kMinWriteBuffer))
        return false;
    SRtmpMediaWriter* w = TrackedConstruct<SRtmpMediaWriter>(TAVO_HERE);
    if (w == nullptr)
        return false;
    SelectStreams(m_streamsInfo, &w->videoIndex, &w->audioIndex);
    w->videoUsable = w->videoIndex >= 0;
    w->waitKey = w->videoUsable;
    if (w->audioIndex >= 0)
    {
        SContentAudioStream* a = m_streamsInfo->GetAudioStream(static_cast<uint32_t>(w->audioIndex));
        w->audioTag[0] = AudioTagByte(*a);
        w->audioTag[1] = 1;
        if (a->codec == 1)
            w->audioTagLength = 2;
        else if (a->codec == 3 || a->codec == 4)
            w->audioTagLength = 1;
        else
            MediaStrongAssertFailed("audio kind AAC or PCM", kRtmpSourcePath, 9184);
    }
    m_writer = w;
    return true;
}

void CRTMP::NoteSeek()
{
    if (m_writer != nullptr)
        m_writer->seekAsked = true;
}

void CRTMP::DestroyWriter()
{
    if (m_writer == nullptr)
        return;
    DropMessages();
    TrackedDestroy(m_writer, TAVO_HERE);
    m_writer = nullptr;
}

// Writes the message in progress from where it stands into dst, and the
// one that follows it; answers the bytes written. The message ends when
// every body byte is out.
uint32_t CRTMP::EmitMessage(uint8_t* dst, uint32_t room)
{
    SRtmpMediaWriter& w = *m_writer;
    uint32_t written = 0;
    while (written < room && w.writing)
    {
        SRtmpOutMessage& m = w.message;
        if (w.inHeader)
        {
            const uint8_t* header = w.inContinuation ? m.continuation : m.header;
            const uint32_t length = w.inContinuation ? m.continuationLength : m.headerLength;
            uint32_t n = length - w.headerPosition;
            if (n > room - written)
                n = room - written;
            memcpy(dst + written, header + w.headerPosition, n);
            written += n;
            w.headerPosition += n;
            if (w.headerPosition == length)
                w.inHeader = false;
            continue;
        }
        if (w.bodyPosition == m.bodyLength)
        {
            if (!StartNextMessage())
                break;
            continue;
        }
        if (w.bodyPosition > 0 && w.bodyPosition % kAnnouncedChunkSize == 0 && !w.inContinuation)
        {
            w.inHeader = true;
            w.inContinuation = true;
            w.headerPosition = 0;
            continue;
        }
        // Body bytes: the continuation header of the next boundary is still due.
        w.inContinuation = false;
        const uint32_t chunkEnd = (w.bodyPosition / kAnnouncedChunkSize + 1) * kAnnouncedChunkSize;
        uint32_t n = (chunkEnd < m.bodyLength ? chunkEnd : m.bodyLength) - w.bodyPosition;
        if (w.bodyPosition < m.tagLength && n > m.tagLength - w.bodyPosition)
            n = m.tagLength - w.bodyPosition;
        if (n > room - written)
            n = room - written;
        const uint8_t* from = w.bodyPosition < m.tagLength ? m.tag + w.bodyPosition
                                                           : m.payload.m_cursor + (w.bodyPosition - m.tagLength);
        memcpy(dst + written, from, n);
        written += n;
        w.bodyPosition += n;
    }
    if (w.writing && !w.inHeader && w.bodyPosition == w.message.bodyLength)
        StartNextMessage();
    return written;
}

// The message in progress is out: the one that follows it begins, or the
// writing ends. False when it ended.
bool CRTMP::StartNextMessage()
{
    SRtmpMediaWriter& w = *m_writer;
    w.message.payload.Release();
    if (!w.hasNext)
    {
        w.writing = false;
        return false;
    }
    w.message = w.next;
    w.next.payload = CBuffer();
    w.hasNext = false;
    w.inHeader = true;
    w.inContinuation = false;
    w.headerPosition = 0;
    w.bodyPosition = 0;
    return true;
}

void CRTMP::DropMessages()
{
    SRtmpMediaWriter& w = *m_writer;
    w.message.payload.Release();
    w.next.payload.Release();
    w.hasNext = false;
    w.writing = false;
}

CResult CRTMP::ContinueMessage()
{
    SRtmpMediaWriter& w = *m_writer;
    CResult result;
    if (m_outputBuffer != nullptr)
    {
        const uint32_t n = EmitMessage(static_cast<uint8_t*>(m_outputBuffer), m_outputBufferSize);
        // 3: the message goes on with the next call (a flush chunk).
        result.m_code = w.writing ? 3 : 0;
        result.m_buffer.InitExternal(m_outputBuffer, n, DoNotFree, 0);
        return result;
    }
    const uint32_t total =
        MessageBytes(w.message, kAnnouncedChunkSize) + (w.hasNext ? MessageBytes(w.next, kAnnouncedChunkSize) : 0);
    CBuffer out;
    if (m_writeAllocator->AllocBuffer(total, out) == 0 || out.m_cursor == nullptr)
    {
        DropMessages();
        return NotSupported();
    }
    out.m_size = EmitMessage(out.m_cursor, total);
    result.InitBuffer(0, out);
    return result;
}

// The AVC sequence header of the configuration a key frame opens: made from
// the description the frame carries, or, without one, from the SPS and PPS
// in front of its units. Set as the writer's message, the frame's own
// following it. False, with a line, when neither gives one.
bool CRTMP::LeadWithSequenceHeader(const SMediaChunk& chunk, uint32_t time)
{
    SRtmpMediaWriter& w = *m_writer;
    CBuffer record = NewVideoConfigRecord(chunk);
    if (record.m_data == nullptr)
    {
        RtmpError(9150, "No sequence header for the new configuration of video stream %u: the key frame goes "
                        "without one\r\n",
                  chunk.m_trackIndex);
        return false;
    }
    w.next = w.message;
    w.hasNext = true;
    SRtmpOutMessage& header = w.message;
    memcpy(header.tag, kAvcSequenceTag, sizeof(kAvcSequenceTag));
    header.tagLength = sizeof(kAvcSequenceTag);
    header.payload = record;
    PrepareMessage(header, kVideoChunkStream, 9, time, static_cast<uint32_t>(m_messageStreamId));
    return true;
}

CResult CRTMP::write(SMediaChunk& chunk)
{
    CResult idle;
    idle.InitCode(EResult::kNothing);
    const bool sending = m_isServer ? m_streamMode == 2 : m_publishing;
    const bool channel = chunk.m_kind == MEDIA_CHUNK_DATA_CHANNEL;
    // A receiving connection sends its peer data channel messages only.
    if (!(sending && m_state == RTMP_STATE_SENDING) && !(channel && m_state == RTMP_STATE_RECEIVING))
    {
        chunk.m_buffer.Release();
        return idle;
    }
    if (m_writer == nullptr && !InitWriter())
    {
        chunk.m_buffer.Release();
        return NotSupported();
    }
    // Sending media: the command areas wait until a request comes.
    ReleaseAreas();
    SRtmpMediaWriter& w = *m_writer;
    if (w.writing)
    {
        chunk.m_buffer.Release();
        return ContinueMessage();
    }
    const bool video = chunk.m_kind == MEDIA_CHUNK_VIDEO && w.videoUsable &&
                       static_cast<int32_t>(chunk.m_trackIndex) == w.videoIndex;
    const bool audio = chunk.m_kind == MEDIA_CHUNK_AUDIO && w.audioTagLength > 0 &&
                       static_cast<int32_t>(chunk.m_trackIndex) == w.audioIndex;
    int32_t track = -1;
    if (chunk.m_kind == MEDIA_CHUNK_DATA_TRACK || chunk.m_kind == MEDIA_CHUNK_DATA_TRACK2)
        for (uint32_t i = 0; i < m_dataTrackCount && track < 0; ++i)
            if (m_dataTracks[i].streamIndex == static_cast<int32_t>(chunk.m_trackIndex))
                track = static_cast<int32_t>(i);
    const bool key = (chunk.m_flags & SMediaChunk::kFlagKeyFrame) != 0;
    // The first audio or video chunk after a seek request tells whether the
    // server carried it out to a position before the first chunk written
    // (a file played from a start the host set): the player's clock then
    // starts anew from it, as from a first chunk, rather than everything up
    // to the old start being left out. A seek the server refused (a live
    // stream) or one to a later position keeps the player's clock.
    if ((video || audio) && w.seekAsked)
    {
        w.seekAsked = false;
        if (w.haveFirst && chunk.m_decodeTimeMs < w.firstTime)
            w.haveFirst = false;
    }
    // Audio or video decoded before the first chunk written has no time on
    // the player's clock, which starts there: it is left out, so that the
    // player's times rise from its first packet.
    const bool beforeFirst = (video || audio) && w.haveFirst && chunk.m_decodeTimeMs < w.firstTime;
    if ((!video && !audio && !channel && track < 0) || (video && w.waitKey && !key) || beforeFirst)
    {
        chunk.m_buffer.Release();
        return idle;
    }
    if (video)
        w.waitKey = false;
    if (!w.haveFirst)
    {
        w.haveFirst = true;
        w.firstTime = chunk.m_decodeTimeMs;
    }
    // A data chunk decoded before the first one written gets time 0 rather
    // than a time near 2^32.
    const int64_t relative = chunk.m_decodeTimeMs - w.firstTime;
    const uint32_t time = relative > 0 ? static_cast<uint32_t>(relative) : 0;
    const bool newConfig = video && key && (chunk.m_flags & SMediaChunk::kFlagNewConfig) != 0;

    SRtmpOutMessage& m = w.message;
    m.payload = chunk.m_buffer;
    if (!newConfig)
        chunk.m_buffer = CBuffer();
    if (video)
    {
        const int64_t offset = chunk.m_timestampMs - chunk.m_decodeTimeMs;
        const uint32_t ct = static_cast<uint32_t>(static_cast<int32_t>(offset)) & 0xFFFFFF;
        m.tag[0] = key ? 0x17 : 0x27;
        m.tag[1] = 1;
        m.tag[2] = static_cast<uint8_t>(ct >> 16);
        m.tag[3] = static_cast<uint8_t>(ct >> 8);
        m.tag[4] = static_cast<uint8_t>(ct);
        m.tagLength = 5;
    }
    else if (audio)
    {
        memcpy(m.tag, w.audioTag, sizeof(w.audioTag));
        m.tagLength = w.audioTagLength;
    }
    else
    {
        PutDataChannelPrefix(m.tag, m.payload.m_size, channel ? 1 : m_dataTracks[track].kind,
                             channel ? 0xFFFF : static_cast<uint16_t>(track));
        m.tagLength = 14;
    }
    const uint8_t csid = video ? kVideoChunkStream
                               : audio ? kAudioChunkStream : channel ? kChannelChunkStream : kDataChunkStream;
    const uint8_t typeId = video ? 9 : audio ? 8 : 15;
    PrepareMessage(m, csid, typeId, time, static_cast<uint32_t>(m_messageStreamId));
    // A key frame that opens a new decoder configuration goes behind its
    // sequence header, as from an encoder that changed its configuration: a
    // server that passes the stream on describes it by the newest header.
    if (newConfig)
    {
        LeadWithSequenceHeader(chunk, time);
        chunk.m_buffer = CBuffer();
    }
    w.writing = true;
    w.inHeader = true;
    w.inContinuation = false;
    w.headerPosition = 0;
    w.bodyPosition = 0;
    return ContinueMessage();
}
