// AMF0: numbers, strings, booleans, null, objects and ECMA arrays.
#include "Library/RTMP/AMF.h"

#include "Library/Util/MediaLog.h"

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
