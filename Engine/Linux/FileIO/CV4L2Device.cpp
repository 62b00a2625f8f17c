/*
 * Captures frames from a V4L2 device through memory-mapped buffers and turns each one into a
 * camera record: a header giving kind, time, flags and the video or audio description, followed by
 * payload bytes. Every system call goes through a replaceable table (SetV4L2DeviceCalls, libc by
 * default), and configuration and audio-opening callbacks come from SetV4L2Hooks. Open reads the
 * video format, reads the audio parameters when the kind is not video, then SetupBuffers maps and
 * queues every buffer and starts streaming. ReadFrame dequeues one buffer and holds it across
 * calls until all its bytes are copied out, then requeues it. For H.264 a time-stamp SEI is
 * inserted before the first coded slice.
 */
#include "Engine/Linux/FileIO/CV4L2Device.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "Engine/Linux/FileIO/FileIODeps.h"

namespace {

int LibcOpen(const char* path, int flags)
{
    return open(path, flags);
}

int LibcIoctl(int fd, unsigned long request, void* argument)
{
    return ioctl(fd, request, argument);
}

// Default table, restored whenever SetV4L2DeviceCalls is given null.
const SV4L2DeviceCalls kLibcCalls = {LibcOpen, close, LibcIoctl, mmap, munmap, poll};
std::atomic<const SV4L2DeviceCalls*> g_calls(&kLibcCalls);

std::atomic<bool (*)(const char*, char*, size_t)> g_configValue(nullptr);
std::atomic<int32_t (*)(const char*, int64_t, int32_t*, int32_t*)> g_openingAudio(nullptr);

// The table is loaded on every call, so a swap takes effect at the next system call.
const SV4L2DeviceCalls& Calls()
{
    return *g_calls.load(std::memory_order_acquire);
}

// The ioctl retried while a signal interrupts it.
int Ioctl(int fd, unsigned long request, void* argument)
{
    int result;
    do {
        result = Calls().ioctl(fd, request, argument);
    } while (result < 0 && errno == EINTR);
    return result;
}

// Matches the longest output WriteTimestampSei can produce; ReadFrame reserves it through
// kVideoOverhead.
const uint32_t kSeiRoom = 54;

// Offset of the start code (a leading zero included) of the first H.264
// coded slice (NAL types 1 and 5) in data, or -1.
int32_t FindSliceStartCode(const uint8_t* data, uint32_t length)
{
    // i + 3 < length keeps data[i + 3] in range. The mask 0x1b ignores the reference bits and bit
    // 2 of the type, so only NAL types 1 and 5 give 1. For 00 00 00 01 65 at offset 0, the match
    // is at i = 1 and the result is 0.
    for (uint32_t i = 0; i + 3 < length; i++) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1)
            continue;
        if ((data[i + 3] & 0x1b) == 1)
            return static_cast<int32_t>(i > 0 && data[i - 1] == 0 ? i - 1 : i);
        // Together with the loop step this skips past the three start-code bytes of a non-slice
        // NAL.
        i += 2;
    }
    return -1;
}

// The time-stamp SEI (user data unregistered, the time in microseconds as
// two big-endian words) with emulation prevention; its length (at most 54).
uint32_t WriteTimestampSei(uint64_t timeUs, uint8_t* out)
{
    static const uint8_t kUuid[16] = {0x64, 0x54, 0x24, 0x48, 0xC1, 0x42, 0x47, 0x92,
                                      0xAD, 0x2D, 0x6F, 0x1C, 0xC3, 0x73, 0xDB, 0x6A};
    // NAL header 0x06 (SEI), payload type 5, payload size 0x18 = 24 (16 identifier bytes plus 8
    // time bytes).
    uint8_t raw[27] = {0x06, 0x05, 0x18};
    memcpy(raw + 3, kUuid, sizeof(kUuid));
    // Most significant byte first, into raw[19..26].
    for (int i = 0; i < 8; i++)
        raw[19 + i] = static_cast<uint8_t>(timeUs >> (56 - 8 * i));
    uint32_t n = 0;
    out[n++] = 0;
    out[n++] = 0;
    out[n++] = 0;
    out[n++] = 1;
    uint32_t zeros = 0;
    for (uint8_t b : raw) {
        // Emulation prevention: after two zero bytes, any byte of 3 or less gets a 0x03 put before
        // it, so 00 00 01 is written as 00 00 03 01.
        if (zeros >= 2 && b <= 3) {
            out[n++] = 3;
            zeros = 0;
        }
        out[n++] = b;
        zeros = b == 0 ? zeros + 1 : 0;
    }
    // RBSP trailing stop bit.
    out[n++] = 0x80;
    return n;
}
// The driver may grant fewer; SetupBuffers rejects zero or more than this.
const uint32_t kRequestedBuffers = 64;

}  // namespace

