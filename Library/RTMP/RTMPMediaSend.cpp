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
    // The message in progress
    bool writing;
    uint8_t header[16];
    uint32_t headerLength;
    uint8_t continuation[5];
    uint32_t continuationLength;
    uint8_t tag[14];
    uint32_t tagLength;
    CBuffer payload;
    uint32_t bodyLength;
    uint32_t bodyPosition;
    uint32_t headerPosition; // bytes of the current header written
    bool inHeader;
    bool inContinuation;
};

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
    const uint8_t tag[5] = {0x17, 0, 0, 0, 0};
    memcpy(message + 12, tag, sizeof(tag));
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
    m_writer->payload.Release();
    TrackedDestroy(m_writer, TAVO_HERE);
    m_writer = nullptr;
}

// Writes the message in progress from where it stands into dst; answers the
// bytes written. The message ends when every body byte is out.
uint32_t CRTMP::EmitMessage(uint8_t* dst, uint32_t room)
{
    SRtmpMediaWriter& w = *m_writer;
    uint32_t written = 0;
    while (written < room && w.writing)
    {
        if (w.inHeader)
        {
            const uint8_t* header = w.inContinuation ? w.continuation : w.header;
            const uint32_t length = w.inContinuation ? w.continuationLength : w.headerLength;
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
        if (w.bodyPosition == w.bodyLength)
        {
            w.writing = false;
            break;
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
        uint32_t n = (chunkEnd < w.bodyLength ? chunkEnd : w.bodyLength) - w.bodyPosition;
        if (w.bodyPosition < w.tagLength && n > w.tagLength - w.bodyPosition)
            n = w.tagLength - w.bodyPosition;
        if (n > room - written)
            n = room - written;
        const uint8_t* from = w.bodyPosition < w.tagLength ? w.tag + w.bodyPosition
                                                           : w.payload.m_cursor + (w.bodyPosition - w.tagLength);
        memcpy(dst + written, from, n);
        written += n;
        w.bodyPosition += n;
    }
    if (w.writing && !w.inHeader && w.bodyPosition == w.bodyLength)
        w.writing = false;
    if (!w.writing)
        w.payload.Release();
    return written;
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
    const uint32_t chunks = w.bodyLength == 0 ? 1 : (w.bodyLength - 1) / kAnnouncedChunkSize + 1;
    const uint32_t total = w.headerLength + w.bodyLength + (chunks - 1) * w.continuationLength;
    CBuffer out;
    if (m_writeAllocator->AllocBuffer(total, out) == 0 || out.m_cursor == nullptr)
    {
        w.payload.Release();
        w.writing = false;
        return NotSupported();
    }
    out.m_size = EmitMessage(out.m_cursor, total);
    result.InitBuffer(0, out);
    return result;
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
    const bool extended = time >= kExtendedTime;

    w.payload = chunk.m_buffer;
    chunk.m_buffer = CBuffer();
    if (video)
    {
        const int64_t offset = chunk.m_timestampMs - chunk.m_decodeTimeMs;
        const uint32_t ct = static_cast<uint32_t>(static_cast<int32_t>(offset)) & 0xFFFFFF;
        w.tag[0] = key ? 0x17 : 0x27;
        w.tag[1] = 1;
        w.tag[2] = static_cast<uint8_t>(ct >> 16);
        w.tag[3] = static_cast<uint8_t>(ct >> 8);
        w.tag[4] = static_cast<uint8_t>(ct);
        w.tagLength = 5;
    }
    else if (audio)
    {
        memcpy(w.tag, w.audioTag, sizeof(w.audioTag));
        w.tagLength = w.audioTagLength;
    }
    else
    {
        PutDataChannelPrefix(w.tag, w.payload.m_size, channel ? 1 : m_dataTracks[track].kind,
                             channel ? 0xFFFF : static_cast<uint16_t>(track));
        w.tagLength = 14;
    }
    const uint8_t csid = video ? kVideoChunkStream
                               : audio ? kAudioChunkStream : channel ? kChannelChunkStream : kDataChunkStream;
    const uint8_t typeId = video ? 9 : audio ? 8 : 15;
    w.bodyLength = w.tagLength + w.payload.m_size;
    PutHeader(w.header, csid, w.bodyLength, typeId, static_cast<uint32_t>(m_messageStreamId));
    const uint32_t field = extended ? kExtendedTime : time;
    w.header[1] = static_cast<uint8_t>(field >> 16);
    w.header[2] = static_cast<uint8_t>(field >> 8);
    w.header[3] = static_cast<uint8_t>(field);
    w.headerLength = 12;
    w.continuation[0] = static_cast<uint8_t>(0xC0 | csid);
    w.continuationLength = 1;
    if (extended)
    {
        const uint8_t stamp[4] = {static_cast<uint8_t>(time >> 24), static_cast<uint8_t>(time >> 16),
                                  static_cast<uint8_t>(time >> 8), static_cast<uint8_t>(time)};
        memcpy(w.header + 12, stamp, 4);
        memcpy(w.continuation + 1, stamp, 4);
        w.headerLength = 16;
        w.continuationLength = 5;
    }
    w.writing = true;
    w.inHeader = true;
    w.inContinuation = false;
    w.headerPosition = 0;
    w.bodyPosition = 0;
    return ContinueMessage();
}
