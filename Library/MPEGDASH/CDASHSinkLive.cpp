// CDASHSinkLive: container operations, request intake and routing, and the
// window of kept segments. Answers are formed in CDASHSinkLiveAnswers.cpp,
// the MPD in CDASHSinkLiveMpd.cpp.
#include "Library/MPEGDASH/CDASHSinkLive.h"
#include "Library/MediaContainer/ContainerKinds.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Library/MPEGDASH/DashLiveNames.h"
#include "Library/MPEGDASH/DashMpdRepresentation.h"
#include "Library/MPEGDASH/DashMuxer.h"
#include "Library/MPEGDASH/HttpRange.h"
#include "Library/MPEGDASH/SegmentPackage.h"

namespace {

const char kNotFound[] = "request for non existing resource, or resource expired, or invalid path in URI";

class CSystemClock : public IDashLiveClock
{
public:
    uint64_t WallMs() override { return GetTimeMs(); }
    uint64_t MonotonicMs() override { return GetMonotonicTimeMs(); }
};
CSystemClock g_systemClock;

SegmentPackage* SegmentList(const SMediaChunk& chunk)
{
    if (chunk.m_kind != kDashSegmentChunkKind || chunk.m_trackIndex != static_cast<uint32_t>(-1))
        return nullptr;
    return reinterpret_cast<SegmentPackage*>(chunk.m_buffer.m_cursor);
}

CMediaContainer* CreateDashSinkLive(uint32_t)
{
    return TrackedConstruct<CDASHSinkLive>(TAVO_HERE);
}

using S = EStreamObject;

// clang-format off
//  id                        name              stream object    live   vod    records pushes muxOutPre muxTakesPre keepsNewest
constexpr SContainerKind kLiveKind =
    {CONTAINER_DASH_SINK_LIVE, "DASH live sink", S::kHttpSink,    true,  false, false,  false, false,    true,       false};
// clang-format on

}  // namespace

void DashLiveLibraryInit()
{
    SetMediaContainerCreator(CONTAINER_DASH_SINK_LIVE, CreateDashSinkLive);
    RegisterContainerKind(kLiveKind);
}

CDASHSinkLive::CDASHSinkLive()
    : CHttpSegmentSink(EAnswerMemory::AllocatorOnly, EHandlerReset::Never, kInternalError,
                       "Dash Sink Live internal error: readDemux called before writing previous request response"),
      m_clock(&g_systemClock),
      m_streamCount(0), m_streamMap(nullptr), m_startTime(0), m_waiting(true), m_headers(nullptr), m_servedCount(0),
      m_streams(nullptr), m_periods(nullptr), m_anchored(false), m_anchor(0), m_anchorMono(0), m_timeOffset(0), m_publishTime(0),
      m_gathered(false), m_earliestStart(0), m_latestEnd(0), m_longestGathered(0), m_parkedMpd(nullptr),
      m_pendingSegment(nullptr), m_pendingSize(0), m_pendingRequest(nullptr), m_pendingHeader(nullptr),
      m_pendingHead(false), m_pendingType(nullptr)
{
}

CDASHSinkLive::~CDASHSinkLive()
{
    Notify(0).m_buffer.Release();
}

void CDASHSinkLive::SetClock(IDashLiveClock* clock)
{
    m_clock = clock != nullptr ? clock : &g_systemClock;
}

uint64_t CDASHSinkLive::WallNow() const
{
    return m_clock->WallMs();
}

int64_t CDASHSinkLive::MonotonicNow() const
{
    return static_cast<int64_t>(m_clock->MonotonicMs());
}

// ---------------------------------------------------------------------------
// Container operations

uint32_t CDASHSinkLive::OpenRefusal(bool noBytes) const
{
    if (!m_firstRequest)
        return 1;
    return noBytes ? 2 : 0;
}

bool CDASHSinkLive::IsFirstRequestTaken() const
{
    return HasPendingAnswer() || m_errorPending;
}

bool CDASHSinkLive::IsFirstRequestAccepted() const
{
    // A first request that is answered at once was refused.
    return !m_errorPending && m_answer.m_size == 0 && HasNames();
}

