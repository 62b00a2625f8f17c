/*
 * Parses HEVC sequence and picture parameter sets held in a HevcConfig, records the profile,
 * format and coding-tree geometry they declare, writes them out as an HEVC decoder configuration
 * record (hvcC) and checks whether an access unit's slices reach every tile. The SPS must be
 * parsed before the PPS, because the PPS tile layout is checked against and mapped onto the CTB
 * grid the SPS sets; HevcConfigFromParameterSets keeps that order. The tile lookup tables are heap
 * arrays owned by the record: each parse releases the old ones first, and ParameterSetsRecordFree
 * or the destructor releases the last ones. Most syntax elements are only read to move the bit
 * reader forward; any out-of-range value or reader error makes the parse return false.
 */
#include "Library/HEVC/Util/HevcParameterSets.h"

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/HEVC/Util/NalBitReader.h"

#include <cstring>

namespace {

// Cap on num_short_term_ref_pic_sets; the per-SPS set array is sized from the value read, never
// above this.
constexpr uint32_t kMaxShortTermRefPicSets = 64;
constexpr uint32_t kMaxDeltaPocs = 16; // the largest decoded picture buffer

// Only the delta POCs are kept, because a set is needed solely as the base for predicting the next
// one. Used flags are read and dropped.
struct ShortTermRefPicSet
{
    uint32_t numNegative;
    uint32_t numPositive;
    int32_t deltaPocS0[kMaxDeltaPocs];
    int32_t deltaPocS1[kMaxDeltaPocs];
};

// Stores the general profile, tier and level in c, then skips every sub-layer field. The caller
// caps maxSubLayersMinus1 at 6, so the 8-entry flag arrays are large enough.
void ParseProfileTierLevel(NalBitReader& r, HevcConfig* c, uint32_t maxSubLayersMinus1)
{
    c->general_profile_space = static_cast<uint8_t>(r.ReadBits(2));
    c->general_tier_flag = static_cast<uint8_t>(r.ReadBits(1));
    c->general_profile_idc = static_cast<uint8_t>(r.ReadBits(5));
    c->general_profile_compatibility_flags = r.ReadBits(32);
    // The 48 constraint bits are split into 16 high bits and 32 low bits, the same split the
    // record writer emits.
    c->general_constraint_indicator_flags_high = static_cast<uint16_t>(r.ReadBits(16));
    c->general_constraint_indicator_flags_low = r.ReadBits(32);
    c->general_level_idc = static_cast<uint8_t>(r.ReadBits(8));
    uint32_t profilePresent[8] = {0};
    uint32_t levelPresent[8] = {0};
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        profilePresent[i] = r.ReadBit();
        levelPresent[i] = r.ReadBit();
    }
    // Reserved bits pad the sub-layer flags to 16 bits. With maxSubLayersMinus1 = 2, four flag
    // bits plus six 2-bit pairs make 16.
    if (maxSubLayersMinus1 > 0)
        for (uint32_t i = maxSubLayersMinus1; i < 8; ++i)
            r.ReadBits(2);
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        if (profilePresent[i]) {
            // 88 bits is the sub-layer profile block: space 2, tier 1, idc 5, compatibility 32,
            // constraints 48.
            r.SkipBits(88);
        }
        if (levelPresent[i])
            r.ReadBits(8);
    }
}

// Consumes scaling_list_data without keeping it, and stops once the reader reports an error. For
// 32x32 blocks only matrices 0 and 3 exist, hence the step of 3.
void SkipScalingListData(NalBitReader& r)
{
    for (uint32_t sizeId = 0; sizeId < 4 && !r.error; ++sizeId) {
        for (uint32_t matrixId = 0; matrixId < 6 && !r.error; matrixId += (sizeId == 3) ? 3 : 1) {
            if (!r.ReadBit()) {
                r.ReadUe(); // scaling_list_pred_matrix_id_delta
                continue;
            }
            // Coefficient count is capped at 64: sizeId 0 gives 16, sizeId 1 gives 64, and 256 or
            // 1024 are cut to 64.
            uint32_t coefNum = 1u << (4 + (sizeId << 1));
            if (coefNum > 64)
                coefNum = 64;
            if (sizeId > 1)
                r.ReadSe(); // scaling_list_dc_coef_minus8
            for (uint32_t i = 0; i < coefNum && !r.error; ++i)
                r.ReadSe(); // scaling_list_delta_coef
        }
    }
}

