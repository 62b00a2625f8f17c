// Message framing and the RTSP methods of CRTSP.

#include "Library/RTSP/CRTSP.h"

#include "Engine/API/CUrlApi.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"
#include "Library/RTP/RtpLog.h"
#include "Library/RTP/RtpRandom.h"
#include "Library/RTP/RtpStreamPickers.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

const char kVersion[] = "beta-0.3.30 rev: 979";
const uint32_t kDateHeaderSize = 276;
const char kHeaderEnd[] = "\r\n\r\n";

// The text as a tracked heap array in out (size without the NUL).
bool FormatText(CBuffer& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Measures the text with a first vsnprintf pass, allocates length + 1 tracked bytes and formats
// again. Each pass needs its own va_start because a va_list is used up. On a format error or a
// failed allocation, out stays empty with null data.
bool FormatText(CBuffer& out, const char* format, ...)
{
    // Resets out first, so every early return leaves it with null data; Answer turns that into a
    // failure.
    out = CBuffer();
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length < 0)
        return false;
    char* text = static_cast<char*>(TrackedNewArrayNothrow(static_cast<size_t>(length) + 1, TAVO_HERE));
    if (text == nullptr)
        return false;
    va_start(args, format);
    vsnprintf(text, static_cast<size_t>(length) + 1, format, args);
    va_end(args);
    // out takes the array; its size leaves out the NUL, so m_size is the text length.
    out.InitArray(text, static_cast<uint32_t>(length));
    return true;
}

// Wraps formatted text as a result of the given code. Text with null data (FormatText failed)
// becomes kFailed, so the connection ends instead of sending an empty answer.
CResult Answer(int32_t code, CBuffer& text)
{
    CResult result;
    if (text.m_data == nullptr)
    {
        result.InitCode(EResult::kFailed);
        return result;
    }
    result.InitBuffer(code, text);
    return result;
}

CResult Failure()
{
    CResult result;
    result.InitCode(EResult::kFailed);
    return result;
}

// First occurrence of needle in [begin, end), or null.
const char* FindIn(const char* begin, const char* end, const char* needle)
{
    // A bounded search: memmem never reads past end, even where the bytes are not NUL-terminated.
    // A reversed range or one shorter than the needle gives null.
    const size_t n = strlen(needle);
    if (end < begin || static_cast<size_t>(end - begin) < n)
        return nullptr;
    const void* found = memmem(begin, static_cast<size_t>(end - begin), needle, n);
    return static_cast<const char*>(found);
}

// The decimal number after the first key in [begin, end) ("%d": blanks, a
// sign, digits); false without the key or a number. Values beyond 32 bits
// are clamped.
bool NumberAfter(const char* begin, const char* end, const char* key, int64_t* value)
{
    // Only the first occurrence of the key counts. Example: "CSeq:  42\r\n" skips two blanks,
    // copies "42" and gives 42; "Content-Length: 99999999999" is clamped to INT32_MAX.
    const char* at = FindIn(begin, end, key);
    if (at == nullptr)
        return false;
    const char* p = at + strlen(key);
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
    char digits[24];
    size_t n = 0;
    if (p < end && (*p == '-' || *p == '+'))
        digits[n++] = *p++;
    // At most 23 sign and digit characters are copied, leaving room for the NUL in digits.
    while (p < end && *p >= '0' && *p <= '9' && n < sizeof(digits) - 1)
        digits[n++] = *p++;
    digits[n] = '\0';
    // No digits, or a lone sign, counts as no number.
    if (n == 0 || (n == 1 && (digits[0] == '-' || digits[0] == '+')))
        return false;
    errno = 0;
    long long parsed = strtoll(digits, nullptr, 10);
    if (parsed > INT32_MAX)
        parsed = INT32_MAX;
    if (parsed < INT32_MIN)
        parsed = INT32_MIN;
    *value = parsed;
    return true;
}

// Compares only the prefix's length, so methods are matched by the message's leading bytes.
bool StartsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// Any code not listed gets the reason "Internal Server Error", while the status number stays the
// one passed.
const char* Reason(int32_t code)
{
    switch (code)
    {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 415: return "Unsupported Media Type";
    case 454: return "Session Not Found";
    case 455: return "Method Not Valid In This State";
    case 461: return "Unsupported transport";
    default: return "Internal Server Error";
    }
}

