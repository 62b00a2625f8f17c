// JPEG pictures coded with their own Huffman tables (or 4:2:2 in 16x16
// units), re-coded for RTP with the standard tables in the receiver's units:
// the picture the receiver rebuilds decodes to the same pixels, the re-coded
// scan is the very scan an encoder writes with the standard tables for the
// same picture (same coefficients), and damaged scans are refused without
// reading past them.

#include "Library/RTP/RtpJpegFrame.h"

#include "RtpMediaUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include "Engine/Linux/Pal/TestTempDir.h"

using namespace rtptest;

namespace {

using Bytes = std::vector<uint8_t>;

class RtpJpegRecodeNativeOnly : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = MakeTestTempDir("tavo-jpeg-recode");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override
    {
        RemoveTestTempPath(dir);
    }

    // One picture of ffmpeg's test pattern.
    Bytes Picture(const std::string& options)
    {
        const ShellRun run = Shell("ffmpeg -hide_banner -v error -y -f lavfi -i testsrc2=size=104x56 -frames 1 " +
                                       options + " -c:v mjpeg -f mjpeg " + dir + "/picture.jpg",
                                   dir);
        EXPECT_EQ(0, run.status) << run.err;
        const std::string bytes = ReadAll(dir + "/picture.jpg");
        return Bytes(bytes.begin(), bytes.end());
    }

    std::string dir;
};

// The picture with its Huffman tables moved to ids 2 (luma) and 3 (chroma):
// the same codes, but not where the receiver looks for them.
Bytes MoveTables(Bytes jpeg)
{
    size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF)
    {
        const uint8_t marker = jpeg[at + 1];
        const size_t length = size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
        if (marker == 0xC4)
        {
            for (size_t i = at + 4; i < at + 2 + length;)
            {
                jpeg[i] = uint8_t(jpeg[i] + 2);
                size_t count = 0;
                for (size_t k = 1; k <= 16; ++k)
                    count += jpeg[i + k];
                i += 17 + count;
            }
        }
        if (marker == 0xDA)
        {
            for (size_t c = 0; c < 3; ++c)
                jpeg[at + 6 + 2 * c] = uint8_t(jpeg[at + 6 + 2 * c] + 0x22);
            break;
        }
        at += 2 + length;
    }
    return jpeg;
}

Bytes Scan(const SRtpJpegFrame& frame)
{
    return Bytes(frame.scan, frame.scan + frame.scanSize);
}

