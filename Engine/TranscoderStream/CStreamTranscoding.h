#pragma once
// CStreamTranscoding: the stream I/O object of one transcoding session.
// It passes the video chunks of its input through its session link to the
// transcoder service, takes the transcoded video back and delivers it,
// merged by time with the untouched audio. Live role: it reads a published
// stream as one of its readers and is the source of a new published stream
// under the output names. VOD role: it sits between the file playback of
// one client and that client's sink; the end marker of a file or segment
// waits until the session has been flushed, and a new play position ends
// the session's work before the playback goes on.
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

    // VOD role: the client's container id (mode 3 for the HTTP VOD sinks)
    // decides how end markers and read positions are handled. The stream is
    // attached to the client's private record by the opener's hand-over.
    bool SetupVod(CTranscoderSessionLink* link, IMediaContentInfo* sourceInfo, int32_t videoIndex,
                  int32_t audioIndex, const uint8_t* outputConfig, uint32_t outputConfigLength, uint32_t width,
                  uint32_t height, uint32_t containerId);

    CResult OnEvent(int eventKind, const SEventData* data) override;
    bool AttachToStream(CMediaStream* stream, int32_t direction) override;
    void OnNoConsumers() override;
    void WakeStream(int event) override { Schedule(event, nullptr); }
    // For an HLS or DASH VOD client the output answers one request at a
    // time, each beginning where the request does: its consumer waits for
    // no key frame (a header request carries no picture at all).
    bool IsRequestDriven() const override { return m_vod && m_vodSink; }

    IMediaContentInfo* GetOutputInfo() const;
    // Output stream per source stream: -1 not carried, 0 video, 1 audio.
    int32_t GetTrackMap(uint32_t sourceIndex) const;

private:
    // The output table from the source's table and the service's output
    // configuration; binds the link. false (nothing kept) on failure.
    bool BuildOutput(CTranscoderSessionLink* link, IMediaContentInfo* sourceInfo, int32_t videoIndex,
                     int32_t audioIndex, const uint8_t* outputConfig, uint32_t outputConfigLength, uint32_t width,
                     uint32_t height);
    // VOD role: an end marker read; false when reading stops for its flush.
    bool OnEndMarker(SMediaChunk* chunk);
    // VOD role: the held marker goes out once the flush is answered and
    // everything before it has been delivered; false while it waits.
    bool DeliverMarker();
    void ReadVodPosition(const SMediaChunk& chunk);
    void OnVodControl();
    void OnVodEnded();
    void DropHeld();
    void Start();
    void Close();
    CResult RunReading();
    bool OfferVideo(SMediaChunk* chunk);
    // false when the VOD role holds the chunk (the audio queue is full).
    bool QueueAudio(SMediaChunk* chunk);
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
    // VOD role.
    bool m_vod = false;
    bool m_vodSink = false;            // the client is an HLS or DASH VOD sink
    uint32_t m_clientContainerId = 0;
    SMediaChunk* m_heldAudio = nullptr;
    SMediaChunk* m_marker = nullptr;   // an end marker waiting for its flush
    bool m_flushPending = false;
    bool m_flushAnswered = false;
    bool m_mediaSinceMarker = false;
    bool m_endWait = false;            // a control event waits for the session's end
    int64_t m_maxChunkMs = 1250;
    int64_t m_maxAudioMs = 10000;
};