// "Server:" and "Date:" lines of the 200 answers, rebuilt at each use.
const char* DateLines(CRTSPSession& session)
{
    // The buffer is allocated once per session and reused. If that allocation fails, answers go
    // out with an empty string in place of these lines.
    if (session.m_dateHeader == nullptr)
    {
        session.m_dateHeader = static_cast<char*>(TrackedNewArrayNothrow(kDateHeaderSize, TAVO_HERE));
        if (session.m_dateHeader == nullptr)
            return "";
    }
    // The time is read at each call, so every answer carries the current date; if gmtime_r fails
    // the date stays empty.
    const time_t now = time(nullptr);
    struct tm utc;
    char date[50] = "";
    if (gmtime_r(&now, &utc) != nullptr)
        strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S", &utc);
    snprintf(session.m_dateHeader, kDateHeaderSize, "Server: Tavo (%s)\r\nDate: %s GMT", kVersion, date);
    return session.m_dateHeader;
}

// A 16-bit start value: never 0, which would leave the sender its own
// random values, and its SSRCs would not be the ones SETUP announced.
uint32_t Random16()
{
    for (;;)
    {
        // The low 16 bits of RtpRandom; the loop ends at the first nonzero value, giving a range
        // of 1 to 65535.
        const uint32_t value = RtpRandom() & 0xFFFF;
        if (value != 0)
            return value;
    }
}

int32_t NewSessionId()
{
    for (;;)
    {
        // Loops until the draw is nonzero.
        const uint32_t value = RtpRandom();
        if (value != 0)
            return static_cast<int32_t>(value);
    }
}

void CopyName(char* out, size_t capacity, const char* name)
{
    // Leaves an empty string when the name is null or does not fit with its NUL; names are never
    // cut short.
    out[0] = '\0';
    if (name != nullptr && strlen(name) < capacity)
        strcpy(out, name);
}

// A result of code 5 carrying the event (which owns its buffers and object).
CResult EventResult(SContainerEvent* event)
{
    CResult result;
    ContainerCommandResultInit(result, event);
    return result;
}

}

// ---------------------------------------------------------------------------
// Framing

