/*
 * Stands in for the V4L2 open, close, ioctl, mmap, munmap and poll calls with in-process devices
 * looked up by path, and is installed through SetV4L2DeviceCalls. FakeV4L2Add registers a path
 * with its config. FakeOpen hands out an eventfd as the descriptor and creates an Open record for
 * it. The ioctls on that descriptor follow the capture sequence: format queries, REQBUFS,
 * QUERYBUF, mmap by offset cookie, QBUF, STREAMON, then repeated DQBUF. The descriptor becomes
 * readable when its eventfd is written, by STREAMON, by DQBUF when another frame is already due,
 * or by a per-descriptor pacing thread. The single g_mutex guards every global and every Open
 * field, and the pacing thread holds it except while waiting.
 */
#include "FakeV4L2Device.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "Engine/Linux/FileIO/CV4L2Device.h"

namespace {

// Per-path state: the configuration given to FakeV4L2Add and the counters that FakeV4L2Get copies
// out. It lives across opens and closes until the next install or re-add.
struct Device {
    FakeV4L2Config config;
    FakeV4L2Counters counters;
};

// State of one open descriptor. buffers is the memory mmap returns. queued holds buffer indices in
// QBUF order and DQBUF takes them from the front. next counts the frames handed out and chooses
// both the frame and its due time. ticker, stop and wake belong to the pacing thread.
struct Open {
    int fd = -1;
    Device* device = nullptr;
    std::vector<std::vector<uint8_t>> buffers;
    std::deque<uint32_t> queued;
    bool streaming = false;
    // The first STREAMON on each descriptor fails with EAGAIN and sets this flag, so only the
    // retry starts streaming.
    bool streamOnRefused = false;
    uint64_t startUs = 0;
    size_t next = 0;
    std::thread ticker;
    bool stop = false;
    std::condition_variable wake;
};

// Guards all the globals below and every Open field, including those Tick reads from its own
// thread.
std::mutex g_mutex;
std::map<std::string, std::unique_ptr<Device>> g_devices;
std::map<int, std::unique_ptr<Open>> g_open;
// Closed records stay alive here so buffer memory the caller still has mapped remains valid. Only
// FakeV4L2Install empties this list.
std::vector<std::unique_ptr<Open>> g_closed;
// Keyed by the address mmap returned. The bool turns false on munmap, so a second munmap of the
// same address fails with EINVAL.
std::map<const void*, std::pair<Device*, bool>> g_mappings;  // address: device, still mapped

// Buffer index i is exposed as m.offset kCookieBase + i * kCookieStep. For example, index 2 gives
// 0x40000 + 0x2000 = 0x42000, and FakeMmap inverts this.
const uint32_t kCookieBase = 0x40000;
const uint32_t kCookieStep = 0x1000;

// Monotonic time in microseconds. Stream start, frame due times and DQBUF timestamps all use this
// clock.
uint64_t NowUs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// Adds one to the eventfd counter, which makes the descriptor readable to poll or epoll.
void Signal(int fd)
{
    const uint64_t one = 1;
    ssize_t written = write(fd, &one, sizeof(one));
    (void)written;
}

// Reads the eventfd, which resets its counter to zero so the descriptor stops being readable.
// Because of EFD_NONBLOCK, reading an empty counter returns at once instead of blocking.
void Drain(int fd)
{
    uint64_t value;
    ssize_t got = read(fd, &value, sizeof(value));
    (void)got;
}

// Buffer size used when bufferLength is 0: the longest frame. It is at least 1, so an empty frame
// list still gives nonzero buffers.
uint32_t LargestFrame(const FakeV4L2Config& config)
{
    size_t largest = 1;
    for (const FakeV4L2Frame& frame : config.frames)
        largest = std::max(largest, frame.bytes.size());
    return static_cast<uint32_t>(largest);
}

// Wakes the reader when each paced frame falls due.
void Tick(Open* open)
{
    // Frame k falls due at startUs + k * interval. STREAMON itself signals frame 0, so counting
    // starts at 1; with start 1000000 and interval 40000, signals go out at 1040000, 1080000 and
    // so on. It keeps signalling whether or not frames remain or the reader has dequeued.
    std::unique_lock<std::mutex> lock(g_mutex);
    const uint32_t interval = open->device->config.frameIntervalUs;
    // Runs until StopTicker or StopLeftTickers sets stop. A frame whose due time has already
    // passed is signalled at once, without waiting.
    for (uint64_t k = 1; !open->stop; k++) {
        const uint64_t due = open->startUs + k * interval;
        const uint64_t now = NowUs();
        if (due > now)
            open->wake.wait_for(lock, std::chrono::microseconds(due - now), [&] { return open->stop; });
        if (open->stop)
            break;
        Signal(open->fd);
    }
}

// The caller holds lock. It sets stop and wakes the thread, then joins with the lock released,
// because Tick needs g_mutex to see stop and return. The thread is moved out first so the Open no
// longer holds a joinable one. stop is reset so a later STREAMON can start a new ticker.
void StopTicker(Open* open, std::unique_lock<std::mutex>& lock)
{
    open->stop = true;
    open->wake.notify_all();
    if (open->ticker.joinable()) {
        std::thread ticker = std::move(open->ticker);
        lock.unlock();
        ticker.join();
        lock.lock();
    }
    open->stop = false;
}

// Paths never added fail with ENOENT. openCalls is counted before the delay and opens only after
// success, so a test can see an open still in progress. The mutex is released during openDelayUs,
// and the path is looked up again afterwards because an install in the meantime clears g_devices.
// The flags argument is ignored.
int FakeOpen(const char* path, int)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    auto found = g_devices.find(path);
    if (found == g_devices.end()) {
        errno = ENOENT;
        return -1;
    }
    found->second->counters.openCalls++;
    if (const uint32_t delay = found->second->config.openDelayUs) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
        lock.lock();
        found = g_devices.find(path);
        if (found == g_devices.end()) {
            errno = ENOENT;
            return -1;
        }
    }
    // A real nonblocking eventfd, so the number is unique among the process's descriptors and the
    // real close works on it.
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        return -1;
    std::unique_ptr<Open> open(new Open());
    open->fd = fd;
    open->device = found->second.get();
    open->device->counters.opens++;
    g_open[fd] = std::move(open);
    return fd;
}

