/*
 * Joins the video and audio capture devices of one configured stream id into one readable file.
 * openByDevId looks up both device paths and opens video before audio. Only once every configured
 * device is open does it keep the last opened device's descriptor as m_rfd and a virtual
 * descriptor as m_fd. Read then takes turns between the devices through m_audioTurns and marks
 * each record with the devices that are open.
 */
#include "Engine/Linux/FileIO/CV4L2File.h"

#include <stdio.h>
#include <string.h>

#include "Engine/Linux/FileIO/FileIODeps.h"
#include "Engine/Linux/FileIO/VirtualFd.h"

namespace {
const uint32_t kConfigValueSize = 1024;
}

CV4L2File::CV4L2File() : CFile(1)
{
    // Read answers nothing while m_rfd is negative, so the file stays unreadable until openByDevId
    // succeeds.
    m_rfd = -1;
    m_fd = -1;
}

CV4L2File::~CV4L2File()
{
    Close();
    // The descriptors belong to the devices, which closed them.
    m_rfd = 0;
}

void CV4L2File::Close()
{
    m_audio.Close();
    m_video.Close();
    m_audioOpen = false;
    m_videoOpen = false;
}

int CV4L2File::openByDevId(int32_t deviceId, const char* audioParameters)
{
    char videoKey[32];
    char audioKey[32];
    snprintf(videoKey, sizeof(videoKey), "stream%d_video", (int)deviceId);
    snprintf(audioKey, sizeof(audioKey), "stream%d_audio", (int)deviceId);
    char* video = FIO_NEW_ARRAY(kConfigValueSize);
    // One byte more than is fetched, because splitting shifts the tail of the value one byte to
    // the right.
    char* audio = FIO_NEW_ARRAY(kConfigValueSize + 1);  // room to split the path off
    int result = -1;
    m_rfd = -1;
    m_fd = -1;
    if (video == nullptr || audio == nullptr) {
        FIO_DELETE_ARRAY(video);
        FIO_DELETE_ARRAY(audio);
        return -1;
    }
    V4L2ConfigValue(videoKey, video, kConfigValueSize);
    V4L2ConfigValue(audioKey, audio, kConfigValueSize);
    do {
        if (video[0] == 0 && audio[0] == 0) {
            FIO_LOG_ERROR("CV4L2File::openByDevId %d - missing v4l2 stream configuration", (int)deviceId);
            break;
        }
        int last = -1;
        if (video[0] != 0) {
            last = m_video.Open(video, kCameraKindVideo, nullptr, false);
            if (last < 0) {
                FIO_LOG_ERROR("CV4L2File::openByDevId %d - failed to open %s", (int)deviceId, video);
                break;
            }
            m_videoOpen = true;
        }
        if (audio[0] != 0) {
            // "<path> <parameters>": parameters of the configuration win.
            char* blank = strchr(audio, ' ');
            const char* text = audioParameters;
            bool fromConfiguration = false;
            if (blank != nullptr) {
                // The path ends at the blank; the text starts with it.
                memmove(blank + 1, blank, strlen(blank) + 1);
                *blank = 0;
                text = blank + 1;
                fromConfiguration = true;
            }
            last = m_audio.Open(audio, kCameraKindAudio, text, fromConfiguration);
            // Failing audio also closes an opened video, so a failed open never leaves one device
            // open.
            if (last < 0) {
                if (m_videoOpen)
                    m_video.Close();
                m_videoOpen = false;
                FIO_LOG_ERROR("CV4L2File::openByDevId %d - failed to open %s", (int)deviceId, audio);
                break;
            }
            m_audioOpen = true;
        }
        // With both devices open this is the audio descriptor, the last one opened.
        m_rfd = last;
        m_fd = GenerateVirtualFd();
        m_deviceId = deviceId;
        // Audio gets the first two reads.
        m_audioTurns = 2;
        result = 0;
    } while (false);
    FIO_DELETE_ARRAY(video);
    FIO_DELETE_ARRAY(audio);
    return result;
}

CBuffer CV4L2File::ReadDevice(CV4L2Device& device, uint32_t size)
{
    CBuffer buffer;
    uint32_t want = size;
    if (&device == &m_video) {
        // A video frame goes out whole: the buffer grows to the frame.
        const int held = device.Dequeue();
        if (held <= 0)
            return buffer;
        const uint64_t whole = static_cast<uint64_t>(device.PendingBytes()) + CV4L2Device::kVideoOverhead;
        // The frame plus header must fit, and the length must stay within ReadFrame's int32_t
        // answer. For example, size 4096 and 100000 pending bytes give want = 100000 +
        // kVideoOverhead. Audio keeps size and may be handed out in parts.
        if (whole > want && whole <= 0x7FFFFFFFu)
            want = static_cast<uint32_t>(whole);
    }
    char* data = FIO_NEW_ARRAY(want);
    if (data == nullptr)
        return buffer;
    buffer.InitArray(reinterpret_cast<uint8_t*>(data), want);
    const int32_t length = device.ReadFrame(reinterpret_cast<uint8_t*>(data), want);
    // Both 0 (no frame) and -1 (error) drop the buffer.
    if (length < 1) {
        buffer.Release();
        return CBuffer();
    }
    // Only the written record counts, not the whole allocation.
    buffer.m_size = static_cast<uint32_t>(length);
    return buffer;
}

CBuffer CV4L2File::Read(uint32_t size)
{
    if (m_rfd < 0)
        return CBuffer();
    CBuffer record;
    // With both devices open and data on both, reads go audio, audio, video, audio, audio, video.
    if (m_audioOpen && m_audioTurns > 0) {
        record = ReadDevice(m_audio, size);
        if (m_videoOpen) {
            m_audioTurns--;
            // Audio had nothing, so video is read in the same call and audio gets two turns again.
            if (record.m_size == 0) {
                record = ReadDevice(m_video, size);
                m_audioTurns = 2;
            }
        }
    } else {
        if (m_videoOpen)
            record = ReadDevice(m_video, size);
        // Audio alone never reaches this branch, so it reads on every call.
        m_audioTurns = 2;
    }
    if (record.m_size == 0)
        return CBuffer();
    m_bytesRead += record.m_size;
    // Keeps the flags the device wrote, such as the key-frame bit, and adds which devices are
    // open.
    const uint32_t flags = CameraRecordU32(record.m_cursor, kCameraRecordFlags) |
                           (m_audioOpen ? kCameraFlagHasAudio : 0) | (m_videoOpen ? kCameraFlagHasVideo : 0);
    CameraRecordPutU32(record.m_cursor, kCameraRecordFlags, flags);
    return record;
}

int64_t CV4L2File::IsDataAvailable()
{
    // Video is checked first; either device with a frame ready is enough.
    if (m_videoOpen && m_video.IsDataAvailable())
        return 1;
    if (m_audioOpen && m_audio.IsDataAvailable())
        return 1;
    return 0;
}
