#include "Library/HLS/CHlsSinkBase.h"

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/MPEGDASH/HttpSinkCommon.h"
#include "Library/MediaContentInfo/CMediaContentInfoSink.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace
{
const uint32_t kMaxDigits = 30;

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

void FreeText(char*& text)
{
    if (text != nullptr)
        TrackedDeleteArray(text, TAVO_HERE);
    text = nullptr;
}
} // namespace

const char* const CHlsSinkBase::kInternalError = "internal error";

EHlsRequestKind HlsRouteName(const char* name, bool vod, uint64_t& number)
{
    number = 0;
    if (name == nullptr)
        return HLS_REQUEST_NONE;
    if (strcasecmp(name, "playlist.m3u") == 0 || strcasecmp(name, "playlist.m3u8") == 0)
        return HLS_REQUEST_PLAYLIST;
    const char* dot = strrchr(name, '.');
    if (dot == nullptr || strcasecmp(dot, ".ts") != 0)
        return HLS_REQUEST_NONE;
    size_t stem = static_cast<size_t>(dot - name);
    if (vod)
    {
        // At least one digit before "_hv", and at most 30 characters.
        if (stem <= 3 || stem > kMaxDigits || strncasecmp(dot - 3, "_hv", 3) != 0)
            return HLS_REQUEST_NONE;
        stem -= 3;
    }
    else if (stem == 0 || stem > kMaxDigits)
    {
        return HLS_REQUEST_NONE;
    }
    for (size_t i = 0; i < stem; ++i)
    {
        if (name[i] < '0' || name[i] > '9')
            return HLS_REQUEST_NONE;
        const uint64_t digit = static_cast<uint64_t>(name[i] - '0');
        if (number > (UINT64_MAX - digit) / 10)
            number = UINT64_MAX;
        else
            number = number * 10 + digit;
    }
    return HLS_REQUEST_SEGMENT;
}

CHlsSinkBase::CHlsSinkBase()
    : m_handler(false, this), m_allocator(nullptr), m_info(nullptr), m_settings(), m_firstName(nullptr),
      m_secondName(nullptr), m_url(nullptr), m_firstRequest(true), m_failed(false), m_errorPending(false),
      m_errorStatus(0), m_errorMessage(nullptr), m_answerSegment(nullptr), m_answerHead(false)
{
    m_handler.EnableCorsHeaders(true);
}

CHlsSinkBase::~CHlsSinkBase()
{
    Notify(0);
}

CStreamInfo* CHlsSinkBase::CreateStreamInfo()
{
    if (m_info == nullptr)
        return nullptr;
    m_info->AddRef();
    return m_info;
}

CResult CHlsSinkBase::GetUrl(char* dst, uint32_t dstSize)
{
    return CopySinkUrl(m_url, dst, dstSize);
}

CResult CHlsSinkBase::SetUrl(const char*, uint32_t)
{
    CResult result;
    result.InitCode(1);
    return result;
}

void CHlsSinkBase::GetStreamNames(SStreamNames& out)
{
    FillSinkStreamNames(m_firstName, m_secondName, out);
}

CResult CHlsSinkBase::SetSourceOption(uint32_t)
{
    return NotSupported();
}

CResult CHlsSinkBase::StartPush(const SStreamNames&)
{
    return NotSupported();
}

CResult CHlsSinkBase::OpenFile(const char*)
{
    return NotSupported();
}

CResult CHlsSinkBase::SetContentInfo(CStreamInfo* info)
{
    CResult result;
    IMediaContentInfo* given = dynamic_cast<IMediaContentInfo*>(info);
    IMediaContentInfo* table = given != nullptr ? given->QueryInterface(1) : nullptr;
    CMediaContentInfoSource* source = dynamic_cast<CMediaContentInfoSource*>(table);
    IMediaContentInfo* view = nullptr;
    if (source != nullptr)
    {
        view = TrackedConstruct<CMediaContentInfoSink>(TAVO_HERE, source);
    }
    else if (table != nullptr)
    {
        table->AddRef();
        view = table;
    }
    if (view == nullptr)
    {
        m_failed = true;
        result.InitCode(1);
        return result;
    }
    if (m_info != nullptr)
        m_info->Release();
    m_info = view;
    return result;
}

CResult CHlsSinkBase::OpenFirstRequest(CBuffer& bytes, SHttpRequestContext*& held)
{
    CResult result;
    if (!m_firstRequest || m_failed)
    {
        result.InitCode(1);
        return result;
    }
    if (bytes.m_size == 0)
    {
        result.InitCode(2);
        return result;
    }
    const uint8_t* data = bytes.m_cursor;
    const uint32_t length = bytes.m_size;
    bytes.Consume(length);
    Intake(data, length);
    if (held == nullptr && !HasAnswer())
    {
        result.InitCode(2);  // not the whole request yet
        return result;
    }
    m_firstRequest = false;
    if (m_firstName != nullptr && m_secondName != nullptr && m_url != nullptr)
        return result;
    // Refused: the answer leaves as the opener closes.
    m_failed = true;
    held = nullptr;
    CResult answer = HandOut();
    answer.m_code = 1;
    return answer;
}

CResult CHlsSinkBase::PrepareStreams(IMediaContentInfo*, int32_t*, uint32_t)
{
    return CResult();
}

CResult CHlsSinkBase::SetPlayParameters(uint32_t, uint32_t)
{
    return CResult();
}

void CHlsSinkBase::SetAllocators(CBasicAllocator* writeAllocator, CBasicAllocator* chunkAllocator)
{
    HoldSinkAllocator(m_allocator, writeAllocator, chunkAllocator);
}

CResult CHlsSinkBase::ReadNextChunk()
{
    return NotSupported();
}

