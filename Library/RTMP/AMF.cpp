#include "Library/RTMP/AMF.h"

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/Util/MediaLog.h"

#include <cmath>
#include <cstdio>
#include <cstring>

SAMFProperty SAMFProperty::Boolean(const char* name, bool v)
{
    SAMFProperty p{1, name, KIND_BOOLEAN, {}};
    p.value.u = v ? 1 : 0;
    return p;
}

SAMFProperty SAMFProperty::String(const char* name, const char* text)
{
    SAMFProperty p{1, name, KIND_STRING, {}};
    p.value.text = text;
    return p;
}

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

SAMFProperty SAMFProperty::End()
{
    SAMFProperty p{0, nullptr, 0, {}};
    p.value.u = 0;
    return p;
}

CAMFCommon::CAMFCommon(uint8_t stringMarker, uint32_t stringEqualMinSize)
    : m_stringMarker(stringMarker), m_stringEqualMinSize(stringEqualMinSize), m_bufferLength(0), m_data(nullptr), m_writeMode(false), m_readError(false), m_writeOverflow(false),
      m_position(0), m_depth(0), m_objects(nullptr), m_dumpName(nullptr), m_dumpString(nullptr)
{
}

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

bool CAMFCommon::SkipMarkerByte(uint8_t marker)
{
    if (m_readError)
        return false;
    if (!HasBytes(1) || m_data[m_position] != marker)
        return Fail();
    ++m_position;
    return true;
}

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
    if (!ctx->nothingPending && m_position <= ctx->positionAfterName) {
        Fail(); // the previous value was not consumed
        return nullptr;
    }
    return ctx;
}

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
    if (m_writeOverflow)
        return;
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
    if (m_readError)
        return false;
    if (!HasBytes(minLeft))
        return Fail();
    return m_data[m_position] == marker;
}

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
    m_position = start + length;
    return true;
}

bool CAMFCommon::StringEqual(uint8_t marker, uint32_t minSize, const char* text)
{
    if (m_readError || !HasBytes(minSize) || m_data[m_position] != marker)
        return false;
    uint32_t start, length;
    if (!LocateString(marker, &start, &length))
        return false;
    int r = CompareText(start, length, text);
    if (r < 0)
        return Fail();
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
    return ReadStringValue(m_stringMarker, dst, 0xFFFFFFFFu, nullptr);
}