// Header plus SEI room, so a video payload clipped to size minus this overhead still leaves space
// for the SEI.
const uint32_t CV4L2Device::kVideoOverhead = kCameraRecordHeaderSize + kSeiRoom;

const SV4L2DeviceCalls* SetV4L2DeviceCalls(const SV4L2DeviceCalls* calls)
{
    // Returns the table that was in force before.
    return g_calls.exchange(calls != nullptr ? calls : &kLibcCalls, std::memory_order_acq_rel);
}

void SetV4L2Hooks(const SV4L2Hooks* hooks)
{
    g_configValue.store(hooks != nullptr ? hooks->configValue : nullptr, std::memory_order_release);
    g_openingAudio.store(hooks != nullptr ? hooks->openingAudioDevice : nullptr, std::memory_order_release);
}

// out is emptied first when size allows, so a caller that ignores the result still sees an empty
// string.
bool V4L2ConfigValue(const char* key, char* out, size_t size)
{
    auto hook = g_configValue.load(std::memory_order_acquire);
    if (size > 0)
        out[0] = 0;
    if (hook == nullptr) {
        FIO_LOG_ERROR("No configuration hook installed: v4l2 key %s is not read", key);
        return false;
    }
    return hook(key, out, size);
}

struct CV4L2Device::SBuffer {
    struct v4l2_buffer record;
    void* address;
};

CV4L2Device::CV4L2Device()
    : m_name(nullptr), m_fd(-1), m_bufferCount(0), m_buffers(nullptr), m_heldIndex(-1), m_heldBytes(0),
      m_heldTimeUs(0), m_heldKey(false), m_readPosition(0), m_kind(0)
{
    memset(&m_video, 0, sizeof(m_video));
    memset(&m_audio, 0, sizeof(m_audio));
}

CV4L2Device::~CV4L2Device()
{
    Close();
    FIO_DELETE_ARRAY(m_name);
}

// STREAMOFF is sent only when buffers exist. Each mapped buffer is unmapped and the held-buffer
// state is reset, so a repeated call only repeats the resets.
void CV4L2Device::Close()
{
    if (m_fd >= 0) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (m_buffers != nullptr)
            Ioctl(m_fd, VIDIOC_STREAMOFF, &type);
    }
    if (m_buffers != nullptr) {
        for (uint32_t i = 0; i < m_bufferCount; i++)
            if (m_buffers[i].address != nullptr && m_buffers[i].address != MAP_FAILED)
                Calls().munmap(m_buffers[i].address, m_buffers[i].record.length);
        FIO_DELETE_ARRAY(reinterpret_cast<char*>(m_buffers));
    }
    m_buffers = nullptr;
    m_bufferCount = 0;
    if (m_fd >= 0)
        Calls().close(m_fd);
    m_fd = -1;
    m_heldIndex = -1;
    m_readPosition = 0;
}

// Returns the descriptor or -1. The name is replaced even on failure, and a null path leaves it
// empty. A failure in any setup step closes the device again.
int CV4L2Device::Open(const char* path, uint32_t kind, const char* audioParameters, bool fromConfiguration)
{
    Close();
    FIO_DELETE_ARRAY(m_name);
    m_name = FIO_STRDUP(path != nullptr ? path : "");
    m_kind = kind;
    memset(&m_video, 0, sizeof(m_video));
    memset(&m_audio, 0, sizeof(m_audio));
    if (path == nullptr)
        return -1;
    m_fd = Calls().open(path, O_RDWR | O_NONBLOCK);
    if (m_fd < 0) {
        m_fd = -1;
        return -1;
    }
    // A non-video kind still needs a readable capture format before its audio parameters are read.
    const bool ready = (kind == kCameraKindVideo ? ReadVideoFormat()
                                                  : ReadVideoFormat() && ReadAudioParameters(audioParameters,
                                                                                             fromConfiguration)) &&
                       SetupBuffers();
    if (!ready) {
        Close();
        return -1;
    }
    return m_fd;
}

