/*
 * Tests the HEVC parameter-set code. HevcConfigFromParameterSets, or HevcParseSps and HevcParsePps
 * alone, fill a HevcConfig from borrowed VPS, SPS and PPS bytes. HevcConfigSize and
 * HevcConfigWrite then serialize that config as an hvcC record, and HevcCheckTileCoverage uses the
 * parsed tile tables to judge an access unit. Inputs come from encoder fixtures split at start
 * codes or from the BuildSps, BuildPps and BuildSlice builders. Table-driven cases check the
 * derived CTB geometry, the tile boundaries and the refusals.
 */
#include "Library/HEVC/Util/HevcParameterSets.h"

#include "Library/BitstreamUtils/BitstreamTestHelpers.h"
#include "Library/HEVC/Util/HevcTestStreams.h"

#include <gtest/gtest.h>

using namespace bstest;
using namespace hevctest;

namespace {

// Only pointers and lengths are stored, so the vectors must outlive every use of the config.
void Attach(HevcConfig& c, const Bytes& sps, const Bytes& pps)
{
    c.sps = sps.data();
    c.spsLength = static_cast<uint32_t>(sps.size());
    c.pps = pps.data();
    c.ppsLength = static_cast<uint32_t>(pps.size());
}

} // namespace

TEST(HevcParameterSetsTest, RealEncoderSps)
{
    std::vector<Bytes> nals = SplitAnnexB(ReadFixture("hevc_1080p420_ps.h265"));
    ASSERT_EQ(nals.size(), 3u);
    HevcConfig c;
    c.vps = nals[0].data();
    c.vpsLength = static_cast<uint32_t>(nals[0].size());
    Attach(c, nals[1], nals[2]);
    ASSERT_TRUE(HevcConfigFromParameterSets(&c));
    EXPECT_EQ(c.pic_width_in_luma_samples, 1920u);
    EXPECT_EQ(c.pic_height_in_luma_samples, 1088u); // coded size, before the conformance window
    EXPECT_EQ(c.ctbSize, 64u);
    // With 64-sample CTBs, 1920 / 64 gives 30 columns and 1088 / 64 gives 17 rows, 510 CTBs in
    // all; 9 bits are the fewest that count addresses 0 to 509, since 2^9 is 512.
    EXPECT_EQ(c.picWidthInCtbs, 30u);
    EXPECT_EQ(c.picHeightInCtbs, 17u);
    EXPECT_EQ(c.picSizeInCtbs, 510u);
    EXPECT_EQ(c.sliceSegmentAddressBits, 9u);
    EXPECT_EQ(c.general_profile_idc, 1);
    EXPECT_EQ(c.general_level_idc, 120);
    EXPECT_EQ(c.general_profile_compatibility_flags, 0x60000000u);
    EXPECT_EQ(c.chromaFormat, 1);
    EXPECT_EQ(c.numTemporalLayers, 1);
    EXPECT_EQ(c.tiles_enabled_flag, 0);

    // The hvcC of an 8-bit 4:2:0 stream, arrays VPS, SPS, PPS.
    uint32_t size = HevcConfigSize(&c);
    // There are 23 fixed bytes, then each array adds a 5-byte header (type byte, 16-bit NAL count,
    // 16-bit NAL length) ahead of its NAL bytes.
    ASSERT_EQ(size, 23 + 3 * 5 + nals[0].size() + nals[1].size() + nals[2].size());
    Bytes hvcC(size);
    ASSERT_EQ(HevcConfigWrite(&c, hvcC.data()), size);
    EXPECT_EQ(hvcC[0], 1);
    EXPECT_EQ(hvcC[1], 0x01);
    // Byte 1 holds profile 1 and bytes 2 to 5 hold the 32-bit compatibility flags big-endian; byte
    // 12 holds the level.
    EXPECT_EQ(Bytes(hvcC.begin() + 2, hvcC.begin() + 6), (Bytes{0x60, 0, 0, 0}));
    EXPECT_EQ(hvcC[12], 120);
    EXPECT_EQ(Bytes(hvcC.begin() + 15, hvcC.begin() + 19), (Bytes{0xFC, 0xFD, 0xF8, 0xF8}));
    EXPECT_EQ(hvcC[21], 0x0F); // 1 temporal layer, nested, 4-byte lengths
    EXPECT_EQ(hvcC[22], 3);
    // The VPS length is compared as one byte, so this check holds only while the fixture VPS is
    // shorter than 256 bytes.
    EXPECT_EQ(Bytes(hvcC.begin() + 23, hvcC.begin() + 28),
              (Bytes{0xA0, 0, 1, 0, static_cast<uint8_t>(nals[0].size())}));
    EXPECT_EQ(Bytes(hvcC.begin() + 28, hvcC.begin() + 28 + nals[0].size()), nals[0]);
}

