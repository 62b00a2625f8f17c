// The media opener's transcoded file playback (setVodTranscoding): the
// file's tracks for the client are chosen, the transcoder-service client is
// asked for a session, the dialogue waits for the session's link, and the
// transcoding stream built over it sits between the file and the client.
#include <vector>

#include "Engine/MediaOpener/CMediaOpener.h"
#include "Engine/MediaOpener/OpenerCloseReasons.h"
#include "Engine/MediaOpener/OpenerConstants.h"
#include "Engine/MemoryManagement/Prebuffer/CPrebuffer.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/StreamIO/CStreamIO.h"
#include "Engine/Transcoder/CTranscoderSessionLink.h"
#include "Library/MediaContainer/CMediaContainer.h"
#include "Library/MediaContentInfo/CStreamInfo.h"
#include "Library/MediaContainer/ContainerKinds.h"

namespace {

// The video codecs the client's container can carry.
bool AcceptsVideo(uint32_t containerId, uint32_t codec)
{
    if (ContainerKindOf(containerId).vod)
        return codec == VIDEO_CODEC_H264 || codec == VIDEO_CODEC_H265;
    return codec == VIDEO_CODEC_H264;
}

}  // namespace

using namespace opener;

bool CMediaOpener::SelectVodTracks(IMediaContentInfo* file, int32_t* video, int32_t* audio) const
{
    *video = -1;
    *audio = -1;
    const uint32_t count = file->GetStreamsNumber();
    const auto acceptedVideo = [&](int32_t index) {
        if (index < 0 || static_cast<uint32_t>(index) >= count ||
            file->GetStreamType(static_cast<uint32_t>(index)) != MEDIA_TYPE_VIDEO)
            return false;
        const SContentVideoStream* v = file->GetVideoStream(static_cast<uint32_t>(index));
        return v != nullptr && AcceptsVideo(m_containerId, v->codec);
    };
    if (acceptedVideo(m_vodVideoTrack)) {
        *video = m_vodVideoTrack;
    } else {
        // The largest picture, the first of equal ones.
        uint64_t largest = 0;
        for (uint32_t i = 0; i < count; i++) {
            if (!acceptedVideo(static_cast<int32_t>(i)))
                continue;
            const SContentVideoStream* v = file->GetVideoStream(i);
            const uint64_t area = static_cast<uint64_t>(v->width) * v->height;
            if (*video < 0 || area > largest) {
                *video = static_cast<int32_t>(i);
                largest = area;
            }
        }
    }
    if (m_vodAudioTrack >= 0 && static_cast<uint32_t>(m_vodAudioTrack) < count &&
        file->GetStreamType(static_cast<uint32_t>(m_vodAudioTrack)) == MEDIA_TYPE_AUDIO) {
        *audio = m_vodAudioTrack;
    } else {
        for (uint32_t i = 0; i < count && *audio < 0; i++) {
            const SContentAudioStream* a =
                file->GetStreamType(i) == MEDIA_TYPE_AUDIO ? file->GetAudioStream(i) : nullptr;
            if (a != nullptr && a->codec == AUDIO_CODEC_AAC)
                *audio = static_cast<int32_t>(i);
        }
    }
    return *video >= 0;
}

// The file is open and its streams prepared: with a session requested the
// opener waits for its link (true); otherwise the file plays as it is.
bool CMediaOpener::RequestTranscodedFile(CStreamIO* playback)
{
    CMediaContainer* source = playback->GetContainer();
    CStreamInfo* info = source != nullptr ? source->GetStreamInfo() : nullptr;
    IMediaContentInfo* file = info != nullptr ? ContentInfoOf(info) : nullptr;
    int32_t video = -1;
    int32_t audio = -1;
    const bool selected = file != nullptr && SelectVodTracks(file, &video, &audio);
    m_vodSelectedVideo = video;
    m_vodSelectedAudio = audio;
    // The link may come before the request returns.
    PalMutexLock(m_lock, PAL_WAIT_FOREVER);
    m_transcoderWait = selected;
    PalMutexUnlock(m_lock);
    const bool requested = selected && m_server->RequestVodTranscoding(m_vodTranscoding, m_vfd, m_application,
                                                                       m_streamName, file, video, audio,
                                                                       m_containerId);
    if (info != nullptr)
        info->Release();
    if (!requested) {
        PalMutexLock(m_lock, PAL_WAIT_FOREVER);
        m_transcoderWait = false;
        PalMutexUnlock(m_lock);
        LogPrint(g_accessLog, "No transcoder session for fd:%lld rfd:%lld, the file plays untranscoded",
                 (long long)m_vfd, (long long)m_rfd);
        return false;
    }
    return true;
}

bool CMediaOpener::SetTranscoderSessionLink(CTranscoderSessionLink* link)
{
    PalMutexLock(m_lock, PAL_WAIT_FOREVER);
    const bool taken = m_transcoderWait && !m_transcoderLinkArrived;
    if (taken) {
        if (link != nullptr)
            link->AddRef();
        m_transcoderLink = link;
        m_transcoderLinkArrived = true;
    }
    PalMutexUnlock(m_lock);
    if (taken)
        Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
    return taken;
}

