#pragma once
// CHTTPHandler: request parser and response former that an HTTP sink embeds,
// one per connection context it serves. The sink feeds it received bytes;
// the handler queues complete requests in arrival order, hands them out one
// at a time (all at once with pipelining), forms the error answers of the
// requests it fails, and forms the header blocks of every response into
// buffers it obtains from the sink. Only GET and HEAD without a body pass.
// It never touches the network and takes no lock.
#include <cstdint>

#include "Engine/EngineBaseClasses/CBuffer.h"
#include "Library/ContentWriter/CContentWriter.h"
#include "Library/HTTP/CHttpLineBuffer.h"
#include "Library/HTTP/HttpRequestLimits.h"

// What the sink offers its handler.
class IHTTPHandlerParent
{
public:
    // Asked for each header field the handler does not read itself; true
    // keeps the field in the request's header list.
    virtual bool OnHandlerEvent(int32_t method, const char* fieldName) = 0;
    // size bytes from the sink's allocator described in out; false when none.
    virtual bool AllocateBuffer(uint32_t size, CBuffer& out) = 0;

protected:
    ~IHTTPHandlerParent() {}
};

// One byte range: kind bit 0 first given, bit 1 last given; for "-n" (kind 2)
// last holds the suffix length.
struct SHttpRange
{
    uint32_t kind;
    uint32_t first;
    uint32_t last;
};

struct SHttpHeaderNode
{
    char* name;
    char* value;
    SHttpHeaderNode* next;
};

enum EHttpRequestMethod : int32_t {
    HTTP_REQUEST_NONE = 0,
    HTTP_REQUEST_HEAD = 1,
    HTTP_REQUEST_GET = 2,
};

// One request; texts are NUL-terminated and owned by the record.
struct SHttpRequestContext
{
    int32_t method;
    char* absoluteUrl;
    char* targetText;     // the target up to "?"
    char scheme[12];
    char* authority;      // still percent-encoded
    bool targetParsed;
    // uint32 count, count uint32 offsets into the text area that follows,
    // then the decoded components, each NUL-terminated.
    uint8_t* path;
    char* query;          // still percent-encoded
    char* host;
    SHttpHeaderNode* headersHead;
    SHttpHeaderNode* headersTail;
    bool failed;
    uint32_t status;
    const char* message;  // static text
    uint32_t extraValue;  // 416: the complete length
    uint32_t flags;       // bit 0: "Connection: close"
    uint32_t rangeCount;
    SHttpRange* ranges;
    SHttpRequestContext* next;
    bool done;            // handed out, or failed
    bool answered;        // freed at the next Process

    uint32_t GetComponentCount() const;
    const char* GetComponent(uint32_t index) const;
};

enum EHttpProcessStatus : uint32_t {
    HTTP_PROCESS_OK = 0,
    HTTP_PROCESS_OUT_OF_MEMORY = 1,
    HTTP_PROCESS_FATAL = 2,  // nothing left to answer: the connection ends
};

struct SHttpProcessResult
{
    uint32_t status;
    CBuffer response;               // an error answer to send, or empty
    SHttpRequestContext* request;   // handed out (owned by the handler), or null
};

static const uint32_t kHttpConnectionClose = 1;

class CHTTPHandler
{
public:
    CHTTPHandler(bool pipelining, IHTTPHandlerParent* parent);
    ~CHTTPHandler();
    CHTTPHandler(const CHTTPHandler&) = delete;
    CHTTPHandler& operator=(const CHTTPHandler&) = delete;

    void EnableCorsHeaders(bool enable) { m_cors = enable; }
    // A Range field of another unit or one that cannot be read is dropped
    // (the request is answered whole) rather than refused with 400.
    void IgnoreUnreadableRanges(bool enable) { m_ignoreBadRanges = enable; }
    void Reset();
    // The bytes need stay valid only during the call.
    void Process(SHttpProcessResult& result, const uint8_t* data, uint32_t length);
    // The head request, now marked answered; null while out of memory.
    SHttpRequestContext* GetCurrentRequest();
    // Fails a handed-out request so that the next Process forms its answer.
    // True (and nothing done) while out of memory.
    bool SetRequestError(SHttpRequestContext* request, uint32_t status, const char* message, uint32_t extraValue);
    // Components 2 to n-1 joined by "/" (tracked new[], the caller frees);
    // null for fewer than 4 components.
    static char* GetPathText(const SHttpRequestContext* request);