// Parses set idx into sets[idx], either explicitly or predicted from sets[idx - 1]. Returns false
// on an oversized delta, a list longer than kMaxDeltaPocs, a count above maxDeltaPocs, or a reader
// error.
bool ParseShortTermRefPicSet(NalBitReader& r, ShortTermRefPicSet* sets, uint32_t idx, uint32_t maxDeltaPocs)
{
    ShortTermRefPicSet& cur = sets[idx];
    cur.numNegative = 0;
    cur.numPositive = 0;
    // Set 0 has no prediction flag in the bitstream, so the read is skipped by short-circuit.
    bool interPrediction = idx != 0 && r.ReadBit();
    if (interPrediction) {
        // Within the SPS the reference is always the previous set.
        const ShortTermRefPicSet& ref = sets[idx - 1];
        int32_t sign = static_cast<int32_t>(r.ReadBit());
        uint32_t absMinus1 = r.ReadUe();
        if (absMinus1 > 32767)
            return false;
        // Example: sign 1 and absMinus1 0 give deltaRps = -1.
        int32_t deltaRps = (1 - 2 * sign) * static_cast<int32_t>(absMinus1 + 1);
        // One flag is read per reference entry plus one for the reference picture itself. Every
        // accepted set holds at most 16 entries, so at most 17 flags land in useDelta.
        uint32_t numDelta = ref.numNegative + ref.numPositive;
        uint8_t useDelta[2 * kMaxDeltaPocs + 1];
        for (uint32_t j = 0; j <= numDelta; ++j) {
            uint32_t used = r.ReadBit();
            useDelta[j] = used ? 1 : static_cast<uint8_t>(r.ReadBit());
        }
        if (r.error)
            return false;
        uint32_t i = 0;
        // Both lists share counter i, which is reset between them. Refusing the 17th push keeps
        // the writes inside the 16-entry arrays.
        auto push = [&i](int32_t* list, int32_t v) {
            if (i >= kMaxDeltaPocs)
                return false;
            list[i++] = v;
            return true;
        };
        auto push0 = [&](int32_t v) { return push(cur.deltaPocS0, v); };
        auto push1 = [&](int32_t v) { return push(cur.deltaPocS1, v); };
        // S0 is built in decoding order: shifted positive entries that turn negative, then
        // deltaRps itself, then shifted negatives. Example: ref S0 = {-1}, deltaRps = -1, all used
        // gives S0 = {-1, -2}.
        for (int32_t j = static_cast<int32_t>(ref.numPositive) - 1; j >= 0; --j) {
            int32_t d = ref.deltaPocS1[j] + deltaRps;
            if (d < 0 && useDelta[ref.numNegative + j] && !push0(d))
                return false;
        }
        if (deltaRps < 0 && useDelta[numDelta] && !push0(deltaRps))
            return false;
        for (uint32_t j = 0; j < ref.numNegative; ++j) {
            int32_t d = ref.deltaPocS0[j] + deltaRps;
            if (d < 0 && useDelta[j] && !push0(d))
                return false;
        }
        cur.numNegative = i;
        i = 0;
        // Mirror of the S0 build for positive results, walking the reference lists the other way.
        for (int32_t j = static_cast<int32_t>(ref.numNegative) - 1; j >= 0; --j) {
            int32_t d = ref.deltaPocS0[j] + deltaRps;
            if (d > 0 && useDelta[j] && !push1(d))
                return false;
        }
        if (deltaRps > 0 && useDelta[numDelta] && !push1(deltaRps))
            return false;
        for (uint32_t j = 0; j < ref.numPositive; ++j) {
            int32_t d = ref.deltaPocS1[j] + deltaRps;
            if (d > 0 && useDelta[ref.numNegative + j] && !push1(d))
                return false;
        }
        cur.numPositive = i;
        return cur.numNegative + cur.numPositive <= kMaxDeltaPocs;
    }
    uint32_t numNegative = r.ReadUe();
    uint32_t numPositive = r.ReadUe();
    // The second bound is written as a subtraction so the sum cannot wrap. The caller passes a
    // value below 16, so both lists fit.
    if (r.error || numNegative > maxDeltaPocs || numPositive > maxDeltaPocs - numNegative)
        return false;
    // Each list: count (delta_poc_minus1, used_flag) pairs, the deltas
    // accumulated away from the current picture (sign -1 before it, +1 after).
    auto readDeltas = [&r](uint32_t count, int32_t sign, int32_t* out) {
        // Example: sign -1 with minus1 values 0 then 1 yields -1, -3.
        int32_t poc = 0;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t minus1 = r.ReadUe();
            r.ReadBit(); // used_by_curr_pic_flag
            // The cap keeps 16 accumulated steps well inside int32.
            if (minus1 > 32767)
                return false;
            poc += sign * static_cast<int32_t>(minus1 + 1);
            out[i] = poc;
        }
        return true;
    };
    if (!readDeltas(numNegative, -1, cur.deltaPocS0) || !readDeltas(numPositive, 1, cur.deltaPocS1))
        return false;
    cur.numNegative = numNegative;
    cur.numPositive = numPositive;
    return !r.error;
}

