// The AMF coders of RTMP command and data message bodies:
//   CAMFCommon  the cursor over a caller-owned buffer and the shared primitives
//   CAMF0       AMF0
//   CAMF3       AMF3
#pragma once

#include <cstdarg>
#include <cstdint>

#include "Library/RTMP/IAMF.h"

// CAMFCommon: the cursor over a caller-owned buffer and the primitives that
// the AMF0 and AMF3 coders share (byte and number writers, string bodies with
// Latin-1 <-> UTF-8 conversion, bounded readers).
//
// Errors are sticky: a failed read sets the read error and every later read
// returns at once; a write that does not fit sets the write overflow and every
// later write returns at once. Attach clears both. No read ever passes the end
// of the attached buffer, whatever lengths the input claims.

// Diagnostic lines of the coders (object dumps and failed consistency checks)
// go to the debug log through MediaLogPrint and MediaStrongAssertFailed.

class CAMFCommon : public IAMF {
public:
    // Nested objects and arrays deeper than this are a read error.
    static const uint32_t MAX_NESTING = 32;

    // stringMarker: the marker of string values; stringEqualMinSize: the bytes
    // IsStringEqual needs at the cursor before it looks at the marker.
    CAMFCommon(uint8_t stringMarker, uint32_t stringEqualMinSize);

    void Attach(void* data, uint32_t size) override;
    void SetMeasureMode() override { m_writeMode = false; }
    void SetWriteMode() override { m_writeMode = true; }
    uint32_t GetPosition() const override { return m_position; }
    uint32_t GetSize() const override { return m_bufferLength; }
    bool IsAtEnd() const override { return m_position == m_bufferLength; }
    bool HasReadError() const override { return m_readError; }
    bool HasWriteError() const override { return m_writeOverflow; }

    // Rounds x to the nearest integer (halves round down); true when x lies
    // within 1e-6 of it.
    static bool RoundToInteger(double x, double* r);

    // String values, the same in both encodings but for the marker and the
    // length header (WriteStringHeader/ReadStringHeader).
    bool IsString() override;
    uint32_t GetStringLength() override;
    bool ReadString(char* dst) override;
    int32_t ReadStringN(char* dst, uint32_t max) override;
    bool IsStringEqual(const char* text) override;
    void WriteString(const char* text) override;
    void WriteStringLatin1(const char* text) override;
    bool SkipString() override;

protected:
    ~CAMFCommon() = default;

    // Writers
    void PutByte(uint8_t b);
    void PutDouble(double v);
    void WriteStringBody(const char* text);
    void WriteStringBodyLatin1(const char* text);
    void WritePropertyValue(const SAMFProperty& p);

    // Readers
    bool Fail()
    {
        m_readError = true;
        return false;
    }
    bool HasBytes(uint32_t n) const { return static_cast<uint64_t>(m_position) + n <= m_bufferLength; }
    // Marker at the cursor equals marker; fewer than minLeft bytes left is a read error.
    bool TestMarker(uint8_t marker, uint32_t minLeft);
    double GetDoubleAt(uint32_t at) const;
    // Finds the string value (marker, header, body) at the cursor without moving it.
    bool LocateString(uint8_t marker, uint32_t* bodyStart, uint32_t* bodyLength);
    // Finds the header and body of a name at the cursor without moving it.
    bool LocateName(uint32_t* bodyStart, uint32_t* bodyLength);
    // UTF-8 [start, start + length) to Latin-1; stores at most max characters
    // in dst (if given) plus a NUL; false on malformed text.
    bool DecodeText(uint32_t start, uint32_t length, char* dst, uint32_t max, uint32_t* count, bool* dropped);
    static bool DecodeChar(const uint8_t* p, const uint8_t* end, uint32_t* size, int* c);
    // 1 equal, 0 different, -1 malformed text.
    int CompareText(uint32_t start, uint32_t length, const char* text) const;

    uint32_t StringLength(uint8_t marker);
    bool ReadStringValue(uint8_t marker, char* dst, uint32_t max, bool* dropped);
    bool StringEqual(uint8_t marker, uint32_t minSize, const char* text);
    bool SkipStringValue(uint8_t marker);
    // A name (header and bytes, no marker) at the cursor, consumed.
    bool ReadName(char* name, uint32_t max, bool* truncated, uint32_t* byteLength);
    bool SkipName(uint32_t* byteLength);