    bool FormErrorResponse(uint32_t status, const char* message, uint32_t extraValue, CBuffer& out);
    bool FormResponse(const char* contentType, uint64_t contentLength, CBuffer& out, bool withBody);
    bool FormPartialResponse(const char* contentType, uint32_t first, uint32_t last, uint32_t completeLength,
                             CBuffer& out, bool withBody);
    // Writes into destination (measures only when it is null); false on
    // overflow. The length is GetWriter().GetLength().
    bool FormMultipartResponseHeader(const char* contentType, const char* boundary, uint64_t contentLength,
                                     char* destination, uint32_t capacity);
    bool FormMemoryErrorResponse(CBuffer& out);
    const CContentWriter& GetWriter() const { return m_writer; }

private:
    enum EHeaderState : uint32_t {
        HEADER_NAME = 0,
        HEADER_BEFORE_VALUE = 1,
        HEADER_VALUE = 2,
        HEADER_END_CR = 3,
        HEADER_BEFORE_VALUE_CR = 4,
        HEADER_VALUE_CR = 5,
        HEADER_FIELD_CRLF = 6,
    };

    void FailRequest(uint32_t status, const char* message, bool fatal);
    void FailTooLarge(EHttpLimit limit, uint32_t line);
    void ReadRequestLine();
    void ParseRequestLine(const uint8_t* line, uint32_t length);
    void ParseTarget(const uint8_t* begin, const uint8_t* end);
    bool ParsePath(const uint8_t* start, const uint8_t* end, bool firstMustNotBeEmpty, const uint8_t*& pathEnd);
    void ReadHeaderFields();
    bool ProcessField();
    void ProcessContentLength(const char* value);
    void ProcessConnection(const char* value);
    void ProcessHost(const char* value);
    void ProcessRange(const char* value);
    bool AddHeaderNode(const char* name, const char* value);
    void QueueNewRequest();
    void SendPendingResponses(SHttpProcessResult& result);
    static void FreeRequest(SHttpRequestContext* request);
    void WriteCors();
    void WriteErrorLines(uint32_t status, const char* message, uint32_t extraValue);
    void WriteOkLines(const char* contentType, uint64_t contentLength);
    void WritePartialLines(const char* contentType, uint32_t first, uint32_t last, uint32_t completeLength);
    // Measures the lines, takes a buffer of their length plus bodyLength from
    // the sink and writes them at its cursor; the buffer's size is the
    // header length.
    template <class Lines>
    bool FormIntoParentBuffer(uint64_t bodyLength, CBuffer& out, Lines lines);
    void Consume(uint32_t n)
    {
        m_input += n;
        m_inputLength -= n;
    }

    bool m_pipelining;
    IHTTPHandlerParent* m_parent;
    uint32_t m_state;        // 3 new request, 0 request line, 1 header section
    uint32_t m_headerState;
    SHttpRequestContext* m_newRequest;
    bool m_lineCr;           // the request line's last block ended with CR
    bool m_valueStarted;
    uint8_t m_firstBlock[1024];
    uint8_t m_valueFirst[1024];
    CHttpLineBuffer m_line;   // the request line or the field name
    CHttpLineBuffer m_value;
    CContentWriter m_writer;
    const uint8_t* m_input;
    uint32_t m_inputLength;
    SHttpRequestContext* m_queueHead;
    SHttpRequestContext* m_queueTail;
    bool m_outOfMemory;
    bool m_fatal;
    bool m_skip;
    bool m_cors;
    bool m_ignoreBadRanges = false;
    uint32_t m_headerBytes;
    uint32_t m_fieldCount;
};
