// CDASHSinkVod: container operations, request intake, routing and the
// answers. The MPD is written in CDASHSinkVodMpd.cpp.
#include "Library/MPEGDASH/CDASHSinkVod.h"
#include "Library/MediaContainer/ContainerKinds.h"

#include <cstdio>
#include <cstring>

#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Library/MPEGDASH/CDASHVodList.h"
#include "Library/MPEGDASH/DashMpdRepresentation.h"
#include "Library/MPEGDASH/DashMuxer.h"
#include "Library/MPEGDASH/DashMuxerVod.h"
#include "Library/MPEGDASH/DashPackageAnswer.h"
#include "Library/MPEGDASH/DashVodNames.h"
#include "Library/MPEGDASH/HttpRange.h"
#include "Library/MPEGDASH/SegmentPackage.h"

namespace {

// Refusal text for a path that routes nowhere, and for a first request whose names TakeNames
// rejects.
const char kNotFound[] = "request for non existing resource, or resource expired, or invalid path in URI";
const char kWrongHeader[] = "wrong request for media header";
const char kWrongSegment[] = "wrong request for media segment";
// Used when a header package's size does not fit the 32-bit answer length.
const char kFormError[] = "internal error during forming response for segment request";
// Sent with status 416 when the single byte range lies outside the package.
const char kRangeError[] = "no valid range provided in \"range\" field";
// Sent with status 500 when the source reports that it could not read the requested bytes.
const char kReadError[] = "error reading media data of the file";
// The header request's window: the source reads nothing for it.
const uint32_t kHeaderWindowEnd = 10;

// The argument is ignored. Each call makes a new sink through the tracked allocator.
CMediaContainer* CreateDashSinkVod(uint32_t)
{
    return TrackedConstruct<CDASHSinkVod>(TAVO_HERE);
}

using S = EStreamObject;

// clang-format off
//  id                        name              stream object    live   vod    records pushes muxOutPre muxTakesPre keepsNewest
constexpr SContainerKind kVodKind =
    {CONTAINER_DASH_SINK_VOD,  "DASH VOD sink",  S::kHttpSink,    false, true,  false,  false, true,     true,       false};
// clang-format on

}  // namespace

// Binds the factory and the kVodKind row to the same container id. The row marks the sink as a
// VOD-only HTTP sink.
void DashVodLibraryInit()
{
    SetMediaContainerCreator(CONTAINER_DASH_SINK_VOD, CreateDashSinkVod);
    RegisterContainerKind(kVodKind);
}

namespace {

// The stream table index of a list stream (0 when the list has none).
uint32_t SegmentTableIndex(CDASHVodList* list, uint32_t stream)
{
    // Without a list, or for a stream the list does not know, the track is -1, and the index falls
    // back to 0.
    const int32_t track = list != nullptr ? list->GetTrackOfStream(stream) : -1;
    return track >= 0 ? static_cast<uint32_t>(track) : 0;
}

}  // namespace

// Every member that marks a pending answer starts empty, so HasPendingResponse is false until a
// request is taken.
CDASHSinkVod::CDASHSinkVod()
    : CHttpSegmentSink(EAnswerMemory::ArrayForFirstRequest, EHandlerReset::AfterAnswer, "",
                       "Dash Sink vod internal error: readDemux called before writing previous request response"),
      m_list(nullptr), m_timeOffset(0), m_duration(0), m_storedRequest(nullptr),
      m_storedRoute{REQUEST_NONE, 0, 0}, m_kind(REQUEST_NONE), m_head(false), m_segmentType(nullptr),
      m_hasRange(false), m_range{0, 0, 0}, m_headerPackage(nullptr), m_segmentPackage(nullptr), m_segmentSize(0),
      m_event(nullptr)
{
    m_handler.IgnoreUnreadableRanges(true);
}

CDASHSinkVod::~CDASHSinkVod()
{
    // Notify drops the pending answer, the stored request and the list, and releases the package
    // references. Only the buffer of its result is left to release here.
    Notify(0).m_buffer.Release();
}

// ---------------------------------------------------------------------------
// Container operations