int32_t CAMFCommon::ReadStringN(char* dst, uint32_t max)
{
    bool dropped = false;
    if (!ReadStringValue(m_stringMarker, dst, max, &dropped))
        return 0;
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

// ======== AMF0 ========

CAMF0::CAMF0() : CAMFCommon(MARKER_STRING, 3), m_arrays(nullptr)
{
}

CAMF0::~CAMF0()
{
    FreeDumpBuffers();
}

void CAMF0::Attach(void* data, uint32_t size)
{
    CAMFCommon::Attach(data, size);
    m_arrays = nullptr;
}

bool CAMF0::SkipValue()
{
    if (m_readError)
        return false;
    if (!HasBytes(1))
        return Fail();
    switch (m_data[m_position]) {
    case MARKER_NUMBER:
        return SkipNumber();
    case MARKER_BOOLEAN:
        return SkipBoolean();
    case MARKER_STRING:
        return SkipString();
    case MARKER_OBJECT:
        return SkipObject();
    case MARKER_NULL:
        return SkipNull();
    case MARKER_UNDEFINED:
    case MARKER_OBJECT_END:
        ++m_position;
        return true;
    case MARKER_ECMA_ARRAY:
        return SkipEcmaArray();
    default:
        return Fail();
    }
}

// ---- numbers ----

bool CAMF0::IsNumber()
{
    return TestMarker(MARKER_NUMBER, 2);
}

double CAMF0::ReadNumber()
{
    if (m_readError)
        return 0;
    if (!HasBytes(2) || m_data[m_position] != MARKER_NUMBER || !HasBytes(9)) {
        Fail();
        return 0;
    }
    double v = GetDoubleAt(m_position + 1);
    m_position += 9;
    return v;
}

bool CAMFCommon::ReadIntegral(double* r, double low, double high)
{
    double x = ReadNumber();
    if (m_readError)
        return false;
    if (!RoundToInteger(x, r) || *r < low || *r > high)
        return Fail();
    return true;
}

int32_t CAMF0::ReadInt()
{
    double r;
    if (!ReadIntegral(&r, -2147483648.0, 2147483647.0))
        return 0;
    return static_cast<int32_t>(r);
}

uint32_t CAMF0::ReadUInt()
{
    double r;
    if (!ReadIntegral(&r, 0.0, 4294967294.0))
        return 0;
    return static_cast<uint32_t>(r);
}

void CAMF0::WriteNumber(double value)
{
    PutByte(MARKER_NUMBER);
    PutDouble(value);
}

void CAMF0::WriteInt(int32_t value)
{
    PutByte(MARKER_NUMBER);
    PutDouble(static_cast<double>(value));
}

bool CAMF0::SkipNumber()
{
    if (m_readError)
        return false;
    if (!HasBytes(9) || m_data[m_position] != MARKER_NUMBER)
        return Fail();
    m_position += 9;
    return true;
}

// ---- strings ----

bool CAMF0::ReadStringHeader(uint32_t* length, uint32_t* headerSize)
{
    if (m_readError)
        return false;
    if (!HasBytes(2))
        return Fail();
    *length = (static_cast<uint32_t>(m_data[m_position]) << 8) | m_data[m_position + 1];
    *headerSize = 2;
    return true;
}

uint32_t CAMF0::WriteStringHeader(uint8_t* out, uint32_t length)
{
    // The header holds 16 bits: a longer string is refused rather than
    // written with a wrong length.
    if (length > 0xFFFF)
        return 0;
    out[0] = static_cast<uint8_t>(length >> 8);
    out[1] = static_cast<uint8_t>(length);
    return 2;
}

// ---- booleans ----

bool CAMF0::IsBoolean()
{
    return TestMarker(MARKER_BOOLEAN, 2);
}

bool CAMF0::ReadBoolean()
{
    if (m_readError)
        return false;
    if (!HasBytes(2) || m_data[m_position] != MARKER_BOOLEAN)
        return Fail();
    bool v = m_data[m_position + 1] != 0;
    m_position += 2;
    return v;
}

void CAMF0::WriteBoolean(bool value)
{
    PutByte(MARKER_BOOLEAN);
    PutByte(value ? 1 : 0);
}

bool CAMF0::SkipBoolean()
{
    if (m_readError)
        return false;
    if (!HasBytes(2) || m_data[m_position] != MARKER_BOOLEAN)
        return Fail();
    m_position += 2;
    return true;
}

// ---- null ----

bool CAMF0::IsNull()
{
    return TestMarker(MARKER_NULL, 2);
}

void CAMF0::WriteNull()
{
    PutByte(MARKER_NULL);
}

bool CAMF0::SkipNull()
{
    return SkipMarkerByte(MARKER_NULL);
}

// ---- objects ----

bool CAMF0::IsObject()
{
    return TestMarker(MARKER_OBJECT, 2);
}

bool CAMF0::BeginObject(SAMFObjectContext* context, bool, bool)
{
    if (m_readError)
        return false;
    if (!context || !HasBytes(2) || m_data[m_position] != MARKER_OBJECT)
        return Fail();
    ++m_position;
    context->next = m_objects;
    context->nothingPending = true;
    context->positionAfterName = m_position;
    m_objects = context;
    return true;
}

bool CAMF0::ReadPropertyName(char* name, uint32_t max, uint32_t* reserved, bool* truncated)
{
    SAMFObjectContext* ctx = NameContext(name, reserved, truncated, "Library/RTMP/AMF0.cpp", 502);
    if (!ctx)
        return false;
    uint32_t length = 0;
    if (!ReadName(name, max, truncated, &length))
        return false;
    int end = NameEndsObject(length);
    if (end < 0)
        return false;
    if (end > 0) {
        PopObject(ctx);
        return false;
    }
    ctx->positionAfterName = m_position;
    ctx->nothingPending = false;
    return true;
}

bool CAMF0::EndObject()
{
    SAMFObjectContext* ctx = PopObjectPastPendingValue();
    if (!ctx)
        return false;
    return ObjectMembers(false);
}

int CAMF0::NameEndsObject(uint32_t length)
{
    if (length != 0)
        return 0;
    if (!HasBytes(1)) {
        Fail();
        return -1;
    }
    return m_data[m_position] == MARKER_OBJECT_END ? 1 : 0;
}

bool CAMF0::ObjectMembers(bool dump)
{
    for (;;) {
        uint32_t length = 0;
        if (dump ? !ReadName(m_dumpName, m_bufferLength - 1, nullptr, &length) : !SkipName(&length))
            return false;
        int end = NameEndsObject(length);
        if (end < 0)
            return false;
        if (end > 0) {
            ++m_position;
            return true;
        }
        if (dump ? !DumpValue(m_dumpName) : !SkipValue())
            return false;
    }
}

bool CAMF0::EcmaEntries(uint32_t count, bool dump)
{
    for (uint32_t i = 0; i < count; ++i) {
        if (dump ? !ReadName(m_dumpName, m_bufferLength - 1, nullptr, nullptr) : !SkipName(nullptr))
            return false;
        if (dump ? !DumpValue(m_dumpName) : !SkipValue())
            return false;
    }
    return true;
}

void CAMF0::WriteObject(const SAMFProperty* properties)
{
    PutByte(MARKER_OBJECT);
    for (const SAMFProperty* p = properties; p && p->name && !m_writeOverflow; ++p) {
        WriteStringBodyLatin1(p->name);
        WritePropertyValue(*p);
    }
    PutByte(0);
    PutByte(0);
    PutByte(MARKER_OBJECT_END);
}

bool CAMF0::SkipObjectOrNull()
{
    if (m_readError)
        return false;
    if (HasBytes(1) && m_data[m_position] == MARKER_NULL) {
        ++m_position;
        return true;
    }
    return SkipObject();
}

bool CAMF0::SkipObject()
{
    if (m_readError)
        return false;
    if (!HasBytes(2) || m_data[m_position] != MARKER_OBJECT)
        return Fail();
    if (!EnterNested())
        return false;
    ++m_position;
    bool ok = ObjectMembers(false);
    LeaveNested();
    return ok;
}

// ---- ECMA arrays ----

bool CAMF0::IsEcmaArray()
{
    return TestMarker(MARKER_ECMA_ARRAY, 2);
}

bool CAMF0::ReadCount(uint32_t* count)
{
    if (m_readError)
        return false;
    if (!HasBytes(5) || m_data[m_position] != MARKER_ECMA_ARRAY)
        return Fail();
    const uint8_t* p = m_data + m_position + 1;
    *count = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
             (static_cast<uint32_t>(p[2]) << 8) | p[3];
    m_position += 5;
    return true;
}

bool CAMF0::BeginEcmaArray(SAMFEcmaArrayContext* context)
{
    if (m_readError)
        return false;
    if (!context)
        return Fail();
    uint32_t count = 0;
    if (!ReadCount(&count) || count == 0)
        return false;
    context->next = m_arrays;
    context->keysRead = 0;
    context->count = count;
    context->nothingPending = true;
    context->positionAfterKey = m_position;
    m_arrays = context;
    return true;
}

bool CAMF0::ReadEcmaKey(char* name, uint32_t max, bool* truncated)
{
    if (name)
        name[0] = '\0';
    if (truncated)
        *truncated = false;
    if (m_readError)
        return false;
    SAMFEcmaArrayContext* ctx = m_arrays;
    if (!ctx)
        return false;
    if (ctx->keysRead >= ctx->count) {
        m_arrays = ctx->next;
        ctx->next = nullptr;
        return false;
    }
    if (ctx->keysRead > 0 && m_position <= ctx->positionAfterKey)
        return Fail(); // the previous value was not consumed
    if (!ReadName(name, max, truncated, nullptr))
        return false;
    ++ctx->keysRead;
    ctx->positionAfterKey = m_position;
    ctx->nothingPending = false;
    return true;
}

bool CAMF0::EndEcmaArray()
{
    SAMFEcmaArrayContext* ctx = m_arrays;
    if (!ctx)
        return false;
    m_arrays = ctx->next;
    ctx->next = nullptr;
    if (m_readError)
        return false;
    if (ctx->keysRead > 0 && m_position <= ctx->positionAfterKey && !SkipValue())
        return false;
    return EcmaEntries(ctx->count - ctx->keysRead, false);
}

bool CAMF0::SkipEcmaArray()
{
    uint32_t count = 0;
    if (!ReadCount(&count))
        return false;
    if (!EnterNested())
        return false;
    bool ok = EcmaEntries(count, false);
    LeaveNested();
    return ok;
}

// ---- dumps ----

void CAMF0::DumpObject()
{
    DumpTopValue(MARKER_OBJECT, 2);
}

void CAMF0::DumpEcmaArray()
{
    DumpTopValue(MARKER_ECMA_ARRAY, 5);
}

bool CAMF0::DumpValue(const char* name)
{
    if (m_readError)
        return false;
    if (!HasBytes(1))
        return Fail();
    switch (m_data[m_position]) {
    case MARKER_NUMBER: {
        double v = ReadNumber();
        if (m_readError)
            return false;
        MediaLogPrint("%s  : %f (Number)", name, v);
        return true;
    }
    case MARKER_BOOLEAN: {
        bool v = ReadBoolean();
        if (m_readError)
            return false;
        MediaLogPrint("%s  : %u (Boolean)", name, v ? 1u : 0u);
        return true;
    }
    case MARKER_STRING: {
        uint32_t length = GetStringLength();
        if (m_readError)
            return false;
        if (!(length < m_bufferLength))
            MediaStrongAssertFailed("string1Length < m_bufferLength", "Library/RTMP/AMF0.cpp", 1094);
        ReadStringN(m_dumpString, m_bufferLength - 1);
        if (m_readError)
            return false;
        MediaLogPrint("%s  : \"%s\" (String)", name, m_dumpString);
        return true;
    }
    case MARKER_NULL:
        ++m_position;
        MediaLogPrint("%s  : Null", name);
        return true;
    case MARKER_UNDEFINED:
        ++m_position;
        MediaLogPrint("%s  : Undefined", name);
        return true;
    case MARKER_OBJECT: {
        if (!HasBytes(2))
            return Fail();
        ++m_position;
        MediaLogPrint("%s Object", name);
        MediaLogPrint("------------------------");
        bool ok = DumpObjectBody();
        MediaLogPrint("------------------------");
        return ok;
    }
    case MARKER_ECMA_ARRAY: {
        MediaLogPrint("%s Array", name);
        MediaLogPrint("------------------------");
        bool ok = DumpEcmaArrayBody();
        MediaLogPrint("------------------------");
        return ok;
    }
    default:
        return Fail();
    }
}

bool CAMF0::DumpObjectBody()
{
    if (!EnterNested())
        return false;
    bool ok = ObjectMembers(true);
    LeaveNested();
    return ok;
}

bool CAMF0::DumpEcmaArrayBody()
{
    uint32_t count = 0;
    if (!ReadCount(&count))
        return false;
    if (!EnterNested())
        return false;
    bool ok = EcmaEntries(count, true);
    LeaveNested();
    return ok;
}

// ======== AMF3 ========

CAMF3::CAMF3() : CAMFCommon(MARKER_STRING, 2)
{
}

CAMF3::~CAMF3()
{
    FreeDumpBuffers();
}

void CAMF3::Attach(void* data, uint32_t size)
{
    CAMFCommon::Attach(data, size);
}

// ---- 29-bit integers ----

// The U29 form of size bytes (1-4) holding the low bits of value: 7 bits in
// each of the first three bytes (bit 7 set when another follows), 8 in a
// fourth.
static void PutU29Form(uint32_t value, uint32_t size, uint8_t* out)
{
    if (size == 4) {
        out[0] = static_cast<uint8_t>(0x80 | ((value >> 22) & 0x7F));
        out[1] = static_cast<uint8_t>(0x80 | ((value >> 15) & 0x7F));
        out[2] = static_cast<uint8_t>(0x80 | ((value >> 8) & 0x7F));
        out[3] = static_cast<uint8_t>(value & 0xFF);
        return;
    }
    for (uint32_t i = 0; i < size; ++i) {
        uint32_t shift = 7 * (size - 1 - i);
        out[i] = static_cast<uint8_t>(((value >> shift) & 0x7F) | (i + 1 < size ? 0x80 : 0));
    }
}

uint32_t CAMF3::EncodeU29(uint32_t value, uint8_t* out)
{
    uint32_t size = value < 0x80 ? 1 : value < 0x4000 ? 2 : value < 0x200000 ? 3 : 4;
    PutU29Form(value, size, out);
    return size;
}

bool CAMF3::PeekU29(uint32_t at, uint32_t* value, uint32_t* size)
{
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        if (static_cast<uint64_t>(at) + i >= m_bufferLength)
            return false;
        uint8_t b = m_data[at + i];
        if (i == 3) {
            *value = (v << 8) | b;
            *size = 4;
            return true;
        }
        v = (v << 7) | (b & 0x7F);
        if (!(b & 0x80)) {
            *value = v;
            *size = i + 1;
            return true;
        }
    }
    return false;
}

