// The field readers of transcoder-service messages over any block: the first
// byte picks a sequence of reads, the rest is the block. Every read must stay
// inside the block and every string handed out must lie in it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Engine/Transcoder/MessageParameters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t program = data[0];
    const uint8_t* block = data + 1;
    uint32_t blockSize = static_cast<uint32_t>(size - 1);
    CBufferParametersAccess r;
    r.Init(block, blockSize);
    for (int round = 0; round < 64; round++) {
        switch ((program + round) % 6) {
        case 0: {
            uint32_t offset, length;
            if (r.ReadStringRef(offset, length) && (offset > blockSize || length > blockSize - offset))
                abort();
            break;
        }
        case 1: {
            char text[32];
            if (r.ReadString(text, sizeof(text)) && text[sizeof(text) - 1] != 0 && std::memchr(text, 0, sizeof(text)) == nullptr)
                abort();
            break;
        }
        case 2: {
            const CStringParameterAccess* view = nullptr;
            if (r.GetStringAccess(view)) {
                uint32_t n = view->GetLength();
                for (uint32_t i = 0; i <= n && i < 4096; i++)
                    (void)view->CharAt(i);
                if (n < 4096) {
                    char* copy = static_cast<char*>(std::malloc(n + 1));
                    view->CopyTo(copy);
                    std::free(copy);
                }
                r.Skip(n);
            }
            break;
        }
        case 3: {
            uint64_t v;
            r.ReadU64(v);
            break;
        }
        case 4: {
            uint32_t v;
            if (r.ReadU32(v))
                r.Skip(v);
            break;
        }
        default: {
            uint16_t v;
            r.ReadU16(v);
            break;
        }
        }
        if (r.GetPosition() > blockSize)
            abort();
    }
    return 0;
}
