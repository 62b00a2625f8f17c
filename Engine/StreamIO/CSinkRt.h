#pragma once
// CSinkRt: the stream I/O object that carries a published stream to one
// player over its TCP or TLS connection (or pushes it out for the client
// containers). It reads the player's requests once the connection is
// reported readable (or its timer fires) while it holds bytes, takes chunks from its input queue, lets the container turn them
// into bytes and writes them, keeping what the socket does not take.
//
// The mux buffer (rtmpMuxBufferSize) is lent to the container for one run
// at a time: each worker thread keeps one, so a sink holds no buffer of its
// own between runs. The bytes of every chunk written in a run gather in it
// and go out in one write when it is full and when the run ends; what the
// socket does not take is copied into a buffer the sink owns, which goes
// out first in the next run.
#include "Engine/StreamIO/CStreamIO.h"

class CSinkRt : public CStreamIO {
public:
    explicit CSinkRt(IStreamServer* server);
    ~CSinkRt() override;

    // False without a container or when the mux buffer cannot be had.
    bool Open(SServerStreamInfo* info, CFile* file, CMediaContainer* container, uint32_t containerId);
    CResult OnEvent(int eventKind, const SEventData* data) override;

private:
    CResult WriteStep();
    CResult WriteRun();
    // Writes the gathered mux bytes; false when some wait for the socket.
    bool FlushMux();
    // Lends the rest of the mux buffer to the container.
    void OfferMuxRoom();
    // Copies output still pointing into the mux buffer into a buffer of the
    // sink's own; false when that cannot be had.
    bool KeepPendingOutput();
    // Puts bytes behind the output left unwritten (the sink's own by then).
    bool AppendPendingOutput(CBuffer& bytes);
    // False when the sink failed; sets stop when output waits.
    bool ReadRequests(bool& stop);
    // False while reply bytes wait for the socket.
    bool WriteReplies();
    void OnCommand(SContainerEvent* command);
    void OnPlayerRequest(CBuffer& record);
    void CloseFirst();
    void CloseSecond();
    // The source left and everything went out: the write side is shut, so
    // that the player gets its end behind the last byte the socket holds,
    // and the sink stays until the player hangs up (or kLingerLimitMs has
    // passed), dropping what the player sends meanwhile.
    void EndAfterPeer();
    void DropPeerBytes();

    bool m_hold;
    bool m_closing;
    bool m_requestPending;
    bool m_paused;
    // A player's command answered: the current reply goes out first, then
    // the next one; the sink closes once a closing reply has gone out.
    bool m_closeAfterReply;
    // The peer is read on in the next run: this one stopped before it held
    // nothing more.
    bool m_readMore;
    // Waiting for the player's hang-up (EndAfterPeer), until m_lingerEndMs.
    bool m_lingering;
    uint64_t m_lingerEndMs;
    CBuffer m_currentReply;
    CBuffer m_nextReply;
    // The worker thread's mux buffer while a run holds it, else null; the
    // bytes gathered in it so far.
    uint8_t* m_muxBuffer;
    uint32_t m_muxBufferSize;
    uint32_t m_muxUsed;
};