CResult CHlsSinkBase::HandleContainerEvent(SContainerEvent&)
{
    return NotSupported();
}

CResult CHlsSinkBase::OnControlEvent()
{
    return NotSupported();
}

CResult CHlsSinkBase::Notify(int32_t)
{
    DropAnswer();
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
    return CResult();
}

bool CHlsSinkBase::OnHandlerEvent(int32_t, const char*)
{
    return false;
}

bool CHlsSinkBase::AllocateBuffer(uint32_t size, CBuffer& out)
{
    out = CBuffer();
    if (m_allocator != nullptr)
        return m_allocator->AllocBuffer(size, out) != 0;
    // Before the stream object gives an allocator (the first request).
    void* memory = TrackedNewArrayNothrow(size != 0 ? size : 1, TAVO_HERE);
    if (memory == nullptr)
        return false;
    out.InitArray(memory, size);
    return true;
}

void CHlsSinkBase::SetError(uint32_t status, const char* message)
{
    m_errorPending = true;
    m_errorStatus = status;
    m_errorMessage = message;
}

void CHlsSinkBase::Intake(const uint8_t* data, uint32_t length)
{
    SHttpProcessResult processed;
    m_handler.Process(processed, data, length);
    switch (processed.status)
    {
    case HTTP_PROCESS_OUT_OF_MEMORY:
        processed.response.Release();
        m_handler.Reset();
        if (!m_handler.FormMemoryErrorResponse(m_answer))
            SetError(500, "memory allocation error");
        return;
    case HTTP_PROCESS_FATAL:
        processed.response.Release();
        m_handler.Reset();
        SetError(500, kInternalError);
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

bool CHlsSinkBase::TakeNames(const SHttpRequestContext* request)
{
    if (m_firstName != nullptr)
        return true;
    const uint32_t count = request->GetComponentCount();
    m_firstName = CopyText(request->GetComponent(0));
    m_secondName = count == 3 ? CopyText(request->GetComponent(1)) : CHTTPHandler::GetPathText(request);
    const char* path = request->targetText != nullptr ? request->targetText : "";
    const char* query = request->query;
    const size_t length = strlen(path) + (query != nullptr ? 1 + strlen(query) : 0);
    m_url = static_cast<char*>(TrackedNewArrayNothrow(length + 1, TAVO_HERE));
    if (m_url != nullptr)
        snprintf(m_url, length + 1, "%s%s%s", path, query != nullptr ? "?" : "", query != nullptr ? query : "");
    return m_firstName != nullptr && m_secondName != nullptr && m_url != nullptr;
}

void CHlsSinkBase::Refuse(SHttpRequestContext* request, uint32_t status, const char* message)
{
    m_handler.SetRequestError(request, status, message, 0);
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

void CHlsSinkBase::AnswerSegment(const SHttpRequestContext* request, SHlsSegment* segment)
{
    HlsSegmentAddRef(segment);
    m_answerSegment = segment;
    m_answerHead = request->method == HTTP_REQUEST_HEAD;
}

void CHlsSinkBase::DropAnswer()
{
    m_answer.Release();
    HlsSegmentRelease(m_answerSegment);
    m_answerSegment = nullptr;
    m_answerHead = false;
}

CResult CHlsSinkBase::HandOut()
{
    CResult result;
    CBuffer out;
    bool handed = false;
    if (m_answer.m_size != 0)
    {
        out = m_answer;
        m_answer = CBuffer();
        handed = true;
    }
    else if (m_answerSegment != nullptr)
    {
        const uint64_t size = m_answerSegment->GetSize();
        const bool withBody = !m_answerHead;
        if (m_handler.FormResponse(nullptr, size, out, withBody))
        {
            if (withBody)
            {
                for (const SHlsSegmentElement* e = m_answerSegment->first; e != nullptr; e = e->next)
                {
                    memcpy(out.m_cursor + out.m_size, e->Data(), e->used);
                    out.m_size += e->used;
                }
            }
            handed = true;
        }
        else
        {
            SetError(500, "memory allocation error");
        }
        HlsSegmentRelease(m_answerSegment);
        m_answerSegment = nullptr;
        m_answerHead = false;
    }
    if (!handed && m_errorPending)
    {
        m_errorPending = false;
        if (!m_handler.FormErrorResponse(m_errorStatus, m_errorMessage, 0, out))
        {
            result.InitCode(1);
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

void CHlsSinkBase::WriteSegmentPrefix(CContentWriter& w, bool piecewise) const
{
    w.WriteChar('/');
    w.WriteStringWithUrlEncoding(m_firstName != nullptr ? m_firstName : "");
    w.WriteChar('/');
    const char* name = m_secondName != nullptr ? m_secondName : "";
    if (!piecewise)
    {
        w.WriteStringWithUrlEncoding(name);
        w.WriteChar('/');
        return;
    }
    char piece[256];
    while (true)
    {
        const char* slash = strchr(name, '/');
        const size_t length = slash != nullptr ? static_cast<size_t>(slash - name) : strlen(name);
        for (size_t done = 0; done < length;)
        {
            const size_t take = length - done < sizeof(piece) - 1 ? length - done : sizeof(piece) - 1;
            memcpy(piece, name + done, take);
            piece[take] = 0;
            w.WriteStringWithUrlEncoding(piece);
            done += take;
        }
        if (slash == nullptr)
            break;
        w.WriteChar('/');
        name = slash + 1;
    }
    w.WriteChar('/');
}

void CHlsSinkBase::WriteQuery(CContentWriter& w, const SHttpRequestContext* request) const
{
    if (request->query != nullptr)
    {
        w.WriteChar('?');
        w.WriteString(request->query);
    }
}