bool CAMF3::ReadInteger(int32_t* value)
{
    if (m_readError)
        return false;
    uint32_t v = 0, size = 0;
    if (!HasBytes(1) || m_data[m_position] != MARKER_INTEGER || !PeekU29(m_position + 1, &v, &size))
        return Fail();
    // Sign-extend from the top payload bit of the form read.
    uint32_t bits = size == 4 ? 29 : 7 * size;
    int64_t s = v;
    if (v & (1u << (bits - 1)))
        s -= static_cast<int64_t>(1) << bits;
    *value = static_cast<int32_t>(s);
    m_position += 1 + size;
    return true;
}

void CAMF3::WriteInteger(int32_t value)
{
    if (value < INT29_MIN || value > INT29_MAX) {
        MediaStrongAssertFailed("0", "Library/RTMP/AMF3.cpp", 202);
        return;
    }
    // The shortest form whose signed range holds the value.
    uint32_t size = value >= -64 && value <= 63             ? 1
                    : value >= -8192 && value <= 8191       ? 2
                    : value >= -1048576 && value <= 1048575 ? 3
                                                            : 4;
    uint8_t out[4];
    PutU29Form(static_cast<uint32_t>(value), size, out);
    PutByte(MARKER_INTEGER);
    for (uint32_t i = 0; i < size; ++i)
        PutByte(out[i]);
}

