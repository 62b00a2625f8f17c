#include "Library/RTMP/AMF.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

AmfLogSink g_amfLogSink = nullptr;

} // namespace

void AmfSetLogSink(AmfLogSink sink)
{
    g_amfLogSink = sink;
}

void AmfLog(const char* format, ...)
{
    AmfLogSink sink = g_amfLogSink;
    if (!sink)
        return;
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    sink(line);
}

void AmfAssertFailed(const char* expression, const char* file, unsigned line)
{
    AmfLog("STRONG_ASSERT \"%s\" failed in file \"%s\"  line %u\r\n", expression, file, line);
}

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

CAMFCommon::CAMFCommon()
    : m_bufferLength(0), m_data(nullptr), m_writeMode(false), m_readError(false), m_writeOverflow(false),
      m_position(0), m_depth(0), m_dumpName(nullptr), m_dumpString(nullptr)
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

bool CAMFCommon::DecodeText(uint32_t start, uint32_t length, char* dst, uint32_t max, uint32_t* count,
                            bool* dropped)
{
    const uint8_t* p = m_data + start;
    const uint8_t* end = p + length;
    uint32_t n = 0, stored = 0;
    while (p < end) {
        uint8_t b = *p;
        uint32_t size;
        char c = 0;
        if (b < 0x80) {
            size = 1;
            c = static_cast<char>(b);
        } else if ((b & 0xE0) == 0xC0) {
            size = 2;
        } else if ((b & 0xF0) == 0xE0) {
            size = 3;
            c = '!';
        } else if ((b & 0xF8) == 0xF0) {
            size = 4;
            c = '!';
        } else {
            return false;
        }
        if (static_cast<uint32_t>(end - p) < size)
            return false;
        if (size == 2)
            c = static_cast<char>(((b << 6) | (p[1] & 0x3F)) & 0xFF);
        if (dst && stored < max)
            dst[stored++] = c;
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
        uint8_t b = *p;
        uint32_t size;
        int c; // -1: never matches
        if (b < 0x80) {
            size = 1;
            c = b;
        } else if ((b & 0xE0) == 0xC0) {
            size = 2;
            c = 0;
        } else if ((b & 0xF0) == 0xE0) {
            size = 3;
            c = -1;
        } else if ((b & 0xF8) == 0xF0) {
            size = 4;
            c = -1;
        } else {
            return -1;
        }
        if (static_cast<uint32_t>(end - p) < size)
            return -1;
        if (size == 2)
            c = ((b << 6) | (p[1] & 0x3F)) & 0xFF;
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
    m_dumpName = new (std::nothrow) char[m_bufferLength];
    m_dumpString = new (std::nothrow) char[m_bufferLength];
    if (!m_dumpName || !m_dumpString) {
        FreeDumpBuffers();
        return false;
    }
    return true;
}

void CAMFCommon::FreeDumpBuffers()
{
    delete[] m_dumpName;
    delete[] m_dumpString;
    m_dumpName = nullptr;
    m_dumpString = nullptr;
}

// ======== AMF0 ========

CAMF0::CAMF0() : m_objects(nullptr), m_arrays(nullptr)
{
}

CAMF0::~CAMF0()
{
    FreeDumpBuffers();
}

void CAMF0::Attach(void* data, uint32_t size)
{
    CAMFCommon::Attach(data, size);
    m_objects = nullptr;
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

bool CAMF0::ReadIntegral(double* r, double low, double high)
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

bool CAMF0::IsString()
{
    return TestMarker(MARKER_STRING, 2);
}

uint32_t CAMF0::GetStringLength()
{
    return StringLength(MARKER_STRING);
}

bool CAMF0::ReadString(char* dst)
{
    return ReadStringValue(MARKER_STRING, dst, 0xFFFFFFFFu, nullptr);
}

int32_t CAMF0::ReadStringN(char* dst, uint32_t max)
{
    bool dropped = false;
    if (!ReadStringValue(MARKER_STRING, dst, max, &dropped))
        return 0;
    return dropped ? 1 : 0;
}

bool CAMF0::IsStringEqual(const char* text)
{
    return StringEqual(MARKER_STRING, 3, text);
}

void CAMF0::WriteString(const char* text)
{
    PutByte(MARKER_STRING);
    WriteStringBody(text);
}

void CAMF0::WriteStringLatin1(const char* text)
{
    PutByte(MARKER_STRING);
    WriteStringBodyLatin1(text);
}

bool CAMF0::SkipString()
{
    return SkipStringValue(MARKER_STRING);
}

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
    if (m_readError)
        return false;
    if (!HasBytes(1) || m_data[m_position] != MARKER_NULL)
        return Fail();
    ++m_position;
    return true;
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
    if (name)
        name[0] = '\0';
    if (reserved)
        *reserved = 0;
    if (truncated)
        *truncated = false;
    if (m_readError)
        return false;
    SAMFObjectContext* ctx = m_objects;
    if (!ctx) {
        AmfAssertFailed("0", "Library/RTMP/AMF0.cpp", 502);
        return false;
    }
    if (!ctx->nothingPending && m_position <= ctx->positionAfterName)
        return Fail(); // the previous value was not consumed
    uint32_t length = 0;
    if (!ReadName(name, max, truncated, &length))
        return false;
    if (length == 0) {
        if (!HasBytes(1))
            return Fail();
        if (m_data[m_position] == MARKER_OBJECT_END) {
            m_objects = ctx->next;
            ctx->next = nullptr;
            return false;
        }
    }
    ctx->positionAfterName = m_position;
    ctx->nothingPending = false;
    return true;
}

bool CAMF0::EndObject()
{
    SAMFObjectContext* ctx = m_objects;
    if (!ctx)
        return false;
    m_objects = ctx->next;
    ctx->next = nullptr;
    if (m_readError)
        return false;
    if (!ctx->nothingPending && m_position <= ctx->positionAfterName && !SkipValue())
        return false;
    for (;;) {
        uint32_t length = 0;
        if (!SkipName(&length))
            return false;
        if (length == 0) {
            if (!HasBytes(1))
                return Fail();
            if (m_data[m_position] == MARKER_OBJECT_END) {
                ++m_position;
                return true;
            }
        }
        if (!SkipValue())
            return false;
    }
}

void CAMF0::WriteObject(const SAMFProperty* properties)
{
    PutByte(MARKER_OBJECT);
    for (const SAMFProperty* p = properties; p && p->name && !m_writeOverflow; ++p) {
        WriteStringBodyLatin1(p->name);
        switch (p->kind) {
        case SAMFProperty::KIND_BOOLEAN:
            WriteBoolean(p->value.u != 0);
            break;
        case SAMFProperty::KIND_STRING:
            WriteStringLatin1(p->value.text);
            break;
        case SAMFProperty::KIND_NUMBER:
            WriteNumber(p->value.number ? *p->value.number : 0.0);
            break;
        case SAMFProperty::KIND_INT:
            WriteNumber(static_cast<double>(p->value.i));
            break;
        case SAMFProperty::KIND_UINT:
            WriteNumber(static_cast<double>(p->value.u));
            break;
        default:
            WriteNull(); // keeps the object well formed
            break;
        }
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
    bool ok = true;
    for (;;) {
        uint32_t length = 0;
        if (!SkipName(&length)) {
            ok = false;
            break;
        }
        if (length == 0) {
            if (!HasBytes(1)) {
                ok = Fail();
                break;
            }
            if (m_data[m_position] == MARKER_OBJECT_END) {
                ++m_position;
                break;
            }
        }
        if (!SkipValue()) {
            ok = false;
            break;
        }
    }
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
    for (uint32_t i = ctx->keysRead; i < ctx->count; ++i) {
        if (!SkipName(nullptr) || !SkipValue())
            return false;
    }
    return true;
}

bool CAMF0::SkipEcmaArray()
{
    uint32_t count = 0;
    if (!ReadCount(&count))
        return false;
    if (!EnterNested())
        return false;
    bool ok = true;
    for (uint32_t i = 0; i < count && ok; ++i)
        ok = SkipName(nullptr) && SkipValue();
    LeaveNested();
    return ok;
}

// ---- dumps ----

void CAMF0::DumpObject()
{
    if (m_readError)
        return;
    if (!HasBytes(2) || m_data[m_position] != MARKER_OBJECT) {
        Fail();
        return;
    }
    if (!AllocDumpBuffers()) {
        SkipObject();
        return;
    }
    DumpValue("");
    FreeDumpBuffers();
}

void CAMF0::DumpEcmaArray()
{
    if (m_readError)
        return;
    if (!HasBytes(5) || m_data[m_position] != MARKER_ECMA_ARRAY) {
        Fail();
        return;
    }
    if (!AllocDumpBuffers()) {
        SkipEcmaArray();
        return;
    }
    DumpValue("");
    FreeDumpBuffers();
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
        AmfLog("%s  : %f (Number)", name, v);
        return true;
    }
    case MARKER_BOOLEAN: {
        bool v = ReadBoolean();
        if (m_readError)
            return false;
        AmfLog("%s  : %u (Boolean)", name, v ? 1u : 0u);
        return true;
    }
    case MARKER_STRING: {
        uint32_t length = GetStringLength();
        if (m_readError)
            return false;
        if (!(length < m_bufferLength))
            AmfAssertFailed("string1Length < m_bufferLength", "Library/RTMP/AMF0.cpp", 1094);
        ReadStringN(m_dumpString, m_bufferLength - 1);
        if (m_readError)
            return false;
        AmfLog("%s  : \"%s\" (String)", name, m_dumpString);
        return true;
    }
    case MARKER_NULL:
        ++m_position;
        AmfLog("%s  : Null", name);
        return true;
    case MARKER_UNDEFINED:
        ++m_position;
        AmfLog("%s  : Undefined", name);
        return true;
    case MARKER_OBJECT: {
        if (!HasBytes(2))
            return Fail();
        ++m_position;
        AmfLog("%s Object", name);
        AmfLog("------------------------");
        bool ok = DumpObjectBody();
        AmfLog("------------------------");
        return ok;
    }
    case MARKER_ECMA_ARRAY: {
        AmfLog("%s Array", name);
        AmfLog("------------------------");
        bool ok = DumpEcmaArrayBody();
        AmfLog("------------------------");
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
    bool ok = true;
    for (;;) {
        uint32_t length = 0;
        if (!ReadName(m_dumpName, m_bufferLength - 1, nullptr, &length)) {
            ok = false;
            break;
        }
        if (length == 0) {
            if (!HasBytes(1)) {
                ok = Fail();
                break;
            }
            if (m_data[m_position] == MARKER_OBJECT_END) {
                ++m_position;
                break;
            }
        }
        if (!DumpValue(m_dumpName)) {
            ok = false;
            break;
        }
    }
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
    bool ok = true;
    for (uint32_t i = 0; i < count && ok; ++i)
        ok = ReadName(m_dumpName, m_bufferLength - 1, nullptr, nullptr) && DumpValue(m_dumpName);
    LeaveNested();
    return ok;
}

// ======== AMF3 ========

CAMF3::CAMF3() : m_objects(nullptr)
{
}

CAMF3::~CAMF3()
{
    FreeDumpBuffers();
}

void CAMF3::Attach(void* data, uint32_t size)
{
    CAMFCommon::Attach(data, size);
    m_objects = nullptr;
}

// ---- 29-bit integers ----

uint32_t CAMF3::EncodeU29(uint32_t value, uint8_t* out)
{
    if (value < 0x80) {
        out[0] = static_cast<uint8_t>(value);
        return 1;
    }
    if (value < 0x4000) {
        out[0] = static_cast<uint8_t>(0x80 | (value >> 7));
        out[1] = static_cast<uint8_t>(value & 0x7F);
        return 2;
    }
    if (value < 0x200000) {
        out[0] = static_cast<uint8_t>(0x80 | (value >> 14));
        out[1] = static_cast<uint8_t>(0x80 | ((value >> 7) & 0x7F));
        out[2] = static_cast<uint8_t>(value & 0x7F);
        return 3;
    }
    out[0] = static_cast<uint8_t>(0x80 | ((value >> 22) & 0x7F));
    out[1] = static_cast<uint8_t>(0x80 | ((value >> 15) & 0x7F));
    out[2] = static_cast<uint8_t>(0x80 | ((value >> 8) & 0x7F));
    out[3] = static_cast<uint8_t>(value & 0xFF);
    return 4;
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
        AmfAssertFailed("0", "Library/RTMP/AMF3.cpp", 202);
        return;
    }
    // The shortest form whose signed range holds the value.
    uint32_t u = static_cast<uint32_t>(value);
    uint8_t out[4];
    uint32_t size;
    if (value >= -64 && value <= 63) {
        out[0] = static_cast<uint8_t>(u & 0x7F);
        size = 1;
    } else if (value >= -8192 && value <= 8191) {
        out[0] = static_cast<uint8_t>(0x80 | ((u >> 7) & 0x7F));
        out[1] = static_cast<uint8_t>(u & 0x7F);
        size = 2;
    } else if (value >= -1048576 && value <= 1048575) {
        out[0] = static_cast<uint8_t>(0x80 | ((u >> 14) & 0x7F));
        out[1] = static_cast<uint8_t>(0x80 | ((u >> 7) & 0x7F));
        out[2] = static_cast<uint8_t>(u & 0x7F);
        size = 3;
    } else {
        out[0] = static_cast<uint8_t>(0x80 | ((u >> 22) & 0x7F));
        out[1] = static_cast<uint8_t>(0x80 | ((u >> 15) & 0x7F));
        out[2] = static_cast<uint8_t>(0x80 | ((u >> 8) & 0x7F));
        out[3] = static_cast<uint8_t>(u & 0xFF);
        size = 4;
    }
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
    double x = ReadNumber(), r;
    if (m_readError)
        return 0;
    if (!RoundToInteger(x, &r) || r < -2147483648.0 || r > 2147483647.0) {
        Fail();
        return 0;
    }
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
    double x = ReadNumber(), r;
    if (m_readError)
        return 0;
    if (!RoundToInteger(x, &r) || r < 0.0 || r > 4294967294.0) {
        Fail();
        return 0;
    }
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

bool CAMF3::IsString()
{
    return TestMarker(MARKER_STRING, 2);
}

uint32_t CAMF3::GetStringLength()
{
    return StringLength(MARKER_STRING);
}

bool CAMF3::ReadString(char* dst)
{
    return ReadStringValue(MARKER_STRING, dst, 0xFFFFFFFFu, nullptr);
}

int32_t CAMF3::ReadStringN(char* dst, uint32_t max)
{
    bool dropped = false;
    if (!ReadStringValue(MARKER_STRING, dst, max, &dropped))
        return 0;
    return dropped ? 1 : 0;
}

bool CAMF3::IsStringEqual(const char* text)
{
    return StringEqual(MARKER_STRING, 2, text);
}

void CAMF3::WriteString(const char* text)
{
    PutByte(MARKER_STRING);
    WriteStringBody(text);
}

void CAMF3::WriteStringLatin1(const char* text)
{
    PutByte(MARKER_STRING);
    WriteStringBodyLatin1(text);
}

bool CAMF3::SkipString()
{
    return SkipStringValue(MARKER_STRING);
}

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
        AmfAssertFailed("0", "Library/RTMP/AMF3.cpp", 395);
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
    if (m_readError)
        return false;
    if (!HasBytes(1) || m_data[m_position] != MARKER_NULL)
        return Fail();
    ++m_position;
    return true;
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

bool CAMF3::BeginObject(SAMFObjectContext* context, bool flag1, bool skipDynamic)
{
    if (m_readError)
        return false;
    uint32_t traits = 0, size = 0;
    if (!context || !HasBytes(1) || m_data[m_position] != MARKER_OBJECT ||
        !PeekU29(m_position + 1, &traits, &size))
        return Fail();
    // Only an inline object with inline traits, not externalizable.
    if ((traits & 7) != 3)
        return Fail();
    m_position += 1 + size;
    if (!SkipName(nullptr)) // class name
        return false;
    context->flag1 = flag1;
    context->skipDynamic = skipDynamic;
    context->dynamic = (traits & 8) != 0;
    context->sealedCount = traits >> 4;
    context->nextSealedIndex = 0;
    context->nextSealedNamePosition = m_position;
    for (uint32_t i = 0; i < context->sealedCount; ++i)
        if (!SkipName(nullptr))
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
    if (name)
        name[0] = '\0';
    if (reserved)
        *reserved = 0;
    if (truncated)
        *truncated = false;
    if (m_readError)
        return false;
    SAMFObjectContext* ctx = m_objects;
    if (!ctx) {
        AmfAssertFailed("0", "Library/RTMP/AMF3.cpp", 1290);
        return false;
    }
    if (!ctx->nothingPending && m_position <= ctx->positionAfterName)
        return Fail(); // the previous value was not consumed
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
    m_objects = ctx->next;
    ctx->next = nullptr;
    return false;
}

bool CAMF3::EndObject()
{
    SAMFObjectContext* ctx = m_objects;
    if (!ctx)
        return false;
    m_objects = ctx->next;
    ctx->next = nullptr;
    if (m_readError)
        return false;
    if (!ctx->nothingPending && m_position <= ctx->positionAfterName && !SkipValue())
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

    auto writeValue = [this](const SAMFProperty& p) {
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
    };

    PutByte(MARKER_OBJECT);
    for (uint32_t i = 0; i < traitsSize; ++i)
        PutByte(traits[i]);
    PutByte(0x01); // empty class name
    for (uint32_t i = 0; i < sealed && !m_writeOverflow; ++i)
        WriteStringBodyLatin1(properties[i].name);
    for (uint32_t i = 0; i < sealed && !m_writeOverflow; ++i)
        writeValue(properties[i]);
    for (uint32_t i = sealed; i < total && !m_writeOverflow; ++i) {
        WriteStringBodyLatin1(properties[i].name);
        writeValue(properties[i]);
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
    if (!SkipName(nullptr)) // class name
        return false;
    uint32_t sealed = traits >> 4;
    for (uint32_t i = 0; i < sealed; ++i)
        if (!SkipName(nullptr))
            return false;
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
    uint32_t traits = 0, size = 0;
    if (!HasBytes(1) || m_data[m_position] != MARKER_OBJECT || !PeekU29(m_position + 1, &traits, &size))
        return Fail();
    if (!(traits & 1)) { // object reference: nothing more to skip
        m_position += 1 + size;
        return true;
    }
    if ((traits & 7) != 3) // traits reference or externalizable
        return Fail();
    if (!EnterNested())
        return false;
    m_position += 1 + size;
    bool ok = SkipMembers(traits);
    LeaveNested();
    return ok;
}

// ---- dump ----

void CAMF3::DumpObject()
{
    if (m_readError)
        return;
    if (!HasBytes(1) || m_data[m_position] != MARKER_OBJECT) {
        Fail();
        return;
    }
    if (!AllocDumpBuffers()) {
        SkipObject();
        return;
    }
    DumpValue("");
    FreeDumpBuffers();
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
        AmfLog("%s  : Null", name);
        return true;
    case MARKER_FALSE:
        ++m_position;
        AmfLog("%s  : FALSE", name);
        return true;
    case MARKER_TRUE:
        ++m_position;
        AmfLog("%s  : TRUE", name);
        return true;
    case MARKER_INTEGER: {
        int32_t v = 0;
        if (!ReadInteger(&v))
            return false;
        AmfLog("%s  : %d (integer)", name, v);
        return true;
    }
    case MARKER_DOUBLE: {
        double v = ReadNumber();
        if (m_readError)
            return false;
        AmfLog("%s  : %g (Double)", name, v);
        return true;
    }
    case MARKER_STRING:
        if (!ReadStringValue(MARKER_STRING, m_dumpString, m_bufferLength - 1, nullptr))
            return false;
        AmfLog("%s  : \"%s\" (String)", name, m_dumpString);
        return true;
    case MARKER_OBJECT: {
        AmfLog("%s Object", name);
        AmfLog("------------------------");
        bool ok = DumpObjectBody();
        AmfLog("------------------------");
        return ok;
    }
    default:
        return Fail();
    }
}

bool CAMF3::DumpObjectBody()
{
    uint32_t traits = 0, size = 0;
    if (!PeekU29(m_position + 1, &traits, &size))
        return Fail();
    if (!(traits & 1)) { // object reference
        m_position += 1 + size;
        return true;
    }
    if ((traits & 7) != 3)
        return Fail();
    if (!EnterNested())
        return false;
    m_position += 1 + size;
    bool ok = SkipName(nullptr); // class name
    uint32_t sealed = traits >> 4;
    uint32_t names = m_position;
    for (uint32_t i = 0; i < sealed && ok; ++i)
        ok = SkipName(nullptr);
    if (ok && sealed > 0)
        AmfLog("Sealed section:");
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
                AmfLog("Dynamic section:");
                empty = false;
            }
            ok = DumpValue(m_dumpName);
        }
    }
    if (ok && empty)
        AmfLog("Empty object");
    LeaveNested();
    return ok;
}
