// CRTMP: the state handler rows, the message-class rows and the handlers of
// the states before a stream exists.
#include "Library/RTMP/RTMP.h"

#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/MediaContentInfo/CStreamInfo.h"

// One handler per state, by role; open runs the role's row, readDemux the
// demultiplexing row. A state without a handler fails the connection.
const CRTMP::StateHandler CRTMP::kServerRow[RTMP_STATE_COUNT] = {
    &CRTMP::HandleInitialState,           // 0
    &CRTMP::HandleServerHandshakingState, // 1
    &CRTMP::HandleAwaitConnectState,      // 2
    &CRTMP::HandleConnectedState,         // 3
    &CRTMP::HandleInvalidState,           // 4
    &CRTMP::HandleReceivingMediaState,    // 5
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
    &CRTMP::HandleClientPlayState,      // 4
    &CRTMP::HandleReceivingMediaState,  // 5
    &CRTMP::HandleInvalidState,         // 6
    &CRTMP::HandleClientPublishState,   // 7
    &CRTMP::HandleInvalidState,         // 8
    &CRTMP::HandleInvalidState,         // 9
    &CRTMP::HandleInvalidState,         // 10
};

const CRTMP::StateHandler CRTMP::kDemuxRow[RTMP_STATE_COUNT] = {
    &CRTMP::HandleInvalidState,  // 0
    &CRTMP::HandleInvalidState,  // 1
    &CRTMP::HandleInvalidState,  // 2
    &CRTMP::HandleInvalidState,  // 3
    &CRTMP::HandleInvalidState,  // 4
    &CRTMP::HandleInvalidState,  // 5
    &CRTMP::DemuxReceivingState, // 6
    &CRTMP::HandleInvalidState,  // 7
    &CRTMP::DemuxSendingState,   // 8
    &CRTMP::HandleInvalidState,  // 9
    &CRTMP::HandleInvalidState,  // 10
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

// Row B, state 5: metadata and sequence headers are read, commands dropped.
const CRTMP::ClassHandler CRTMP::kRowReceiveSetup[MSG_CLASS_COUNT] = {
    &CRTMP::ReadMetadataMessage,   // data
    &CRTMP::ReadVideoSetup,        // video
    &CRTMP::ReadAudioSetup,        // audio
    &CRTMP::DiscardMessage,        // connection command
    &CRTMP::DiscardMessage,        // stream command
    &CRTMP::HandleProtocolControl, // protocol control
    &CRTMP::DiscardMessage,        // other
};

// Row C, state 8: we send the media; the peer's media is a protocol error.
const CRTMP::ClassHandler CRTMP::kRowSending[MSG_CLASS_COUNT] = {
    &CRTMP::ReadDataMessage,       // data
    &CRTMP::RejectMessage,         // video
    &CRTMP::RejectMessage,         // audio
    &CRTMP::AssembleCommand,       // connection command
    &CRTMP::AssembleCommand,       // stream command
    &CRTMP::HandleProtocolControl, // protocol control
    &CRTMP::DiscardMessage,        // other
};

// Row D, state 6: media frames become chunks.
const CRTMP::ClassHandler CRTMP::kRowReceiving[MSG_CLASS_COUNT] = {
    &CRTMP::ReadDataMessage,       // data
    &CRTMP::ReadMediaMessage,      // video
    &CRTMP::ReadMediaMessage,      // audio
    &CRTMP::AssembleCommand,       // connection command
    &CRTMP::AssembleCommand,       // stream command
    &CRTMP::HandleProtocolControl, // protocol control
    &CRTMP::DiscardMessage,        // other
};

void CRTMP::HandleInitialState()
{
    ResetReceive();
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

// Reads chunks until a whole message is in, queueing pending control
// messages as it goes; false once the input is used up, the state has moved
// on or the connection failed. The message is taken (ready cleared).
bool CRTMP::NextMessage(uint32_t state)
{
    while (m_ok && m_inLeft > 0 && m_state == state)
    {
        ReadChunks();
        if (!m_ok)
            return false;
        QueueControlIfPending();
        if (!m_message.ready)
            continue;
        m_message.ready = false;
        return true;
    }
    return false;
}

void CRTMP::HandleAwaitConnectState()
{
    QueueControlIfPending();
    while (NextMessage(RTMP_STATE_CONNECT))
    {
        if (m_message.kind == RTMP_MSG_COMMAND)
            DispatchCommand();
    }
}

// Server, state 3: commands up to an accepted play or publish; the play start
// once the server attached the stream description, state 8 once it left.
void CRTMP::HandleConnectedState()
{
    while (m_inLeft > 0 && m_state == RTMP_STATE_CONNECTED)
    {
        ReadChunks();
        if (!m_ok)
            return;
        QueueControlIfPending();
        if (m_message.ready && m_message.kind == RTMP_MSG_COMMAND)
        {
            m_message.ready = false;
            DispatchCommand();
            if (!m_ok)
                return;
        }
    }
    if (m_state != RTMP_STATE_CONNECTED)
        return;
    if (m_subState == RTMP_SUBSTATE_PLAY_STARTING && m_outHead == nullptr)
    {
        m_state = RTMP_STATE_SENDING;
        m_subState = 0;
        m_classRow = kRowSending;
    }
    else if (m_subState == RTMP_SUBSTATE_PLAY_ACCEPTED && m_streamsInfo != nullptr)
    {
        StartPlay();
    }
}

void CRTMP::StartPlay()
{
    m_subState = RTMP_SUBSTATE_PLAY_STARTING;
    m_replyCoder = m_playCoder;
    const uint32_t id = static_cast<uint32_t>(m_messageStreamId);
    bool ok = SendSetChunkSize() && SendStreamBegin(id) &&
              SendOnStatus(id, 0, "NetStream.Play.Reset", "status", "resetting play list") &&
              SendOnStatus(id, 0, "NetStream.Play.Start", "status", "starting play back");
    // Stream Is Recorded belongs to recorded sources; the live sources here
    // report no size and no recording.
    if (ok)
        ok = SendStreamHeaders(true);
    if (!ok)
        m_ok = false;
}

void CRTMP::DemuxReceivingState()
{
    DemuxMessages();
}

void CRTMP::DemuxSendingState()
{
    DemuxMessages();
}

// States 6 and 8: whole frames go on the output queue for the server, the
// server role's commands are answered.
void CRTMP::DemuxMessages()
{
    const uint32_t state = m_state;
    QueueControlIfPending();
    while (NextMessage(state))
    {
        switch (m_message.kind)
        {
        case RTMP_MSG_VIDEO_FRAME:
        case RTMP_MSG_AUDIO_FRAME:
        case RTMP_MSG_TRACK_UNIT:
        case RTMP_MSG_TRACK_UNIT2:
            if (m_readyRecord != nullptr)
            {
                SRtmpOutputNode* node = TrackedConstruct<SRtmpOutputNode>(TAVO_HERE);
                if (node == nullptr)
                {
                    // Dropped like a frame whose memory could not be had.
                    ReleaseMediaChunk(m_readyRecord, GetMediaChunkAllocator());
                }
                else
                {
                    node->kind = RTMP_OUTPUT_CHUNK;
                    node->data = reinterpret_cast<uint8_t*>(m_readyRecord);
                    node->size = sizeof(SMediaChunk);
                    AppendOutput(node);
                }
                m_readyRecord = nullptr;
            }
            break;
        case RTMP_MSG_COMMAND:
            if (m_isServer)
            {
                DispatchCommand();
                if (!m_ok)
                    return;
            }
            break;
        default:
            break;
        }
    }
}
