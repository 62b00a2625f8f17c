// A custom source with a video and an audio track on a running server: the
// host thread hands over one packet of each track per iteration and waits
// until the merge has delivered them to a linked consumer. Figures: time per
// packet from SendPacketToCustomSource to delivery ("per_packet", seconds
// with an SI prefix) and bytes copied per packet on the way
// ("bytes_copied_per_packet", which must be 0: the consumer must receive the
// host's own memory).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Server/CServer.h"
#include "Engine/StreamIO/CStreamIO.h"

namespace {

const uint32_t kPacketSize = 1200;
const uint32_t kPoolPackets = 256;
const uint8_t kAvcRecord[] = {1, 66, 0xC0, 30, 0xFF, 0xE1, 0, 4, 0x67, 66, 0xC0, 30, 1, 0, 4, 0x68, 0xCE, 0x38, 0x80};
const uint8_t kAacConfig[] = {0x12, 0x10};

// The host's packet memory: one block, handed out in turn.
uint8_t g_pool[kPoolPackets * kPacketSize];
std::atomic<uint64_t> g_freed{0};

void FreePacket(void*, void*)
{
    g_freed.fetch_add(1, std::memory_order_relaxed);
}

// A consumer that takes its chunks on its worker and counts them, and the
// bytes of those whose data is not the host's.
class CCountingConsumer : public CStreamIO {
public:
    explicit CCountingConsumer(CServer* server) : CStreamIO(server) {}
    CResult OnEvent(int eventKind, const SEventData*) override
    {
        if (eventKind == RUNNABLE_EVENT_CLOSE || eventKind == RUNNABLE_EVENT_END) {
            RunCloseSteps();
            return CResult();
        }
        while (SMediaChunk* chunk = PopInputChunk()) {
            const uint8_t* data = chunk->m_buffer.m_cursor;
            if (data < g_pool || data >= g_pool + sizeof(g_pool))
                m_copied.fetch_add(chunk->m_buffer.m_size, std::memory_order_relaxed);
            ReleaseChunk(chunk);
            m_delivered.fetch_add(1, std::memory_order_release);
        }
        return CResult();
    }
    std::atomic<uint64_t> m_delivered{0};
    std::atomic<uint64_t> m_copied{0};
};

int FreeTcpPort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

void BM_CustomSourceTwoTracks(benchmark::State& state)
{
    char pattern[] = "/tmp/tavo_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string dir = pattern;
    {
        std::ofstream out(dir + "/tavo-streamer.conf");
        out << "port: " << FreeTcpPort() << "\ncliUdpCommandPort: 47321\ncliUdpReplyPort: 47322\n"
            << "accessLog: " << dir << "/access.log\nerrorLog: " << dir << "/error.log\n"
            << "vodRootPath: " << dir << "/\nrecRootPath: " << dir << "/\ndownloadRootPath: " << dir << "/\n"
            << "tempRootPath: " << dir << "/\nappConfigPath: " << dir << "/\n"
            << "sourceInactiveTimeoutMs: 0\n";
    }
    CServer* server = new CServer();
    g_server = server;
    server->SetConfigPath((dir + "/tavo-streamer.conf").c_str());
    if (server->Init() != 0 || server->Start() != 0) {
        state.SkipWithError("server did not start");
        delete server;
        return;
    }
    std::thread loop([server] { server->Run(); });

    SCustomSourceTrack tracks[2] = {
        {CUSTOM_TRACK_VIDEO, 1, 0, kAvcRecord, sizeof(kAvcRecord), 320, 240, 25.0f},
        {CUSTOM_TRACK_AUDIO, 100, 0, kAacConfig, sizeof(kAacConfig), 44100, 1, 0.0f},
    };
    SCustomSourceParams params = {"live", "bench", 2, tracks, 1, &FreePacket, nullptr};
    int32_t fd = -1;
    CCountingConsumer* consumer = nullptr;
    if (server->CreateCustomSource(&fd, &params) == 0) {
        SServerStreamInfo* record = server->FindByName("live", "bench");
        CMediaStream* stream = nullptr;
        if (record != nullptr) {
            record->Lock();
            stream = record->stream;
            if (stream != nullptr)
                stream->AddRef();
            record->Unlock();
            record->Release();
        }
        if (stream != nullptr) {
            consumer = TrackedConstruct<CCountingConsumer>(TAVO_HERE, server);
            consumer->AttachToStream(stream, STREAM_IO_OUTPUT);
            stream->AddSinkLocked(consumer);
            stream->Release();
        }
    }
    if (consumer == nullptr) {
        state.SkipWithError("no custom source");
    } else {
        uint64_t sent = 0;
        int64_t time = 0;
        uint32_t slot = 0;
        for (auto _ : state) {
            for (int32_t track = 0; track < 2; track++) {
                SCustomSourcePacket packet = {track, 1, time, time, g_pool + slot * kPacketSize,
                                              static_cast<int32_t>(kPacketSize), {0, 0}};
                slot = (slot + 1) % kPoolPackets;
                server->SendPacketToCustomSource(fd, &packet);
                sent++;
            }
            time += 40;
            // The newest audio packet waits in the merge for the next video one.
            while (consumer->m_delivered.load(std::memory_order_acquire) + 1 < sent)
                std::this_thread::yield();
        }
        state.counters["per_packet"] = benchmark::Counter(static_cast<double>(sent),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
        state.counters["bytes_copied_per_packet"] =
            benchmark::Counter(static_cast<double>(consumer->m_copied.load()) / static_cast<double>(sent ? sent : 1));
        consumer->Schedule(RUNNABLE_EVENT_END, nullptr);
        while (consumer->GetRefCount() != 1)
            std::this_thread::yield();
        consumer->Release();
    }
    server->RequestStop();
    loop.join();
    delete server;
    g_server = nullptr;
    system(("rm -rf '" + dir + "'").c_str());
}

BENCHMARK(BM_CustomSourceTwoTracks)->UseRealTime();

}  // namespace