uint32_t CDASHSinkVod::OpenRefusal(bool noBytes) const
{
    // 2 when the open brought no bytes; otherwise 1 when the sink has failed or this is not the
    // first request, and 0 when it may proceed.
    if (noBytes)
        return 2;
    return m_failed || !m_firstRequest ? 1 : 0;
}

bool CDASHSinkVod::IsFirstRequestTaken() const
{
    // The first request counts as taken while it is stored, while its answer waits, or while an
    // error is queued for it.
    return m_storedRequest != nullptr || HasPendingResponse() || m_errorPending;
}

void CDASHSinkVod::DropFirstRequest()
{
    // No names: the refusal goes out as the opener closes.
    m_storedRequest = nullptr;
}

// Accepts content info only once, and only when its table carries a DASH VOD list. Any refusal
// sets m_failed, so the sink stays failed.
CResult CDASHSinkVod::SetContentInfo(CStreamInfo* info)
{
    CResult result;
    IMediaContentInfo* table = TableOf(info);
    CDASHVodList* list = table != nullptr ? table->GetDashVodList() : nullptr;
    if (m_info != nullptr || list == nullptr) {
        m_failed = true;
        result.InitCode(EResult::kFailed);
        return result;
    }
    IMediaContentInfo* view = ViewOf(table);
    if (view == nullptr) {
        m_failed = true;
        result.InitCode(EResult::kFailed);
        return result;
    }
    // The presentation spans the streams that have segments: from the
    // earliest first segment to the latest end of a last one.
    bool any = false;
    // Example: streams whose first segments start at 1000 and 1040 and whose last ones end at
    // 61000 and 60980 give an offset of 1000 and a duration of 60000.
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
    // If no stream has segments, both values are 0. A span whose end does not pass its start also
    // gives a duration of 0.
    m_timeOffset = any ? offset : 0;
    m_duration = any && end > offset ? end - offset : 0;
    // m_info keeps the view of the table, not the table itself. The MPD and the content types are
    // taken from the view.
    m_info = view;
    m_list = list;
    return result;
}

// With bytes, these are a new request for the base sink. With no bytes, this is the signal to run
// the stored first request.
CResult CDASHSinkVod::readDemux(CBuffer data)
{
    if (data.m_size != 0) {
        if (m_storedRequest != nullptr) {
            // The first request has not run yet: this one cannot be answered.
            LogPrint(g_errorLog,
                     "Dash Sink vod internal error: readDemux called before writing previous request response");
            // The stored request, any pending answer and any event are all dropped, and the 500
            // error is queued in their place.
            m_storedRequest = nullptr;
            DropPending();
            m_failed = true;
            SetError(500, "");
            return CResult();
        }
        // Any control event made by the request these bytes carry is handed back in the result.
        TakeBytes(data.m_cursor, data.m_size);
        return TakeEventResult();
    }
    // Nothing is stored, so the call yields kNothing and no event.
    if (m_storedRequest == nullptr) {
        CResult none;
        none.InitCode(EResult::kNothing);
        return none;
    }
    SHttpRequestContext* request = m_storedRequest;
    // Cleared before running, so the request runs at most once. From here on, IsFirstRequestTaken
    // depends on the pending answer or error.
    m_storedRequest = nullptr;
    ExecuteRequest(request, m_storedRoute);
    return TakeEventResult();
}

// Hands the event out at most once. It is forgotten without being freed, because the command
// result now carries it.
CResult CDASHSinkVod::TakeEventResult()
{
    CResult result;
    if (m_event != nullptr) {
        ContainerCommandResultInit(result, m_event);
        m_event = nullptr;
    }
    return result;
}

// The close. The code is ignored, and every reference and pending item is let go.
CResult CDASHSinkVod::Notify(int32_t)
{
    DropPending();
    m_storedRequest = nullptr;
    m_list = nullptr;
    ReleaseSinkState();
    return CResult();
}

// ---------------------------------------------------------------------------
// Request intake and routing

bool CDASHSinkVod::HasPendingResponse() const
{
    // Pending means any of these: formed answer bytes, a routed request still being served, or a
    // held package.
    return m_answer.m_size != 0 || m_kind != REQUEST_NONE || m_headerPackage != nullptr ||
           m_segmentPackage != nullptr;
}

