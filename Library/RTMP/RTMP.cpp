// CRTMP: the container slots, the run loop over the state handlers and the
// output queue.
#include "Library/RTMP/RTMP.h"

#include <openssl/evp.h>

#include <cstring>

#include "Engine/Linux/Pal/Pal.h"
#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/MediaContentInfo/CStreamInfo.h"
#include "Library/RTMP/RTMPLog.h"
#include "Library/Util/MediaLog.h"

// The role is fixed here from containerId. m_hsStep 255 means the handshake has not started,
// m_ackWindow 0 turns acknowledgement accounting off in CountReceived, and m_peerLimitType 255
// means no peer bandwidth limit type has been taken yet.
CRTMP::CRTMP(uint32_t containerId)
    : m_containerId(containerId),
      m_isServer(containerId == CONTAINER_RTMP_SERVER),
      m_publishing(false),
      m_streamMode(0),
      m_state(RTMP_STATE_INITIAL),
      m_subState(0),
      m_stateRow(containerId == CONTAINER_RTMP_SERVER ? kServerRow : kClientRow),
      m_classRow(nullptr),
      m_ok(true),
      m_receivesMedia(false),
      m_messageStreamId(-1),
      m_requestCoder(nullptr),
      m_replyCoder(nullptr),
      m_bufferLengthMs(3000),
      m_chunkAllocator(nullptr),
      m_writeAllocator(nullptr),
      m_outputBuffer(nullptr),
      m_outputBufferSize(0),
      m_hsStep(255),
      m_hsVersion(0),
      m_hsTarget(nullptr),
      m_hsWanted(0),
      m_hsCopied(0),
      m_hsTime(0),
      m_hsElapsed(0),
      m_digestMode(false),
      m_hmac(EVP_MD_CTX_new()),
      m_clock(PalGetMonotonicMs),
      m_in(nullptr),
      m_inLeft(0),
      m_bytesReceived(0),
      m_ackWindow(0),
      m_lastAck(0),
      m_ackPending(false),
      m_headerNeeded(1),
      m_headerGathered(0),
      m_basicHeaderLength(0),
      m_headerType(0),
      m_chunkStreamId(0),
      m_timeField(0),
      m_headerParsed(false),
      m_chunkStreamCount(0),
      m_currentSlot(MSG_CLASS_NONE),
      m_outChunkSize(kDefaultChunkSize),
      m_inChunkSize(kDefaultChunkSize),
      m_outHead(nullptr),
      m_outTail(nullptr),
      m_controlOutLength(0),
      m_pingPending(false),
      m_pingTimestamp(0),
      m_peerBandwidth(0),
      m_peerLimitType(255),
      m_negotiatedCoder(nullptr),
      m_playCoder(nullptr),
      m_playTransactionId(0),
      m_playStartMs(0),
      m_requestFlags(0),
      m_answeredFlags(0),
      m_metadataSeen(false),
      m_firstMediaSeen(false),
      m_firstMediaTime(0),
      m_mediaTimeKnown(false),
      m_mediaTime{0, 0},
      m_readyRecord(nullptr),
      m_held{nullptr, nullptr},
      m_heldBytes(0),
      m_heldCount(0),
      m_heldConfigs(nullptr),
      m_firstMediaClock(0),
      m_holdAllocator(nullptr),
      m_dataTrackCount(0),
      m_dcSkip(false),
      m_dcDecided(false),
      m_dcRecord(nullptr),
      m_writer(nullptr),
      m_tcUrl(nullptr),
      m_streamsInfo(nullptr),
      m_newestInfo(nullptr)
{
    memset(m_appName, 0, sizeof(m_appName));
    memset(m_streamName, 0, sizeof(m_streamName));
    memset(m_media, 0, sizeof(m_media));
    memset(m_dataTracks, 0, sizeof(m_dataTracks));
    memset(m_dcPrefix, 0, sizeof(m_dcPrefix));
    // ResetReceive runs after m_media and m_dataTracks are zeroed, so it starts from cleared
    // receive tables.
    ResetReceive();
    // Only the client role gets a reply coder here (AMF0); the server role leaves m_replyCoder
    // null.
    if (!m_isServer)
        m_replyCoder = &m_amf0;
    // Both pointers must be null before EnsureAreas, which returns early when m_commandArea is
    // set. If allocation fails they stay null, and each later Run retries and answers NotSupported
    // until it succeeds.
    m_commandArea = nullptr;
    m_outMessage = nullptr;
    EnsureAreas();
    memset(m_commandName, 0, sizeof(m_commandName));
    memset(m_challengeKey, 0, sizeof(m_challengeKey));
    memset(m_header, 0, sizeof(m_header));
    memset(m_chunkStreams, 0, sizeof(m_chunkStreams));
    memset(m_slots, 0, sizeof(m_slots));
    memset(&m_message, 0, sizeof(m_message));
    // After the memset the kind would read 0, which is RTMP_MSG_VIDEO_FRAME, so the empty message
    // is marked RTMP_MSG_NONE explicitly.
    m_message.kind = RTMP_MSG_NONE;
    memset(m_controlBody, 0, sizeof(m_controlBody));
    memset(m_controlOut, 0, sizeof(m_controlOut));
    memset(&m_settings, 0, sizeof(m_settings));
    // Zeroed settings would leave sourceKind 0, so it is set to 1 after the memset.
    m_settings.sourceKind = 1;
    memset(&m_openParams, 0, sizeof(m_openParams));
}