// Skips one sub_layer_hrd_parameters block: two ue values per CPB, two more with sub-picture
// parameters, and a cbr flag.
void SkipSubLayerHrd(NalBitReader& r, uint32_t cpbCnt, bool subPicParams)
{
    for (uint32_t j = 0; j < cpbCnt && !r.error; ++j) {
        r.ReadUe();
        r.ReadUe();
        if (subPicParams) {
            r.ReadUe();
            r.ReadUe();
        }
        r.ReadBit();
    }
}

// Skips hrd_parameters with the common information always present, as in the VUI. The fixed widths
// are 19 sub-picture bits, 8 scale bits, 4 DU scale bits and 15 bits of delay lengths.
void SkipHrdParameters(NalBitReader& r, uint32_t maxSubLayersMinus1)
{
    uint32_t nal = r.ReadBit();
    uint32_t vcl = r.ReadBit();
    bool subPic = false;
    if (nal || vcl) {
        subPic = r.ReadBit() != 0;
        if (subPic)
            r.ReadBits(8 + 5 + 1 + 5);
        r.ReadBits(8); // bit_rate_scale, cpb_size_scale
        if (subPic)
            r.ReadBits(4);
        r.ReadBits(15);
    }
    // Each sub-layer either has an elemental duration or a low-delay flag. Only non-low-delay
    // layers carry a CPB count.
    for (uint32_t i = 0; i <= maxSubLayersMinus1 && !r.error; ++i) {
        bool fixedGeneral = r.ReadBit() != 0;
        bool fixedWithinCvs = fixedGeneral ? true : r.ReadBit() != 0;
        bool lowDelay = false;
        if (fixedWithinCvs)
            r.ReadUe();
        else
            lowDelay = r.ReadBit() != 0;
        uint32_t cpbCnt = 1;
        if (!lowDelay) {
            uint32_t minus1 = r.ReadUe();
            // Setting the reader error makes the SPS parse fail once VUI parsing returns.
            if (minus1 > 31) {
                r.error = true;
                return;
            }
            cpbCnt = minus1 + 1;
        }
        if (nal)
            SkipSubLayerHrd(r, cpbCnt, subPic);
        if (vcl)
            SkipSubLayerHrd(r, cpbCnt, subPic);
    }
}

// Walks the VUI to its end and keeps only min_spatial_segmentation_idc. The other fields are
// skipped so later SPS reads stay aligned.
void ParseVui(NalBitReader& r, HevcConfig* c, uint32_t maxSubLayersMinus1)
{
    // The 32-bit SAR is present only when aspect_ratio_idc is 255. The idc itself is read only if
    // the presence flag is set.
    if (r.ReadBit() && r.ReadBits(8) == 255) // aspect ratio, extended SAR
        r.ReadBits(32);
    if (r.ReadBit())
        r.ReadBit(); // overscan_appropriate_flag
    if (r.ReadBit()) { // video_signal_type_present_flag
        r.ReadBits(4);
        if (r.ReadBit())
            r.ReadBits(24);
    }
    if (r.ReadBit()) { // chroma_loc_info_present_flag
        r.ReadUe();
        r.ReadUe();
    }
    r.ReadBits(3); // neutral chroma, field_seq, frame_field_info_present
    if (r.ReadBit()) { // default_display_window_flag
        r.ReadUe();
        r.ReadUe();
        r.ReadUe();
        r.ReadUe();
    }
    if (r.ReadBit()) { // vui_timing_info_present_flag
        // num_units_in_tick and time_scale, then the optional tick count and HRD block.
        r.ReadBits(32);
        r.ReadBits(32);
        if (r.ReadBit())
            r.ReadUe();
        if (r.ReadBit())
            SkipHrdParameters(r, maxSubLayersMinus1);
    }
    if (r.ReadBit()) { // bitstream_restriction_flag
        r.ReadBits(3);
        // Values above 4095 cannot fit the 12-bit field HevcConfigWrite emits, so they flag an
        // error.
        uint32_t minSpatial = r.ReadUe();
        if (minSpatial > 4095)
            r.error = true;
        else
            c->min_spatial_segmentation_idc = static_cast<uint16_t>(minSpatial);
        r.ReadUe();
        r.ReadUe();
        r.ReadUe();
        r.ReadUe();
    }
}

// Smallest n with 2^n >= v; 0 and 1 give 0, and 510 gives 9. The 64-bit shift lets n reach 32
// without overflow.
uint32_t CeilLog2(uint32_t v)
{
    uint32_t bits = 0;
    while (bits < 32 && (1ull << bits) < v)
        ++bits;
    return bits;
}