// Descriptors not made by FakeOpen go to the real close. For fake ones, the ticker is stopped
// before the record moves to g_closed, and the eventfd is closed last.
int FakeClose(int fd)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    auto found = g_open.find(fd);
    if (found == g_open.end())
        return close(fd);
    Open* open = found->second.get();
    StopTicker(open, lock);
    open->device->counters.closes++;
    // Buffers outlive the descriptor (a mapping stays valid after close, as
    // the kernel's does): closed devices are kept until the next install.
    g_closed.push_back(std::move(found->second));
    g_open.erase(fd);
    return close(fd);
}

// Sets errno and returns -1, the way the real calls report failure.
int Fail(int error)
{
    errno = error;
    return -1;
}

// Unknown descriptors and unhandled requests fail with ENOTTY. g_mutex is held for the whole call
// except while StopTicker joins.
int FakeIoctl(int fd, unsigned long request, void* argument)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    auto found = g_open.find(fd);
    if (found == g_open.end())
        return Fail(ENOTTY);
    Open* open = found->second.get();
    Device* device = open->device;
    FakeV4L2Config& config = device->config;
    switch (request) {
    // Fills in only pixel format, width and height. The caller's other fields are left as they
    // were.
    case VIDIOC_G_FMT: {
        auto* format = static_cast<struct v4l2_format*>(argument);
        format->fmt.pix.pixelformat = config.pixelFormat;
        format->fmt.pix.width = config.width;
        format->fmt.pix.height = config.height;
        return 0;
    }
    // Accepted and ignored, so G_FMT keeps reporting the configured format.
    case VIDIOC_S_FMT:
        return 0;
    case VIDIOC_G_PARM: {
        auto* parameters = static_cast<struct v4l2_streamparm*>(argument);
        // The TIMEPERFRAME capability is reported only when timePerFrame is set. The fraction is
        // returned either way.
        parameters->parm.capture.capability = config.timePerFrame ? V4L2_CAP_TIMEPERFRAME : 0;
        parameters->parm.capture.timeperframe.numerator = config.numerator;
        parameters->parm.capture.timeperframe.denominator = config.denominator;
        return 0;
    }
    case VIDIOC_G_CTRL: {
        auto* control = static_cast<struct v4l2_control*>(argument);
        // Only the bitrate control is known, and only when bitRateControl is set. Anything else
        // fails with EINVAL.
        if (!config.bitRateControl || control->id != V4L2_CID_MPEG_VIDEO_BITRATE)
            return Fail(EINVAL);
        control->value = config.bitRate;
        return 0;
    }
    case VIDIOC_REQBUFS: {
        auto* request_ = static_cast<struct v4l2_requestbuffers*>(argument);
        // Records the count asked for, then grants at most grantedBuffers; asking for 16 with 8
        // granted returns count 8. Each call replaces this descriptor's buffers with new ones
        // filled with 0xEE.
        device->counters.requested = request_->count;
        request_->count = std::min(request_->count, config.grantedBuffers);
        const uint32_t length = config.bufferLength != 0 ? config.bufferLength : LargestFrame(config);
        open->buffers.assign(request_->count, std::vector<uint8_t>(length, 0xEE));
        return 0;
    }
    case VIDIOC_QUERYBUF: {
        auto* buffer = static_cast<struct v4l2_buffer*>(argument);
        if (buffer->index >= open->buffers.size())
            return Fail(EINVAL);
        // The cookie counter always records the base, which is the cookie of buffer 0.
        buffer->length = static_cast<uint32_t>(open->buffers[buffer->index].size());
        buffer->m.offset = kCookieBase + buffer->index * kCookieStep;
        device->counters.cookie = kCookieBase;
        return 0;
    }
    case VIDIOC_QBUF: {
        auto* buffer = static_cast<struct v4l2_buffer*>(argument);
        if (buffer->index >= open->buffers.size())
            return Fail(EINVAL);
        // Duplicates are not checked, so queuing the same index twice makes DQBUF return it twice.
        open->queued.push_back(buffer->index);
        device->counters.queued++;
        return 0;
    }
    case VIDIOC_STREAMON:
        // The flag is never reset, so every later STREAMON on the same descriptor succeeds,
        // including after STREAMOFF.
        if (!open->streamOnRefused) {
            open->streamOnRefused = true;
            return Fail(EAGAIN);
        }
        open->streaming = true;
        // Restarting resets next to 0, so frames begin again from the first, with due times
        // counted from now. The Signal below makes frame 0 readable at once.
        open->startUs = NowUs();
        open->next = 0;
        device->counters.streamOns++;
        Signal(fd);
        // With an interval of 0 every frame is due at once and no thread is started. DQBUF's own
        // re-signal keeps the descriptor readable.
        if (config.frameIntervalUs != 0)
            open->ticker = std::thread(Tick, open);
        return 0;
    // Queued buffers are kept across STREAMOFF.
    case VIDIOC_STREAMOFF:
        open->streaming = false;
        device->counters.streamOffs++;
        StopTicker(open, lock);
        return 0;
    case VIDIOC_DQBUF: {
        auto* buffer = static_cast<struct v4l2_buffer*>(argument);
        // Fails with EINVAL when not streaming. Fails with EAGAIN when no frame is left, the next
        // frame is not yet due, or no buffer is queued; each EAGAIN drains the eventfd until the
        // next Signal.
        const size_t count = config.frames.size();
        if (!open->streaming)
            return Fail(EINVAL);
        // Without loop, frames run out after count. With loop, next keeps rising and the modulo
        // below wraps it. Frame n is due at startUs + n * frameIntervalUs, so with 40000 us
        // intervals frame 3 is due 120000 us after STREAMON.
        const bool exhausted = count == 0 || (!config.loop && open->next >= count);
        const uint64_t due = open->startUs + open->next * config.frameIntervalUs;
        if (exhausted || NowUs() < due || open->queued.empty()) {
            Drain(fd);
            return Fail(EAGAIN);
        }
        const uint32_t index = open->queued.front();
        open->queued.pop_front();
        const FakeV4L2Frame& frame = config.frames[open->next % count];
        std::vector<uint8_t>& memory = open->buffers[index];
        // A frame longer than the buffer is cut to the buffer size, and bytesused reports the
        // number of bytes copied.
        const size_t n = std::min(memory.size(), frame.bytes.size());
        memcpy(memory.data(), frame.bytes.data(), n);
        // The hostile modes report an index three past the last buffer, or a bytesused 4096 beyond
        // the buffer length. In both cases the real queued buffer is still consumed and filled.
        buffer->index = config.hostile == FakeV4L2Config::kIndexOutOfRange
                            ? static_cast<uint32_t>(open->buffers.size() + 3)
                            : index;
        buffer->bytesused = static_cast<uint32_t>(n);
        if (config.hostile == FakeV4L2Config::kBytesUsedAboveLength)
            buffer->bytesused = static_cast<uint32_t>(memory.size() + 4096);
        buffer->length = static_cast<uint32_t>(memory.size());
        buffer->m.offset = kCookieBase + index * kCookieStep;
        // The timestamp is the frame's due time on NowUs's monotonic clock, not the time of the
        // dequeue.
        buffer->flags = frame.key ? V4L2_BUF_FLAG_KEYFRAME : 0;
        buffer->timestamp.tv_sec = static_cast<time_t>(due / 1000000u);
        buffer->timestamp.tv_usec = static_cast<suseconds_t>(due % 1000000u);
        open->next++;
        device->counters.dequeued++;
        // Another frame already due keeps the descriptor readable.
        if ((config.loop || open->next < count) && NowUs() >= open->startUs + open->next * config.frameIntervalUs)
            Signal(fd);
        return 0;
    }
    default:
        return Fail(ENOTTY);
    }
}

