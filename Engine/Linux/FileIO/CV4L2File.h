// CV4L2File: the CFile of a local camera (a V4L2 video capture device and an
// optional audio device under one numeric device id). This build has no
// camera path: opening a device always fails, so a V4L2 source is refused
// before anything else is built.
#pragma once

#include "Engine/Linux/FileIO/CFile.h"

class CV4L2File : public CFile {
public:
    CV4L2File();
    ~CV4L2File() override;

    void Close() override;
    CBuffer Read(uint32_t size) override;
    int64_t IsDataAvailable() override { return 0; }
    int IsStreamSocket() override { return 0; }
    int SetSocketOption(int, int) override { return -1; }

    // Opens the devices of id with the audio parameter text (or null): 0 on
    // success, -1 on failure.
    int openByDevId(int32_t deviceId, const char* audioParameters);
    int32_t GetDeviceId() const { return m_deviceId; }

private:
    int32_t m_deviceId = -1;
};
