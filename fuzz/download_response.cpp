// Response header reader of the downloader, fed in pieces.
#include <cstdint>
#include <cstdlib>

#include "Engine/Http/DownloadFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CDownloadResponseReader reader;
    // The first byte picks the piece length.
    size_t piece = size > 0 ? (size_t)(data[0] % 64) + 1 : 1;
    // The pieces are 1 to 64 bytes long; data[0] = 130 gives 130 % 64 + 1 = 3.
    size_t offset = size > 0 ? 1 : 0;
    uint64_t consumed = 0;
    // Feeding stops once the reader leaves READING, so any later bytes are never fed.
    while (offset < size && reader.GetState() == CDownloadResponseReader::READING) {
        size_t n = size - offset < piece ? size - offset : piece;
        uint32_t used = reader.Feed(data + offset, (uint32_t)n);
        // Feed may use fewer bytes than it is given, never more.
        if (used > n)
            abort();
        consumed += used;
        offset += n;
    }
    // The bytes used in all must fit in kDownloadReadBlock.
    if (consumed > kDownloadReadBlock)
        abort();
    if (reader.GetState() == CDownloadResponseReader::DONE) {
        // A finished reader holds a status of at most three digits.
        if (reader.m_status < 0 || reader.m_status > 999)
            abort();
        if (reader.m_rangeFirst >= 0 && reader.m_rangeLast < reader.m_rangeFirst)
            abort();
    }
    return 0;
}