// Pointers are nulled after release so a later reset or free does not release them again.
void FreeTileTables(HevcConfig* c)
{
    TrackedDeleteArray(c->ctbColumnToTileColumn, TAVO_HERE);
    TrackedDeleteArray(c->ctbRowToTileRow, TAVO_HERE);
    c->ctbColumnToTileColumn = nullptr;
    c->ctbRowToTileRow = nullptr;
}

void ResetTiles(HevcConfig* c)
{
    FreeTileTables(c);
    c->tiles_enabled_flag = 0;
    c->numTileColumns = 0;
    c->numTileRows = 0;
}

// Opens a parameter set of the given NAL unit type and finds its payload end.
bool OpenParameterSet(NalBitReader& r, const uint8_t* nal, uint32_t length, uint8_t type)
{
    // Fails on null or empty input, on a NAL type other than the one asked for (callers pass 33
    // for SPS and 34 for PPS), or when FindPayloadEnd fails.
    r.Init(NalBitReader::kHevc);
    return nal != nullptr && length != 0 && r.Open(nal, length) && r.nal_unit_type == type && r.FindPayloadEnd(true);
}

// Fills a CTB-to-tile table from the tile boundaries; false when a tile would
// be empty or the sizes pass the picture.
bool BuildTileTable(uint32_t* table, uint32_t ctbs, uint32_t tiles, const uint32_t* sizes)
{
    // The last tile takes whatever CTBs remain. Example: 10 CTBs, 3 tiles, sizes {3, 3} gives the
    // table 0,0,0,1,1,1,2,2,2,2.
    uint32_t ctb = 0;
    for (uint32_t t = 0; t < tiles; ++t) {
        uint32_t size = (t + 1 < tiles) ? sizes[t] : ctbs - ctb;
        if (size == 0 || size > ctbs - ctb)
            return false;
        for (uint32_t k = 0; k < size; ++k)
            table[ctb++] = t;
    }
    return ctb == ctbs;
}

bool ReadTileSizes(NalBitReader& r, uint32_t ctbs, uint32_t tiles, bool uniform, uint32_t* sizes)
{
    if (uniform) {
        // Uniform spacing: 10 CTBs in 3 tiles gives sizes 3, 3, 4. The caller ensures tiles <=
        // ctbs, so no size is 0.
        for (uint32_t i = 0; i < tiles; ++i)
            sizes[i] = ((i + 1) * ctbs) / tiles - (i * ctbs) / tiles;
        return true;
    }
    uint64_t sum = 0;
    // Explicit sizes are read for all but the last tile. The running sum must stay below ctbs so
    // the last tile keeps at least one CTB; sizes 3 and 5 of 10 leave 2.
    for (uint32_t i = 0; i + 1 < tiles; ++i) {
        uint32_t minus1 = r.ReadUe();
        if (r.error || minus1 >= ctbs)
            return false;
        sizes[i] = minus1 + 1;
        sum += sizes[i];
        if (sum >= ctbs)
            return false;
    }
    sizes[tiles - 1] = static_cast<uint32_t>(ctbs - sum);
    return true;
}

// Writes one NAL unit array with the completeness bit set and type in the low bits, a 16-bit NAL
// count of 1 and a 16-bit big-endian length. That is 5 header bytes, matching HevcConfigSize.
uint8_t* PutArray(uint8_t* p, uint8_t type, const uint8_t* nal, uint32_t length)
{
    *p++ = static_cast<uint8_t>(0x80 | type);
    *p++ = 0;
    *p++ = 1;
    *p++ = static_cast<uint8_t>(length >> 8);
    *p++ = static_cast<uint8_t>(length);
    std::memcpy(p, nal, length);
    return p + length;
}

} // namespace

// Construction zeroes every field. Destruction frees only the tile tables; vps, sps and pps are
// never released here.
ParameterSetsRecord::ParameterSetsRecord()
{
    ParameterSetsRecordInit(this);
}

ParameterSetsRecord::~ParameterSetsRecord()
{
    ParameterSetsRecordFree(this);
}

void ParameterSetsRecordInit(ParameterSetsRecord* c)
{
    c->general_profile_space = 0;
    c->general_tier_flag = 0;
    c->general_profile_idc = 0;
    c->general_profile_compatibility_flags = 0;
    c->general_constraint_indicator_flags_low = 0;
    c->general_constraint_indicator_flags_high = 0;
    c->general_level_idc = 0;
    c->min_spatial_segmentation_idc = 0;
    c->chromaFormat = 0;
    c->bitDepthLumaMinus8 = 0;
    c->bitDepthChromaMinus8 = 0;
    c->numTemporalLayers = 0;
    c->temporalIdNested = 0;
    c->parallelismType = 0;
    c->avgFrameRate = 0;
    c->constantFrameRate = 0;
    // 3 announces 4-byte NAL length prefixes in the written record.
    c->lengthSizeMinusOne = 3;
    c->vps = nullptr;
    c->vpsLength = 0;
    c->sps = nullptr;
    c->spsLength = 0;
    c->pps = nullptr;
    c->ppsLength = 0;
    c->tiles_enabled_flag = 0;
    c->numTileColumns = 0;
    c->numTileRows = 0;
    c->pic_width_in_luma_samples = 0;
    c->pic_height_in_luma_samples = 0;
    c->ctbSize = 0;
    c->picWidthInCtbs = 0;
    c->picHeightInCtbs = 0;
    c->picSizeInCtbs = 0;
    c->sliceSegmentAddressBits = 0;
    c->ctbColumnToTileColumn = nullptr;
    c->ctbRowToTileRow = nullptr;
    c->dependent_slice_segments_enabled_flag = 0;
}

