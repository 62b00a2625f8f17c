/*
 * Serves one MJPEG viewer connection. open passes the request bytes to the handler and either
 * keeps the stream names and request target of a whole request or returns an error answer.
 * SetContentInfo and SetAllocators supply the stream table view and the memory that parts are
 * built in, and write turns each picture into one multipart part. Each part's buffer ends with the
 * boundary line that opens the next part, so only the header depends on the first-picture flag.
 * Notify releases what the sink holds and clears its failed state.
 */
#include "Library/MJPEG/CMJPEGSink.h"
#include "Library/MediaContainer/ContainerKinds.h"

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/MJPEG/CMJPEGMuxer.h"
#include "Library/MediaContentInfo/CMediaContentInfoSink.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"

#include <cstring>
#include <strings.h>

namespace {

const char kBoundary[] = "myboundary";
const uint32_t kMaxName = 255;

char* CopyText(const char* text, size_t length)
{
    char* copy = static_cast<char*>(TrackedNewArrayNothrow(length + 1, TAVO_HERE));
    if (copy != nullptr)
    {
        memcpy(copy, text, length);
        copy[length] = 0;
    }
    return copy;
}

void FreeText(char*& text)
{
    if (text != nullptr)
        TrackedDeleteArray(text, TAVO_HERE);
    text = nullptr;
}

// Factory hooks installed by MjpegLibraryInit; the id argument is ignored, and the muxer hook
// returns null when the table has no JPEG video stream.
CMediaContainer* CreateMjpegSink(uint32_t)
{
    return TrackedConstruct<CMJPEGSink>(TAVO_HERE);
}

IMuxer* CreateMjpegMuxer(uint32_t, CStreamInfo& info, CBasicAllocator& allocator, SMuxerParams&)
{
    return CreateMJPEGMuxer(&info, &allocator);
}

}  // namespace

CMJPEGSink::CMJPEGSink()
    : m_handler(false, this),
      m_allocator(nullptr),
      m_info(nullptr),
      m_firstName(nullptr),
      m_secondName(nullptr),
      m_target(nullptr),
      m_answerReady(false),
      m_failed(false),
      m_firstPicture(true),
      m_boundaryLineLength(0)
{
}

CMJPEGSink::~CMJPEGSink()
{
    if (m_info != nullptr)
        m_info->Release();
    FreeTexts();
    m_answer.Release();
    if (m_allocator != nullptr)
        m_allocator->Release();
}

void CMJPEGSink::FreeTexts()
{
    FreeText(m_firstName);
    FreeText(m_secondName);
    FreeText(m_target);
}

CStreamInfo* CMJPEGSink::CreateStreamInfo()
{
    if (m_info != nullptr)
        m_info->AddRef();
    return m_info;
}

CResult CMJPEGSink::GetUrl(char* dst, uint32_t dstSize)
{
    CResult result;
    if (m_target == nullptr)
        return result;
    const size_t length = strlen(m_target);
    if (dst == nullptr || length >= dstSize)
    {
        result.InitCode(EResult::kFailed);
        return result;
    }
    memcpy(dst, m_target, length + 1);
    return result;
}

void CMJPEGSink::GetStreamNames(SStreamNames& out)
{
    memset(&out, 0, sizeof(out));
    if (m_firstName == nullptr || m_secondName == nullptr)
        return;
    strncpy(out.appName, m_firstName, kMaxName);
    strncpy(out.streamName, m_secondName, kMaxName);
    out.direction = STREAM_DIRECTION_PLAY;
}

// Takes only a request that did not fail and has 3 to 5 path components ending in "mjpeg" in any
// case. For /live/cam/mjpeg the names are "live" and "cam"; with 4 or 5 components the second name
// comes from GetPathText. If either name copy fails, all texts are freed, so the names are both
// set or both null.
void CMJPEGSink::TakeNames(const SHttpRequestContext& request)
{
    const uint32_t count = request.GetComponentCount();
    if (request.failed || count < 3 || count > 5 || strcasecmp(request.GetComponent(count - 1), "mjpeg") != 0)
        return;
    const char* first = request.GetComponent(0);
    m_firstName = CopyText(first, strlen(first));
    if (count == 3)
    {
        const char* second = request.GetComponent(1);
        m_secondName = CopyText(second, strlen(second));
    }
    else
    {
        m_secondName = CHTTPHandler::GetPathText(&request);
    }
    const char* target = request.targetText != nullptr ? request.targetText : "";
    const size_t targetLength = strlen(target);
    const size_t queryLength = request.query != nullptr ? strlen(request.query) : 0;
    // Room for a '?' and the terminator: target "/a/b/mjpeg" (10 bytes) with query "x=1" (3) needs
    // 15.
    m_target = static_cast<char*>(TrackedNewArrayNothrow(targetLength + queryLength + 2, TAVO_HERE));
    if (m_target != nullptr)
    {
        memcpy(m_target, target, targetLength + 1);
        if (request.query != nullptr)
        {
            m_target[targetLength] = '?';
            memcpy(m_target + targetLength + 1, request.query, queryLength + 1);
        }
    }
    if (m_firstName == nullptr || m_secondName == nullptr)
        FreeTexts();
}