CResult CRTSP::SplitMessages(CRTSPSession& session, const CBuffer& input)
{
    // Starts as kNothing: no message is complete yet, or nothing is held.
    CResult result;
    result.InitCode(EResult::kNothing);

    // A buffer without a cursor adds nothing, as when the caller calls again without input. The
    // held bytes are then worked on alone.
    const uint32_t added = input.m_cursor != nullptr ? input.m_size : 0;
    if (added != 0)
    {
        const uint32_t held = session.m_input.m_size;
        // The sum is taken in 64 bits, so a large added size cannot wrap around under the limit
        // check.
        const uint64_t size = static_cast<uint64_t>(held) + added;
        if (size > kMaxPending)
        {
            RTP_LOG_ERROR("RTSP input of %llu bytes without a complete message", static_cast<unsigned long long>(size));
            return Failure();
        }
        // Held and new bytes are joined into one fresh block with a trailing NUL, so the handlers'
        // strstr searches stop inside it. Example: 10 held + 20 added gives a 31-byte block of
        // size 30.
        uint8_t* block = static_cast<uint8_t*>(TrackedNewArrayNothrow(static_cast<size_t>(size) + 1, TAVO_HERE));
        if (block == nullptr)
            return Failure();
        if (held != 0)
            memcpy(block, session.m_input.m_cursor, held);
        memcpy(block + held, input.m_cursor, added);
        block[size] = '\0';
        session.m_input.Release();
        session.m_input.InitArray(block, static_cast<uint32_t>(size));
    }

    // Once an answer has been handed out in negotiation (state 3), the next call returns 0 once
    // and moves to streaming. The held bytes stay for later calls.
    if (session.m_state == RTSP_STATE_ANSWERED)
    {
        session.m_state = RTSP_STATE_STREAMING;
        result.InitCode(EResult::kOk);
        return result;
    }
    // A DESCRIBE waiting for the server's lookup returns kPending until content info is attached.
    // Then that DESCRIBE is answered and the flag cleared.
    if (session.m_describePending)
    {
        if (session.m_contentInfo == nullptr)
        {
            result.InitCode(EResult::kPending);
            return result;
        }
        session.m_describePending = false;
        result = HandleDescribe(session);
        if (result.Code() == EResult::kOk)
            result.m_code = 4;
        return result;
    }

    CBuffer& pending = session.m_input;
    // Nothing held: the result stays kNothing.
    if (pending.m_size == 0)
        return result;
    if (pending.m_size > kMaxPending)
    {
        RTP_LOG_ERROR("RTSP input of %u bytes without a complete message", pending.m_size);
        return Failure();
    }

    const char* text = reinterpret_cast<const char*>(pending.m_cursor);
    bool handled = false;
    // '$' starts an interleaved frame: '$', the channel, then a 16-bit big-endian length. Example:
    // bytes 24 00 01 2C make a frame of 4 + 300 = 304 bytes.
    if (text[0] == '$')
    {
        if (pending.m_size < 4)
            return result;
        const uint32_t frame = 4 + (uint32_t(pending.m_cursor[2]) << 8 | pending.m_cursor[3]);
        // A frame not yet whole waits for more input.
        if (frame > pending.m_size)
            return result;
        // Frames of a player (its receiver reports) are not used.
        if (frame < pending.m_size)
        {
            // A frame with more bytes behind it is dropped, and the rest is kept for the next
            // call.
            pending.Consume(frame);
            result.InitCode(EResult::kPending);
            return result;
        }
        // A frame that is all the held bytes is dropped with them.
        pending.Release();
        // Before the negotiation ends a frame opens nothing.
        result.InitCode(session.m_state == RTSP_STATE_STREAMING ? 0 : 2);
        handled = true;
    }
    else
    {
        // A text message ends at its first blank line plus the Content-Length body; the length is
        // looked up only inside the header block. Example: "\r\n\r\n" at offset 120 with
        // Content-Length 300 gives 120 + 4 + 300 = 424 bytes.
        const char* end = text + pending.m_size;
        const char* headerEnd = FindIn(text, end, kHeaderEnd);
        if (headerEnd == nullptr)
            return result;
        int64_t body = 0;
        // A negative length, or one over the pending limit, ends the connection before any
        // allocation.
        if (NumberAfter(text, headerEnd, "Content-Length:", &body) && (body < 0 || body > kMaxPending))
        {
            RTP_LOG_ERROR("RTSP message with Content-Length %lld refused", static_cast<long long>(body));
            return Failure();
        }
        const uint64_t length = static_cast<uint64_t>(headerEnd - text) + 4 + static_cast<uint64_t>(body);
        if (length > pending.m_size)
            return result;
        // More bytes follow this message. It is copied out NUL-terminated so that the string
        // searches cannot run into the next message, then consumed. kNothing becomes 3, so the
        // caller calls again for the rest.
        if (length < pending.m_size)
        {
            char* copy = static_cast<char*>(TrackedNewArrayNothrow(static_cast<size_t>(length) + 1, TAVO_HERE));
            if (copy == nullptr)
                return Failure();
            memcpy(copy, text, static_cast<size_t>(length));
            copy[length] = '\0';
            result = HandleMessage(session, copy, static_cast<uint32_t>(length));
            TrackedDeleteArray(copy, TAVO_HERE);
            session.m_input.Consume(static_cast<uint32_t>(length));
            if (result.Code() == EResult::kNothing)
                result.m_code = 3;
        }
        else
        {
            // The message fills the held bytes, which the join already NUL-terminated, so it is
            // handled in place. The release has to come after the handling because text points
            // into the buffer.
            result = HandleMessage(session, text, static_cast<uint32_t>(length));
            session.m_input.Release();
        }
        handled = true;
    }

    // Only kOk results are post-processed: a TCP PLAY answer (code 0 with text) and a peer's 200
    // that was not on a client connection.
    if (handled && result.Code() == EResult::kOk)
    {
        // On a publisher's connection, the kOk comes from the peer's 200 to the reverse PLAY. The
        // bytes after it move into the result's buffer, and the input is left empty.
        if (session.m_kind == RTSP_KIND_ANNOUNCING)
        {
            // What follows the publisher's answer is RTP for the receiver.
            if (session.m_input.m_size != 0)
            {
                // Copied into a block of its own so the result owns the bytes after m_input is
                // released; any answer text in the result is released first.
                uint8_t* rest = static_cast<uint8_t*>(TrackedNewArrayNothrow(session.m_input.m_size, TAVO_HERE));
                if (rest == nullptr)
                {
                    result.m_buffer.Release();
                    return Failure();
                }
                memcpy(rest, session.m_input.m_cursor, session.m_input.m_size);
                result.m_buffer.Release();
                result.m_buffer.InitArray(rest, session.m_input.m_size);
            }
            session.m_input.Release();
        }
        else if (session.m_state == RTSP_STATE_NEGOTIATING)
        {
            // In negotiation, a kOk carrying an answer is turned into a send (4) and the state
            // becomes ANSWERED, so the next call reports the start with 0. A kOk without an answer
            // starts streaming at once.
            if (result.m_buffer.m_data != nullptr)
            {
                result.m_code = 4;
                session.m_state = RTSP_STATE_ANSWERED;
            }
            else
                session.m_state = RTSP_STATE_STREAMING;
        }
        else if (result.m_buffer.m_data != nullptr)
        {
            // A PLAY after TEARDOWN on an open connection: its answer goes
            // out like any other.
            result.m_code = 4;
        }
    }
    return result;
}