TEST_F(RtpJpegRecodeNativeOnly, RecodedScanIsTheStandardTablesScan)
{
    struct Case
    {
        const char* name;
        std::string options;  // the picture with the standard tables
        std::string recoded;  // the same picture coded otherwise
        bool moveTables;
        uint8_t type;
        bool sameScan;  // the reference needs no re-coding: same scan bytes
        bool sameCodes;  // the other picture's tables hold the standard codes
    };
    const Case cases[] = {
        {"4:2:0, optimised tables", "-pix_fmt yuvj420p -huffman default", "-pix_fmt yuvj420p", false, 1, true, false},
        // (ffmpeg writes 4:2:2 in units of 16x16 pixels.)
        {"4:2:2, optimised tables", "-pix_fmt yuvj422p -huffman default", "-pix_fmt yuvj422p", false, 0, false, false},
        // (ffmpeg writes restart markers between slices, but only with the
        // standard tables.) Such a picture needs no re-coding; re-coded all
        // the same, it comes out byte for byte.
        {"restart markers, tables under other ids", "-pix_fmt yuvj420p -huffman default -threads 4 -slices 4",
         "-pix_fmt yuvj420p -huffman default -threads 4 -slices 4", true, 65, true, true},
    };
    SRtpJpegRecodeBuffers buffers;
    SRtpJpegRecodeBuffers referenceBuffers;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Bytes standard = Picture(c.options);
        Bytes other = Picture(c.recoded);
        if (c.moveTables)
            other = MoveTables(other);
        ASSERT_NE(standard, other);

        SRtpJpegFrame expected;
        SRtpJpegScanCoding coding;
        ASSERT_EQ(nullptr, RtpJpegReadFrame(standard.data(), uint32_t(standard.size()), expected, &coding));
        EXPECT_EQ(!c.sameScan, coding.recode);
        if (coding.recode)
        {
            ASSERT_EQ(nullptr, RtpJpegRecodeScan(expected, coding, referenceBuffers));
        }
        EXPECT_EQ(c.type, expected.type);

        SRtpJpegFrame frame;
        ASSERT_EQ(nullptr, RtpJpegReadFrame(other.data(), uint32_t(other.size()), frame, &coding));
        ASSERT_EQ(!c.sameCodes, coding.recode);
        // Without a re-coder such a picture cannot be sent.
        SRtpJpegFrame refused;
        EXPECT_NE(nullptr, RtpJpegReadFrame(other.data(), uint32_t(other.size()), refused));

        ASSERT_EQ(nullptr, RtpJpegRecodeScan(frame, coding, buffers));
        EXPECT_EQ(c.type, frame.type);
        EXPECT_EQ(Scan(expected), Scan(frame));
        EXPECT_EQ(0, memcmp(expected.tables, frame.tables, sizeof(frame.tables)));

        // The picture the receiver rebuilds shows the same pixels.
        Bytes rebuilt(RtpJpegPictureHeadersSize(frame));
        RtpJpegWritePictureHeaders(frame, rebuilt.data());
        rebuilt.insert(rebuilt.end(), frame.scan, frame.scan + frame.scanSize);
        rebuilt.insert(rebuilt.end(), {0xFF, 0xD9});
        auto pixels = [this](const Bytes& jpeg) {
            {
                std::ofstream(dir + "/check.jpg", std::ios::binary)
                    .write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));
            }
            return Shell("ffmpeg -hide_banner -v error -i " + dir + "/check.jpg -f md5 -", dir).out;
        };
        const std::string original = pixels(other);
        EXPECT_NE("", original);
        EXPECT_EQ(original, pixels(rebuilt));
    }
}

// Damaged scans: every cut, and bytes overwritten along the scan, give an
// answer (the sanitizer sees any read past the data); a cut that leaves out
// coded units is refused.
TEST_F(RtpJpegRecodeNativeOnly, DamagedScansAreRefusedSafely)
{
    const Bytes jpeg = Picture("-pix_fmt yuvj420p");
    SRtpJpegFrame whole;
    SRtpJpegScanCoding coding;
    ASSERT_EQ(nullptr, RtpJpegReadFrame(jpeg.data(), uint32_t(jpeg.size()), whole, &coding));
    const size_t scanStart = size_t(whole.scan - jpeg.data());
    SRtpJpegRecodeBuffers out;
    for (size_t n = scanStart + 1; n + 2 < jpeg.size(); n += 7)
    {
        // The cut picture keeps its end marker, so its scan is shorter.
        Bytes cut(jpeg.begin(), jpeg.begin() + long(n));
        cut.insert(cut.end(), {0xFF, 0xD9});
        SRtpJpegFrame frame;
        ASSERT_EQ(nullptr, RtpJpegReadFrame(cut.data(), uint32_t(cut.size()), frame, &coding)) << n;
        const std::vector<uint8_t> copy(frame.scan, frame.scan + frame.scanSize);
        frame.scan = copy.data();
        if (n + 40 < jpeg.size())
            EXPECT_NE(nullptr, RtpJpegRecodeScan(frame, coding, out)) << n;
        else
            RtpJpegRecodeScan(frame, coding, out);
    }
    for (size_t at = scanStart; at + 2 < jpeg.size(); at += 5)
    {
        for (uint8_t value : {0x00, 0xFF, 0xD3})
        {
            Bytes bad = jpeg;
            bad[at] = value;
            SRtpJpegFrame frame;
            if (RtpJpegReadFrame(bad.data(), uint32_t(bad.size()), frame, &coding) == nullptr && coding.recode)
                RtpJpegRecodeScan(frame, coding, out);
        }
    }
}

}  // namespace
