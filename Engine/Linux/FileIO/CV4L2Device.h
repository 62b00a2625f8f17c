#pragma once
// CV4L2Device: one Video4Linux2 capture device (an encoder's video output or
// an audio capture device) with its memory-mapped buffers; ReadFrame hands
// out one captured frame (or the next part of one) as a camera frame record.
//
// The device reaches the kernel only through one table of calls (libc by
// default); tests swap it with SetV4L2DeviceCalls.
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "Engine/Linux/FileIO/CameraFrameRecord.h"

struct SV4L2DeviceCalls {
    int (*open)(const char* path, int flags);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, void* argument);
    void* (*mmap)(void* address, size_t length, int protection, int flags, int fd, off_t offset);
    int (*munmap)(void* address, size_t length);
    int (*poll)(struct pollfd* fds, nfds_t count, int timeoutMs);
};

// Installs the calls (null: libc's); answers the table used before.
const SV4L2DeviceCalls* SetV4L2DeviceCalls(const SV4L2DeviceCalls* calls);

// What the server installs for the devices: the configuration value of a key
// (true with the text copied into out, false when missing) and the host's
// onOpeningAudioDevice (parameters: codec id, sample rate, channels, bit
// rate; -1 on error). Unset hooks answer "missing" and 0.
struct SV4L2Hooks {
    bool (*configValue)(const char* key, char* out, size_t size);
    int32_t (*openingAudioDevice)(const char* deviceName, int64_t fd, int32_t parameters[4], int32_t* useHostValues);
};
void SetV4L2Hooks(const SV4L2Hooks* hooks);
bool V4L2ConfigValue(const char* key, char* out, size_t size);

class CV4L2Device {
public:
    CV4L2Device();
    ~CV4L2Device();
    CV4L2Device(const CV4L2Device&) = delete;
    CV4L2Device& operator=(const CV4L2Device&) = delete;

    // Opens path as a video (kind 0) or audio (kind 1) device; the audio
    // parameter text (or null) came from the configuration when
    // fromConfiguration. The descriptor, or -1 (the device left closed).
    int Open(const char* path, uint32_t kind, const char* audioParameters, bool fromConfiguration);
    // Stops streaming, unmaps the buffers and closes; can be opened again.
    void Close();

    // Holds the next captured buffer when none is held: 1 a buffer is held,
    // 0 nothing captured yet, -1 error.
    int Dequeue();
    // Bytes of the held buffer not yet handed out (0 when none is held).
    uint32_t PendingBytes() const;
    // Writes one record into output: its length, 0 when no frame is ready,
    // -1 on error (also when size cannot hold the header, a time-stamp SEI
    // for video, and one frame byte).
    int32_t ReadFrame(uint8_t* output, uint32_t size);
    // 1 when a frame can be read now, else 0.
    int IsDataAvailable();

    int GetDescriptor() const { return m_fd; }
    bool IsOpen() const { return m_fd >= 0; }
    const SCameraVideoDescription& GetVideo() const { return m_video; }
    const SCameraAudioDescription& GetAudio() const { return m_audio; }

    // Bytes a video record needs beyond its frame bytes.
    static const uint32_t kVideoOverhead;

private:
    struct SBuffer;
    bool ReadVideoFormat();
    bool ReadAudioParameters(const char* text, bool fromConfiguration);
    bool SetupBuffers();
    bool Requeue();

    char* m_name;
    int m_fd;
    uint32_t m_bufferCount;
    SBuffer* m_buffers;
    int32_t m_heldIndex;     // -1 when no buffer is held
    uint32_t m_heldBytes;    // bytes used of the held buffer
    int64_t m_heldTimeUs;
    bool m_heldKey;
    uint32_t m_readPosition;
    uint32_t m_kind;
    SCameraVideoDescription m_video;
    SCameraAudioDescription m_audio;
};