CRTMP::~CRTMP()
{
    if (m_commandArea != nullptr)
        TrackedDeleteArray(m_commandArea, TAVO_HERE);
    // m_outMessage points into the same block as m_commandArea, so both are cleared together.
    m_commandArea = m_outMessage = nullptr;
    // Each queued node is freed by its kind, since nodes the caller never took still own their
    // data.
    while (m_outHead != nullptr)
    {
        SRtmpOutputNode* node = m_outHead;
        m_outHead = node->next;
        FreeOutputNode(node);
    }
    m_outTail = nullptr;
    ReleaseReceiveRecords();
    ResetReceive();
    DestroyWriter();
    if (m_streamsInfo != nullptr)
        m_streamsInfo->Release();
    if (m_newestInfo != nullptr)
        m_newestInfo->Release();
    TrackedDeleteArray(m_tcUrl, TAVO_HERE);
    if (m_writeAllocator != nullptr)
        m_writeAllocator->Release();
    if (m_chunkAllocator != nullptr)
        m_chunkAllocator->Release();
    if (m_holdAllocator != nullptr)
        m_holdAllocator->Release();
    // m_hmac was created in the constructor without a null check and is freed in every case.
    EVP_MD_CTX_free(m_hmac);
}

namespace
{
// Free functions of the records that output nodes of kinds 1 and 2 carry;
// the result buffer that hands a record out owns it through them.
void FreeChunkRecord(void* data, uintptr_t)
{
    // The second argument is ignored, and the chunk goes back through the global media chunk
    // allocator.
    ReleaseMediaChunk(static_cast<SMediaChunk*>(data), GetMediaChunkAllocator());
}

void FreeRequestRecord(void* data, uintptr_t)
{
    // Both reply buffers are released before the record itself is destroyed, because the record
    // owns them.
    SRtmpRequest* request = static_cast<SRtmpRequest*>(data);
    request->successReply.Release();
    request->failureReply.Release();
    TrackedDestroy(request, TAVO_HERE);
}
} // namespace

// The node's kind decides how data is freed: kind 1 as a media chunk, kind 2 as a request record
// with its replies, and anything else as a tracked array. The node itself is destroyed last.
void CRTMP::FreeOutputNode(SRtmpOutputNode* node)
{
    if (node->kind == RTMP_OUTPUT_CHUNK)
        FreeChunkRecord(node->data, 0);
    else if (node->kind == RTMP_OUTPUT_REQUEST)
        FreeRequestRecord(node->data, 0);
    else
        TrackedDeleteArray(node->data, TAVO_HERE);
    TrackedDestroy(node, TAVO_HERE);
}

// FIFO append. A null tail means the queue is empty, so the node also becomes the head.
void CRTMP::AppendOutput(SRtmpOutputNode* node)
{
    node->next = nullptr;
    if (m_outTail != nullptr)
        m_outTail->next = node;
    else
        m_outHead = node;
    m_outTail = node;
}

