// The HTTP front end's handling of one request: its own answers, user
// requests for the host, and routing by stream key to the sinks.
#include "Engine/Http/CHlsProxy.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/time.h>

#include "Engine/API/CCallbackDispatcher.h"
#include "Engine/Http/CHlsFile.h"
#include "Engine/Http/HlsProxyAnswers.h"
#include "Engine/Http/HlsProxyShared.h"
#include "Engine/Linux/FileIO/CFile.h"
#include "Engine/Linux/FileIO/VirtualFd.h"
#include "Engine/MemoryManagement/ServerElements.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"

using namespace hlsproxy;

namespace
{
const char kErrorTemplate[] = "HTTP/1.1 %u %s\r\nContent-Length: %u\r\n"
                              "Access-Control-Allow-Origin:*\r\n"
                              "Access-Control-Allow-Headers:origin,range,accept-encoding,referer\r\n"
                              "Access-Control-Allow-Methods:GET, HEAD, OPTIONS\r\n"
                              "Access-Control-Expose-Headers:Server,range,Content-Length,Content-Range\r\n\r\n%s";

const char kPolicy[] = "<cross-domain-policy>\n"
                       "    <site-control permitted-cross-domain-policies=\"all\"/>\n"
                       "    <allow-access-from domain=\"*\" secure=\"false\"/>\n"
                       "    <allow-http-request-headers-from domain=\"*\" headers=\"*\" secure=\"false\"/>\n"
                       "</cross-domain-policy>\n";
} // namespace

char* HlsProxyFormError(uint32_t status, const char* reason, uint32_t* length)
{
    // The first snprintf only measures; the reason goes into the status line and the body stays
    // empty, with Content-Length 0.
    const int size = snprintf(nullptr, 0, kErrorTemplate, status, reason, 0u, "");
    char* text = static_cast<char*>(TrackedNewArrayNothrow(static_cast<size_t>(size) + 1, TAVO_HERE));
    if (text == nullptr)
        return nullptr;
    snprintf(text, static_cast<size_t>(size) + 1, kErrorTemplate, status, reason, 0u, "");
    *length = static_cast<uint32_t>(size);
    return text;
}

char* HlsProxyBuildStreamKey(const SHttpRequestData* request, uint32_t* hash)
{
    // The buffer holds a slash plus each component, plus the terminator: for
    // /live/cam1/index.m3u8, 1+4 + 1+4 + 1+10 + 1 = 22 bytes.
    if (!request->absolutePath || request->componentCount == 0)
        return nullptr;
    const uint32_t count = request->componentCount;
    size_t length = 0;
    for (uint32_t i = 0; i < count; ++i)
        length += 1 + request->rawLengths[i];
    char* key = static_cast<char*>(TrackedNewArrayNothrow(length + 1, TAVO_HERE));
    if (key == nullptr)
        return nullptr;
    char* p = key;
    for (uint32_t i = 0; i + 1 < count; ++i)
    {
        *p++ = '/';
        memcpy(p, request->rawComponents[i], request->rawLengths[i]);
        p += request->rawLengths[i];
    }
    // The query stays out of the key: a client that varies it on every
    // request (CMCD, cache busters) reaches the sink of its path rather than
    // opening one more sink each time. The sink still sees the query.
    *p++ = '/';
    // prefix covers "/live/cam1/" in that example, 11 bytes, so every file in one directory gets
    // the same hash.
    const uint32_t prefix = static_cast<uint32_t>(p - key);
    memcpy(p, request->rawComponents[count - 1], request->rawLengths[count - 1]);
    p += request->rawLengths[count - 1];
    *p = 0;
    *hash = StringWordSum(key, prefix);
    return key;
}

int64_t HlsProxyParseRequestId(const char* text, uint32_t length, uint32_t* end)
{
    uint32_t i = 0;
    // The first character must be a digit, so a leading sign is rejected.
    if (length == 0 || text[0] < '0' || text[0] > '9')
        return -1;
    int64_t value = 0;
    uint32_t digits = 0;
    bool negative = false;
    for (; i < length; ++i)
    {
        const char c = text[i];
        if (c >= '0' && c <= '9')
        {
            // Seven digits top at 9,999,999; the range check below matters for the sign: "12-3"
            // reads as 123, the "-" flips it to -123, and -1 is returned.
            if (++digits > 7)
                return -1;
            value = value * 10 + (c - '0');
        }
        else if (c == '+' || c == '-')
        {
            if (c == '-')
                negative = !negative;
        }
        else
            break;
    }
    if (negative)
        value = -value;
    *end = i;
    return value >= 0 && value <= 2147483647 ? value : -1;
}


