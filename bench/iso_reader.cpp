// The MP4 reader on a one-hour H.264 + AAC file made at bench time (a short
// clip of ffmpeg's looped with -c copy; nothing is committed):
// - packets read with their data in decoding-time order, from the file and
//   from a copy of it in memory, beside "ffmpeg -i F -map 0 -c copy -f null -"
//   on the same file: packets per second of each and the ratio ours/ffmpeg
//   (goal >= 1);
// - the time from opening to the first packet, with large tables read
//   through windows and loaded whole, beside "ffprobe -show_entries
//   format=duration F": milliseconds and the ratio ours/ffprobe (goal <= 1);
// - one seek by time on the video track, alternately a quarter and three
//   quarters into the hour: milliseconds per seek.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Library/ContainerLibs/MMF/IO/CMemoryFileIO.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaReaderInterfaceObject.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"

using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;

namespace
{
// Wall time elapsed since `from`, in seconds, on the steady clock.
double Seconds(std::chrono::steady_clock::time_point from)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// The one-hour file, made once per run.
const std::string& HourFile()
{
    // The path is cached only after success. After a failure it stays empty, so every later call
    // runs both ffmpeg commands again.
    static std::string path;
    if (!path.empty()) return path;
    std::string clip = "/tmp/bench_iso_reader_clip.mp4";
    std::string hour = "/tmp/bench_iso_reader_hour.mp4";
    // Builds a 10 s clip with a key frame every 50 frames at 25 fps and B-frames, then loops it by
    // stream copy to 3600 s.
    std::string make = "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
                       "sine=frequency=440:sample_rate=48000 -t 10 -pix_fmt yuv420p -c:v libx264 -g 50 -bf 2 "
                       "-c:a aac -b:a 32k " + clip + " && ffmpeg -v error -y -stream_loop -1 -i " + clip +
                       " -t 3600 -c copy " + hour;
    if (system(make.c_str()) == 0) path = hour;
    return path;
}

double TimeCommand(const std::string& command)
{
    auto start = std::chrono::steady_clock::now();
    // A failing command counts as 0 s, so its total stays low and the rate checks below turn it
    // into 0.
    if (system(command.c_str()) != 0) return 0;
    return Seconds(start);
}

// Reads every packet with its data; answers the count (0 on failure).
uint64_t ReadAll(CBaseMediaReaderInterfaceObject& reader)
{
    uint64_t packets = 0;
    // The current packet is read before each move; the loop ends when MovePosition returns
    // nonzero. A failed read returns 0 and discards the count so far.
    for (uint32_t code = 0; code == 0; code = reader.MovePosition(1))
    {
        SMediaPacketInfo info{};
        if (reader.ReadPacket(&info) != 0) return 0;
        benchmark::DoNotOptimize(info.unit.data);
        reader.ReleasePacket(&info);
        ++packets;
    }
    return packets;
}

// Succeeds only when Open and StartReading both return 0; the results of SetTrackReadingParams are
// ignored. Every track gets its own index in the params. largeTables comes from the benchmark
// argument.
bool Start(CBaseMediaReaderInterfaceObject& reader, const std::string& path, uint32_t largeTables)
{
    CBasicStreamsInfo streams;
    // The stream list is reset before Open fills it.
    streams.Reset();
    if (reader.Open(path.c_str(), 2, 1, &streams, nullptr) != 0) return false;
    for (uint32_t t = 0; t < reader.GetReader()->GetTrackCount(); ++t)
    {
        STrackReadingParams params{1000, t, 0, nullptr, nullptr, nullptr};
        reader.SetTrackReadingParams(t, &params);
    }
    return reader.StartReading(largeTables, 1) == 0;
}

// Sample tables of a file held in memory: each table copied into a block of
// its own on first request.
class CMemoryTables : public CProviderOfTableAccessObject, public CErrorReporting
{
public:
    // Holds a reference only, so the vector must outlive this object; in the bench, `bytes`
    // outlives each `tables`.
    explicit CMemoryTables(const std::vector<uint8_t>& file) : m_file(file) {}
    ~CMemoryTables() override
    {
        for (uint8_t* block : m_blocks) free(block);
    }
    void SetError(uint32_t, uint32_t) override {}
    // A zero size succeeds with no reader, and a range past the file's end fails. Otherwise the
    // table is copied into a new block after `front` spare bytes; for a 4000-byte table the block
    // is 4000 + front bytes long, with the data at offset front.
    bool GetTableReader(uint32_t, EBaseMediaTableId, uint64_t offset, uint32_t size, IO::CFileIO** out) override
    {
        *out = nullptr;
        if (size == 0) return true;
        if (offset + size > m_file.size()) return false;
        const uint32_t front = IO::CMemoryFileIO::GetMinimumBufferSize();
        uint8_t* block = static_cast<uint8_t*>(malloc(size + front));
        memcpy(block + front, m_file.data() + offset, size);
        // Blocks are freed only by the destructor, so every request adds one for the life of the
        // object.
        m_blocks.push_back(block);
        *out = MMF_NEW(IO::CMemoryFileIO, 0, block, size + front, this);
        return *out != nullptr;
    }
    bool GetEnumeratorTableReader(uint32_t track, EBaseMediaTableId id, uint64_t offset, uint32_t size,
                                  IO::CFileIO** out) override
    {
        // Enumerator tables are served the same way as plain tables.
        return GetTableReader(track, id, offset, size, out);
    }

private:
    const std::vector<uint8_t>& m_file;
    std::vector<uint8_t*> m_blocks;
};

void BM_ReadPacketsInTimeOrder(benchmark::State& state)
{
    const std::string& path = HourFile();
    if (path.empty() || MMFApiInitialize() != 0)
    {
        state.SkipWithError("no one-hour file (ffmpeg with libx264 is needed)");
        return;
    }
    // The same file in memory.
    std::vector<uint8_t> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (f != nullptr)
    {
        fseek(f, 0, SEEK_END);
        bytes.resize(static_cast<size_t>(ftell(f)));
        fseek(f, 0, SEEK_SET);
        // A short read empties the buffer; if fopen fails, the buffer stays empty as well.
        if (fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
        fclose(f);
    }
    double ours = 0, memory = 0, ffmpeg = 0;
    uint64_t packets = 0, memoryPackets = 0;
    for (auto _ : state)
    {
        auto start = std::chrono::steady_clock::now();
        {
            CBaseMediaReaderInterfaceObject reader;
            if (!Start(reader, path, 1))
            {
                state.SkipWithError("open failed");
                break;
            }
            // Each run overwrites the count. The rates below multiply this last count by the
            // number of runs, since every run reads the same file.
            packets = ReadAll(reader);
        }
        // Measured after the block closes, so the reader's destruction is included in the time.
        ours += Seconds(start);

        start = std::chrono::steady_clock::now();
        {
            CMemoryTables tables(bytes);
            CBasicAllocator allocator(0, &tables);
            // Two separate in-memory copies: one for parsing the boxes and one that packet data is
            // read from.
            IO::CMemoryFileIO parsing(1u << 20, &allocator, &tables);
            parsing.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
            IO::CMemoryFileIO packetsIo(1u << 20, &allocator, &tables);
            packetsIo.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
            start = std::chrono::steady_clock::now();  // the copies are not the reader's work
            parsing.SetPosition(0);
            CBaseMediaReaderFormatObjectFileContext context;
            CBaseMediaReaderFormatObject reader(context, READER_KIND_ALL, 1, tables);
            memoryPackets = 0;
            // Failures on the in-memory path do not stop the bench; they leave memoryPackets
            // lower.
            if (reader.Initialize(nullptr) && reader.LoadFromFileIO(&parsing, &tables))
            {
                for (uint32_t t = 0; t < reader.GetTrackCount(); ++t)
                {
                    SBaseMediaReadingParams params{1000, 0, nullptr, nullptr, nullptr};
                    reader.SetTrackReadingParams(t, &params);
                }
                if (reader.StartReading(ORDER_BY_DECODING_TIME, &packetsIo))
                {
                    // Reads the current packet before each move. The loop ends on a failed read or
                    // when MovePosition returns false.
                    do
                    {
                        SMediaPacketInfo info{};
                        if (!reader.ReadPacket(&info)) break;
                        benchmark::DoNotOptimize(info.unit.data);
                        reader.ReleasePacket(&info);
                        ++memoryPackets;
                    } while (reader.MovePosition(1));
                }
            }
            memory += Seconds(start);
        }

        // ffmpeg is timed every iteration too, on the same file path.
        ffmpeg += TimeCommand("ffmpeg -v error -i " + path + " -map 0 -c copy -f null - ");
    }
    double runs = static_cast<double>(state.iterations());
    // For example, 250000 packets over 3 runs in 6 s total gives 125000 packets per second. The
    // ffmpeg rate divides our packet count by ffmpeg's time.
    double rate = ours > 0 ? static_cast<double>(packets) * runs / ours : 0;
    double memoryRate = memory > 0 ? static_cast<double>(memoryPackets) * runs / memory : 0;
    double ffmpegRate = ffmpeg > 0 ? static_cast<double>(packets) * runs / ffmpeg : 0;
    state.counters["packets"] = static_cast<double>(packets);
    state.counters["packets_per_s"] = rate;
    state.counters["memory_packets_per_s"] = memoryRate;
    state.counters["ffmpeg_packets_per_s"] = ffmpegRate;
    state.counters["ratio"] = ffmpegRate > 0 ? rate / ffmpegRate : 0;
    state.counters["memory_ratio"] = ffmpegRate > 0 ? memoryRate / ffmpegRate : 0;
    MMFApiDeinitialize();
}
BENCHMARK(BM_ReadPacketsInTimeOrder)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OpenToFirstPacket(benchmark::State& state)
{
    // The value 1 or 0, from the registered arguments, goes straight to StartReading.
    const uint32_t largeTables = static_cast<uint32_t>(state.range(0));
    const std::string& path = HourFile();
    if (path.empty() || MMFApiInitialize() != 0)
    {
        state.SkipWithError("no one-hour file (ffmpeg with libx264 is needed)");
        return;
    }
    double ours = 0, ffprobe = 0;
    for (auto _ : state)
    {
        auto start = std::chrono::steady_clock::now();
        {
            CBaseMediaReaderInterfaceObject reader;
            SMediaPacketInfo info{};
            // A failure to open or to read the first packet ends the bench.
            if (!Start(reader, path, largeTables) || reader.ReadPacket(&info) != 0)
            {
                state.SkipWithError("open failed");
                break;
            }
            reader.ReleasePacket(&info);
        }
        // The time includes the reader's teardown, since the scope closes first.
        ours += Seconds(start);
        ffprobe += TimeCommand("ffprobe -v error -show_entries format=duration " + path + " > /dev/null");
    }
    double runs = static_cast<double>(state.iterations());
    // Per-run averages, in milliseconds.
    state.counters["open_ms"] = ours * 1000 / runs;
    state.counters["ffprobe_ms"] = ffprobe * 1000 / runs;
    state.counters["ratio"] = ffprobe > 0 ? ours / ffprobe : 0;
    MMFApiDeinitialize();
}
BENCHMARK(BM_OpenToFirstPacket)->Arg(1)->Arg(0)->ArgName("large_tables")->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SeekAcrossTheHour(benchmark::State& state)
{
    const std::string& path = HourFile();
    if (path.empty() || MMFApiInitialize() != 0)
    {
        state.SkipWithError("no one-hour file (ffmpeg with libx264 is needed)");
        return;
    }
    {
        // The reader is opened once, outside the loop, so only the seeks are timed.
        CBaseMediaReaderInterfaceObject reader;
        if (!Start(reader, path, static_cast<uint32_t>(state.range(0))))
        {
            state.SkipWithError("open failed");
            return;
        }
        // A quarter and three quarters of the 3600000 ms hour. i++ & 1 alternates between them:
        // even calls seek to 900000 and odd calls to 2700000.
        uint64_t times[2] = {900000, 2700000};  // ms
        uint32_t i = 0;
        for (auto _ : state)
        {
            if (reader.SeekToTime(0, times[i++ & 1], 4) != 0)
            {
                state.SkipWithError("seek failed");
                break;
            }
        }
    }
    // Runs after the reader's scope has closed, so the reader is destroyed before
    // deinitialization.
    MMFApiDeinitialize();
}
BENCHMARK(BM_SeekAcrossTheHour)->Arg(1)->Arg(0)->ArgName("large_tables")->Unit(benchmark::kMillisecond)->Iterations(20);
} // namespace
