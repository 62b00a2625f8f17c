// IAMF: the coder interface through which the RTMP layer writes and reads
// command and data message bodies (AMF0 and AMF3). A coder works over a
// caller-owned buffer; it never allocates for reading or writing values.
#pragma once

#include <cstdint>

// One entry of a property table given to WriteObject. A table ends with an
// entry whose name is null. The value word depends on the kind.
struct SAMFProperty {
    enum : uint32_t {
        KIND_BOOLEAN = 1, // value.u: 0 false, other true
        KIND_STRING = 2,  // value.text: NUL-terminated Latin-1 text
        KIND_NUMBER = 3,  // value.number: points to a double
        KIND_INT = 4,     // value.i
        KIND_UINT = 5,    // value.u
    };

    uint32_t used; // bit 0 set: sealed member (AMF3); the builders set 1
    const char* name;
    uint32_t kind;
    union {
        uint32_t u;
        int32_t i;
        const char* text;
        const double* number;
    } value;

    static SAMFProperty Boolean(const char* name, bool v);
    static SAMFProperty String(const char* name, const char* text);
    static SAMFProperty Number(const char* name, const double* v);
    static SAMFProperty Int(const char* name, int32_t v);
    static SAMFProperty UInt(const char* name, uint32_t v);
    static SAMFProperty End();
};

// Context of an object being read, supplied by the caller (usually on its
// stack) and kept alive until EndObject or until ReadPropertyName reports the
// end. The coder links open contexts through next.
struct SAMFObjectContext {
    SAMFObjectContext* next = nullptr;
    bool nothingPending = true;     // no name read whose value is still unread
    uint32_t positionAfterName = 0; // cursor right after the last name read
    // AMF3 only
    bool flag1 = false;
    bool skipDynamic = false; // dynamic members are skipped, not returned
    bool dynamic = false;
    uint32_t sealedCount = 0;
    int32_t nextSealedIndex = 0; // -1 once the dynamic part is reached
    uint32_t nextSealedNamePosition = 0;
};

// Context of an AMF0 ECMA array being read.
struct SAMFEcmaArrayContext {
    SAMFEcmaArrayContext* next = nullptr;
    uint32_t keysRead = 0;
    uint32_t count = 0;
    bool nothingPending = true;
    uint32_t positionAfterKey = 0;
};

class IAMF {
public:
    // Buffer, cursor and state
    virtual void Attach(void* data, uint32_t size) = 0;
    virtual void SetMeasureMode() = 0;
    virtual void SetWriteMode() = 0;
    virtual uint32_t GetPosition() const = 0;
    virtual uint32_t GetSize() const = 0;
    virtual bool IsAtEnd() const = 0;
    virtual bool HasReadError() const = 0;
    virtual bool HasWriteError() const = 0;
    virtual uint32_t GetEncoding() const = 0; // 0 AMF0, 3 AMF3
    virtual bool SkipValue() = 0;

    // Numbers
    virtual bool IsNumber() = 0;
    virtual bool IsInteger() = 0;
    virtual double ReadNumber() = 0;
    virtual int32_t ReadInt() = 0;
    virtual uint32_t ReadUInt() = 0;
    virtual void WriteNumber(double value) = 0;
    virtual void WriteInt(int32_t value) = 0;
    virtual bool SkipNumber() = 0;

    // Strings (Latin-1 in memory, UTF-8 on the wire)
    virtual bool IsString() = 0;
    virtual uint32_t GetStringLength() = 0;
    virtual bool ReadString(char* dst) = 0;                     // dst holds length + 1
    virtual int32_t ReadStringN(char* dst, uint32_t max) = 0;   // 1: characters dropped
    virtual bool IsStringEqual(const char* text) = 0;
    virtual void WriteString(const char* text) = 0;             // bytes as given
    virtual void WriteStringLatin1(const char* text) = 0;       // converted to UTF-8
    virtual bool SkipString() = 0;

    // Booleans
    virtual bool IsBoolean() = 0;
    virtual bool ReadBoolean() = 0;
    virtual void WriteBoolean(bool value) = 0;
    virtual bool SkipBoolean() = 0;

    // Objects. Names are read into a buffer of max + 1 characters; a longer
    // name is cut (truncated set) and the rest of it skipped. The caller reads
    // or skips each value before asking for the next name.
    virtual bool IsObject() = 0;
    virtual bool BeginObject(SAMFObjectContext* context, bool flag1 = false, bool skipDynamic = false) = 0;
    virtual bool ReadPropertyName(char* name, uint32_t max, uint32_t* reserved, bool* truncated) = 0;
    virtual bool EndObject() = 0;
    virtual void WriteObject(const SAMFProperty* properties) = 0;
    virtual bool SkipObjectOrNull() = 0;
    virtual bool SkipObject() = 0;

    // ECMA arrays (AMF0 only)
    virtual bool IsEcmaArray() = 0;
    virtual bool BeginEcmaArray(SAMFEcmaArrayContext* context) = 0;
    virtual bool ReadEcmaKey(char* name, uint32_t max, bool* truncated) = 0;
    virtual bool EndEcmaArray() = 0;
    virtual bool SkipEcmaArray() = 0;

    // Null
    virtual bool IsNull() = 0;
    virtual void WriteNull() = 0;
    virtual bool SkipNull() = 0;

    // Diagnostics
    virtual void DumpObject() = 0;
    virtual void DumpEcmaArray() = 0;

    // String length headers
    virtual bool ReadStringHeader(uint32_t* length, uint32_t* headerSize) = 0;
    virtual uint32_t WriteStringHeader(uint8_t* out, uint32_t length) = 0;

protected:
    ~IAMF() = default;
};