// Reads the current format and writes it back unchanged. Only for the video kind is the pixel
// format mapped to a codec, where any format besides H.264, HEVC and MJPEG fails. The frame rate
// is 30 unless the driver reports a time per frame, where 1/30 gives 30 and a numerator of 0
// fails. The bit rate comes from the control, or 2000000 if reading it fails.
bool CV4L2Device::ReadVideoFormat()
{
    struct v4l2_format format;
    memset(&format, 0, sizeof(format));
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Ioctl(m_fd, VIDIOC_G_FMT, &format) < 0)
        return false;
    if (m_kind == kCameraKindVideo) {
        switch (format.fmt.pix.pixelformat) {
        case V4L2_PIX_FMT_H264:
            m_video.codec = kCameraVideoH264;
            break;
        case V4L2_PIX_FMT_HEVC:
            m_video.codec = kCameraVideoH265;
            break;
        case V4L2_PIX_FMT_MJPEG:
            m_video.codec = kCameraVideoMjpeg;
            break;
        default:
            return false;
        }
        m_video.width = format.fmt.pix.width;
        m_video.height = format.fmt.pix.height;
    }
    if (Ioctl(m_fd, VIDIOC_S_FMT, &format) < 0)
        return false;
    if (m_kind != kCameraKindVideo)
        return true;
    struct v4l2_streamparm parameters;
    memset(&parameters, 0, sizeof(parameters));
    parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    m_video.frameRate = 30.0f;
    if (Ioctl(m_fd, VIDIOC_G_PARM, &parameters) == 0 &&
        (parameters.parm.capture.capability & V4L2_CAP_TIMEPERFRAME) != 0) {
        const struct v4l2_fract& frame = parameters.parm.capture.timeperframe;
        if (frame.numerator == 0)
            return false;
        m_video.frameRate = static_cast<float>(frame.denominator) / static_cast<float>(frame.numerator);
    }
    struct v4l2_control control;
    memset(&control, 0, sizeof(control));
    control.id = V4L2_CID_MPEG_VIDEO_BITRATE;
    m_video.bitRate = Ioctl(m_fd, VIDIOC_G_CTRL, &control) == 0 ? static_cast<uint32_t>(control.value) : 2000000;
    return true;
}

