#pragma once

// Values that cross the library interface: the tagged value SMMFValue, the
// numbered parameter list of an open, byte blocks with shared payloads
// (CDataUnit) and the lists that hold them.

#include <cstddef>
#include <cstdint>

#include "Library/ContainerLibs/MMF/MMFContainers.h"
#include "Library/ContainerLibs/MMF/MMFErrors.h"

namespace MMF
{
enum EMMFValueType : uint32_t
{
    MMF_VALUE_UINT8 = 0,
    MMF_VALUE_UINT16 = 1,
    MMF_VALUE_UINT32 = 2,
    MMF_VALUE_UINT64 = 3,
    MMF_VALUE_INT8 = 4,
    MMF_VALUE_INT16 = 5,
    MMF_VALUE_INT32 = 6,
    MMF_VALUE_INT64 = 7,
    MMF_VALUE_UINT16_TRIPLE = 8,
    MMF_VALUE_RECORD = 9,     // pointer to a caller-owned record
    MMF_VALUE_STRING = 10,    // pointer to a zero-terminated string
    MMF_VALUE_WORD = 11,      // one pointer-sized word
    MMF_VALUE_TYPE_COUNT = 12,
};

// A type word and, at the next 8-byte boundary, the value in its own width.
struct SMMFValue
{
    uint32_t type;
    union alignas(8) UValue
    {
        uint8_t u8;
        uint16_t u16;
        uint32_t u32;
        uint64_t u64;
        int8_t i8;
        int16_t i16;
        int32_t i32;
        int64_t i64;
        uint16_t triple[3];
        const void* record;
        const char* string;
        uintptr_t word;
    } value;
};
static_assert(offsetof(SMMFValue, value) == 8, "the value starts at the next 8-byte boundary");
static_assert(sizeof(SMMFValue) == 16, "a value is 16 bytes on every target");

class CBasicMMFValue
{
public:
    // True when value has the expected type; else error 500 + expected with
    // the box field as detail, false. An expected type above 11 stops.
    static bool CheckMMFValueHasTheType(uint32_t field, const SMMFValue& value, uint32_t expected,
                                        CErrorReporting& errors);
};

// One numbered parameter of an open; value is a number or a pointer to
// caller-owned data, as the id says.
struct SParamRecord
{
    uint32_t id;
    uintptr_t value;
    uint8_t used;
};

class CParamsContainer
{
public:
    virtual ~CParamsContainer() = default;
    virtual uint32_t Add(uint32_t id, uintptr_t value) = 0;
    virtual void Release() = 0;
    virtual void SetUsed(uint32_t i, uint8_t flag) = 0;
    virtual uint8_t IsUsed(uint32_t i) const = 0;
    virtual uint32_t GetCount() const = 0;
    virtual void Get(uint32_t i, uint32_t* id, uintptr_t* value) const = 0;
};

class CBasicParamsContainer : public CParamsContainer
{
public:
    CBasicParamsContainer();
    // 0, or the vector's error code (1). Ids may repeat; records keep their order.
    uint32_t Add(uint32_t id, uintptr_t value) override;
    void Release() override;
    void SetUsed(uint32_t i, uint8_t flag) override;
    uint8_t IsUsed(uint32_t i) const override;
    uint32_t GetCount() const override { return m_records.GetCount(); }
    void Get(uint32_t i, uint32_t* id, uintptr_t* value) const override;

    bool Reserve(uint32_t n);
    void ClearUsedFlags();
    uint32_t GetCapacity() const { return m_records.GetCapacity(); }

private:
    SParamRecord& Record(uint32_t i) const;
    CMMFVector m_records;
};

// A payload shared by reference count; release frees data at the last drop.
struct SSharedPayload
{
    void* data;
    volatile int32_t refCount;
    void (*release)(void* data);
};

class CListElement
{
public:
    virtual ~CListElement() = default;
};

// One block of bytes with a shared payload.
class CDataUnit : public CListElement
{
public:
    CDataUnit() = default;
    ~CDataUnit() override;
    CDataUnit(const CDataUnit&) = delete;
    CDataUnit& operator=(const CDataUnit&) = delete;

