#pragma once
// The pieces of a download that stand alone: the file name of a URL, the
// host and request target, the two request texts, the reader of a response
// header and the index file (header and segment table).
//
// Index file, fields little-endian as the target stores them:
//   0  int64  size of the remote file in bytes
//   8  int64  segment size in bytes
//   16 count x 12 bytes, count = ceil(size / segment size): per segment its
//      position in the data file, its offset in the remote file and its
//      stored length (0: not stored yet), three int32.
#include <cstddef>
#include <cstdint>

// Most bytes of one read and of a response header.
const uint32_t kDownloadReadBlock = 66560;
// Remote files are limited to what the index's 32-bit entries can address.
const int64_t kDownloadHardLimitMB = 2047;
const uint32_t kDownloadIndexHeaderSize = 16;
const uint32_t kDownloadIndexEntrySize = 12;

// The name of a URL: its text up to the query, with '/', '?' and ':' as '_'.
// Null when the URL does not parse. Tracked array, freed by the caller.
char* DownloadNameOfUrl(const char* url);
// prefix + name of url (tracked array), null when the URL has no name.
char* DownloadPathOfUrl(const char* prefix, const char* url, const char* suffix);
// Host text (after "https://", else after the first 7 characters, up to the
// first '/') and request target (from that '/' on, query included). False,
// with nothing allocated, when there is no '/' after the host. Tracked arrays.
bool DownloadSplitUrl(const char* url, char** host, char** target);

// The request texts; the length written (without the NUL), or -1 when they do
// not fit in size bytes.
int DownloadFormatProbe(char* out, size_t size, const char* target, const char* host);
int DownloadFormatRange(char* out, size_t size, const char* target, int64_t first, int64_t last, const char* host);

// Reads a response header that may arrive over several reads.
class CDownloadResponseReader {
public:
    enum EState { READING = 0, DONE = 1, BAD = 2 };

    CDownloadResponseReader();
    ~CDownloadResponseReader();
    CDownloadResponseReader(const CDownloadResponseReader&) = delete;
    CDownloadResponseReader& operator=(const CDownloadResponseReader&) = delete;

    void Reset();
    // Takes bytes of the response; the number of them that belong to the
    // header (the rest is body). The state tells whether the header is
    // complete, still incomplete, or bad (longer than kDownloadReadBlock or
    // without a status line).
    uint32_t Feed(const uint8_t* data, uint32_t size);
    EState GetState() const { return m_state; }

    int32_t m_status;          // the status line's code
    int64_t m_contentLength;   // -1: absent or not a number
    int64_t m_rangeFirst;      // Content-Range "bytes first-last/total"; -1: absent or malformed
    int64_t m_rangeLast;
    int64_t m_rangeTotal;      // -1 for "*"

private:
    void Parse();

    EState m_state;
    uint8_t* m_header;
    uint32_t m_used;
};

struct SDownloadSegment {
    int32_t m_position;  // in the data file
    int32_t m_offset;    // in the remote file
    int32_t m_length;    // 0: not stored
};

// The number of segments of a file.
int32_t DownloadSegmentCount(int64_t size, int64_t segmentSize);
// The length of segment n.
int32_t DownloadSegmentLength(int64_t size, int64_t segmentSize, int32_t n);

// Reads an index. 0 with the table (tracked array, freed by the caller), the
// count and the stored bytes; -1 when the index is invalid: size not in
// 1..limit, another segment size, a short table, an entry whose offset is not
// n x segment size, whose length is neither 0 nor the segment's length, or
// whose bytes do not lie within the data file.
int DownloadIndexRead(const uint8_t* data, size_t size, int64_t segmentSize, int64_t limit, int64_t dataFileSize,
                      int64_t* remoteSize, SDownloadSegment** table, int32_t* count, int64_t* storedBytes);
// Writes the header and table into out (kDownloadIndexHeaderSize + 12 x count
// bytes).
void DownloadIndexWrite(uint8_t* out, int64_t remoteSize, int64_t segmentSize, const SDownloadSegment* table,
                        int32_t count);
