// Media to and from a transcoder service over a socketpair. Out: a
// TranscoderMediaData header built by the request writer and the payload sent
// from its own memory behind it (writev). In: TranscoderMediaOutput messages
// read by the response reader, payloads straight into memory the owner hands
// out. The other end runs on a thread of its own. Neither path allocates per
// message; ns per message is the time per iteration, bytes_per_second counts
// payload bytes. Arg: the payload size.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "Engine/Transcoder/TranscoderResponseReader.h"

namespace {

bool WriteAll(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

void MediaDataOut(benchmark::State& state)
{
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    std::thread drain([fd = fds[1]] {
        std::vector<uint8_t> sink(1 << 16);
        while (read(fd, sink.data(), sink.size()) > 0) {
        }
    });
    std::vector<uint8_t> payload(size, 0x42);
    uint8_t message[kTranscoderMessageBufferSize];
    CMessageFixedPartWriter w;
    uint64_t t = 0;
    for (auto _ : state) {
        w.Init(message, sizeof(message));
        WriteTranscoderMediaData(w, 7, t, t, (t & 31) == 0, 0, 0, size);
        t += 40;
        iovec v[2] = {{message, w.GetLength()}, {payload.data(), size}};
        size_t left = w.GetLength() + static_cast<size_t>(size);
        int part = 0;
        while (left > 0) {
            ssize_t k = writev(fds[0], v + part, 2 - part);
            if (k <= 0) {
                state.SkipWithError("writev");
                break;
            }
            left -= static_cast<size_t>(k);
            while (part < 2 && static_cast<size_t>(k) >= v[part].iov_len) {
                k -= static_cast<ssize_t>(v[part].iov_len);
                part++;
            }
            if (part < 2) {
                v[part].iov_base = static_cast<uint8_t*>(v[part].iov_base) + k;
                v[part].iov_len -= static_cast<size_t>(k);
            }
        }
    }
    shutdown(fds[0], SHUT_WR);
    drain.join();
    close(fds[0]);
    close(fds[1]);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

// The owner's payload memory: one buffer reused, as a chunk's payload from
// the output allocator would be.
class Payloads : public ITranscoderPayloadSource {
public:
    explicit Payloads(uint32_t size) : buffer(size) {}
    uint8_t* AllocPayload(const uint8_t*, uint32_t length) override
    {
        return length <= buffer.size() ? buffer.data() : nullptr;
    }
    std::vector<uint8_t> buffer;
};

void MediaOutputIn(benchmark::State& state)
{
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    // One message as the service sends it, written over and over.
    std::vector<uint8_t> message;
    auto put = [&message](uint64_t v, int n) {
        for (int i = 0; i < n; i++)
            message.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put(TranscoderMessageMagic, 8);
    put(TranscoderMediaOutput, 4);
    put(24, 4);
    put(7, 4);
    put(40, 8);
    put(40, 8);
    put(1, 4);
    put(size, 4);
    message.resize(message.size() + size, 0x42);
    std::atomic<bool> stop{false};
    std::thread feed([&, fd = fds[1]] {
        while (!stop && WriteAll(fd, message.data(), message.size())) {
        }
    });

    CTranscoderResponseReader reader(4072, 1 << 16);
    Payloads payloads(size);
    reader.SetPayloadSource(&payloads);
    for (auto _ : state) {
        for (;;) {
            uint8_t* target;
            uint32_t want;
            reader.GetReadTarget(&target, &want);
            ssize_t k = read(fds[0], target, want);
            if (k <= 0) {
                state.SkipWithError("read");
                break;
            }
            CTranscoderResponseReader::EResult r = reader.OnRead(static_cast<uint32_t>(k));
            if (r == CTranscoderResponseReader::kMessage)
                break;
            if (r != CTranscoderResponseReader::kReadMore) {
                state.SkipWithError("reader");
                break;
            }
        }
    }
    stop = true;
    shutdown(fds[0], SHUT_RDWR);
    feed.join();
    close(fds[0]);
    close(fds[1]);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

}  // namespace

BENCHMARK(MediaDataOut)->Arg(1024)->Arg(100 * 1024)->UseRealTime();
BENCHMARK(MediaOutputIn)->Arg(1024)->Arg(100 * 1024)->UseRealTime();