// Precondition: the queue is not empty, because m_outHead is dereferenced without a check. Only
// the node struct is destroyed here; its data passes to the result. Example: with two chunk nodes
// queued, the first call gives code 3 (more follow) and the second gives 0. A request gives 5 and
// bytes give 4.
CResult CRTMP::TakeOutput()
{
    CResult result;
    SRtmpOutputNode* node = m_outHead;
    m_outHead = node->next;
    if (m_outHead == nullptr)
        m_outTail = nullptr;
    // The result buffer owns the data from here on.
    if (node->kind == RTMP_OUTPUT_CHUNK)
    {
        MediaChunkResultInit(result, m_outHead != nullptr ? 3 : 0, reinterpret_cast<SMediaChunk*>(node->data));
    }
    else if (node->kind == RTMP_OUTPUT_REQUEST)
    {
        result.m_code = 5;
        result.m_buffer.InitExternal(node->data, node->size, FreeRequestRecord, 0);
    }
    else
    {
        result.InitData(4, node->data, node->size);
    }
    TrackedDestroy(node, TAVO_HERE);
    return result;
}

// Takes as much as is pending, so a block can span calls. Example: wanted 1536, *copied 1000,
// m_inLeft 300 gives n = 300, *copied 1300, false. The next call with 600 bytes takes 236 and
// answers true. Every byte taken counts toward acknowledgement.
bool CRTMP::CopyInput(uint8_t* target, uint32_t wanted, uint32_t* copied)
{
    uint32_t n = wanted - *copied;
    if (n > m_inLeft)
        n = m_inLeft;
    if (n > 0)
    {
        memcpy(target + *copied, m_in, n);
        m_in += n;
        m_inLeft -= n;
        *copied += n;
        CountReceived(n);
    }
    return *copied == wanted;
}

uint32_t CRTMP::SkipInput(uint32_t n)
{
    // Clamped to what is pending, so the caller must compare the answer with what it asked for.
    if (n > m_inLeft)
        n = m_inLeft;
    m_in += n;
    m_inLeft -= n;
    CountReceived(n);
    return n;
}

void CRTMP::CountReceived(uint32_t n)
{
    m_bytesReceived += n;
    // The unsigned difference stays correct when m_bytesReceived wraps. The test is strictly
    // greater: with window 1000 and the last ack at 0, the flag is raised only once 1001 bytes
    // have come. The ack itself is sent later, from m_ackPending.
    if (m_ackWindow != 0 && m_bytesReceived - m_lastAck > m_ackWindow)
    {
        m_lastAck = m_bytesReceived;
        m_ackPending = true;
    }
}

bool CRTMP::EnsureAreas()
{
    if (m_commandArea != nullptr)
        return true;
    // One block of 3072 + 12 + 3060 = 6144 bytes. The command area comes first, and m_outMessage
    // starts at offset 3072 with its 12 header bytes in front of the body.
    const uint32_t size = kCommandAreaSize + kOutHeaderSize + kOutBodySize;
    m_commandArea = static_cast<uint8_t*>(TrackedNewArrayNothrow(size, TAVO_HERE));
    if (m_commandArea == nullptr)
        return false;
    memset(m_commandArea, 0, size);
    m_outMessage = m_commandArea + kCommandAreaSize;
    return true;
}

void CRTMP::ReleaseAreas()
{
    // The block is given back only while sending media with no chunk being read and no message
    // half received in any slot. Otherwise it stays, since those paths still write into it.
    if (m_commandArea == nullptr || m_state != RTMP_STATE_SENDING || m_currentSlot != MSG_CLASS_NONE)
        return;
    for (const SRtmpMessageSlot& slot : m_slots)
        if (slot.inProgress)
            return;
    TrackedDeleteArray(m_commandArea, TAVO_HERE);
    m_commandArea = m_outMessage = nullptr;
}