// ---- values ----

bool CAMF3::SkipValue()
{
    if (m_readError)
        return false;
    if (!HasBytes(1))
        return Fail();
    switch (m_data[m_position]) {
    case MARKER_NULL:
        return SkipNull();
    case MARKER_FALSE:
    case MARKER_TRUE:
        return SkipBoolean();
    case MARKER_INTEGER:
    case MARKER_DOUBLE:
        return SkipNumber();
    case MARKER_STRING:
        return SkipString();
    case MARKER_OBJECT:
        return SkipObject();
    default:
        return Fail();
    }
}

bool CAMF3::IsNumber()
{
    if (m_readError)
        return false;
    if (!HasBytes(2))
        return Fail();
    return m_data[m_position] == MARKER_INTEGER || m_data[m_position] == MARKER_DOUBLE;
}

bool CAMF3::IsInteger()
{
    return TestMarker(MARKER_INTEGER, 2);
}

double CAMF3::ReadNumber()
{
    if (m_readError)
        return 0;
    if (HasBytes(1) && m_data[m_position] == MARKER_INTEGER) {
        int32_t v = 0;
        return ReadInteger(&v) ? static_cast<double>(v) : 0;
    }
    if (!HasBytes(9) || m_data[m_position] != MARKER_DOUBLE) {
        Fail();
        return 0;
    }
    double v = GetDoubleAt(m_position + 1);
    m_position += 9;
    return v;
}