// ---------------------------------------------------------------------------
// Messages

char* CRTSP::ExtractUrl(const char* text)
{
    const char* scheme = strstr(text, "rtsp");
    const char* version = strstr(text, "RTSP/1.0");
    // At least one character must lie between the scheme and the blank before the version.
    if (scheme == nullptr || version == nullptr || scheme >= version || version - 1 <= scheme)
        return nullptr;
    const char* end = version - 1;
    const char* cut = FindIn(scheme, end, "/track1");
    if (cut == nullptr)
        cut = FindIn(scheme, end, "/track2");
    if (cut != nullptr)
        end = cut;
    const size_t length = static_cast<size_t>(end - scheme);
    char* url = static_cast<char*>(TrackedNewArrayNothrow(length + 1, TAVO_HERE));
    if (url == nullptr)
        return nullptr;
    memcpy(url, scheme, length);
    url[length] = '\0';
    return url;
}

CResult CRTSP::HandleMessage(CRTSPSession& session, const char* text, uint32_t length)
{
    const char* end = text + length;
    // Only a publisher's ANNOUNCE describes the connection's stream.
    if (session.m_contentInfo == nullptr && session.m_kind == RTSP_KIND_ANNOUNCING && session.m_sdpReader != nullptr)
        session.m_contentInfo = SdpParse(session.m_sdpReader, text, length);
    // The first message that yields a URL sets it; later messages never replace it.
    if (session.m_url == nullptr)
        session.m_url = ExtractUrl(text);
    // A message shorter than 11 bytes is answered 400, after the SDP parse and the URL capture
    // above.
    if (length < 11)
        return SendStatus(session, 400);

    // -1 marks a header that is absent or has no number; NumberAfter leaves the value untouched
    // then.
    int64_t cseq = -1;
    int64_t requestSession = -1;
    NumberAfter(text, end, "CSeq:", &cseq);
    NumberAfter(text, end, "Session:", &requestSession);
    // 0 is a sequence number like any other; only a request without one
    // (or with a negative one) leaves the last one in place.
    if (cseq >= 0)
        session.m_cseq = static_cast<int32_t>(cseq);
    // The first request fixes the session id: a positive Session header is taken, and a request
    // without one gets a new random id. "Session: 0" (value 0) leaves the id unset.
    if (session.m_sessionId < 0)
    {
        if (requestSession > 0)
            session.m_sessionId = static_cast<int32_t>(requestSession);
        else if (requestSession < 0)
            session.m_sessionId = NewSessionId();
    }
    else if (requestSession > 0 && requestSession != session.m_sessionId)
    {
        // A mismatched session ends the connection: an answer from the peer (text starting "RTSP")
        // fails at once, and a request gets its 454 text with code 1.
        RTP_LOG_ERROR("RTSP request for session %lld on the connection of session %d",
                      static_cast<long long>(requestSession), session.m_sessionId);
        // A request is refused with its own answer; the connection ends.
        if (StartsWith(text, "RTSP"))
            return Failure();
        CResult answer = SendStatus(session, 454);
        answer.m_code = 1;
        return answer;
    }

    // A publisher's ANNOUNCE opens its connection without a challenge; on
    // any other connection ANNOUNCE is checked like every request.
    const bool announce = StartsWith(text, "ANNOUNCE");
    if (announce && session.m_kind == RTSP_KIND_ANNOUNCING)
    {
        session.m_authorized = true;
        return HandleAnnounce(session);
    }

    // The digest check applies only with a nonce, auth enabled in the settings and no success yet.
    // The first such request is challenged with 401 unchecked. Each later one is verified until
    // one passes, and a failure ends the connection with a 401.
    if (session.m_nonce != nullptr && !session.m_authorized && session.m_settings.rtspAuthEnabled != 0)
    {
        if (session.m_challengeFirst)
        {
            session.m_challengeFirst = false;
            return SendStatus(session, 401);
        }
        if (!DigestAuthVerify(session.m_nonce->m_nonce, text))
        {
            RTP_LOG_ERROR("RTSP digest verification failed for %s", session.m_url != nullptr ? session.m_url : "");
            CResult answer = SendStatus(session, 401);
            answer.m_code = 1;
            return answer;
        }
        session.m_authorized = true;
    }

    if (StartsWith(text, "PLAY"))
        return HandlePlay(session);
    if (StartsWith(text, "RTSP"))
    {
        // The status follows the 9 characters of "RTSP/1.0 ". Example: "RTSP/1.0 200 OK" gives
        // 200, and anything else ends the connection.
        const long status = strtol(text + 9, nullptr, 10);
        if (status != 200)
        {
            RTP_LOG_ERROR("RTSP peer answered %ld", status);
            return Failure();
        }
        CResult result;
        // A 200 on a client connection gives 2 (wait for more). On other kinds it gives 0, which
        // SplitMessages uses to hand the following bytes to the receiver.
        result.InitCode(session.m_kind == RTSP_KIND_CLIENT ? 2 : 0);
        return result;
    }
    if (StartsWith(text, "OPTIONS"))
        return HandleOptions(session);
    if (StartsWith(text, "DESCRIBE"))
        return HandleDescribe(session);
    if (StartsWith(text, "SETUP"))
        return HandleSetup(session, text);
    if (StartsWith(text, "TEARDOWN"))
        return HandleTeardown(session);
    // A publisher that began with another request (a standard RECORD
    // client) would get 200 and stream into nothing: refuse it here.
    if (announce)
        return SendStatus(session, 455);
    // Any other method gets a plain 200.
    return SendStatus(session, 200);
}