// Input with a null cursor counts as empty. With no input and queued output, the next node is
// handed out without running any handler.
CResult CRTMP::Run(const CBuffer& input, const StateHandler* row, bool demux, uint32_t* left)
{
    if (left != nullptr)
        *left = 0;
    if (!EnsureAreas())
        return NotSupported();
    if (input.m_size == 0 && m_outHead != nullptr)
        return TakeOutput();
    m_in = input.m_cursor;
    m_inLeft = input.m_cursor != nullptr ? input.m_size : 0;
    // Handlers signal failure by clearing m_ok, so it is reset at the start of each call.
    m_ok = true;
    for (;;)
    {
        // Each handler takes what it can in its state. The loop goes on only while a handler
        // changes the state, so a handler that leaves the state unchanged ends the call.
        const uint32_t before = m_state;
        if (m_state < RTMP_STATE_COUNT)
            (this->*row[m_state])();
        else
            HandleInvalidState();
        if (!m_ok)
        {
            // The input pointers are cleared on every exit so that no handler keeps a pointer into
            // the caller's buffer after the call.
            m_in = nullptr;
            m_inLeft = 0;
            return NotSupported();
        }
        if (m_state == before)
            break;
        // On the open path, entering state 6 or 8 stops the run. The untaken byte count goes back
        // through *left for readDemux.
        if (!demux && (m_state == RTMP_STATE_RECEIVING || m_state == RTMP_STATE_SENDING))
        {
            // Media flows from here on: the stream layer routes what is left.
            CResult result;
            result.InitCode(EResult::kOk);
            if (left != nullptr)
                *left = m_inLeft;
            m_in = nullptr;
            m_inLeft = 0;
            return result;
        }
    }
    m_in = nullptr;
    m_inLeft = 0;
    // At most one output node is handed out per call. The rest wait for later calls, including
    // calls with empty input.
    if (m_outHead != nullptr)
        return TakeOutput();
    CResult result;
    // State 3 substate 10 is an accepted play request waiting for SetContentInfo. In demux states,
    // control messages still pending also give kPending so the caller calls again.
    if (!demux && m_state == RTMP_STATE_CONNECTED && m_subState == 10)
        result.InitCode(EResult::kPending);
    else if (demux && (m_state == RTMP_STATE_RECEIVING || m_state == RTMP_STATE_SENDING) && HasPendingControl())
        result.InitCode(EResult::kPending);
    else
        result.InitCode(EResult::kNothing);
    return result;
}

CResult CRTMP::open(CBuffer& firstBytes)
{
    // What is not taken stays in the caller's buffer, after its cursor.
    uint32_t left = 0;
    // left counts bytes past the point where media starts. Consuming size - left leaves them after
    // the caller's cursor.
    CResult result = Run(firstBytes, m_stateRow, false, &left);
    if (firstBytes.m_cursor != nullptr)
        firstBytes.Consume(firstBytes.m_size - left);
    return result;
}

CResult CRTMP::readDemux(CBuffer data)
{
    // A newer description, from held key frames that changed the configuration, replaces the
    // current one before media is demuxed. The old reference is released.
    if (m_newestInfo != nullptr)
    {
        m_streamsInfo->Release();
        m_streamsInfo = m_newestInfo;
        m_newestInfo = nullptr;
    }
    return Run(data, kDemuxRow, true);
}

CResult CRTMP::StartPush(const SStreamNames& names)
{
    if (m_streamsInfo == nullptr)
    {
        MediaStrongAssertFailed("m_streamsInfo != NULL", kRtmpSourcePath, 8561);
        return NotSupported();
    }
    // Past the handshake, only publish or play directions are accepted.
    if (m_state > RTMP_STATE_HANDSHAKE && names.direction != STREAM_DIRECTION_PUBLISH &&
        names.direction != STREAM_DIRECTION_PLAY)
        return NotSupported();
    m_openParams = names;
    if (names.direction == STREAM_DIRECTION_PUBLISH)
        m_publishing = true;
    // An empty buffer runs the client handlers, which send their requests from the new parameters.
    return Run(CBuffer(), m_stateRow, false);
}

CStreamInfo* CRTMP::CreateStreamInfo()
{
    // The base keeps what it is given, with one reference, until destruction.
    if (m_streamsInfo != nullptr)
        m_streamsInfo->AddRef();
    return m_streamsInfo;
}

uint32_t CRTMP::GetContainerType()
{
    return m_isServer ? CONTAINER_RTMP_SERVER : CONTAINER_RTMP_CLIENT;
}

CResult CRTMP::SetSettings(const SMediaContainerSettings& settings)
{
    m_settings.settings = settings;
    return CResult();
}

