// Front-end HTTP request parser: the input is fed in blocks whose sizes come
// from its first byte; every handed-out request must hold its own copy and
// path arrays of the announced sizes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Engine/Http/CHttpHandlerEngine.h"
#include "Engine/MemoryManagement/Allocators/CSmallBlocksAllocator.h"

static void Check(const SHttpRequestData* request)
{
    if (request->requestBytes == nullptr || strlen(request->requestBytes) > request->requestLength)
        abort();
    for (uint32_t i = 0; i < request->componentCount; ++i)
    {
        if (strlen(request->rawComponents[i]) != request->rawLengths[i] ||
            request->decodedLengths[i] > request->rawLengths[i])
            abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g_smallBlocksAllocator == nullptr)
        CreateSmallBlocksAllocator();
    if (size < 1)
        return 0;
    const uint32_t step = data[0] == 0 ? static_cast<uint32_t>(size) : data[0];
    std::vector<uint8_t> input(data + 1, data + size);
    CHttpHandlerEngine engine;
    engine.Init();
    size_t offset = 0;
    while (offset < input.size())
    {
        uint32_t length = static_cast<uint32_t>(input.size() - offset);
        if (length > step)
            length = step;
        bool close = false;
        SHttpRequestData* request = nullptr;
        bool more = engine.ParseData(input.data() + offset, length, close, request);
        offset += length;
        while (more)
        {
            if (request != nullptr)
                Check(request);
            if (close)
                return 0;
            more = engine.ParseData(nullptr, 0, close, request);
        }
    }
    return 0;
}
