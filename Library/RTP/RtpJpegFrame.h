#pragma once
// Reads one baseline JPEG picture into what an RTP/JPEG (RFC 2435) payload
// carries: the picture's type (sampling, restart markers), its size in
// 8-pixel units, its two quantisation tables and the entropy-coded scan.
// The receiver rebuilds the JPEG headers from these fields and the standard
// Huffman tables, so only pictures it can rebuild are accepted.

#include <cstdint>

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

// Null when the picture was read into frame, else why it cannot be carried.
// frame.scan points into data.
const char* RtpJpegReadFrame(const uint8_t* data, uint32_t size, SRtpJpegFrame& frame);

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
