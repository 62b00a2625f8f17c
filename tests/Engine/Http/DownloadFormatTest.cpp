// The stand-alone pieces of a download: file names of URLs, host and target,
// the request texts byte for byte, the response header reader and the index.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Engine/Http/DownloadFormat.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"

namespace {

// Takes ownership of a string returned by the functions under test, frees it with the tracked
// allocator and returns its text. Null becomes "(null)", so a refusal compares as text in
// EXPECT_EQ.
std::string Take(char* text)
{
    std::string result = text != nullptr ? text : "(null)";
    TrackedDeleteArray(text, TAVO_HERE);
    return result;
}

TEST(DownloadFormatTest, NamesOfUrlsHaveNoSlashAndNoQuery)
{
    struct Case {
        const char* url;
        const char* name;
    } cases[] = {
        {"http://127.0.0.1:8000/a/b.mp4?x=1", "http___127.0.0.1_8000_a_b.mp4"},
        {"https://host/x.mp4", "https___host_x.mp4"},
        {"http://h/../../etc/passwd", "http___h_.._.._etc_passwd"},
        {"http://h/a?b/c", "http___h_a"},
        {"not a url", "(null)"},
        {"", "(null)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.name, Take(DownloadNameOfUrl(c.url))) << c.url;
    EXPECT_EQ("/tmp/http___h_a.ind", Take(DownloadPathOfUrl("/tmp/", "http://h/a?q", ".ind")));
}

TEST(DownloadFormatTest, HostAndTargetNeedASlashAfterTheHost)
{
    // The host is the text between "://" and the next slash, and the target is the rest, query
    // included. A URL with no slash after the host, or with an empty host, is refused and leaves
    // both out pointers null.
    struct Case {
        const char* url;
        bool split;
        const char* host;
        const char* target;
    } cases[] = {
        {"http://127.0.0.1:8000/a/b.mp4?x=1", true, "127.0.0.1:8000", "/a/b.mp4?x=1"},
        {"https://example.com/f", true, "example.com", "/f"},
        {"http://example.com", false, "", ""},
        {"http://", false, "", ""},
        {"https:///x", false, "", ""},
    };
    for (const Case& c : cases) {
        char* host = nullptr;
        char* target = nullptr;
        ASSERT_EQ(c.split, DownloadSplitUrl(c.url, &host, &target)) << c.url;
        if (c.split) {
            EXPECT_EQ(c.host, Take(host)) << c.url;
            EXPECT_EQ(c.target, Take(target)) << c.url;
        } else {
            EXPECT_EQ(nullptr, host);
            EXPECT_EQ(nullptr, target);
        }
    }
}

TEST(DownloadFormatTest, RequestTextsByteForByte)
{
    char text[1024];
    // n is the number of bytes written. The text is compared as a std::string of n bytes, not as a
    // C string, so every byte counts.
    int n = DownloadFormatProbe(text, sizeof(text), "/a/b.mp4?x=1", "127.0.0.1:8000");
    EXPECT_EQ(std::string("GET /a/b.mp4?x=1 HTTP/1.1\r\nUser-Agent: tavo-streamer\r\nHost: 127.0.0.1:8000\r\n"
                          "Accept: */*\r\nAccept-Language: en-GB,en-US,en\r\nAccept-Charset: ISO-8859-1,utf-8,*\r\n"
                          "Accept-Encoding: identity\r\nConnection: Close\r\n\r\n"),
              std::string(text, (size_t)n));
    // The range ends near 2 GiB: 2047 * 1048576 = 2146435072, so the first byte is 2146434048 and
    // the last is 2146435071, both printed in full. The Range line comes right after User-Agent.
    n = DownloadFormatRange(text, sizeof(text), "/f", 2047LL * 1048576 - 1024, 2047LL * 1048576 - 1, "h");
    EXPECT_EQ(std::string("GET /f HTTP/1.1\r\nUser-Agent: tavo-streamer\r\nRange: bytes=2146434048-2146435071\r\n"
                          "Host: h\r\nAccept: */*\r\nAccept-Language: en-GB,en-US,en\r\n"
                          "Accept-Charset: ISO-8859-1,utf-8,*\r\nAccept-Encoding: identity\r\nConnection: Close\r\n\r\n"),
              std::string(text, (size_t)n));
    // A 20-byte buffer cannot hold the request, and the function returns -1 instead of a cut-off
    // text.
    EXPECT_EQ(-1, DownloadFormatProbe(text, 20, "/f", "h"));
}

// A response header fed in pieces of every size from 1 byte on.
TEST(DownloadFormatTest, ResponseHeaderOverSeveralReads)
{
    struct Case {
        std::string response;
        CDownloadResponseReader::EState state;
        int32_t status;
        int64_t length;
        int64_t first;
        int64_t last;
        size_t headerLength;
    };
    // Header names match in any letter case and need no blank after the colon. 4294967396 is 100
    // more than 2^32, so the length must be kept in 64 bits.
    const std::string partial = "HTTP/1.1 206 Partial Content\r\ncontent-RANGE: bytes 1024-2047/4096\r\n"
                                "Content-Length: 1024\r\n\r\n";
    const std::string huge = "HTTP/1.0 200 OK\r\nCONTENT-LENGTH:4294967396\r\n\r\n";
    // headerLength 0 means the consumed count is not checked. A value that does not parse leaves
    // -1 while the header still completes: "12x", a range whose first byte follows its last, or 20
    // digits beyond int64. "ICY" in place of "HTTP/" and a two-digit status are BAD. A header with
    // no blank line stays READING.
    const Case cases[] = {
        {partial + "BODY", CDownloadResponseReader::DONE, 206, 1024, 1024, 2047, partial.size()},
        {huge, CDownloadResponseReader::DONE, 200, 4294967396LL, -1, -1, huge.size()},
        // The status is the status line's, not text found later.
        {"HTTP/1.1 404 Not Found\r\nX: 200 OK 206 Partial Content\r\n\r\n", CDownloadResponseReader::DONE, 404, -1,
         -1, -1, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 12x\r\nContent-Range: bytes 5-1/9\r\n\r\n", CDownloadResponseReader::DONE,
         200, -1, -1, -1, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", CDownloadResponseReader::DONE, 200, -1, -1,
         -1, 0},
        {"ICY 200 OK\r\n\r\n", CDownloadResponseReader::BAD, 0, -1, -1, -1, 0},
        {"HTTP/1.1 20 OK\r\n\r\n", CDownloadResponseReader::BAD, 0, -1, -1, -1, 0},
        {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/10\r\n", CDownloadResponseReader::READING, 0, -1,
         -1, -1, 0},
    };
    for (const Case& c : cases) {
        // Every split is tried with a fresh reader, from single bytes up to the whole response.
        // This covers a line ending or header name cut across two Feed calls.
        for (size_t piece = 1; piece <= c.response.size(); piece++) {
            CDownloadResponseReader reader;
            size_t used = 0;
            // Feeding stops once the reader leaves READING, as a caller would, so bytes after the
            // header are offered only as part of the last piece.
            for (size_t at = 0; at < c.response.size() && reader.GetState() == CDownloadResponseReader::READING;
                 at += piece) {
                size_t n = std::min(piece, c.response.size() - at);
                // used adds up what Feed reports as consumed. For the partial case it must equal
                // the header without "BODY", at every piece size.
                used += reader.Feed(reinterpret_cast<const uint8_t*>(c.response.data()) + at, (uint32_t)n);
            }
            ASSERT_EQ(c.state, reader.GetState()) << c.response << " piece " << piece;
            if (c.state != CDownloadResponseReader::DONE)
                continue;
            EXPECT_EQ(c.status, reader.m_status) << c.response;
            EXPECT_EQ(c.length, reader.m_contentLength) << c.response;
            EXPECT_EQ(c.first, reader.m_rangeFirst) << c.response;
            EXPECT_EQ(c.last, reader.m_rangeLast) << c.response;
            if (c.headerLength != 0) {
                EXPECT_EQ(c.headerLength, used) << c.response << " piece " << piece;
            }
        }
    }
}

TEST(DownloadFormatTest, AHeaderLongerThanOneReadBlockIsBad)
{
    // The header never ends. Fed in 4096-byte pieces, it grows past kDownloadReadBlock bytes, and
    // the reader must turn BAD instead of waiting for more.
    std::string response = "HTTP/1.1 200 OK\r\nX: " + std::string(kDownloadReadBlock, 'a');
    CDownloadResponseReader reader;
    for (size_t at = 0; at < response.size() && reader.GetState() == CDownloadResponseReader::READING; at += 4096)
        reader.Feed(reinterpret_cast<const uint8_t*>(response.data()) + at,
                    (uint32_t)std::min<size_t>(4096, response.size() - at));
    EXPECT_EQ(CDownloadResponseReader::BAD, reader.GetState());
    // Just below the limit is still read.
    std::string fits = "HTTP/1.1 200 OK\r\nX: ";
    // The 4 subtracted bytes are the final "\r\n\r\n", so the whole header is exactly
    // kDownloadReadBlock bytes and one Feed consumes all of it.
    fits += std::string(kDownloadReadBlock - fits.size() - 4, 'a') + "\r\n\r\n";
    CDownloadResponseReader second;
    EXPECT_EQ(fits.size(), second.Feed(reinterpret_cast<const uint8_t*>(fits.data()), (uint32_t)fits.size()));
    EXPECT_EQ(CDownloadResponseReader::DONE, second.GetState());
}

std::vector<uint8_t> Index(int64_t size, int64_t segmentSize, const std::vector<SDownloadSegment>& table)
{
    // Sizes the buffer for the header plus one entry per table row, then lets DownloadIndexWrite
    // fill it.
    std::vector<uint8_t> bytes(kDownloadIndexHeaderSize + kDownloadIndexEntrySize * table.size());
    DownloadIndexWrite(bytes.data(), size, segmentSize, table.data(), (int32_t)table.size());
    return bytes;
}

TEST(DownloadFormatTest, IndexIsLittleEndianAndChecked)
{
    std::vector<uint8_t> bytes = Index(0x0102, 0x100, {{1, 0, 0x100}, {0x200, 0x100, 2}});
    const uint8_t expected[] = {2, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0,
                                0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 2, 0, 0, 0};
    ASSERT_EQ(sizeof(expected), bytes.size());
    // The expected bytes are compared whole, so this table fixes the order, width and byte order
    // of every header field and entry field.
    EXPECT_EQ(0, memcmp(expected, bytes.data(), sizeof(expected)));

    const int64_t seg = 1000;
    const int64_t limit = 10000;
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int64_t dataSize;
        bool valid;
        int64_t stored;
    };
    std::vector<uint8_t> shortened = Index(2500, seg, {{0, 0, 1000}, {0, 0, 0}, {0, 0, 0}});
    // One byte short of three entries; it must be refused even though its header is intact.
    shortened.resize(shortened.size() - 1);
    // With size 2500 and segments of 1000 bytes the table has three rows, the last covering 500
    // bytes. Each row here reads as {place in the data file, offset, length}. "partly stored"
    // counts 1000 + 500 = 1500 stored bytes, matching the data file size passed in.
    const Case cases[] = {
        {"partly stored", Index(2500, seg, {{500, 0, 1000}, {0, 0, 0}, {0, 2000, 500}}), 1500, true, 1500},
        {"nothing stored", Index(2500, seg, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}), 0, true, 0},
        {"another segment size", Index(2500, 500, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}), 0, false, 0},
        {"size 0", Index(0, seg, {}), 0, false, 0},
        {"size over the limit", Index(limit + 1, seg, std::vector<SDownloadSegment>(11)), 0, false, 0},
        {"short table", shortened, 1000, false, 0},
        {"offset of another segment", Index(2500, seg, {{0, 1000, 1000}, {0, 0, 0}, {0, 0, 0}}), 1000, false, 0},
        {"length of no segment", Index(2500, seg, {{0, 0, 999}, {0, 0, 0}, {0, 0, 0}}), 1000, false, 0},
        {"last segment full", Index(2500, seg, {{0, 0, 0}, {0, 0, 0}, {0, 2000, 1000}}), 1000, false, 0},
        {"beyond the data file", Index(2500, seg, {{1, 0, 1000}, {0, 0, 0}, {0, 0, 0}}), 1000, false, 0},
        {"negative position", Index(2500, seg, {{-1, 0, 1000}, {0, 0, 0}, {0, 0, 0}}), 1000, false, 0},
    };
    // The refusals show the rules. A length must be 0 or the segment's full size, so 999 is
    // refused, and so is 1000 in the last 500-byte segment. The offset must be the row index times
    // the segment size. A stored range must end within dataSize, so {1, 0, 1000} ending at 1001 is
    // refused. Size 0 and size 10001 (over the limit of 10000, 11 rows) are refused. A table
    // written with 500-byte segments is refused when read with 1000.
    for (const Case& c : cases) {
        int64_t remote = -1;
        SDownloadSegment* table = nullptr;
        int32_t count = -1;
        int64_t stored = -1;
        // On success it returns the remote size, the row count and the stored total, and allocates
        // the table. On refusal it returns -1 and the table stays null.
        int result = DownloadIndexRead(c.bytes.data(), c.bytes.size(), seg, limit, c.dataSize, &remote, &table, &count,
                                       &stored);
        EXPECT_EQ(c.valid ? 0 : -1, result) << c.what;
        if (c.valid) {
            EXPECT_EQ(2500, remote) << c.what;
            EXPECT_EQ(3, count) << c.what;
            EXPECT_EQ(c.stored, stored) << c.what;
        } else {
            EXPECT_EQ(nullptr, table) << c.what;
        }
        // Runs for every case, so a table from a successful read is freed, and a refusal passes
        // null.
        TrackedDeleteArray(table, TAVO_HERE);
    }
}

}  // namespace
