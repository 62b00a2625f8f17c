#pragma once
// CHttpSegmentSink: what the HTTP segment sinks (DASH live and VOD, HLS
// live and VOD) share. Each is the container of one HTTP client: requests
// arrive as bytes (open for the first, readDemux for later ones), go
// through the request handler, and a whole request goes to the sink's
// TakeRequest, which routes it. The answer in hand (a formed buffer, or
// whatever the sink keeps pending) leaves through HandOut as the data of a
// write result; an error set on the way is answered in its place. One
// request is answered at a time. Answers carry the CORS headers.
//
// The base keeps the names taken from the first request (the stream they
// play and the request URL), the allocator, the stream table view and the
// settings; the sink supplies its routing, its pending answers and its
// manifest.
//
// Ownership: the sink holds one reference on its allocator and on its
// stream table view; ReleaseSinkState (called from each sink's close)
// releases them with the answer in hand. Request records belong to the
// handler.

#include <cstdint>

#include "Engine/EngineBaseClasses/CBuffer.h"
#include "Library/ContentWriter/CContentWriter.h"
#include "Library/HTTP/CHTTPHandler.h"
#include "Library/MediaContainer/CMediaContainer.h"

class CHttpSegmentSink : public CMediaContainer, public IHTTPHandlerParent
{
public:
    // Where answer memory comes from.
    enum class EAnswerMemory : uint8_t
    {
        AllocatorOnly,          // the stream object's allocator, none before it is given
        ArrayForFirstRequest,   // a plain array while the first request is taken
        ArrayWithoutAllocator,  // a plain array while no allocator is held
    };
    // When the handler is reset after it ran out of memory or failed for good.
    enum class EHandlerReset : uint8_t
    {
        Never,
        BeforeAnswer,  // before the error answer is formed
        AfterAnswer,
    };

    // busyMessage: the 500 message of requests refused while busy or failed;
    // busyLog: the error log line of a busy refusal (null: none).
    CHttpSegmentSink(EAnswerMemory memory, EHandlerReset reset, const char* busyMessage, const char* busyLog);
    ~CHttpSegmentSink() override;

    CResult SetSettings(const SMediaContainerSettings& settings) override;
    // Takes the first request: code 2 while it is not whole (or no bytes
    // came), code 1 when the sink cannot open (OpenRefusal), and, once it is
    // whole, code 0 when it was taken with its names, else code 1 with the
    // refusal as data (the sink has then failed for good).
    CResult open(CBuffer& bytes) override;
    CStreamInfo* CreateStreamInfo() override;
    CResult GetUrl(char* dst, uint32_t dstSize) override;
    CResult SetUrl(const char* url, uint32_t length) override;
    void GetStreamNames(SStreamNames& out) override;
    CResult SetSourceOption(uint32_t value) override;
    CResult StartPush(const SStreamNames& names) override;
    CResult OpenFile(const char* path) override;
    CResult PrepareStreams(IMediaContentInfo* selection, int32_t* streamIndexes, uint32_t targetId) override;
    CResult SetPlayParameters(uint32_t first, uint32_t second) override;
    uint32_t GetReadSize() override { return 0x10000; }
    void SetAllocators(CBasicAllocator* writeAllocator, CBasicAllocator* chunkAllocator) override;
    CResult ReadNextChunk() override;
    CResult HandleContainerEvent(SContainerEvent& event) override;
    CResult OnControlEvent() override;

    bool OnHandlerEvent(int32_t method, const char* fieldName) override;
    bool AllocateBuffer(uint32_t size, CBuffer& out) override;

    bool IsFailed() const { return m_failed; }

protected:
    static const char* const kInternalError;
    static const char* const kMemoryError;

    // The stream table that info carries (null when none) and the sink's
    // view of it: a new view of a source's table, else a reference to the
    // table itself (already a sink's view); null when none could be had.
    static IMediaContentInfo* TableOf(CStreamInfo* info);
    static IMediaContentInfo* ViewOf(IMediaContentInfo* table);

    // What open answers before it takes any bytes: 0 to go on, else the
    // code (1 when the sink is past its first request or failed, 2 when no
    // bytes came, in the order the sink checks them).
    virtual uint32_t OpenRefusal(bool noBytes) const;
    // Whether the first request's bytes made something to answer or run
    // (else more bytes are awaited), and whether it was taken (else it was
    // refused). DropFirstRequest forgets a request held to run later.
    virtual bool IsFirstRequestTaken() const = 0;
    virtual bool IsFirstRequestAccepted() const { return HasNames(); }
    virtual void DropFirstRequest() {}
    // Request bytes of open and readDemux. A failed sink answers them with
    // 500 and its busy message; so does a busy one (IsBusy: an answer is
    // still owed), which drops what it has pending (DropPending), logs its
    // busy log line and fails for good. Else they go to Intake.
    void TakeBytes(const uint8_t* data, uint32_t length);
    virtual bool IsBusy() const = 0;
    virtual void DropPending() = 0;

    // Feeds request bytes to the handler; a complete request goes to
    // TakeRequest. Handler failures become the answers they call for.
    void Intake(const uint8_t* data, uint32_t length);
    virtual void TakeRequest(SHttpRequestContext* request) = 0;
    // Records the names and the request URL of the first request (once);
    // false when one could not be had.
    bool TakeNames(const SHttpRequestContext* request);
    bool HasNames() const { return m_firstName != nullptr && m_secondName != nullptr && m_url != nullptr; }
    // Answers the request with an error formed by the handler.
    void Refuse(SHttpRequestContext* request, uint32_t status, const char* message, uint32_t extraValue = 0);
    void SetError(uint32_t status, const char* message);
    // A 200 answer of length bytes of contentType that write(buffer, length)
    // fills (false when it cannot); HEAD gets the header only. False, with
    // 500 message pending, when no buffer could be had or write failed.
    template <class Write>
    bool AnswerBody(const SHttpRequestContext* request, const char* contentType, uint32_t length,
                    const char* message, Write write);
    // Hands out the answer in hand (FormPending), else the error pending
    // (code 1 when even that cannot be formed).
    CResult HandOut();
    // The answer in hand as out: by default the buffer formed; a sink with
    // pending work (a segment, a package) forms it here. False when none
    // (or it failed, with an error set).
    virtual bool FormPending(CBuffer& out);
    // Moves the buffer formed to out; false when there is none.
    bool TakeAnswer(CBuffer& out);
    // The close's part of the base: the answer in hand, the error pending,
    // the allocator, the stream table view and the names.
    void ReleaseSinkState();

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

private:
    const EAnswerMemory m_memory;
    const EHandlerReset m_reset;
    const char* const m_busyMessage;
    const char* const m_busyLog;
};

template <class Write>
bool CHttpSegmentSink::AnswerBody(const SHttpRequestContext* request, const char* contentType, uint32_t length,
                                  const char* message, Write write)
{
    const bool withBody = request->method != HTTP_REQUEST_HEAD;
    CBuffer answer;
    if (!m_handler.FormResponse(contentType, length, answer, withBody))
    {
        SetError(500, message);
        return false;
    }
    if (withBody)
    {
        if (!write(answer.m_cursor + answer.m_size, length))
        {
            answer.Release();
            SetError(500, message);
            return false;
        }
        answer.m_size += length;
    }
    m_answer = answer;
    return true;
}