    // A number through ReadNumber, integral within 1e-6 and in [low, high].
    bool ReadIntegral(double* r, double low, double high);

    // A one-byte value (a null) at the cursor, consumed.
    bool SkipMarkerByte(uint8_t marker);

    // The open object whose next name ReadPropertyName reads, with the
    // outputs cleared; null when no name can be read: after a read error, when
    // the value of the previous name was not consumed (a read error), or when
    // no object is open (the strong assertion at file and line).
    SAMFObjectContext* NameContext(char* name, uint32_t* reserved, bool* truncated, const char* file, unsigned line);
    // The object the cursor has left: off the stack.
    void PopObject(SAMFObjectContext* ctx)
    {
        m_objects = ctx->next;
        ctx->next = nullptr;
    }
    // EndObject's first step: the innermost object off the stack (even when
    // reading has failed) and a value still pending after its last name
    // consumed; null when no object is open or reading failed.
    SAMFObjectContext* PopObjectPastPendingValue();

    // Nesting guard of the recursive skippers and dumps.
    bool EnterNested()
    {
        if (m_depth >= MAX_NESTING)
            return Fail();
        ++m_depth;
        return true;
    }
    void LeaveNested() { --m_depth; }

    // Scratch buffers of the dumps (each as large as the attached buffer).
    bool AllocDumpBuffers();
    void FreeDumpBuffers();
    // Logs the value at the cursor (its marker checked with minLeft bytes
    // left) with the scratch buffers taken for the time of the dump.
    void DumpTopValue(uint8_t marker, uint32_t minLeft);
    // Logs one value under name and consumes it.
    virtual bool DumpValue(const char* name) = 0;

    uint8_t m_stringMarker;
    uint32_t m_stringEqualMinSize;
    uint32_t m_bufferLength;
    uint8_t* m_data;
    bool m_writeMode;
    bool m_readError;
    bool m_writeOverflow;
    uint32_t m_position;
    uint32_t m_depth;
    SAMFObjectContext* m_objects; // objects being read, innermost first
    char* m_dumpName;
    char* m_dumpString;

private:
    bool WriteStringBytes(const char* text, bool convert);
};

// CAMF0: AMF0 coder. Supported values: number, boolean, string, object,
// null, undefined and ECMA array; any other marker is a read error.

class CAMF0 : public CAMFCommon {
public:
    enum : uint8_t {
        MARKER_NUMBER = 0x00,
        MARKER_BOOLEAN = 0x01,
        MARKER_STRING = 0x02,
        MARKER_OBJECT = 0x03,
        MARKER_NULL = 0x05,
        MARKER_UNDEFINED = 0x06,
        MARKER_ECMA_ARRAY = 0x08,
        MARKER_OBJECT_END = 0x09,
    };

    CAMF0();
    ~CAMF0();

    void Attach(void* data, uint32_t size) override;
    uint32_t GetEncoding() const override { return 0; }
    bool SkipValue() override;

    bool IsNumber() override;
    bool IsInteger() override { return false; }
    double ReadNumber() override;
    int32_t ReadInt() override;
    uint32_t ReadUInt() override;
    void WriteNumber(double value) override;
    void WriteInt(int32_t value) override;
    bool SkipNumber() override;

    bool IsBoolean() override;
    bool ReadBoolean() override;
    void WriteBoolean(bool value) override;
    bool SkipBoolean() override;

    // After ReadPropertyName reports the end, the cursor stands on the object
    // end marker (0x09); SkipValue consumes it.
    bool IsObject() override;
    bool BeginObject(SAMFObjectContext* context, bool flag1 = false, bool skipDynamic = false) override;
    bool ReadPropertyName(char* name, uint32_t max, uint32_t* reserved, bool* truncated) override;
    bool EndObject() override;
    void WriteObject(const SAMFProperty* properties) override;
    bool SkipObjectOrNull() override;
    bool SkipObject() override;

    bool IsEcmaArray() override;
    bool BeginEcmaArray(SAMFEcmaArrayContext* context) override;
    bool ReadEcmaKey(char* name, uint32_t max, bool* truncated) override;
    bool EndEcmaArray() override;
    bool SkipEcmaArray() override;

    bool IsNull() override;
    void WriteNull() override;
    bool SkipNull() override;

    void DumpObject() override;
    void DumpEcmaArray() override;

