#pragma once

#include "Library/ContainerLibs/MMF/MMFContainers.h"
#include "Library/ContainerLibs/MMF/MMFObject.h"
#include "Library/ContainerLibs/MMF/MMFValues.h"

#include <cstdint>

namespace MMF {
namespace IsoBaseMediaObjects {

// One value for one field of written boxes; track key 0 means any track.
struct CBoxFieldValue
{
    uint32_t field;  // EBoxField
    uint32_t trackKey;
    SMMFValue value;
};

// Answers 1 when the values apply, with the track id.
typedef uint32_t (*BoxFieldsTrackSelectCallback)(void* context, uint32_t trackKey, uint32_t* trackIdOut);

// Library-wide values of box fields, kept in groups by key; writers read the
// group of the default-group key.
class CBoxFieldsValuesConfigurations : public CMMFBoxFieldsValuesObject
{
public:
    CBoxFieldsValuesConfigurations();
    ~CBoxFieldsValuesConfigurations() override;
    uint32_t GetObjectType() const override { return MMF_OBJECT_TYPE_CONFIGURATION; }
    virtual void Release() {}
    virtual void SetTrackSelectCallback(BoxFieldsTrackSelectCallback callback) { m_trackSelect = callback; }
    // The built-in defaults of a field group: 0, 40, 41 or 42.
    virtual uint32_t GetDefaultBoxFieldValues(uint32_t boxId, uint32_t kind, void* out, uint32_t size);
    // Overwrites the value of an equal (field, track key) in group 0, else
    // appends it: 0, or 1 when no memory.
    virtual uint32_t SetFieldValue(uint32_t field, uint32_t trackKey, const SMMFValue& value);
    virtual uint32_t SetFieldValueInGroup(uint32_t groupKey, uint32_t field, uint32_t trackKey, const SMMFValue& value);
    virtual void SetDefaultGroupKey(uint32_t key) { m_defaultGroupKey = key; }
    virtual void ClearAll();

    // The values of a group, null when there is none.
    CMMFList* GetValueGroup(uint32_t groupKey) const;
    BoxFieldsTrackSelectCallback GetTrackSelectCallback() const { return m_trackSelect; }
    // Selects the group of the default-group key; false when it is absent or empty.
    bool GetFirstFieldValue(MMFPosition& position);
    // The value at the position, and the position moves on; false at the end.
    bool GetNextFieldValue(MMFPosition& position, const CBoxFieldValue*& value);

    CBoxFieldsValuesConfigurations(const CBoxFieldsValuesConfigurations&) = delete;
    CBoxFieldsValuesConfigurations& operator=(const CBoxFieldsValuesConfigurations&) = delete;

private:
    struct SValueGroup
    {
        uint32_t key;
        CMMFList* values;
    };

    CMMFList m_groups;
    uint32_t m_defaultGroupKey;
    BoxFieldsTrackSelectCallback m_trackSelect;
    CMMFList* m_currentGroup;
};

} // namespace IsoBaseMediaObjects
} // namespace MMF
