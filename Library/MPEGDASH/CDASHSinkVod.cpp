// CDASHSinkVod: container operations, request intake, routing and the
// answers. The MPD is written in CDASHSinkVodMpd.cpp.
#include "Library/MPEGDASH/CDASHSinkVod.h"

#include <cstdio>
#include <cstring>

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Library/MPEGDASH/CDASHSinkLive.h"
#include "Library/MPEGDASH/CDASHVodList.h"
#include "Library/MPEGDASH/DashMpdRepresentation.h"
#include "Library/MPEGDASH/DashMuxer.h"
#include "Library/MPEGDASH/DashMuxerVod.h"
#include "Library/MPEGDASH/DashVodNames.h"
#include "Library/MPEGDASH/HttpRange.h"
#include "Library/MPEGDASH/HttpSinkCommon.h"
#include "Library/MPEGDASH/SegmentPackage.h"
#include "Library/MediaContentInfo/CMediaContentInfoSink.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"

namespace {

const char kNotFound[] = "request for non existing resource, or resource expired, or invalid path in URI";
const char kWrongHeader[] = "wrong request for media header";
const char kWrongSegment[] = "wrong request for media segment";
const char kInternalError[] = "internal error";
const char kFormError[] = "internal error during forming response for segment request";
const char kMemoryError[] = "memory allocation error";
const char kRangeError[] = "no valid range provided in \"range\" field";
const char kReadError[] = "error reading media data of the file";
// The header request's window: the source reads nothing for it.
const uint32_t kHeaderWindowEnd = 10;

char* CopyText(const char* text)
{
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

CMediaContainer* CreateDashSinkVod(uint32_t)
{
    return TrackedConstruct<CDASHSinkVod>(TAVO_HERE);
}

}  // namespace

void DashVodLibraryInit()
{
    SetMediaContainerCreator(CONTAINER_DASH_SINK_VOD, CreateDashSinkVod);
}

namespace {

// The stream table index of a list stream (0 when the list has none).
uint32_t SegmentTableIndex(CDASHVodList* list, uint32_t stream)
{
    const int32_t track = list != nullptr ? list->GetTrackOfStream(stream) : -1;
    return track >= 0 ? static_cast<uint32_t>(track) : 0;
}

}  // namespace

CDASHSinkVod::CDASHSinkVod()
    : m_handler(false, this), m_allocator(nullptr), m_simple(false), m_info(nullptr), m_list(nullptr),
      m_timeOffset(0), m_duration(0), m_firstName(nullptr), m_secondName(nullptr), m_target(nullptr),
      m_failed(false), m_firstRequest(true), m_opened(false), m_storedRequest(nullptr),
      m_storedRoute{REQUEST_NONE, 0, 0}, m_kind(REQUEST_NONE), m_head(false), m_segmentType(nullptr),
      m_hasRange(false), m_range{0, 0, 0}, m_headerPackage(nullptr),
      m_segmentPackage(nullptr), m_segmentSize(0), m_event(nullptr), m_errorPending(false), m_errorStatus(0),
      m_errorMessage(nullptr)
{
    memset(&m_settings, 0, sizeof(m_settings));
    m_handler.EnableCorsHeaders(true);
    m_handler.IgnoreUnreadableRanges(true);
}

CDASHSinkVod::~CDASHSinkVod()
{
    Notify(0).m_buffer.Release();
}

// ---------------------------------------------------------------------------
// Container operations

CStreamInfo* CDASHSinkVod::CreateStreamInfo()
{
    if (m_info == nullptr)
        return nullptr;
    m_info->AddRef();
    return m_info;
}

CResult CDASHSinkVod::SetSettings(const SMediaContainerSettings& settings)
{
    m_settings = settings;
    m_simple = settings.dashVodSimpleMux > 0;
    return CResult();
}

CResult CDASHSinkVod::GetUrl(char* dst, uint32_t dstSize)
{
    return CopySinkUrl(m_target, dst, dstSize);
}

CResult CDASHSinkVod::SetUrl(const char*, uint32_t)
{
    return NotSupported();
}

void CDASHSinkVod::GetStreamNames(SStreamNames& out)
{
    FillSinkStreamNames(m_firstName, m_secondName, out);
}

CResult CDASHSinkVod::SetSourceOption(uint32_t)
{
    return NotSupported();
}

CResult CDASHSinkVod::open(CBuffer& bytes)
{
    CResult result;
    if (bytes.m_size == 0) {
        result.InitCode(2);
        return result;
    }
    if (m_failed || m_opened) {
        result.InitCode(1);
        return result;
    }
    const uint8_t* data = bytes.m_cursor;
    const uint32_t length = bytes.m_size;
    bytes.Consume(length);
    ProcessRequestBytes(data, length);
    if (m_storedRequest == nullptr && !HasPendingResponse() && !m_errorPending) {
        result.InitCode(2);  // not the whole request yet
        return result;
    }
    m_opened = true;
    m_firstRequest = false;
    if (m_firstName != nullptr && m_secondName != nullptr && m_target != nullptr)
        return result;
    // No names: the refusal goes out as the opener closes.
    m_failed = true;
    m_storedRequest = nullptr;
    CResult answer = HandOut();
    answer.m_code = 1;
    return answer;
}

CResult CDASHSinkVod::StartPush(const SStreamNames&)
{
    return NotSupported();
}

CResult CDASHSinkVod::OpenFile(const char*)
{
    return NotSupported();
}

CResult CDASHSinkVod::SetContentInfo(CStreamInfo* info)
{
    CResult result;
    IMediaContentInfo* given = dynamic_cast<IMediaContentInfo*>(info);
    IMediaContentInfo* table = given != nullptr ? given->QueryInterface(1) : nullptr;
    CDASHVodList* list = table != nullptr ? table->GetDashVodList() : nullptr;
    if (m_info != nullptr || list == nullptr) {
        m_failed = true;
        result.InitCode(1);
        return result;
    }
    CMediaContentInfoSource* source = dynamic_cast<CMediaContentInfoSource*>(table);
    IMediaContentInfo* view = nullptr;
    if (source != nullptr) {
        view = TrackedConstruct<CMediaContentInfoSink>(TAVO_HERE, source);
    } else {
        table->AddRef();
        view = table;
    }
    if (view == nullptr) {
        m_failed = true;
        result.InitCode(1);
        return result;
    }
    // The presentation spans the streams that have segments: from the
    // earliest first segment to the latest end of a last one.
    bool any = false;
    uint64_t offset = 0;
    uint64_t end = 0;
    for (uint32_t i = 0; i < list->GetStreamsNumber(); i++) {
        const uint32_t count = list->GetSegmentsNumber(i);
        if (count == 0)
            continue;
        const SDashVodSegment* first = list->GetSegment(i, 0);
        const SDashVodSegment* last = list->GetSegment(i, count - 1);
        const uint64_t lastEnd = last->timelineStart + last->timelineDuration;
        if (!any || first->timelineStart < offset)
            offset = first->timelineStart;
        if (!any || lastEnd > end)
            end = lastEnd;
        any = true;
    }
    m_timeOffset = any ? offset : 0;
    m_duration = any && end > offset ? end - offset : 0;
    m_info = view;
    m_list = list;
    return result;
}

CResult CDASHSinkVod::PrepareStreams(IMediaContentInfo*, int32_t*, uint32_t)
{
    return CResult();
}

CResult CDASHSinkVod::SetPlayParameters(uint32_t, uint32_t)
{
    return NotSupported();
}

void CDASHSinkVod::SetAllocators(CBasicAllocator* writeAllocator, CBasicAllocator* chunkAllocator)
{
    HoldSinkAllocator(m_allocator, writeAllocator, chunkAllocator);
}

CResult CDASHSinkVod::ReadNextChunk()
{
    return NotSupported();
}

CResult CDASHSinkVod::readDemux(CBuffer data)
{
    if (data.m_size != 0) {
        if (m_storedRequest != nullptr) {
            // The first request has not run yet: this one cannot be answered.
            LogPrint(g_errorLog,
                     "Dash Sink vod internal error: readDemux called before writing previous request response");
            m_storedRequest = nullptr;
            DropPending();
            m_failed = true;
            SetError(500, "");
            return CResult();
        }
        ProcessRequestBytes(data.m_cursor, data.m_size);
        return TakeEventResult();
    }
    if (m_storedRequest == nullptr) {
        CResult none;
        none.InitCode(2);
        return none;
    }
    SHttpRequestContext* request = m_storedRequest;
    m_storedRequest = nullptr;
    ExecuteRequest(request, m_storedRoute);
    return TakeEventResult();
}

CResult CDASHSinkVod::TakeEventResult()
{
    CResult result;
    if (m_event != nullptr) {
        ContainerCommandResultInit(result, m_event);
        m_event = nullptr;
    }
    return result;
}

CResult CDASHSinkVod::HandleContainerEvent(SContainerEvent&)
{
    return NotSupported();
}

CResult CDASHSinkVod::Notify(int32_t)
{
    DropPending();
    m_errorPending = false;
    m_storedRequest = nullptr;
    if (m_allocator != nullptr)
        m_allocator->Release();
    m_allocator = nullptr;
    if (m_info != nullptr)
        m_info->Release();
    m_info = nullptr;
    m_list = nullptr;
    FreeText(m_firstName);
    FreeText(m_secondName);
    FreeText(m_target);
    return CResult();
}

CResult CDASHSinkVod::OnControlEvent()
{
    return CResult();
}

bool CDASHSinkVod::OnHandlerEvent(int32_t, const char*)
{
    return false;
}

bool CDASHSinkVod::AllocateBuffer(uint32_t size, CBuffer& out)
{
    out = CBuffer();
    if (m_firstRequest) {
        // The first request is taken before the sink has its allocator: a
        // refusal of it is formed in a plain array (a failure here would
        // leave the handler out of memory for every later request).
        void* memory = TrackedNewArrayNothrow(size == 0 ? 1 : size, TAVO_HERE);
        if (memory == nullptr)
            return false;
        out.InitArray(memory, size);
        return true;
    }
    if (m_allocator == nullptr || m_allocator->AllocBuffer(size == 0 ? 1 : size, out) == 0) {
        out = CBuffer();
        return false;
    }
    out.m_size = size;
    return true;
}

// ---------------------------------------------------------------------------
// Request intake and routing

bool CDASHSinkVod::HasPendingResponse() const
{
    return m_answer.m_size != 0 || m_kind != REQUEST_NONE || m_headerPackage != nullptr ||
           m_segmentPackage != nullptr;
}

void CDASHSinkVod::DropPending()
{
    m_answer.Release();
    SegmentPackageRelease(m_headerPackage);
    m_headerPackage = nullptr;
    SegmentPackageRelease(m_segmentPackage);
    m_segmentPackage = nullptr;
    m_segmentSize = 0;
    m_kind = REQUEST_NONE;
    m_head = false;
    if (m_event != nullptr)
        ContainerEventFree(m_event);
    m_event = nullptr;
}

void CDASHSinkVod::SetError(uint32_t status, const char* message)
{
    m_errorPending = true;
    m_errorStatus = status;
    m_errorMessage = message;
}

void CDASHSinkVod::ProcessRequestBytes(const uint8_t* data, uint32_t length)
{
    if (m_failed) {
        SetError(500, "");
        return;
    }
    if (HasPendingResponse()) {
        LogPrint(g_errorLog, "Dash Sink vod internal error: readDemux called before writing previous request response");
        DropPending();
        m_failed = true;
        SetError(500, "");
        return;
    }
    SHttpProcessResult processed;
    m_handler.Process(processed, data, length);
    switch (processed.status) {
    case HTTP_PROCESS_OUT_OF_MEMORY:
        processed.response.Release();
        if (!m_handler.FormMemoryErrorResponse(m_answer))
            SetError(500, kMemoryError);
        m_handler.Reset();
        return;
    case HTTP_PROCESS_FATAL:
        processed.response.Release();
        SetError(500, kInternalError);
        m_handler.Reset();
        return;
    default:
        break;
    }
    if (processed.request != nullptr) {
        processed.response.Release();
        TakeRequest(processed.request);
        return;
    }
    if (processed.response.m_size != 0)
        m_answer = processed.response;
    else
        processed.response.Release();
}

void CDASHSinkVod::Refuse(SHttpRequestContext* request, uint32_t status, const char* message)
{
    if (m_errorPending)
        return;
    m_handler.SetRequestError(request, status, message, 0);
    SHttpProcessResult processed;
    m_handler.Process(processed, nullptr, 0);
    if (processed.response.m_size != 0) {
        m_answer = processed.response;
    } else {
        processed.response.Release();
        SetError(status, message);
    }
}

void CDASHSinkVod::TakeRequest(SHttpRequestContext* request)
{
    const SRoute route = RouteRequest(request);
    if (route.kind == REQUEST_NONE)
        return;  // refused: the answer is formed
    if (m_firstRequest) {
        m_storedRequest = request;
        m_storedRoute = route;
        return;
    }
    ExecuteRequest(request, route);
}

bool CDASHSinkVod::SetRequestNames(const SHttpRequestContext* request)
{
    if (!m_firstRequest || m_firstName != nullptr)
        return true;
    const uint32_t count = request->GetComponentCount();
    m_firstName = CopyText(request->GetComponent(0));
    m_secondName = count == 3 ? CopyText(request->GetComponent(1)) : CHTTPHandler::GetPathText(request);
    const char* path = request->targetText != nullptr ? request->targetText : "";
    const char* query = request->query;
    const size_t length = strlen(path) + (query != nullptr ? 1 + strlen(query) : 0);
    m_target = static_cast<char*>(TrackedNewArrayNothrow(length + 1, TAVO_HERE));
    if (m_target != nullptr)
        snprintf(m_target, length + 1, "%s%s%s", path, query != nullptr ? "?" : "", query != nullptr ? query : "");
    return m_firstName != nullptr && m_secondName != nullptr && m_target != nullptr;
}

CDASHSinkVod::SRoute CDASHSinkVod::RouteRequest(SHttpRequestContext* request)
{
    SRoute route = {REQUEST_NONE, 0, 0};
    const uint32_t count = request->GetComponentCount();
    const char* file = count != 0 ? request->GetComponent(count - 1) : nullptr;
    if (count >= 3 && count <= 5 && request->targetParsed && file != nullptr && strchr(file, '.') != nullptr) {
        if (!SetRequestNames(request)) {
            Refuse(request, 404, kNotFound);
            return route;
        }
        // A name of neither form is refused like any unknown path: left
        // unanswered, its client would wait, and so would every later
        // client of the file, which this sink answers one at a time.
        const SDashVodName name = DashVodParseName(file, m_simple);
        const uint32_t streams = m_list != nullptr ? m_list->GetStreamsNumber() : 0;
        switch (name.kind) {
        case DASH_VOD_NAME_MPD:
            route.kind = REQUEST_MPD;
            return route;
        case DASH_VOD_NAME_HEADER:
            if (m_list == nullptr || name.stream < streams) {
                route.kind = REQUEST_HEADER;
                route.stream = name.stream;
                return route;
            }
            break;
        case DASH_VOD_NAME_SEGMENT:
            if (m_list == nullptr ||
                (name.stream < streams && name.number - 1 < m_list->GetSegmentsNumber(name.stream))) {
                route.kind = REQUEST_SEGMENT;
                route.stream = name.stream;
                route.segment = name.number - 1;
                return route;
            }
            break;
        default:
            break;
        }
    }
    Refuse(request, 404, kNotFound);
    return route;
}

void CDASHSinkVod::MakeEvent(uint32_t stream, uint32_t segment, uint32_t start, uint32_t end)
{
    SContainerEvent* event = TrackedConstruct<SContainerEvent>(TAVO_HERE);
    if (event == nullptr) {
        SetError(500, kMemoryError);
        return;
    }
    ContainerEventInit(*event);
    event->kind = kEventTag;
    event->values[kEventStream] = stream;
    event->values[kEventSegment] = segment;
    event->values[kEventStart] = start;
    event->values[kEventEnd] = end;
    m_event = event;
}

void CDASHSinkVod::ExecuteRequest(SHttpRequestContext* request, const SRoute& route)
{
    m_head = request->method == HTTP_REQUEST_HEAD;
    // Players seek with one range; several are answered whole, which HTTP
    // allows.
    m_hasRange = request->rangeCount == 1 && request->ranges != nullptr;
    if (m_hasRange)
        m_range = request->ranges[0];
    const uint32_t streams = m_list != nullptr ? m_list->GetStreamsNumber() : 0;
    switch (route.kind) {
    case REQUEST_MPD:
        m_kind = REQUEST_MPD;
        AnswerMpd(request);
        break;
    case REQUEST_HEADER:
        if (route.stream >= streams) {
            m_head = false;
            Refuse(request, 404, kWrongHeader);
            break;
        }
        m_kind = REQUEST_HEADER;
        m_segmentType = DashSegmentContentType(m_info, SegmentTableIndex(m_list, route.stream));
        MakeEvent(route.stream, m_list->GetSegmentsNumber(route.stream), 0, kHeaderWindowEnd);
        break;
    case REQUEST_SEGMENT: {
        const SDashVodSegment* entry = route.stream < streams ? m_list->GetSegment(route.stream, route.segment) : nullptr;
        if (entry == nullptr) {
            m_head = false;
            Refuse(request, 404, kWrongSegment);
            break;
        }
        m_kind = REQUEST_SEGMENT;
        m_segmentType = DashSegmentContentType(m_info, SegmentTableIndex(m_list, route.stream));
        MakeEvent(route.stream, route.segment, static_cast<uint32_t>(entry->info.firstDts),
                  static_cast<uint32_t>(entry->info.decodeEnd));
        break;
    }
    default:
        break;
    }
    if (m_errorPending && m_kind != REQUEST_MPD) {
        // No event went out: the error is answered at the next write.
        if (m_event != nullptr)
            ContainerEventFree(m_event);
        m_event = nullptr;
    }
}

void CDASHSinkVod::AnswerMpd(SHttpRequestContext* request)
{
    uint32_t length = 0;
    if (!FormMpd(*request, nullptr, length))
        return;
    const bool withBody = request->method != HTTP_REQUEST_HEAD;
    CBuffer answer;
    if (!m_handler.FormResponse("application/dash+xml", length, answer, withBody)) {
        SetError(500, nullptr);
        return;
    }
    if (withBody) {
        uint32_t written = length;
        if (!FormMpd(*request, answer.m_cursor + answer.m_size, written) || written != length) {
            answer.Release();
            SetError(500, nullptr);
            return;
        }
        answer.m_size += length;
    }
    m_answer = answer;
}

// ---------------------------------------------------------------------------
// Answers

bool CDASHSinkVod::FormPackageResponse(SegmentPackage* package, uint32_t size, bool withHead, CBuffer& out)
{
    if (m_hasRange) {
        m_hasRange = false;
        if (!IsRangeSatisfiable(m_range, size)) {
            SetError(416, kRangeError);
            return false;
        }
        uint32_t first = 0;
        uint32_t last = 0;
        CDASHSinkLive::NormalizeRange(m_range, size, first, last);
        if (!m_handler.FormPartialResponse(m_segmentType, first, last, size, out, !m_head)) {
            SetError(500, kMemoryError);
            return false;
        }
        if (m_head)
            return true;
        const uint32_t wanted = last - first + 1;
        if (CDASHSinkLive::CopyRange(package, withHead, first, last, out.m_cursor + out.m_size) != wanted) {
            out.Release();
            SetError(500, kFormError);
            return false;
        }
        out.m_size += wanted;
        return true;
    }
    if (!m_handler.FormResponse(m_segmentType, size, out, !m_head)) {
        SetError(500, kMemoryError);
        return false;
    }
    if (m_head || size == 0)
        return true;
    uint8_t* to = out.m_cursor + out.m_size;
    uint64_t copied = 0;
    SSegmentPackageCursor cursor;
    const uint8_t* data = nullptr;
    uint64_t piece = 0;
    for (bool more = SegmentPackageCursorBegin(cursor, package, withHead, &data, &piece); more;
         more = SegmentPackageCursorNext(cursor, &data, &piece)) {
        if (copied + piece > size) {
            copied = size + 1ull;
            break;
        }
        memcpy(to + copied, data, static_cast<size_t>(piece));
        copied += piece;
    }
    if (copied != size) {
        out.Release();
        SetError(500, kFormError);
        return false;
    }
    out.m_size += size;
    return true;
}

CResult CDASHSinkVod::HandOut()
{
    CResult result;
    CBuffer out;
    bool handed = false;
    if (!m_errorPending) {
        if (m_answer.m_size != 0) {
            out = m_answer;
            m_answer = CBuffer();
            handed = true;
        } else if (m_segmentPackage != nullptr) {
            handed = FormPackageResponse(m_segmentPackage, m_segmentSize, false, out);
        } else if (m_headerPackage != nullptr) {
            const uint64_t size = SegmentPackageGetSize(m_headerPackage, true);
            if (size > 0xffffffffull)
                SetError(500, kFormError);
            else
                handed = FormPackageResponse(m_headerPackage, static_cast<uint32_t>(size), true, out);
        }
        SegmentPackageRelease(m_segmentPackage);
        m_segmentPackage = nullptr;
        SegmentPackageRelease(m_headerPackage);
        m_headerPackage = nullptr;
    }
    if (handed || m_errorPending) {
        m_kind = REQUEST_NONE;
        m_head = false;
    }
    if (!handed && m_errorPending) {
        out.Release();
        m_answer.Release();
        m_errorPending = false;
        if (!m_handler.FormErrorResponse(m_errorStatus, m_errorMessage, 0, out)) {
            m_handler.GetCurrentRequest();
            result.InitCode(1);
            return result;
        }
        handed = true;
    }
    if (handed) {
        m_handler.GetCurrentRequest();
        result.m_buffer = out;
    }
    return result;
}

CResult CDASHSinkVod::write(SMediaChunk& chunk)
{
    const bool packageKind = chunk.m_kind == kDashSegmentChunkKind || chunk.m_kind == kDashHeaderChunkKind;
    if (packageKind && chunk.m_buffer.m_size == 0 && chunk.m_word == SMediaChunk::kWordRangeFailed) {
        // The file could not give the request's bytes: answered at once,
        // and the next request is served as usual.
        if ((m_kind == REQUEST_HEADER || m_kind == REQUEST_SEGMENT) && m_headerPackage == nullptr &&
            m_segmentPackage == nullptr && !m_errorPending)
            SetError(500, kReadError);
    } else if (packageKind && chunk.m_buffer.m_size != 0) {
        SegmentPackage* package = reinterpret_cast<SegmentPackage*>(chunk.m_buffer.m_cursor);
        if (m_kind == REQUEST_HEADER && m_headerPackage == nullptr && package != nullptr) {
            SegmentPackageAddRef(package);
            m_headerPackage = package;
        } else if (m_kind == REQUEST_SEGMENT && m_segmentPackage == nullptr && package != nullptr) {
            SegmentPackageAddRef(package);
            m_segmentPackage = package;
            m_segmentSize = chunk.m_buffer.m_size;
        } else {
            SetError(500, nullptr);
        }
    }
    chunk.m_buffer.Release();
    // A header or segment request waits for its package.
    if (!m_errorPending && m_answer.m_size == 0 && m_headerPackage == nullptr && m_segmentPackage == nullptr &&
        (m_kind == REQUEST_HEADER || m_kind == REQUEST_SEGMENT))
        return CResult();
    return HandOut();
}