CResult CDASHSinkLive::SetContentInfo(CStreamInfo* info)
{
    CResult result;
    IMediaContentInfo* view = ViewOf(TableOf(info));
    const uint32_t count = view != nullptr ? view->GetStreamsNumber() : 0;
    int32_t* map = count != 0 ? static_cast<int32_t*>(TrackedNewArrayNothrow(count * sizeof(int32_t), TAVO_HERE))
                              : nullptr;
    if (view == nullptr || (count != 0 && map == nullptr)) {
        if (view != nullptr)
            view->Release();
        m_failed = true;
        result.InitCode(EResult::kFailed);
        return result;
    }
    for (uint32_t i = 0; i < count; i++)
        map[i] = -1;
    if (m_info != nullptr)
        m_info->Release();
    if (m_streamMap != nullptr)
        TrackedDeleteArray(m_streamMap, TAVO_HERE);
    m_info = view;
    m_streamCount = count;
    m_streamMap = map;
    return result;
}

CResult CDASHSinkLive::readDemux(CBuffer data)
{
    // An empty buffer is no request (the stream object's first run).
    if (data.m_size != 0)
        TakeBytes(data.m_cursor, data.m_size);
    return CResult();
}

bool CDASHSinkLive::IsBusy() const
{
    return HasPendingAnswer() || m_errorPending;
}

CResult CDASHSinkLive::Notify(int32_t)
{
    DropPending();
    DropPeriods(true);
    if (m_streams != nullptr) {
        for (uint32_t i = 0; i < m_servedCount; i++)
            m_streams[i].~CDashLiveWindow();
        TrackedDeleteArray(m_streams, TAVO_HERE);
        m_streams = nullptr;
    }
    m_servedCount = 0;
    if (m_headers != nullptr)
        m_headers->Release();
    m_headers = nullptr;
    if (m_streamMap != nullptr)
        TrackedDeleteArray(m_streamMap, TAVO_HERE);
    m_streamMap = nullptr;
    m_streamCount = 0;
    ReleaseSinkState();
    return CResult();
}

// ---------------------------------------------------------------------------
// Request intake and routing

bool CDASHSinkLive::HasPendingAnswer() const
{
    return m_parkedMpd != nullptr || m_answer.m_size != 0 || m_pendingSegment != nullptr ||
           m_pendingHeader != nullptr;
}

void CDASHSinkLive::DropPending()
{
    m_parkedMpd = nullptr;
    m_answer.Release();
    SegmentPackageRelease(m_pendingSegment);
    m_pendingSegment = nullptr;
    m_pendingRequest = nullptr;
    SegmentPackageRelease(m_pendingHeader);
    m_pendingHeader = nullptr;
    m_pendingHead = false;
    m_pendingType = nullptr;
}

void CDASHSinkLive::TakeRequest(SHttpRequestContext* request)
{
    const SRoute route = Route(request);
    switch (route.kind) {
    case ROUTE_HEADER:
        m_pendingType = DashSegmentContentType(m_info, route.stream);
        // A period may leave before the answer is formed.
        SegmentPackageAddRef(route.package);
        m_pendingHeader = route.package;
        m_pendingRequest = request;
        m_pendingHead = request->method == HTTP_REQUEST_HEAD;
        break;
    case ROUTE_SEGMENT:
        m_pendingType = DashSegmentContentType(m_info, route.stream);
        SegmentPackageAddRef(route.package);
        m_pendingSegment = route.package;
        m_pendingSize = route.size;
        m_pendingRequest = request;
        m_pendingHead = request->method == HTTP_REQUEST_HEAD;
        break;
    case ROUTE_MPD:
        if (m_waiting || !m_anchored)
            m_parkedMpd = request;
        else
            AnswerMpd(request);
        break;
    default:
        break;  // refused: the answer is formed
    }
}

