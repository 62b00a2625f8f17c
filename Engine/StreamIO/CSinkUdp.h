#pragma once
// CSinkUdp: the stream I/O object of an RTP sink over UDP. Its file sends
// video RTP to the destination port P; it opens video RTCP on P+1 and, when
// the stream has audio, audio RTP on A and audio RTCP on A+1, where A is the
// audio port given at the open (an RTSP player's track-2 SETUP), else P+2.
// Each run sends at most udpBufferSize bytes and then pauses for
// udpBufferOverrunDelayMs.
#include "Engine/StreamIO/CStreamIO.h"

class CUdpFile;

// Destination index of a container output (CResult::m_extra of write).
enum : uint32_t {
    UDP_SINK_VIDEO_RTP = 0,
    UDP_SINK_AUDIO_RTP = 1,
    UDP_SINK_VIDEO_RTCP = 2,
    UDP_SINK_AUDIO_RTCP = 3,
};

// Final-output codes the sink asks of its container for the RTCP files.
enum : int32_t {
    UDP_SINK_CLOSE_VIDEO_RTCP = 5,
    UDP_SINK_CLOSE_AUDIO_RTCP = 6,
};

class CSinkUdp : public CStreamIO {
public:
    explicit CSinkUdp(IStreamServer* server);
    ~CSinkUdp() override;

    // localPort (1 or more): a UDP file bound to 127.0.0.1 there, drained and
    // ignored. audioPort (1 or more): the first audio port; else the file's
    // port + 2. False when the binding fails.
    bool Open(SServerStreamInfo* info, CFile* file, CMediaContainer* container, uint32_t containerId,
              int32_t localPort, int32_t audioPort = 0);
    CResult OnEvent(int eventKind, const SEventData* data) override;

private:
    CResult WriteStep();
    void Send(uint32_t index, CBuffer bytes);
    void CloseFirst();
    void CloseSecond();
    static void DropFile(CUdpFile*& file);

    CUdpFile* m_audioRtp;
    CUdpFile* m_videoRtcp;
    CUdpFile* m_audioRtcp;
    CUdpFile* m_local;
    int32_t m_localPort;
    bool m_closing;
    // Failed or at its end: nothing more is written while the close is on its way.
    bool m_ended;
    // The container has more output of the chunk it was given last.
    bool m_hold;
};
