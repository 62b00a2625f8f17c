// The primitives that the AMF0 and AMF3 coders share: the cursor, byte and
// number writers, string bodies and their conversion, bounded readers.
#include "Library/RTMP/AMF.h"

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/Util/MediaLog.h"

#include <cmath>
#include <cstdio>
#include <cstring>

// The leading 1 marks a filled entry, which End leaves 0. The flag is stored as 1 or 0 in the
// unsigned slot, and WritePropertyValue reads it back as u != 0.
SAMFProperty SAMFProperty::Boolean(const char* name, bool v)
{
    SAMFProperty p{1, name, KIND_BOOLEAN, {}};
    p.value.u = v ? 1 : 0;
    return p;
}

// Only the pointer is kept, so the text must stay alive until the table is written;
// WritePropertyValue writes a null pointer as an empty string.
SAMFProperty SAMFProperty::String(const char* name, const char* text)
{
    SAMFProperty p{1, name, KIND_STRING, {}};
    p.value.text = text;
    return p;
}

// Keeps a pointer to the caller's double, not its value: the value is read when the table is
// written, and a null pointer writes 0.0.
SAMFProperty SAMFProperty::Number(const char* name, const double* v)
{
    SAMFProperty p{1, name, KIND_NUMBER, {}};
    p.value.number = v;
    return p;
}

SAMFProperty SAMFProperty::Int(const char* name, int32_t v)
{
    SAMFProperty p{1, name, KIND_INT, {}};
    p.value.i = v;
    return p;
}

SAMFProperty SAMFProperty::UInt(const char* name, uint32_t v)
{
    SAMFProperty p{1, name, KIND_UINT, {}};
    p.value.u = v;
    return p;
}

// The entry with 0, a null name and kind 0 in every field.
SAMFProperty SAMFProperty::End()
{
    SAMFProperty p{0, nullptr, 0, {}};
    p.value.u = 0;
    return p;
}

// The string marker and the minimum size that IsStringEqual needs are given by each encoding, so
// the shared string code serves both.
CAMFCommon::CAMFCommon(uint8_t stringMarker, uint32_t stringEqualMinSize)
    : m_stringMarker(stringMarker), m_stringEqualMinSize(stringEqualMinSize), m_bufferLength(0), m_data(nullptr), m_writeMode(false), m_readError(false), m_writeOverflow(false),
      m_position(0), m_depth(0), m_objects(nullptr), m_dumpName(nullptr), m_dumpString(nullptr)
{
}

// Sets the coder up for reading from the start of the buffer. A null buffer gets length 0, so
// every later bounds check fails. The object stack is only forgotten here, not freed.
void CAMFCommon::Attach(void* data, uint32_t size)
{
    m_data = static_cast<uint8_t*>(data);
    m_bufferLength = data ? size : 0;
    m_position = 0;
    m_writeMode = false;
    m_readError = false;
    m_writeOverflow = false;
    m_depth = 0;
    m_objects = nullptr;
}

// Once the reader has failed, every reader returns false at once and leaves the position where it
// failed.
bool CAMFCommon::SkipMarkerByte(uint8_t marker)
{
    if (m_readError)
        return false;
    if (!HasBytes(1) || m_data[m_position] != marker)
        return Fail();
    ++m_position;
    return true;
}

// The outputs are cleared before any check, so a caller sees an empty name on every failure. A
// missing object context is reported as an assertion at the caller's file and line.
SAMFObjectContext* CAMFCommon::NameContext(char* name, uint32_t* reserved, bool* truncated, const char* file, unsigned line)
{
    if (name)
        name[0] = '\0';
    if (reserved)
        *reserved = 0;
    if (truncated)
        *truncated = false;
    if (m_readError)
        return nullptr;
    SAMFObjectContext* ctx = m_objects;
    if (!ctx) {
        MediaStrongAssertFailed("0", file, line);
        return nullptr;
    }
    // A name was read and the position has not moved past it, so its value was never read or
    // skipped.
    if (!ctx->nothingPending && m_position <= ctx->positionAfterName) {
        Fail(); // the previous value was not consumed
        return nullptr;
    }
    return ctx;
}

// After the pop, a value left unread behind the last name is skipped, so the position ends past
// the whole object.
SAMFObjectContext* CAMFCommon::PopObjectPastPendingValue()
{
    SAMFObjectContext* ctx = m_objects;
    if (!ctx)
        return nullptr;
    PopObject(ctx);
    if (m_readError)
        return nullptr;
    if (!ctx->nothingPending && m_position <= ctx->positionAfterName && !SkipValue())
        return nullptr;
    return ctx;
}

