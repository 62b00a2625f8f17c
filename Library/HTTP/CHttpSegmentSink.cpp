/*
 * Connects CHTTPHandler to a container interface that answers HTTP requests on one connection.
 * open passes the first request's bytes through TakeBytes and Intake into the handler. Each
 * refusal or handler failure leaves either a formed answer in m_answer or a pending error status
 * and message. HandOut then returns m_answer, or forms the pending error through the handler, as
 * the buffer of its result. Answer buffers come from a tracked array or from the allocator given
 * by SetAllocators, as m_memory decides, and many container operations either report NotSupported
 * or do nothing.
 */
#include "Library/HTTP/CHttpSegmentSink.h"

#include <cstdio>
#include <cstring>

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Library/MediaContentInfo/CMediaContentInfoSink.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"

namespace
{
// Returns null for null input. Otherwise it returns a tracked copy including the terminator, or
// null when allocation fails.
char* CopyText(const char* text)
{
    if (text == nullptr)
        return nullptr;
    const size_t length = strlen(text);
    char* copy = static_cast<char*>(TrackedNewArrayNothrow(length + 1, TAVO_HERE));
    if (copy != nullptr)
        memcpy(copy, text, length + 1);
    return copy;
}

// The pointer is nulled after freeing, so a second ReleaseSinkState finds null and frees nothing.
void FreeText(char*& text)
{
    if (text != nullptr)
        TrackedDeleteArray(text, TAVO_HERE);
    text = nullptr;
}
} // namespace

const char* const CHttpSegmentSink::kInternalError = "internal error";
const char* const CHttpSegmentSink::kMemoryError = "memory allocation error";

CHttpSegmentSink::CHttpSegmentSink(EAnswerMemory memory, EHandlerReset reset, const char* busyMessage,
                                   const char* busyLog)
    : m_handler(false, this), m_allocator(nullptr), m_info(nullptr), m_settings(), m_firstName(nullptr),
      m_secondName(nullptr), m_url(nullptr), m_firstRequest(true), m_failed(false), m_errorPending(false),
      m_errorStatus(0), m_errorMessage(nullptr), m_memory(memory), m_reset(reset),
      m_busyMessage(busyMessage), m_busyLog(busyLog)
{
    m_handler.EnableCorsHeaders(true);
}

CHttpSegmentSink::~CHttpSegmentSink()
{
    ReleaseSinkState();
}

// Gives up the held answer, the allocator and info references, and the name and URL texts. It also
// clears any pending error.
void CHttpSegmentSink::ReleaseSinkState()
{
    m_answer.Release();
    m_errorPending = false;
    if (m_allocator != nullptr)
        m_allocator->Release();
    m_allocator = nullptr;
    if (m_info != nullptr)
        m_info->Release();
    m_info = nullptr;
    FreeText(m_firstName);
    FreeText(m_secondName);
    FreeText(m_url);
}

// ---------------------------------------------------------------------------
// Container operations

CResult CHttpSegmentSink::SetSettings(const SMediaContainerSettings& settings)
{
    m_settings = settings;
    return CResult();
}

// Returns 1 once the first request has been handled or the sink has failed, and 2 for an empty
// byte block on the first request. Otherwise it returns 0. open uses the value as its result code.
uint32_t CHttpSegmentSink::OpenRefusal(bool noBytes) const
{
    if (!m_firstRequest || m_failed)
        return 1;
    return noBytes ? 2 : 0;
}

// All given bytes are consumed on each call. Until the handler holds a whole first request, the
// result is kNothing. Once it does, an accepted request returns a plain result, and a refused one
// sets m_failed and returns the handed-out answer.
CResult CHttpSegmentSink::open(CBuffer& bytes)
{
    CResult result;
    const uint32_t refusal = OpenRefusal(bytes.m_size == 0);
    if (refusal != 0)
    {
        result.InitCode(refusal);
        return result;
    }
    // The handler keeps what it needs of a request cut short.
    const uint8_t* data = bytes.m_cursor;
    const uint32_t length = bytes.m_size;
    bytes.Consume(length);
    TakeBytes(data, length);
    if (!IsFirstRequestTaken())
    {
        result.InitCode(EResult::kNothing);  // not the whole request yet
        return result;
    }
    m_firstRequest = false;
    if (IsFirstRequestAccepted())
        return result;
    // Refused: the answer leaves as the opener closes.
    m_failed = true;
    DropFirstRequest();
    CResult answer = HandOut();
    // Code 1 is set even when HandOut formed no answer, so the opener sees the refusal either way.
    answer.m_code = 1;
    return answer;
}

// The caller gets m_info with one reference added, or null when there is none.
CStreamInfo* CHttpSegmentSink::CreateStreamInfo()
{
    if (m_info == nullptr)
        return nullptr;
    m_info->AddRef();
    return m_info;
}

