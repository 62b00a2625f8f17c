// File-level box field values of the writer ('mvhd'), the filters that tell
// file-level from track-level custom box positions, where file-level custom
// boxes are written, and the per-stream summary of the final pass.

#include "Library/ContainerLibs/MMF/WriterTestRig.h"

#include "Library/ContainerLibs/MMF/MMFApi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;
using namespace MMFTest;

namespace {

const std::vector<uint8_t> kSps = {0x67, 0x4D, 0x40, 0x0A, 0xEC, 0xA4, 0xBF, 0x2E};
const std::vector<uint8_t> kPps = {0x68, 0xEB, 0xEC, 0xB2};
// A complete 12-byte box of size 12, type 'cust' and four payload bytes; the tests look for it
// verbatim in the output.
const std::vector<uint8_t> kCustomBox = {0, 0, 0, 12, 'c', 'u', 's', 't', 1, 2, 3, 4};
// Track id that SelectByKey and the position specs use for the file rather than a track.
constexpr uint32_t kFile = 0xFFFFFFFF;

// Wraps bytes as a buffer-type handler that stores a pointer into the caller's vector, so the
// bytes must outlive the handler's use. update is stored as the callback, and the remaining fields
// are zero.
SBoxPositionHandlerData BufferHandler(const std::vector<uint8_t>& bytes, BoxUpdateCallback update = nullptr)
{
    SBoxPositionHandlerData data{};
    data.type = BOX_HANDLER_BUFFER;
    data.data.boxBuffer = SBoxBufferData{static_cast<uint32_t>(bytes.size()), const_cast<uint8_t*>(bytes.data()),
                                         update, 0, 0, 0, 0};
    return data;
}

// A value with only its type set; the payload stays zeroed.
SMMFValue Value(uint32_t type)
{
    SMMFValue v{};
    v.type = type;
    return v;
}

// ApplyBoxFieldValue must refuse mvhd values of the wrong type with the case's code, accept
// matching types and write them into mvhd, refuse stream index 0, and pass unknown field ids over
// as unhandled.
TEST(WriterBoxPositionsTest, MovieHeaderFields)
{
    CWriterStreams streams;
    streams.H264(kSps, kPps);
    CWriterRig rig(streams);
    ASSERT_TRUE(rig.Open());
    // Descending values make each of the nine matrix slots distinguishable in the output.
    const int32_t matrix[9] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    SMMFValue u32 = Value(MMF_VALUE_UINT32), i16 = Value(MMF_VALUE_INT16), i32 = Value(MMF_VALUE_INT32);
    SMMFValue record = Value(MMF_VALUE_RECORD);
    i16.value.i16 = 0x0080;
    i32.value.i32 = 0x00020000;
    record.value.record = matrix;
    struct SCase
    {
        int32_t stream;
        uint32_t field;
        SMMFValue value;
        bool result;
        bool handled;
        uint32_t code;
    };
    const SCase cases[] = {
        {-1, BOX_FIELD_MVHD_VOLUME, u32, false, true, 505},
        {-1, BOX_FIELD_MVHD_RATE, u32, false, true, 506},
        {-1, BOX_FIELD_MVHD_MATRIX, u32, false, true, 509},
        {-1, BOX_FIELD_MVHD_MATRIX, Value(MMF_VALUE_RECORD), false, true, 509},
        {-1, BOX_FIELD_MVHD_VOLUME, i16, true, true, 0},
        {-1, BOX_FIELD_MVHD_RATE, i32, true, true, 0},
        {-1, BOX_FIELD_MVHD_MATRIX, record, true, true, 0},
        {0, BOX_FIELD_MVHD_RATE, i32, false, true, 35},
        {-1, 300, u32, true, false, 0},
        {-1, 0x1000, u32, true, false, 0},
    };
    for (const SCase& c : cases)
    {
        // Errors are cleared so LastCode reflects only this case; accepted cases expect 0.
        rig.m_errors.m_errors.clear();
        // handled starts opposite to the expected value, so the check proves the call set it.
        bool handled = !c.handled;
        EXPECT_EQ(c.result, rig.m_writer.ApplyBoxFieldValue(c.stream, c.field, c.value, handled)) << c.field;
        EXPECT_EQ(c.handled, handled) << c.field;
        EXPECT_EQ(c.code, rig.m_errors.LastCode()) << c.field;
    }
    ASSERT_TRUE(rig.Close());
    // In a version-0 mvhd, the 12 header bytes and four 32-bit time and scale fields put rate at
    // 28 and volume at 32; after 10 reserved bytes the matrix starts at 44.
    const std::vector<uint8_t> mvhd = FindBox(rig.File(), "moov/mvhd");
    EXPECT_EQ(0x00020000u, BoxU32(mvhd, 28));
    EXPECT_EQ(0x0080, mvhd[32] << 8 | mvhd[33]);
    // The matrix comes out in the record's order: slot i holds 9 - i.
    for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(9 - i, BoxU32(mvhd, 44 + 4 * i));
}

TEST(WriterBoxPositionsTest, ConfiguredValuesNeedTheSelectionCallback)
{
    ASSERT_EQ(0u, MMFApiInitialize());
    SMMFValue volume = Value(MMF_VALUE_INT16);
    ASSERT_EQ(0u, MMFApiGetInstance()->GetBoxFieldsValues()->SetFieldValue(BOX_FIELD_MVHD_VOLUME, 0, volume));
    {
        CWriterStreams streams;
        streams.H264(kSps, kPps);
        CWriterRig rig(streams);
        ASSERT_TRUE(rig.Parameters());
        // A configured field value without a track-selection callback makes Initialize fail with
        // code 39.
        EXPECT_FALSE(rig.Initialize());
        EXPECT_EQ(39u, rig.m_errors.LastCode());
    }
    // The API instance's configuration outlives the rig, so it is cleared and the API torn down to
    // keep later tests unaffected.
    MMFApiGetInstance()->GetBoxFieldsValues()->ClearAll();
    MMFApiDeinitialize();
}

// Track key 0: the file; any other key: the track of that id.
uint32_t SelectByKey(void*, uint32_t trackKey, uint32_t* trackId)
{
    *trackId = trackKey == 0 ? kFile : trackKey;
    return 1;
}

TEST(WriterBoxPositionsTest, ConfiguredValuesReachTheFileAndTheirTrack)
{
    ASSERT_EQ(0u, MMFApiInitialize());
    CBoxFieldsValuesConfigurations& configuration = *MMFApiGetInstance()->GetBoxFieldsValues();
    configuration.SetTrackSelectCallback(SelectByKey);
    SMMFValue volume = Value(MMF_VALUE_INT16), layer = Value(MMF_VALUE_INT16);
    volume.value.i16 = 0x0123;
    layer.value.i16 = 3;
    // Key 0 selects the file for the volume; key 2 maps to track id 2, which the test finds in the
    // second 'trak'.
    ASSERT_EQ(0u, configuration.SetFieldValue(BOX_FIELD_MVHD_VOLUME, 0, volume));
    ASSERT_EQ(0u, configuration.SetFieldValue(BOX_FIELD_TKHD_LAYER, 2, layer));
    {
        CWriterStreams streams;
        streams.H264(kSps, kPps).H264(kSps, kPps);
        CWriterRig rig(streams);
        ASSERT_TRUE(rig.Open());
        ASSERT_TRUE(rig.Close());
        const std::vector<uint8_t> file = rig.File();
        const std::vector<uint8_t> mvhd = FindBox(file, "moov/mvhd");
        EXPECT_EQ(0x0123, mvhd[32] << 8 | mvhd[33]);
        // In a version-0 tkhd, 12 header bytes, five 32-bit fields and 8 reserved bytes put the
        // 16-bit layer at 40, so byte 41 is its low byte; the first track keeps 0.
        EXPECT_EQ(0, FindBox(FindBox(file, "moov/trak", 0), "trak/tkhd")[41]);
        EXPECT_EQ(3, FindBox(FindBox(file, "moov/trak", 1), "trak/tkhd")[41]);
    }
    configuration.ClearAll();
    configuration.SetTrackSelectCallback(nullptr);
    MMFApiDeinitialize();
}

TEST(WriterBoxPositionsTest, PositionFilters)
{
    CWriterStreams streams;
    streams.H264(kSps, kPps).H264(kSps, kPps);
    CWriterRig rig(streams);
    ASSERT_TRUE(rig.Open());
    struct SCase
    {
        SBoxPositionSpec spec;
        bool fileLevel;
        bool trackLevel;
        bool trailer;
    };
    // Rows that differ in one field show what each filter reads. The two 'mdat' box rows differ
    // only in the last field, and only the one with 1 belongs to the trailer. The first and sixth
    // rows differ only in the third field, and 1 there is refused as file level.
    const SCase cases[] = {
        {{BOX_ID_FILE_LEVEL, kFile, 2, BOX_POSITION_BOX, BOX_ID_FILE_START, 0, 0}, true, false, false},
        {{BOX_ID_FILE_LEVEL, kFile, 2, BOX_POSITION_BOX, BOX_ID_MOOV, 0, 0}, true, false, true},
        {{BOX_ID_FILE_LEVEL, kFile, 2, BOX_POSITION_BOX, BOX_ID_MDAT, 0, 1}, true, false, true},
        {{BOX_ID_FILE_LEVEL, kFile, 2, BOX_POSITION_BOX, BOX_ID_MDAT, 0, 0}, true, false, false},
        {{BOX_ID_FILE_LEVEL, kFile, 2, BOX_POSITION_BOX, BOX_ID_TRAK, 0, 0}, false, false, false},
        {{BOX_ID_FILE_LEVEL, kFile, 1, BOX_POSITION_BOX, BOX_ID_FILE_START, 0, 0}, false, false, false},
        {{BOX_ID_FILE_START, kFile, 2, BOX_POSITION_OPEN, 0, 0, 0}, true, false, false},
        {{BOX_ID_MDAT, kFile, 2, BOX_POSITION_CLOSE, 0, 0, 0}, true, false, true},
        {{BOX_ID_MDAT, kFile, 2, BOX_POSITION_OPEN, 0, 0, 0}, true, false, false},
        {{BOX_ID_MOOV, kFile, 2, BOX_POSITION_OPEN, 0, 0, 0}, true, false, true},
        {{BOX_ID_MOOV, kFile, 2, BOX_POSITION_BOX, BOX_ID_MVHD, 0, 1}, true, false, true},
        {{BOX_ID_MOOV, 1, 2, BOX_POSITION_BOX, BOX_ID_TRAK, 0, 0}, false, true, true},
        {{BOX_ID_TRAK, 1, 2, BOX_POSITION_BOX, BOX_ID_TKHD, 0, 1}, false, true, false},
        {{BOX_ID_TRAK, 1, 2, BOX_POSITION_BOX, BOX_ID_ELST, 0, 0}, false, false, false},
        {{BOX_ID_TRAK, 1, 2, BOX_POSITION_OPEN, 0, 0, 0}, false, true, false},
        {{BOX_ID_EDTS, 0, 2, BOX_POSITION_BOX, BOX_ID_ELST, 0, 0}, false, true, false},
        {{BOX_ID_MINF, 0, 2, BOX_POSITION_BOX, BOX_ID_SMHD, 0, 0}, false, true, false},
        {{BOX_ID_STBL, 0, 2, BOX_POSITION_BOX, BOX_ID_STSD, 0, 0}, false, true, false},
        {{BOX_ID_STBL, 0, 2, BOX_POSITION_BOX, BOX_ID_TKHD, 0, 0}, false, false, false},
        {{BOX_ID_TRAK, 2, 2, BOX_POSITION_OPEN, 0, 0, 0}, false, false, false},
        {{BOX_ID_MVEX, kFile, 2, BOX_POSITION_OPEN, 0, 0, 0}, false, false, false},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        const SCase& c = cases[i];
        // The trailer filter takes a whole position, so only its spec is filled in.
        SBoxPosition position{};
        position.spec = c.spec;
        EXPECT_EQ(c.fileLevel, rig.m_writer.IsFileLevelCustomBoxPosition(c.spec)) << i;
        EXPECT_EQ(c.trackLevel, rig.m_writer.IsTrackLevelCustomBoxPosition(c.spec)) << i;
        EXPECT_EQ(c.trailer, rig.m_writer.BoxPositionBelongsToTrailer(position)) << i;
        // Acceptance must equal exactly the union of the file-level and track-level answers.
        EXPECT_EQ(c.fileLevel || c.trackLevel, rig.m_writer.AcceptCustomBoxPosition(c.spec)) << i;
    }
}

// File-level boxes go into the start component right after 'ftyp' and into 'moov' after 'mvhd'; a
// position neither filter accepts is rejected when registered.
TEST(WriterBoxPositionsTest, FileLevelCustomBoxesLandInTheirComponents)
{
    CWriterStreams streams;
    streams.H264(kSps, kPps);
    CWriterRig rig(streams);
    ASSERT_TRUE(rig.Parameters());
    ASSERT_TRUE(rig.Initialize());
    const SBoxPositionSpec atFileStart{BOX_ID_FILE_LEVEL, kFile, 2, BOX_POSITION_BOX, BOX_ID_FILE_START, 0, 0};
    const SBoxPositionSpec afterMvhd{BOX_ID_MOOV, kFile, 2, BOX_POSITION_BOX, BOX_ID_MVHD, 0, 1};
    const SBoxPositionSpec refused{BOX_ID_TRAK, 1, 2, BOX_POSITION_BOX, BOX_ID_ELST, 0, 0};
    ASSERT_TRUE(rig.m_writer.AddCustomBoxPosition(atFileStart, BufferHandler(kCustomBox), 0));
    ASSERT_TRUE(rig.m_writer.AddCustomBoxPosition(afterMvhd, BufferHandler(kCustomBox), 0));
    EXPECT_FALSE(rig.m_writer.AddCustomBoxPosition(refused, BufferHandler(kCustomBox), 0));
    ASSERT_TRUE(rig.Start());
    // One key-frame sample on stream 0 gives the file some media.
    ASSERT_TRUE(rig.Write(0, 0, 0, true, {0, 0, 0, 1, 0x65}));
    // Taken before Close; the final 'moov' must not exceed it.
    const uint64_t estimate = rig.m_writer.GetMoovSizeEstimate();
    ASSERT_TRUE(rig.Close());
    std::vector<uint8_t> start = FtypBox();
    start.insert(start.end(), kCustomBox.begin(), kCustomBox.end());
    EXPECT_EQ(start, rig.m_composer.Start().Bytes());
    const std::vector<uint8_t> moov = rig.m_composer.Movie().Bytes();
    ASSERT_GT(moov.size(), 8u + 108 + 12);
    // The 8-byte moov header plus a 108-byte version-0 mvhd put the custom box at bytes 116 to
    // 127.
    EXPECT_EQ(kCustomBox, std::vector<uint8_t>(moov.begin() + 116, moov.begin() + 128));
    EXPECT_GE(estimate, moov.size());
}

TEST(WriterBoxPositionsTest, TrackLevelCustomBoxesLandInTheirTrack)
{
    CWriterStreams streams;
    streams.H264(kSps, kPps).H264(kSps, kPps);
    CWriterRig rig(streams);
    ASSERT_TRUE(rig.Parameters());
    ASSERT_TRUE(rig.Initialize());
    const SBoxPositionSpec beforeTrak{BOX_ID_MOOV, 1, 2, BOX_POSITION_BOX, BOX_ID_TRAK, 0, 0};
    const SBoxPositionSpec afterStsd{BOX_ID_STBL, 1, 2, BOX_POSITION_BOX, BOX_ID_STSD, 0, 1};
    ASSERT_TRUE(rig.m_writer.AddCustomBoxPosition(beforeTrak, BufferHandler(kCustomBox), 0));
    ASSERT_TRUE(rig.m_writer.AddCustomBoxPosition(afterStsd, BufferHandler(kCustomBox), 0));
    ASSERT_TRUE(rig.Start());
    const uint64_t estimate = rig.m_writer.GetMoovSizeEstimate();
    ASSERT_TRUE(rig.Close());
    const std::vector<uint8_t> moov = rig.m_composer.Movie().Bytes();
    // mvhd, then the box, then the first track's 'trak'; the second track has none.
    EXPECT_EQ(kCustomBox, std::vector<uint8_t>(moov.begin() + 116, moov.begin() + 128));
    // The box after the custom box starts at 128, so its type bytes are 132 to 135.
    EXPECT_EQ("trak", std::string(moov.begin() + 132, moov.begin() + 136));
    const std::vector<uint8_t> stbl = FindBox(moov, "moov/trak/mdia/minf/stbl");
    const size_t stsd = FindBox(stbl, "stbl/stsd").size();
    // Inside stbl the 8-byte header comes first, then stsd, then the 12 custom bytes.
    EXPECT_EQ(kCustomBox, std::vector<uint8_t>(stbl.begin() + 8 + stsd, stbl.begin() + 20 + stsd));
    // afterStsd names track 1, so the second track's stbl has no 'cust'.
    EXPECT_TRUE(FindBox(FindBox(moov, "moov/trak", 1), "trak/mdia/minf/stbl/cust").empty());
    EXPECT_GE(estimate, moov.size());
}

// Filled by KeepRecords during Close; it is global because the callback gets only its arguments.
std::vector<SBaseMediaPerStreamInfo> g_finalRecords;

// Reads userData as an array of per-stream records and copies two, one for each stream of the test
// that registers it.
uint32_t KeepRecords(void* userData, SBoxPosition*, uintptr_t, uintptr_t, uint32_t, void*)
{
    const auto* records = static_cast<const SBaseMediaPerStreamInfo*>(userData);
    g_finalRecords.assign(records, records + 2);
    return 0;
}

TEST(WriterBoxPositionsTest, FinalPassGetsWhereTheTablesLie)
{
    CWriterStreams streams;
    streams.H264(kSps, kPps).H264(kSps, kPps);
    CWriterRig rig(streams);
    ASSERT_TRUE(rig.Parameters());
    ASSERT_TRUE(rig.Initialize());
    const SBoxPositionSpec atMoovOpen{BOX_ID_MOOV, kFile, 2, BOX_POSITION_OPEN, 0, 0, 0};
    ASSERT_TRUE(rig.m_writer.AddCustomBoxPosition(atMoovOpen, BufferHandler(kCustomBox, KeepRecords), 0));
    ASSERT_TRUE(rig.Start());
    // Samples of 10, 11 and 12 bytes at dts 0, 40 and 80 on stream 0, with only the first a key
    // frame; stream 1 gets none.
    for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(rig.Write(0, i * 40, i * 40, i == 0, std::vector<uint8_t>(10 + i, 1)));
    // Cleared right before Close, so only the final pass's records are seen.
    g_finalRecords.clear();
    ASSERT_TRUE(rig.Close());
    ASSERT_EQ(2u, g_finalRecords.size());
    const SBaseMediaPerStreamInfo& first = g_finalRecords[0];
    EXPECT_EQ(36u, first.firstChunkOffset);
    // The first sample's 10 bytes and the three writes show up in the record.
    EXPECT_EQ(10u, first.firstSampleSize);
    EXPECT_EQ(3u, first.sampleCount);
    EXPECT_NE(0u, first.chunkCount);
    const std::vector<uint8_t> file = rig.File();
    const struct
    {
        uint64_t position;
        const char* type;
    } tables[] = {{first.sttsPosition, "stts"},
                  {first.stscPosition, "stsc"},
                  {first.stcoPosition, "stco"},
                  {first.stszPosition, "stsz"},
                  {first.cttsPosition, "ctts"}};
    // Each reported position must point at a box of that type in the finished file, whose type
    // bytes lie 4 to 8 past it.
    for (const auto& t : tables)
    {
        ASSERT_LT(t.position + 8, file.size()) << t.type;
        EXPECT_EQ(t.type, std::string(file.begin() + t.position + 4, file.begin() + t.position + 8));
    }
    // The stream that received no samples reports zeros.
    const SBaseMediaPerStreamInfo& empty = g_finalRecords[1];
    EXPECT_EQ(0u, empty.firstChunkOffset);
    EXPECT_EQ(0u, empty.firstSampleSize);
    EXPECT_EQ(0u, empty.sampleCount);
}

} // namespace
