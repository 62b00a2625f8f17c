// Stand-in host mode that reads a live stream's packets: when the stream
// named by TAVO_HOST_READ_PACKETS ("application/stream") is published, a
// thread of the host pulls TAVO_HOST_READ_PACKETS_COUNT packets (10 when
// unset) with GetStreamPacket, each into a destination of its own, and logs
// one line per packet:
//   packet fd:<fd> track:<t> key:<0|1> length:<bytes> pts:<ms> dts:<ms>
// and at the end "packets fd:<fd> read:<n> last:<code>". A stream whose
// tracks are not known yet (-5) is asked again for up to 5 s. The export is a weak
// reference: without it nothing is read.
#include <pthread.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Engine/API/Exports/TavoApi.h"

extern "C" int GetStreamPacket(int64_t fd, SStreamPacket* packet, int32_t waitMs, int32_t keep,
                               StreamPacketCallback callback, int32_t user) __attribute__((weak));

typedef void (*HostLogFunction)(const char* format, ...);

namespace {

const int32_t kWaitMs = 3000;
const int kStartAttempts = 50;
const size_t kDestinationBytes = 4u << 20;

struct SReaderJob {
    int64_t fd;
    int count;
    HostLogFunction log;
};

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
std::vector<uint8_t>* g_destination = nullptr;  // used by one reader thread at a time
pthread_t g_thread;
bool g_running = false;

int32_t GiveDestination(SStreamPacket* packet, int32_t, int32_t length, int32_t)
{
    if (static_cast<size_t>(length) > g_destination->size())
        return -1;
    packet->destination = g_destination->data();
    packet->length = length;
    return 0;
}

void* ReadPackets(void* argument)
{
    SReaderJob* job = static_cast<SReaderJob*>(argument);
    std::vector<uint8_t> destination(kDestinationBytes);
    g_destination = &destination;
    int read = 0;
    int code = 0;
    int attempts = 0;
    while (read < job->count) {
        SStreamPacket packet;
        memset(&packet, 0, sizeof(packet));
        code = GetStreamPacket(job->fd, &packet, kWaitMs, 0, &GiveDestination, 0);
        // Until the publisher has described its tracks the stream has no
        // reader (-5): ask again for a while.
        if (code == -5 && read == 0 && ++attempts < kStartAttempts) {
            usleep(100000);
            continue;
        }
        if (code != 0)
            break;
        read++;
        job->log("packet fd:%" PRId64 " track:%d key:%d length:%d pts:%" PRId64 " dts:%" PRId64, job->fd,
                 (int)packet.track, (int)packet.key, (int)packet.length, packet.presentationMs, packet.decodeMs);
    }
    job->log("packets fd:%" PRId64 " read:%d last:%d", job->fd, read, code);
    g_destination = nullptr;
    delete job;
    return nullptr;
}

}  // namespace

// Called from onPublish: starts the reader when the stream is the one asked
// for and no reader runs.
void HostPacketReaderOnPublish(int64_t fd, const char* app, const char* stream, HostLogFunction log)
{
    const char* wanted = getenv("TAVO_HOST_READ_PACKETS");
    if (wanted == nullptr || app == nullptr || stream == nullptr || GetStreamPacket == nullptr)
        return;
    if (std::string(app) + "/" + stream != wanted)
        return;
    const char* countText = getenv("TAVO_HOST_READ_PACKETS_COUNT");
    SReaderJob* job = new SReaderJob{fd, countText != nullptr ? atoi(countText) : 10, log};
    pthread_mutex_lock(&g_mutex);
    if (g_running) {
        pthread_join(g_thread, nullptr);
        g_running = false;
    }
    g_running = pthread_create(&g_thread, nullptr, &ReadPackets, job) == 0;
    if (!g_running)
        delete job;
    pthread_mutex_unlock(&g_mutex);
}

// Called from onStop: the reader has ended or ends with the stream.
void HostPacketReaderStop()
{
    pthread_mutex_lock(&g_mutex);
    if (g_running)
        pthread_join(g_thread, nullptr);
    g_running = false;
    pthread_mutex_unlock(&g_mutex);
}