void ParameterSetsRecordFree(ParameterSetsRecord* c)
{
    FreeTileTables(c);
}

void HevcConfigInit(HevcConfig* c)
{
    ParameterSetsRecordInit(c);
}

// Reads c->sps and fills profile, format and CTB geometry. On failure, fields already written stay
// as they are, and tile tables are always gone.
bool HevcParseSps(HevcConfig* c)
{
    NalBitReader r;
    if (!OpenParameterSet(r, c->sps, c->spsLength, 33))
        return false;
    // Tile tables belong to the picture size of the SPS they were built for.
    ResetTiles(c);
    c->picWidthInCtbs = c->picHeightInCtbs = c->picSizeInCtbs = 0;

    r.ReadBits(4); // sps_video_parameter_set_id
    uint32_t maxSubLayersMinus1 = r.ReadBits(3);
    // Capping at 6 bounds the 8-entry arrays in ParseProfileTierLevel.
    if (maxSubLayersMinus1 > 6)
        return false;
    c->numTemporalLayers = static_cast<uint8_t>(maxSubLayersMinus1 + 1);
    c->temporalIdNested = static_cast<uint8_t>(r.ReadBit());
    ParseProfileTierLevel(r, c, maxSubLayersMinus1);

    if (r.ReadUe() > 15) // sps_seq_parameter_set_id
        return false;
    uint32_t chroma = r.ReadUe();
    if (chroma > 3)
        return false;
    c->chromaFormat = static_cast<uint8_t>(chroma);
    if (chroma == 3)
        r.ReadBit(); // separate_colour_plane_flag
    uint32_t width = r.ReadUe();
    uint32_t height = r.ReadUe();
    if (r.error || width == 0 || height == 0 || width > kHevcMaxPictureSide || height > kHevcMaxPictureSide)
        return false;
    c->pic_width_in_luma_samples = width;
    c->pic_height_in_luma_samples = height;
    if (r.ReadBit()) { // conformance_window_flag
        r.ReadUe();
        r.ReadUe();
        r.ReadUe();
        r.ReadUe();
    }
    uint32_t depthLuma = r.ReadUe();
    uint32_t depthChroma = r.ReadUe();
    // Bit depths up to 16 are accepted; minus-8 values up to 8 still fit the 3-bit record fields.
    if (depthLuma > 8 || depthChroma > 8)
        return false;
    c->bitDepthLumaMinus8 = static_cast<uint8_t>(depthLuma);
    c->bitDepthChromaMinus8 = static_cast<uint8_t>(depthChroma);
    // Also the bit width of each long-term POC LSB read later.
    uint32_t log2MaxPocLsb = r.ReadUe() + 4;
    if (log2MaxPocLsb > 16)
        return false;
    uint32_t maxDecPicBufferingMinus1 = 0;
    bool orderingInfo = r.ReadBit() != 0;
    // Without ordering info only the highest sub-layer is coded. The loop then runs once, and the
    // last value read is always the highest layer's buffering.
    for (uint32_t i = orderingInfo ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1 && !r.error; ++i) {
        maxDecPicBufferingMinus1 = r.ReadUe();
        r.ReadUe(); // sps_max_num_reorder_pics
        r.ReadUe(); // sps_max_latency_increase_plus1
    }
    // Keeps explicit delta counts at most 15, within the 16-entry lists.
    if (maxDecPicBufferingMinus1 >= kMaxDeltaPocs)
        return false;

    uint32_t log2MinCb = r.ReadUe() + 3;
    uint32_t log2DiffCb = r.ReadUe();
    // CTB size is capped at 64. Example: 1920x1080 with ctbLog2 6 gives 30x17 CTBs, 510 in all,
    // and 9 address bits.
    if (r.error || log2MinCb > 6 || log2DiffCb > 3 || log2MinCb + log2DiffCb > 6)
        return false;
    uint32_t ctbLog2 = log2MinCb + log2DiffCb;
    c->ctbSize = 1u << ctbLog2;
    c->picWidthInCtbs = (width + c->ctbSize - 1) >> ctbLog2;
    c->picHeightInCtbs = (height + c->ctbSize - 1) >> ctbLog2;
    c->picSizeInCtbs = c->picWidthInCtbs * c->picHeightInCtbs;
    c->sliceSegmentAddressBits = CeilLog2(c->picSizeInCtbs);

    r.ReadUe(); // log2_min_luma_transform_block_size_minus2
    r.ReadUe(); // log2_diff_max_min_luma_transform_block_size
    r.ReadUe(); // max_transform_hierarchy_depth_inter
    r.ReadUe(); // max_transform_hierarchy_depth_intra
    // The data-present flag is read only when scaling lists are enabled.
    if (r.ReadBit() && r.ReadBit()) // scaling_list_enabled, sps_scaling_list_data_present
        SkipScalingListData(r);
    r.ReadBit(); // amp_enabled_flag
    r.ReadBit(); // sample_adaptive_offset_enabled_flag
    if (r.ReadBit()) { // pcm_enabled_flag
        r.ReadBits(8);
        r.ReadUe();
        r.ReadUe();
        r.ReadBit();
    }
    // Reference sets are parsed only to advance the reader; the array is freed right after.
    uint32_t numSets = r.ReadUe();
    if (r.error || numSets > kMaxShortTermRefPicSets)
        return false;
    if (numSets > 0) {
        ShortTermRefPicSet* sets =
            static_cast<ShortTermRefPicSet*>(TrackedNewArrayNothrow(sizeof(ShortTermRefPicSet) * numSets, TAVO_HERE));
        if (sets == nullptr)
            return false;
        bool ok = true;
        for (uint32_t i = 0; i < numSets && ok; ++i)
            ok = ParseShortTermRefPicSet(r, sets, i, maxDecPicBufferingMinus1) && !r.error;
        TrackedDeleteArray(sets, TAVO_HERE);
        if (!ok)
            return false;
    }
    if (r.ReadBit()) { // long_term_ref_pics_present_flag
        uint32_t numLongTerm = r.ReadUe();
        // Each long-term entry is an LSB of log2MaxPocLsb bits and a used flag.
        if (numLongTerm > 32)
            return false;
        for (uint32_t i = 0; i < numLongTerm && !r.error; ++i) {
            r.ReadBits(log2MaxPocLsb);
            r.ReadBit();
        }
    }
    r.ReadBit(); // sps_temporal_mvp_enabled_flag
    r.ReadBit(); // strong_intra_smoothing_enabled_flag
    // Parsing ends after the VUI; SPS extension fields are not read.
    if (r.ReadBit())
        ParseVui(r, c, maxSubLayersMinus1);
    return !r.error;
}

