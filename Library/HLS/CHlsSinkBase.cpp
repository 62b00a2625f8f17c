/*
 * Routes request names, holds the first request until the sink is set up, and forms the answers
 * that a later write collects through FormPending. A segment answer is kept as one extra segment
 * reference in m_answerSegment. It stays there until FormPending copies its element bytes into the
 * output buffer, or DropAnswer or Notify releases it. WriteSegmentPrefix and WriteQuery build the
 * URL parts a playlist writes around each segment name.
 */
#include "Library/HLS/CHlsSinkBase.h"

#include "Library/MediaContentInfo/CStreamInfo.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace
{
const uint32_t kMaxDigits = 30;
} // namespace

EHlsRequestKind HlsRouteName(const char* name, bool vod, uint64_t& number)
{
    // number stays zero for every answer except a segment.
    number = 0;
    if (name == nullptr)
        return HLS_REQUEST_NONE;
    if (strcasecmp(name, "playlist.m3u") == 0 || strcasecmp(name, "playlist.m3u8") == 0)
        return HLS_REQUEST_PLAYLIST;
    const char* dot = strrchr(name, '.');
    if (dot == nullptr || strcasecmp(dot, ".ts") != 0)
        return HLS_REQUEST_NONE;
    // stem counts the characters before the dot: live "0042.ts" gives 4 digits and number 42; VOD
    // "12_hv.ts" gives 5, less the 3 of "_hv", so 12.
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
        // A value that would pass UINT64_MAX saturates there and stays, since every further digit
        // takes the same branch.
        if (number > (UINT64_MAX - digit) / 10)
            number = UINT64_MAX;
        else
            number = number * 10 + digit;
    }
    return HLS_REQUEST_SEGMENT;
}

CHlsSinkBase::CHlsSinkBase(const char* busyLog)
    : CHttpSegmentSink(EAnswerMemory::ArrayWithoutAllocator, EHandlerReset::BeforeAnswer, "", busyLog),
      m_answerSegment(nullptr), m_answerHead(false), m_held(nullptr)
{
}

CHlsSinkBase::~CHlsSinkBase()
{
    Notify(0);
}

CResult CHlsSinkBase::SetContentInfo(CStreamInfo* info)
{
    CResult result;
    IMediaContentInfo* view = ViewOf(TableOf(info));
    if (view == nullptr)
    {
        // A failure marks the sink failed and keeps the previous content info.
        m_failed = true;
        result.InitCode(EResult::kFailed);
        return result;
    }
    if (m_info != nullptr)
        m_info->Release();
    m_info = view;
    return result;
}

bool CHlsSinkBase::HoldFirstRequest(SHttpRequestContext* request)
{
    if (!m_firstRequest)
        return false;
    // The request is held only when its names could be kept; either way it counts as handled.
    if (TakeNames(request))
        m_held = request;
    else
        SetError(500, kInternalError);
    return true;
}

CResult CHlsSinkBase::SetPlayParameters(uint32_t, uint32_t)
{
    return CResult();
}

CResult CHlsSinkBase::OnControlEvent()
{
    return NotSupported();
}

CResult CHlsSinkBase::Notify(int32_t)
{
    DropAnswer();
    ReleaseSinkState();
    return CResult();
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

bool CHlsSinkBase::FormPending(CBuffer& out)
{
    // A formed buffer answer goes out before any segment answer.
    if (TakeAnswer(out))
        return true;
    if (m_answerSegment == nullptr)
        return false;
    bool handed = false;
    const uint64_t size = m_answerSegment->GetSize();
    const bool withBody = !m_answerHead;
    // The length given is the chain's full size even for HEAD, so the header states the body's
    // size; the body is then copied element by element behind what FormResponse wrote.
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
        SetError(500, kMemoryError);
    }
    // The segment reference is given up whether the answer formed or a 500 was set pending.
    HlsSegmentRelease(m_answerSegment);
    m_answerSegment = nullptr;
    m_answerHead = false;
    return handed;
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
            // Pieces are copied at up to 255 bytes so each is terminated in the stack buffer; a
            // 600-byte piece goes as 255, 255 and 90.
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
        // The query is written as received, without URL-encoding it again.
        w.WriteString(request->query);
    }
}
