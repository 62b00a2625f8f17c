/*
 * Parses a baseline JPEG picture into what an RTP/JPEG payload carries: a type from the luma
 * sampling, the size in 8-pixel units, two 8-bit quantisation tables, a restart interval and the
 * entropy-coded scan. RtpJpegReadFrame walks the marker segments. Without a coding record it
 * accepts only the standard Huffman tables. With one, it collects the picture's own tables and
 * sets recode when they differ from the standard ones or when 4:2:2 comes in 16x16 units.
 * RtpJpegRecodeScan must follow it with that record; it rewrites the scan on the standard tables
 * into buffers.scan and points frame.scan there. The other functions write and read the payload
 * headers and rebuild a JPEG header from a frame.
 */
#include "Library/RTP/RtpJpegFrame.h"

#include <cstring>

namespace {

// The Huffman tables a receiver of RTP/JPEG assumes (the example tables of
// the JPEG standard): 16 code counts, then the symbols.
struct SHuffmanTable
{
    // counts[i] is the number of codes of length i + 1 bits.
    uint8_t counts[16];
    uint8_t symbols[162];
    // Equals the sum of counts; StandardHuffmanTables and StandardTable comparisons rely on this
    // many symbols.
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

// Second byte of a two-byte 0xFF marker.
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

// Big-endian 16-bit read; for example the bytes 0x01 0x40 give 320.
uint32_t Get16(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 8 | p[1];
}

// Every table of one DHT segment must be a standard one: class 0 (DC) or 1
// (AC), id 0 luma, id 1 chroma.
bool StandardHuffmanTables(const uint8_t* p, uint32_t size)
{
    // Each table is one class/id byte, 16 counts, then its symbols, and the loop must consume the
    // segment exactly. An empty segment passes.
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
        // The counts are compared first so that symbolCount is the right length to bound-check
        // before reading any symbols.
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

// Rounds up to 8-pixel units and clamps to one byte: 1080 gives 135, while 2100 gives 263, which
// is stored as 255.
uint8_t Size8(uint32_t pixels)
{
    const uint32_t units = (pixels + 7) / 8;
    return static_cast<uint8_t>(units > 255 ? 255 : units);
}

// Any id other than 0 selects the chroma table.
const SHuffmanTable& StandardTable(bool ac, uint8_t id)
{
    if (ac)
        return id == 0 ? kLumaAc : kChromaAc;
    return id == 0 ? kLumaDc : kChromaDc;
}

// The code counts and symbols a scan decodes with: the picture's own table
// of that id, else the standard one (ids 0 and 1 only).
struct STableView
{
    const uint8_t* counts;
    const uint8_t* symbols;
};

// The id is masked before indexing so that ids above 3 still index in range. Ids 2 and 3 need a
// table of the picture's own, and ids above 3 always fail.
bool EffectiveTable(const SRtpJpegScanCoding& coding, bool ac, uint8_t id, STableView& view)
{
    const SRtpJpegScanCoding::STable& own = ac ? coding.ac[id & 3] : coding.dc[id & 3];
    if (id <= 3 && own.defined)
    {
        view = {own.counts, own.symbols};
        return true;
    }
    if (id > 1)
        return false;
    const SHuffmanTable& standard = StandardTable(ac, id);
    view = {standard.counts, standard.symbols};
    return true;
}

// Reads the tables of one DHT segment into coding.
const char* ReadHuffmanTables(const uint8_t* p, uint32_t size, SRtpJpegScanCoding& coding)
{
    // Ids 0 to 3 are accepted. A later table with the same class and id overwrites the earlier
    // one.
    while (size > 0)
    {
        if (size < 17)
            return "JPEG Huffman table runs past its segment";
        const uint8_t tableClass = p[0] >> 4;
        const uint8_t id = p[0] & 15;
        if (tableClass > 1 || id > 3)
            return "JPEG Huffman table of an unknown class or id";
        uint32_t count = 0;
        for (int i = 0; i < 16; ++i)
            count += p[1 + i];
        // The count is bounded before the copy, and the symbols must lie inside the segment.
        if (count > 256 || size - 17 < count)
            return "JPEG Huffman table runs past its segment";
        SRtpJpegScanCoding::STable& table = tableClass == 0 ? coding.dc[id] : coding.ac[id];
        memcpy(table.counts, p + 1, 16);
        // Zeroing first leaves no symbols of an earlier definition behind the new ones.
        // ReadScanCoding compares up to standard.symbolCount bytes, which can run past count.
        memset(table.symbols, 0, sizeof(table.symbols));
        memcpy(table.symbols, p + 17, count);
        table.defined = true;
        p += 17 + count;
        size -= 17 + count;
    }
    return nullptr;
}

// Reads the component part of a scan header into coding: the three
// components of the frame in order, one baseline scan over all
// coefficients, and whether its tables are the ones the receiver assumes
// (luma on the standard luma tables, both chroma components on the chroma
// tables).
const char* ReadScanCoding(const uint8_t* body, uint32_t size, const uint8_t ids[3], SRtpJpegScanCoding& coding)
{
    // The scan header is a component count, then an id/table byte pair per component, then
    // spectral start, spectral end and approximation bytes.
    if (size < 10 || body[0] != 3)
        return "JPEG scan not of the three components";
    // Spectral range 0 to 63 with approximation 0 is a sequential scan over all coefficients.
    if (body[7] != 0 || body[8] != 63 || body[9] != 0)
        return "JPEG scan not baseline";
    coding.recode = false;
    for (uint32_t c = 0; c < 3; ++c)
    {
        if (body[1 + 2 * c] != ids[c])
            return "JPEG scan components not in frame order";
        // The high nibble selects the DC table and the low nibble the AC table.
        coding.dcTable[c] = body[2 + 2 * c] >> 4;
        coding.acTable[c] = body[2 + 2 * c] & 15;
        const uint8_t expected = c == 0 ? 0 : 1;
        for (bool ac : {false, true})
        {
            STableView view;
            if (!EffectiveTable(coding, ac, ac ? coding.acTable[c] : coding.dcTable[c], view))
                return "JPEG scan on an undefined Huffman table";
            const SHuffmanTable& standard = StandardTable(ac, expected);
            // Only the contents count. A picture table that repeats the standard codes, even under
            // another id, needs no re-coding.
            if (memcmp(view.counts, standard.counts, 16) != 0 ||
                memcmp(view.symbols, standard.symbols, standard.symbolCount) != 0)
                coding.recode = true;
        }
    }
    return nullptr;
}

}  // namespace

// Returns nullptr on success or a message on the first fault. The frame is zeroed first, so
// restartInterval stays 0 without a DRI segment.
const char* RtpJpegReadFrame(const uint8_t* data, uint32_t size, SRtpJpegFrame& frame, SRtpJpegScanCoding* coding)
{
    memset(&frame, 0, sizeof(frame));
    if (coding != nullptr)
    {
        // Only the defined flags are cleared. ReadHuffmanTables overwrites a table's contents
        // before it sets the flag.
        for (uint32_t i = 0; i < 4; ++i)
            coding->dc[i].defined = coding->ac[i].defined = false;
        coding->recode = false;
        coding->tallUnits = false;
    }
    uint8_t componentIds[3] = {0, 0, 0};
    // The picture must begin with 0xFF SOI.
    if (size < 4 || data[0] != 0xFF || data[1] != kSoi)
        return "no JPEG start marker";

    // Quantisation tables by id, and which ids were defined.
    uint8_t tables[4][64];
    // Tracks which quantisation ids were seen, because tables is left uninitialised.
    bool defined[4] = {false, false, false, false};
    bool haveFrame = false;
    uint8_t lumaTable = 0, chromaTable = 0;
    // Starts just behind SOI. After the SOS segment, at points at the first scan byte.
    uint32_t at = 2;
    for (;;)
    {
        // Fill bytes may precede a marker.
        while (at < size && data[at] == 0xFF && at + 1 < size && data[at + 1] == 0xFF)
            ++at;
        // A marker and its length field need 4 bytes.
        if (size - at < 4 || data[at] != 0xFF)
            return "JPEG headers end early";
        const uint8_t marker = data[at + 1];
        const uint32_t length = Get16(data + at + 2);
        // The length counts its own 2 bytes but not the marker. With at = 2 and size = 100, the
        // length may be at most 96.
        if (length < 2 || length > size - at - 2)
            return "JPEG segment runs past the picture";
        const uint8_t* body = data + at + 4;
        const uint32_t bodySize = length - 2;
        // Unknown segments such as application data or comments need no branch; they are skipped
        // here.
        at += 2 + length;

        if (marker == kDqt)
        {
            // Each table takes 65 bytes: a precision/id byte, then 64 one-byte entries. Precision
            // 0 means 8-bit, and 16-bit tables are refused.
            for (uint32_t i = 0; i < bodySize;)
            {
                const uint8_t precision = body[i] >> 4;
                const uint8_t id = body[i] & 15;
                if (precision != 0 || id > 3)
                    return "JPEG quantisation table not of 8 bits";
                if (bodySize - i < 65)
                    return "JPEG quantisation table runs past its segment";
                // A repeated id overwrites the earlier table.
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
            // The body is precision, height, width, component count, then id, sampling byte
            // (horizontal << 4 | vertical) and quantisation id for each component.
            const uint32_t height = Get16(body + 1);
            const uint32_t width = Get16(body + 3);
            const uint8_t* y = body + 6;
            const uint8_t* cb = body + 9;
            const uint8_t* cr = body + 12;
            // Y 2x2 with Cb and Cr 1x2 is 4:2:2 in 16x16 units. It is accepted only when a coding
            // record is given, because it can only be sent re-coded.
            const bool tall = coding != nullptr && y[1] == 0x22 && cb[1] == 0x12 && cr[1] == 0x12;
            if (tall)
                coding->tallUnits = true;
            else if (cb[1] != 0x11 || cr[1] != 0x11)
                return "JPEG sampling other than 4:2:2 or 4:2:0";
            // Type 0 is Y 2x1 over 1x1 chroma, and 16x16 units are re-coded into that shape. Type
            // 1 is Y 2x2 over 1x1 chroma.
            if (y[1] == 0x21 || tall)
                frame.type = 0;
            else if (y[1] == 0x22)
                frame.type = 1;
            else
                return "JPEG sampling other than 4:2:2 or 4:2:0";
            // The payload carries only two quantisation tables, so Cb and Cr must share one.
            if (cb[2] != cr[2] || y[2] > 3 || cb[2] > 3 || width == 0 || height == 0)
                return "JPEG sampling other than 4:2:2 or 4:2:0";
            lumaTable = y[2];
            chromaTable = cb[2];
            componentIds[0] = y[0];
            componentIds[1] = cb[0];
            componentIds[2] = cr[0];
            if (coding != nullptr)
            {
                // The exact pixel size is kept for the re-coder's unit counts; the frame holds
                // only the 8-pixel units.
                coding->width = static_cast<uint16_t>(width);
                coding->height = static_cast<uint16_t>(height);
            }
            frame.width8 = Size8(width);
            frame.height8 = Size8(height);
            haveFrame = true;
        }
        else if (marker >= 0xC2 && marker <= 0xCF && marker != kDht && marker != 0xC8 && marker != 0xCC)
        {
            // The remaining frame-start markers in 0xC2–0xCF are refused.
            return "JPEG picture not baseline";
        }
        else if (marker == kDht)
        {
            // With a coding record, the tables are only collected and judged at SOS. Without one,
            // the scan is sent unchanged, so every table must already be standard.
            if (coding != nullptr)
            {
                const char* bad = ReadHuffmanTables(body, bodySize, *coding);
                if (bad != nullptr)
                    return bad;
            }
            else if (!StandardHuffmanTables(body, bodySize))
            {
                return "JPEG Huffman tables not the standard ones";
            }
        }
        else if (marker == kDri)
        {
            if (bodySize < 2)
                return "JPEG restart interval segment too short";
            // A later DRI overrides an earlier one, and an interval of 0 means no restart markers.
            frame.restartInterval = static_cast<uint16_t>(Get16(body));
        }
        else if (marker == kSos)
        {
            // The scan check needs the component ids and table ids from the frame header.
            if (!haveFrame)
                return "JPEG scan before the frame header";
            if (coding != nullptr)
            {
                const char* bad = ReadScanCoding(body, bodySize, componentIds, *coding);
                if (bad != nullptr)
                    return bad;
                // 16x16 units change the block order, so they are always re-coded.
                if (coding->tallUnits)
                {
                    coding->recode = true;
                }
                // Header parsing stops at the first scan; at now points at its data.
                break;
            }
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
    // Checked only after SOS, so a DQT may follow SOF but must come before the scan.
    if (!defined[lumaTable] || !defined[chromaTable])
        return "JPEG quantisation table missing";
    // frame.tables holds 64 luma entries followed by 64 chroma entries.
    memcpy(frame.tables, tables[lumaTable], 64);
    memcpy(frame.tables + 64, tables[chromaTable], 64);
    // The restart flag is added to the sampling type, so type 1 with an interval becomes 1 +
    // RTP_JPEG_TYPE_RESTART.
    if (frame.restartInterval != 0)
        frame.type = static_cast<uint8_t>(frame.type + RTP_JPEG_TYPE_RESTART);

    // The scan ends at the last EOI (trailing bytes after it are not data).
    uint32_t end = size;
    // Searches backward for the last 0xFF EOI pair. For data ending in FF D9 00 00, end is size -
    // 4. Without EOI the scan runs to size. i stays at or above at + 2, so the unsigned count
    // cannot wrap.
    for (uint32_t i = size; i >= at + 2; --i)
    {
        if (data[i - 2] == 0xFF && data[i - 1] == kEoi)
        {
            end = i - 2;
            break;
        }
    }
    // An EOI right after SOS leaves no scan bytes.
    if (end <= at)
        return "JPEG picture without scan data";
    frame.scan = data + at;
    frame.scanSize = end - at;
    return nullptr;
}

// Main header, an optional restart header, then a 4-byte quantisation header with 128 table bytes.
// This is exactly what RtpJpegWriteHeaders writes.
uint32_t RtpJpegHeadersSize(const SRtpJpegFrame& frame)
{
    uint32_t headers = RTP_JPEG_MAIN_HEADER;
    if (frame.type & RTP_JPEG_TYPE_RESTART)
        headers += RTP_JPEG_RESTART_HEADER;
    return headers + 4 + 128;
}

// out must hold RtpJpegHeadersSize(frame) bytes.
void RtpJpegWriteHeaders(const SRtpJpegFrame& frame, uint8_t* out)
{
    out[0] = 0;                 // type-specific
    // The offset is written as 0. RtpJpegReadPayloadHeaders reads in-band tables only at offset 0.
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
    // Quantisation header: a zero byte, a precision byte (0 means both tables are 8-bit), then the
    // 16-bit table length, 128.
    out[0] = 0;     // MBZ
    out[1] = 0;     // precision: both tables of 8 bits
    out[2] = 0;
    out[3] = 128;   // length of the tables
    memcpy(out + 4, frame.tables, 128);
}

// Any payload too short or inconsistent for its own flags counts as the bare main header. Tables
// are counted only when requested and the Q byte is 128 or more. For example, the restart flag
// with Q 255 and table length 128 gives main + restart + 4 + 128.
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
    // The table length sits in the last two bytes of the 4-byte quantisation header.
    const uint32_t tables = 4 + Get16(unit + headers + 2);
    if (size - headers < tables)
        return RTP_JPEG_MAIN_HEADER;
    return headers + tables;
}

// Returns the number of header bytes before the scan data, or 0 when the payload is too short for
// what its flags announce. Only type, size, restart interval and tables are filled in.
uint32_t RtpJpegReadPayloadHeaders(const uint8_t* payload, uint32_t size, SRtpJpegFrame& frame, bool& tables)
{
    tables = false;
    if (size < RTP_JPEG_MAIN_HEADER)
        return 0;
    // The fragment offset is 24 bits in bytes 1 to 3.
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
    // Tables travel only in the first fragment and only when Q is 128 or more.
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
    // Tables of another precision or length are skipped but still counted in the header size.
    return headers + 4 + length;
}

namespace {

// Writes the class/id byte, the 16 counts and the symbols, and moves out past them.
void PutHuffmanTable(uint8_t*& out, uint8_t classAndId, const SHuffmanTable& table)
{
    *out++ = classAndId;
    memcpy(out, table.counts, 16);
    memcpy(out + 16, table.symbols, table.symbolCount);
    out += 16 + table.symbolCount;
}

// Four tables of 17 bytes each (class/id byte and counts), plus their symbols: 68 + 12 + 12 + 162
// + 162 = 416.
const uint32_t kDhtBody = 4 * 17 + 12 + 12 + 162 + 162;

}  // namespace

// SOI 2, DQT 134, SOF 19, DHT 420, DRI 6 when restart is set, SOS 14: 589 bytes, or 595 with
// restart. This matches RtpJpegWritePictureHeaders.
uint32_t RtpJpegPictureHeadersSize(const SRtpJpegFrame& frame)
{
    const uint32_t dri = (frame.type & RTP_JPEG_TYPE_RESTART) ? 6 : 0;
    return 2 + (4 + 2 * 65) + (4 + 15) + (4 + kDhtBody) + dri + (4 + 10);
}

void RtpJpegWritePictureHeaders(const SRtpJpegFrame& frame, uint8_t* out)
{
    // Writes the marker and a length that includes its own 2 bytes, then moves out past them.
    auto segment = [&out](uint8_t marker, uint32_t body) {
        out[0] = 0xFF;
        out[1] = marker;
        out[2] = static_cast<uint8_t>((body + 2) >> 8);
        out[3] = static_cast<uint8_t>(body + 2);
        out += 4;
    };
    *out++ = 0xFF;
    *out++ = kSoi;
    // Two 8-bit tables with ids 0 and 1; the id byte's precision nibble is 0.
    segment(kDqt, 2 * 65);
    for (uint8_t id = 0; id < 2; ++id)
    {
        *out++ = id;
        memcpy(out, frame.tables + 64 * id, 64);
        out += 64;
    }
    // Sizes come back as multiples of 8, so the exact picture size is lost.
    const uint32_t width = frame.width8 * 8u;
    const uint32_t height = frame.height8 * 8u;
    segment(kSof0, 15);
    // Component 1 uses table 0 and sampling 0x21 when (frame.type & 63) is 0, otherwise 0x22.
    // Components 2 and 3 are 1x1 on table 1.
    const uint8_t sof[15] = {8,    static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
                             static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width), 3,
                             1,    static_cast<uint8_t>((frame.type & 63) == 0 ? 0x21 : 0x22), 0,
                             2,    0x11, 1,
                             3,    0x11, 1};
    memcpy(out, sof, sizeof(sof));
    out += sizeof(sof);
    // Always the standard tables, which is why pictures are sent only on them or re-coded onto
    // them.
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
    // Components 1 to 3 on tables 0/0, 1/1 and 1/1 over coefficients 0 to 63. The caller appends
    // the scan bytes after this.
    const uint8_t sos[10] = {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0};
    memcpy(out, sos, sizeof(sos));
}

namespace {

// Canonical Huffman decoding of one table: codes up to 8 bits through a
// lookup of the next 8 bits, longer ones by their length.
struct SDecodeTable
{
    // Index is the next 8 bits. An entry holds length << 8 | symbol, and 0 means the code is
    // longer than 8 bits or unassigned.
    uint16_t lookup[256];  // length << 8 | symbol; 0: the code is longer
    int32_t maxCode[17];   // largest code of each length, -1 when none
    // symbols[valueOffset[length] + code] is the symbol of a code of that length.
    int32_t valueOffset[17];
    const uint8_t* symbols;
};

// Assigns canonical codes: consecutive values within a length, then a left shift for the next
// length. Returns false when the counts over-fill a length or exceed 256 symbols.
bool BuildDecodeTable(const STableView& view, SDecodeTable& table)
{
    memset(table.lookup, 0, sizeof(table.lookup));
    table.symbols = view.symbols;
    uint32_t code = 0;
    uint32_t k = 0;
    for (uint32_t length = 1; length <= 16; ++length)
    {
        const uint32_t n = view.counts[length - 1];
        table.maxCode[length] = -1;
        if (n != 0)
        {
            // n codes starting at code must fit in length bits; for length 2, at most 4 minus
            // those already used.
            if (code + n > (1u << length) || k + n > 256)
                return false;
            table.valueOffset[length] = static_cast<int32_t>(k) - static_cast<int32_t>(code);
            table.maxCode[length] = static_cast<int32_t>(code + n - 1);
            if (length <= 8)
            {
                for (uint32_t i = 0; i < n; ++i)
                {
                    // A code of length L fills 2^(8-L) lookup slots. The 2-bit code 01 fills slots
                    // 64 to 127.
                    const uint32_t first = (code + i) << (8 - length);
                    const uint16_t entry = static_cast<uint16_t>(length << 8 | view.symbols[k + i]);
                    for (uint32_t j = 0; j < (1u << (8 - length)); ++j)
                        table.lookup[first + j] = entry;
                }
            }
            code += n;
            k += n;
        }
        code <<= 1;
    }
    return true;
}

// The standard tables as codes by symbol.
struct SEncodeTable
{
    uint16_t code[256];
    uint8_t size[256];  // 0: no code
};

struct SEncodeTables
{
    SEncodeTable table[4];  // luma DC, chroma DC, luma AC, chroma AC
};

// Uses the same canonical assignment as BuildDecodeTable. Symbols absent from a table keep size 0.
SEncodeTables BuildStandardEncodeTables()
{
    SEncodeTables tables;
    const SHuffmanTable* sources[4] = {&kLumaDc, &kChromaDc, &kLumaAc, &kChromaAc};
    for (int t = 0; t < 4; ++t)
    {
        SEncodeTable& table = tables.table[t];
        memset(&table, 0, sizeof(table));
        uint32_t code = 0;
        uint32_t k = 0;
        for (uint32_t length = 1; length <= 16; ++length)
        {
            for (uint32_t i = 0; i < sources[t]->counts[length - 1]; ++i, ++k, ++code)
            {
                table.code[sources[t]->symbols[k]] = static_cast<uint16_t>(code);
                table.size[sources[t]->symbols[k]] = static_cast<uint8_t>(length);
            }
            code <<= 1;
        }
    }
    return tables;
}

const SEncodeTables& StandardEncodeTables()
{
    // Built on the first call and kept for later ones.
    static const SEncodeTables tables = BuildStandardEncodeTables();
    return tables;
}

// Entropy-coded bits of a scan: stuffed zero bytes dropped, fill bytes
// skipped; a marker or the end of the data gives zero bits, and taking such a
// bit is an error (the data ended early).
class CScanReader
{
public:
    // Reads from the start of the scan bytes. The data must stay valid while the reader is used.
    CScanReader(const uint8_t* data, uint32_t size) : m_data(data), m_size(size) {}

    // The next bits, MSB first, at least 57 of them.
    uint64_t Peek()
    {
        // The accumulator is refilled from its top so that more than 56 bits are always present,
        // enough for any 16-bit code or 16-bit extra bits.
        while (m_bits <= 56)
        {
            uint8_t byte = 0;
            if (!m_atMarker && m_pos < m_size)
            {
                byte = m_data[m_pos];
                if (byte != 0xFF)
                {
                    ++m_pos;
                }
                else
                {
                    // Runs of fill bytes collapse to the last 0xFF.
                    while (m_pos + 1 < m_size && m_data[m_pos + 1] == 0xFF)
                        ++m_pos;
                    // FF 00 is a stuffed data byte 0xFF; both bytes are consumed.
                    if (m_pos + 1 < m_size && m_data[m_pos + 1] == 0)
                    {
                        m_pos += 2;
                    }
                    else
                    {
                        // Any other FF xx is a marker. m_pos stays on the 0xFF, so Restart can
                        // read the marker byte after it.
                        m_atMarker = true;
                        byte = 0;
                        m_padded += 8;
                    }
                }
            }
            else
            {
                m_padded += 8;
            }
            // Byte placement: with m_bits = 0 the byte lands in bits 56 to 63.
            m_acc |= static_cast<uint64_t>(byte) << (56 - m_bits);
            m_bits += 8;
        }
        return m_acc;
    }

    // Fails once the bits taken reach into the padding. With 64 bits held and 16 padded, skipping
    // 50 leaves 14 < 16, so it fails.
    bool Skip(uint32_t n)
    {
        m_acc <<= n;
        m_bits -= n;
        return m_bits >= m_padded;
    }

    // Size-0 values, such as a zero DC difference, take nothing.
    bool Take(uint32_t n, uint32_t& value)
    {
        if (n == 0)
        {
            value = 0;
            return true;
        }
        value = static_cast<uint32_t>(Peek() >> (64 - n));
        return Skip(n);
    }

    bool Decode(const SDecodeTable& table, uint8_t& symbol)
    {
        const uint64_t bits = Peek();
        // The top 8 bits resolve every code of 8 bits or fewer in one lookup.
        const uint16_t entry = table.lookup[bits >> 56];
        if (entry != 0)
        {
            symbol = static_cast<uint8_t>(entry);
            return Skip(entry >> 8);
        }
        // Lengths with no codes have maxCode -1, so no code value of that length matches them.
        for (uint32_t length = 9; length <= 16; ++length)
        {
            const int32_t code = static_cast<int32_t>(bits >> (64 - length));
            if (code <= table.maxCode[length])
            {
                symbol = table.symbols[table.valueOffset[length] + code];
                return Skip(length);
            }
        }
        // No code matched, so the data is not valid for this table.
        return false;
    }

    // At a restart marker: only the padding of the last byte may be left
    // before it. Goes on behind it.
    bool Restart()
    {
        Peek();
        // After a Peek, fewer than 8 data bits may remain before the marker, all of them the last
        // byte's padding. The marker must be 0xD0 to 0xD7; its number is not checked.
        if (!m_atMarker || m_bits - m_padded >= 8 || m_pos + 1 >= m_size || (m_data[m_pos + 1] & 0xF8) != 0xD0)
            return false;
        // Steps over the marker and starts the bit stream afresh.
        m_pos += 2;
        m_acc = 0;
        m_bits = 0;
        m_padded = 0;
        m_atMarker = false;
        return true;
    }

private:
    const uint8_t* m_data;
    uint32_t m_size;
    uint32_t m_pos = 0;
    uint64_t m_acc = 0;
    uint32_t m_bits = 0;
    // Counts zero bits that Peek added past a marker or the end.
    uint32_t m_padded = 0;  // the last bits of m_acc are not data
    bool m_atMarker = false;
};

class CScanWriter
{
public:
    explicit CScanWriter(std::vector<uint8_t>& out) : m_out(out) {}

    // Appends size bits, MSB first. m_bits stays below 8 between calls, so codes of up to 16 bits
    // plus pending bits fit in 32 bits.
    void Put(uint32_t code, uint32_t size)
    {
        m_acc = (m_acc << size) | code;
        m_bits += size;
        while (m_bits >= 8)
        {
            m_bits -= 8;
            const uint8_t byte = static_cast<uint8_t>(m_acc >> m_bits);
            m_out.push_back(byte);
            // A data 0xFF is followed by a stuffed 0, so it is never read as a marker.
            if (byte == 0xFF)
                m_out.push_back(0);
        }
        // Keeps only the bits not yet written out.
        m_acc &= (1u << m_bits) - 1;
    }

    // Pads the last byte with one bits.
    void Align()
    {
        if (m_bits != 0)
            Put((1u << (8 - m_bits)) - 1, 8 - m_bits);
    }

    // Marker bytes bypass Put, so they are not stuffed.
    void Marker(uint8_t marker)
    {
        Align();
        m_out.push_back(0xFF);
        m_out.push_back(marker);
    }

private:
    std::vector<uint8_t>& m_out;
    uint32_t m_acc = 0;
    uint32_t m_bits = 0;
};

// One 8x8 block: the DC difference and the run/size symbols of the AC
// coefficients, each with its extra bits unchanged.
bool RecodeBlock(CScanReader& in, CScanWriter& out, const SDecodeTable& dc, const SDecodeTable& ac,
                 const SEncodeTable& standardDc, const SEncodeTable& standardAc)
{
    uint8_t symbol = 0;
    uint32_t extra = 0;
    if (!in.Decode(dc, symbol) || symbol > 11 || !in.Take(symbol, extra))
        return false;
    out.Put(standardDc.code[symbol], standardDc.size[symbol]);
    if (symbol != 0)
        out.Put(extra, symbol);
    for (uint32_t k = 1; k < 64;)
    {
        if (!in.Decode(ac, symbol))
            return false;
        const uint32_t run = symbol >> 4;
        const uint32_t size = symbol & 15;
        if (size == 0)
        {
            // Symbol 0x00 ends the block early.
            if (run == 0)
            {
                out.Put(standardAc.code[0], standardAc.size[0]);
                break;
            }
            // 0xF0 is 16 zero coefficients and must stay inside the block.
            if (run != 15 || k + 16 > 64)
                return false;
            out.Put(standardAc.code[0xF0], standardAc.size[0xF0]);
            k += 16;
            continue;
        }
        // For example, with k = 1 and symbol 0x32, the run 3 gives k = 4, two extra bits are
        // copied, and k becomes 5. A block filled up to 64 needs no end symbol.
        k += run;
        if (size > 10 || k > 63 || !in.Take(size, extra))
            return false;
        out.Put(standardAc.code[symbol], standardAc.size[symbol]);
        out.Put(extra, size);
        ++k;
    }
    return true;
}


// Sign-extends JPEG extra bits. For size 3, the bits 2 fall below 4 and give 2 - 8 + 1 = -5, while
// the bits 5 stay 5.
int32_t Extend(uint32_t bits, uint32_t size)
{
    if (size == 0)
        return 0;
    const int32_t value = static_cast<int32_t>(bits);
    return value < (1 << (size - 1)) ? value - (1 << size) + 1 : value;
}

// One block decoded for re-ordering: its DC value (not the difference), the
// count of AC symbols, then each AC symbol << 16 | its extra bits.
bool DecodeBlock(CScanReader& in, const SDecodeTable& dc, const SDecodeTable& ac, int32_t& prediction,
                 std::vector<uint32_t>& symbols)
{
    uint8_t symbol = 0;
    uint32_t extra = 0;
    if (!in.Decode(dc, symbol) || symbol > 11 || !in.Take(symbol, extra))
        return false;
    // prediction carries the absolute DC of this component from block to block, so blocks can
    // later be written in another order.
    prediction += Extend(extra, symbol);
    if (prediction < -32768 || prediction > 32767)
        return false;
    symbols.push_back(static_cast<uint32_t>(prediction));
    // A count slot is reserved here and filled once the block's symbols are known.
    const size_t countAt = symbols.size();
    symbols.push_back(0);
    for (uint32_t k = 1; k < 64;)
    {
        if (!in.Decode(ac, symbol))
            return false;
        const uint32_t run = symbol >> 4;
        const uint32_t size = symbol & 15;
        if (size == 0)
        {
            if (run == 0)
            {
                symbols.push_back(0);
                break;
            }
            if (run != 15 || k + 16 > 64)
                return false;
            symbols.push_back(0xF0u << 16);
            k += 16;
            continue;
        }
        k += run;
        if (size > 10 || k > 63 || !in.Take(size, extra))
            return false;
        symbols.push_back(static_cast<uint32_t>(symbol) << 16 | extra);
        ++k;
    }
    symbols[countAt] = static_cast<uint32_t>(symbols.size() - countAt - 1);
    return true;
}

// Writes a block stored by DecodeBlock with a DC difference taken against last, the previous block
// written for the component.
bool EncodeBlock(const uint32_t* block, CScanWriter& out, int32_t& last, const SEncodeTable& standardDc,
                 const SEncodeTable& standardAc)
{
    const int32_t value = static_cast<int32_t>(block[0]);
    const int32_t diff = value - last;
    last = value;
    uint32_t magnitude = static_cast<uint32_t>(diff < 0 ? -diff : diff);
    uint32_t size = 0;
    // size is the bit length of the magnitude; a difference of -5 gives 3.
    while (magnitude != 0)
    {
        ++size;
        magnitude >>= 1;
    }
    if (size > 11)
        return false;
    out.Put(standardDc.code[size], standardDc.size[size]);
    if (size != 0)
        out.Put(static_cast<uint32_t>(diff < 0 ? diff + (1 << size) - 1 : diff) & ((1u << size) - 1), size);
    for (uint32_t i = 0; i < block[1]; ++i)
    {
        const uint32_t symbol = block[2 + i] >> 16;
        out.Put(standardAc.code[symbol], standardAc.size[symbol]);
        // End and 16-zero symbols have size 0 and carry no extra bits.
        if ((symbol & 15) != 0)
            out.Put(block[2 + i] & 0xFFFF, symbol & 15);
    }
    return true;
}

// 4:2:2 in units of 16x16 pixels (luma 2x2, chroma 1x2 blocks) to units of
// 16x8 (luma 2x1, chroma 1x1): a row of units is decoded, then put out as
// the row of their upper halves and the row of their lower halves; the DC
// differences follow the new order.
const char* RecodeTallUnits(const SRtpJpegFrame& frame, const SRtpJpegScanCoding& coding, const SDecodeTable* dc,
                            const SDecodeTable* ac, SRtpJpegRecodeBuffers& buffers, size_t limit)
{
    // Moving blocks between unit rows would cut across restart intervals, so restart markers are
    // refused here.
    if (frame.restartInterval != 0)
        return "JPEG 4:2:2 in 16x16 units with restart markers";
    const SEncodeTables& standard = StandardEncodeTables();
    // Height 36 gives 3 rows of 16x16 units but 5 rows of 8 pixels. The last unit row then writes
    // only its upper half.
    const uint32_t columns = (coding.width + 15u) / 16u;
    const uint32_t rows = (coding.height + 15u) / 16u;
    const uint32_t halfRows = (coding.height + 7u) / 8u;
    CScanReader in(frame.scan, frame.scanSize);
    CScanWriter writer(buffers.scan);
    int32_t prediction[3] = {0, 0, 0};
    int32_t last[3] = {0, 0, 0};
    // Blocks of a unit as decoded: Y upper left, upper right, lower left,
    // lower right, Cb upper, lower, Cr upper, lower.
    static const uint32_t kComponent[8] = {0, 0, 0, 0, 1, 1, 2, 2};
    // Upper half: both upper Y blocks, Cb upper, Cr upper. Lower half: both lower Y blocks, Cb
    // lower, Cr lower.
    static const uint32_t kHalves[2][4] = {{0, 1, 4, 6}, {2, 3, 5, 7}};
    for (uint32_t row = 0; row < rows; ++row)
    {
        // The buffers hold one unit row at a time and are reused from row to row.
        buffers.symbols.clear();
        buffers.blockStarts.clear();
        for (uint32_t column = 0; column < columns; ++column)
        {
            for (uint32_t block = 0; block < 8; ++block)
            {
                const uint32_t c = kComponent[block];
                buffers.blockStarts.push_back(static_cast<uint32_t>(buffers.symbols.size()));
                if (!DecodeBlock(in, dc[c], ac[c], prediction[c], buffers.symbols))
                    return "JPEG scan data not valid or ending early";
            }
        }
        for (uint32_t half = 0; half < 2 && row * 2 + half < halfRows; ++half)
        {
            for (uint32_t column = 0; column < columns; ++column)
            {
                for (uint32_t block : kHalves[half])
                {
                    const uint32_t c = kComponent[block];
                    // Each unit decoded 8 blocks, so block b of a column starts at
                    // blockStarts[column * 8 + b].
                    const uint32_t* symbols = buffers.symbols.data() + buffers.blockStarts[column * 8 + block];
                    // Standard tables are in the order luma DC, chroma DC, luma AC, chroma AC.
                    if (!EncodeBlock(symbols, writer, last[c], standard.table[c == 0 ? 0 : 1],
                                     standard.table[c == 0 ? 2 : 3]))
                        return "JPEG scan data not valid or ending early";
                }
            }
        }
        // The size is checked once per unit row, so the scan can pass the limit by up to one row
        // before this fails.
        if (buffers.scan.size() > limit)
            return "JPEG scan too large re-coded";
    }
    writer.Align();
    return nullptr;
}

}  // namespace

// Needs the coding record filled by RtpJpegReadFrame. On success frame.scan points into
// buffers.scan, so the buffers must outlive that use and stay untouched. On failure the frame is
// left as it was.
const char* RtpJpegRecodeScan(SRtpJpegFrame& frame, const SRtpJpegScanCoding& coding, SRtpJpegRecodeBuffers& buffers)
{
    std::vector<uint8_t>& out = buffers.scan;
    SDecodeTable dc[3];
    SDecodeTable ac[3];
    // Each component decodes with its own table, or the standard one for ids 0 and 1.
    for (uint32_t c = 0; c < 3; ++c)
    {
        STableView dcView, acView;
        if (!EffectiveTable(coding, false, coding.dcTable[c], dcView) ||
            !EffectiveTable(coding, true, coding.acTable[c], acView))
            return "JPEG scan on an undefined Huffman table";
        if (!BuildDecodeTable(dcView, dc[c]) || !BuildDecodeTable(acView, ac[c]))
            return "JPEG Huffman table with more codes than its lengths allow";
    }
    const SEncodeTables& standard = StandardEncodeTables();

    // 4:2:0: two by two luma blocks per unit of 16x16 pixels; 4:2:2: two
    // luma blocks per unit of 16x8 pixels; then one Cb and one Cr block.
    const bool yuv420 = (frame.type & 63) == 1;
    const uint32_t lumaBlocks = yuv420 ? 4 : 2;
    const uint32_t unitHeight = yuv420 ? 16 : 8;
    // Unit count, for example 640x480: 40 * 30 = 1200 units for 4:2:0, and 40 * 60 = 2400 for
    // 4:2:2.
    const uint32_t units = ((coding.width + 15u) / 16u) * ((coding.height + unitHeight - 1) / unitHeight);
    const uint32_t restart = frame.restartInterval;
    // The standard tables code an optimised scan a few percent longer; a
    // scan that grows far beyond that is not a picture.
    const size_t limit = static_cast<size_t>(frame.scanSize) * 2 + 65536;

    out.clear();
    // Reserves a quarter more than the input, and only when the capacity is short, so a reused
    // buffer keeps its memory.
    if (out.capacity() < frame.scanSize + frame.scanSize / 4u)
        out.reserve(frame.scanSize + frame.scanSize / 4u);
    if (coding.tallUnits)
    {
        const char* bad = RecodeTallUnits(frame, coding, dc, ac, buffers, limit);
        if (bad != nullptr)
            return bad;
        frame.scan = out.data();
        frame.scanSize = static_cast<uint32_t>(out.size());
        return nullptr;
    }
    CScanReader in(frame.scan, frame.scanSize);
    CScanWriter writer(out);
    for (uint32_t unit = 0; unit < units; ++unit)
    {
        // A restart marker comes before every unit whose index is a multiple of the interval,
        // except the first unit.
        if (restart != 0 && unit != 0 && unit % restart == 0)
        {
            if (!in.Restart())
                return "JPEG restart marker missing";
            // Marker numbers cycle 0 to 7. The unit at the interval gets D0, twice the interval
            // D1, and nine times it D0 again.
            writer.Marker(static_cast<uint8_t>(0xD0 + ((unit / restart - 1) & 7)));
        }
        for (uint32_t block = 0; block < lumaBlocks + 2; ++block)
        {
            // With 4 luma blocks, blocks 0 to 3 are Y, 4 is Cb and 5 is Cr.
            const uint32_t c = block < lumaBlocks ? 0 : block - lumaBlocks + 1;
            const uint32_t kind = c == 0 ? 0 : 1;
            if (!RecodeBlock(in, writer, dc[c], ac[c], standard.table[kind], standard.table[2 + kind]))
                return "JPEG scan data not valid or ending early";
        }
        if (out.size() > limit)
            return "JPEG scan too large re-coded";
    }
    // Pads the final byte with one bits. No EOI is written.
    writer.Align();
    frame.scan = out.data();
    frame.scanSize = static_cast<uint32_t>(out.size());
    return nullptr;
}
