/*
 * Builds and reads the fixed texts and binary records of a download: file names and paths from a
 * URL, the host and target split, the probe and ranged GET requests, the response header reader,
 * and the index file. Names, paths and split parts come back as tracked arrays that the caller
 * frees. CDownloadResponseReader collects header bytes across Feed calls into one buffer of
 * kDownloadReadBlock bytes, allocated on first use, and parses them once the blank line arrives.
 * The index functions read and write a 16-byte header and 12-byte segment entries with explicit
 * little-endian byte shuffling, so the file layout does not depend on the host's byte order.
 */
#include "Engine/Http/DownloadFormat.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "Engine/API/CUrlApi.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"

namespace {

// Returns a NUL-terminated tracked copy of the first n bytes of text, or null when the allocation
// fails.
char* CopyText(const char* text, size_t n)
{
    char* copy = static_cast<char*>(TrackedNewArrayNothrow(n + 1, TAVO_HERE));
    if (copy == nullptr)
        return nullptr;
    memcpy(copy, text, n);
    copy[n] = 0;
    return copy;
}

// Digits only, no overflow of int64.
bool ParseInt64(const char* p, const char* end, int64_t* value)
{
    // Spaces and tabs around the digits are dropped first, so a header value such as " 1234 "
    // parses as 1234.
    while (p < end && (*p == ' ' || *p == '\t'))
        p++;
    while (end > p && (end[-1] == ' ' || end[-1] == '\t'))
        end--;
    if (p == end)
        return false;
    int64_t v = 0;
    for (; p < end; p++) {
        if (*p < '0' || *p > '9')
            return false;
        // Overflow test made before the multiply: v * 10 + d exceeds INT64_MAX exactly when v >
        // (INT64_MAX - d) / 10.
        if (v > (INT64_MAX - (*p - '0')) / 10)
            return false;
        v = v * 10 + (*p - '0');
    }
    *value = v;
    return true;
}

// Writes least significant byte first; the Get functions undo this by walking the bytes from the
// last to the first.
void Put64(uint8_t* out, int64_t value)
{
    uint64_t v = static_cast<uint64_t>(value);
    for (int i = 0; i < 8; i++)
        out[i] = static_cast<uint8_t>(v >> (8 * i));
}

void Put32(uint8_t* out, int32_t value)
{
    uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; i++)
        out[i] = static_cast<uint8_t>(v >> (8 * i));
}

int64_t Get64(const uint8_t* in)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | in[i];
    return static_cast<int64_t>(v);
}

int32_t Get32(const uint8_t* in)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--)
        v = (v << 8) | in[i];
    return static_cast<int32_t>(v);
}

// Ends with a "%s" for the host; the Format functions pass this through one snprintf into their
// format, then fill it in with a second one.
const char kRequestTail[] =
    "Host: %s\r\nAccept: */*\r\nAccept-Language: en-GB,en-US,en\r\nAccept-Charset: ISO-8859-1,utf-8,*\r\n"
    "Accept-Encoding: identity\r\nConnection: Close\r\n\r\n";

}  // namespace

char* DownloadNameOfUrl(const char* url)
{
    if (url == nullptr || url[0] == 0)
        return nullptr;
    CUrlApi parsed(url);
    if (parsed.ParseResult != URL_PARSE_OK)
        return nullptr;
    const char* query = strchr(url, '?');
    size_t n = query != nullptr ? static_cast<size_t>(query - url) : strlen(url);
    char* name = CopyText(url, n);
    if (name == nullptr)
        return nullptr;
    for (char* p = name; *p != 0; p++)
        if (*p == '/' || *p == '?' || *p == ':')
            *p = '_';
    return name;
}

char* DownloadPathOfUrl(const char* prefix, const char* url, const char* suffix)
{
    char* name = DownloadNameOfUrl(url);
    if (name == nullptr)
        return nullptr;
    // A null prefix or suffix counts as empty; the temporary name is freed on every path, and the
    // result is null when the allocation fails.
    if (prefix == nullptr)
        prefix = "";
    if (suffix == nullptr)
        suffix = "";
    size_t n = strlen(prefix) + strlen(name) + strlen(suffix);
    char* path = static_cast<char*>(TrackedNewArrayNothrow(n + 1, TAVO_HERE));
    if (path != nullptr)
        snprintf(path, n + 1, "%s%s%s", prefix, name, suffix);
    TrackedDeleteArray(name, TAVO_HERE);
    return path;
}

