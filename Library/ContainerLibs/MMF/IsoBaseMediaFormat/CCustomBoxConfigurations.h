#pragma once

#include "Library/ContainerLibs/MMF/MMFObject.h"

namespace MMF
{
namespace IsoBaseMediaObjects
{
// The library-wide custom box configurations, a member of the interface
// object. Its records and operations come with the box utilities.
class CCustomBoxConfigurations : public CMMFCustomBoxConfigurationsObject
{
public:
    uint32_t GetObjectType() const override { return MMF_OBJECT_TYPE_CONFIGURATION; }
};
} // namespace IsoBaseMediaObjects
} // namespace MMF
