#pragma once
// Codec configuration of a camera or custom source: the H.265 parameter-set
// record filled from VPS/SPS/PPS, its hvcC serialisation, and the test whether
// an access unit covers every tile of the picture.
#include <cstdint>

struct ParameterSetsRecord
{
    uint8_t general_profile_space;
    uint8_t general_tier_flag;
    uint8_t general_profile_idc;
    uint32_t general_profile_compatibility_flags;
    uint32_t general_constraint_indicator_flags_low;   // low 32 of the 48 bits
    uint16_t general_constraint_indicator_flags_high;  // high 16 of the 48 bits
    uint8_t general_level_idc;
    uint16_t min_spatial_segmentation_idc;             // 12 bits used
    uint8_t chromaFormat;
    uint8_t bitDepthLumaMinus8;
    uint8_t bitDepthChromaMinus8;
    uint8_t numTemporalLayers;
    uint8_t temporalIdNested;
    uint8_t parallelismType;
    uint16_t avgFrameRate;
    uint8_t constantFrameRate;
    uint8_t lengthSizeMinusOne;                        // 3 at construction

    // The parameter sets (NAL header included); not owned.
    const uint8_t* vps;
    uint32_t vpsLength;
    const uint8_t* sps;
    uint32_t spsLength;
    const uint8_t* pps;
    uint32_t ppsLength;

    uint8_t tiles_enabled_flag;
    uint32_t numTileColumns;
    uint32_t numTileRows;
    uint32_t pic_width_in_luma_samples;
    uint32_t pic_height_in_luma_samples;
    uint32_t ctbSize;
    uint32_t picWidthInCtbs;
    uint32_t picHeightInCtbs;
    uint32_t picSizeInCtbs;
    uint32_t sliceSegmentAddressBits;

    uint32_t* ctbColumnToTileColumn;                   // owned, picWidthInCtbs entries
    uint32_t* ctbRowToTileRow;                         // owned, picHeightInCtbs entries
    uint8_t dependent_slice_segments_enabled_flag;

    ParameterSetsRecord();
    ~ParameterSetsRecord();
    ParameterSetsRecord(const ParameterSetsRecord&) = delete;
    ParameterSetsRecord& operator=(const ParameterSetsRecord&) = delete;
};

using HevcConfig = ParameterSetsRecord;

// Every value 0 and null except lengthSizeMinusOne = 3. Init does not free:
// call Free first on a record that holds tables.
void ParameterSetsRecordInit(ParameterSetsRecord* record);
void ParameterSetsRecordFree(ParameterSetsRecord* record);
void HevcConfigInit(HevcConfig* config);

// Largest picture side accepted (the largest level allows 16888 samples).
constexpr uint32_t kHevcMaxPictureSide = 16888;

bool HevcParseSps(HevcConfig* config);
// Needs the picture size in CTBs from the SPS when the PPS enables tiles.
bool HevcParsePps(HevcConfig* config);
bool HevcConfigFromParameterSets(HevcConfig* config);

// Size of the hvcC record; 0 when a held parameter set is too long for it.
uint32_t HevcConfigSize(const HevcConfig* config);
// Writes the hvcC record (HevcConfigSize bytes); answers the bytes written.
uint32_t HevcConfigWrite(const HevcConfig* config, uint8_t* out);

// False on a parse error, without tiles, or for a slice address beyond the
// picture; else *complete tells whether the slices of the Annex B access unit
// start in every tile.
bool HevcCheckTileCoverage(const HevcConfig* config, const uint8_t* accessUnit, uint32_t length,
                           bool* complete);
