// The sample tables on their own: headers taken from table boxes, and the
// events each table answers on a bus of its own.

#include <gtest/gtest.h>

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/BaseMediaReaderTables.h"
#include "MMFTestSupport.h"
#include "ReaderBoxBuilder.h"

using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;
using namespace MMFTest;

namespace
{
// One table box in a file of its own, its header, and the table over it.
struct STableRig
{
    // Reads the header and loads the table; the code reported, or 0.
    uint32_t Load(uint32_t id, const Bytes& box, uint64_t samples = 0, uint32_t chunks = 0)
    {
        // The box is copied into shared storage so that the provider built next and the header
        // read use the same bytes, and those bytes stay alive as long as the rig does.
        bytes = std::make_shared<const Bytes>(box);
        provider.reset(new CTestTableProvider(bytes));
        CCountingFileIO io(bytes, nullptr, &errors);
        // The element describes the box as starting at file offset 0 with a plain 8-byte header,
        // so the type comes from bytes 4 to 7 and only boxes with a 32-bit size field fit this
        // rig.
        SBoxPathElement element{};
        std::memcpy(element.type, &box[4], 4);
        element.payloadPosition = 8;
        element.headerSize = 8;
        element.payloadSize = box.size() - 8;
        header.reset(CreateReaderTableHeader(id, &errors));
        // The header is read first, through a file view that lives only for this call; a failed
        // read returns whatever code the errors recorded last.
        if (!header->ReadTableHeader(io, element, 0, &errors)) return errors.LastCode();
        table = CreateReaderTable(id, &errors, 0, provider.get(), &events);
        tables.AddTable(table);
        // The table is registered with the rig's tables before these three steps run, and the
        // first step that fails stops the rest.
        if (!table->Initialize() || !table->LoadHeader(*header) || !table->OpenTableIo()) return errors.LastCode();
        // Counts of zero are never sent, so a table loaded without them keeps the counts it had
        // after loading.
        if (samples != 0) events.HandleEvent(READER_EVENT_SET_SAMPLES_COUNT, &samples, false);
        if (chunks != 0) events.HandleEvent(READER_EVENT_SET_CHUNKS_COUNT, &chunks, false);
        return 0;
    }
    // Forwards one event to the rig's bus and returns the handler's answer; any output goes into
    // the object that data points to.
    bool Raise(uint32_t event, void* data) { return events.HandleEvent(event, data, false); }

    CRecordingErrors errors;
    CBaseMediaEvents events;
    std::shared_ptr<const Bytes> bytes;
    std::unique_ptr<CTestTableProvider> provider;
    // Header contexts are released with MMF_DELETE through this deleter rather than plain delete.
    struct SHeaderDelete
    {
        void operator()(CBaseMediaReaderTable::CFileContext* h) const { MMF_DELETE(h); }
    };
    // Members are destroyed in reverse order, so the table set and the header go before the
    // provider, events and errors they were given.
    std::unique_ptr<CBaseMediaReaderTable::CFileContext, SHeaderDelete> header;
    CBaseMediaReaderTables tables;
    // Points at the table registered in tables; the rig never deletes it itself.
    CBaseMediaReaderTable* table = nullptr;
};

// Writes an optional stsz sample size word, then the count, then each word. For example,
// TableBox("stsz", 0, 3, {5, 6, 7}, 0) writes size 0, count 3 and sizes 5, 6, 7. The default of -1
// leaves out the size word, which every other table needs.
Bytes TableBox(const char* type, uint8_t version, uint32_t count, const std::vector<uint32_t>& words,
               int64_t stszSampleSize = -1)
{
    CBoxBuilder b;
    b.BeginFull(type, version);
    if (stszSampleSize >= 0) b.U32(static_cast<uint32_t>(stszSampleSize));
    b.U32(count);
    for (uint32_t w : words) b.U32(w);
    return b.End().Get();
}
} // namespace

