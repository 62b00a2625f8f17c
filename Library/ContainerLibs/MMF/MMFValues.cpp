/*
 * Implements the type check for interface values, the numbered parameter vector and
 * reference-counted byte blocks, together with the containers that hold those blocks. A CDataUnit
 * points to an SSharedPayload whose count tracks how many units share it. Cloning raises the
 * count, moving transfers the pointer, and dropping lowers the count and releases the data at
 * zero. CBasicBuffersContainer keeps its units in a CMMFVector whose handler routes copy, move and
 * destroy through these methods. CMMFDataUnitList instead builds each unit inside its own chain
 * node.
 */
#include "Library/ContainerLibs/MMF/MMFValues.h"

#include <cstring>
#include <new>

#include "Engine/Linux/Pal/Pal.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"

namespace MMF
{
#if UINTPTR_MAX == 0xFFFFFFFFu
// On 32-bit targets the layout must match the device. A record is a 4-byte id, a 4-byte value and
// a 1-byte flag padded to 12 bytes; a unit is its vtable pointer, payload pointer and size.
static_assert(sizeof(SParamRecord) == 12, "parameter records are 12 bytes on the device");
static_assert(sizeof(CDataUnit) == 12, "data units are 12 bytes on the device");
#endif

bool CBasicMMFValue::CheckMMFValueHasTheType(uint32_t field, const SMMFValue& value, uint32_t expected,
                                             CErrorReporting& errors)
{
    // The assert keeps expected within the enum, because expected is added to MMF_ERROR_VALUE_TYPE
    // to form the reported code; the field index goes out as the detail.
    MMF_ASSERT(expected < MMF_VALUE_TYPE_COUNT);
    if (value.type == expected) return true;
    errors.SetError(MMF_ERROR_VALUE_TYPE + expected, field);
    return false;
}

// ------------------------------------------------------------ parameters

CBasicParamsContainer::CBasicParamsContainer()
    : m_records(MMF_TAG_PARAMS, nullptr, sizeof(SParamRecord), nullptr, 5, 5)
{
}

uint32_t CBasicParamsContainer::Add(uint32_t id, uintptr_t value)
{
    SParamRecord record;
    // Zeroing clears the used flag and the padding bytes before the record is copied into the
    // vector.
    memset(&record, 0, sizeof(record));
    record.id = id;
    record.value = value;
    return m_records.InsertElement(-1, &record) ? MMF_OK : m_records.GetLastError();
}

void CBasicParamsContainer::Release()
{
    MMF_DELETE(this);
}

SParamRecord& CBasicParamsContainer::Record(uint32_t i) const
{
    // Out-of-range indexes stop in a strong assert. The vector hands back raw storage, so the
    // record is cast and returned writable even to const callers.
    MMF_STRONG_ASSERT(i < m_records.GetCount());
    return *static_cast<SParamRecord*>(m_records.At(i));
}

void CBasicParamsContainer::SetUsed(uint32_t i, uint8_t flag)
{
    Record(i).used = flag;
}

uint8_t CBasicParamsContainer::IsUsed(uint32_t i) const
{
    return Record(i).used;
}

void CBasicParamsContainer::Get(uint32_t i, uint32_t* id, uintptr_t* value) const
{
    const SParamRecord& record = Record(i);
    if (id != nullptr) *id = record.id;
    if (value != nullptr) *value = record.value;
}

bool CBasicParamsContainer::Reserve(uint32_t n)
{
    return m_records.Reserve(n);
}

void CBasicParamsContainer::ClearUsedFlags()
{
    // Only the flags change; ids, values and order stay as they were.
    for (uint32_t i = 0; i < m_records.GetCount(); ++i) Record(i).used = 0;
}

// ------------------------------------------------------------ data units

CDataUnit::~CDataUnit()
{
    Drop();
}

void CDataUnit::Drop()
{
    // The pointer is cleared before the count drops, so a second Drop, or the destructor after a
    // Drop, does nothing.
    SSharedPayload* payload = m_payload;
    m_payload = nullptr;
    if (payload == nullptr) return;
    // Only the drop that takes the count to zero calls release on the data and frees the record.
    // With two units sharing a payload, the first drop leaves the count at 1 and the data alive.
    if (PalAtomicDecrement(&payload->refCount) == 0)
    {
        if (payload->release != nullptr) payload->release(payload->data);
        MMF_FREE(payload);
    }
}

uint32_t CDataUnit::CloneTo(void* place, CDataUnit** out) const
{
    // place is raw storage: the new unit is built there and then made to share this payload, so
    // the count goes from n to n + 1.
    CDataUnit* unit = new (place) CDataUnit();
    unit->m_payload = m_payload;
    unit->m_size = m_size;
    if (m_payload != nullptr) PalAtomicIncrement(&m_payload->refCount);
    if (out != nullptr) *out = unit;
    return MMF_OK;
}

uint32_t CDataUnit::MoveTo(void* place, CDataUnit** out)
{
    CDataUnit* unit = new (place) CDataUnit();
    unit->m_payload = m_payload;
    unit->m_size = m_size;
    // The count stays unchanged because one owner comes in and one goes out, and the emptied
    // source's destructor releases nothing.
    m_payload = nullptr;
    m_size = 0;
    if (out != nullptr) *out = unit;
    return MMF_OK;
}

bool CDataUnit::Attach(void* data, uint32_t size, void (*release)(void*))
{
    // Any payload held before is dropped first. The size is set before the allocation, so a failed
    // Attach leaves the new size with no data.
    Drop();
    m_size = size;
    SSharedPayload* payload = static_cast<SSharedPayload*>(MMF_ALLOC(sizeof(SSharedPayload), MMF_TAG_STREAMS));
    if (payload == nullptr) return false;
    payload->data = data;
    payload->refCount = 1;
    payload->release = release;
    m_payload = payload;
    return true;
}

// ------------------------------------------------------ buffer containers

void CBasicBuffersContainerVectorHandler::CopyConstruct(void* destination, const void* source)
{
    // The vector builds elements in its own raw storage. These hooks make copies share payloads
    // and moves transfer them, instead of copying bytes.
    static_cast<const CDataUnit*>(source)->CloneTo(destination, nullptr);
}

void CBasicBuffersContainerVectorHandler::MoveConstruct(void* destination, void* source)
{
    static_cast<CDataUnit*>(source)->MoveTo(destination, nullptr);
}

void CBasicBuffersContainerVectorHandler::Destroy(void* element)
{
    static_cast<CDataUnit*>(element)->~CDataUnit();
}

void CBasicBuffersContainerVectorHandler::Delete(void* element)
{
    Destroy(element);
    // Delete suits an element whose memory came from the library allocator; Destroy alone leaves
    // that memory to the vector.
    MMF_FREE(element);
}

CBasicBuffersContainer::CBasicBuffersContainer(uint32_t typeTag)
    : m_typeTag(typeTag), m_units(typeTag, nullptr, sizeof(CDataUnit), &m_handler, 0, 1)
{
}

CBasicBuffersContainer::~CBasicBuffersContainer() = default;

uint32_t CBasicBuffersContainer::Add(const void* buffer, uint32_t size)
{
    MMF_ASSERT((size > 0) && (buffer != nullptr));
    // The copy is allocated under the container's tag and is then owned by the container through
    // AddWithoutCopy.
    void* copy = MMF_ALLOC(size, m_typeTag);
    if (copy == nullptr) return MMF_ERROR_NO_MEMORY;
    memcpy(copy, buffer, size);
    uint32_t code = AddWithoutCopy(copy, size);
    return code;
}

uint32_t CBasicBuffersContainer::AddWithoutCopy(void* buffer, uint32_t size)
{
    CDataUnit unit;
    // MMFReleaseOwnedData becomes the payload's release function, so the block is freed when the
    // last unit sharing it goes.
    if (!unit.Attach(buffer, size, MMFReleaseOwnedData))
    {
        // Attach did not take ownership, so the block is released here rather than left allocated.
        MMFReleaseOwnedData(buffer);
        return MMF_ERROR_NO_MEMORY;
    }
    // A failed append leaves the unit with the payload: its destructor releases it.
    if (!m_units.InsertMoved(-1, &unit)) return m_units.GetLastError();
    // On success the move has emptied the local unit, so its destructor leaves the payload alone.
    return MMF_OK;
}

SMMFBuffer CBasicBuffersContainer::GetBuffer(uint32_t i) const
{
    MMF_STRONG_ASSERT(i < m_units.GetCount());
    const CDataUnit* unit = static_cast<const CDataUnit*>(m_units.At(i));
    // data is null for a unit whose payload record could not be obtained.
    return SMMFBuffer{unit->GetDataSize(), unit->GetData()};
}

uint32_t CBasicBuffersContainer::CopyFrom(const CBasicBuffersContainer& other)
{
    if (&other == this) return MMF_OK;
    // Copying goes through the handler's CopyConstruct, so afterwards both containers share every
    // payload.
    return m_units.CopyFrom(other.m_units) ? MMF_OK : m_units.GetLastError();
}

bool CBasicBuffersContainer::Reset()
{
    return m_units.Reserve(1);
}

void CBasicBuffersContainer::Clear()
{
    m_units.Clear();
}

// ------------------------------------------------------- data unit list
// A node is its links, a pointer to its unit and the unit itself.

CMMFDataUnitList::CMMFDataUnitList(uint32_t typeTag, CErrorReporting* errors) : CMMFNodeChain(typeTag, errors) {}

CMMFDataUnitList::~CMMFDataUnitList()
{
    Clear();
}

bool CMMFDataUnitList::Append(const CDataUnit& unit, bool clone, CDataUnit* moveFrom)
{
    // The node holds a unit pointer followed by the unit itself, sized by the unit's own
    // GetElementSize.
    SLink* node = NewNode(static_cast<uint32_t>(sizeof(CDataUnit*)) + unit.GetElementSize());
    if (node == nullptr) return false;
    void* place = Payload(node) + sizeof(CDataUnit*);
    // Either branch builds the unit in place and, through out, stores its address in the node's
    // pointer slot.
    if (clone)
        unit.CloneTo(place, &UnitOf(node));
    else
        moveFrom->MoveTo(place, &UnitOf(node));
    CMMFNodeChain::Append(node);
    return true;
}

bool CMMFDataUnitList::AddElement(CDataUnit* unit, bool destroySource)
{
    if (!Append(*unit, false, unit)) return false;
    // The move has emptied the source, so deleting it releases no shared payload; the source must
    // have been allocated to match MMF_DELETE.
    if (destroySource) MMF_DELETE(unit);
    return true;
}

void CMMFDataUnitList::Remove(SLink* node)
{
    Detach(node);
    // The unit is destroyed in place, which drops its share of the payload, before the node memory
    // that holds it is freed.
    UnitOf(node)->~CDataUnit();
    MMF_FREE(node);
}

void CMMFDataUnitList::RemoveElement(CDataUnit* unit)
{
    for (SLink* node = m_head; node != nullptr; node = node->next)
    {
        if (UnitOf(node) == unit)
        {
            Remove(node);
            return;
        }
    }
    // Passing a unit that is not in the list stops in a strong assert.
    MMF_STRONG_ASSERT(false);
}

bool CMMFDataUnitList::CopyFrom(const CMMFDataUnitList& other)
{
    if (&other == this) return true;
    // The old contents go first. On a failed append the partial copy is cleared as well, leaving
    // an empty list and MMF_ERROR_NO_MEMORY.
    Clear();
    for (SLink* node = other.m_head; node != nullptr; node = node->next)
    {
        if (!Append(*UnitOf(node), true, nullptr))
        {
            Clear();
            m_errorCode = MMF_ERROR_NO_MEMORY;
            return false;
        }
    }
    return true;
}

CDataUnit* CMMFDataUnitList::GetCurrent() const
{
    // GetUnit is virtual, so a derived unit type can answer with another object.
    return m_cursor != nullptr ? UnitOf(m_cursor)->GetUnit() : nullptr;
}

CDataUnit* CMMFDataUnitList::GetAt(MMFPosition position) const
{
    MMF_STRONG_ASSERT(position != nullptr);
    return UnitOf(static_cast<SLink*>(position));
}

void CMMFDataUnitList::Clear()
{
    while (m_head != nullptr) Remove(m_head);
    // The cursor pointed into a freed node, so it is reset.
    m_cursor = nullptr;
}
} // namespace MMF
