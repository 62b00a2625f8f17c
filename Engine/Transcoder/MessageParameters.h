#pragma once
// Field-by-field writing and reading of transcoder-service messages: a writer
// of little-endian integers and length-prefixed strings into a caller's fixed
// buffer, a bounds-checked reader over a received parameters block, and the
// string view that reader hands out.
//
// A string on the wire is a u32 count L (the text's length plus its NUL, or 0
// for a null text), then L bytes ending with the NUL.
//
// Every write and read answers true on success and false on failure; a
// failed call changes neither the buffer nor the position.
#include <cstdint>

// Base of message writers.
class CMessageParametersWriter {
public:
    virtual ~CMessageParametersWriter() = default;
    virtual bool WriteU16(uint16_t value) = 0;
    virtual bool WriteI16(int16_t value) = 0;
    virtual bool WriteU32(uint32_t value) = 0;
    virtual bool WriteU32At(uint32_t offset, uint32_t value) = 0;
    virtual bool WriteI32(int32_t value) = 0;
    virtual bool WriteU64(uint64_t value) = 0;
    virtual bool WriteI64(int64_t value) = 0;
    virtual bool WriteString(const char* text) = 0;
    // Bytes WriteString needs for text (4 for null), 0 when they do not fit.
    virtual uint32_t GetStringSize(const char* text) = 0;
    virtual bool SetPosition(uint32_t position) = 0;
};

// Writes into a buffer it does not own.
class CMessageFixedPartWriter : public CMessageParametersWriter {
public:
    CMessageFixedPartWriter() = default;
    void Init(uint8_t* buffer, uint32_t capacity);

    bool WriteU16(uint16_t value) override;
    bool WriteI16(int16_t value) override;
    bool WriteU32(uint32_t value) override;
    bool WriteU32At(uint32_t offset, uint32_t value) override;
    bool WriteI32(int32_t value) override;
    bool WriteU64(uint64_t value) override;
    bool WriteI64(int64_t value) override;
    bool WriteString(const char* text) override;
    uint32_t GetStringSize(const char* text) override;
    // Fails when position is not below the capacity.
    bool SetPosition(uint32_t position) override;

    uint32_t GetLength() const { return m_position; }
    void GetData(const uint8_t** buffer, uint32_t* length) const;

private:
    bool Fits(uint32_t at, uint64_t count) const { return at + count <= m_capacity; }
    bool WriteLe(uint64_t value, uint32_t width);

    uint8_t* m_buffer = nullptr;
    uint32_t m_capacity = 0;
    uint32_t m_position = 0;
};

// A string inside a parameters block, without its NUL.
class CStringParameterAccess {
public:
    virtual ~CStringParameterAccess() = default;
    // The byte at index; 0 at or past the length or without data.
    virtual char CharAt(uint32_t index) const = 0;
    virtual uint32_t GetLength() const = 0;
    // Copies the text and a NUL (length + 1 bytes); an empty text when the
    // length is 0. The destination must hold GetLength() + 1 bytes.
    virtual void CopyTo(char* destination) const = 0;
};

// Base of parameter readers.
class CParametersAccess {
public:
    virtual ~CParametersAccess() = default;
    virtual void Reset() = 0;
    virtual bool ReadU16(uint16_t& out) = 0;
    virtual bool ReadI16(int16_t& out) = 0;
    virtual bool ReadU32(uint32_t& out) = 0;
    virtual bool ReadI32(int32_t& out) = 0;
    virtual bool ReadU64(uint64_t& out) = 0;
    virtual bool ReadI64(int64_t& out) = 0;
    virtual bool ReadStringRef(uint32_t& offset, uint32_t& length) = 0;
    virtual bool ReadString(char* destination, uint32_t capacity) = 0;
    virtual bool GetStringAccess(const CStringParameterAccess*& view) = 0;
    virtual bool Skip(uint32_t count) = 0;
};

// Reads a block it does not own. Every length taken from the block is checked
// against what is left of it, never by adding to the position (a count near
// 2^32 would wrap).
class CBufferParametersAccess : public CParametersAccess {
public:
    class CStringAccess : public CStringParameterAccess {
    public:
        char CharAt(uint32_t index) const override;
        uint32_t GetLength() const override { return m_length; }
        void CopyTo(char* destination) const override;
        void Set(const uint8_t* data, uint32_t length)
        {
            m_data = data;
            m_length = length;
        }

    private:
        uint32_t m_length = 0;
        const uint8_t* m_data = nullptr;
    };

    CBufferParametersAccess() = default;
    void Init(const uint8_t* data, uint32_t size);

    void Reset() override { m_position = 0; }
    bool ReadU16(uint16_t& out) override;
    bool ReadI16(int16_t& out) override;
    bool ReadU32(uint32_t& out) override;
    bool ReadI32(int32_t& out) override;
    bool ReadU64(uint64_t& out) override;
    bool ReadI64(int64_t& out) override;
    // Offset of the string's bytes in the block and its length without the
    // NUL; the cursor moves past the string.
    bool ReadStringRef(uint32_t& offset, uint32_t& length) override;
    // Copies the string with its NUL; fails when it needs more than capacity
    // bytes. A count of 0 stores an empty string (capacity at least 1).
    bool ReadString(char* destination, uint32_t capacity) override;
    // Aims the embedded view at the string; the cursor stays at its first byte.
    bool GetStringAccess(const CStringParameterAccess*& view) override;
    bool Skip(uint32_t count) override;

    uint32_t GetPosition() const { return m_position; }
    uint32_t GetSize() const { return m_size; }

private:
    uint32_t Left() const { return m_size - m_position; }
    bool ReadLe(uint64_t& out, uint32_t width);
    // Reads a string count that fits what is left behind it; the cursor
    // stands behind the count on success and is unchanged on failure.
    bool ReadCount(uint32_t& count);

    const uint8_t* m_data = nullptr;
    uint32_t m_position = 0;
    uint32_t m_size = 0;
    CStringAccess m_string;
};