bool DownloadSplitUrl(const char* url, char** host, char** target)
{
    *host = nullptr;
    *target = nullptr;
    size_t length = strlen(url);
    size_t skip = strncmp(url, "https://", 8) == 0 ? 8 : 7;
    if (length <= skip)
        return false;
    const char* begin = url + skip;
    const char* slash = strchr(begin, '/');
    if (slash == nullptr || slash == begin)
        return false;
    *host = CopyText(begin, static_cast<size_t>(slash - begin));
    *target = CopyText(slash, strlen(slash));
    // When either copy fails, both are freed and the outputs are nulled again, so the caller owns
    // nothing after a false return.
    if (*host == nullptr || *target == nullptr) {
        TrackedDeleteArray(*host, TAVO_HERE);
        TrackedDeleteArray(*target, TAVO_HERE);
        *host = nullptr;
        *target = nullptr;
        return false;
    }
    return true;
}

int DownloadFormatProbe(char* out, size_t size, const char* target, const char* host)
{
    char format[512];
    // "%%s" and "%%lld" survive the first snprintf as "%s" and "%lld" for the second one, which
    // fills in the target, the range and then the host in that order.
    snprintf(format, sizeof(format), "GET %%s HTTP/1.1\r\nUser-Agent: tavo-streamer\r\n%s", kRequestTail);
    int n = snprintf(out, size, format, target, host);
    // snprintf reports the untruncated length, so a result of size or more means the text did not
    // fit and -1 is returned.
    return n >= 0 && static_cast<size_t>(n) < size ? n : -1;
}

int DownloadFormatRange(char* out, size_t size, const char* target, int64_t first, int64_t last, const char* host)
{
    char format[512];
    snprintf(format, sizeof(format), "GET %%s HTTP/1.1\r\nUser-Agent: tavo-streamer\r\nRange: bytes=%%lld-%%lld\r\n%s",
             kRequestTail);
    int n = snprintf(out, size, format, target, static_cast<long long>(first), static_cast<long long>(last), host);
    return n >= 0 && static_cast<size_t>(n) < size ? n : -1;
}

// ---------------------------------------------------------------------------
// Response header.

CDownloadResponseReader::CDownloadResponseReader() : m_state(READING), m_header(nullptr), m_used(0)
{
    Reset();
}

CDownloadResponseReader::~CDownloadResponseReader()
{
    TrackedDeleteArray(m_header, TAVO_HERE);
}

// Clears only the parse results and the fill count; the header buffer stays allocated and is
// reused by the next response.
void CDownloadResponseReader::Reset()
{
    m_state = READING;
    m_used = 0;
    m_status = 0;
    m_contentLength = -1;
    m_rangeFirst = -1;
    m_rangeLast = -1;
    m_rangeTotal = -1;
}

// Once the state is DONE or BAD, every later call takes no bytes.
uint32_t CDownloadResponseReader::Feed(const uint8_t* data, uint32_t size)
{
    if (m_state != READING)
        return 0;
    if (m_header == nullptr) {
        m_header = static_cast<uint8_t*>(TrackedNewArrayNothrow(kDownloadReadBlock, TAVO_HERE));
        if (m_header == nullptr) {
            m_state = BAD;
            return 0;
        }
    }
    uint32_t before = m_used;
    // Copies at most what is left of the buffer; bytes beyond that are not counted as taken.
    uint32_t take = size < kDownloadReadBlock - m_used ? size : kDownloadReadBlock - m_used;
    memcpy(m_header + m_used, data, take);
    m_used += take;
    // The scan restarts 3 bytes before the new data so that a "\r\n\r\n" split across two calls is
    // still found. With 100 bytes already held, the search begins at index 97.
    uint32_t from = before >= 3 ? before - 3 : 0;
    for (uint32_t i = from; i + 4 <= m_used; i++) {
        if (memcmp(m_header + i, "\r\n\r\n", 4) == 0) {
            uint32_t headerLength = i + 4;
            m_used = headerLength;
            Parse();
            // Only the bytes up to and including the blank line count as header. For example, with
            // 90 bytes held and the terminator ending at 120, Feed returns 30, and the caller
            // treats the rest of this block as body.
            return headerLength - before;
        }
    }
    // A full buffer without the blank line marks the header as too long.
    if (m_used >= kDownloadReadBlock)
        m_state = BAD;
    return take;
}

