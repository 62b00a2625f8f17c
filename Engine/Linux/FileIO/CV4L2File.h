// CV4L2File: the CFile of a local camera, a V4L2 video capture device and an
// optional audio capture device opened together under one numeric device id
// of the configuration (keys "stream<N>_video" and "stream<N>_audio"). Each
// Read gives one camera frame record (CameraFrameRecord.h): a video frame
// whole, an audio frame or the next part of one; up to two audio reads come
// between video reads.
#pragma once

#include "Engine/Linux/FileIO/CFile.h"
#include "Engine/Linux/FileIO/CV4L2Device.h"

class CV4L2File : public CFile {
public:
    CV4L2File();
    ~CV4L2File() override;

    // Closes the audio then the video device (the file's close flag stays).
    void Close() override;
    CBuffer Read(uint32_t size) override;
    int64_t IsDataAvailable() override;
    void SetObject(void*) override {}
    int IsStreamSocket() override { return 0; }
    int SetSocketOption(int, int) override { return -1; }

    // Opens the devices of id with the audio parameter text (or null): 0 on
    // success, -1 on failure (both devices then closed).
    int openByDevId(int32_t deviceId, const char* audioParameters);
    int32_t GetDeviceId() const { return m_deviceId; }

private:
    // One record of device into a new buffer of at least size bytes; a video
    // frame is given whole. Empty when nothing was read.
    CBuffer ReadDevice(CV4L2Device& device, uint32_t size);

    int32_t m_deviceId = -1;
    CV4L2Device m_video;
    CV4L2Device m_audio;
    bool m_videoOpen = false;
    bool m_audioOpen = false;
    int32_t m_audioTurns = 0;
};
