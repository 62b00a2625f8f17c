#pragma once
// CV4L2: the camera container the factory creates for CONTAINER_V4L2_SOURCE;
// a CGenericCamera over the records of a CV4L2File.
#include "Library/GenericCamera/CGenericCamera.h"

class CV4L2 : public CGenericCamera
{
public:
    CV4L2() {}
    ~CV4L2() override {}
    uint32_t GetContainerType() override { return CONTAINER_V4L2_SOURCE; }
};

// Installs the creator of CONTAINER_V4L2_SOURCE.
void V4L2LibraryInit();