TEST(ReaderTablesTest, HeadersAreCheckedAgainstTheirBoxes)
{
    struct Case
    {
        const char* name;
        uint32_t id;
        Bytes box;
        uint32_t code;
    } cases[] = {
        {"stts", STTS_TABLE, TableBox("stts", 0, 1, {3, 100}), 0},
        {"stts without entries", STTS_TABLE, TableBox("stts", 0, 0, {}), 0},
        {"stts of version 1", STTS_TABLE, TableBox("stts", 1, 0, {}), MMF_ERROR_BOX_VERSION},
        {"stts short of its entries", STTS_TABLE, TableBox("stts", 0, 2, {3, 100}), MMF_ERROR_BOX_MALFORMED},
        // 0x15555556 entries of 12 bytes wrap to 8 bytes in 32 bits.
        {"stsc count wrapping 32 bits", STSC_TABLE, TableBox("stsc", 0, 0x15555556u, {1, 1}), MMF_ERROR_BOX_MALFORMED},
        {"stsz count wrapping 32 bits", STSZ_TABLE, TableBox("stsz", 0, 0x40000001u, {7}, 0), MMF_ERROR_BOX_MALFORMED},
        {"co64 count wrapping 32 bits", CO64_TABLE, TableBox("co64", 0, 0x20000001u, {0, 8}), MMF_ERROR_BOX_MALFORMED},
        {"stsz of one size needs no entries", STSZ_TABLE, TableBox("stsz", 0, 1000, {}, 4), 0},
        {"stss", STSS_TABLE, TableBox("stss", 0, 2, {1, 9}), 0},
        {"a box too short for its count", STCO_TABLE, CBoxBuilder().BeginFull("stco", 0).U16(0).End().Get(), MMF_ERROR_BOX_MALFORMED},
    };
    // Each case gets a fresh rig. The stsz and co64 wrap cases work like the stsc one: 0x40000001
    // × 4 = 0x100000004 and 0x20000001 × 8 = 0x100000008 leave just the 4 and 8 bytes the boxes
    // hold. An stsz with a nonzero common size is accepted with no entries at all.
    for (const Case& c : cases)
    {
        STableRig rig;
        EXPECT_EQ(c.code, rig.Load(c.id, c.box)) << c.name;
    }
}

TEST(ReaderTablesTest, TimeToSampleWalkAndItsEnd)
{
    STableRig rig;
    // The entries give two samples of 10 ticks, none of 99 and three of 20, so samples 0 to 4
    // start at 0, 10, 20, 40 and 60, and their total is 80.
    ASSERT_EQ(0u, rig.Load(STTS_TABLE, TableBox("stts", 0, 3, {2, 10, 0, 99, 3, 20}), 5));
    uint64_t total = 80;
    rig.Raise(READER_EVENT_SET_TOTAL_DURATION, &total);
    struct Step
    {
        uint64_t sample, time;
    } steps[] = {{1, 10}, {4, 60}, {2, 20}, {0, 0}, {3, 40}, {4, 60}, {1, 10}};
    uint64_t previous = 0;
    for (const Step& s : steps)
    {
        uint64_t sample = s.sample, time = 0;
        ASSERT_TRUE(rig.Raise(READER_EVENT_GO_TO_SAMPLE, &sample)) << s.sample;
        ASSERT_TRUE(rig.Raise(READER_EVENT_GET_DECODING_TIME, &time));
        EXPECT_EQ(s.time, time) << s.sample;
        // The buffered reader is told which way the walk goes.
        const bool forward = s.sample == 0 || (s.sample > previous && s.sample != 4);
        // A jump to the last sample, 4, is expected to count as backward even right after 3, while
        // a return to 0 counts as forward.
        EXPECT_EQ(forward, rig.table->GetTableIo()->IsForwardReading()) << s.sample;
        previous = s.sample;
    }
    uint64_t decoding = 0;
    // The move stops at the last sample, 4, which is three samples after the current sample 1 left
    // by the walk; its decoding time is 60.
    SMoveDecodingTimeData move = {1, 100, &decoding};
    ASSERT_TRUE(rig.Raise(READER_EVENT_MOVE_DECODING_TIME, &move));
    EXPECT_EQ(3u, move.count);  // clamped at the last sample
    EXPECT_EQ(60u, decoding);
    uint64_t past = 7;
    // The entries cover only five samples, so once the count is raised to 7, sample 7 lies past
    // the end of the table.
    rig.Raise(READER_EVENT_SET_SAMPLES_COUNT, &past);
    EXPECT_FALSE(rig.Raise(READER_EVENT_GO_TO_SAMPLE, &past));
    EXPECT_EQ(MMF_ERROR_TABLE_END, rig.errors.LastCode());

    uint32_t duration = 5;
    // The 5 passed in shows that the value is replaced rather than left as it was.
    ASSERT_TRUE(rig.Raise(READER_EVENT_GET_SAMPLE_DURATION, &duration));
    EXPECT_EQ(0u, duration);  // more than one entry
    STableRig single;
    ASSERT_EQ(0u, single.Load(STTS_TABLE, TableBox("stts", 0, 1, {9, 512}), 9));
    ASSERT_TRUE(single.Raise(READER_EVENT_GET_SAMPLE_DURATION, &duration));
    EXPECT_EQ(512u, duration);
}

