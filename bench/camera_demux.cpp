// The camera path per frame over the fake V4L2 device: ReadFrame copying a
// captured H.264 frame into its record (with the time-stamp SEI), and
// readDemux converting the record into one length-prefixed chunk. Frames of
// 50 KB and 1 MB; ns per frame and bytes/s. Each stage copies the frame once.
#include <benchmark/benchmark.h>

#include <vector>

#include "Engine/Linux/FileIO/CV4L2Device.h"
#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Library/GenericCamera/CGenericCamera.h"
#include "Library/MediaContentInfo/CStreamInfo.h"
#include "tests/Engine/Linux/FileIO/FakeV4L2Device.cpp"

namespace {

// Builds a frame of exactly size bytes: the 28 fixed start bytes, then filler values from 0x10 to
// 0xD7 cycling with the position (the first filler byte, at position 28, is 0x2C). A size under 28
// still returns the 28 fixed bytes.
std::vector<uint8_t> Frame(size_t size)
{
    std::vector<uint8_t> frame = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xD9,
                                  0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x65};
    while (frame.size() < size)
        frame.push_back(static_cast<uint8_t>(0x10 + frame.size() % 200));
    return frame;
}

// Registers one key frame on a looping fake device, so every read returns the same frame; success
// is a non-negative result from Open.
bool OpenFake(CV4L2Device& device, size_t size)
{
    FakeV4L2Install();
    FakeV4L2Config config;
    FakeV4L2Frame frame;
    frame.bytes = Frame(size);
    frame.key = true;
    config.frames.push_back(frame);
    config.loop = true;
    FakeV4L2Add("/fake/bench", config);
    return device.Open("/fake/bench", kCameraKindVideo, nullptr, false) >= 0;
}

void BM_ReadFrame(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    CV4L2Device device;
    if (!OpenFake(device, size)) {
        state.SkipWithError("fake device did not open");
        return;
    }
    // The buffer leaves kVideoOverhead bytes beyond the frame for what ReadFrame adds to the
    // record.
    std::vector<uint8_t> out(size + CV4L2Device::kVideoOverhead);
    for (auto _ : state) {
        int32_t n = 0;
        // A result of 0 is read again until a frame arrives, so each iteration times one delivered
        // frame; a negative result also ends the wait.
        while (n == 0)
            n = device.ReadFrame(out.data(), static_cast<uint32_t>(out.size()));
        benchmark::DoNotOptimize(n);
    }
    device.Close();
    FakeV4L2Uninstall();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ReadFrame)->Arg(50000)->Arg(1 << 20);

// Every allocation returns the same single record, and a free resets it, so chunk records need no
// allocation but only one chunk may be live at a time.
class Records : public IMediaChunkAllocator {
public:
    SMediaChunk* AllocMediaChunk() override { return &m_record; }
    void FreeMediaChunk(SMediaChunk* chunk) override { *chunk = SMediaChunk(); }
    SMediaChunk m_record = SMediaChunk();
};

void BM_ReadDemux(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    CV4L2Device device;
    if (!OpenFake(device, size)) {
        state.SkipWithError("fake device did not open");
        return;
    }
    // One frame is captured before timing and the device closed, so the timed loop demuxes that
    // same record without the fake device.
    std::vector<uint8_t> record(size + CV4L2Device::kVideoOverhead);
    int32_t n = 0;
    while (n == 0)
        n = device.ReadFrame(record.data(), static_cast<uint32_t>(record.size()));
    device.Close();
    FakeV4L2Uninstall();
    // Trims the record to the n bytes ReadFrame wrote.
    record.resize(static_cast<size_t>(n));
    // Sets the record's flags so the camera takes it as a video key frame.
    CameraRecordPutU32(record.data(), kCameraRecordFlags, kCameraFlagHasVideo | kCameraFlagKeyFrame);
    Records records;
    SetMediaChunkAllocator(&records);
    CBasicAllocator* allocator = CBasicAllocator::Create(nullptr);
    {
        CGenericCamera camera;
        camera.SetAllocators(allocator, allocator);
        camera.SetSourceOption(0);
        CBuffer bytes;
        bytes.m_data = bytes.m_cursor = record.data();
        bytes.m_size = static_cast<uint32_t>(record.size());
        // open is given a copy, so bytes still starts at the record for every timed readDemux.
        CBuffer first = bytes;
        if (camera.open(first).m_code != 0) {
            state.SkipWithError("camera did not open");
        } else {
            CStreamInfo* table = camera.CreateStreamInfo();
            if (table != nullptr)
                table->Release();
            for (auto _ : state) {
                CResult result = camera.readDemux(bytes);
                // Releasing each result's buffer lets the single record be handed out again on the
                // next call.
                result.m_buffer.Release();
            }
        }
    }
    // Runs after the camera's scope has ended; the chunk allocator is then detached, since records
    // lives in this function.
    allocator->Release();
    SetMediaChunkAllocator(nullptr);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ReadDemux)->Arg(50000)->Arg(1 << 20);

}  // namespace
