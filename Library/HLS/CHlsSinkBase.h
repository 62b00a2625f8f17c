#pragma once
// CHlsSinkBase: what the HLS live and VOD sinks share: the request handler,
// the names taken from the first request, the answer in hand, the error
// pending, segment answers and the container operations that do nothing
// for an HTTP sink. One HTTP client per sink, one request answered at a
// time: an answer leaves as the data of a write result (the stream object
// writes an empty kind-10 chunk after each request to collect it).
//
// Ownership: the sink holds one reference on its allocator, its stream
// table view and the segment whose answer is pending; close (Notify)
// releases them. Request records belong to the handler.

#include <cstdint>

#include "Engine/EngineBaseClasses/CBuffer.h"
#include "Library/ContentWriter/CContentWriter.h"
#include "Library/HLS/CHlsMuxerBase.h"
#include "Library/HTTP/CHTTPHandler.h"
#include "Library/MediaContainer/CMediaContainer.h"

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

class CHlsSinkBase : public CMediaContainer, public IHTTPHandlerParent
{
public:
    CHlsSinkBase();
    ~CHlsSinkBase() override;

    CStreamInfo* CreateStreamInfo() override;
    CResult GetUrl(char* dst, uint32_t dstSize) override;
    CResult SetUrl(const char* url, uint32_t length) override;
    void GetStreamNames(SStreamNames& out) override;
    CResult SetSourceOption(uint32_t value) override;
    CResult StartPush(const SStreamNames& names) override;
    CResult OpenFile(const char* path) override;
    CResult SetContentInfo(CStreamInfo* info) override;
    CResult PrepareStreams(IMediaContentInfo* selection, int32_t* streamIndexes, uint32_t targetId) override;
    CResult SetPlayParameters(uint32_t first, uint32_t second) override;
    uint32_t GetReadSize() override { return 0x10000; }
    void SetAllocators(CBasicAllocator* writeAllocator, CBasicAllocator* chunkAllocator) override;
    CResult ReadNextChunk() override;
    CResult HandleContainerEvent(SContainerEvent& event) override;
    CResult Notify(int32_t code) override;
    CResult OnControlEvent() override;

    bool OnHandlerEvent(int32_t method, const char* fieldName) override;
    bool AllocateBuffer(uint32_t size, CBuffer& out) override;

    bool IsFailed() const { return m_failed; }

protected:
    static const char* const kInternalError;

    // Feeds request bytes to the handler; a complete request goes to
    // TakeRequest. Handler failures become the answers they call for.
    void Intake(const uint8_t* data, uint32_t length);
    virtual void TakeRequest(SHttpRequestContext* request) = 0;
    // open() of either sink: takes the first request (held, when TakeRequest
    // keeps it to run later); code 2 while it is not whole, code 1 with the
    // refusal as data when its names or URL could not be had.
    CResult OpenFirstRequest(CBuffer& bytes, SHttpRequestContext*& held);
    // Records the names and the request URL of the first request; false
    // when one could not be had.
    bool TakeNames(const SHttpRequestContext* request);
    // Answers the request with an error formed by the handler.
    void Refuse(SHttpRequestContext* request, uint32_t status, const char* message);
    void SetError(uint32_t status, const char* message);
    // A 200 answer of text (measured, then written by write(writer)); HEAD
    // gets the header only. False (500 pending) when no buffer could be had.
    template <class Write>
    bool AnswerText(const SHttpRequestContext* request, const char* contentType, Write write);
    // Holds the segment (a reference) as the answer of request.
    void AnswerSegment(const SHttpRequestContext* request, SHlsSegment* segment);
    bool HasAnswer() const { return m_answer.m_size != 0 || m_answerSegment != nullptr || m_errorPending; }
    void DropAnswer();
    // Hands out the answer in hand: a formed buffer, a segment, or the error
    // pending (code 1 when even that cannot be formed).
    CResult HandOut();
    // "/first/second/" with both names URL-encoded; with piecewise, each
    // '/'-separated piece of the second name is encoded and the slashes stay.
    void WriteSegmentPrefix(CContentWriter& w, bool piecewise) const;
    void WriteQuery(CContentWriter& w, const SHttpRequestContext* request) const;

    CHTTPHandler m_handler;
    CContentWriter m_writer;
    CBasicAllocator* m_allocator;
    IMediaContentInfo* m_info;
    SMediaContainerSettings m_settings;
    char* m_firstName;
    char* m_secondName;
    char* m_url;
    bool m_firstRequest;
    bool m_failed;
    bool m_errorPending;
    uint32_t m_errorStatus;
    const char* m_errorMessage;
    CBuffer m_answer;
    SHlsSegment* m_answerSegment;
    bool m_answerHead;
};

template <class Write>
bool CHlsSinkBase::AnswerText(const SHttpRequestContext* request, const char* contentType, Write write)
{
    CContentWriter w;
    w.Reset(nullptr, 0);
    write(w);
    const uint32_t length = w.GetLength();
    const bool withBody = request->method != HTTP_REQUEST_HEAD;
    CBuffer out;
    if (!m_handler.FormResponse(contentType, length, out, withBody))
    {
        SetError(500, "memory allocation error");
        return false;
    }
    if (withBody)
    {
        w.Reset(reinterpret_cast<char*>(out.m_cursor + out.m_size), length);
        write(w);
        out.m_size += w.GetLength();
    }
    m_answer = out;
    return true;
}