IMediaContentInfo* CHttpSegmentSink::TableOf(CStreamInfo* info)
{
    // Info that is not an IMediaContentInfo gives null.
    IMediaContentInfo* given = dynamic_cast<IMediaContentInfo*>(info);
    return given != nullptr ? given->QueryInterface(1) : nullptr;
}

// A CMediaContentInfoSource is wrapped in a new CMediaContentInfoSink. Any other table is returned
// with a reference added, and null stays null.
IMediaContentInfo* CHttpSegmentSink::ViewOf(IMediaContentInfo* table)
{
    CMediaContentInfoSource* source = dynamic_cast<CMediaContentInfoSource*>(table);
    if (source != nullptr)
        return TrackedConstruct<CMediaContentInfoSink>(TAVO_HERE, source);
    if (table != nullptr)
        table->AddRef();
    return table;
}

CResult CHttpSegmentSink::GetUrl(char* dst, uint32_t dstSize)
{
    CResult result;
    const char* text = m_url != nullptr ? m_url : "";
    const size_t length = strlen(text);
    // The terminator must fit as well, so a 10-character URL needs dstSize of at least 11. A
    // missing URL is copied as an empty text.
    if (dst == nullptr || length >= dstSize)
    {
        result.InitCode(EResult::kFailed);
        return result;
    }
    memcpy(dst, text, length + 1);
    return result;
}

CResult CHttpSegmentSink::SetUrl(const char*, uint32_t)
{
    return NotSupported();
}

void CHttpSegmentSink::GetStreamNames(SStreamNames& out)
{
    // The output stays zeroed unless both names exist. Each name is cut to 255 characters and to
    // the size of its field.
    memset(&out, 0, sizeof(out));
    if (m_firstName == nullptr || m_secondName == nullptr)
        return;
    snprintf(out.appName, sizeof(out.appName), "%.255s", m_firstName);
    snprintf(out.streamName, sizeof(out.streamName), "%.255s", m_secondName);
    out.direction = STREAM_DIRECTION_PLAY;
}

CResult CHttpSegmentSink::SetSourceOption(uint32_t)
{
    return NotSupported();
}

CResult CHttpSegmentSink::StartPush(const SStreamNames&)
{
    return NotSupported();
}

CResult CHttpSegmentSink::OpenFile(const char*)
{
    return NotSupported();
}

CResult CHttpSegmentSink::PrepareStreams(IMediaContentInfo*, int32_t*, uint32_t)
{
    return CResult();
}

CResult CHttpSegmentSink::SetPlayParameters(uint32_t, uint32_t)
{
    return NotSupported();
}

void CHttpSegmentSink::SetAllocators(CBasicAllocator* writeAllocator, CBasicAllocator* chunkAllocator)
{
    // The write allocator is preferred over the chunk allocator. The new one gains its reference
    // before the old one is released, so passing the same allocator again keeps it alive.
    CBasicAllocator* allocator = writeAllocator != nullptr ? writeAllocator : chunkAllocator;
    if (allocator != nullptr)
        allocator->AddRef();
    if (m_allocator != nullptr)
        m_allocator->Release();
    m_allocator = allocator;
}

CResult CHttpSegmentSink::ReadNextChunk()
{
    return NotSupported();
}

CResult CHttpSegmentSink::HandleContainerEvent(SContainerEvent&)
{
    return NotSupported();
}

CResult CHttpSegmentSink::OnControlEvent()
{
    return CResult();
}

bool CHttpSegmentSink::OnHandlerEvent(int32_t, const char*)
{
    return false;
}

bool CHttpSegmentSink::AllocateBuffer(uint32_t size, CBuffer& out)
{
    out = CBuffer();
    // Array mode applies when the sink is set for array-on-first-request and is still on the first
    // request. It also applies when it is set for array-without-allocator and no allocator was
    // given.
    const bool array = (m_memory == EAnswerMemory::ArrayForFirstRequest && m_firstRequest) ||
                       (m_memory == EAnswerMemory::ArrayWithoutAllocator && m_allocator == nullptr);
    if (array)
    {
        // Before the stream object gives an allocator (the first request):
        // a failure here would leave the handler out of memory for every
        // later request.
        void* memory = TrackedNewArrayNothrow(size != 0 ? size : 1, TAVO_HERE);
        if (memory == nullptr)
            return false;
        out.InitArray(memory, size);
        return true;
    }
    // An AllocBuffer result of 0 counts as failure and leaves out empty.
    if (m_allocator == nullptr || m_allocator->AllocBuffer(size != 0 ? size : 1, out) == 0)
    {
        out = CBuffer();
        return false;
    }
    out.m_size = size;
    return true;
}

// ---------------------------------------------------------------------------
// Requests

void CHttpSegmentSink::SetError(uint32_t status, const char* message)
{
    // Only the latest status and message are kept. The message pointer is stored without copying,
    // so it must stay valid until HandOut, as the static texts do.
    m_errorPending = true;
    m_errorStatus = status;
    m_errorMessage = message;
}