int32_t CAMF3::ReadInt()
{
    if (m_readError)
        return 0;
    if (HasBytes(1) && m_data[m_position] == MARKER_INTEGER) {
        int32_t v = 0;
        return ReadInteger(&v) ? v : 0;
    }
    double r;
    if (!ReadIntegral(&r, -2147483648.0, 2147483647.0))
        return 0;
    return static_cast<int32_t>(r);
}

uint32_t CAMF3::ReadUInt()
{
    if (m_readError)
        return 0;
    if (HasBytes(1) && m_data[m_position] == MARKER_INTEGER) {
        int32_t v = 0;
        if (!ReadInteger(&v))
            return 0;
        if (v < 0) {
            Fail();
            return 0;
        }
        return static_cast<uint32_t>(v);
    }
    double r;
    if (!ReadIntegral(&r, 0.0, 4294967294.0))
        return 0;
    return static_cast<uint32_t>(r);
}

void CAMF3::WriteNumber(double value)
{
    double r;
    if (RoundToInteger(value, &r) && value >= INT29_MIN && value <= INT29_MAX) {
        WriteInteger(static_cast<int32_t>(r));
        return;
    }
    PutByte(MARKER_DOUBLE);
    PutDouble(value);
}

void CAMF3::WriteInt(int32_t value)
{
    if (value >= INT29_MIN && value <= INT29_MAX) {
        WriteInteger(value);
        return;
    }
    PutByte(MARKER_DOUBLE);
    PutDouble(static_cast<double>(value));
}

