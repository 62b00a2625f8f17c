#pragma once
// CHlsSinkBase: what the HLS live and VOD sinks add to the HTTP segment
// sink: the segment names they route, the segment answer in hand and the
// playlist answers. An answer leaves as the data of a write result (the
// stream object writes an empty kind-10 chunk after each request to
// collect it).
//
// Ownership: besides the HTTP segment sink's, the sink holds one reference
// on the segment whose answer is pending; close (Notify) releases it.

#include <cstdint>

#include "Library/HLS/CHlsMuxerBase.h"
#include "Library/HTTP/CHttpSegmentSink.h"

// What the last path component of a request asks for.
enum EHlsRequestKind : uint32_t
{
    HLS_REQUEST_NONE = 0,
    HLS_REQUEST_PLAYLIST = 2,
    HLS_REQUEST_SEGMENT = 3,
};

// Routes a last path component: "playlist.m3u"/"playlist.m3u8", or a
// segment name of at most 30 digits before ".ts" (live) or "_hv.ts" (VOD),
// compared without regard to case. A number beyond 32 bits saturates to
// UINT64_MAX, so that it never names a stored segment.
EHlsRequestKind HlsRouteName(const char* name, bool vod, uint64_t& number);

class CHlsSinkBase : public CHttpSegmentSink
{
public:
    // busyLog: the error log line of a request refused while one is owed.
    explicit CHlsSinkBase(const char* busyLog);
    ~CHlsSinkBase() override;

    CResult SetContentInfo(CStreamInfo* info) override;
    CResult SetPlayParameters(uint32_t first, uint32_t second) override;
    CResult Notify(int32_t code) override;
    CResult OnControlEvent() override;

protected:
    // The first request is taken once it is held to run later or answered.
    bool IsFirstRequestTaken() const override { return m_held != nullptr || HasAnswer(); }
    void DropFirstRequest() override { m_held = nullptr; }
    // The first request, routed: its names are kept and it is held to run
    // later (the stream object has not set the sink up yet), or refused
    // with 500 when they cannot be. False (nothing done) for a later one.
    bool HoldFirstRequest(SHttpRequestContext* request);
    // A 200 answer of text (measured, then written by write(writer)); HEAD
    // gets the header only. False (500 pending) when no buffer could be had.
    template <class Write>
    bool AnswerText(const SHttpRequestContext* request, const char* contentType, Write write);
    // Holds the segment (a reference) as the answer of request.
    void AnswerSegment(const SHttpRequestContext* request, SHlsSegment* segment);
    bool HasAnswer() const { return m_answer.m_size != 0 || m_answerSegment != nullptr || m_errorPending; }
    void DropAnswer();
    // The buffer formed, else the segment in hand.
    bool FormPending(CBuffer& out) override;
    // "/first/second/" with both names URL-encoded; with piecewise, each
    // '/'-separated piece of the second name is encoded and the slashes stay.
    void WriteSegmentPrefix(CContentWriter& w, bool piecewise) const;
    void WriteQuery(CContentWriter& w, const SHttpRequestContext* request) const;

    SHlsSegment* m_answerSegment;
    bool m_answerHead;
    SHttpRequestContext* m_held;  // the first request, until run
};

template <class Write>
bool CHlsSinkBase::AnswerText(const SHttpRequestContext* request, const char* contentType, Write write)
{
    CContentWriter w;
    w.Reset(nullptr, 0);
    write(w);
    return AnswerBody(request, contentType, w.GetLength(), kMemoryError, [&](uint8_t* to, uint32_t length) {
        w.Reset(reinterpret_cast<char*>(to), length);
        write(w);
        return true;
    });
}