// Returns the buffer's own storage, so the caller sees the same bytes DQBUF fills. The offset must
// be exactly a cookie (0x42000 gives index 2) and the length must equal that buffer's size, else
// MAP_FAILED. Address, protection and flags are ignored.
void* FakeMmap(void*, size_t length, int, int, int fd, off_t offset)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto found = g_open.find(fd);
    if (found == g_open.end())
        return MAP_FAILED;
    Open* open = found->second.get();
    const uint64_t cookie = static_cast<uint64_t>(offset);
    if (cookie < kCookieBase || (cookie - kCookieBase) % kCookieStep != 0)
        return MAP_FAILED;
    const uint64_t index = (cookie - kCookieBase) / kCookieStep;
    if (index >= open->buffers.size() || length != open->buffers[index].size())
        return MAP_FAILED;
    void* address = open->buffers[index].data();
    // Mapping the same buffer again marks it mapped again.
    g_mappings[address] = {open->device, true};
    open->device->counters.maps++;
    // Tests can compare buffer0 with the address the code under test received for buffer 0.
    if (index == 0)
        open->device->counters.buffer0 = open->buffers[0].data();
    return address;
}

// Looks up by address only; the length is ignored. An address never mapped or already unmapped
// fails with EINVAL. Nothing is freed here, because the memory belongs to the Open record.
int FakeMunmap(void* address, size_t)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto found = g_mappings.find(address);
    if (found == g_mappings.end() || !found->second.second)
        return Fail(EINVAL);
    found->second.second = false;
    found->second.first->counters.unmaps++;
    return 0;
}

