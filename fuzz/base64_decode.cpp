// Base64 decoding of arbitrary text: the decoder must stay inside the output
// it is given, refuse a short one, and agree with its own size function.
#include "Library/ContentWriter/Base64.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const uint32_t length = static_cast<uint32_t>(size);
    const uint32_t expected = Base64DecodedSize(text, length);
    if (expected > length)
        abort();

    // Exactly sized output: everything is decoded.
    std::vector<uint8_t> out(expected + 1);
    const uint32_t written = Base64DecodeToBuffer(text, length, out.data(), expected);
    if (written != expected)
        abort();

    // One byte short: refused.
    if (expected > 0 && Base64DecodeToBuffer(text, length, out.data(), expected - 1) != 0)
        abort();

    // Re-encoding the bytes gives a text that decodes to the same bytes.
    if (written > 0)
    {
        std::vector<char> encoded(Base64EncodedSize(written));
        if (Base64EncodeToBuffer(out.data(), written, encoded.data(), static_cast<uint32_t>(encoded.size())) !=
            encoded.size())
            abort();
        std::vector<uint8_t> again(written);
        if (Base64DecodeToBuffer(encoded.data(), static_cast<uint32_t>(encoded.size()), again.data(), written) !=
            written)
            abort();
        for (uint32_t i = 0; i < written; ++i)
        {
            if (again[i] != out[i])
                abort();
        }
    }
    return 0;
}
