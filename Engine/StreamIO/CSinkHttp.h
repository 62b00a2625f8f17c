#pragma once
// CSinkHttp: the stream I/O object of an HLS or DASH player. Its file is the
// virtual file of the HTTP front end: reads give the player's requests,
// writes queue the responses. It takes chunks from its input queue and lets
// the container turn them into segments and playlists.
#include "Engine/StreamIO/CStreamIO.h"

struct SContainerEvent;

class CSinkHttp : public CStreamIO {
public:
    explicit CSinkHttp(IStreamServer* server);
    ~CSinkHttp() override;

    bool Open(SServerStreamInfo* info, CFile* file, CMediaContainer* container, uint32_t containerId);
    CResult OnEvent(int eventKind, const SEventData* data) override;

private:
    CResult WriteStep();
    // Answers the run's result code so far (0 to go on).
    int32_t ReadRequests();
    int32_t WriteChunks();
    // Hands the container's answer to the request just given out through
    // an empty chunk; answers the run's result code so far.
    int32_t HandOutAnswer();
    // Offers a control event of the container to the stream; true when the
    // stream took it.
    bool PostCommand(SContainerEvent* command);
    void CloseFirst();
    void CloseSecond();

    bool m_firstRequestPending;
    // A control event went to the source; its answer comes with a chunk.
    bool m_answerAwaited;
    bool m_closing;
    // The container reported the end of the stream: nothing more is written
    // while the close is on its way.
    bool m_ended;
};