CResult CRTSP::SendStatus(CRTSPSession& session, int32_t code)
{
    // Both a CSeq and a session id must be known; without them no answer can be formed and the
    // connection fails.
    if (session.m_cseq < 0 || session.m_sessionId < 0)
        return Failure();
    CBuffer text;
    char* challenge = nullptr;
    uint32_t challengeLength = 0;
    // A 401 carries the digest challenge lines between the status line and CSeq. The challenge
    // text is freed here after formatting.
    if (code == 401 && session.m_nonce != nullptr)
        challenge = DigestAuthChallenge(session.m_nonce, &challengeLength);
    if (challenge != nullptr)
        FormatText(text, "RTSP/1.0 %d %s\r\n%sCSeq: %d\r\nSession: %d\r\n\r\n", code, Reason(code), challenge,
                   session.m_cseq, session.m_sessionId);
    else
        FormatText(text, "RTSP/1.0 %d %s\r\nCSeq: %d\r\nSession: %d\r\n\r\n", code, Reason(code), session.m_cseq,
                   session.m_sessionId);
    TrackedDeleteArray(challenge, TAVO_HERE);
    return Answer(4, text);
}

CResult CRTSP::HandleOptions(CRTSPSession& session)
{
    // Only a playing connection with a known URL gets the method list; others get 400.
    if (session.m_url == nullptr || session.m_kind != RTSP_KIND_PLAYING)
        return SendStatus(session, 400);
    CBuffer text;
    const char* date = DateLines(session);
    FormatText(text, "RTSP/1.0 200 OK\r\nCSeq: %d\r\nSession: %d\r\nPublic: OPTIONS, DESCRIBE%s\r\n%s\r\n\r\n",
               session.m_cseq, session.m_sessionId, ", SETUP, TEARDOWN, PLAY", date);
    return Answer(4, text);
}

CResult CRTSP::HandleDescribe(CRTSPSession& session)
{
    // Without content info yet, the DESCRIBE is marked pending and answered later from
    // SplitMessages, once the server has attached the info.
    if (session.m_contentInfo == nullptr)
    {
        // The server looks the stream up and calls again.
        session.m_describePending = true;
        CResult result;
        result.InitCode(EResult::kPending);
        return result;
    }
    // The SDP text must be present; AttachContentInfo writes it, and it is released after the
    // first DESCRIBE answer.
    if (session.m_sessionId < 0 || session.m_cseq < 0 || session.m_sdpText.m_data == nullptr ||
        session.m_url == nullptr || session.m_kind != RTSP_KIND_PLAYING)
        return SendStatus(session, 400);
    CBuffer text;
    const char* date = DateLines(session);
    // Content-Length is the SDP size, and the SDP follows the blank line as the body.
    FormatText(text,
               "RTSP/1.0 200 OK\r\nCSeq: %d\r\nSession: %d\r\nContent-Type: application/sdp\r\nContent-Length: "
               "%d\r\n%s\r\n\r\n%.*s",
               session.m_cseq, session.m_sessionId, static_cast<int>(session.m_sdpText.m_size), date,
               static_cast<int>(session.m_sdpText.m_size), reinterpret_cast<const char*>(session.m_sdpText.m_cursor));
    // The description is handed out once.
    session.m_sdpText.Release();
    return Answer(4, text);
}

