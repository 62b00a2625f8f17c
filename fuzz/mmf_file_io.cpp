// A script of file operations (write, read, seek, skip, flush, set size,
// bypass, read direction) run on a buffered object with a small buffer over
// an in-memory file and on a plain in-memory file. Both must give the same
// answers, positions, sizes and bytes; the first failure, alike in both,
// ends the script, after which the buffered data must still reach its file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Library/ContainerLibs/MMF/IO/CFileBufferIOObject.h"
#include "Library/ContainerLibs/MMF/IO/CMemoryFileIO.h"

using namespace MMF;
using namespace MMF::IO;

namespace
{
struct SScript
{
    const uint8_t* data;
    size_t size;
    size_t at;
    uint32_t Byte() { return at < size ? data[at++] : 0; }
    uint32_t Word() { return Byte() | (Byte() << 8); }
    bool Done() const { return at >= size; }
};

void Check(bool condition)
{
    if (!condition) abort();
}

uint32_t Code(CFileIO& file)
{
    uint32_t code = 0;
    file.GetLastError(&code, nullptr);
    return code;
}

// A place in the file or up to 63 bytes past its end.
uint64_t NearTheEnd(CMemoryFileIO& file, uint32_t word)
{
    uint64_t size = 0;
    file.GetSize(size);
    return word % (size + 64);
}

std::vector<uint8_t> Content(CMemoryFileIO& file)
{
    uint64_t size = 0, position = 0;
    Check(file.GetPosition(position) && file.GetSize(size));
    std::vector<uint8_t> bytes(size);
    Check(file.SetPosition(0));
    if (size != 0) Check(file.Read(bytes.data(), static_cast<uint32_t>(size)));
    Check(file.SetPosition(position));
    return bytes;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SScript script{data, size, 0};
    CBasicAllocator allocator(0, nullptr);
    uint32_t setup = script.Byte();
    uint32_t bufferSize = 512 * (1 + setup % 4);
    uint32_t align = (setup & 0x10) ? 512 : 256;
    uint32_t blockSize = 1 + script.Byte() % 700;

    CMemoryFileIO reference(blockSize, &allocator, nullptr);
    CMemoryFileIO* inner = new (MMFAllocObject(sizeof(CMemoryFileIO), 0, __FILE__, __LINE__))
        CMemoryFileIO(1 + (blockSize * 7) % 900, &allocator, nullptr);
    CFileBufferIOObject buffered(nullptr, bufferSize, &allocator, align, false, nullptr, inner);
    Check(buffered.EnsureBuffer());
    Check(buffered.SetBypass(false));

    std::vector<uint8_t> a, b;
    uint32_t step = 0;
    while (!script.Done())
    {
        uint32_t op = script.Byte() % 8;
        bool ra = true, rb = true;
        ++step;
        switch (op)
        {
        case 0: {
            uint32_t length = script.Word() % 5000;
            a.resize(length);
            for (uint32_t i = 0; i < length; ++i) a[i] = static_cast<uint8_t>(step * 31 + i);
            ra = buffered.Write(a.data(), length);
            rb = reference.Write(a.data(), length);
            break;
        }
        case 1: {
            uint32_t length = script.Word() % 5000;
            a.assign(length, 0xEE);
            b.assign(length, 0xDD);
            ra = buffered.Read(a.data(), length);
            rb = reference.Read(b.data(), length);
            if (ra && rb) Check(a == b);
            break;
        }
        case 2: {
            uint64_t target = NearTheEnd(reference, script.Word());
            ra = buffered.SetPosition(target);
            rb = reference.SetPosition(target);
            break;
        }
        case 3: {
            int64_t distance = static_cast<int16_t>(script.Word());
            ra = buffered.Skip(distance);
            rb = reference.Skip(distance);
            break;
        }
        case 4:
            ra = buffered.Flush();
            rb = reference.Flush();
            break;
        case 5: {
            uint64_t target = NearTheEnd(reference, script.Word());
            ra = buffered.SetSize(target);
            rb = reference.SetSize(target);
            break;
        }
        case 6:
            ra = buffered.SetBypass((script.Byte() & 1) != 0);
            break;
        default:
            buffered.SetForwardReading((script.Byte() & 1) != 0);
            break;
        }
        Check(ra == rb);
        if (!ra)
        {
            Check(Code(buffered) == Code(reference));
            break;
        }
        uint64_t pa = 0, pb = 0, sa = 0, sb = 0;
        Check(buffered.GetPosition(pa) && reference.GetPosition(pb) && pa == pb);
        Check(buffered.GetSize(sa) && reference.GetSize(sb) && sa == sb);
    }

    // Whatever ended the script, the written bytes reach the inner file.
    buffered.ClearError();
    inner->ClearError();
    Check(buffered.SetBypass(true));
    reference.ClearError();
    Check(Content(*inner) == Content(reference));
    return 0;
}
