/*
 * Stores configured box field values in groups picked by a numeric key. m_groups holds {key, list}
 * entries, and each group's own list holds CBoxFieldValue records. SetFieldValueInGroup makes a
 * group on first use and then overwrites or appends a value. Readers walk only the group of
 * m_defaultGroupKey: GetFirstFieldValue selects it into m_currentGroup and must come before
 * GetNextFieldValue. ClearAll deletes every group's list.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxFieldValues.h"

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxFieldDefaults.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {
constexpr uint32_t kTagFieldValues = 22;
} // namespace

CBoxFieldsValuesConfigurations::CBoxFieldsValuesConfigurations()
    : m_groups(sizeof(SValueGroup), kTagFieldValues, nullptr), m_defaultGroupKey(0), m_trackSelect(nullptr),
      m_currentGroup(nullptr)
{
}

CBoxFieldsValuesConfigurations::~CBoxFieldsValuesConfigurations()
{
    ClearAll();
}

uint32_t CBoxFieldsValuesConfigurations::GetDefaultBoxFieldValues(uint32_t boxId, uint32_t kind, void* out,
                                                                  uint32_t size)
{
    return IsoBaseMediaObjects::GetDefaultBoxFieldValues(boxId, kind, out, size);
}

// A linear search that answers the first match. Keys stay unique because a group is added only
// after this lookup has failed.
CMMFList* CBoxFieldsValuesConfigurations::GetValueGroup(uint32_t groupKey) const
{
    MMFPosition position;
    for (bool more = m_groups.GetFirstPosition(position); more; more = m_groups.GetNextPosition(position))
    {
        const SValueGroup* group = static_cast<const SValueGroup*>(m_groups.GetElementAt(position));
        if (group->key == groupKey)
        {
            return group->values;
        }
    }
    return nullptr;
}

uint32_t CBoxFieldsValuesConfigurations::SetFieldValue(uint32_t field, uint32_t trackKey, const SMMFValue& value)
{
    return SetFieldValueInGroup(0, field, trackKey, value);
}

uint32_t CBoxFieldsValuesConfigurations::SetFieldValueInGroup(uint32_t groupKey, uint32_t field, uint32_t trackKey,
                                                              const SMMFValue& value)
{
    CMMFList* values = GetValueGroup(groupKey);
    if (values == nullptr)
    {
        // The group entry is copied into m_groups together with the list pointer. If the list
        // cannot be made or recorded, the list is deleted, MMF_ERROR_NO_MEMORY is returned and no
        // group remains.
        values = MMF_NEW(CMMFList, kTagFieldValues, static_cast<uint32_t>(sizeof(CBoxFieldValue)), kTagFieldValues,
                         nullptr);
        const SValueGroup group{groupKey, values};
        if (values == nullptr || !m_groups.AddElement(&group))
        {
            MMF_DELETE(values);
            return MMF_ERROR_NO_MEMORY;
        }
    }
    MMFPosition position;
    for (bool more = values->GetFirstPosition(position); more; more = values->GetNextPosition(position))
    {
        CBoxFieldValue* entry = static_cast<CBoxFieldValue*>(values->GetElementAt(position));
        // Both the field and the track key must match, and key 0 is compared like any other key.
        // Example: setting field F for track 0 and then for track 3 leaves two entries.
        if (entry->field == field && entry->trackKey == trackKey)
        {
            entry->value = value;
            return MMF_OK;
        }
    }
    const CBoxFieldValue entry{field, trackKey, value};
    return values->AddElement(&entry) ? MMF_OK : MMF_ERROR_NO_MEMORY;
}

void CBoxFieldsValuesConfigurations::ClearAll()
{
    MMFPosition position;
    for (bool more = m_groups.GetFirstPosition(position); more; more = m_groups.GetNextPosition(position))
    {
        // Each group's list is deleted before m_groups is cleared, and m_currentGroup is reset so
        // that GetNextFieldValue answers false rather than reading a freed list.
        MMF_DELETE(static_cast<SValueGroup*>(m_groups.GetElementAt(position))->values);
    }
    m_groups.Clear();
    m_currentGroup = nullptr;
}

bool CBoxFieldsValuesConfigurations::GetFirstFieldValue(MMFPosition& position)
{
    // A key set by SetDefaultGroupKey takes effect at the next call here.
    m_currentGroup = GetValueGroup(m_defaultGroupKey);
    return m_currentGroup != nullptr && m_currentGroup->GetFirstPosition(position);
}

bool CBoxFieldsValuesConfigurations::GetNextFieldValue(MMFPosition& position, const CBoxFieldValue*& value)
{
    if (m_currentGroup == nullptr || position == nullptr)
    {
        return false;
    }
    value = static_cast<const CBoxFieldValue*>(m_currentGroup->GetElementAt(position));
    // The value is taken before the position moves on. At the end the position becomes null, so
    // the following call answers false.
    m_currentGroup->GetNextPosition(position);
    return true;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF
