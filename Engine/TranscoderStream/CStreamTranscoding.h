#pragma once
// CStreamTranscoding: the stream I/O object of one live transcoding session.
// It reads a published stream as one of its readers, passes the video
// chunks through its session link to the transcoder service, takes the
// transcoded video back and delivers it, merged by time with the untouched
// audio, as the source of a new published stream under the output names.
//
// References: the creator holds the first (the running one, dropped by the
// close steps); the session link, the source stream record and the output
// table are one reference each. The link is detached at close, which ends
// the session at the service.
#include <cstdint>
#include <deque>

#include "Engine/StreamIO/CCustomSource.h"
#include "Engine/StreamIO/CStreamIO.h"
#include "Engine/Transcoder/CTranscoderSessionLink.h"

class CMediaContentInfoSource;
class CMediaStream;

class CStreamTranscoding : public CStreamIO, public ITranscoderLinkStream {
public:
    // The container of the output: it demultiplexes nothing, it only holds
    // the output stream table.
    class CSTMediaContainer : public CCustomSource::CCustomSourceMediaContainer {};

    explicit CStreamTranscoding(IStreamServer* server);
    ~CStreamTranscoding() override;

    // Binds the link (one reference taken), builds the output table from the
    // source's table and the service's output configuration, and keeps the
    // source stream (one reference taken). false on failure (nothing kept).
    bool Setup(uint32_t requestId, SServerStreamInfo* record, int64_t virtualFd, CTranscoderSessionLink* link,
               CMediaStream* source, IMediaContentInfo* sourceInfo, int32_t videoIndex, int32_t audioIndex,
               const uint8_t* outputConfig, uint32_t outputConfigLength, uint32_t width, uint32_t height,
               const char* outApplication, const char* outStream);

    CResult OnEvent(int eventKind, const SEventData* data) override;
    void WakeStream(int event) override { Schedule(event, nullptr); }

    IMediaContentInfo* GetOutputInfo() const;
    // Output stream per source stream: -1 not carried, 0 video, 1 audio.
    int32_t GetTrackMap(uint32_t sourceIndex) const;

private:
    void Start();
    void Close();
    CResult RunReading();
    bool OfferVideo(SMediaChunk* chunk);
    void QueueAudio(SMediaChunk* chunk);
    // Delivers merged output; false when delivery stopped (flow control).
    bool DeliverOutput(bool ending);
    bool Deliver(SMediaChunk*& chunk);
    void PostStartResult(int64_t value);

    CTranscoderSessionLink* m_link = nullptr;
    uint32_t m_requestId = 0;
    CMediaStream* m_source = nullptr;
    bool m_readerAdded = false;
    CMediaContentInfoSource* m_outputInfo = nullptr;
    int32_t m_videoIndex = -1;
    int32_t m_audioIndex = -1;
    int32_t m_trackMap[10];
    char* m_application = nullptr;
    char* m_streamName = nullptr;
    bool m_closing = false;
    bool m_startPosted = false;
    bool m_detached = false;
    SMediaChunk* m_heldInput = nullptr;   // a video chunk the link did not take yet
    SMediaChunk* m_video = nullptr;       // the next transcoded chunk to deliver
    std::deque<SMediaChunk*> m_audio;     // audio waiting for the video around it
    int64_t m_audioQueuedMs = 0;
    int64_t m_lastAudioMs = 0;
    bool m_audioSeen = false;
    int64_t m_maxChunkMs = 1250;
    int64_t m_maxAudioMs = 10000;
};