CResult CRTSP::HandleSetup(CRTSPSession& session, const char* text)
{
    // SETUP needs a session id, a URL and a playing connection; otherwise 400.
    if (session.m_sessionId < 0 || session.m_url == nullptr || session.m_kind != RTSP_KIND_PLAYING)
        return SendStatus(session, 400);
    // The track is taken from the first "track1" or "track2" anywhere in the message, with track1
    // checked first; 0 means none named.
    int track = 0;
    if (strstr(text, "track1") != nullptr)
        track = 1;
    else if (strstr(text, "track2") != nullptr)
        track = 2;

    int32_t clientPort = 0;
    const char* transport = strstr(text, "Transport:");
    const char* transportEnd = transport != nullptr ? strstr(transport, "\r\n") : nullptr;
    // Without a complete Transport line, the transport chosen before stays and the client port is
    // 0.
    if (transport != nullptr && transportEnd != nullptr)
    {
        const std::string value(transport + 10, transportEnd);
        // Any "TCP" or "tcp" in the Transport value means interleaved delivery.
        if (value.find("TCP") != std::string::npos || value.find("tcp") != std::string::npos)
            session.m_udpTransport = false;
        else
        {
            if (session.m_filePlayback)
            {
                // The UDP flag is cleared before the 461, so a later PLAY takes the interleaved
                // path.
                session.m_udpTransport = false;
                return SendStatus(session, 461);
            }
            session.m_udpTransport = true;
            const size_t port = value.find("client_port=");
            if (port != std::string::npos)
            {
                // The pair (RTP, RTCP) must fit in the port range; one that
                // does not counts as no port. The whole number is read: its
                // first digits alone would name another port.
                const char* digits = value.c_str() + port + 12;
                char* end = nullptr;
                // Example: "client_port=5000-5001" stops strtol at '-', giving 5000; 65535 is
                // refused because its RTCP port 65536 would not exist.
                const long parsed = strtol(digits, &end, 10);
                if (end != digits && parsed > 0 && parsed < 65535)
                    clientPort = static_cast<int32_t>(parsed);
            }
            const char* peer = session.m_settings.peerAddress;
            char requested[16] = "";
            // The requested destination, at most 15 characters and cut at ';', is only compared
            // and logged.
            const size_t destination = value.find("destination=");
            if (destination != std::string::npos)
            {
                std::string address = value.substr(destination + 12);
                address = address.substr(0, address.find(';'));
                if (sscanf(address.c_str(), "%15s", requested) != 1)
                    requested[0] = '\0';
            }
            // The stream goes to the peer only: another destination would aim
            // it at a third host.
            if (requested[0] != '\0' && strncmp(requested, peer, sizeof(session.m_settings.peerAddress)) != 0)
                RTP_LOG_ERROR("RTSP SETUP destination %s is not the peer %s: sending to the peer", requested, peer);
            // The target is always the peer address from the settings, and the local address is
            // the host name, both cut to 15 characters.
            snprintf(session.m_destination, sizeof(session.m_destination), "%.15s", peer);
            snprintf(session.m_localAddress, sizeof(session.m_localAddress), "%.15s", session.m_settings.hostName);
            // UDP without a usable client port or a peer address is refused with 400.
            if (clientPort == 0 || session.m_destination[0] == '\0')
                return SendStatus(session, 400);
        }
    }

    // The start values are drawn once per session, at the first SETUP. Random16 never gives 0, so
    // a nonzero m_videoRandom means they are set, and later SETUPs keep them.
    if (session.m_videoRandom == 0)
    {
        session.m_audioRandom = Random16();
        session.m_videoRandom = Random16();
        session.m_rtpTimeRandom = RtpRandom();
    }
    // The SSRC the track's packets carry; a SETUP naming no track describes
    // the pair of the video track.
    const uint32_t ssrc = track == 2 ? session.AudioSsrc() : session.VideoSsrc();
    const char* date = DateLines(session);
    CBuffer answer;
    if (session.m_udpTransport)
    {
        // The server's RTP/RTCP pair is the configured base and base + 1.
        const int32_t serverPort = static_cast<int32_t>(session.m_settings.rtspUdpPortBase);
        // A player over UDP keeps its session alive with requests on this
        // connection, which ends when it stays silent for the inactivity
        // limit: the time-out tells the player how often to send one.
        char timeout[24] = "";
        // Example: m_timeoutSec 54 with session 1234 gives "Session: 1234;timeout=54".
        if (session.m_timeoutSec > 0)
            snprintf(timeout, sizeof(timeout), ";timeout=%d", session.m_timeoutSec);
        FormatText(answer,
                   "RTSP/1.0 200 OK\r\nCSeq: %d\r\nSession: %d%s\r\nTransport: "
                   "RTP/AVP/UDP;unicast;client_port=%d-%d;server_port=%d-%d;ssrc=%X;mode=\"PLAY\"\r\n%s\r\n\r\n",
                   session.m_cseq, session.m_sessionId, timeout, clientPort, clientPort + 1, serverPort,
                   serverPort + 1, ssrc, date);
    }
    else
    {
        // Interleaved channels: track1 takes 0-1, track2 takes 2-3, and a SETUP naming no track
        // takes 0-3.
        const int first = track == 2 ? 2 : 0;
        const int last = track == 1 ? 1 : 3;
        FormatText(answer,
                   "RTSP/1.0 200 OK\r\nCSeq: %d\r\nSession: %d\r\nTransport: "
                   "RTP/AVP/TCP;unicast;interleaved=%d-%d;ssrc=%X;mode=\"PLAY\"\r\n%s\r\n\r\n",
                   session.m_cseq, session.m_sessionId, first, last, ssrc, date);
    }
    // Each track goes to the pair its own SETUP named; a SETUP naming no
    // track gives the video pair, and the audio track follows on the next.
    if (track == 2)
        session.m_audioClientPort = clientPort;
    else
    {
        session.m_clientRtpPort = clientPort;
        // A SETUP naming no track resets the audio port, so AudioClientPort falls back to the
        // video port + 2. Example: 6000 gives 6002.
        if (track == 0)
            session.m_audioClientPort = 0;
    }
    return Answer(4, answer);
}