CDASHSinkLive::SRoute CDASHSinkLive::Route(SHttpRequestContext* request)
{
    SRoute route = {ROUTE_NONE, nullptr, 0, 0};
    const uint32_t count = request->GetComponentCount();
    const char* file = count != 0 ? request->GetComponent(count - 1) : nullptr;
    const char* dot = file != nullptr ? strrchr(file, '.') : nullptr;
    const bool names = count >= 3 && count <= 5;
    if (dot != nullptr && strcasecmp(dot, ".mpd") == 0 && names) {
        if (m_firstRequest && !TakeNames(request)) {
            SetError(500, kInternalError);
            return route;
        }
        uint32_t startTime = 0;
        const int32_t found = DashLiveParseStartTime(request->query, startTime);
        if (found >= 0) {
            if (m_firstRequest && found > 0)
                m_startTime = startTime;
            route.kind = ROUTE_MPD;
            return route;
        }
    } else if (dot != nullptr && strcasecmp(dot, ".mp4") == 0 && file[0] != '.' && !m_waiting && names) {
        if (m_firstRequest && !TakeNames(request)) {
            SetError(500, kInternalError);
            return route;
        }
        const SDashLiveName name = DashLiveParseName(file, Simple());
        const bool served = name.kind != DASH_LIVE_NAME_NONE && name.stream < m_streamCount &&
                            m_streamMap[name.stream] >= 0;
        if (served && name.kind == DASH_LIVE_NAME_HEADER) {
            const SPeriod* period = name.period > 1 ? FindPeriod(name.period) : nullptr;
            const CMpegDashStreamsHeaders* headers = name.period > 1 ? (period != nullptr ? period->headers : nullptr)
                                                                     : m_headers;
            route.package = headers != nullptr ? headers->Get(name.stream) : nullptr;
            if (route.package != nullptr) {
                route.kind = ROUTE_HEADER;
                route.stream = name.stream;
                return route;
            }
        } else if (served && name.kind == DASH_LIVE_NAME_SEGMENT) {
            const uint32_t slot = static_cast<uint32_t>(m_streamMap[name.stream]);
            ExpireStream(slot);
            const SDashLiveSegment* segment = m_streams[slot].Find(name.number);
            // A name of another period is no name of this segment.
            const CMpegDashStreamsHeaders* period = segment != nullptr ? segment->package->period : nullptr;
            if (segment != nullptr && (period != nullptr ? period->GetPeriod() : 1) != name.period)
                segment = nullptr;
            if (segment != nullptr) {
                bool satisfiable = request->rangeCount == 0;
                for (uint32_t i = 0; i < request->rangeCount && !satisfiable; i++)
                    satisfiable = IsRangeSatisfiable(request->ranges[i], segment->size);
                if (!satisfiable) {
                    Refuse(request, 416, "no valid range provided in \"range\" field", segment->size);
                    return route;
                }
                route.kind = ROUTE_SEGMENT;
                route.stream = name.stream;
                route.package = segment->package;
                route.size = segment->size;
                return route;
            }
        }
    }
    Refuse(request, 404, kNotFound, 0);
    return route;
}

void CDASHSinkLive::AnswerMpd(SHttpRequestContext* request)
{
    ExpireAll();
    DropPeriods(false);
    const char* text = nullptr;
    uint32_t length = 0;
    if (!FormMpd(*request, text, length))
        return;
    AnswerBody(request, "application/dash+xml", length, "", [&](uint8_t* to, uint32_t size) {
        memcpy(to, text, size);
        return size == length;
    });
}

// ---------------------------------------------------------------------------
// Segments and the window

// How far the newest media may lie past a segment's end plus its duration
// before the segment goes for its media alone (input faster than real time).
// The anchor tells players each segment is there the longest segment
// gathered before the first MPD after the media it is seen with: at real
// time the newest media lies that much past the MPD's clock, so a slack
// without it would drop the segments of the window's tail that are shorter
// than that segment before the end of their announced availability.
int64_t CDASHSinkLive::Slack() const
{
    return static_cast<int64_t>(m_settings.dashShiftBufferLengthMs) +
           static_cast<int64_t>(m_settings.dashShiftSegmentAvailabilityTimeMs) + m_longestGathered;
}

void CDASHSinkLive::SetExpiry(SDashLiveSegment& segment) const
{
    segment.hasExpiry = true;
    segment.expiry = m_anchorMono + segment.start - m_timeOffset + 2 * segment.duration +
                     static_cast<int64_t>(m_settings.dashShiftBufferLengthMs);
}

void CDASHSinkLive::ExpireStream(uint32_t slot)
{
    if (m_streams == nullptr || slot >= m_servedCount || !m_anchored)
        return;
    if (m_streams[slot].Expire(MonotonicNow(), m_latestEnd, Slack()) != 0)
        m_publishTime = WallNow();
}

void CDASHSinkLive::ExpireAll()
{
    for (uint32_t slot = 0; slot < m_servedCount; slot++)
        ExpireStream(slot);
}

bool CDASHSinkLive::BuildStreams()
{
    IAttachedObject* attached = m_info != nullptr ? m_info->GetAttachedObject(0) : nullptr;
    m_headers = static_cast<CMpegDashStreamsHeaders*>(attached);
    if (m_headers == nullptr)
        return false;
    uint32_t served = 0;
    for (uint32_t i = 0; i < m_streamCount; i++)
        if (m_headers->Get(i) != nullptr)
            m_streamMap[i] = static_cast<int32_t>(served++);
    if (served == 0)
        return false;
    void* memory = TrackedNewArrayNothrow(served * sizeof(CDashLiveWindow), TAVO_HERE);
    if (memory == nullptr)
        return false;
    m_streams = static_cast<CDashLiveWindow*>(memory);
    for (uint32_t i = 0; i < served; i++)
        new (&m_streams[i]) CDashLiveWindow();
    m_servedCount = served;
    return true;
}

