// CRTMP: the state handler rows, the message-class rows and the handlers of
// the states before a stream exists.
#include "Library/RTMP/RTMP.h"

// One handler per state, by role; open runs the role's row, readDemux the
// demultiplexing row. A state without a handler fails the connection.
const CRTMP::StateHandler CRTMP::kServerRow[RTMP_STATE_COUNT] = {
    &CRTMP::HandleInitialState,           // 0
    &CRTMP::HandleServerHandshakingState, // 1
    &CRTMP::HandleAwaitConnectState,      // 2
    &CRTMP::HandleInvalidState,           // 3
    &CRTMP::HandleInvalidState,           // 4
    &CRTMP::HandleInvalidState,           // 5
    &CRTMP::HandleInvalidState,           // 6
    &CRTMP::HandleInvalidState,           // 7
    &CRTMP::HandleInvalidState,           // 8
    &CRTMP::HandleInvalidState,           // 9
    &CRTMP::HandleInvalidState,           // 10
};

const CRTMP::StateHandler CRTMP::kClientRow[RTMP_STATE_COUNT] = {
    &CRTMP::HandleInitialState,         // 0
    &CRTMP::HandleOpenHandshakingState, // 1
    &CRTMP::HandleConnectResponse,      // 2
    &CRTMP::HandleInvalidState,         // 3
    &CRTMP::HandleInvalidState,         // 4
    &CRTMP::HandleInvalidState,         // 5
    &CRTMP::HandleInvalidState,         // 6
    &CRTMP::HandleInvalidState,         // 7
    &CRTMP::HandleInvalidState,         // 8
    &CRTMP::HandleInvalidState,         // 9
    &CRTMP::HandleInvalidState,         // 10
};

const CRTMP::StateHandler CRTMP::kDemuxRow[RTMP_STATE_COUNT] = {
    &CRTMP::HandleInvalidState, &CRTMP::HandleInvalidState, &CRTMP::HandleInvalidState, &CRTMP::HandleInvalidState,
    &CRTMP::HandleInvalidState, &CRTMP::HandleInvalidState, &CRTMP::HandleInvalidState, &CRTMP::HandleInvalidState,
    &CRTMP::HandleInvalidState, &CRTMP::HandleInvalidState, &CRTMP::HandleInvalidState,
};

// Row A, from the end of the handshake: commands are assembled, control is
// handled, media is refused and everything else dropped.
const CRTMP::ClassHandler CRTMP::kRowCommands[MSG_CLASS_COUNT] = {
    &CRTMP::DiscardMessage,        // data
    &CRTMP::RejectMessage,         // video
    &CRTMP::RejectMessage,         // audio
    &CRTMP::AssembleCommand,       // connection command
    &CRTMP::AssembleCommand,       // stream command
    &CRTMP::HandleProtocolControl, // protocol control
    &CRTMP::DiscardMessage,        // other
};

void CRTMP::HandleInitialState()
{
    m_hsStep = 255;
    m_hsTarget = nullptr;
    m_hsWanted = 0;
    m_hsCopied = 0;
    m_subState = 0;
    m_state = RTMP_STATE_HANDSHAKE;
}

void CRTMP::HandleInvalidState()
{
    m_ok = false;
}

int CRTMP::RejectMessage(uint32_t)
{
    m_ok = false;
    return 0;
}

void CRTMP::QueueControlIfPending()
{
    if (HasPendingControl())
        QueuePendingControl();
}

void CRTMP::HandleAwaitConnectState()
{
    QueueControlIfPending();
    while (m_ok && m_inLeft > 0 && m_state == RTMP_STATE_CONNECT)
    {
        ReadChunks();
        if (!m_ok)
            return;
        QueueControlIfPending();
        if (m_message.ready)
        {
            m_message.ready = false;
            if (m_message.kind == RTMP_MSG_COMMAND)
                DispatchCommand();
        }
    }
}

// Client, state 2: the server's answers to connect. Until they are read, the
// chunk layer runs and control messages are answered; commands are dropped.
void CRTMP::HandleConnectResponse()
{
    QueueControlIfPending();
    while (m_ok && m_inLeft > 0 && m_state == RTMP_STATE_CONNECT)
    {
        ReadChunks();
        if (!m_ok)
            return;
        QueueControlIfPending();
        m_message.ready = false;
    }
}