// The link has come: the transcoding stream is built and the client's
// container learns the transcoded tracks; the dialogue goes on with the
// result that waited.
CResult CMediaOpener::CompleteTranscodedFile()
{
    CResult result;
    PalMutexLock(m_lock, PAL_WAIT_FOREVER);
    const bool arrived = m_transcoderLinkArrived;
    CTranscoderSessionLink* link = m_transcoderLink;
    if (arrived) {
        m_transcoderWait = false;
        m_transcoderLink = nullptr;
    }
    PalMutexUnlock(m_lock);
    if (!arrived) {
        result.InitCode(EResult::kNothing);
        return result;
    }
    CMediaContainer* source = m_input != nullptr ? m_input->GetContainer() : nullptr;
    CStreamInfo* info = source != nullptr ? source->GetStreamInfo() : nullptr;
    IMediaContentInfo* file = info != nullptr ? ContentInfoOf(info) : nullptr;
    CStreamIO* stream = link != nullptr && file != nullptr
                            ? m_server->CreateVodTranscodingStream(link, file, m_vodSelectedVideo,
                                                                   m_vodSelectedAudio, m_containerId)
                            : nullptr;
    if (info != nullptr)
        info->Release();
    if (link != nullptr)
        link->DropUnattached();  // the stream holds its own reference
    CStreamInfo* transcoded =
        stream != nullptr && stream->GetContainer() != nullptr ? stream->GetContainer()->GetStreamInfo() : nullptr;
    if (transcoded != nullptr && !PrepareTranscodedFile(source, transcoded)) {
        transcoded->Release();
        transcoded = nullptr;
    }
    if (transcoded == nullptr) {
        LogPrint(g_errorLog, "Can't transcode file fd:%lld rfd:%lld %s", (long long)m_vfd, (long long)m_rfd,
                 Text(m_vodFileName != nullptr ? m_vodFileName : m_streamName));
        if (stream != nullptr) {
            stream->Schedule(RUNNABLE_EVENT_END, nullptr);
            stream->Release();
        }
        m_savedResult.m_buffer.Release();
        m_savedResult = CResult();
        SetCloseReason(OPENER_REASON_FILE);
        result.InitCode(EResult::kFailed);
        return result;
    }
    m_transcodingStream = stream;
    CResult set = m_container->SetContentInfo(transcoded);
    set.m_buffer.Release();
    transcoded->Release();
    result = m_savedResult;
    m_savedResult = CResult();
    if (result.Code() == EResult::kNothing || result.Code() == EResult::kPending) {
        result.m_buffer.Release();
        return ReadAndOpen();
    }
    return result;
}

bool CMediaOpener::PrepareUntranscodedFile(CMediaContainer* source)
{
    CResult prepared = source->PrepareStreams(nullptr, nullptr, m_containerId);
    prepared.m_buffer.Release();
    return prepared.Code() == EResult::kOk;
}

// The transcoding stream's table holds its video first and its audio second
// (when it carries audio): each stream of the file maps to one of them or to
// none. The file's source reads for that table, and builds the segment list
// of an HLS or DASH VOD client into it, where the client's sink finds it.
bool CMediaOpener::PrepareTranscodedFile(CMediaContainer* source, CStreamInfo* transcoded)
{
    IMediaContentInfo* table = ContentInfoOf(transcoded);
    CStreamInfo* own = source != nullptr ? source->GetStreamInfo() : nullptr;
    IMediaContentInfo* file = own != nullptr ? ContentInfoOf(own) : nullptr;
    const uint32_t count = file != nullptr ? file->GetStreamsNumber() : 0;
    if (own != nullptr)
        own->Release();
    if (table == nullptr || count == 0)
        return false;
    const bool audio = table->GetStreamsNumber() > 1;
    std::vector<int32_t> map(count, -1);
    for (uint32_t i = 0; i < count; i++) {
        if (static_cast<int32_t>(i) == m_vodSelectedVideo)
            map[i] = 0;
        else if (audio && static_cast<int32_t>(i) == m_vodSelectedAudio)
            map[i] = 1;
    }
    CResult prepared = source->PrepareStreams(table, map.data(), m_containerId);
    prepared.m_buffer.Release();
    return prepared.Code() == EResult::kOk;
}

void CMediaOpener::ReleaseTranscoding()
{
    PalMutexLock(m_lock, PAL_WAIT_FOREVER);
    CTranscoderSessionLink* link = m_transcoderLink;
    m_transcoderLink = nullptr;
    m_transcoderWait = false;
    m_transcoderLinkArrived = true;  // a link that comes now is not taken
    PalMutexUnlock(m_lock);
    if (link != nullptr)
        link->DropUnattached();
    CStreamIO* stream = m_transcodingStream;
    m_transcodingStream = nullptr;
    if (stream != nullptr) {
        // Not handed over: it ends with its close sequence.
        stream->Schedule(RUNNABLE_EVENT_END, nullptr);
        stream->Release();
    }
}
