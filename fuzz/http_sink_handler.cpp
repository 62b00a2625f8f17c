// Sink request handler: the input is fed in blocks whose sizes come from its
// first byte; requests are answered at once, failed ones now and then, and
// every formed answer must be a complete header block.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/HTTP/CHTTPHandler.h"

namespace
{
// Answers every handler event true only when its name begins with 'X', and gives each buffer one
// byte more than the size it records in the CBuffer.
class Parent : public IHTTPHandlerParent
{
public:
    bool OnHandlerEvent(int32_t, const char* name) override { return name[0] == 'X'; }
    bool AllocateBuffer(uint32_t size, CBuffer& out) override
    {
        out.InitArray(TrackedNewArray(size + 1, TAVO_HERE), size);
        return true;
    }
};

// A formed answer passes only if it ends with the blank line that closes a header block. It is
// released here, so answers drained in many rounds do not build up.
void CheckResponse(CBuffer& response)
{
    if (response.m_size < 4 || memcmp(response.m_cursor + response.m_size - 4, "\r\n\r\n", 4) != 0)
        abort();
    response.Release();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte sets the block size, so 5 feeds the input five bytes at a time. A first byte
    // of 0 feeds everything in one block.
    const uint32_t step = data[0] == 0 ? static_cast<uint32_t>(size) : data[0];
    Parent parent;
    // The low bit of the same first byte picks the handler's first constructor argument, so both
    // settings are reached.
    CHTTPHandler handler(data[0] & 1, &parent);
    handler.EnableCorsHeaders(true);
    // Offset 1 skips the control byte. The loop runs while offset equals size, so one last empty
    // block is fed after the input ends.
    size_t offset = 1;
    uint32_t served = 0;
    while (offset <= size)
    {
        uint32_t length = static_cast<uint32_t>(size - offset);
        if (length > step)
            length = step;
        const uint8_t* block = length > 0 ? data + offset : nullptr;
        // An empty block still advances the offset by one, which ends the loop after that final
        // empty call.
        offset += length == 0 ? 1 : length;
        // At most 1000 rounds per block keep a handler that never stops answering from hanging the
        // run.
        for (int round = 0; round < 1000; ++round)
        {
            SHttpProcessResult result;
            handler.Process(result, block, length);
            // Later rounds feed no new bytes, so the handler only drains what it already holds.
            block = nullptr;
            length = 0;
            if (!result.response.IsEmpty())
            {
                CheckResponse(result.response);
                handler.GetCurrentRequest();
                continue;
            }
            // With neither answer nor request, a failed status ends the run and an OK status moves
            // on to the next block.
            if (result.request == nullptr)
            {
                if (result.status != HTTP_PROCESS_OK)
                    return 0;
                break;
            }
            // The path text comes back as a tracked array that is freed here.
            char* path = CHTTPHandler::GetPathText(result.request);
            TrackedDeleteArray(path, TAVO_HERE);
            for (uint32_t i = 0; i < result.request->GetComponentCount(); ++i)
                if (result.request->GetComponent(i) == nullptr)
                    abort();
            // Every third served request (3, 6, 9, …) is failed with 416; the others go on through
            // GetCurrentRequest.
            if (++served % 3 == 0)
                handler.SetRequestError(result.request, 416, "range", 7);
            else
                handler.GetCurrentRequest();
        }
    }
    return 0;
}