// Forwards to the real poll, which works because the fake descriptors are real eventfds.
int FakePoll(struct pollfd* fds, nfds_t count, int timeoutMs)
{
    return poll(fds, count, timeoutMs);
}

// The initializer is positional, so this order must match the field order of SV4L2DeviceCalls.
const SV4L2DeviceCalls kFakeCalls = {FakeOpen, FakeClose, FakeIoctl, FakeMmap, FakeMunmap, FakePoll};

// Looks from `from` for a 00 00 01 start code followed by an access unit delimiter header: type 35
// from bits 1 to 6 in H.265, type 9 from the low five bits in H.264. A zero byte just before the
// start code is included, so a four-byte start code stays with the frame it begins. Returns
// bytes.size() when none is found.
size_t FindH26xAud(const std::vector<uint8_t>& bytes, size_t from, bool h265)
{
    for (size_t i = from; i + 4 < bytes.size(); i++) {
        if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1)
            continue;
        const uint8_t header = bytes[i + 3];
        const bool aud = h265 ? ((header >> 1) & 0x3f) == 35 : (header & 0x1f) == 9;
        if (aud)
            return i > 0 && bytes[i - 1] == 0 ? i - 1 : i;
    }
    return bytes.size();
}

// Frames run from one AUD to the next. Bytes before the first AUD are dropped, and a stream with
// no AUD gives no frames. Searching from start + 4 skips the current AUD's own start code. A frame
// is key when any NAL in it is H.264 type 5 or H.265 type 16 to 21.
std::vector<FakeV4L2Frame> SplitH26x(const std::vector<uint8_t>& bytes, bool h265)
{
    std::vector<FakeV4L2Frame> frames;
    size_t start = FindH26xAud(bytes, 0, h265);
    while (start < bytes.size()) {
        const size_t end = FindH26xAud(bytes, start + 4, h265);
        FakeV4L2Frame frame;
        frame.bytes.assign(bytes.begin() + static_cast<long>(start), bytes.begin() + static_cast<long>(end));
        for (size_t i = 0; i + 3 < frame.bytes.size(); i++) {
            if (frame.bytes[i] == 0 && frame.bytes[i + 1] == 0 && frame.bytes[i + 2] == 1) {
                const uint8_t header = frame.bytes[i + 3];
                const uint32_t type = h265 ? (header >> 1) & 0x3f : header & 0x1f;
                if ((!h265 && type == 5) || (h265 && type >= 16 && type <= 21))
                    frame.key = true;
            }
        }
        frames.push_back(std::move(frame));
        start = end;
    }
    return frames;
}

}  // namespace