TEST(ReaderTablesTest, CompositionOffsetsAreSigned)
{
    STableRig rig;
    // The first entry's 0xFFFFFFFE is read as a signed offset of -2 for sample 0, and the second
    // gives +5 for sample 1.
    ASSERT_EQ(0u, rig.Load(CTTS_TABLE, TableBox("ctts", 0, 2, {1, 0xFFFFFFFEu, 1, 5}), 2));
    uint64_t time = 10;
    ASSERT_TRUE(rig.Raise(READER_EVENT_ADD_COMPOSITION_OFFSET, &time));
    EXPECT_EQ(8u, time);  // not 2^32 ticks late
    time = 1;
    ASSERT_TRUE(rig.Raise(READER_EVENT_ADD_COMPOSITION_OFFSET, &time));
    EXPECT_EQ(0u, time);  // never below 0
    uint64_t sample = 1;
    ASSERT_TRUE(rig.Raise(READER_EVENT_GO_TO_SAMPLE, &sample));
    time = 10;
    ASSERT_TRUE(rig.Raise(READER_EVENT_ADD_COMPOSITION_OFFSET, &time));
    EXPECT_EQ(15u, time);

    // A table without entries offsets nothing and follows the track anywhere.
    STableRig empty;
    // The empty table is given nine samples, and going to the last of them, 8, still succeeds.
    ASSERT_EQ(0u, empty.Load(CTTS_TABLE, TableBox("ctts", 0, 0, {}), 9));
    sample = 8;
    ASSERT_TRUE(empty.Raise(READER_EVENT_GO_TO_SAMPLE, &sample));
    time = 10;
    ASSERT_TRUE(empty.Raise(READER_EVENT_ADD_COMPOSITION_OFFSET, &time));
    EXPECT_EQ(10u, time);
}

TEST(ReaderTablesTest, SizesAndChunkOffsetsOutOfRange)
{
    STableRig sizes;
    // The common size is 0, so each sample has its own size: 5, 6 and 7. Samples 1 and 2 then add
    // up to 6 + 7 = 13.
    ASSERT_EQ(0u, sizes.Load(STSZ_TABLE, TableBox("stsz", 0, 3, {5, 6, 7}, 0)));
    uint64_t sample = 3;  // one past the last is a place to stand
    EXPECT_TRUE(sizes.Raise(READER_EVENT_GO_TO_SAMPLE, &sample));
    sample = 4;
    EXPECT_FALSE(sizes.Raise(READER_EVENT_GO_TO_SAMPLE, &sample));
    EXPECT_EQ(MMF_ERROR_SAMPLE_INDEX, sizes.errors.LastCode());
    SSamplesSizeData range = {1, 2, 0};
    ASSERT_TRUE(sizes.Raise(READER_EVENT_GET_SAMPLES_SIZE, &range));
    EXPECT_EQ(13u, range.size);
    range = {2, 2, 0};
    // Samples 2 and 3 reach past the last sample, and a first index of ~0 would wrap when the
    // count is added; both requests are refused.
    EXPECT_FALSE(sizes.Raise(READER_EVENT_GET_SAMPLES_SIZE, &range));
    range = {~0ull, 2, 0};
    EXPECT_FALSE(sizes.Raise(READER_EVENT_GET_SAMPLES_SIZE, &range));

    STableRig constant;
    // No sample count is sent here. Six samples of 0x80000000 bytes give 0x300000000, which only a
    // 64-bit size can hold.
    ASSERT_EQ(0u, constant.Load(STSZ_TABLE, TableBox("stsz", 0, 0, {}, 0x80000000u)));
    range = {0, 6, 0};
    ASSERT_TRUE(constant.Raise(READER_EVENT_GET_SAMPLES_SIZE, &range));
    EXPECT_EQ(0x300000000ull, range.size);

    struct Case
    {
        const char* type;
        uint32_t id, code;
        Bytes box;
        uint64_t offset;
    } cases[] = {
        {"stco", STCO_TABLE, MMF_ERROR_CHUNK_INDEX, TableBox("stco", 0, 2, {100, 200}), 200},
        {"co64", CO64_TABLE, MMF_ERROR_CHUNK_INDEX_64, TableBox("co64", 0, 2, {0, 100, 1, 8}), 0x100000008ull},
    };
    // The co64 words pair up into 64-bit offsets 100 and 0x100000008. Chunk 1 is the second entry.
    // Chunk 2, one past the end, is refused with the table's own code, whereas the stsz table
    // accepts a sample one past the end.
    for (const Case& c : cases)
    {
        STableRig rig;
        ASSERT_EQ(0u, rig.Load(c.id, c.box)) << c.type;
        uint32_t chunk = 1;
        uint64_t offset = 0;
        ASSERT_TRUE(rig.Raise(READER_EVENT_GO_TO_CHUNK, &chunk));
        ASSERT_TRUE(rig.Raise(READER_EVENT_GET_CHUNK_OFFSET, &offset));
        EXPECT_EQ(c.offset, offset) << c.type;
        chunk = 2;
        EXPECT_FALSE(rig.Raise(READER_EVENT_GO_TO_CHUNK, &chunk)) << c.type;
        EXPECT_EQ(c.code, rig.errors.LastCode()) << c.type;
    }
}