TEST(HevcParameterSetsTest, RealEncoder444Sps)
{
    std::vector<Bytes> nals = SplitAnnexB(ReadFixture("hevc_1080p444_ps.h265"));
    ASSERT_EQ(nals.size(), 3u);
    HevcConfig c;
    // No VPS is attached here, so only two arrays are written.
    Attach(c, nals[1], nals[2]);
    ASSERT_TRUE(HevcConfigFromParameterSets(&c));
    EXPECT_EQ(c.chromaFormat, 3);
    EXPECT_EQ(c.general_profile_idc, 4);
    EXPECT_EQ(c.picSizeInCtbs, 510u);
    Bytes hvcC(HevcConfigSize(&c));
    ASSERT_EQ(HevcConfigWrite(&c, hvcC.data()), hvcC.size());
    // The chroma format sits in the low two bits of byte 16 under set reserved bits, so 4:4:4 (3)
    // gives 0xFF where 4:2:0 gave 0xFD.
    EXPECT_EQ(hvcC[16], 0xFF);
    EXPECT_EQ(hvcC[22], 2);
}

TEST(HevcParameterSetsTest, ConfigWithoutVps)
{
    Bytes sps = BuildSps({});
    Bytes pps = BuildPps({});
    HevcConfig c;
    Attach(c, sps, pps);
    ASSERT_TRUE(HevcConfigFromParameterSets(&c));
    // The value 200 comes from the VUI restrictions that BuildSps writes.
    EXPECT_EQ(c.min_spatial_segmentation_idc, 200);
    uint32_t size = HevcConfigSize(&c);
    EXPECT_EQ(size, 23 + (5 + sps.size()) + (5 + pps.size()));
    Bytes hvcC(size);
    ASSERT_EQ(HevcConfigWrite(&c, hvcC.data()), size);
    // Bytes 13 and 14 hold min_spatial_segmentation_idc under four set reserved bits; 200 fits the
    // low byte, so byte 13 is 0xF0.
    EXPECT_EQ(hvcC[13], 0xF0);
    EXPECT_EQ(hvcC[14], 200);
    EXPECT_EQ(hvcC[22], 2);
    EXPECT_EQ(hvcC[23], 0xA1);
    // With no VPS, the SPS array comes first, and the PPS array begins after its 5-byte header and
    // the SPS bytes.
    EXPECT_EQ(hvcC[23 + 5 + sps.size()], 0xA2);
}

