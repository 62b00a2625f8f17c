#pragma once
// Builders of small H.265 streams for tests: an SPS and a PPS (with tiles),
// slice segments at CTB addresses, and access units of NAL units.
#include <vector>

#include "Library/BitstreamUtils/BitstreamTestHelpers.h"

namespace hevctest {

using bstest::Bytes;
using bstest::MakeNal;
using bstest::RbspBuilder;

struct SpsParams
{
    uint32_t width = 1920;
    uint32_t height = 1080;
    uint32_t log2MinCbMinus3 = 0;
    uint32_t log2DiffCb = 3;
    uint32_t maxDecPicBufferingMinus1 = 4;
    uint32_t interSets = 0;        // sets predicted from the previous one, each one entry longer
    uint32_t firstSetNegatives = 1;
    uint32_t declaredSets = 0;     // num_short_term_ref_pic_sets when not 1 + interSets
    bool vui = true;
};

inline Bytes BuildSps(const SpsParams& p)
{
    RbspBuilder b;
    b.U(0, 4).U(0, 3).U(1, 1);                                 // vps id, sub-layers, nesting
    b.U(0, 2).U(0, 1).U(1, 5).U(0x60000000, 32).U(0x9000, 16).U(0, 32).U(93, 8);
    b.Ue(0).Ue(1).Ue(p.width).Ue(p.height).U(0, 1);            // 4:2:0, no conformance window
    b.Ue(0).Ue(0).Ue(4);                                       // bit depths, poc lsb
    b.U(1, 1).Ue(p.maxDecPicBufferingMinus1).Ue(0).Ue(0);      // ordering info
    b.Ue(p.log2MinCbMinus3).Ue(p.log2DiffCb).Ue(0).Ue(3).Ue(0).Ue(0);
    b.U(0, 1).U(0, 1).U(1, 1).U(0, 1);                         // scaling, amp, sao, pcm
    uint32_t sets = p.declaredSets ? p.declaredSets : 1 + p.interSets;
    b.Ue(sets);
    b.Ue(p.firstSetNegatives).Ue(0);
    for (uint32_t i = 0; i < p.firstSetNegatives; ++i)
        b.Ue(0).U(1, 1);
    for (uint32_t s = 1; s < sets; ++s) {
        b.U(1, 1).U(1, 1).Ue(0); // predicted, deltaRps = -1
        for (uint32_t j = 0; j <= p.firstSetNegatives + s - 1; ++j)
            b.U(1, 1);
    }
    b.U(0, 1).U(1, 1).U(1, 1);                                 // long-term, tmvp, strong intra
    b.U(p.vui ? 1 : 0, 1);
    if (p.vui) {
        b.U(0, 1).U(0, 1).U(0, 1).U(0, 1).U(0, 3).U(0, 1);     // up to the default window
        b.U(1, 1).U(1, 32).U(25, 32).U(0, 1).U(0, 1);          // timing, no HRD
        b.U(1, 1).U(0, 3).Ue(200).Ue(0).Ue(0).Ue(15).Ue(15);   // restrictions
    }
    b.U(0, 1); // no extension
    return MakeNal({0x42, 0x01}, b.Finish());
}

struct PpsParams
{
    bool tiles = true;
    uint32_t columns = 2;
    uint32_t rows = 2;
    bool uniform = true;
    std::vector<uint32_t> widths;  // all but the last, when not uniform
    std::vector<uint32_t> heights;
    bool dependentSlices = false;
};

inline Bytes BuildPps(const PpsParams& p)
{
    RbspBuilder b;
    b.Ue(0).Ue(0).U(p.dependentSlices ? 1 : 0, 1).U(0, 1).U(0, 3).U(0, 1).U(0, 1);
    b.Ue(0).Ue(0).Se(0).U(0, 1).U(0, 1).U(0, 1).Se(0).Se(0).U(0, 1).U(0, 1).U(0, 1).U(0, 1);
    b.U(p.tiles ? 1 : 0, 1).U(0, 1);
    if (p.tiles) {
        b.Ue(p.columns - 1).Ue(p.rows - 1).U(p.uniform ? 1 : 0, 1);
        if (!p.uniform) {
            for (uint32_t w : p.widths)
                b.Ue(w - 1);
            for (uint32_t h : p.heights)
                b.Ue(h - 1);
        }
        b.U(1, 1);
    }
    b.U(0, 1).U(0, 1).U(0, 1).U(0, 1).Ue(0).U(0, 1).U(0, 1); // rest of the PPS
    return MakeNal({0x44, 0x01}, b.Finish());
}

// One slice segment of the given type starting at a CTB address.
inline Bytes BuildSlice(uint8_t type, uint32_t address, uint32_t addressBits, bool dependentEnabled = false)
{
    RbspBuilder b;
    b.U(address == 0 ? 1 : 0, 1);
    if (type >= 16 && type <= 21)
        b.U(0, 1);
    b.Ue(0);
    if (address != 0) {
        if (dependentEnabled)
            b.U(0, 1);
        b.U(address, addressBits);
    }
    b.U(0x5A, 8);
    return MakeNal({static_cast<uint8_t>(type << 1), 0x01}, b.Finish());
}

inline Bytes AccessUnit(const std::vector<Bytes>& nals)
{
    Bytes au;
    for (const Bytes& n : nals) {
        au.insert(au.end(), {0, 0, 0, 1});
        au.insert(au.end(), n.begin(), n.end());
    }
    return au;
}

}  // namespace hevctest