// Depends on picWidthInCtbs and picHeightInCtbs from an earlier HevcParseSps. With them at 0, a
// tiled PPS is rejected.
bool HevcParsePps(HevcConfig* c)
{
    NalBitReader r;
    if (!OpenParameterSet(r, c->pps, c->ppsLength, 34))
        return false;
    ResetTiles(c);

    if (r.ReadUe() > 63) // pps_pic_parameter_set_id
        return false;
    if (r.ReadUe() > 15) // pps_seq_parameter_set_id
        return false;
    // Kept because HevcCheckTileCoverage must skip dependent_slice_segment_flag when it is
    // enabled.
    c->dependent_slice_segments_enabled_flag = static_cast<uint8_t>(r.ReadBit());
    r.ReadBit();   // output_flag_present_flag
    r.ReadBits(3); // num_extra_slice_header_bits
    r.ReadBit();   // sign_data_hiding_enabled_flag
    r.ReadBit();   // cabac_init_present_flag
    r.ReadUe();    // num_ref_idx_l0_default_active_minus1
    r.ReadUe();    // num_ref_idx_l1_default_active_minus1
    r.ReadSe();    // init_qp_minus26
    r.ReadBit();   // constrained_intra_pred_flag
    r.ReadBit();   // transform_skip_enabled_flag
    if (r.ReadBit())
        r.ReadUe(); // diff_cu_qp_delta_depth
    r.ReadSe();     // pps_cb_qp_offset
    r.ReadSe();     // pps_cr_qp_offset
    r.ReadBit();    // pps_slice_chroma_qp_offsets_present_flag
    r.ReadBit();    // weighted_pred_flag
    r.ReadBit();    // weighted_bipred_flag
    r.ReadBit();    // transquant_bypass_enabled_flag
    uint32_t tiles = r.ReadBit();
    r.ReadBit(); // entropy_coding_sync_enabled_flag
    if (r.error)
        return false;
    c->tiles_enabled_flag = static_cast<uint8_t>(tiles);
    if (!tiles)
        return true;

    // More tile columns than CTB columns, or more rows than CTB rows, is rejected before any
    // allocation.
    uint32_t columns = r.ReadUe() + 1;
    uint32_t rows = r.ReadUe() + 1;
    bool uniform = r.ReadBit() != 0;
    uint32_t w = c->picWidthInCtbs;
    uint32_t h = c->picHeightInCtbs;
    if (r.error || w == 0 || h == 0 || columns == 0 || rows == 0 || columns > w || rows > h)
        return false;
    // One buffer holds column sizes followed by row sizes; rowSizes points into its second part.
    uint32_t* columnSizes = static_cast<uint32_t*>(TrackedNewArrayNothrow(4u * (columns + rows), TAVO_HERE));
    uint32_t* colTable = static_cast<uint32_t*>(TrackedNewArrayNothrow(4u * w, TAVO_HERE));
    uint32_t* rowTable = static_cast<uint32_t*>(TrackedNewArrayNothrow(4u * h, TAVO_HERE));
    bool ok = columnSizes && colTable && rowTable;
    uint32_t* rowSizes = ok ? columnSizes + columns : nullptr;
    // Short-circuiting keeps bitstream order, with all column widths read before row heights, and
    // stops at the first failure.
    ok = ok && ReadTileSizes(r, w, columns, uniform, columnSizes) && ReadTileSizes(r, h, rows, uniform, rowSizes) &&
         BuildTileTable(colTable, w, columns, columnSizes) && BuildTileTable(rowTable, h, rows, rowSizes);
    r.ReadBit(); // loop_filter_across_tiles_enabled_flag
    ok = ok && !r.error;
    // The size buffer is always freed. The two tables pass to c only on success.
    TrackedDeleteArray(columnSizes, TAVO_HERE);
    if (!ok) {
        TrackedDeleteArray(colTable, TAVO_HERE);
        TrackedDeleteArray(rowTable, TAVO_HERE);
        // Clearing the flag makes HevcCheckTileCoverage decline after a failed PPS.
        c->tiles_enabled_flag = 0;
        return false;
    }
    c->numTileColumns = columns;
    c->numTileRows = rows;
    c->ctbColumnToTileColumn = colTable;
    c->ctbRowToTileRow = rowTable;
    return true;
}