bool CAMF3::SkipNumber()
{
    if (m_readError)
        return false;
    if (HasBytes(1) && m_data[m_position] == MARKER_INTEGER) {
        int32_t v;
        return ReadInteger(&v);
    }
    if (!HasBytes(9) || m_data[m_position] != MARKER_DOUBLE)
        return Fail();
    m_position += 9;
    return true;
}

// ---- strings ----

bool CAMF3::ReadStringHeader(uint32_t* length, uint32_t* headerSize)
{
    if (m_readError)
        return false;
    uint32_t v = 0, size = 0;
    if (!PeekU29(m_position, &v, &size) || !(v & 1)) // a reference is refused
        return Fail();
    *length = v >> 1;
    *headerSize = size;
    return true;
}

uint32_t CAMF3::WriteStringHeader(uint8_t* out, uint32_t length)
{
    if (length >= 0x10000000u) {
        MediaStrongAssertFailed("0", "Library/RTMP/AMF3.cpp", 395);
        return 0;
    }
    return EncodeU29(length * 2 + 1, out);
}

// ---- booleans and null ----

bool CAMF3::IsBoolean()
{
    if (m_readError)
        return false;
    if (!HasBytes(1))
        return Fail();
    return m_data[m_position] == MARKER_FALSE || m_data[m_position] == MARKER_TRUE;
}

bool CAMF3::ReadBoolean()
{
    if (m_readError)
        return false;
    if (!HasBytes(1) || (m_data[m_position] != MARKER_FALSE && m_data[m_position] != MARKER_TRUE))
        return Fail();
    return m_data[m_position++] == MARKER_TRUE;
}

void CAMF3::WriteBoolean(bool value)
{
    PutByte(value ? MARKER_TRUE : MARKER_FALSE);
}

bool CAMF3::SkipBoolean()
{
    if (m_readError)
        return false;
    ReadBoolean();
    return !m_readError;
}

bool CAMF3::IsNull()
{
    return TestMarker(MARKER_NULL, 1);
}

void CAMF3::WriteNull()
{
    PutByte(MARKER_NULL);
}

bool CAMF3::SkipNull()
{
    return SkipMarkerByte(MARKER_NULL);
}

bool CAMF3::ReadEcmaKey(char* name, uint32_t, bool* truncated)
{
    if (name)
        name[0] = '\0';
    if (truncated)
        *truncated = false;
    return false;
}

// ---- objects ----

bool CAMF3::IsObject()
{
    return TestMarker(MARKER_OBJECT, 1);
}

bool CAMF3::ReadTraits(uint32_t* traits, bool allowObjectReference)
{
    uint32_t size = 0;
    if (!HasBytes(1) || m_data[m_position] != MARKER_OBJECT || !PeekU29(m_position + 1, traits, &size))
        return Fail();
    // Otherwise only an inline object with inline traits, not externalizable.
    if (!(allowObjectReference && !(*traits & 1)) && (*traits & 7) != 3)
        return Fail();
    m_position += 1 + size;
    return true;
}

