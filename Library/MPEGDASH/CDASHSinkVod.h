#pragma once
// CDASHSinkVod: the container of one DASH VOD client of an MP4 file
// (container id 10). Requests arrive through open (the first, stored until
// the file's content info has come) and readDemux (later ones). The MPD is
// answered from the file's DASH VOD list; a header or segment request
// becomes a control event (result code 5) that the file's source turns into
// samples and the DASH VOD muxer into one package, which arrives through
// write and answers the request. One request at a time: a request while an
// answer waits fails the sink for good.
//
// Ownership: besides the HTTP segment sink's, the sink holds one reference
// on every package it keeps for an answer. Notify (the
// close) releases all of them. The request records belong to the handler.
#include <cstdint>

#include "Library/HTTP/CHttpSegmentSink.h"

class CDASHVodList;
struct SegmentPackage;

class CDASHSinkVod : public CHttpSegmentSink
{
public:
    // The kinds of a routed request.
    enum ERequestKind : uint32_t
    {
        REQUEST_NONE = 0,
        REQUEST_MPD = 1,
        REQUEST_HEADER = 2,
        REQUEST_SEGMENT = 3,
    };

    CDASHSinkVod();
    ~CDASHSinkVod() override;

    uint32_t GetContainerType() override { return CONTAINER_DASH_SINK_VOD; }
    CResult SetContentInfo(CStreamInfo* info) override;
    CResult readDemux(CBuffer data) override;
    CResult write(SMediaChunk& chunk) override;
    CResult Notify(int32_t code) override;

    // What SetContentInfo found: the smallest first-segment start and the
    // presentation duration (ms).
    uint64_t GetPresentationTimeOffset() const { return m_timeOffset; }
    uint64_t GetPresentationDuration() const { return m_duration; }

private:
    struct SRoute
    {
        ERequestKind kind;
        uint32_t stream;
        uint32_t segment;  // 0-based index
    };

    // The MPD for the request: measures only (length set) with a null
    // buffer, else writes length bytes there. False (500 pending) on failure.
    bool FormMpd(const SHttpRequestContext& request, uint8_t* buffer, uint32_t& length);

    // Request intake and routing.
    uint32_t OpenRefusal(bool noBytes) const override;
    bool IsFirstRequestTaken() const override;
    void DropFirstRequest() override;
    bool IsBusy() const override;
    bool HasPendingResponse() const;
    bool Simple() const { return m_settings.dashVodSimpleMux > 0; }
    void TakeRequest(SHttpRequestContext* request) override;
    SRoute RouteRequest(SHttpRequestContext* request);
    // Refuses the request unless an error is already pending.
    void RefuseRequest(SHttpRequestContext* request, uint32_t status, const char* message);
    void ExecuteRequest(SHttpRequestContext* request, const SRoute& route);
    void AnswerMpd(SHttpRequestContext* request);
    void MakeEvent(uint32_t stream, uint32_t segment, uint32_t start, uint32_t end);
    CResult TakeEventResult();
    void DropPending() override;

    // Answers.
    bool FormPending(CBuffer& out) override;
    bool FormPackageResponse(SegmentPackage* package, uint32_t size, bool withHead, CBuffer& out);

    // MPD (CDASHSinkVodMpd.cpp).
    void WriteMpd(const SHttpRequestContext& request);
    void WriteRepresentation(uint32_t listStream, const SHttpRequestContext& request);
    void WriteTimeline(uint32_t listStream);

    CDASHVodList* m_list;
    uint64_t m_timeOffset;
    uint64_t m_duration;

    SHttpRequestContext* m_storedRequest;
    SRoute m_storedRoute;

    ERequestKind m_kind;
    bool m_head;
    const char* m_segmentType;  // Content-Type of the requested segment or header
    // The request's one byte range (more than one: answered whole).
    bool m_hasRange;
    SHttpRange m_range;
    SegmentPackage* m_headerPackage;   // one reference held
    SegmentPackage* m_segmentPackage;  // one reference held
    uint32_t m_segmentSize;
    SContainerEvent* m_event;          // made by the request just taken
};

// Installs the creator of container 10.
void DashVodLibraryInit();