bool CDASHSinkLive::AppendSegments(SegmentPackage* list, bool withExpiry)
{
    for (SegmentPackage* p = list; p != nullptr; p = p->next) {
        if (p->streamIndex < 0 || static_cast<uint32_t>(p->streamIndex) >= m_streamCount ||
            m_streamMap[p->streamIndex] < 0)
            return false;
        const uint64_t size = SegmentPackageGetSize(p, false);
        if (size > 0xffffffffull)
            return false;
        const uint32_t slot = static_cast<uint32_t>(m_streamMap[p->streamIndex]);
        CDashLiveWindow& window = m_streams[slot];
        if (!window.Append(p, p->start, p->duration, static_cast<uint32_t>(size)))
            return false;
        if (p->period != nullptr && !NotePeriod(p, slot, window.GetFirstNumber() + window.GetCount() - 1))
            return false;
        if (!m_gathered || p->start < m_earliestStart)
            m_earliestStart = p->start;
        if (!m_gathered || p->start + p->duration > m_latestEnd)
            m_latestEnd = p->start + p->duration;
        if (!m_anchored && p->duration > m_longestGathered)
            m_longestGathered = p->duration;
        m_gathered = true;
        if (withExpiry) {
            SDashLiveSegment* last = window.First();
            while (last->next != nullptr)
                last = last->next;
            SetExpiry(*last);
        }
    }
    return true;
}

void CDASHSinkLive::SetAnchor()
{
    const uint64_t now = WallNow();
    const int64_t mono = MonotonicNow();
    const int64_t shift = static_cast<int64_t>(m_settings.dashShiftSegmentAvailabilityTimeMs);
    // A segment is finished only when the media after it arrives: players
    // that count segments from the clock are told each one is there a
    // segment's length after the newest end seen now, so that the next
    // segment is kept by the time the MPD says it is available.
    int64_t anchor = static_cast<int64_t>(now) + shift - m_latestEnd + m_longestGathered;
    m_timeOffset = 0;
    if (Simple()) {
        anchor += m_earliestStart;
        m_timeOffset = m_earliestStart;
    }
    m_anchor = static_cast<uint64_t>(anchor);
    m_anchorMono = mono + (anchor - static_cast<int64_t>(now));
    m_publishTime = now;
    m_anchored = true;
    for (uint32_t slot = 0; slot < m_servedCount; slot++)
        for (SDashLiveSegment* s = m_streams[slot].First(); s != nullptr; s = s->next)
            SetExpiry(*s);
}

void CDASHSinkLive::OnSegments(SegmentPackage* list)
{
    if (m_waiting && !m_failed) {
        if (!BuildStreams()) {
            m_failed = true;
            if (m_parkedMpd != nullptr) {
                m_parkedMpd = nullptr;
                SetError(500, kInternalError);
            }
            return;
        }
        m_waiting = false;
    }
    if (m_failed)
        return;
    if (!m_anchored) {
        // Gathering before the first MPD answer.
        if (!AppendSegments(list, false)) {
            m_failed = true;
            m_parkedMpd = nullptr;
            SetError(500, kInternalError);
            return;
        }
        const uint32_t gather = m_settings.dashAccumulateStreamBeforeFirstMpdMs;
        if (gather != 0 && m_latestEnd - m_earliestStart < static_cast<int64_t>(gather))
            return;
        SetAnchor();
        if (m_parkedMpd != nullptr) {
            SHttpRequestContext* request = m_parkedMpd;
            m_parkedMpd = nullptr;
            AnswerMpd(request);
        }
        return;
    }
    ExpireAll();
    m_publishTime = WallNow();
    if (!AppendSegments(list, true)) {
        m_failed = true;
        SetError(500, kInternalError);
        return;
    }
    // The newest media may push old segments out of the window.
    ExpireAll();
    DropPeriods(false);
}

// ---------------------------------------------------------------------------
// Periods