// A pushing client gives its settings once it publishes; a server-side
// connection always does: a publisher's stream hands them to the muxers of
// its DASH and RTP sinks, which refuse to start without them.
void CRTMP::GetMuxerParams(SMuxerParams& out)
{
    if (m_publishing || m_isServer)
        out = m_settings;
}

CResult CRTMP::GetUrl(char* dst, uint32_t dstSize)
{
    if (m_tcUrl == nullptr || dst == nullptr)
        return NotSupported();
    const size_t length = strlen(m_tcUrl);
    // dstSize must include the terminator: a 20-character URL needs 21 bytes.
    if (length + 1 > dstSize)
        return NotSupported();
    memcpy(dst, m_tcUrl, length + 1);
    return CResult();
}

CResult CRTMP::SetUrl(const char* url, uint32_t length)
{
    // An existing URL only trips the assertion; the new copy still replaces it.
    if (m_tcUrl != nullptr)
        MediaStrongAssertFailed("m_tcUrl == NULL", kRtmpSourcePath, 8424);
    if (url == nullptr || length == 0)
        return NotSupported();
    char* copy = static_cast<char*>(TrackedNewArrayNothrow(length, TAVO_HERE));
    if (copy == nullptr)
        return NotSupported();
    memcpy(copy, url, length);
    // length is taken to include the terminator. The copy's last byte is always set to NUL, so
    // with length 4 only three of the given characters remain.
    copy[length - 1] = '\0';
    TrackedDeleteArray(m_tcUrl, TAVO_HERE);
    m_tcUrl = copy;
    return CResult();
}

void CRTMP::GetStreamNames(SStreamNames& out)
{
    out = m_openParams;
}

CResult CRTMP::SetSourceOption(uint32_t)
{
    return NotSupported();
}

CResult CRTMP::OpenFile(const char*)
{
    return NotSupported();
}

CResult CRTMP::SetContentInfo(CStreamInfo* info)
{
    return AttachStreamInfo(info);
}

CResult CRTMP::PrepareStreams(IMediaContentInfo*, int32_t*, uint32_t)
{
    return CResult();
}

CResult CRTMP::SetPlayParameters(uint32_t, uint32_t)
{
    return NotSupported();
}

uint32_t CRTMP::GetReadSize()
{
    return kReadSize;
}

void CRTMP::SetAllocators(CBasicAllocator* writeAllocator, CBasicAllocator* chunkAllocator)
{
    // The new allocators get their references before the old ones are released, so passing the
    // allocator already held keeps it alive.
    if (writeAllocator != nullptr)
        writeAllocator->AddRef();
    if (chunkAllocator != nullptr)
        chunkAllocator->AddRef();
    if (m_writeAllocator != nullptr)
        m_writeAllocator->Release();
    if (m_chunkAllocator != nullptr)
        m_chunkAllocator->Release();
    m_writeAllocator = writeAllocator;
    m_chunkAllocator = chunkAllocator;
    // Frames made with the connection's own keep it while they live.
    if (chunkAllocator != nullptr && m_holdAllocator != nullptr)
    {
        m_holdAllocator->Release();
        m_holdAllocator = nullptr;
    }
}

CBasicAllocator* CRTMP::FrameAllocator()
{
    if (m_chunkAllocator != nullptr)
        return m_chunkAllocator;
    // The connection's own allocator is made only on first use. Once a chunk allocator comes,
    // SetAllocators drops it.
    if (m_holdAllocator == nullptr)
        m_holdAllocator = CBasicAllocator::Create(nullptr);
    return m_holdAllocator;
}

bool CRTMP::SetOutputBuffer(void* buffer, uint32_t size)
{
    // A publishing connection refuses an output buffer and leaves any earlier one in place.
    if (m_publishing)
        return false;
    // Kept for the media writer, made by the first write.
    m_outputBuffer = buffer;
    m_outputBufferSize = size;
    return true;
}

CResult CRTMP::ReadNextChunk()
{
    return NotSupported();
}


CResult CRTMP::HandleContainerEvent(SContainerEvent&)
{
    return CResult();
}

CResult CRTMP::Notify(int32_t code)
{
    // The areas are taken again before the error report, since they may have been given back while
    // sending media. The answer of EnsureAreas is not checked.
    EnsureAreas();
    return ReportError(code);
}

CResult CRTMP::OnControlEvent()
{
    return CResult();
}