// Releases both package references, frees an event that was never handed out, and returns the sink
// to idle.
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

bool CDASHSinkVod::IsBusy() const
{
    return HasPendingResponse();
}

// Only one error at a time: a refusal never replaces an error that is already queued.
void CDASHSinkVod::RefuseRequest(SHttpRequestContext* request, uint32_t status, const char* message)
{
    if (!m_errorPending)
        Refuse(request, status, message);
}

// While the file's content info has not come, the routed first request is only stored. An empty
// readDemux runs it later.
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

CDASHSinkVod::SRoute CDASHSinkVod::RouteRequest(SHttpRequestContext* request)
{
    SRoute route = {REQUEST_NONE, 0, 0};
    const uint32_t count = request->GetComponentCount();
    const char* file = count != 0 ? request->GetComponent(count - 1) : nullptr;
    // A candidate path has 3 to 5 components, a parsed target, and a last component that contains
    // a dot. Anything else is a 404.
    if (count >= 3 && count <= 5 && request->targetParsed && file != nullptr && strchr(file, '.') != nullptr) {
        // Only the first request supplies names to TakeNames. A rejection is a 404.
        if (m_firstRequest && !TakeNames(request)) {
            RefuseRequest(request, 404, kNotFound);
            return route;
        }
        // A name of neither form is refused like any unknown path: left
        // unanswered, its client would wait, and so would every later
        // client of the file, which this sink answers one at a time.
        const SDashVodName name = DashVodParseName(file, Simple());
        // Until the list exists, header and segment routes are accepted unchecked. ExecuteRequest
        // checks them again against the list.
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
            // Segment numbers in names count from 1, while route.segment counts from 0. For
            // example, name number 1 gives index 0.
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
    RefuseRequest(request, 404, kNotFound);
    return route;
}

// If allocation fails, the error is queued and no event exists. Otherwise the event stays in
// m_event until TakeEventResult hands it out or DropPending frees it.
void CDASHSinkVod::MakeEvent(uint32_t stream, uint32_t segment, uint32_t start, uint32_t end)
{
    SContainerEvent* event = TrackedConstruct<SContainerEvent>(TAVO_HERE);
    if (event == nullptr) {
        SetError(500, kMemoryError);
        return;
    }
    ContainerEventInit(*event);
    // A header or segment request goes through the stream to the playback
    // unchanged; the header's segment index is the stream's segment count.
    event->kind = KindWord(EControlEvent::kForward);
    SSegmentRequest request;
    request.windowStart = start;
    request.windowEnd = end;
    request.stream = static_cast<int32_t>(stream);
    request.segment = segment;
    SetSegmentRequest(*event, request);
    m_event = event;
}

void CDASHSinkVod::ExecuteRequest(SHttpRequestContext* request, const SRoute& route)
{
    // For a HEAD request the package answer is formed without its body (see the !m_head argument
    // in FormPackageResponse).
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
        // This repeats the routing check for a route taken before the list existed.
        if (route.stream >= streams) {
            // The refusal is a full answer, so the HEAD flag must not be left over for the next
            // request.
            m_head = false;
            RefuseRequest(request, 404, kWrongHeader);
            break;
        }
        m_kind = REQUEST_HEADER;
        m_segmentType = DashSegmentContentType(m_info, SegmentTableIndex(m_list, route.stream));
        MakeEvent(route.stream, m_list->GetSegmentsNumber(route.stream), 0, kHeaderWindowEnd);
        break;
    case REQUEST_SEGMENT: {
        // Null for a stream or index beyond the list, which is answered as a wrong segment.
        const SDashVodSegment* entry = route.stream < streams ? m_list->GetSegment(route.stream, route.segment) : nullptr;
        if (entry == nullptr) {
            m_head = false;
            RefuseRequest(request, 404, kWrongSegment);
            break;
        }
        m_kind = REQUEST_SEGMENT;
        m_segmentType = DashSegmentContentType(m_info, SegmentTableIndex(m_list, route.stream));
        // The event's window runs from the segment's first DTS to its decode end, both cut to 32
        // bits.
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

// Two passes. The first measures the MPD with no buffer. AnswerBody then has the lambda write into
// memory of exactly that length. The answer fails if the second pass writes a different length,
// for example 2400 measured but 2398 written.
void CDASHSinkVod::AnswerMpd(SHttpRequestContext* request)
{
    uint32_t length = 0;
    if (!FormMpd(*request, nullptr, length))
        return;
    AnswerBody(request, "application/dash+xml", length, nullptr, [&](uint8_t* to, uint32_t size) {
        uint32_t written = size;
        return FormMpd(*request, to, written) && written == size;
    });
}

// ---------------------------------------------------------------------------
// Answers

bool CDASHSinkVod::FormPackageResponse(SegmentPackage* package, uint32_t size, bool withHead, CBuffer& out)
{
    SByteSpan part = {0, 0};
    const bool ranged = m_hasRange;
    if (ranged) {
        // A range applies to one answer only. It is cleared even when it turns out to be
        // unsatisfiable.
        m_hasRange = false;
        if (!IsRangeSatisfiable(m_range, size)) {
            SetError(416, kRangeError);
            return false;
        }
        uint32_t first = 0;
        uint32_t last = 0;
        // Turns the request's range into first and last byte positions within size, which
        // FormDashPackageAnswer then cuts out.
        DashNormalizeRange(m_range, size, first, last);
        part.first = first;
        part.last = last;
    }
    const char* error = nullptr;
    if (FormDashPackageAnswer(m_handler, package, size, withHead, m_segmentType, ranged ? &part : nullptr, !m_head,
                              out, error))
        return true;
    SetError(500, error);
    return false;
}

// Tries the sources in order: bytes already formed, then a segment package, then a header package.
// Both package references are released after one attempt, whether or not forming succeeded.
bool CDASHSinkVod::FormPending(CBuffer& out)
{
    bool handed = false;
    if (!m_errorPending) {
        if (TakeAnswer(out)) {
            handed = true;
        } else if (m_segmentPackage != nullptr) {
            handed = FormPackageResponse(m_segmentPackage, m_segmentSize, false, out);
        } else if (m_headerPackage != nullptr) {
            const uint64_t size = SegmentPackageGetSize(m_headerPackage, true);
            // A header package larger than 32 bits cannot be answered and gets a 500 instead.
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
    // The request is finished once something was handed out or an error is queued. Clearing its
    // kind lets the next request run.
    if (handed || m_errorPending) {
        m_kind = REQUEST_NONE;
        m_head = false;
    }
    return handed;
}

CResult CDASHSinkVod::write(SMediaChunk& chunk)
{
    const bool packageKind = chunk.m_kind == kDashSegmentChunkKind || chunk.m_kind == kDashHeaderChunkKind;
    // An empty package chunk flagged as a failed range. It turns into an error only while a header
    // or segment request is still waiting for its package and no error is queued.
    if (packageKind && chunk.m_buffer.m_size == 0 && chunk.m_word == SMediaChunk::kWordRangeFailed) {
        // The file could not give the request's bytes: answered at once,
        // and the next request is served as usual.
        if ((m_kind == REQUEST_HEADER || m_kind == REQUEST_SEGMENT) && m_headerPackage == nullptr &&
            m_segmentPackage == nullptr && !m_errorPending)
            SetError(500, kReadError);
    } else if (packageKind && chunk.m_buffer.m_size != 0) {
        // For package chunks, the buffer's cursor carries the package pointer, and its size is the
        // segment's byte count.
        SegmentPackage* package = reinterpret_cast<SegmentPackage*>(chunk.m_buffer.m_cursor);
        // A package is accepted only for the kind of request that is waiting, and only once. An
        // unexpected package queues a 500 with no message.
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
    // The chunk's buffer is released in every case. A kept package lives on through the reference
    // added above.
    chunk.m_buffer.Release();
    // A header or segment request waits for its package.
    if (!m_errorPending && m_answer.m_size == 0 && m_headerPackage == nullptr && m_segmentPackage == nullptr &&
        (m_kind == REQUEST_HEADER || m_kind == REQUEST_SEGMENT))
        return CResult();
    // Reached when an answer, a package or an error exists, or when no header or segment request
    // is waiting.
    return HandOut();
}