TEST(ReaderTablesTest, SyncSamplesWithoutEntriesOrOutOfOrder)
{
    STableRig empty;
    // An stss that exists but has no entries marks no sample as a key frame, so sample 2 answers 0
    // and no key frames surround it.
    ASSERT_EQ(0u, empty.Load(STSS_TABLE, TableBox("stss", 0, 0, {}), 5));
    uint64_t sample = 2;
    ASSERT_TRUE(empty.Raise(READER_EVENT_GO_TO_SAMPLE, &sample));
    uint8_t key = 1;
    ASSERT_TRUE(empty.Raise(READER_EVENT_IS_KEY_FRAME, &key));
    EXPECT_EQ(0, key);
    uint64_t previous = 0, next = 0;
    SSurroundingKeyFramesData around = {&previous, &next};
    EXPECT_FALSE(empty.Raise(READER_EVENT_GET_SURROUNDING_KEY_FRAMES, &around));
    EXPECT_EQ(MMF_ERROR_NO_KEY_FRAMES, empty.errors.LastCode());
    SOffsetByKeyFrameData offset = {0, 0, 0};
    ASSERT_TRUE(empty.Raise(READER_EVENT_OFFSET_BY_KEY_FRAME, &offset));
    EXPECT_EQ(1, offset.noSuchKeyFrame);

    STableRig unordered;
    // The jump to the last sample lands on key frame 6, whose neighbour 8
    // lies on the same side of sample 4.
    ASSERT_EQ(0u, unordered.Load(STSS_TABLE, TableBox("stss", 0, 3, {1, 9, 7}), 5));
    sample = 4;
    ASSERT_TRUE(unordered.Raise(READER_EVENT_GO_TO_SAMPLE, &sample));
    EXPECT_FALSE(unordered.Raise(READER_EVENT_GET_SURROUNDING_KEY_FRAMES, &around));
    EXPECT_EQ(MMF_ERROR_SYNC, unordered.errors.LastCode());

    STableRig ends;
    ASSERT_EQ(0u, ends.Load(STSS_TABLE, TableBox("stss", 0, 2, {3, 6}), 10));
    const struct
    {
        uint64_t sample, previous, next;
    } rows[] = {{0, ~0ull, 2}, {2, 2, 2}, {4, 2, 5}, {9, 5, ~0ull}};
    // The stss numbers 3 and 6 show up here as samples 2 and 5. ~0 is the answer when there is no
    // key frame on that side, and a key sample is its own previous and next.
    for (const auto& r : rows)
    {
        sample = r.sample;
        ASSERT_TRUE(ends.Raise(READER_EVENT_GO_TO_SAMPLE, &sample));
        ASSERT_TRUE(ends.Raise(READER_EVENT_GET_SURROUNDING_KEY_FRAMES, &around)) << r.sample;
        EXPECT_EQ(r.previous, previous) << r.sample;
        EXPECT_EQ(r.next, next) << r.sample;
    }
}

TEST(ReaderTablesTest, SamplesPerChunkOfAnEmptyTable)
{
    STableRig rig;
    // An stsc without entries answers 0 samples per chunk in place of the 9 passed in, and going
    // to the first chunk still succeeds with no data.
    ASSERT_EQ(0u, rig.Load(STSC_TABLE, TableBox("stsc", 0, 0, {})));
    uint32_t perChunk = 9;
    ASSERT_TRUE(rig.Raise(READER_EVENT_GET_SAMPLES_PER_CHUNK, &perChunk));
    EXPECT_EQ(0u, perChunk);
    EXPECT_TRUE(rig.Raise(READER_EVENT_GO_TO_FIRST_CHUNK, nullptr));
}