void CDownloadResponseReader::Parse()
{
    const char* text = reinterpret_cast<const char*>(m_header);
    const char* end = text + m_used;
    const char* lineEnd = static_cast<const char*>(memchr(text, '\n', m_used));
    // "HTTP/x.y NNN reason"
    if (lineEnd == nullptr || m_used < 12 || strncmp(text, "HTTP/", 5) != 0) {
        m_state = BAD;
        return;
    }
    const char* space = static_cast<const char*>(memchr(text, ' ', static_cast<size_t>(lineEnd - text)));
    // The first space must be followed by exactly three digits and then a space, CR or LF.
    // "HTTP/1.1 206 Partial" gives status 206.
    if (space == nullptr || lineEnd - space < 4 || !isdigit((unsigned char)space[1]) ||
        !isdigit((unsigned char)space[2]) || !isdigit((unsigned char)space[3]) ||
        (space[4] != ' ' && space[4] != '\r' && space[4] != '\n')) {
        m_state = BAD;
        return;
    }
    m_status = (space[1] - '0') * 100 + (space[2] - '0') * 10 + (space[3] - '0');
    // Each line runs to its LF, with any CR before it dropped. Lines without a colon are skipped,
    // and names are compared case-insensitively with no whitespace allowed before the colon.
    for (const char* line = lineEnd + 1; line < end;) {
        const char* next = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
        if (next == nullptr)
            next = end;
        const char* valueEnd = next > line && next[-1] == '\r' ? next - 1 : next;
        const char* colon = static_cast<const char*>(memchr(line, ':', static_cast<size_t>(valueEnd - line)));
        if (colon != nullptr) {
            size_t nameLength = static_cast<size_t>(colon - line);
            const char* value = colon + 1;
            if (nameLength == 14 && strncasecmp(line, "Content-Length", 14) == 0) {
                if (!ParseInt64(value, valueEnd, &m_contentLength))
                    m_contentLength = -1;
            } else if (nameLength == 13 && strncasecmp(line, "Content-Range", 13) == 0) {
                while (value < valueEnd && (*value == ' ' || *value == '\t'))
                    value++;
                const char* dash = static_cast<const char*>(memchr(value, '-', static_cast<size_t>(valueEnd - value)));
                const char* slash =
                    static_cast<const char*>(memchr(value, '/', static_cast<size_t>(valueEnd - value)));
                int64_t first = 0;
                int64_t last = 0;
                int64_t total = -1;
                bool ok = valueEnd - value > 6 && strncasecmp(value, "bytes ", 6) == 0 && dash != nullptr &&
                          slash != nullptr && dash < slash && ParseInt64(value + 6, dash, &first) &&
                          ParseInt64(dash + 1, slash, &last) && first <= last;
                if (ok) {
                    const char* t = slash + 1;
                    while (t < valueEnd && *t == ' ')
                        t++;
                    if (!(valueEnd - t == 1 && *t == '*') && !ParseInt64(t, valueEnd, &total))
                        ok = false;
                }
                m_rangeFirst = ok ? first : -1;
                m_rangeLast = ok ? last : -1;
                m_rangeTotal = ok ? total : -1;
            }
        }
        line = next + 1;
    }
    m_state = DONE;
}

// ---------------------------------------------------------------------------
// Index.