// All bytes are consumed on each call, and the handler keeps any partial request. A formed
// response wins over the status, out-of-memory and fatal statuses get error answers formed here, a
// whole request sets the names, and anything else asks for more bytes.
CResult CMJPEGSink::open(CBuffer& bytes)
{
    CResult result;
    if (m_failed)
    {
        result.InitCode(EResult::kFailed);
        return result;
    }
    SHttpProcessResult processed;
    m_handler.Process(processed, bytes.m_cursor, bytes.m_size);
    bytes.Consume(bytes.m_size);
    if (!processed.response.IsEmpty())
    {
        m_answer.Release();
        m_answer = processed.response;
        m_answerReady = true;
    }
    else if (processed.status == HTTP_PROCESS_OUT_OF_MEMORY)
    {
        // If this answer cannot be formed, m_answerReady stays false and the status check below
        // fails the call with no buffer.
        m_answerReady = m_handler.FormMemoryErrorResponse(m_answer);
    }
    else if (processed.status == HTTP_PROCESS_FATAL)
    {
        m_answerReady = m_handler.FormErrorResponse(500, "internal error", 0, m_answer);
    }
    else if (processed.request != nullptr)
    {
        // A request with the wrong path leaves the names unset yet still returns code 0;
        // GetStreamNames then reports zeros.
        TakeNames(*processed.request);
    }
    else
    {
        result.InitCode(EResult::kNothing);
        return result;
    }
    if (m_answerReady)
    {
        // The buffer moves into the result, so m_answer is emptied and is not released a second
        // time.
        result.InitBuffer(1, m_answer);
        m_answer = CBuffer();
        m_answerReady = false;
    }
    else if (processed.status != HTTP_PROCESS_OK)
    {
        // No answer could be formed: the connection just ends.
        result.InitCode(EResult::kFailed);
    }
    return result;
}

// A source table gets a new sink view wrapping it; any other table is shared by taking a
// reference. On failure the sink is marked failed, so open returns code 1 until Notify clears it.
CResult CMJPEGSink::SetContentInfo(CStreamInfo* info)
{
    CResult result;
    IMediaContentInfo* table = dynamic_cast<IMediaContentInfo*>(info);
    IMediaContentInfo* content = table != nullptr ? table->QueryInterface(1) : nullptr;
    CMediaContentInfoSource* source = dynamic_cast<CMediaContentInfoSource*>(content);
    IMediaContentInfo* view = nullptr;
    if (source != nullptr)
        view = TrackedConstruct<CMediaContentInfoSink>(TAVO_HERE, source);
    else if (content != nullptr && content->AddRef() > 0)
        view = content;
    if (view == nullptr)
    {
        m_failed = true;
        result.InitCode(EResult::kFailed);
        return result;
    }
    if (m_info != nullptr)
        m_info->Release();
    m_info = view;
    return result;
}

void CMJPEGSink::SetAllocators(CBasicAllocator* writeAllocator, CBasicAllocator*)
{
    if (writeAllocator != nullptr)
        writeAllocator->AddRef();
    if (m_allocator != nullptr)
        m_allocator->Release();
    m_allocator = writeAllocator;
}

// Runs twice per picture with the same arguments, once to measure and once to write, so both
// passes must emit identical bytes. The HTTP header goes only in front of the first part.
// X-Timestamp is seconds with six fraction digits: 1234567 ms gives 1234.567000.
void CMJPEGSink::WritePartHead(const SMediaChunk& chunk, uint32_t dataSize)
{
    if (m_firstPicture)
    {
        m_writer.WriteString("HTTP/1.1 200 OK\r\n");
        m_writer.WriteString("Server: tavo-streamer\r\n");
        m_writer.WriteString("Access-Control-Allow-Origin:*\r\n");
        m_writer.WriteString("Access-Control-Expose-Headers:Server,Content-Length,X-Timestamp\r\n");
        m_writer.WriteString("Cache-Control: no-store, must-revalidate\r\n");
        m_writer.WriteString("Pragma: no-cache\r\n");
        m_writer.WriteString("Expires: 0\r\n");
        m_writer.WriteString("Connection: close\r\n");
        m_writer.WriteFormatted("Content-Type: multipart/x-mixed-replace;boundary=%s\r\n", kBoundary);
        m_writer.WriteString("\r\n");
        m_writer.WriteFormatted("--%s\r\n", kBoundary);
    }
    const uint64_t time = static_cast<uint64_t>(chunk.m_timestampMs);
    m_writer.WriteString("Content-Type: image/jpeg\r\n");
    m_writer.WriteFormatted("Content-Length: %d\r\n", static_cast<int>(dataSize));
    m_writer.WriteFormatted("X-Timestamp: %llu.%06llu\r\n", static_cast<unsigned long long>(time / 1000),
                            static_cast<unsigned long long>(time % 1000 * 1000));
    m_writer.WriteString("\r\n");
}