CResult CRTSP::HandlePlay(CRTSPSession& session)
{
    if (session.m_url == nullptr)
        return SendStatus(session, 400);
    const char* date = DateLines(session);
    CBuffer answer;
    // When FindFirstAudioStream gives 0, RTP-Info lists only track1. Otherwise both tracks share
    // the rtptime start and each carries its own sequence start.
    if (FindFirstAudioStream(session.m_contentInfo) == 0)
        FormatText(answer,
                   "RTSP/1.0 200 OK\r\nCSeq: %d\r\nRange: npt=0.000-\r\nSession: %d\r\nRTP-Info: "
                   "url=%s/track1;seq=%u;rtptime=%u\r\n%s\r\n\r\n",
                   session.m_cseq, session.m_sessionId, session.m_url, session.m_videoRandom, session.m_rtpTimeRandom,
                   date);
    else
        FormatText(answer,
                   "RTSP/1.0 200 OK\r\nCSeq: %d\r\nRange: npt=0.000-\r\nSession: %d\r\nRTP-Info: "
                   "url=%s/track1;seq=%u;rtptime=%u,url=%s/track2;seq=%u;rtptime=%u\r\n%s\r\n\r\n",
                   session.m_cseq, session.m_sessionId, session.m_url, session.m_videoRandom, session.m_rtpTimeRandom,
                   session.m_url, session.m_audioRandom, session.m_rtpTimeRandom, date);
    if (answer.m_data == nullptr)
        return Failure();

    // Over TCP the answer comes back as code 0, and SplitMessages turns it into a send during
    // negotiation; the session is then marked playing.
    if (!session.m_udpTransport)
    {
        session.m_notPlaying = false;
        CResult result;
        result.InitBuffer(0, answer);
        return result;
    }
    // A UDP PLAY while a sink is already playing is refused with 405.
    if (!session.m_notPlaying)
    {
        answer.Release();
        return SendStatus(session, 405);
    }

    // The event carries the sink request and two prepared answers, the 200 in buffers[0] and a 404
    // in buffers[1], for the server to use with the sink's start.
    SRtpUdpSinkRequest* request = TrackedConstruct<SRtpUdpSinkRequest>(TAVO_HERE);
    SContainerEvent* event = TrackedConstruct<SContainerEvent>(TAVO_HERE);
    if (request == nullptr || event == nullptr)
    {
        TrackedDestroy(request, TAVO_HERE);
        TrackedDestroy(event, TAVO_HERE);
        answer.Release();
        return Failure();
    }
    snprintf(request->destination, sizeof(request->destination), "%.15s", session.m_destination);
    request->audioPort = session.AudioClientPort();
    request->videoPort = session.m_clientRtpPort;
    request->serverPort = static_cast<int32_t>(session.m_settings.rtspUdpPortBase);
    {
        // Application and stream names come from the parsed URL; each stays empty when missing or
        // too long.
        CUrlApi parsed(session.m_url);
        CopyName(request->application, sizeof(request->application), parsed.AppStr);
        CopyName(request->stream, sizeof(request->stream), parsed.InstanceStr);
    }
    request->sessionId = session.m_sessionId;
    request->audioSequence = session.m_audioRandom;
    request->videoSequence = session.m_videoRandom;
    request->rtpTime = session.m_rtpTimeRandom;

    ContainerEventInit(*event);
    event->kind = KindWord(EContainerCommand::kRtpOverUdp);
    event->object = request;
    event->buffers[0] = answer;
    CResult notFound = SendStatus(session, 404);
    event->buffers[1] = notFound.m_buffer;
    session.m_notPlaying = false;
    return EventResult(event);
}

