#pragma once

#include "Library/ContainerLibs/MMF/MMFObject.h"

namespace MMF
{
namespace IsoBaseMediaObjects
{
// The library-wide box field values, a member of the interface object. Its
// value groups and operations come with the box utilities.
class CBoxFieldsValuesConfigurations : public CMMFBoxFieldsValuesObject
{
public:
    uint32_t GetObjectType() const override { return MMF_OBJECT_TYPE_CONFIGURATION; }
};
} // namespace IsoBaseMediaObjects
} // namespace MMF
