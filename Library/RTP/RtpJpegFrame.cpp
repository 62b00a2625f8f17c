#include "Library/RTP/RtpJpegFrame.h"

#include <cstring>

namespace {

// The Huffman tables a receiver of RTP/JPEG assumes (the example tables of
// the JPEG standard): 16 code counts, then the symbols.
struct SHuffmanTable
{
    uint8_t counts[16];
    uint8_t symbols[162];
    uint32_t symbolCount;
};

const SHuffmanTable kLumaDc = {{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
                               {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
                               12};
const SHuffmanTable kChromaDc = {{0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
                                 {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
                                 12};
const SHuffmanTable kLumaAc = {
    {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 125},
    {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
     0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52, 0xD1, 0xF0, 0x24, 0x33, 0x62, 0x72,
     0x82, 0x09, 0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x34, 0x35, 0x36, 0x37,
     0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
     0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x83,
     0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3,
     0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3,
     0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2,
     0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA},
    162};
const SHuffmanTable kChromaAc = {
    {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 119},
    {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
     0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33, 0x52, 0xF0, 0x15, 0x62, 0x72, 0xD1,
     0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25, 0xF1, 0x17, 0x18, 0x19, 0x1A, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x35, 0x36,
     0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
     0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A,
     0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A,
     0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA,
     0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA,
     0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA},
    162};

enum : uint8_t
{
    kSof0 = 0xC0,  // baseline
    kSof1 = 0xC1,  // extended sequential, Huffman
    kDht = 0xC4,
    kSoi = 0xD8,
    kEoi = 0xD9,
    kSos = 0xDA,
    kDqt = 0xDB,
    kDri = 0xDD,
};

uint32_t Get16(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 8 | p[1];
}

// Every table of one DHT segment must be a standard one: class 0 (DC) or 1
// (AC), id 0 luma, id 1 chroma.
bool StandardHuffmanTables(const uint8_t* p, uint32_t size)
{
    while (size > 0)
    {
        if (size < 17)
            return false;
        const uint8_t tableClass = p[0] >> 4;
        const uint8_t id = p[0] & 15;
        if (tableClass > 1 || id > 1)
            return false;
        const SHuffmanTable& standard =
            tableClass == 0 ? (id == 0 ? kLumaDc : kChromaDc) : (id == 0 ? kLumaAc : kChromaAc);
        if (memcmp(p + 1, standard.counts, 16) != 0 || size - 17 < standard.symbolCount)
            return false;
        uint32_t count = 0;
        for (int i = 0; i < 16; ++i)
            count += p[1 + i];
        if (count != standard.symbolCount || memcmp(p + 17, standard.symbols, count) != 0)
            return false;
        p += 17 + count;
        size -= 17 + count;
    }
    return true;
}

uint8_t Size8(uint32_t pixels)
{
    const uint32_t units = (pixels + 7) / 8;
    return static_cast<uint8_t>(units > 255 ? 255 : units);
}

}  // namespace

const char* RtpJpegReadFrame(const uint8_t* data, uint32_t size, SRtpJpegFrame& frame)
{
    memset(&frame, 0, sizeof(frame));
    if (size < 4 || data[0] != 0xFF || data[1] != kSoi)
        return "no JPEG start marker";

    // Quantisation tables by id, and which ids were defined.
    uint8_t tables[4][64];
    bool defined[4] = {false, false, false, false};
    bool haveFrame = false;
    uint8_t lumaTable = 0, chromaTable = 0;
    uint32_t at = 2;
    for (;;)
    {
        // Fill bytes may precede a marker.
        while (at < size && data[at] == 0xFF && at + 1 < size && data[at + 1] == 0xFF)
            ++at;
        if (size - at < 4 || data[at] != 0xFF)
            return "JPEG headers end early";
        const uint8_t marker = data[at + 1];
        const uint32_t length = Get16(data + at + 2);
        if (length < 2 || length > size - at - 2)
            return "JPEG segment runs past the picture";
        const uint8_t* body = data + at + 4;
        const uint32_t bodySize = length - 2;
        at += 2 + length;

        if (marker == kDqt)
        {
            for (uint32_t i = 0; i < bodySize;)
            {
                const uint8_t precision = body[i] >> 4;
                const uint8_t id = body[i] & 15;
                if (precision != 0 || id > 3)
                    return "JPEG quantisation table not of 8 bits";
                if (bodySize - i < 65)
                    return "JPEG quantisation table runs past its segment";
                memcpy(tables[id], body + i + 1, 64);
                defined[id] = true;
                i += 65;
            }
        }
        else if (marker == kSof0 || marker == kSof1)
        {
            // 8-bit samples, Y'CbCr: Y 2x1 or 2x2, Cb and Cr 1x1 on one table.
            if (bodySize < 15 || body[0] != 8 || body[5] != 3)
                return "JPEG picture not 8-bit three-component";
            const uint32_t height = Get16(body + 1);
            const uint32_t width = Get16(body + 3);
            const uint8_t* y = body + 6;
            const uint8_t* cb = body + 9;
            const uint8_t* cr = body + 12;
            if (y[1] == 0x21)
                frame.type = 0;
            else if (y[1] == 0x22)
                frame.type = 1;
            else
                return "JPEG sampling other than 4:2:2 or 4:2:0";
            if (cb[1] != 0x11 || cr[1] != 0x11 || cb[2] != cr[2] || y[2] > 3 || cb[2] > 3 || width == 0 || height == 0)
                return "JPEG sampling other than 4:2:2 or 4:2:0";
            lumaTable = y[2];
            chromaTable = cb[2];
            frame.width8 = Size8(width);
            frame.height8 = Size8(height);
            haveFrame = true;
        }
        else if (marker >= 0xC2 && marker <= 0xCF && marker != kDht && marker != 0xC8 && marker != 0xCC)
        {
            return "JPEG picture not baseline";
        }
        else if (marker == kDht)
        {
            if (!StandardHuffmanTables(body, bodySize))
                return "JPEG Huffman tables not the standard ones";
        }
        else if (marker == kDri)
        {
            if (bodySize < 2)
                return "JPEG restart interval segment too short";
            frame.restartInterval = static_cast<uint16_t>(Get16(body));
        }
        else if (marker == kSos)
        {
            if (!haveFrame)
                return "JPEG scan before the frame header";
            // One interleaved scan of the three components: Y on Huffman
            // tables 0, Cb and Cr on tables 1.
            if (bodySize < 10 || body[0] != 3 || body[2] != 0x00 || body[4] != 0x11 || body[6] != 0x11)
                return "JPEG scan not on the standard Huffman tables";
            break;
        }
        else if (marker == kEoi || marker == kSoi)
        {
            return "JPEG headers end early";
        }
    }
    if (!defined[lumaTable] || !defined[chromaTable])
        return "JPEG quantisation table missing";
    memcpy(frame.tables, tables[lumaTable], 64);
    memcpy(frame.tables + 64, tables[chromaTable], 64);
    if (frame.restartInterval != 0)
        frame.type = static_cast<uint8_t>(frame.type + RTP_JPEG_TYPE_RESTART);

    // The scan ends at the last EOI (trailing bytes after it are not data).
    uint32_t end = size;
    for (uint32_t i = size; i >= at + 2; --i)
    {
        if (data[i - 2] == 0xFF && data[i - 1] == kEoi)
        {
            end = i - 2;
            break;
        }
    }
    if (end <= at)
        return "JPEG picture without scan data";
    frame.scan = data + at;
    frame.scanSize = end - at;
    return nullptr;
}

uint32_t RtpJpegHeadersSize(const SRtpJpegFrame& frame)
{
    uint32_t headers = RTP_JPEG_MAIN_HEADER;
    if (frame.type & RTP_JPEG_TYPE_RESTART)
        headers += RTP_JPEG_RESTART_HEADER;
    return headers + 4 + 128;
}

void RtpJpegWriteHeaders(const SRtpJpegFrame& frame, uint8_t* out)
{
    out[0] = 0;                 // type-specific
    out[1] = out[2] = out[3] = 0;  // fragment offset
    out[4] = frame.type;
    out[5] = RTP_JPEG_Q_TABLES_IN_BAND;
    out[6] = frame.width8;
    out[7] = frame.height8;
    out += RTP_JPEG_MAIN_HEADER;
    if (frame.type & RTP_JPEG_TYPE_RESTART)
    {
        // Restart interval; first and last bits set, count 0x3FFF: the
        // fragments are not cut at restart markers.
        out[0] = static_cast<uint8_t>(frame.restartInterval >> 8);
        out[1] = static_cast<uint8_t>(frame.restartInterval);
        out[2] = 0xFF;
        out[3] = 0xFF;
        out += RTP_JPEG_RESTART_HEADER;
    }
    out[0] = 0;     // MBZ
    out[1] = 0;     // precision: both tables of 8 bits
    out[2] = 0;
    out[3] = 128;   // length of the tables
    memcpy(out + 4, frame.tables, 128);
}

uint32_t RtpJpegUnitHeadersSize(const uint8_t* unit, uint32_t size, bool withTables)
{
    if (unit == nullptr || size < RTP_JPEG_MAIN_HEADER)
        return RTP_JPEG_MAIN_HEADER;
    uint32_t headers = RTP_JPEG_MAIN_HEADER;
    if (unit[4] & RTP_JPEG_TYPE_RESTART)
        headers += RTP_JPEG_RESTART_HEADER;
    if (!withTables || unit[5] < 128)
        return headers;
    if (size < headers + 4)
        return RTP_JPEG_MAIN_HEADER;
    const uint32_t tables = 4 + Get16(unit + headers + 2);
    if (size - headers < tables)
        return RTP_JPEG_MAIN_HEADER;
    return headers + tables;
}

uint32_t RtpJpegReadPayloadHeaders(const uint8_t* payload, uint32_t size, SRtpJpegFrame& frame, bool& tables)
{
    tables = false;
    if (size < RTP_JPEG_MAIN_HEADER)
        return 0;
    const uint32_t offset = static_cast<uint32_t>(payload[1]) << 16 | Get16(payload + 2);
    frame.type = payload[4];
    frame.width8 = payload[6];
    frame.height8 = payload[7];
    uint32_t headers = RTP_JPEG_MAIN_HEADER;
    if (frame.type & RTP_JPEG_TYPE_RESTART)
    {
        if (size < headers + RTP_JPEG_RESTART_HEADER)
            return 0;
        frame.restartInterval = static_cast<uint16_t>(Get16(payload + headers));
        headers += RTP_JPEG_RESTART_HEADER;
    }
    if (offset != 0 || payload[5] < 128)
        return headers;
    if (size - headers < 4)
        return 0;
    const uint32_t length = Get16(payload + headers + 2);
    if (size - headers - 4 < length)
        return 0;
    // Two 8-bit tables are what a 4:2:2 or 4:2:0 picture uses.
    if (payload[headers + 1] == 0 && length == 128)
    {
        memcpy(frame.tables, payload + headers + 4, 128);
        tables = true;
    }
    return headers + 4 + length;
}

namespace {

void PutHuffmanTable(uint8_t*& out, uint8_t classAndId, const SHuffmanTable& table)
{
    *out++ = classAndId;
    memcpy(out, table.counts, 16);
    memcpy(out + 16, table.symbols, table.symbolCount);
    out += 16 + table.symbolCount;
}

const uint32_t kDhtBody = 4 * 17 + 12 + 12 + 162 + 162;

}  // namespace

uint32_t RtpJpegPictureHeadersSize(const SRtpJpegFrame& frame)
{
    const uint32_t dri = (frame.type & RTP_JPEG_TYPE_RESTART) ? 6 : 0;
    return 2 + (4 + 2 * 65) + (4 + 15) + (4 + kDhtBody) + dri + (4 + 10);
}

void RtpJpegWritePictureHeaders(const SRtpJpegFrame& frame, uint8_t* out)
{
    auto segment = [&out](uint8_t marker, uint32_t body) {
        out[0] = 0xFF;
        out[1] = marker;
        out[2] = static_cast<uint8_t>((body + 2) >> 8);
        out[3] = static_cast<uint8_t>(body + 2);
        out += 4;
    };
    *out++ = 0xFF;
    *out++ = kSoi;
    segment(kDqt, 2 * 65);
    for (uint8_t id = 0; id < 2; ++id)
    {
        *out++ = id;
        memcpy(out, frame.tables + 64 * id, 64);
        out += 64;
    }
    const uint32_t width = frame.width8 * 8u;
    const uint32_t height = frame.height8 * 8u;
    segment(kSof0, 15);
    const uint8_t sof[15] = {8,    static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
                             static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width), 3,
                             1,    static_cast<uint8_t>((frame.type & 63) == 0 ? 0x21 : 0x22), 0,
                             2,    0x11, 1,
                             3,    0x11, 1};
    memcpy(out, sof, sizeof(sof));
    out += sizeof(sof);
    segment(kDht, kDhtBody);
    PutHuffmanTable(out, 0x00, kLumaDc);
    PutHuffmanTable(out, 0x10, kLumaAc);
    PutHuffmanTable(out, 0x01, kChromaDc);
    PutHuffmanTable(out, 0x11, kChromaAc);
    if (frame.type & RTP_JPEG_TYPE_RESTART)
    {
        segment(kDri, 2);
        *out++ = static_cast<uint8_t>(frame.restartInterval >> 8);
        *out++ = static_cast<uint8_t>(frame.restartInterval);
    }
    segment(kSos, 10);
    const uint8_t sos[10] = {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0};
    memcpy(out, sos, sizeof(sos));
}