bool CDASHSinkLive::NotePeriod(const SegmentPackage* package, uint32_t slot, uint32_t number)
{
    SPeriod* last = m_periods;
    while (last != nullptr && last->next != nullptr)
        last = last->next;
    SPeriod* period = last;
    if (period == nullptr || period->headers != package->period) {
        // Periods come in order: a new one follows the newest.
        if (period != nullptr && period->headers->GetPeriod() >= package->period->GetPeriod())
            return false;
        period = TrackedConstruct<SPeriod>(TAVO_HERE);
        uint32_t* numbers =
            static_cast<uint32_t*>(TrackedNewArrayNothrow(m_servedCount * sizeof(uint32_t), TAVO_HERE));
        if (period == nullptr || numbers == nullptr) {
            if (period != nullptr)
                TrackedDestroy(period, TAVO_HERE);
            if (numbers != nullptr)
                TrackedDeleteArray(numbers, TAVO_HERE);
            return false;
        }
        for (uint32_t i = 0; i < m_servedCount; i++)
            numbers[i] = 0;
        package->period->AddRef();
        period->headers = package->period;
        period->firstNumbers = numbers;
        period->next = nullptr;
        (last != nullptr ? last->next : m_periods) = period;
    }
    if (period->firstNumbers[slot] == 0)
        period->firstNumbers[slot] = number;
    return true;
}

CDASHSinkLive::SPeriod* CDASHSinkLive::FindPeriod(uint32_t number) const
{
    SPeriod* period = m_periods;
    while (period != nullptr && period->headers->GetPeriod() != number)
        period = period->next;
    return period;
}

bool CDASHSinkLive::HasSegments(const CMpegDashStreamsHeaders* period) const
{
    for (uint32_t slot = 0; slot < m_servedCount; slot++)
        for (const SDashLiveSegment* s = m_streams[slot].First(); s != nullptr; s = s->next)
            if (s->package->period == period)
                return true;
    return false;
}

// The slot's oldest kept segment of the period (null: the first) and its
// number; null when the slot keeps none of it.
const SDashLiveSegment* CDASHSinkLive::FirstInPeriod(uint32_t slot, const CMpegDashStreamsHeaders* period,
                                                     uint32_t& number) const
{
    number = m_streams[slot].GetFirstNumber();
    for (const SDashLiveSegment* s = m_streams[slot].First(); s != nullptr; s = s->next, number++)
        if (s->package->period == period)
            return s;
    return nullptr;
}

// Whether the slot was ever given a segment of the period (null: the
// first): the numbers go on across periods, so its segments of a period
// are those from its first number there to its first of a later period.
bool CDASHSinkLive::HadSegments(uint32_t slot, const SPeriod* period) const
{
    const uint32_t from = period != nullptr ? period->firstNumbers[slot] : 1;
    if (from == 0)
        return false;
    uint32_t to = m_streams[slot].GetFirstNumber() + m_streams[slot].GetCount();
    for (const SPeriod* p = period != nullptr ? period->next : m_periods; p != nullptr; p = p->next)
        if (p->firstNumbers[slot] != 0) {
            to = p->firstNumbers[slot];
            break;
        }
    return to > from;
}

// A period is listed while it has kept segments; one that a later period
// follows leaves as a whole as soon as one of its streams has none left, so
// that players never see a stream of it without segments.
bool CDASHSinkLive::IsListed(const SPeriod* period) const
{
    const CMpegDashStreamsHeaders* headers = period != nullptr ? period->headers : nullptr;
    if (!HasSegments(headers))
        return false;
    const bool followed = period != nullptr ? period->next != nullptr : m_periods != nullptr;
    uint32_t number = 0;
    for (uint32_t slot = 0; followed && slot < m_servedCount; slot++)
        if (FirstInPeriod(slot, headers, number) == nullptr && HadSegments(slot, period))
            return false;
    return true;
}

// Drops the periods before the oldest that still has segments (all of
// them with all).
void CDASHSinkLive::DropPeriods(bool all)
{
    while (m_periods != nullptr && (all || (m_periods->next != nullptr && !HasSegments(m_periods->headers)))) {
        SPeriod* period = m_periods;
        m_periods = period->next;
        period->headers->Release();
        TrackedDeleteArray(period->firstNumbers, TAVO_HERE);
        TrackedDestroy(period, TAVO_HERE);
    }
}

CResult CDASHSinkLive::write(SMediaChunk& chunk)
{
    SegmentPackage* list = SegmentList(chunk);
    if (list != nullptr)
        OnSegments(list);
    chunk.m_buffer.Release();
    return HandOut();
}