bool CAMF3::SkipClassAndSealedNames(uint32_t traits, uint32_t* firstName)
{
    if (!SkipName(nullptr)) // class name
        return false;
    *firstName = m_position;
    for (uint32_t i = 0; i < (traits >> 4); ++i)
        if (!SkipName(nullptr))
            return false;
    return true;
}

bool CAMF3::BeginObject(SAMFObjectContext* context, bool flag1, bool skipDynamic)
{
    if (m_readError)
        return false;
    uint32_t traits = 0;
    if (!context)
        return Fail();
    if (!ReadTraits(&traits, false))
        return false;
    context->flag1 = flag1;
    context->skipDynamic = skipDynamic;
    context->dynamic = (traits & 8) != 0;
    context->sealedCount = traits >> 4;
    context->nextSealedIndex = 0;
    if (!SkipClassAndSealedNames(traits, &context->nextSealedNamePosition))
        return false;
    context->nothingPending = true;
    context->positionAfterName = m_position;
    context->next = m_objects;
    m_objects = context;
    return true;
}

bool CAMF3::SkipDynamicMembers()
{
    for (;;) {
        uint32_t length = 0;
        if (!SkipName(&length))
            return false;
        if (length == 0)
            return true;
        if (!SkipValue())
            return false;
    }
}

bool CAMF3::ReadPropertyName(char* name, uint32_t max, uint32_t* reserved, bool* truncated)
{
    SAMFObjectContext* ctx = NameContext(name, reserved, truncated, "Library/RTMP/AMF3.cpp", 1290);
    if (!ctx)
        return false;
    if (ctx->nextSealedIndex >= 0 && static_cast<uint32_t>(ctx->nextSealedIndex) < ctx->sealedCount) {
        // Sealed names are read from their own place; the cursor stays on the values.
        uint32_t values = m_position;
        m_position = ctx->nextSealedNamePosition;
        bool ok = ReadName(name, max, truncated, nullptr);
        ctx->nextSealedNamePosition = m_position;
        m_position = values;
        if (!ok)
            return false;
        ++ctx->nextSealedIndex;
        ctx->positionAfterName = m_position;
        ctx->nothingPending = false;
        return true;
    }
    ctx->nextSealedIndex = -1;
    if (ctx->dynamic && !ctx->skipDynamic) {
        uint32_t length = 0;
        if (!ReadName(name, max, truncated, &length))
            return false;
        if (length != 0) {
            ctx->positionAfterName = m_position;
            ctx->nothingPending = false;
            return true;
        }
    } else if (ctx->dynamic) {
        SkipDynamicMembers();
    }
    PopObject(ctx);
    return false;
}

bool CAMF3::EndObject()
{
    SAMFObjectContext* ctx = PopObjectPastPendingValue();
    if (!ctx)
        return false;
    if (ctx->nextSealedIndex >= 0) {
        for (uint32_t i = static_cast<uint32_t>(ctx->nextSealedIndex); i < ctx->sealedCount; ++i)
            if (!SkipValue())
                return false;
    }
    if (ctx->dynamic)
        return SkipDynamicMembers();
    return true;
}

void CAMF3::WriteObject(const SAMFProperty* properties)
{
    uint32_t sealed = 0, total = 0;
    if (properties) {
        while (properties[sealed].name && (properties[sealed].used & 1))
            ++sealed;
        total = sealed;
        while (properties[total].name)
            ++total;
    }
    bool dynamic = total > sealed;
    uint8_t traits[4];
    uint32_t traitsSize = EncodeU29((sealed << 4) | (dynamic ? 8 : 0) | 3, traits);

    PutByte(MARKER_OBJECT);
    for (uint32_t i = 0; i < traitsSize; ++i)
        PutByte(traits[i]);
    PutByte(0x01); // empty class name
    for (uint32_t i = 0; i < sealed && !m_writeOverflow; ++i)
        WriteStringBodyLatin1(properties[i].name);
    for (uint32_t i = 0; i < sealed && !m_writeOverflow; ++i)
        WritePropertyValue(properties[i]);
    for (uint32_t i = sealed; i < total && !m_writeOverflow; ++i) {
        WriteStringBodyLatin1(properties[i].name);
        WritePropertyValue(properties[i]);
    }
    if (dynamic)
        PutByte(0x01); // empty name ends the dynamic members
}