    virtual uint32_t GetElementSize() const { return sizeof(CDataUnit); }
    // A unit at place sharing this payload (count plus 1); *out = the place.
    virtual uint32_t CloneTo(void* place, CDataUnit** out) const;
    // A unit at place that takes this payload and size; this one is left empty.
    virtual uint32_t MoveTo(void* place, CDataUnit** out);
    virtual CDataUnit* GetUnitForRemoval() { return this; }
    virtual CDataUnit* GetUnit() { return this; }

    // Takes data with its release function; true when the payload record was
    // obtained (the size is stored either way).
    bool Attach(void* data, uint32_t size, void (*release)(void*));
    void* GetData() const { return m_payload != nullptr ? m_payload->data : nullptr; }
    uint32_t GetDataSize() const { return m_size; }
    void Drop();

private:
    SSharedPayload* m_payload = nullptr;
    uint32_t m_size = 0;
};

// Size first, then the bytes (null when there are none).
struct SMMFBuffer
{
    uint32_t size;
    const void* data;
};

class CBasicBuffersContainer;

class CBasicBuffersContainerVectorHandler : public CVectorHandler
{
public:
    void CopyConstruct(void* destination, const void* source) override;
    void MoveConstruct(void* destination, void* source) override;
    void Destroy(void* element) override;
    void Delete(void* element) override;
};

class CBuffersObject
{
public:
    virtual ~CBuffersObject() = default;
    virtual uint32_t GetCount() const = 0;
    virtual uint32_t Add(const void* buffer, uint32_t size) = 0;
    virtual SMMFBuffer GetBuffer(uint32_t i) const = 0;
    virtual uint32_t CopyFrom(const CBasicBuffersContainer& other) = 0;
};

// Codec configuration blocks and parameter sets. Copies of a container share
// the payloads; the last unit to go releases them.
class CBasicBuffersContainer : public CBuffersObject
{
public:
    explicit CBasicBuffersContainer(uint32_t typeTag);
    ~CBasicBuffersContainer() override;

    uint32_t GetCount() const override { return m_units.GetCount(); }
    // Copies size bytes (size > 0, buffer not null, else a stop); 0 or 1.
    uint32_t Add(const void* buffer, uint32_t size) override;
    SMMFBuffer GetBuffer(uint32_t i) const override;
    uint32_t CopyFrom(const CBasicBuffersContainer& other) override;

    // Takes a block that came from the library allocation wrapper.
    uint32_t AddWithoutCopy(void* buffer, uint32_t size);
    bool Reset();
    void Clear();
    uint32_t GetLastError() const { return m_units.GetLastError(); }

private:
    uint32_t m_typeTag;
    CBasicBuffersContainerVectorHandler m_handler;
    CMMFVector m_units;
};

// A list of data units with a cursor.
class CMMFDataUnitList : public CMMFNodeChain
{
public:
    CMMFDataUnitList(uint32_t typeTag, CErrorReporting* errors);
    ~CMMFDataUnitList();

    // Moves the unit's payload into a node of its own; with destroySource the
    // source unit is then destroyed and freed.
    bool AddElement(CDataUnit* unit, bool destroySource);
    void RemoveElement(CDataUnit* unit);
    bool CopyFrom(const CMMFDataUnitList& other);

    CDataUnit* GetCurrent() const;
    CDataUnit* GetAt(MMFPosition position) const;
    void Clear();

private:
    static CDataUnit*& UnitOf(SLink* node) { return *reinterpret_cast<CDataUnit**>(Payload(node)); }
    bool Append(const CDataUnit& unit, bool clone, CDataUnit* moveFrom);
    void Remove(SLink* node);
};
} // namespace MMF
