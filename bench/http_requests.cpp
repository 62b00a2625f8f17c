// A typical segment request through the front end's parser and through a
// sink's handler, and the 206 header a sink forms for it. The figure is the
// time per request (or per formed header).

#include <benchmark/benchmark.h>

#include <cstring>
#include <mutex>
#include <string>

#include "Engine/Http/CHttpHandlerEngine.h"
#include "Engine/MemoryManagement/Allocators/CSmallBlocksAllocator.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/HTTP/CHTTPHandler.h"

namespace {

// One ranged segment GET with eight header lines and the closing empty line; the parser and
// handler benches feed this same text on every iteration.
const std::string kRequest =
    "GET /live/cam1/chunk-stream0-00042.m4s HTTP/1.1\r\n"
    "Host: 192.168.1.10:8080\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux armv7l) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36\r\n"
    "Accept: */*\r\n"
    "Accept-Encoding: identity\r\n"
    "Range: bytes=0-65535\r\n"
    "Origin: http://192.168.1.10\r\n"
    "Referer: http://192.168.1.10/player.html\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";

// Events are declined. AllocateBuffer always points `out` at the same 1024-byte array, even for a
// larger size, and reports success only when the size fits.
class Parent : public IHTTPHandlerParent {
public:
    bool OnHandlerEvent(int32_t, const char*) override { return false; }
    bool AllocateBuffer(uint32_t size, CBuffer& out) override {
        out.InitExternal(m_storage, size, nullptr, 0);
        return size <= sizeof(m_storage);
    }

private:
    uint8_t m_storage[1024];
};

void BM_FrontEndParser(benchmark::State& state) {
    static std::once_flag once;
    // call_once creates the small-blocks allocator once per process, although the benchmark
    // function runs several times.
    std::call_once(once, [] { CreateSmallBlocksAllocator(); });
    CHttpHandlerEngine engine;
    engine.Init();
    // A mutable copy of the request, since ParseData takes a non-const pointer.
    std::string block = kRequest;
    for (auto _ : state) {
        bool close = false;
        SHttpRequestData* request = nullptr;
        // Each iteration parses the whole request as one block, then calls ParseData again with no
        // data and zero length.
        engine.ParseData(reinterpret_cast<uint8_t*>(&block[0]), static_cast<uint32_t>(block.size()), close, request);
        benchmark::DoNotOptimize(request);
        engine.ParseData(nullptr, 0, close, request);
    }
    state.SetLabel("per request");
}
BENCHMARK(BM_FrontEndParser);

void BM_SinkHandler(benchmark::State& state) {
    Parent parent;
    CHTTPHandler handler(false, &parent);
    handler.EnableCorsHeaders(true);
    for (auto _ : state) {
        SHttpProcessResult result;
        handler.Process(result, reinterpret_cast<const uint8_t*>(kRequest.data()),
                        static_cast<uint32_t>(kRequest.size()));
        benchmark::DoNotOptimize(result.request);
        // The returned request is not used.
        handler.GetCurrentRequest();
    }
    state.SetLabel("per request");
}
BENCHMARK(BM_SinkHandler);

void BM_PartialResponseHeader(benchmark::State& state) {
    Parent parent;
    CHTTPHandler handler(false, &parent);
    handler.EnableCorsHeaders(true);
    for (auto _ : state) {
        CBuffer out;
        // Forms the header for bytes 0 through 65535 of a 412345-byte body, the range the request
        // asks for.
        handler.FormPartialResponse("video/iso.segment", 0, 65535, 412345, out, false);
        benchmark::DoNotOptimize(out.m_size);
    }
    state.SetLabel("per 206 header");
}
BENCHMARK(BM_PartialResponseHeader);

}  // namespace
