// A recording's write path: per packet a 4-byte length and its payload (video
// 5-60 KB, audio 300 B, two audio packets per video packet) through a 64 KiB
// buffered POSIX file, beside the peer that copies the same bytes into a
// 64 KiB buffer of its own and hands it to write(2) whenever it is full.
// Both run in the same iteration on the same temporary file; the counters
// are ms per MiB of each, their ratio (goal <= 1.2) and the buffered file's
// write calls per MiB (16 at 64 KiB). A second benchmark gives the cost of
// one 4-byte append to an in-memory file (the sample tables' hot path).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "Library/ContainerLibs/MMF/IO/CFileBufferIOObject.h"
#include "Library/ContainerLibs/MMF/IO/CFsFileIO.h"
#include "Library/ContainerLibs/MMF/IO/CMemoryFileIO.h"

using namespace MMF;
using namespace MMF::IO;

namespace
{
const uint32_t kBufferSize = 65536;

class CCountingFsFile : public CFsFileIO
{
public:
    CCountingFsFile() : CFsFileIO(nullptr) {}
    bool Write(const void* data, uint32_t length) override
    {
        ++m_writes;
        return CFsFileIO::Write(data, length);
    }
    uint64_t m_writes = 0;
};

// Packet sizes of about 8 MiB of stream, the same every run.
std::vector<uint32_t> Packets()
{
    std::vector<uint32_t> sizes;
    uint32_t seed = 12345;
    uint64_t total = 0;
    while (total < (8u << 20))
    {
        seed = seed * 1103515245u + 12345u;
        uint32_t video = 5000 + (seed >> 8) % 55000;
        sizes.push_back(video);
        sizes.push_back(300);
        sizes.push_back(300);
        total += video + 600 + 12;
    }
    return sizes;
}

double Seconds(std::chrono::steady_clock::time_point from)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

void BM_RecordingWrite(benchmark::State& state)
{
    char path[] = "/tmp/bench_mmf_file_io_XXXXXX";
    int tmp = mkstemp(path);
    if (tmp < 0)
    {
        state.SkipWithError("no temporary file");
        return;
    }
    close(tmp);
    std::vector<uint32_t> packets = Packets();
    std::vector<uint8_t> payload(60000, 0x5A);
    uint64_t bytes = 0;
    for (uint32_t size : packets) bytes += 4 + size;
    double mib = static_cast<double>(bytes) / (1 << 20);

    CBasicAllocator allocator(0, nullptr);
    std::vector<uint8_t> peerBuffer(kBufferSize);
    double ours = 0, peer = 0;
    uint64_t writes = 0;
    for (auto _ : state)
    {
        // The library's path.
        CCountingFsFile* fs = new (MMFAllocObject(sizeof(CCountingFsFile), 0, __FILE__, __LINE__)) CCountingFsFile();
        fs->SetFileName(path, 0);
        CFileBufferIOObject file(nullptr, kBufferSize, &allocator, 512, false, nullptr, fs);
        auto start = std::chrono::steady_clock::now();
        if (!file.EnsureBuffer() || !fs->SetAccessType(FILE_ACCESS_READ_WRITE_NEW) || !file.SetBypass(false))
        {
            state.SkipWithError("open failed");
            break;
        }
        for (uint32_t size : packets)
        {
            file.WriteUInt32BE(size);
            file.Write(payload.data(), size);
        }
        file.SetBypass(true);
        ours += Seconds(start);
        writes += fs->m_writes;
        file.Close();

        // The peer: the same bytes through write(2) in 64 KiB calls.
        start = std::chrono::steady_clock::now();
        int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
        uint32_t used = 0;
        auto put = [&](const uint8_t* data, uint32_t length) {
            while (length > 0)
            {
                uint32_t n = kBufferSize - used < length ? kBufferSize - used : length;
                memcpy(peerBuffer.data() + used, data, n);
                used += n;
                data += n;
                length -= n;
                if (used == kBufferSize)
                {
                    if (write(fd, peerBuffer.data(), used) != static_cast<ssize_t>(used)) abort();
                    used = 0;
                }
            }
        };
        for (uint32_t size : packets)
        {
            uint8_t length[4] = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
            put(length, 4);
            put(payload.data(), size);
        }
        if (used != 0 && write(fd, peerBuffer.data(), used) != static_cast<ssize_t>(used)) abort();
        peer += Seconds(start);
        fsync(fd);
        close(fd);
    }
    unlink(path);
    double runs = static_cast<double>(state.iterations());
    state.counters["ms_per_MiB"] = ours * 1000 / (runs * mib);
    state.counters["write2_ms_per_MiB"] = peer * 1000 / (runs * mib);
    state.counters["ratio"] = peer > 0 ? ours / peer : 0;
    state.counters["write_calls_per_MiB"] = static_cast<double>(writes) / (runs * mib);
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_RecordingWrite)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_MemoryFileAppend32(benchmark::State& state)
{
    CBasicAllocator allocator(0, nullptr);
    CMemoryFileIO file(4096, &allocator, nullptr);
    uint32_t value = 0;
    uint32_t count = 0;
    for (auto _ : state)
    {
        file.WriteUInt32BE(++value);
        if (++count == (1u << 20))  // a table of 4 MiB, then a fresh one
        {
            state.PauseTiming();
            file.Close();
            count = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemoryFileAppend32);
} // namespace