namespace {

// A device the code under test left open keeps its pacing thread: stopped
// here, so that a leak fails its test instead of ending the program.
void StopLeftTickers()
{
    // Threads are collected under the lock and joined after releasing it, because each Tick needs
    // g_mutex to notice stop. Unlike StopTicker, stop stays set and the Open records stay in
    // g_open.
    std::vector<std::thread> tickers;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (auto& open : g_open) {
            open.second->stop = true;
            open.second->wake.notify_all();
            if (open.second->ticker.joinable())
                tickers.push_back(std::move(open.second->ticker));
        }
    }
    for (std::thread& ticker : tickers)
        ticker.join();
}

}  // namespace

// Stops leftover pacing threads first, then closes every descriptor still open and drops all
// devices, mappings and closed records, which frees any buffer memory mapped earlier. Only then is
// the fake call table installed.
void FakeV4L2Install()
{
    StopLeftTickers();
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (auto& open : g_open)
            close(open.first);
        g_open.clear();
        g_devices.clear();
        g_mappings.clear();
        g_closed.clear();
    }
    SetV4L2DeviceCalls(&kFakeCalls);
}

// The real calls are restored before pacing stops. Open records and devices remain until the next
// install.
void FakeV4L2Uninstall()
{
    SetV4L2DeviceCalls(nullptr);
    StopLeftTickers();
}

// Replaces any device already at the path, starting again with zeroed counters.
void FakeV4L2Add(const std::string& path, const FakeV4L2Config& config)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::unique_ptr<Device> device(new Device());
    device->config = config;
    g_devices[path] = std::move(device);
}

// Returns a copy; an unknown path gives zeroed counters.
FakeV4L2Counters FakeV4L2Get(const std::string& path)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto found = g_devices.find(path);
    return found != g_devices.end() ? found->second->counters : FakeV4L2Counters();
}

// Closed descriptors count as released. A buffer mapped and never unmapped keeps this false even
// after its descriptor is closed.
bool FakeV4L2AllReleased()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_open.empty())
        return false;
    for (const auto& mapping : g_mappings)
        if (mapping.second.second)
            return false;
    return true;
}

std::vector<FakeV4L2Frame> FakeV4L2SplitH264(const std::vector<uint8_t>& bytes)
{
    return SplitH26x(bytes, false);
}

std::vector<FakeV4L2Frame> FakeV4L2SplitH265(const std::vector<uint8_t>& bytes)
{
    return SplitH26x(bytes, true);
}

// Each frame is cut after the next FF D9 end-of-image marker and begins where the last one ended.
// The search starts at start + 2 to step past the frame's opening marker. Trailing bytes with no
// end marker form a final frame, and a single leftover byte is dropped.
std::vector<FakeV4L2Frame> FakeV4L2SplitMjpeg(const std::vector<uint8_t>& bytes)
{
    std::vector<FakeV4L2Frame> frames;
    size_t start = 0;
    while (start + 1 < bytes.size()) {
        size_t end = start + 2;
        while (end + 1 < bytes.size() && !(bytes[end] == 0xFF && bytes[end + 1] == 0xD9))
            end++;
        end = std::min(end + 2, bytes.size());
        FakeV4L2Frame frame;
        frame.bytes.assign(bytes.begin() + static_cast<long>(start), bytes.begin() + static_cast<long>(end));
        frame.key = true;
        frames.push_back(std::move(frame));
        start = end;
    }
    return frames;
}

// Walks ADTS headers from offset 0. Each needs the 0xFFF sync bits and 7 header bytes, and its
// 13-bit frame length comes from bytes 3 to 5; bytes 0x00, 0x20, 0x00 give 0x20 << 3 = 256.
// Parsing stops at a bad sync, a length under 7, or a frame running past the end, keeping the
// frames before it. No frame is marked key.
std::vector<FakeV4L2Frame> FakeV4L2SplitAdts(const std::vector<uint8_t>& bytes)
{
    std::vector<FakeV4L2Frame> frames;
    size_t at = 0;
    while (at + 7 <= bytes.size() && bytes[at] == 0xFF && (bytes[at + 1] & 0xF0) == 0xF0) {
        const size_t length = (static_cast<size_t>(bytes[at + 3] & 3) << 11) | (static_cast<size_t>(bytes[at + 4]) << 3) |
                              (bytes[at + 5] >> 5);
        if (length < 7 || at + length > bytes.size())
            break;
        FakeV4L2Frame frame;
        frame.bytes.assign(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + length));
        frames.push_back(std::move(frame));
        at += length;
    }
    return frames;
}

// Reads the whole file as bytes; a file that cannot be opened yields an empty vector.
std::vector<uint8_t> FakeV4L2ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
