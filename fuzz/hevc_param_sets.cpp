// H.265 parameter sets: the input holds an SPS, a PPS and a VPS, each behind
// a one-byte length, then an Annex B access unit. The SPS and PPS parsers,
// the hvcC writer (read back by the hvcC reader) and the tile-coverage test
// must stay inside their buffers.
#include "Library/BitstreamUtils/BitstreamUtils.h"
#include "Library/HEVC/Util/HevcParameterSets.h"
#include "Library/HEVC/Util/NalBitReader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

std::vector<uint8_t> Take(const uint8_t*& p, const uint8_t* end)
{
    if (p >= end)
        return {};
    size_t n = *p++;
    if (n > static_cast<size_t>(end - p))
        n = static_cast<size_t>(end - p);
    std::vector<uint8_t> v(p, p + n);
    p += n;
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    std::vector<uint8_t> sps = Take(p, end);
    std::vector<uint8_t> pps = Take(p, end);
    std::vector<uint8_t> vps = Take(p, end);
    std::vector<uint8_t> au(p, end);

    HevcConfig c;
    c.sps = sps.data();
    c.spsLength = static_cast<uint32_t>(sps.size());
    c.pps = pps.data();
    c.ppsLength = static_cast<uint32_t>(pps.size());
    c.vps = vps.data();
    c.vpsLength = static_cast<uint32_t>(vps.size());
    bool parsed = HevcConfigFromParameterSets(&c);

    std::vector<uint8_t> hvcC(HevcConfigSize(&c));
    if (HevcConfigWrite(&c, hvcC.data()) != hvcC.size())
        abort();
    if (hvcC.size() > 23) {
        uint32_t w, h;
        float fps;
        int32_t r = ParseH265Sps(&w, &h, &fps, hvcC.data() + 23, static_cast<uint32_t>(hvcC.size() - 23));
        if (parsed && r == 0 && (w > c.pic_width_in_luma_samples || h > c.pic_height_in_luma_samples))
            abort();
    }
    bool complete = false;
    HevcCheckTileCoverage(&c, au.data(), static_cast<uint32_t>(au.size()), &complete);

    // The bit reader over each unit of the access unit, to its end.
    const uint8_t* e = au.data() + au.size();
    const uint8_t* code = nullptr;
    const uint8_t* nal = FindStartCode(au.data(), e, &code);
    while (nal < e) {
        const uint8_t* next = FindStartCode(nal, e, &code);
        NalBitReader r;
        r.Init(NalBitReader::kHevc);
        if (r.Open(nal, static_cast<uint32_t>(code - nal)) && r.FindPayloadEnd(true)) {
            while (!r.IsAtEnd())
                r.ReadUe();
        }
        nal = next;
    }
    return 0;
}