// ---------------------------------------------------------------------------
// Handling one request.

void CHlsProxy::HandleRequest(SHttpRequestData* request)
{
    // The request's bytes pass to this method; clearing them in the request keeps the parser from
    // freeing them too. Every branch below either frees them or hands them on.
    char* bytes = request->requestBytes;
    const uint32_t length = request->requestLength;
    const bool closeFlag = request->closeConnection;
    request->requestBytes = nullptr;
    request->requestLength = 0;

    if (request->method == HTTP_METHOD_OPTIONS || HlsProxyIsUnservedHlsName(request))
    {
        TrackedDeleteArray(bytes, TAVO_HERE);
        AnswerLocally(request, closeFlag);
        return;
    }

    uint32_t hash = 0;
    char* key = HlsProxyBuildStreamKey(request, &hash);
    if (key == nullptr)
    {
        TrackedDeleteArray(bytes, TAVO_HERE);
        QueueErrorAnswer(503, "invalid or unsupported request", closeFlag);
        return;
    }
    // Only a single-component path can name one of the answers made here.
    if (request->componentCount == 1)
    {
        const char* name = request->rawComponents[0];
        if (strcmp(name, "crossdomain.xml") == 0)
        {
            TrackedDeleteArray(bytes, TAVO_HERE);
            TrackedDeleteArray(key, TAVO_HERE);
            const char format[] = "HTTP/1.1 200 OK\r\nContent-Length: %zd\r\nContent-Type: text/xml\r\n\r\n%s";
            // The length is measured first so the buffer fits the whole answer, policy body
            // included.
            const int size = snprintf(nullptr, 0, format, sizeof(kPolicy) - 1, kPolicy);
            char* text = static_cast<char*>(TrackedNewArrayNothrow(static_cast<size_t>(size) + 1, TAVO_HERE));
            if (text == nullptr)
            {
                RequestClose(kReasonProcessing);
                return;
            }
            snprintf(text, static_cast<size_t>(size) + 1, format, sizeof(kPolicy) - 1, kPolicy);
            QueueLocalAnswer(text, static_cast<uint32_t>(size), closeFlag);
            return;
        }
        if (strcmp(name, "mpegDashTimeSyncRequest") == 0)
        {
            TrackedDeleteArray(bytes, TAVO_HERE);
            TrackedDeleteArray(key, TAVO_HERE);
            uint32_t size = 0;
            char* text = HlsProxyFormTimeAnswer(&size);
            if (text == nullptr)
            {
                RequestClose(kReasonProcessing);
                return;
            }
            QueueLocalAnswer(text, size, closeFlag);
            return;
        }
        if (strcmp(name, "userRequest") == 0)
        {
            TrackedDeleteArray(key, TAVO_HERE);
            static const char kPrefix[] = "requestId=";
            const uint32_t prefixLength = sizeof(kPrefix) - 1;
            const char* query = request->query != nullptr ? request->query : "";
            uint32_t end = 0;
            int64_t id = -1;
            // The query must start with "requestId=" and the id must end the query or be followed
            // by '&': for "requestId=12&a=b", id is 12, end becomes 12 and the host gets "a=b" (16
            // - 12 - 1 = 3 bytes).
            if (request->queryLength >= prefixLength && memcmp(query, kPrefix, prefixLength) == 0)
            {
                id = HlsProxyParseRequestId(query + prefixLength, request->queryLength - prefixLength, &end);
                end += prefixLength;
                if (id >= 0 && end < request->queryLength && query[end] != '&')
                    id = -1;
            }
            if (id < 0)
            {
                TrackedDeleteArray(bytes, TAVO_HERE);
                QueueErrorAnswer(503, "missing or invalid requestId query parameter", closeFlag);
                return;
            }
            const char* parameters = end < request->queryLength ? query + end + 1 : "";
            const uint32_t parametersLength = end < request->queryLength ? request->queryLength - end - 1 : 0;
            // A failed hand-over closes the connection; the bytes are already freed or handed on
            // by then.
            if (!HandleUserRequest(static_cast<uint32_t>(id), bytes, length, parameters, parametersLength, closeFlag))
                RequestClose(kReasonProcessing);
            return;
        }
    }
    // Either outcome ends with the key freed here: the routing only reads it.
    if (!HandleRoutedRequest(bytes, length, closeFlag, key, hash))
        RequestClose(kReasonProcessing);
    TrackedDeleteArray(key, TAVO_HERE);
}