    bool ReadStringHeader(uint32_t* length, uint32_t* headerSize) override;
    uint32_t WriteStringHeader(uint8_t* out, uint32_t length) override;

private:
    bool ReadCount(uint32_t* count);
    bool DumpValue(const char* name) override;
    bool DumpObjectBody();
    bool DumpEcmaArrayBody();
    // After a property name of length bytes: 1 when it is the empty name
    // before the object end (cursor left on 0x09), 0 when a value follows,
    // -1 (read error) when nothing follows an empty name.
    int NameEndsObject(uint32_t length);
    // The remaining properties up to and including the object end, and count
    // ECMA array entries: skipped, or with dump logged.
    bool ObjectMembers(bool dump);
    bool EcmaEntries(uint32_t count, bool dump);

    SAMFEcmaArrayContext* m_arrays;
};

// CAMF3: AMF3 coder. Supported values: null, false, true, integer, double,
// string and anonymous object. It keeps no reference tables: it never writes
// a reference and refuses to read one (an object reference is only skipped).
// ECMA arrays are not supported: their tests return false and the other
// operations do nothing.

class CAMF3 : public CAMFCommon {
public:
    enum : uint8_t {
        MARKER_NULL = 0x01,
        MARKER_FALSE = 0x02,
        MARKER_TRUE = 0x03,
        MARKER_INTEGER = 0x04,
        MARKER_DOUBLE = 0x05,
        MARKER_STRING = 0x06,
        MARKER_OBJECT = 0x0A,
    };

    // Signed range of the 29-bit integer form.
    static const int32_t INT29_MIN = -268435456;
    static const int32_t INT29_MAX = 268435455;

    CAMF3();
    ~CAMF3();

    void Attach(void* data, uint32_t size) override;
    uint32_t GetEncoding() const override { return 3; }
    bool SkipValue() override;

    bool IsNumber() override;
    bool IsInteger() override;
    double ReadNumber() override;
    int32_t ReadInt() override;
    uint32_t ReadUInt() override;
    void WriteNumber(double value) override;
    void WriteInt(int32_t value) override;
    bool SkipNumber() override;

    bool IsBoolean() override;
    bool ReadBoolean() override;
    void WriteBoolean(bool value) override;
    bool SkipBoolean() override;

    // skipDynamic: dynamic members are skipped and the end is reported right
    // after the sealed ones. After ReadPropertyName reports the end the whole
    // object has been consumed.
    bool IsObject() override;
    bool BeginObject(SAMFObjectContext* context, bool flag1 = false, bool skipDynamic = false) override;
    bool ReadPropertyName(char* name, uint32_t max, uint32_t* reserved, bool* truncated) override;
    bool EndObject() override;
    void WriteObject(const SAMFProperty* properties) override;
    bool SkipObjectOrNull() override;
    bool SkipObject() override;

    bool IsEcmaArray() override { return false; }
    bool BeginEcmaArray(SAMFEcmaArrayContext*) override { return false; }
    bool ReadEcmaKey(char* name, uint32_t, bool* truncated) override;
    bool EndEcmaArray() override { return false; }
    bool SkipEcmaArray() override { return false; }

    bool IsNull() override;
    void WriteNull() override;
    bool SkipNull() override;

    void DumpObject() override;
    void DumpEcmaArray() override {}

    bool ReadStringHeader(uint32_t* length, uint32_t* headerSize) override;
    uint32_t WriteStringHeader(uint8_t* out, uint32_t length) override;

    // The variable-length 29-bit integer: encodes value (< 2^29) into out
    // (4 bytes), returns its size.
    static uint32_t EncodeU29(uint32_t value, uint8_t* out);

private:
    bool PeekU29(uint32_t at, uint32_t* value, uint32_t* size);
    bool ReadInteger(int32_t* value);
    void WriteInteger(int32_t value);
    // The object marker and traits at the cursor, consumed: only inline
    // traits without the externalizable flag, or (when allowed) an object
    // reference, which leaves bit 0 of traits clear.
    bool ReadTraits(uint32_t* traits, bool allowObjectReference);
    // The class name and the sealed names; firstName: where the sealed names begin.
    bool SkipClassAndSealedNames(uint32_t traits, uint32_t* firstName);
    bool SkipMembers(uint32_t traits);
    bool SkipDynamicMembers();
    bool DumpValue(const char* name) override;
    bool DumpObjectBody();

};