void CHttpSegmentSink::TakeBytes(const uint8_t* data, uint32_t length)
{
    // Once the sink has failed, later bytes are not processed and only a 500 with the busy message
    // is set.
    if (m_failed)
    {
        SetError(500, m_busyMessage);
        return;
    }
    if (IsBusy())
    {
        if (m_busyLog != nullptr)
            LogPrint(g_errorLog, "%s", m_busyLog);
        // A busy sink drops what is pending and becomes failed, so every later call takes the
        // branch above.
        DropPending();
        m_failed = true;
        SetError(500, m_busyMessage);
        return;
    }
    Intake(data, length);
}

// On out-of-memory or fatal status, the handler is reset before or after the answer as m_reset
// says. Out-of-memory first tries the handler's formed 500 and falls back to a pending error. A
// finished request goes to TakeRequest. Otherwise a non-empty response becomes m_answer, and an
// empty one is released.
void CHttpSegmentSink::Intake(const uint8_t* data, uint32_t length)
{
    SHttpProcessResult processed;
    m_handler.Process(processed, data, length);
    switch (processed.status)
    {
    case HTTP_PROCESS_OUT_OF_MEMORY:
        processed.response.Release();
        if (m_reset == EHandlerReset::BeforeAnswer)
            m_handler.Reset();
        if (!m_handler.FormMemoryErrorResponse(m_answer))
            SetError(500, kMemoryError);
        if (m_reset == EHandlerReset::AfterAnswer)
            m_handler.Reset();
        return;
    case HTTP_PROCESS_FATAL:
        processed.response.Release();
        if (m_reset == EHandlerReset::BeforeAnswer)
            m_handler.Reset();
        SetError(500, kInternalError);
        if (m_reset == EHandlerReset::AfterAnswer)
            m_handler.Reset();
        return;
    default:
        break;
    }
    if (processed.request != nullptr)
    {
        processed.response.Release();
        TakeRequest(processed.request);
        return;
    }
    if (processed.response.m_size != 0)
        m_answer = processed.response;
    else
        processed.response.Release();
}

bool CHttpSegmentSink::TakeNames(const SHttpRequestContext* request)
{
    // Names are taken once. A later call only reports true, unless the first name's copy failed
    // and left it null.
    if (m_firstName != nullptr)
        return true;
    const uint32_t count = request->GetComponentCount();
    m_firstName = CopyText(request->GetComponent(0));
    // With three path components, the second name is component 1. Otherwise it is the handler's
    // path text.
    m_secondName = count == 3 ? CopyText(request->GetComponent(1)) : CHTTPHandler::GetPathText(request);
    const char* path = request->targetText != nullptr ? request->targetText : "";
    const char* query = request->query;
    // The URL is the target plus "?" and the query when one exists. For example, "/a/b" with "x=1"
    // gives "/a/b?x=1". A failed allocation leaves m_url null.
    const size_t length = strlen(path) + (query != nullptr ? 1 + strlen(query) : 0);
    m_url = static_cast<char*>(TrackedNewArrayNothrow(length + 1, TAVO_HERE));
    if (m_url != nullptr)
        snprintf(m_url, length + 1, "%s%s%s", path, query != nullptr ? "?" : "", query != nullptr ? query : "");
    return HasNames();
}

void CHttpSegmentSink::Refuse(SHttpRequestContext* request, uint32_t status, const char* message, uint32_t extraValue)
{
    // The request is marked failed on the handler, and Process then runs with no input so that the
    // handler forms the answer. If no answer comes back, the same status and message become a
    // pending error, without extraValue.
    m_handler.SetRequestError(request, status, message, extraValue);
    SHttpProcessResult processed;
    m_handler.Process(processed, nullptr, 0);
    if (processed.response.m_size != 0)
    {
        m_answer = processed.response;
    }
    else
    {
        processed.response.Release();
        SetError(status, message);
    }
}

// ---------------------------------------------------------------------------
// Hand-out

bool CHttpSegmentSink::TakeAnswer(CBuffer& out)
{
    // Ownership of m_answer moves to out, leaving m_answer empty so it is not handed out twice.
    if (m_answer.m_size == 0)
        return false;
    out = m_answer;
    m_answer = CBuffer();
    return true;
}

bool CHttpSegmentSink::FormPending(CBuffer& out)
{
    return TakeAnswer(out);
}

CResult CHttpSegmentSink::HandOut()
{
    CResult result;
    CBuffer out;
    bool handed = FormPending(out);
    // A formed answer takes precedence over a pending error. The pending flag is cleared whether
    // or not forming the error succeeds.
    if (!handed && m_errorPending)
    {
        out.Release();
        m_answer.Release();
        m_errorPending = false;
        if (!m_handler.FormErrorResponse(m_errorStatus, m_errorMessage, 0, out))
        {
            m_handler.GetCurrentRequest();
            result.InitCode(EResult::kFailed);
            return result;
        }
        handed = true;
    }
    if (handed)
    {
        m_handler.GetCurrentRequest();
        result.m_buffer = out;
    }
    return result;
}