namespace {

struct SAudioCodecName {
    const char* name;
    uint32_t codec;
    uint32_t bits;
    bool compressed;
};

// HostAudioParameters indexes this table by codec id minus 100, so ids 100 to 104 mean these
// entries in this order.
const SAudioCodecName kAudioCodecs[] = {
    {"AAC", kCameraAudioAac, 16, true},          {"MP3", kCameraAudioMp3, 16, true},
    {"PCM_U8", kCameraAudioPcmU8, 8, false},     {"PCM_S16LE", kCameraAudioPcmS16Le, 16, false},
    {"PCM_S16BE", kCameraAudioPcmS16Be, 16, false},
};

// Expects "NAME rate channels" for PCM or "NAME rate channels bitRate" for compressed codecs, all
// non-zero. For PCM the bit rate is derived: "PCM_S16LE 48000 2" gives 48000 × 2 × 16 = 1536000.
bool ParseAudioText(const char* text, SCameraAudioDescription& audio)
{
    char name[20];
    // %19s leaves room for the terminator in name[20].
    if (sscanf(text, " %19s", name) != 1) {
        FIO_LOG_ERROR("V4L2 device open failure: failed to get codec name from audio params: \"%s\"", text);
        return false;
    }
    for (const SAudioCodecName& codec : kAudioCodecs) {
        if (strcmp(name, codec.name) != 0)
            continue;
        unsigned rate = 0, channels = 0, bitRate = 0;
        if (codec.compressed) {
            if (sscanf(text, " %19s %u %u %u", name, &rate, &channels, &bitRate) != 4) {
                FIO_LOG_ERROR("V4L2 device open failure: 4 audio parameters expected if codec specified as %s: codec "
                              "name, sample rate, channels number, bitRate. Wrong params string: \"%s\".",
                              codec.name, text);
                return false;
            }
            if (rate == 0 || channels == 0 || bitRate == 0) {
                FIO_LOG_ERROR("V4L2 device open failure: sample rate, channels number, bitRate audio parameters all "
                              "must be non zero. Wrong params string: \"%s\".",
                              text);
                return false;
            }
        } else {
            if (sscanf(text, " %19s %u %u", name, &rate, &channels) != 3) {
                FIO_LOG_ERROR("V4L2 device open failure: 3 audio parameters expected if codec specified as %s: codec "
                              "name, sample rate, channels number. Wrong params string: \"%s\".",
                              codec.name, text);
                return false;
            }
            if (rate == 0 || channels == 0) {
                FIO_LOG_ERROR("V4L2 device open failure: sample rate, channels number audio parameters all must be "
                              "non zero. Wrong params string: \"%s\".",
                              text);
                return false;
            }
            bitRate = rate * channels * codec.bits;
        }
        audio.codec = codec.codec;
        audio.bitsPerSample = codec.bits;
        audio.sampleRate = rate;
        audio.channels = channels;
        audio.bitRate = bitRate;
        return true;
    }
    FIO_LOG_ERROR("V4L2 device open failure: unknown codec name in audio parameters string: \"%s\". Valid codec names: "
                  "\"AAC\",  \"MP3\", \"PCM_U8\", \"PCM_S16LE\", \"PCM_S16BE\".",
                  text);
    return false;
}

// host holds codec id, sample rate, channels and bit rate; the bit rate is read only for
// compressed codecs, while PCM derives it as in ParseAudioText.
bool HostAudioParameters(const int32_t host[4], const char* device, SCameraAudioDescription& audio)
{
    const uint32_t codecId = static_cast<uint32_t>(host[0]);
    const uint32_t rate = static_cast<uint32_t>(host[1]);
    const uint32_t channels = static_cast<uint32_t>(host[2]);
    if (rate == 0 || channels == 0) {
        FIO_LOG_ERROR("V4L2 device open failure: onOpeningAudioDevice callback returned sampleRate and(or) "
                      "channelsNumber as 0, device name \"%s\"",
                      device);
        return false;
    }
    if (codecId < 100 || codecId > 104) {
        FIO_LOG_ERROR("V4L2 device open failure: onOpeningAudioDevice callback returned unknown codec id %u", codecId);
        return false;
    }
    const SAudioCodecName& codec = kAudioCodecs[codecId - 100];
    const uint32_t bitRate = codec.compressed ? static_cast<uint32_t>(host[3]) : rate * channels * codec.bits;
    if (bitRate == 0) {
        FIO_LOG_ERROR("V4L2 device open failure: onOpeningAudioDevice callback returned bitRate as 0, device name "
                      "\"%s\"",
                      device);
        return false;
    }
    audio.codec = codec.codec;
    audio.bitsPerSample = codec.bits;
    audio.sampleRate = rate;
    audio.channels = channels;
    audio.bitRate = bitRate;
    return true;
}

}  // namespace

// The hook runs first, and a -1 from it aborts. Its values win when it sets useHost, the text did
// not come from the configuration, and a codec id is given. Otherwise non-empty text is parsed.
// Failing that, the hook's values are used if they name a codec. With neither source the open
// fails.
bool CV4L2Device::ReadAudioParameters(const char* text, bool fromConfiguration)
{
    int32_t host[4] = {0, 0, 0, 0};
    int32_t useHost = 0;
    auto hook = g_openingAudio.load(std::memory_order_acquire);
    if (hook != nullptr && hook(m_name, m_fd, host, &useHost) == -1) {
        FIO_LOG_ERROR("CV4L2Device::Open onOpeningAudioDevice returned error, device name: %s", m_name);
        return false;
    }
    const bool hasText = text != nullptr && text[0] != 0;
    if (useHost != 0 && !fromConfiguration && host[0] != 0)
        return HostAudioParameters(host, m_name, m_audio);
    if (hasText)
        return ParseAudioText(text, m_audio);
    if (host[0] != 0)
        return HostAudioParameters(host, m_name, m_audio);
    FIO_LOG_ERROR("V4L2 device open failure: audio stream parameters for V4L2 audio device \"%s\" must be specified in "
                  "the Tavo configuration file or by the onOpeningAudioDevice callback or thru Tavo command line "
                  "interface!",
                  m_name);
    FIO_LOG_ERROR("Look Tavo documentation Tavo_Spec.docx for more information (search for \"stream0_audio\" word)");
    return false;
}