CResult CMJPEGSink::write(SMediaChunk& chunk)
{
    CResult result;
    // The trailing boundary line is measured once; its length sizes every buffer and limits the
    // writer when the line is written.
    if (m_boundaryLineLength == 0)
    {
        m_writer.Reset(nullptr, 0);
        m_writer.WriteFormatted("\r\n--%s\r\n", kBoundary);
        m_boundaryLineLength = m_writer.GetLength();
    }
    // The chunk's buffer is taken over here, so each return below releases data and the caller's
    // chunk is left empty.
    CBuffer data = chunk.m_buffer;
    chunk.m_buffer = CBuffer();
    // Flush markers, buffers without a chunk and a sink with no allocator give code 0 with no
    // data; the header then still waits for the first real picture.
    if (chunk.m_kind == MEDIA_CHUNK_FLUSH || data.m_chunk == nullptr || m_allocator == nullptr)
    {
        data.Release();
        return result;
    }
    // Pass one measures, pass two writes into a buffer of exactly that size.
    m_writer.Reset(nullptr, 0);
    WritePartHead(chunk, data.m_size);
    const uint32_t head = m_writer.GetLength();
    // Example: a 120-byte head, a 5000-byte picture and the 16-byte boundary line give 5136.
    // Holding the sum in 64 bits keeps an oversized total from wrapping, and such a picture is
    // skipped below.
    const uint64_t size = static_cast<uint64_t>(head) + data.m_size + m_boundaryLineLength;
    CBuffer answer;
    if (size > UINT32_MAX || m_allocator->AllocBuffer(static_cast<uint32_t>(size), answer) == 0 ||
        answer.m_data == nullptr)
    {
        data.Release();
        return result;
    }
    // The writer is limited to the measured spans, so the head and the boundary land exactly in
    // the space reserved for them.
    m_writer.Reset(reinterpret_cast<char*>(answer.m_cursor), head);
    WritePartHead(chunk, data.m_size);
    uint8_t* out = answer.m_cursor + head;
    memcpy(out, data.m_cursor, data.m_size);
    out += data.m_size;
    m_writer.Reset(reinterpret_cast<char*>(out), m_boundaryLineLength);
    m_writer.WriteFormatted("\r\n--%s\r\n", kBoundary);
    answer.m_size = static_cast<uint32_t>(size);
    data.Release();
    // Cleared only once a part is formed, so a skipped first picture leaves the header for the
    // next one.
    m_firstPicture = false;
    result.InitBuffer(0, answer);
    return result;
}

CResult CMJPEGSink::Notify(int32_t)
{
    if (m_info != nullptr)
        m_info->Release();
    m_info = nullptr;
    FreeTexts();
    m_answer.Release();
    if (m_allocator != nullptr)
        m_allocator->Release();
    m_allocator = nullptr;
    m_failed = false;
    m_answerReady = false;
    return CResult();
}

bool CMJPEGSink::AllocateBuffer(uint32_t size, CBuffer& out)
{
    if (size == 0)
        return false;
    void* memory = TrackedNewArrayNothrow(size, TAVO_HERE);
    if (memory == nullptr)
        return false;
    out.InitArray(memory, size);
    return true;
}

namespace {

using S = EStreamObject;

// A viewer that falls behind skips to the newest frames.
// clang-format off
//  id                        name              stream object    live   vod    records pushes muxOutPre muxTakesPre keepsNewest
constexpr SContainerKind kKind =
    {CONTAINER_MJPEG_SINK,     "MJPEG sink",     S::kSink,        false, false, false,  false, false,    false,      true};
// clang-format on

}  // namespace

// The sink factory, the muxer factory and the kind record are all keyed by CONTAINER_MJPEG_SINK.
void MjpegLibraryInit()
{
    SetMediaContainerCreator(CONTAINER_MJPEG_SINK, CreateMjpegSink);
    SetMuxerCreator(CONTAINER_MJPEG_SINK, CreateMjpegMuxer);
    RegisterContainerKind(kKind);
}