// Rounds to the nearest integer, with halves going down, and accepts only values within 1e-6 of
// it. For example, 3.0000001 gives 3 and true, 2.7 gives 3 and false, and 2.5 gives 2 and false.
// NaN fails the final test.
bool CAMFCommon::RoundToInteger(double x, double* r)
{
    double v = std::floor(x);
    if (x - v > 0.5)
        v = std::ceil(x);
    *r = v;
    return std::fabs(x - v) < 1e-6;
}

// ---- writers ----

void CAMFCommon::PutByte(uint8_t b)
{
    // After one overflow, every later write is dropped, so a caller only needs to check the flag
    // once at the end.
    if (m_writeOverflow)
        return;
    // Outside write mode the byte is only counted, so a first pass can measure the size of the
    // output.
    if (m_writeMode) {
        if (m_position >= m_bufferLength) {
            m_writeOverflow = true;
            return;
        }
        m_data[m_position] = b;
    }
    ++m_position;
}

void CAMFCommon::PutDouble(double v)
{
    if (m_writeOverflow)
        return;
    if (m_writeMode) {
        if (!HasBytes(8)) {
            m_writeOverflow = true;
            return;
        }
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof(bits));
        // Big-endian, most significant byte first: 1.0 (bits 0x3FF0000000000000) is written as 3F
        // F0 00 00 00 00 00 00.
        for (int i = 0; i < 8; ++i)
            m_data[m_position + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    }
    m_position += 8;
}

void CAMFCommon::WriteStringBody(const char* text)
{
    WriteStringBytes(text, false);
}

void CAMFCommon::WriteStringBodyLatin1(const char* text)
{
    WriteStringBytes(text, true);
}

bool CAMFCommon::WriteStringBytes(const char* text, bool convert)
{
    if (m_writeOverflow)
        return false;
    if (!text)
        text = "";
    size_t chars = std::strlen(text);
    uint64_t length = chars;
    // Converting from Latin-1, each byte of 0x80 or more becomes two UTF-8 bytes, so it counts
    // twice toward the length.
    if (convert) {
        for (size_t i = 0; i < chars; ++i)
            if (static_cast<uint8_t>(text[i]) >= 0x80)
                ++length;
    }
    if (length > 0xFFFFFFFFu) {
        m_writeOverflow = true;
        return false;
    }
    uint8_t header[8];
    // A header size of 0 means the length cannot be encoded.
    uint32_t headerSize = WriteStringHeader(header, static_cast<uint32_t>(length));
    // A string needs one byte to spare behind it, in measure mode too.
    if (headerSize == 0 || static_cast<uint64_t>(m_position) + headerSize + length >= m_bufferLength) {
        m_writeOverflow = true;
        return false;
    }
    if (m_writeMode) {
        uint8_t* out = m_data + m_position;
        std::memcpy(out, header, headerSize);
        out += headerSize;
        if (!convert) {
            std::memcpy(out, text, chars);
        } else {
            for (size_t i = 0; i < chars; ++i) {
                uint8_t b = static_cast<uint8_t>(text[i]);
                if (b < 0x80) {
                    *out++ = b;
                } else {
                    *out++ = static_cast<uint8_t>(0xC0 | (b >> 6));
                    *out++ = static_cast<uint8_t>(0x80 | (b & 0x3F));
                }
            }
        }
    }
    m_position += headerSize + static_cast<uint32_t>(length);
    return true;
}

// A property table value through the coder's own writers. A signed integer
// goes through WriteInt: AMF0 writes it as a number, AMF3 as an integer when
// it fits the 29-bit form.
void CAMFCommon::WritePropertyValue(const SAMFProperty& p)
{
    switch (p.kind) {
    case SAMFProperty::KIND_BOOLEAN:
        WriteBoolean(p.value.u != 0);
        break;
    case SAMFProperty::KIND_STRING:
        WriteStringLatin1(p.value.text);
        break;
    case SAMFProperty::KIND_NUMBER:
        WriteNumber(p.value.number ? *p.value.number : 0.0);
        break;
    case SAMFProperty::KIND_INT:
        WriteInt(p.value.i);
        break;
    case SAMFProperty::KIND_UINT:
        // An unsigned value goes out as a number, which holds every 32-bit value exactly.
        WriteNumber(static_cast<double>(p.value.u));
        break;
    default:
        WriteNull(); // keeps the object well formed
        break;
    }
}

// ---- readers ----

bool CAMFCommon::TestMarker(uint8_t marker, uint32_t minLeft)
{
    // Too few bytes left fails the reader. A different marker only returns false and leaves the
    // position alone, so the caller can try other types.
    if (m_readError)
        return false;
    if (!HasBytes(minLeft))
        return Fail();
    return m_data[m_position] == marker;
}

// The reverse of PutDouble. There is no bounds check here, so the caller must already know that 8
// bytes lie at `at`.
double CAMFCommon::GetDoubleAt(uint32_t at) const
{
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits = (bits << 8) | m_data[at + i];
    double v;
    std::memcpy(&v, &bits, sizeof(v));
    return v;
}

