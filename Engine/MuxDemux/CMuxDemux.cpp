/*
 * The muxer stage's job body: Run dispatches the stage's events, and each RUN_AGAIN runs RunInput,
 * which moves chunks from the input queue through the muxer to the consumers. m_pending holds a
 * result that the consumers refused (DeliverChunk gave -1), and it is retried before any new input
 * is taken. m_moreOutput, set when the muxer answers kPending, makes the following rounds feed it
 * a flush chunk instead of popping input. A close drops the muxer and any held output, then runs
 * the close steps once.
 */
#include "Engine/MuxDemux/CMuxDemux.h"

#include "Engine/MediaStream/CMediaStream.h"
#include "Library/MediaContainer/CMediaContainer.h"
#include "Library/MediaContentInfo/CStreamInfo.h"
#include "Library/MediaContentInfo/ChunkStreamInfo.h"

CMuxDemux::CMuxDemux(IStreamServer* server) : CStreamIO(server), m_moreOutput(0), m_muxer(nullptr), m_closed(false)
{
    SetGroup(MUX_GROUP);
    // Events reach Run.
    SetEventDataFlag(false);
    // The code kFailed marks m_pending as holding nothing; RunInput and Close test for that code.
    m_pending.InitCode(EResult::kFailed);
}

CMuxDemux::~CMuxDemux()
{
    MuxerRelease(m_muxer);
    m_pending.m_buffer.Release();
}

bool CMuxDemux::Init(IMuxer* muxer, uint32_t containerId)
{
    // The new muxer gets its reference before the old one is released, so passing the muxer
    // already stored never drops its last reference in between.
    if (muxer != nullptr)
        muxer->AddRef();
    MuxerRelease(m_muxer);
    m_muxer = muxer;
    m_containerId = containerId;
    return true;
}

void CMuxDemux::OnNoConsumers()
{
    Schedule(STREAM_IO_EVENT_NO_CONSUMERS, nullptr);
}

void CMuxDemux::RunInput()
{
    // Until the held result is taken, the stage returns without touching the queue, so input waits
    // there instead of piling up behind a blocked consumer.
    if (m_pending.Code() != EResult::kFailed) {
        if (DeliverChunk(m_pending) == -1)
            return;
        m_pending.m_buffer.Release();
        m_pending.InitCode(EResult::kFailed);
    }
    if (m_muxer == nullptr)
        return;
    const int32_t cycles = m_server->GetLiveReadCycles();
    SMediaChunk empty;
    bool emptyMade = false;
    // Each round either pops one input chunk or, while the muxer wants more output, feeds it the
    // flush chunk; count limits the rounds of one call.
    for (int32_t count = 0;;) {
        SMediaChunk* input = nullptr;
        if (m_moreOutput == 0) {
            input = PopInputChunk();
            if (input == nullptr) {
                NoteInputEmpty();
                return;
            }
        } else if (!emptyMade) {
            empty = SMediaChunk();
            empty.m_kind = MEDIA_CHUNK_FLUSH;
            emptyMade = true;
        }
        SMediaChunk& chunk = input != nullptr ? *input : empty;
        if (input != nullptr) {
            // Both times move by the chunk's own offset before the muxer sees them; for example a
            // timestamp of 1000 with an offset of 250 reaches the muxer as 1250.
            input->m_timestampMs += input->m_timeOffsetMs;
            input->m_decodeTimeMs += input->m_timeOffsetMs;
            if ((input->m_flags & SMediaChunk::kFlagNewConfig) != 0)
                HandStreamDescription(*input);
        }
        CResult result;
        result.InitCode(EResult::kFailed);
        m_muxer->Mux(chunk, result);
        // Only kPending keeps the flush rounds going; any other code sends the next round back to
        // the input queue.
        m_moreOutput = result.Code() == EResult::kPending ? 1 : 0;
        // The last chunk time follows each output the muxer makes, even one whose delivery is
        // refused below.
        if (SMediaChunk* output = MediaChunkResultPeek(result))
            m_lastChunkTime = output->m_decodeTimeMs;
        const int delivered = DeliverChunk(result);
        // The input chunk is released whether or not the output was delivered, since the muxer
        // kept no hold on it.
        ReleaseChunk(input);
        if (delivered == -1) {
            // The refused result is kept whole, buffer included, and is retried at the start of
            // the next RunInput.
            m_pending = result;
            return;
        }
        result.m_buffer.Release();
        // With 4 cycles, the fourth round schedules RUN_AGAIN and returns, so a busy queue does
        // not hold the worker; with 0 or fewer, one round runs.
        if (++count >= cycles) {
            Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
            return;
        }
    }
}

void CMuxDemux::HandStreamDescription(const SMediaChunk& chunk)
{
    // The chunk's own description; a chunk that carries none had the stream's
    // made its by the source just before it was delivered.
    if (m_muxer == nullptr)
        return;
    CStreamInfo* info = ChunkStreamInfo(chunk);
    if (info == nullptr && m_stream != nullptr)
        info = m_stream->GetStreamInfo();
    if (info == nullptr)
        return;
    m_muxer->OnStreamDescription(*info);
    info->Release();
}

void CMuxDemux::Close()
{
    // With the muxer gone, a later RunInput returns before popping input; a held output chunk is
    // released and m_pending set back to none.
    MuxerRelease(m_muxer);
    m_muxer = nullptr;
    if (SMediaChunk* chunk = MediaChunkResultTake(m_pending))
        ReleaseChunk(chunk);
    m_pending.m_buffer.Release();
    m_pending.InitCode(EResult::kFailed);
    RunCloseSteps();
}

CResult CMuxDemux::Run(int eventKind)
{
    CResult result;
    // Once closed, only an END that finds the close steps not yet done runs Close; every other
    // event is ignored.
    if (m_closed) {
        if (eventKind == RUNNABLE_EVENT_END && !m_closeStepsDone)
            Close();
        return result;
    }
    switch (eventKind) {
    case RUNNABLE_EVENT_RUN_AGAIN:
        RunInput();
        break;
    case STREAM_IO_EVENT_RESET:
        if (m_container != nullptr)
            m_container->OnControlEvent();
        if (m_stream != nullptr)
            m_stream->AckControlEvent();
        // After a reset the muxer is no longer fed flush chunks for output it asked for before.
        m_moreOutput = 0;
        break;
    case STREAM_IO_EVENT_NO_CONSUMERS:
        if (m_stream != nullptr) {
            if (m_stream->OnMuxerNoConsumers(this))
                Schedule(RUNNABLE_EVENT_END, nullptr);
        } else if (HasNoConsumers()) {
            Schedule(RUNNABLE_EVENT_END, nullptr);
        }
        break;
    case RUNNABLE_EVENT_CLOSE:
    case RUNNABLE_EVENT_END:
        // CLOSE and END both mark the stage closed and schedule END, and that END then reaches
        // Close through the closed branch above.
        m_closed = true;
        Schedule(RUNNABLE_EVENT_END, nullptr);
        break;
    default:
        result.InitCode(EResult::kFailed);
        break;
    }
    return result;
}