// Order matters: the PPS tile checks use the CTB grid the SPS just set.
bool HevcConfigFromParameterSets(HevcConfig* c)
{
    return HevcParseSps(c) && HevcParsePps(c);
}

// 23 fixed bytes plus 5 header bytes and the payload per present set. Example: sets of 24, 40 and
// 7 bytes give 109. A set over 0xFFFF gives 0, since the length field is 16 bits.
uint32_t HevcConfigSize(const HevcConfig* c)
{
    uint32_t size = 23;
    const uint8_t* sets[3] = {c->vps, c->sps, c->pps};
    uint32_t lengths[3] = {c->vpsLength, c->spsLength, c->ppsLength};
    for (int i = 0; i < 3; ++i) {
        if (sets[i] == nullptr || lengths[i] == 0)
            continue;
        if (lengths[i] > 0xFFFF)
            return 0;
        size += 5 + lengths[i];
    }
    return size;
}

// out must hold HevcConfigSize(c) bytes. Returns the bytes written, which equal that size, or 0
// when a set is too long.
uint32_t HevcConfigWrite(const HevcConfig* c, uint8_t* out)
{
    if (HevcConfigSize(c) == 0)
        return 0;
    uint8_t* p = out;
    *p++ = 1;
    *p++ = static_cast<uint8_t>((c->general_profile_space << 6) | ((c->general_tier_flag & 1u) << 5) |
                                (c->general_profile_idc & 0x1f));
    uint32_t compat = c->general_profile_compatibility_flags;
    *p++ = static_cast<uint8_t>(compat >> 24);
    *p++ = static_cast<uint8_t>(compat >> 16);
    *p++ = static_cast<uint8_t>(compat >> 8);
    *p++ = static_cast<uint8_t>(compat);
    *p++ = static_cast<uint8_t>(c->general_constraint_indicator_flags_high >> 8);
    *p++ = static_cast<uint8_t>(c->general_constraint_indicator_flags_high);
    uint32_t low = c->general_constraint_indicator_flags_low;
    *p++ = static_cast<uint8_t>(low >> 24);
    *p++ = static_cast<uint8_t>(low >> 16);
    *p++ = static_cast<uint8_t>(low >> 8);
    *p++ = static_cast<uint8_t>(low);
    *p++ = c->general_level_idc;
    *p++ = static_cast<uint8_t>(0xF0 | ((c->min_spatial_segmentation_idc >> 8) & 0x0F));
    *p++ = static_cast<uint8_t>(c->min_spatial_segmentation_idc);
    *p++ = static_cast<uint8_t>(0xFC | (c->parallelismType & 3u));
    *p++ = static_cast<uint8_t>(0xFC | (c->chromaFormat & 3u));
    *p++ = static_cast<uint8_t>(0xF8 | (c->bitDepthLumaMinus8 & 7u));
    *p++ = static_cast<uint8_t>(0xF8 | (c->bitDepthChromaMinus8 & 7u));
    *p++ = static_cast<uint8_t>(c->avgFrameRate >> 8);
    *p++ = static_cast<uint8_t>(c->avgFrameRate);
    *p++ = static_cast<uint8_t>(((c->constantFrameRate & 3u) << 6) | ((c->numTemporalLayers & 7u) << 3) |
                                ((c->temporalIdNested & 1u) << 2) | (c->lengthSizeMinusOne & 3u));
    // The array count is patched in place, since absent or empty sets are skipped.
    uint8_t* count = p++;
    *count = 0;
    const uint8_t* sets[3] = {c->vps, c->sps, c->pps};
    uint32_t lengths[3] = {c->vpsLength, c->spsLength, c->ppsLength};
    for (uint8_t i = 0; i < 3; ++i) {
        if (sets[i] == nullptr || lengths[i] == 0)
            continue;
        // Array types 32, 33 and 34 follow from the VPS, SPS, PPS order of sets.
        p = PutArray(p, static_cast<uint8_t>(32 + i), sets[i], lengths[i]);
        ++*count;
    }
    return static_cast<uint32_t>(p - out);
}