void CHlsProxy::AnswerLocally(const SHttpRequestData* request, bool closeFlag)
{
    if (request->method != HTTP_METHOD_OPTIONS)
    {
        QueueErrorAnswer(404, "HLS is not served", closeFlag);
        return;
    }
    uint32_t size = 0;
    char* text = HlsProxyFormPreflight(request->requestedHeaders, &size);
    if (text == nullptr)
    {
        RequestClose(kReasonProcessing);
        return;
    }
    QueueLocalAnswer(text, size, closeFlag);
}

bool CHlsProxy::HandleRoutedRequest(char* bytes, uint32_t length, bool closeFlag, const char* key, uint32_t hash)
{
    // A sink already serving this key gets the request; the record reference is dropped after
    // dispatch.
    SServerStreamInfo* record = m_host->FindStreamByPath(key, hash);
    if (record != nullptr)
    {
        const bool result = DispatchToSink(record, bytes, length, closeFlag);
        record->Release();
        return result;
    }
    // A stopping server opens no new sink; the client gets a 503 and the connection stays open.
    if (m_host->IsStopping())
    {
        TrackedDeleteArray(bytes, TAVO_HERE);
        QueueErrorAnswer(503, "server is exiting", closeFlag);
        return true;
    }
    // False from the routing closes the connection, while error answers sent to the client return
    // true.
    return OpenSink(bytes, length, closeFlag, key, hash);
}

bool CHlsProxy::OpenSink(char* bytes, uint32_t length, bool closeFlag, const char* key, uint32_t hash)
{
    const int64_t socketNumber = NextVirtualSocket();
    const int64_t vfd = GenerateVirtualFd();
    SServerStreamInfo* record =
        m_host->OpenSink(socketNumber, vfd, m_peer, m_secure ? -10001 : -10000, key, hash);
    if (record == nullptr)
    {
        TrackedDeleteArray(bytes, TAVO_HERE);
        // Any refusal other than a stop closes the connection.
        if (!m_host->IsStopping())
            return false;
        // Refused because the server stops: answered like a request that
        // came after the stop.
        QueueErrorAnswer(503, "server is exiting", closeFlag);
        return true;
    }
    LogPrint(g_accessLog, "HTTP proxy created new sink fd:%lld %s", static_cast<long long>(vfd), key);
    const bool result = DispatchToSink(record, bytes, length, closeFlag);
    record->Release();
    return result;
}

bool CHlsProxy::DispatchToSink(SServerStreamInfo* record, char* bytes, uint32_t length, bool closeFlag)
{
    // vfd and rfd are read under the record's lock; the error reason is built up front because
    // several outcomes below answer with it.
    record->Lock();
    const int64_t vfd = record->vfd;
    const int64_t socketNumber = record->rfd;
    record->Unlock();
    CFile* file = m_host->GetConnectionFile(record);
    char reason[128];
    snprintf(reason, sizeof(reason), "failed to dispatch request to HttpSink fd:%lld rfd:%lld",
             static_cast<long long>(vfd), static_cast<long long>(socketNumber));
    if (file == nullptr)
    {
        TrackedDeleteArray(bytes, TAVO_HERE);
        QueueErrorAnswer(503, reason, closeFlag);
        return true;
    }
    SHlsProxyRequest* slot = static_cast<SHlsProxyRequest*>(m_host->AllocElement(HTTP_ELEMENT_PROXY_REQUEST));
    // Failing to allocate the slot or to note the sink's vfd closes the connection; the sink file
    // reference is dropped on every path.
    if (slot == nullptr || !AddAliveStream(vfd))
    {
        if (slot != nullptr)
            m_host->FreeElement(HTTP_ELEMENT_PROXY_REQUEST, slot);
        TrackedDeleteArray(bytes, TAVO_HERE);
        file->Release();
        return false;
    }
    slot->userRequestId = -1;
    slot->closeAfterResponse = closeFlag;
    slot->requestLength = length;
    // The slot goes into the response queue before the sink sees the request, so its answer takes
    // this request's place in the order.
    AppendSlot(slot);
    bool failed = false;
    CHlsFile* hlsFile = static_cast<CHlsFile*>(file);
    // The request bytes go to the sink's file here and are not freed afterwards on any outcome.
    // failed means the connection closes; a plain refusal removes the slot and answers 503
    // instead.
    const bool queued = hlsFile->QueueRequest(slot, bytes, length, this, failed);
    file->Release();
    if (queued)
        return true;
    if (failed)
        return false;
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    RemoveSlot(slot);
    PalMutexUnlock(m_mutex);
    FreeSlot(slot);
    QueueErrorAnswer(503, reason, closeFlag);
    return true;
}