// m_bufferCount is set before the loop, so if a step fails, Close (called by Open) unmaps the
// buffers mapped so far.
bool CV4L2Device::SetupBuffers()
{
    struct v4l2_requestbuffers request;
    memset(&request, 0, sizeof(request));
    request.count = kRequestedBuffers;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (Ioctl(m_fd, VIDIOC_REQBUFS, &request) < 0 || request.count == 0 || request.count > kRequestedBuffers)
        return false;
    m_buffers = reinterpret_cast<SBuffer*>(FIO_NEW_ARRAY(sizeof(SBuffer) * request.count));
    if (m_buffers == nullptr)
        return false;
    // Zeroing leaves address null in entries never mapped, and Close skips those.
    memset(m_buffers, 0, sizeof(SBuffer) * request.count);
    m_bufferCount = request.count;
    for (uint32_t i = 0; i < m_bufferCount; i++) {
        SBuffer& buffer = m_buffers[i];
        buffer.record.index = i;
        buffer.record.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.record.memory = V4L2_MEMORY_MMAP;
        if (Ioctl(m_fd, VIDIOC_QUERYBUF, &buffer.record) < 0)
            return false;
        void* address = Calls().mmap(nullptr, buffer.record.length, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd,
                                     static_cast<off_t>(buffer.record.m.offset));
        if (address == MAP_FAILED || address == nullptr)
            return false;
        buffer.address = address;
        // A copy is queued so that the driver cannot rewrite the stored record, whose length and
        // offset are needed for unmapping.
        struct v4l2_buffer queued = buffer.record;
        if (Ioctl(m_fd, VIDIOC_QBUF, &queued) < 0)
            return false;
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    int result;
    do {
        result = Calls().ioctl(m_fd, VIDIOC_STREAMON, &type);
    } while (result < 0 && (errno == EINTR || errno == EAGAIN));
    if (result < 0)
        return false;
    m_heldIndex = -1;
    m_readPosition = 0;
    return true;
}

// Needs a held buffer. The held state is cleared before the ioctl, so the buffer counts as
// released even if queuing fails.
bool CV4L2Device::Requeue()
{
    struct v4l2_buffer queued = m_buffers[m_heldIndex].record;
    m_heldIndex = -1;
    m_readPosition = 0;
    return Ioctl(m_fd, VIDIOC_QBUF, &queued) == 0;
}

// 1 when a buffer is held (already or newly dequeued), 0 when the non-blocking dequeue finds none
// ready, -1 on error.
int CV4L2Device::Dequeue()
{
    if (m_fd < 0 || m_buffers == nullptr)
        return -1;
    if (m_heldIndex >= 0)
        return 1;
    struct v4l2_buffer buffer;
    memset(&buffer, 0, sizeof(buffer));
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (Ioctl(m_fd, VIDIOC_DQBUF, &buffer) < 0)
        return errno == EAGAIN ? 0 : -1;
    // Only what lies inside a mapped buffer is ever read.
    if (buffer.index >= m_bufferCount) {
        FIO_LOG_ERROR("v4l2 device %s dequeued buffer %u of %u", m_name, buffer.index, m_bufferCount);
        return -1;
    }
    if (buffer.bytesused > m_buffers[buffer.index].record.length) {
        FIO_LOG_ERROR("v4l2 device %s buffer %u holds %u bytes in %u", m_name, buffer.index, buffer.bytesused,
                      m_buffers[buffer.index].record.length);
        // The bad buffer is handed back to the driver before failing, so it is not lost from the
        // queue.
        m_heldIndex = static_cast<int32_t>(buffer.index);
        Requeue();
        return -1;
    }
    m_heldIndex = static_cast<int32_t>(buffer.index);
    m_heldBytes = buffer.bytesused;
    // For example, 2 s and 500 µs gives 2000500.
    m_heldTimeUs = static_cast<int64_t>(buffer.timestamp.tv_sec) * 1000000 + buffer.timestamp.tv_usec;
    m_heldKey = (buffer.flags & V4L2_BUF_FLAG_KEYFRAME) != 0;
    m_readPosition = 0;
    return 1;
}

uint32_t CV4L2Device::PendingBytes() const
{
    return m_heldIndex >= 0 ? m_heldBytes - m_readPosition : 0;
}

// Fails with -1 unless size exceeds the overhead and fits in int32. Returns 0 when no frame is
// ready, otherwise the header size plus payload (plus SEI). A frame larger than the room is spread
// over several calls, each with a fresh header and the same time. With room 1000 and a 2500-byte
// frame, three calls carry 1000, 1000 and 500 bytes, and the buffer is requeued after the third.
int32_t CV4L2Device::ReadFrame(uint8_t* output, uint32_t size)
{
    const bool video = m_kind == kCameraKindVideo;
    const uint32_t overhead = video ? kVideoOverhead : kCameraRecordHeaderSize;
    if (output == nullptr || size <= overhead || size > 0x7FFFFFFFu)
        return -1;
    const int held = Dequeue();
    if (held <= 0)
        return held;
    CameraRecordPutU32(output, kCameraRecordKind, m_kind);
    CameraRecordPutI64(output, kCameraRecordTime, m_heldTimeUs);
    CameraRecordPutI64(output, kCameraRecordTime2, m_heldTimeUs);
    CameraRecordPutU32(output, kCameraRecordFlags, video && m_heldKey ? kCameraFlagKeyFrame : 0);
    const uint32_t room = size - overhead;
    const uint8_t* data = static_cast<const uint8_t*>(m_buffers[m_heldIndex].address) + m_readPosition;
    const uint32_t available = m_heldBytes - m_readPosition;
    const uint32_t amount = room < available ? room : available;
    uint8_t* out = output + kCameraRecordHeaderSize;
    if (!video) {
        CameraRecordPutWords(output, kCameraRecordAudio, &m_audio);
        memcpy(out, data, amount);
        out += amount;
    } else {
        CameraRecordPutWords(output, kCameraRecordVideo, &m_video);
        // The time-stamp SEI goes before the first H.264 coded slice.
        const int32_t slice = m_video.codec == kCameraVideoH264 ? FindSliceStartCode(data, amount) : -1;
        if (slice >= 0) {
            memcpy(out, data, static_cast<size_t>(slice));
            out += slice;
            out += WriteTimestampSei(static_cast<uint64_t>(m_heldTimeUs), out);
            memcpy(out, data + slice, amount - static_cast<uint32_t>(slice));
            out += amount - static_cast<uint32_t>(slice);
        } else {
            memcpy(out, data, amount);
            out += amount;
        }
    }
    m_readPosition += amount;
    // The buffer goes back to the driver only once every byte has been read; a failed requeue
    // reports -1 even though output was written.
    if (m_readPosition >= m_heldBytes && !Requeue())
        return -1;
    return static_cast<int32_t>(out - output);
}

// A held buffer with unread bytes counts as data without polling; otherwise a zero-timeout poll
// checks for a ready frame.
int CV4L2Device::IsDataAvailable()
{
    if (m_fd < 0)
        return 0;
    if (m_heldIndex >= 0)
        return m_readPosition < m_heldBytes ? 1 : 0;
    struct pollfd entry;
    entry.fd = m_fd;
    entry.events = POLLIN | POLLPRI;
    entry.revents = 0;
    const int ready = Calls().poll(&entry, 1, 0);
    if (ready < 0) {
        FIO_LOG_ERROR("%s: failed to poll v4l2 device %s", "IsDataAvailable", m_name);
        return 0;
    }
    return ready > 0 && (entry.revents & (POLLIN | POLLPRI)) != 0 ? 1 : 0;
}
