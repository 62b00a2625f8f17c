// Camera frame records through the camera container: open until the streams
// are known, then readDemux. Input: records, each behind a little-endian
// 16-bit length.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Library/GenericCamera/CGenericCamera.h"
#include "Library/MediaContentInfo/CStreamInfo.h"

namespace {

// Chunk allocator that makes and frees every media chunk with new and delete. It is installed for
// one input and removed at the end.
class Records : public IMediaChunkAllocator {
public:
    SMediaChunk* AllocMediaChunk() override { return new SMediaChunk(); }
    void FreeMediaChunk(SMediaChunk* chunk) override { delete chunk; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Records records;
    SetMediaChunkAllocator(&records);
    CBasicAllocator* allocator = CBasicAllocator::Create(nullptr);
    {
        CGenericCamera camera;
        camera.SetAllocators(allocator, allocator);
        camera.SetSourceOption(0);
        bool ready = false;
        size_t at = 0;
        // Each record is a two-byte little-endian length followed by that many bytes. A length
        // that runs past the input is cut to what remains: for example, 05 00 followed by three
        // bytes gives a 3-byte record. A single trailing byte is ignored.
        while (at + 2 <= size) {
            const size_t length = data[at] | static_cast<size_t>(data[at + 1]) << 8;
            at += 2;
            const size_t take = length < size - at ? length : size - at;
            // A copy of exactly the record, so that any read past it is seen.
            std::vector<uint8_t> record(data + at, data + at + take);
            at += take;
            CBuffer bytes;
            bytes.m_data = bytes.m_cursor = record.empty() ? nullptr : record.data();
            bytes.m_size = static_cast<uint32_t>(record.size());
            // Until the streams are known, records go to open. Code 1 ends the input. Code 0 needs
            // a stream table, which is released at once, and switches to readDemux. Any other code
            // tries open again with the next record.
            if (!ready) {
                CResult result = camera.open(bytes);
                if (result.m_code == 1)
                    break;
                if (result.m_code == 0) {
                    CStreamInfo* table = camera.CreateStreamInfo();
                    if (table == nullptr)
                        break;
                    table->Release();
                    ready = true;
                }
                continue;
            }
            CResult result = camera.readDemux(bytes);
            // Each demux result's buffer is released before the next record.
            result.m_buffer.Release();
        }
    }
    allocator->Release();
    SetMediaChunkAllocator(nullptr);
    return 0;
}
