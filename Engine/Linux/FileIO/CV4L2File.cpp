#include "Engine/Linux/FileIO/CV4L2File.h"

#include "Engine/Linux/FileIO/FileIODeps.h"

CV4L2File::CV4L2File() : CFile(1) {}

CV4L2File::~CV4L2File() = default;

void CV4L2File::Close() {}

CBuffer CV4L2File::Read(uint32_t)
{
    return CBuffer();
}

int CV4L2File::openByDevId(int32_t deviceId, const char*)
{
    m_deviceId = deviceId;
    FIO_LOG_ERROR("V4L2 capture is not available: device ID %d not opened", (int)deviceId);
    return -1;
}