bool CAMFCommon::LocateName(uint32_t* bodyStart, uint32_t* bodyLength)
{
    uint32_t length = 0, headerSize = 0;
    if (!ReadStringHeader(&length, &headerSize))
        return Fail();
    // The sum is taken in 64 bits so a huge length cannot wrap past the end test. The body must
    // end inside the buffer.
    uint64_t start = static_cast<uint64_t>(m_position) + headerSize;
    if (start + length > m_bufferLength)
        return Fail();
    *bodyStart = static_cast<uint32_t>(start);
    *bodyLength = length;
    return true;
}

bool CAMFCommon::LocateString(uint8_t marker, uint32_t* bodyStart, uint32_t* bodyLength)
{
    if (m_readError)
        return false;
    if (!HasBytes(2) || m_data[m_position] != marker)
        return Fail();
    uint32_t saved = m_position;
    ++m_position;
    bool ok = LocateName(bodyStart, bodyLength);
    // The position goes back to the marker; callers that consume the string move it to the end of
    // the body themselves.
    m_position = saved;
    return ok;
}

// One character of UTF-8 text in [p, end): its size and its Latin-1 value
// (-1 for a 3- or 4-byte sequence, read as "!" and never equal to a text).
// False for a bad lead byte or a sequence that runs past end.
bool CAMFCommon::DecodeChar(const uint8_t* p, const uint8_t* end, uint32_t* size, int* c)
{
    uint8_t b = *p;
    if (b < 0x80) {
        *size = 1;
        *c = b;
        return true;
    }
    if ((b & 0xE0) == 0xC0)
        *size = 2;
    else if ((b & 0xF0) == 0xE0)
        *size = 3;
    else if ((b & 0xF8) == 0xF0)
        *size = 4;
    else
        return false;
    if (static_cast<uint32_t>(end - p) < *size)
        return false;
    *c = *size == 2 ? (((b << 6) | (p[1] & 0x3F)) & 0xFF) : -1;
    return true;
}

bool CAMFCommon::DecodeText(uint32_t start, uint32_t length, char* dst, uint32_t max, uint32_t* count,
                            bool* dropped)
{
    const uint8_t* p = m_data + start;
    const uint8_t* end = p + length;
    uint32_t n = 0, stored = 0;
    while (p < end) {
        uint32_t size;
        int c;
        if (!DecodeChar(p, end, &size, &c))
            return false;
        // At most max characters are stored, and the NUL then goes at dst[stored], so dst needs
        // max + 1 bytes. For example, "h\xC3\xA9llo" is 6 bytes but 5 characters.
        if (dst && stored < max)
            dst[stored++] = c < 0 ? '!' : static_cast<char>(c);
        ++n;
        p += size;
    }
    if (dst)
        dst[stored] = '\0';
    if (count)
        *count = n;
    if (dropped)
        *dropped = stored < n && dst;
    return true;
}

int CAMFCommon::CompareText(uint32_t start, uint32_t length, const char* text) const
{
    const uint8_t* p = m_data + start;
    const uint8_t* end = p + length;
    const uint8_t* t = reinterpret_cast<const uint8_t*>(text ? text : "");
    bool equal = true;
    // The whole body is decoded even after a mismatch, so bad UTF-8 gives -1 rather than a plain
    // 0.
    while (p < end) {
        uint32_t size;
        int c;
        if (!DecodeChar(p, end, &size, &c))
            return -1;
        if (equal) {
            if (*t == 0 || c < 0 || c != *t)
                equal = false;
            else
                ++t;
        }
        p += size;
    }
    return (equal && *t == 0) ? 1 : 0;
}

uint32_t CAMFCommon::StringLength(uint8_t marker)
{
    uint32_t start, length, count = 0;
    if (!LocateString(marker, &start, &length))
        return 0;
    // The result counts characters, not bytes, and the position stays at the marker. An empty
    // string and a failure both give 0.
    if (!DecodeText(start, length, nullptr, 0, &count, nullptr)) {
        Fail();
        return 0;
    }
    return count;
}

bool CAMFCommon::ReadStringValue(uint8_t marker, char* dst, uint32_t max, bool* dropped)
{
    if (dst)
        dst[0] = '\0';
    if (dropped)
        *dropped = false;
    uint32_t start, length;
    if (!LocateString(marker, &start, &length))
        return false;
    if (!DecodeText(start, length, dst, max, nullptr, dropped))
        return Fail();
    // The position moves past the body only after the whole body has decoded.
    m_position = start + length;
    return true;
}

