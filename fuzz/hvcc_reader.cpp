// The arrays of an hvcC record read for the picture size, and H.265 Annex B
// to length-prefixed conversion, over arbitrary bytes.
#include "Library/BitstreamUtils/BitstreamUtils.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> arrays(data, data + size);
    uint32_t w = 0, h = 0;
    float fps = 0;
    if (ParseH265Sps(&w, &h, &fps, arrays.data(), static_cast<uint32_t>(arrays.size())) == 0 && fps != 30.0f)
        abort();
    std::vector<uint8_t> out(size + size / 3 + 8);
    int32_t n = H265AnnexBToLengthPrefixed(arrays.data(), static_cast<uint32_t>(arrays.size()), out.data(),
                                           static_cast<uint32_t>(out.size()));
    if (n > static_cast<int32_t>(out.size()))
        abort();
    return 0;
}