bool CHlsProxy::HandleUserRequest(uint32_t id, char* bytes, uint32_t length, const char* parameters,
                                  uint32_t parametersLength, bool closeFlag)
{
    char* text = CopyText(parameters, parametersLength);
    SHlsProxyRequest* slot = static_cast<SHlsProxyRequest*>(m_host->AllocElement(HTTP_ELEMENT_PROXY_REQUEST));
    if (text == nullptr || slot == nullptr)
    {
        TrackedDeleteArray(text, TAVO_HERE);
        TrackedDeleteArray(bytes, TAVO_HERE);
        if (slot != nullptr)
            m_host->FreeElement(HTTP_ELEMENT_PROXY_REQUEST, slot);
        return false;
    }
    // The slot holds this reference through owner until the user request is done.
    AddRef();
    slot->owner = this;
    slot->userRequestId = static_cast<int32_t>(id);
    slot->requestLength = length;
    slot->closeAfterResponse = closeFlag;
    // The slot is queued before the host can hear of the request, so the answer has its place
    // waiting.
    AppendSlot(slot);

    // The callback is posted under the user-table lock, so AnswerHttpRequest for this id waits
    // until both the table entry and the post are done.
    LockUserTable();
    if (AddUserRequest(slot))
    {
        // The request bytes and the parameter copy go with the callback and are not freed here.
        PostCallback(m_host->GetDispatcher(), CALLBACK_HTTP_REQUEST, static_cast<int>(id), bytes,
                     static_cast<int>(length), text);
        UnlockUserTable();
        return true;
    }
    UnlockUserTable();
    // A duplicate id: the slot leaves the queue and a 503 naming the id takes its place.
    PalMutexLock(m_mutex, PAL_WAIT_FOREVER);
    RemoveSlot(slot);
    PalMutexUnlock(m_mutex);
    FreeSlot(slot);
    TrackedDeleteArray(bytes, TAVO_HERE);
    TrackedDeleteArray(text, TAVO_HERE);
    char reason[96];
    snprintf(reason, sizeof(reason), "user HTTP request with id %u is being handled already", id);
    QueueErrorAnswer(503, reason, closeFlag);
    return true;
}

// ---------------------------------------------------------------------------
// The host's answers.

int32_t AnswerHttpRequest(uint32_t id, const void* data, int32_t length)
{
    // Ids must fit in 31 bits, the same range HlsProxyParseRequestId accepts.
    if (data == nullptr || length <= 0 || id >= 2147483648u)
        return -2;
    // The answer is copied before the lock is taken, so the table lock is held only for the
    // lookup.
    char* copy = CopyText(data, static_cast<uint32_t>(length));
    if (copy == nullptr)
        return -1;
    LockUserTable();
    // Taking the slot out of the table makes a later answer for the same id return -70.
    SHlsProxyRequest* slot = TakeUserRequest(id);
    CHlsProxy* owner = slot != nullptr ? slot->owner : nullptr;
    // The owner is referenced before the lock is dropped, so the connection stays alive while the
    // answer is stored.
    if (owner != nullptr)
        owner->AddRef();
    UnlockUserTable();
    if (owner == nullptr)
    {
        TrackedDeleteArray(copy, TAVO_HERE);
        return -70;
    }
    // A connection that no longer takes answers gives -1.
    const bool stored = owner->SetUserResponse(slot, BufferOverText(copy, static_cast<uint32_t>(length)));
    owner->Release();
    return stored ? 0 : -1;
}
