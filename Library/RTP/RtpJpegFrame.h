#pragma once
// Reads one baseline JPEG picture into what an RTP/JPEG (RFC 2435) payload
// carries: the picture's type (sampling, restart markers), its size in
// 8-pixel units, its two quantisation tables and the entropy-coded scan.
// The receiver rebuilds the JPEG headers from these fields and the standard
// Huffman tables, so a picture coded with other Huffman tables has its scan
// re-coded with the standard ones (the same coefficients, so the same
// pixels) before it is sent.

#include <cstdint>
#include <vector>

struct SRtpJpegFrame
{
    uint8_t type;             // 0 (4:2:2) or 1 (4:2:0), + 64 with restart markers
    uint8_t width8;           // picture width / 8 rounded up, at most 255
    uint8_t height8;
    uint16_t restartInterval; // 0: no restart markers
    uint8_t tables[128];      // luma then chroma table, 64 bytes each, zigzag order
    const uint8_t* scan;      // entropy-coded data up to (not with) the EOI
    uint32_t scanSize;
};

// How a picture's scan is coded: its Huffman tables and which of them each
// component uses. Tables the picture does not define are the standard ones
// (pictures of motion JPEG often leave them out).
struct SRtpJpegScanCoding
{
    struct STable
    {
        uint8_t counts[16];  // codes of each length 1..16
        uint8_t symbols[256];
        bool defined;
    };
    STable dc[4];
    STable ac[4];
    uint8_t dcTable[3];  // of Y, Cb and Cr in the scan
    uint8_t acTable[3];
    uint16_t width;  // pixels
    uint16_t height;
    // 4:2:2 written as luma 2x2 and chroma 1x2 blocks per unit of 16x16
    // pixels: the receiver's units are 16x8 (luma 2x1, chroma 1x1).
    bool tallUnits;
    bool recode;  // the scan is not coded as the receiver assumes
};

// What re-coding keeps from picture to picture (its capacity only).
struct SRtpJpegRecodeBuffers
{
    std::vector<uint8_t> scan;          // the re-coded scan
    std::vector<uint32_t> symbols;      // one row of units of tall pictures
    std::vector<uint32_t> blockStarts;
};

// Null when the picture was read into frame, else why it cannot be carried.
// frame.scan points into data. Without coding, a picture on other Huffman
// tables than the standard ones is refused; with it, it is read and
// coding.recode tells that its scan must be re-coded before it is sent.
const char* RtpJpegReadFrame(const uint8_t* data, uint32_t size, SRtpJpegFrame& frame,
                             SRtpJpegScanCoding* coding = nullptr);

// Re-codes frame's scan with the standard Huffman tables (and tall units as
// the receiver's) into buffers.scan and points frame.scan at it. Restart
// markers stay where they were. Null on success, else why the scan could
// not be read or carried; frame is then unchanged.
const char* RtpJpegRecodeScan(SRtpJpegFrame& frame, const SRtpJpegScanCoding& coding, SRtpJpegRecodeBuffers& buffers);

// Bytes of the headers in front of the scan data: the 8-byte main header, the
// restart marker header when the type has one, the quantisation table header.
uint32_t RtpJpegHeadersSize(const SRtpJpegFrame& frame);
// Writes those headers (fragment offset 0, Q 255: tables in band).
void RtpJpegWriteHeaders(const SRtpJpegFrame& frame, uint8_t* out);

// Bytes of the headers at the front of an RTP/JPEG unit: all of them (with
// the quantisation tables) or only those repeated in every fragment.
// Answers 8 when the unit is shorter than its main header says.
uint32_t RtpJpegUnitHeadersSize(const uint8_t* unit, uint32_t size, bool withTables);

enum : uint32_t
{
    RTP_JPEG_MAIN_HEADER = 8,
    RTP_JPEG_RESTART_HEADER = 4,
    RTP_JPEG_TYPE_RESTART = 64,
    RTP_JPEG_Q_TABLES_IN_BAND = 255,
};

// Receiving: reads the RTP/JPEG headers of one payload (the bytes behind the
// RTP header) into frame's type, size, restart interval and, in the payload
// of offset 0 with Q 128 or more, its tables. Gives the bytes of headers in
// front of the payload's scan data, 0 when they run past it; tables tells
// whether 8-bit luma and chroma tables were read.
uint32_t RtpJpegReadPayloadHeaders(const uint8_t* payload, uint32_t size, SRtpJpegFrame& frame, bool& tables);
// Bytes of a JPEG picture's headers rebuilt from frame (SOI, DQT, SOF0, the
// standard DHT, DRI when restart markers are used, SOS), and writing them.
uint32_t RtpJpegPictureHeadersSize(const SRtpJpegFrame& frame);
void RtpJpegWritePictureHeaders(const SRtpJpegFrame& frame, uint8_t* out);