int32_t DownloadSegmentCount(int64_t size, int64_t segmentSize)
{
    // Rounds up: a size of 100 with segments of 30 gives 4 segments.
    if (size <= 0 || segmentSize <= 0)
        return 0;
    return static_cast<int32_t>((size + segmentSize - 1) / segmentSize);
}

int32_t DownloadSegmentLength(int64_t size, int64_t segmentSize, int32_t n)
{
    // With size 100 and segments of 30, segment 3 starts at 90 and is 10 bytes long. Segments at
    // or past the end, and negative n, have length 0.
    int64_t first = static_cast<int64_t>(n) * segmentSize;
    if (n < 0 || first >= size)
        return 0;
    int64_t left = size - first;
    return static_cast<int32_t>(left < segmentSize ? left : segmentSize);
}

int DownloadIndexRead(const uint8_t* data, size_t size, int64_t segmentSize, int64_t limit, int64_t dataFileSize,
                      int64_t* remoteSize, SDownloadSegment** table, int32_t* count, int64_t* storedBytes)
{
    *table = nullptr;
    *count = 0;
    *storedBytes = 0;
    *remoteSize = 0;
    // Outputs are cleared first, so on any -1 return the caller sees an empty table and no
    // allocation.
    if (data == nullptr || size < kDownloadIndexHeaderSize || segmentSize <= 0)
        return -1;
    int64_t remote = Get64(data);
    if (remote <= 0 || remote > limit || Get64(data + 8) != segmentSize)
        return -1;
    int32_t n = DownloadSegmentCount(remote, segmentSize);
    // The data must hold an entry for every segment of the stated remote size; extra trailing
    // bytes are accepted.
    if (size < kDownloadIndexHeaderSize + static_cast<size_t>(n) * kDownloadIndexEntrySize)
        return -1;
    SDownloadSegment* entries =
        static_cast<SDownloadSegment*>(TrackedNewArrayNothrow(sizeof(SDownloadSegment) * (size_t)n, TAVO_HERE));
    if (entries == nullptr)
        return -1;
    int64_t stored = 0;
    for (int32_t i = 0; i < n; i++) {
        const uint8_t* p = data + kDownloadIndexHeaderSize + static_cast<size_t>(i) * kDownloadIndexEntrySize;
        SDownloadSegment& entry = entries[i];
        entry.m_position = Get32(p);
        entry.m_offset = Get32(p + 4);
        entry.m_length = Get32(p + 8);
        bool valid;
        if (entry.m_length == 0) {
            valid = true;
        } else {
            // A stored entry must sit at its own slot's offset, have that slot's full length and
            // lie within the data file, so a partly written segment is never trusted.
            valid = entry.m_offset == static_cast<int64_t>(i) * segmentSize &&
                    entry.m_length == DownloadSegmentLength(remote, segmentSize, i) && entry.m_position >= 0 &&
                    static_cast<int64_t>(entry.m_position) + entry.m_length <= dataFileSize;
        }
        if (!valid) {
            TrackedDeleteArray(entries, TAVO_HERE);
            return -1;
        }
        // Unstored entries are zeroed whatever position and offset they held, so the returned
        // table holds only zeros for missing segments, and stored counts only the bytes that are
        // present.
        if (entry.m_length == 0)
            entry = SDownloadSegment{0, 0, 0};
        stored += entry.m_length;
    }
    *remoteSize = remote;
    *table = entries;
    *count = n;
    *storedBytes = stored;
    return 0;
}

// out must hold kDownloadIndexHeaderSize + count x kDownloadIndexEntrySize bytes; no size is
// checked here.
void DownloadIndexWrite(uint8_t* out, int64_t remoteSize, int64_t segmentSize, const SDownloadSegment* table,
                        int32_t count)
{
    Put64(out, remoteSize);
    Put64(out + 8, segmentSize);
    for (int32_t i = 0; i < count; i++) {
        uint8_t* p = out + kDownloadIndexHeaderSize + static_cast<size_t>(i) * kDownloadIndexEntrySize;
        Put32(p, table[i].m_position);
        Put32(p + 4, table[i].m_offset);
        Put32(p + 8, table[i].m_length);
    }
}
