// Hostile JPEG pictures through the RTP/JPEG reader and the re-coding of
// scans with the standard Huffman tables. Input: one picture. A re-coded scan
// must read back as it was written: re-coding it once more (now on the
// standard tables, in the receiver's units) must give the same bytes.
#include "Library/RTP/RtpJpegFrame.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1000000)
        return 0;
    static SRtpJpegScanCoding coding;
    static SRtpJpegRecodeBuffers out;
    static SRtpJpegRecodeBuffers again;
    SRtpJpegFrame frame;
    if (RtpJpegReadFrame(data, static_cast<uint32_t>(size), frame, &coding) != nullptr || !coding.recode)
        return 0;
    if (RtpJpegRecodeScan(frame, coding, out) != nullptr)
        return 0;
    if (frame.scan != out.scan.data())
        abort();
    // The scan now on the standard tables, as the receiver reads it.
    for (int c = 0; c < 3; ++c)
    {
        coding.dcTable[c] = coding.acTable[c] = c == 0 ? 0 : 1;
    }
    for (int i = 0; i < 4; ++i)
        coding.dc[i].defined = coding.ac[i].defined = false;
    coding.tallUnits = false;
    SRtpJpegFrame copy = frame;
    if (RtpJpegRecodeScan(copy, coding, again) != nullptr || again.scan != out.scan)
        abort();
    return 0;
}
