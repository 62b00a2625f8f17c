#pragma once
// CSinkRt: the stream I/O object that carries a published stream to one
// player over its TCP or TLS connection (or pushes it out for the client
// containers). It reads the player's requests while the connection holds
// bytes, takes chunks from its input queue, lets the container turn them
// into bytes and writes them, keeping what the socket does not take.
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
    // False when the sink failed; sets stop when output waits.
    bool ReadRequests(bool& stop);
    // False while reply bytes wait for the socket.
    bool WriteReplies();
    void OnCommand(SContainerEvent* command);
    void CloseFirst();
    void CloseSecond();

    bool m_hold;
    bool m_closing;
    bool m_requestPending;
    bool m_paused;
    // A player's command answered: the current reply goes out first, then
    // the next one; the sink closes once a closing reply has gone out.
    bool m_closeAfterReply;
    CBuffer m_currentReply;
    CBuffer m_nextReply;
    uint8_t* m_muxBuffer;
    uint32_t m_muxBufferSize;
};