TEST(HevcParameterSetsTest, SpsSizesAndLimits)
{
    struct Case {
        const char* name;
        SpsParams params;
        bool ok;
        uint32_t ctbSize, widthCtbs, heightCtbs, bits;
    };
    // Applies one change to default SpsParams, so each case lists only what differs from the 1080p
    // default.
    auto with = [](auto change) {
        SpsParams p;
        change(p);
        return p;
    };
    // Address bits are the fewest that count every CTB. Sixteen-sample CTBs give 120 x 68 = 8160
    // CTBs and 13 bits, a single CTB needs 0 bits, and 32 x 16 = 512 CTBs still fit in 9 bits.
    const Case cases[] = {
        {"1080p, 64-sample CTBs", {}, true, 64, 30, 17, 9},
        {"32 x 16 CTBs", with([](SpsParams& p) { p.width = 2048; p.height = 1024; }), true, 64, 32, 16, 9},
        {"16-sample CTBs", with([](SpsParams& p) { p.log2MinCbMinus3 = 1; p.log2DiffCb = 0; }), true, 16, 120, 68, 13},
        {"one CTB", with([](SpsParams& p) { p.width = 64; p.height = 64; }), true, 64, 1, 1, 0},
        {"predicted sets", with([](SpsParams& p) { p.interSets = 10; }), true, 64, 30, 17, 9},
        {"without VUI", with([](SpsParams& p) { p.vui = false; }), true, 64, 30, 17, 9},
        {"65 reference picture sets", with([](SpsParams& p) { p.declaredSets = 65; }), false, 0, 0, 0, 0},
        {"predicted set beyond the buffer", with([](SpsParams& p) { p.interSets = 20; }), false, 0, 0, 0, 0},
        {"more negatives than the buffer", with([](SpsParams& p) { p.firstSetNegatives = 5; }), false, 0, 0, 0, 0},
        {"buffer beyond the largest", with([](SpsParams& p) { p.maxDecPicBufferingMinus1 = 16; }), false, 0, 0, 0, 0},
        {"width 0", with([](SpsParams& p) { p.width = 0; }), false, 0, 0, 0, 0},
        {"width beyond the largest level", with([](SpsParams& p) { p.width = 20000; }), false, 0, 0, 0, 0},
        {"CTB of 128", with([](SpsParams& p) { p.log2DiffCb = 4; }), false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes sps = BuildSps(c.params);
        HevcConfig config;
        config.sps = sps.data();
        config.spsLength = static_cast<uint32_t>(sps.size());
        ASSERT_EQ(HevcParseSps(&config), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(config.ctbSize, c.ctbSize);
        EXPECT_EQ(config.picWidthInCtbs, c.widthCtbs);
        EXPECT_EQ(config.picHeightInCtbs, c.heightCtbs);
        EXPECT_EQ(config.picSizeInCtbs, c.widthCtbs * c.heightCtbs);
        EXPECT_EQ(config.sliceSegmentAddressBits, c.bits);
        // Every shorter cut of the SPS is refused, none read past it.
        for (uint32_t len = 3; len + 1 < sps.size(); ++len) {
            // Prefixes run from 3 bytes up to two bytes short of the whole SPS; since each prefix
            // still ends in a stop bit, a refusal must come from fields running out.
            Bytes cut(sps.begin(), sps.begin() + len);
            cut.back() |= 0x01; // keep a stop bit
            HevcConfig partial;
            partial.sps = cut.data();
            partial.spsLength = len;
            EXPECT_FALSE(HevcParseSps(&partial)) << len;
        }
    }
    // A config with no SPS or PPS attached is refused by both parsers.
    HevcConfig none;
    EXPECT_FALSE(HevcParseSps(&none));
    EXPECT_FALSE(HevcParsePps(&none));
}

TEST(HevcParameterSetsTest, TileTables)
{
    struct Case {
        const char* name;
        PpsParams pps;
        bool ok;
        std::vector<uint32_t> columnStarts; // first CTB column of each tile column
        std::vector<uint32_t> rowStarts;
    };
    auto with = [](auto change) {
        PpsParams p;
        change(p);
        return p;
    };
    // Uniform tiles split the 30 x 17 CTB picture at i * 30 / columns and i * 17 / rows, rounded
    // down, so 4 x 3 tiles give columns 0, 7, 15, 22 and rows 0, 5, 11. Explicit widths name all
    // but the last column, which takes the rest, so a first width of 30 leaves nothing for the
    // last column.
    const Case cases[] = {
        {"uniform 2 x 2", {}, true, {0, 15}, {0, 8}},
        {"uniform 4 x 3", with([](PpsParams& p) { p.columns = 4; p.rows = 3; }), true, {0, 7, 15, 22}, {0, 5, 11}},
        {"explicit", with([](PpsParams& p) { p.uniform = false; p.widths = {10}; p.heights = {1}; }), true, {0, 10}, {0, 1}},
        {"explicit sum beyond the picture",
         with([](PpsParams& p) { p.uniform = false; p.widths = {30}; p.heights = {1}; }), false, {}, {}},
        {"more columns than CTBs", with([](PpsParams& p) { p.columns = 31; }), false, {}, {}},
        {"no tiles", with([](PpsParams& p) { p.tiles = false; }), true, {}, {}},
    };
    Bytes sps = BuildSps({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes pps = BuildPps(c.pps);
        HevcConfig config;
        Attach(config, sps, pps);
        ASSERT_EQ(HevcConfigFromParameterSets(&config), c.ok);
        if (!c.ok) {
            // A refused PPS leaves no tile table behind.
            EXPECT_EQ(config.ctbColumnToTileColumn, nullptr);
            continue;
        }
        EXPECT_EQ(config.numTileColumns, c.columnStarts.size());
        EXPECT_EQ(config.numTileRows, c.rowStarts.size());
        for (uint32_t t = 0; t < c.columnStarts.size(); ++t) {
            // Each column start maps to its tile and the CTB before it maps to the previous tile,
            // which pins every boundary.
            EXPECT_EQ(config.ctbColumnToTileColumn[c.columnStarts[t]], t);
            if (c.columnStarts[t] > 0) {
                EXPECT_EQ(config.ctbColumnToTileColumn[c.columnStarts[t] - 1], t - 1);
            }
        }
        for (uint32_t t = 0; t < c.rowStarts.size(); ++t)
            EXPECT_EQ(config.ctbRowToTileRow[c.rowStarts[t]], t);
        if (!c.columnStarts.empty()) {
            // The last CTB column (29) and the last row (16) fall in the last tile; with tiles
            // off, both start lists are empty and nothing here runs.
            EXPECT_EQ(config.ctbColumnToTileColumn[29], c.columnStarts.size() - 1);
            EXPECT_EQ(config.ctbRowToTileRow[16], c.rowStarts.size() - 1);
        }
    }
}

TEST(HevcParameterSetsTest, TileCoverage)
{
    Bytes sps = BuildSps({});
    Bytes pps = BuildPps({}); // 2 x 2 tiles: columns from 0 and 15, rows from 0 and 8
    HevcConfig c;
    Attach(c, sps, pps);
    ASSERT_TRUE(HevcConfigFromParameterSets(&c));
    // A three-byte access unit delimiter carries no slice, so an access unit holding only this
    // unit covers no tile.
    Bytes aud = {0x46, 0x01, 0x50};
    struct Case {
        const char* name;
        std::vector<Bytes> nals;
        bool ok;
        bool complete;
    };
    // Addresses are raster CTB indices in the 30-wide picture. The four tiles begin at 0, 15, 240
    // (row 8 x 30) and 255, and 509 is the last CTB. Address 510 equals picSizeInCtbs and makes
    // the call fail.
    const Case cases[] = {
        {"every tile", {aud, BuildSlice(19, 0, 9), BuildSlice(19, 15, 9), BuildSlice(19, 240, 9), BuildSlice(19, 255, 9)}, true, true},
        {"two slices in one tile", {BuildSlice(1, 0, 9), BuildSlice(1, 3, 9), BuildSlice(1, 15, 9), BuildSlice(1, 255, 9), BuildSlice(1, 509, 9)}, true, false},
        {"bottom-left tile missing", {BuildSlice(1, 0, 9), BuildSlice(1, 15, 9), BuildSlice(1, 255, 9)}, true, false},
        {"address beyond the picture", {BuildSlice(1, 0, 9), BuildSlice(1, 510, 9)}, false, false},
        {"no slices", {aud}, true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Bytes au = AccessUnit(k.nals);
        // complete starts at the opposite of the expected value, so the check below proves the
        // call wrote it.
        bool complete = !k.complete;
        EXPECT_EQ(HevcCheckTileCoverage(&c, au.data(), static_cast<uint32_t>(au.size()), &complete), k.ok);
        EXPECT_EQ(complete, k.complete);
    }

    // With dependent slice segments the flag comes before the address.
    PpsParams dependent;
    dependent.dependentSlices = true;
    Bytes pps2 = BuildPps(dependent);
    HevcConfig d;
    Attach(d, sps, pps2);
    ASSERT_TRUE(HevcConfigFromParameterSets(&d));
    // These slices write the extra flag that the dependent-slice PPS makes the parser expect.
    Bytes au = AccessUnit({BuildSlice(1, 0, 9, true), BuildSlice(1, 15, 9, true), BuildSlice(1, 240, 9, true),
                           BuildSlice(1, 255, 9, true)});
    bool complete = false;
    EXPECT_TRUE(HevcCheckTileCoverage(&d, au.data(), static_cast<uint32_t>(au.size()), &complete));
    EXPECT_TRUE(complete);

    // Without tiles the answer is false.
    PpsParams withoutTiles;
    withoutTiles.tiles = false;
    Bytes noTiles = BuildPps(withoutTiles);
    HevcConfig n;
    Attach(n, sps, noTiles);
    ASSERT_TRUE(HevcConfigFromParameterSets(&n));
    EXPECT_FALSE(HevcCheckTileCoverage(&n, au.data(), static_cast<uint32_t>(au.size()), &complete));
}
