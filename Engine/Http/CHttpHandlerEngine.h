#pragma once
// CHttpHandlerEngine: the incremental HTTP/1.1 request parser of one front-end
// connection. The connection hands it each block it reads; the engine hands
// out one complete request at a time, with a normalised copy of the whole
// request (request line, "Name:value" fields, empty line, body) that the
// front end forwards to the sink serving it.
//
// ParseData outcomes (it returns true for each):
//   request set            a complete request;
//   neither set            a refused request (answer it with an error, the
//                          connection goes on);
//   closeConnection set    fatal: close the connection without an answer,
//                          now and on every later call; when IsTooLarge(),
//                          the request broke a size bound and deserves the
//                          error answer before the connection closes.
// It returns false when it needs more input. After a request was handed out,
// call it again with null data until it returns false before giving it the
// next block.
#include <cstdint>

#include "Engine/MemoryManagement/Allocators/CLinearAllocator.h"
#include "Library/HTTP/CHttpLineBuffer.h"
#include "Library/HTTP/HttpRequestLimits.h"

enum EHttpMethod : uint32_t {
    HTTP_METHOD_GET = 0,
    HTTP_METHOD_HEAD = 1,
    HTTP_METHOD_POST = 2,
    HTTP_METHOD_OPTIONS = 3,  // a CORS preflight, answered by the front end itself
};

// One parsed front-end request. The texts and arrays live in the engine's
// per-request arena and vanish when the next request starts; requestBytes is
// a tracked heap array owned by the record until a caller takes it (and
// clears requestBytes and requestLength).
struct SHttpRequestData
{
    uint32_t method;
    char* requestBytes;
    uint32_t requestLength;
    char scheme[10];
    char* target;
    char* authority;
    char* query;
    uint32_t queryLength;
    bool absolutePath;
    uint32_t componentCount;
    char** rawComponents;
    uint32_t* rawLengths;
    char** decodedComponents;
    uint32_t* decodedLengths;
    bool contentLengthPresent;
    uint32_t contentLength;
    bool closeConnection;
    // The value of Access-Control-Request-Headers (arena text), or null.
    char* requestedHeaders;
};

class CHttpHandlerEngine
{
public:
    CHttpHandlerEngine();
    ~CHttpHandlerEngine();
    CHttpHandlerEngine(const CHttpHandlerEngine&) = delete;
    CHttpHandlerEngine& operator=(const CHttpHandlerEngine&) = delete;

    // Binds the per-request arena to the process's small-blocks allocator
    // (or to blockSource when given). Always true.
    bool Init(CSmallBlocksAllocator* blockSource = nullptr);
    bool ParseData(uint8_t* data, uint32_t length, bool& closeConnection, SHttpRequestData*& request);
    bool IsTooLarge() const { return m_limit != HTTP_LIMIT_NONE; }
    EHttpLimit GetBrokenLimit() const { return m_limit; }

    // 0-9, 10-15 for a-f and A-F. Only called on characters that passed the
    // hex class test; anything else is a programming error.
    static uint8_t GetHexDigitValue(char c);
    // True when every byte of [begin, end) is in the class or starts an
    // escape "%" hex hex lying wholly before end.
    static bool IsValidEncoded(const uint8_t* begin, const uint8_t* end, const struct SCharSet& set);

private:
    enum EHeaderState : uint32_t {
        HEADER_NAME = 0,
        HEADER_BEFORE_VALUE = 1,
        HEADER_VALUE = 2,
        HEADER_END_CR = 3,      // CR at the start of a line: the section ends on LF
        HEADER_FIELD_CR = 4,    // CR after a field: LF must follow
        HEADER_FIELD_CRLF = 5,  // CR LF after a field: folding or a new field
    };

    void StartRequest();
    void Fail() { m_failed = true; }
    void FailTooLarge(EHttpLimit limit, uint32_t line);
    void ReadRequestLine();
    void CompleteRequestLine();
    void ParseRequestLine(const uint8_t* line, uint32_t length);
    void ParseTarget(const uint8_t* begin, const uint8_t* end);
    // Counts the components of the path at start; the position of its end.
    const uint8_t* ParsePath(const uint8_t* start, const uint8_t* end, bool rootless);
    void SplitPath(const uint8_t* start, const uint8_t* pathEnd);
    void ReadHeaderField();
    void EndHeaderSection();
    void ProcessHeaderField();
    void ProcessConnection(const uint8_t* value, uint32_t length);
    bool ParseNumberList(const uint8_t* value, uint32_t length);
    void ReadBody();
    bool Collect(const void* data, uint32_t length);
    void FinishRequest();
    char* ArenaText(const uint8_t* data, uint32_t length);
    void Consume(uint32_t n)
    {
        m_pending += n;
        m_pendingLength -= n;
    }

    uint8_t m_lineFirst[1024];
    uint8_t m_nameFirst[256];
    uint8_t m_valueFirst[1024];
    CHttpLineBuffer m_line;
    CHttpLineBuffer m_name;
    CHttpLineBuffer m_value;
    CHttpLineBuffer m_collector;  // the normalised copy of the request
    uint32_t m_state;             // 0 request line, 1 header section, 2 body, 3 complete
    uint32_t m_headerState;
    bool m_lineCr;                // the request line's last block ended with CR
    bool m_valueStarted;
    CLinearAllocator m_arena;
    const uint8_t* m_pending;
    uint32_t m_pendingLength;
    bool m_failed;
    bool m_refused;
    EHttpLimit m_limit;
    uint32_t m_bodyReceived;
    uint32_t m_headerBytes;
    uint32_t m_fieldCount;
    SHttpRequestData m_record;
};