bool CAMF3::SkipObjectOrNull()
{
    if (m_readError)
        return false;
    if (!HasBytes(1))
        return Fail();
    if (m_data[m_position] == MARKER_NULL) {
        ++m_position;
        return true;
    }
    if (m_data[m_position] == MARKER_OBJECT)
        return SkipObject();
    return false; // another value: left in place, no error
}

bool CAMF3::SkipMembers(uint32_t traits)
{
    uint32_t firstName = 0;
    if (!SkipClassAndSealedNames(traits, &firstName))
        return false;
    uint32_t sealed = traits >> 4;
    for (uint32_t i = 0; i < sealed; ++i)
        if (!SkipValue())
            return false;
    if (traits & 8)
        return SkipDynamicMembers();
    return true;
}

bool CAMF3::SkipObject()
{
    if (m_readError)
        return false;
    uint32_t traits = 0;
    if (!ReadTraits(&traits, true))
        return false;
    if (!(traits & 1)) // object reference: nothing more to skip
        return true;
    if (!EnterNested())
        return false;
    bool ok = SkipMembers(traits);
    LeaveNested();
    return ok;
}

// ---- dump ----

void CAMF3::DumpObject()
{
    DumpTopValue(MARKER_OBJECT, 1);
}

bool CAMF3::DumpValue(const char* name)
{
    if (m_readError)
        return false;
    if (!HasBytes(1))
        return Fail();
    switch (m_data[m_position]) {
    case MARKER_NULL:
        ++m_position;
        MediaLogPrint("%s  : Null", name);
        return true;
    case MARKER_FALSE:
        ++m_position;
        MediaLogPrint("%s  : FALSE", name);
        return true;
    case MARKER_TRUE:
        ++m_position;
        MediaLogPrint("%s  : TRUE", name);
        return true;
    case MARKER_INTEGER: {
        int32_t v = 0;
        if (!ReadInteger(&v))
            return false;
        MediaLogPrint("%s  : %d (integer)", name, v);
        return true;
    }
    case MARKER_DOUBLE: {
        double v = ReadNumber();
        if (m_readError)
            return false;
        MediaLogPrint("%s  : %g (Double)", name, v);
        return true;
    }
    case MARKER_STRING:
        if (!ReadStringValue(MARKER_STRING, m_dumpString, m_bufferLength - 1, nullptr))
            return false;
        MediaLogPrint("%s  : \"%s\" (String)", name, m_dumpString);
        return true;
    case MARKER_OBJECT: {
        MediaLogPrint("%s Object", name);
        MediaLogPrint("------------------------");
        bool ok = DumpObjectBody();
        MediaLogPrint("------------------------");
        return ok;
    }
    default:
        return Fail();
    }
}

bool CAMF3::DumpObjectBody()
{
    uint32_t traits = 0;
    if (!ReadTraits(&traits, true))
        return false;
    if (!(traits & 1)) // object reference
        return true;
    if (!EnterNested())
        return false;
    uint32_t sealed = traits >> 4;
    uint32_t names = 0;
    bool ok = SkipClassAndSealedNames(traits, &names);
    if (ok && sealed > 0)
        MediaLogPrint("Sealed section:");
    for (uint32_t i = 0; i < sealed && ok; ++i) {
        uint32_t values = m_position;
        m_position = names;
        ok = ReadName(m_dumpName, m_bufferLength - 1, nullptr, nullptr);
        names = m_position;
        m_position = values;
        ok = ok && DumpValue(m_dumpName);
    }
    bool empty = sealed == 0;
    if (ok && (traits & 8)) {
        for (bool first = true; ok; first = false) {
            uint32_t length = 0;
            ok = ReadName(m_dumpName, m_bufferLength - 1, nullptr, &length);
            if (!ok || length == 0)
                break;
            if (first) {
                MediaLogPrint("Dynamic section:");
                empty = false;
            }
            ok = DumpValue(m_dumpName);
        }
    }
    if (ok && empty)
        MediaLogPrint("Empty object");
    LeaveNested();
    return ok;
}
