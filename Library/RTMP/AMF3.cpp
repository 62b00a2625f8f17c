// AMF3: 29-bit integers, numbers, strings, booleans, null and objects with
// traits.
#include "Library/RTMP/AMF.h"

#include "Library/Util/MediaLog.h"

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
