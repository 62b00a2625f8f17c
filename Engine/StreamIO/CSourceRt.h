#pragma once
// CSourceRt: the stream I/O object of a live input over a connection or a
// device (a publisher of a protocol container, a camera). On start it joins
// the epoll set and tells the host that the stream is published; each
// readable event reads from its file, lets the container demultiplex the
// bytes into chunks, puts each on the source's timeline, puts them in time
// order across tracks and delivers them to its consumers; what waits for a
// lagging track is delivered when the source closes. Bytes its opener read
// past the dialogue are demultiplexed first.
#include "Engine/StreamIO/CLiveInterleaver.h"
#include "Engine/StreamIO/CLiveTimeline.h"
#include "Engine/StreamIO/CStreamIO.h"

class CRTSP;

class CSourceRt : public CStreamIO {
public:
    // What a closing source still reads of its publisher's bytes, at most.
    static const uint32_t kLastBytesLimit = 4u << 20;

    explicit CSourceRt(IStreamServer* server);
    ~CSourceRt() override;

    // False when the binding fails.
    bool Open(SServerStreamInfo* info, CFile* file, CMediaContainer* container, uint32_t containerId);
    // 0 by default, 3 when it rescheduled itself, 1 on failure.
    CResult OnEvent(int eventKind, const SEventData* data) override;

private:
    void Start();
    // The stream's audio and video tracks are waited for from the start.
    void ExpectTracks();
    CResult ReadAll();
    // The next received bytes: what was left over from before, else a read
    // of the connection (none when nothing waits). False without memory.
    bool ReadBytes(CBuffer& bytes);
    // Delivers what the interleaver lets out (all: everything it holds, at
    // the close); false when delivery stopped (the chunk then waits in
    // m_heldChunk).
    // nowMs: the daemon's monotonic clock (unused when all is set).
    bool DeliverOrdered(bool all, uint64_t nowMs);
    void Fail();
    void CloseNow();
    // The chunks the container makes of bytes (none: of what it holds),
    // into the ordering that delivers them.
    void DemuxAll(CBuffer bytes);
    // The chunks of a publisher that left: of its bytes not yet read and,
    // over RTSP, of what its receiver still held when its input ended.
    void TakeLastChunks();

    bool m_holdRead;
    bool m_closing;
    // A chunk whose delivery waits for delivery to resume.
    CResult m_heldChunk;
    // Keeps the chunks' times rising across the publisher's clock wraps.
    CLiveTimeline m_timeline;
    // Hands the chunks out in time order across tracks.
    CLiveInterleaver m_order;
};
