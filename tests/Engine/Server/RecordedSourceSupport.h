// The live source the recording tests publish on the real server: a test
// stream I/O whose container's table holds an H.264 track (with its
// configuration) and an AAC track, or the AAC track alone, fed chunks of
// synthetic times.
#pragma once

#include <cstdint>
#include <cstring>

#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/MediaStream/MediaTestObjects.h"
#include "Engine/Server/ServerFixture.h"

namespace recording_test {

inline const uint8_t kAvcRecord[] = {1, 66, 0xC0, 30, 0xFF, 0xE1, 0, 4, 0x67, 66, 0xC0, 30, 1, 0, 4, 0x68, 0xCE, 0x38, 0x80};
inline const uint8_t kAacConfig[] = {0x12, 0x10};

// The table of the test source: an H.264 track of width x height (with its
// configuration) and an AAC track, or the AAC track alone.
inline CStreamInfo* RecordedTable(int width, int height, bool audioOnly)
{
    CMediaContentInfoSource* table = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
    SContentH264Stream video{};
    video.mediaType = MEDIA_TYPE_VIDEO;
    video.codec = VIDEO_CODEC_H264;
    video.width = width;
    video.height = height;
    video.extradata = const_cast<uint8_t*>(kAvcRecord);
    video.extradataSize = sizeof(kAvcRecord);
    SContentAudioStream audio{};
    audio.mediaType = MEDIA_TYPE_AUDIO;
    audio.codec = AUDIO_CODEC_AAC;
    audio.sampleRate = 44100;
    audio.channels = 2;
    audio.sampleSize = 16;
    audio.extradata = const_cast<uint8_t*>(kAacConfig);
    audio.extradataSize = sizeof(kAacConfig);
    if (!audioOnly)
        table->AddStream(video, true);
    table->AddStream(audio, true);
    return table;
}

class CRecordedSource : public CFakeContainer {
public:
    CRecordedSource() : CFakeContainer(CONTAINER_RTMP_SERVER) {}
    CStreamInfo* CreateStreamInfo() override { return RecordedTable(320, 240, s_audioOnly); }
    // The table of the next source created: the audio track alone.
    inline static bool s_audioOnly = false;
};

inline CMediaContainer* CreateRecordedSource(uint32_t)
{
    return TrackedConstruct<CRecordedSource>(TAVO_HERE);
}

struct SStep {
    char what;  // 'k' video key frame, 'p' video, 'a' audio
    int64_t dts;
};

// One published stream of the test source; each pointer holds a reference.
struct SPublished {
    CTestStreamIO* io = nullptr;
    CMediaStream* stream = nullptr;
    SServerStreamInfo* record = nullptr;
};

// Publishes a stream of the test source as live/name under vfd and rfd and
// registers it; false when the stream refuses the source (nothing is
// registered then).
inline bool PublishRecordedSource(CServer* server, int64_t vfd, int64_t rfd, const char* name, bool audioOnly,
                                  SPublished& out)
{
    CRecordedSource::s_audioOnly = audioOnly;
    out.io = TrackedConstruct<CTestStreamIO>(TAVO_HERE, server);
    out.io->Bind(nullptr, CreateMediaContainer(CONTAINER_RTMP_SERVER), nullptr, CONTAINER_RTMP_SERVER);
    out.io->AddRef();
    out.stream = TrackedConstruct<CMediaStream>(TAVO_HERE, server);
    out.stream->AddRef();
    if (!out.stream->SetSource(out.io, nullptr, nullptr, "live", name, 0, 0))
        return false;
    out.record = server->AllocServerStreamInfo();
    out.record->CreateMutex();
    out.record->vfd = vfd;
    out.record->rfd = rfd;
    out.record->kind = 1;
    out.record->stream = out.stream;
    out.record->application = SharedStringDup("live", TAVO_HERE);
    out.record->streamName = SharedStringDup(name, TAVO_HERE);
    server->RegisterStream(out.record);
    return true;
}

// Delivers one step of 24 bytes through the source; false when no buffer
// could be had for it. Audio chunks come flagged as key frames, as the RTMP
// container flags them.
inline bool DeliverStep(CServer* server, const SPublished& source, bool audioOnly, const SStep& step)
{
    SMediaChunk* chunk = server->AllocMediaChunk();
    if (source.stream->GetAllocator()->AllocBuffer(24, chunk->m_buffer) == 0)
        return false;
    memset(chunk->m_buffer.m_cursor, step.what, 24);
    const bool audio = step.what == 'a';
    chunk->m_kind = audio ? MEDIA_CHUNK_AUDIO : MEDIA_CHUNK_VIDEO;
    chunk->m_mediaType = audio ? MEDIA_TYPE_AUDIO : MEDIA_TYPE_VIDEO;
    chunk->m_trackIndex = audio && !audioOnly ? 1 : 0;
    chunk->m_timestampMs = chunk->m_decodeTimeMs = step.dts;
    chunk->m_flags = step.what == 'p' ? 0 : SMediaChunk::kFlagKeyFrame;
    CResult result;
    MediaChunkResultInit(result, 0, chunk);
    source.io->DeliverChunk(result);
    result.m_buffer.Release();
    return true;
}

}  // namespace recording_test