bool CAMFCommon::StringEqual(uint8_t marker, uint32_t minSize, const char* text)
{
    // A wrong marker or too few bytes returns false without failing the reader, so the caller can
    // test for another value.
    if (m_readError || !HasBytes(minSize) || m_data[m_position] != marker)
        return false;
    uint32_t start, length;
    if (!LocateString(marker, &start, &length))
        return false;
    int r = CompareText(start, length, text);
    if (r < 0)
        return Fail();
    // A well-formed string is consumed even when it does not match, so a false result with no read
    // error has already moved past it.
    m_position = start + length;
    return r == 1;
}

bool CAMFCommon::SkipStringValue(uint8_t marker)
{
    uint32_t start, length;
    if (!LocateString(marker, &start, &length))
        return false;
    m_position = start + length;
    return true;
}

// ---- string values (slots 18-25 of both encodings) ----

bool CAMFCommon::IsString()
{
    return TestMarker(m_stringMarker, 2);
}

uint32_t CAMFCommon::GetStringLength()
{
    return StringLength(m_stringMarker);
}

bool CAMFCommon::ReadString(char* dst)
{
    // No limit is set, so dst must hold every character plus the NUL; GetStringLength gives that
    // count beforehand.
    return ReadStringValue(m_stringMarker, dst, 0xFFFFFFFFu, nullptr);
}

int32_t CAMFCommon::ReadStringN(char* dst, uint32_t max)
{
    bool dropped = false;
    if (!ReadStringValue(m_stringMarker, dst, max, &dropped))
        return 0;
    // Returns 1 only when characters were cut off. A failed read also gives 0, so callers must
    // check the read error on their own.
    return dropped ? 1 : 0;
}

bool CAMFCommon::IsStringEqual(const char* text)
{
    return StringEqual(m_stringMarker, m_stringEqualMinSize, text);
}

void CAMFCommon::WriteString(const char* text)
{
    PutByte(m_stringMarker);
    WriteStringBody(text);
}

void CAMFCommon::WriteStringLatin1(const char* text)
{
    PutByte(m_stringMarker);
    WriteStringBodyLatin1(text);
}

bool CAMFCommon::SkipString()
{
    return SkipStringValue(m_stringMarker);
}

// A name has no marker: its length header starts at the position. byteLength gives the encoded
// size in bytes, not in characters.
bool CAMFCommon::ReadName(char* name, uint32_t max, bool* truncated, uint32_t* byteLength)
{
    if (name)
        name[0] = '\0';
    if (truncated)
        *truncated = false;
    if (m_readError)
        return false;
    uint32_t start, length;
    if (!LocateName(&start, &length))
        return false;
    bool dropped = false;
    if (!DecodeText(start, length, name, max, nullptr, &dropped))
        return Fail();
    if (truncated)
        *truncated = dropped;
    if (byteLength)
        *byteLength = length;
    m_position = start + length;
    return true;
}

bool CAMFCommon::SkipName(uint32_t* byteLength)
{
    if (m_readError)
        return false;
    uint32_t start, length;
    if (!LocateName(&start, &length))
        return false;
    if (byteLength)
        *byteLength = length;
    m_position = start + length;
    return true;
}

bool CAMFCommon::AllocDumpBuffers()
{
    FreeDumpBuffers();
    if (m_bufferLength == 0)
        return false;
    // Each buffer has the input's full length. Any body is at least one header byte shorter than
    // the input and decodes to no more characters than it has bytes, so the text and its NUL fit.
    m_dumpName = static_cast<char*>(TrackedNewArrayNothrow(m_bufferLength, TAVO_HERE));
    m_dumpString = static_cast<char*>(TrackedNewArrayNothrow(m_bufferLength, TAVO_HERE));
    if (!m_dumpName || !m_dumpString) {
        FreeDumpBuffers();
        return false;
    }
    return true;
}

void CAMFCommon::DumpTopValue(uint8_t marker, uint32_t minLeft)
{
    if (m_readError)
        return;
    // The marker and the minimum size are checked first, so a wrong value fails before any memory
    // is taken.
    if (!HasBytes(minLeft) || m_data[m_position] != marker) {
        Fail();
        return;
    }
    if (!AllocDumpBuffers()) {
        SkipValue(); // no memory for the dump: the value is still consumed
        return;
    }
    DumpValue("");
    FreeDumpBuffers();
}

void CAMFCommon::FreeDumpBuffers()
{
    if (m_dumpName)
        TrackedDeleteArray(m_dumpName, TAVO_HERE);
    if (m_dumpString)
        TrackedDeleteArray(m_dumpString, TAVO_HERE);
    m_dumpName = nullptr;
    m_dumpString = nullptr;
}

bool CAMFCommon::ReadIntegral(double* r, double low, double high)
{
    double x = ReadNumber();
    if (m_readError)
        return false;
    // Only a number within 1e-6 of an integer that lies between low and high inclusive is
    // accepted. For example, 2.5 rounds to 2 and fails.
    if (!RoundToInteger(x, r) || *r < low || *r > high)
        return Fail();
    return true;
}
