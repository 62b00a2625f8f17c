#pragma once
// CDASHSinkLive: the container of the HTTP clients of one live DASH stream
// (container id 9). Requests arrive through open (the first) and readDemux
// (later ones); the DASH muxer's finished segments arrive through write,
// which also hands out the answer of the request taken last: one answer per
// write, so a request while an answer waits fails the sink for good.
//
// It keeps the segments of every served stream for the time-shift window
// and answers the MPD, the initialization segments (header_<n>.mp4) and the
// media segments, whole, with one range or with several (multipart).
//
// A stream whose decoder configuration changed goes on in a new period
// (DashMuxer.h): the MPD lists each period that has kept segments, oldest
// first, each with its own start, description, initialization segments and
// names (DashLiveNames.h); a period leaves the MPD with its last segment.
//
// Ownership: besides the HTTP segment sink's, the sink holds one reference
// on the headers object of each period and on every kept or pending package.
// Notify (the close) releases all of them. The request records belong to
// the handler; the sink keeps pointers to them until their answer leaves.
#include <cstdint>

#include "Library/HTTP/CHttpSegmentSink.h"
#include "Library/MPEGDASH/DashLiveWindow.h"
#include "Library/MPEGDASH/HttpRange.h"

class CMpegDashStreamsHeaders;
struct SegmentPackage;

// The two clocks of the sink: the wall clock for the times the MPD names,
// the monotonic clock for when segments leave. Tests install their own.
class IDashLiveClock
{
public:
    virtual uint64_t WallMs() = 0;
    virtual uint64_t MonotonicMs() = 0;

protected:
    ~IDashLiveClock() {}
};

class CDASHSinkLive : public CHttpSegmentSink
{
public:
    CDASHSinkLive();
    ~CDASHSinkLive() override;

    // A clock of the caller's (it must outlive the sink); null: the system's.
    void SetClock(IDashLiveClock* clock);

    uint32_t GetContainerType() override { return CONTAINER_DASH_SINK_LIVE; }
    CResult SetContentInfo(CStreamInfo* info) override;
    CResult readDemux(CBuffer data) override;
    CResult write(SMediaChunk& chunk) override;
    CResult Notify(int32_t code) override;

private:
    enum ERoute : uint32_t
    {
        ROUTE_NONE = 0,
        ROUTE_MPD = 1,
        ROUTE_HEADER = 2,
        ROUTE_SEGMENT = 3,
    };
    // A period after the first, as the sink met it in the muxer's segments.
    struct SPeriod
    {
        CMpegDashStreamsHeaders* headers;  // one reference
        uint32_t* firstNumbers;            // per served slot: its first segment's number, 0 none yet
        SPeriod* next;
    };
    struct SRoute
    {
        ERoute kind;
        SegmentPackage* package;  // no reference held
        uint32_t size;
        uint32_t stream;          // stream index of a header or segment
    };

    // The MPD for the request: its length bytes at text, valid until the
    // next MPD of this thread. False (500 pending) on failure.
    bool FormMpd(const SHttpRequestContext& request, const char*& text, uint32_t& length);

    // Request intake.
    uint32_t OpenRefusal(bool noBytes) const override;
    bool IsFirstRequestTaken() const override;
    bool IsFirstRequestAccepted() const override;
    bool IsBusy() const override;
    bool Simple() const { return m_settings.dashLiveSimpleMux > 0; }
    void TakeRequest(SHttpRequestContext* request) override;
    SRoute Route(SHttpRequestContext* request);
    void AnswerMpd(SHttpRequestContext* request);
    bool HasPendingAnswer() const;
    void DropPending() override;

    // Segments.
    bool BuildStreams();
    bool AppendSegments(SegmentPackage* list, bool withExpiry);
    void SetExpiry(SDashLiveSegment& segment) const;
    void ExpireStream(uint32_t slot);
    void ExpireAll();
    int64_t Slack() const;
    void SetAnchor();
    void OnSegments(SegmentPackage* list);

    // Periods.
    bool NotePeriod(const SegmentPackage* package, uint32_t slot, uint32_t number);
    SPeriod* FindPeriod(uint32_t number) const;
    bool HasSegments(const CMpegDashStreamsHeaders* period) const;
    const SDashLiveSegment* FirstInPeriod(uint32_t slot, const CMpegDashStreamsHeaders* period,
                                          uint32_t& number) const;
    bool HadSegments(uint32_t slot, const SPeriod* period) const;
    bool IsListed(const SPeriod* period) const;
    void DropPeriods(bool all);

    // Answers (CDASHSinkLiveAnswers.cpp).
    bool FormPending(CBuffer& out) override;
    bool FormPackageAnswer(SegmentPackage* package, uint32_t size, bool withHead, const SHttpRequestContext* request,
                           CBuffer& out);

    // MPD (CDASHSinkLiveMpd.cpp).
    void WriteMpd(const SHttpRequestContext& request);
    void WritePeriod(const SPeriod* period, const SHttpRequestContext& request);
    void WriteRepresentation(uint32_t id, uint32_t slot, const SPeriod* period, const SDashLiveSegment* first,
                             uint32_t number, const SHttpRequestContext& request);
    void WriteTimeline(const SDashLiveSegment* first, const CMpegDashStreamsHeaders* period);

    uint64_t WallNow() const;
    int64_t MonotonicNow() const;

    IDashLiveClock* m_clock;

    uint32_t m_streamCount;
    int32_t* m_streamMap;  // stream index -> served slot, -1 not served

    uint32_t m_startTime;
    bool m_waiting;

    CMpegDashStreamsHeaders* m_headers;
    uint32_t m_servedCount;
    CDashLiveWindow* m_streams;  // one per served slot
    SPeriod* m_periods;          // after the first, oldest first

    bool m_anchored;
    uint64_t m_anchor;      // wall ms
    int64_t m_anchorMono;   // the anchor on the monotonic clock
    int64_t m_timeOffset;   // presentation time offset, ms
    uint64_t m_publishTime; // wall ms
    bool m_gathered;
    int64_t m_earliestStart;
    int64_t m_latestEnd;    // newest media end seen
    int64_t m_longestGathered;  // longest segment gathered before the anchor

    // Pending work: at most one of these at a time.
    SHttpRequestContext* m_parkedMpd;
    SegmentPackage* m_pendingSegment;  // one reference held
    uint32_t m_pendingSize;
    SHttpRequestContext* m_pendingRequest;
    SegmentPackage* m_pendingHeader;  // one reference held
    bool m_pendingHead;
    const char* m_pendingType;  // Content-Type of the pending segment or header
};

// Installs the creator of container 9.
void DashLiveLibraryInit();