// Scans a start-code-delimited access unit and marks the tile holding each slice segment's first
// CTB. Returns false without tile tables, on allocation failure or on a bad slice header;
// otherwise *complete tells whether every tile was marked.
bool HevcCheckTileCoverage(const HevcConfig* c, const uint8_t* accessUnit, uint32_t length, bool* complete)
{
    if (complete)
        *complete = false;
    if (!c->tiles_enabled_flag || c->numTileColumns == 0 || c->numTileRows == 0 ||
        c->ctbColumnToTileColumn == nullptr || c->ctbRowToTileRow == nullptr || accessUnit == nullptr)
        return false;
    uint32_t tiles = c->numTileColumns * c->numTileRows;
    uint8_t* marked = static_cast<uint8_t*>(TrackedNewArrayNothrow(tiles, TAVO_HERE));
    if (marked == nullptr)
        return false;
    std::memset(marked, 0, tiles);

    bool ok = true;
    const uint8_t* end = accessUnit + length;
    const uint8_t* code = nullptr;
    const uint8_t* nal = FindStartCode(accessUnit, end, &code);
    while (ok && nal < end) {
        const uint8_t* nextCode = nullptr;
        const uint8_t* next = FindStartCode(nal, end, &nextCode);
        // A NAL unit runs from its start to the start code that the next search reports.
        uint32_t nalLength = static_cast<uint32_t>(nextCode - nal);
        uint8_t type = 0;
        // Only slice NAL types carry a slice header. Types 16 to 21 also carry
        // no_output_of_prior_pics_flag.
        if (ParseHevcNalHeader(nal, nalLength, &type, nullptr, nullptr) && (type <= 9 || (type >= 16 && type <= 21))) {
            NalBitReader r;
            r.Init(NalBitReader::kHevc);
            if (!r.Open(nal, nalLength) || !r.FindPayloadEnd(true)) {
                ok = false;
                break;
            }
            // A first segment of a picture has address 0 and codes no address field.
            uint32_t first = r.ReadBit();
            if (type >= 16 && type <= 21)
                r.ReadBit(); // no_output_of_prior_pics_flag
            r.ReadUe();      // slice_pic_parameter_set_id
            uint32_t address = 0;
            if (!first) {
                if (c->dependent_slice_segments_enabled_flag)
                    r.ReadBit(); // dependent_slice_segment_flag
                address = r.ReadBits(c->sliceSegmentAddressBits);
            }
            if (r.error || address >= c->picSizeInCtbs) {
                ok = false;
                break;
            }
            // Example: 30 CTBs per row and address 95 give CTB row 3 and column 5, which the
            // tables map to tile indices.
            uint32_t row = c->ctbRowToTileRow[address / c->picWidthInCtbs];
            uint32_t column = c->ctbColumnToTileColumn[address % c->picWidthInCtbs];
            marked[row * c->numTileColumns + column] = 1;
        }
        nal = next;
    }
    // The marks are combined even after a parse failure, but the result is then discarded.
    bool all = true;
    for (uint32_t i = 0; i < tiles; ++i)
        all = all && marked[i];
    TrackedDeleteArray(marked, TAVO_HERE);
    if (!ok)
        return false;
    if (complete)
        *complete = all;
    return true;
}