CResult CRTSP::HandleTeardown(CRTSPSession& session)
{
    if (session.m_url == nullptr || session.m_sessionId < 0)
        return SendStatus(session, 400);
    CResult result;
    // Only a playing UDP session sends a release event, carrying the session id and the port base,
    // with the 200 inside. Every other TEARDOWN gets a plain 200.
    if (session.m_kind == RTSP_KIND_PLAYING && !session.m_notPlaying && session.m_udpTransport)
    {
        SContainerEvent* event = TrackedConstruct<SContainerEvent>(TAVO_HERE);
        if (event == nullptr)
            return Failure();
        ContainerEventInit(*event);
        event->kind = KindWord(EContainerCommand::kRtpRelease);
        event->values[0] = static_cast<uint32_t>(session.m_sessionId);
        event->values[1] = session.m_settings.rtspUdpPortBase;
        CResult ok = SendStatus(session, 200);
        event->buffers[0] = ok.m_buffer;
        result = EventResult(event);
    }
    else
        result = SendStatus(session, 200);
    // After TEARDOWN the session counts as not playing, so a later UDP PLAY asks for a new sink.
    session.m_notPlaying = true;
    return result;
}

CResult CRTSP::HandleAnnounce(CRTSPSession& session)
{
    // The ANNOUNCE's SDP must already be parsed into content info by HandleMessage, and the URL
    // must be known; otherwise 400.
    if (session.m_contentInfo == nullptr || session.m_url == nullptr)
        return SendStatus(session, 400);
    CResult ok = SendStatus(session, 200);
    // Only the announcing kind gets the reverse PLAY appended to its 200.
    if (ok.Code() != EResult::kAnswer || session.m_kind != RTSP_KIND_ANNOUNCING)
        return ok;
    // SendPlay raises the CSeq, so PLAY carries the number after the ANNOUNCE's. Example: ANNOUNCE
    // CSeq 3 gives a 200 with CSeq 3, then a PLAY with CSeq 4.
    CResult play = SendPlay(session);
    if (play.Code() != EResult::kAnswer)
    {
        ok.m_buffer.Release();
        return play;
    }
    CBuffer both;
    // Both messages go out in one send; state 5 marks the reverse PLAY as sent.
    FormatText(both, "%.*s%.*s", static_cast<int>(ok.m_buffer.m_size), reinterpret_cast<const char*>(ok.m_buffer.m_cursor),
               static_cast<int>(play.m_buffer.m_size), reinterpret_cast<const char*>(play.m_buffer.m_cursor));
    ok.m_buffer.Release();
    play.m_buffer.Release();
    session.m_state = RTSP_STATE_REVERSE_PLAY_SENT;
    return Answer(4, both);
}

CResult CRTSP::SendPlay(CRTSPSession& session)
{
    if (session.m_url == nullptr)
        return Failure();
    // The next sequence number, starting at 1 when none is known. Example: -1 gives 1, and 3 gives
    // 4.
    session.m_cseq = (session.m_cseq > 0 ? session.m_cseq : 0) + 1;
    // Without a session id, one is drawn from Random16 (1 to 65535).
    if (session.m_sessionId < 0)
        session.m_sessionId = static_cast<int32_t>(Random16());
    CBuffer text;
    FormatText(text, "PLAY %s RTSP/1.0\r\nCSeq: %d\r\nSession: %d\r\n\r\n", session.m_url, session.m_cseq,
               session.m_sessionId);
    return Answer(4, text);
}

CResult CRTSP::SendAnnounce(CRTSPSession& session)
{
    // The SDP text is required and is used up by this call, so a second call fails.
    if (session.m_sdpText.m_data == nullptr || session.m_url == nullptr)
        return Failure();
    session.m_cseq = (session.m_cseq > 0 ? session.m_cseq : 0) + 1;
    if (session.m_sessionId < 0)
        session.m_sessionId = static_cast<int32_t>(Random16());
    CBuffer text;
    FormatText(text,
               "ANNOUNCE %s RTSP/1.0\r\nCSeq: %d\r\nSession: %d\r\nContent-Type: application/sdp\r\nContent-Length: "
               "%d\r\n\r\n%.*s",
               session.m_url, session.m_cseq, session.m_sessionId, static_cast<int>(session.m_sdpText.m_size),
               static_cast<int>(session.m_sdpText.m_size), reinterpret_cast<const char*>(session.m_sdpText.m_cursor));
    session.m_sdpText.Release();
    // Marking the session authorized keeps the digest check off the messages that follow on this
    // connection.
    session.m_authorized = true;
    return Answer(4, text);
}
