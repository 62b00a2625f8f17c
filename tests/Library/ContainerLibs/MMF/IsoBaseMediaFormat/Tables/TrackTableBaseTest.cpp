/*
 * Tests the list that drives a track's tables: empty lists, stopping at the first failure, box
 * sizes and entry counts, unfinished tables, continued tables and failed preparation.
 * CCountingTable is a small table on the base class that counts the list's calls, fails on request
 * and writes each sample's size as one 4-byte entry. Each test drives it through
 * CBaseMediaWriterTrackTables and the in-memory CTableTestComposer, then compares the boxes that
 * reach the trailer with ListBox layouts.
 */
#include "TableTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

using namespace TableTest;

namespace {

// A table that counts the list's calls, fails the one it is told to, and
// writes one 4-byte entry per sample.
class CCountingTable : public CBaseMediaWriterTrackTable
{
public:
    // Track 1, box type "test", the given id and a 16-byte header, matching the 16 bytes that
    // GetTableSize and Continue count before the entries.
    CCountingTable(uint32_t tableId, CErrorReporting& errors)
        : CBaseMediaWriterTrackTable(1, "test", static_cast<EBaseMediaTableId>(tableId), 16, errors, nullptr)
    {
    }

    bool PrepareWriters(CBaseMediaFileComposer& composer) override
    {
        ++calls;
        // The call is counted even when it fails, so the failing table reports exactly 1.
        return !fail && CBaseMediaWriterTrackTable::PrepareWriters(composer);
    }
    bool AddSample(SBaseMediaPacketInfo& sample) override
    {
        ++calls;
        // The base does its per-sample work first; only then is the size written big-endian and
        // the entry counted for GetTableSize.
        if (fail || !CBaseMediaWriterTrackTable::AddSample(sample)) return false;
        if (!m_componentWriter->WriteUInt32BE(sample.GetSize())) return false;
        ++m_entryCount;
        return true;
    }
    bool WriteTable() override
    {
        ++calls;
        return !fail && CBaseMediaWriterTrackTable::WriteTable();
    }
    // Not counted in calls; only failFinalize drives it, apart from fail.
    bool FinalizeEntries() override { return !failFinalize; }
    // A comma expression: counts the call, then answers !fail.
    bool Flush() override { return ++calls, !fail; }
    bool EndFragment(uint64_t) override { return ++calls, !fail; }
    bool StartFragment() override { return ++calls, !fail; }
    bool WriteTableHeader(IO::CFileIO& writer) override
    {
        ++calls;
        return !fail && CBaseMediaWriterTrackTable::WriteTableHeader(writer);
    }
    // e.g. two entries give 24 bytes, the size of ListBox with two values.
    uint64_t GetTableSize() override { return 16 + 4 * static_cast<uint64_t>(m_entryCount); }

    // Continue an existing table whose first `entries` entries are kept.
    void Continue(uint32_t entries)
    {
        // Sets the resume state a reopened file would have: a content location, the byte where
        // appending resumes just past the kept entries (e.g. 2 entries give 24), and the kept
        // count.
        m_contentLocationSet = true;
        m_contentLocation = SBaseMediaFileContentLocation{};
        m_resumePosition = 16 + 4 * static_cast<uint64_t>(entries);
        m_entryCount = entries;
    }

    int calls = 0;
    bool fail = false;
    bool failFinalize = false;
};

TEST(TrackTableBaseTest, EmptyListAnswersTrue)
{
    // Every operation on a list with no tables succeeds, the total size is 0 and no id is found.
    CBaseMediaWriterTrackTables tables(nullptr);
    CTableTestComposer composer;
    MMFTest::CTestFile writer;
    SBaseMediaPacketInfo sample{};
    EXPECT_TRUE(tables.PrepareTableWriters(composer));
    EXPECT_TRUE(tables.AddSampleToAllTables(sample));
    EXPECT_TRUE(tables.WriteAllTables());
    EXPECT_TRUE(tables.WriteAllTableHeaders(writer));
    EXPECT_TRUE(tables.FlushAllTables());
    EXPECT_TRUE(tables.EndFragmentAllTables(5));
    EXPECT_TRUE(tables.StartFragmentAllTables());
    EXPECT_EQ(0u, tables.GetTotalTablesSize());
    EXPECT_EQ(nullptr, tables.GetTableById(STTS_TABLE));
}

// A failure in the second of six tables stops every list operation there.
TEST(TrackTableBaseTest, FailureStopsTheListOperations)
{
    // Each case takes the list, the composer and a header writer, so one loop can drive every
    // operation the same way.
    typedef std::function<bool(CBaseMediaWriterTrackTables&, CTableTestComposer&, IO::CFileIO&)> Operation;
    struct Case
    {
        const char* name;
        Operation run;
    };
    SBaseMediaPacketInfo sample{};
    const Case cases[] = {
        {"prepare", [](CBaseMediaWriterTrackTables& t, CTableTestComposer& c, IO::CFileIO&) {
             return t.PrepareTableWriters(c);
         }},
        {"add sample", [&](CBaseMediaWriterTrackTables& t, CTableTestComposer&, IO::CFileIO&) {
             return t.AddSampleToAllTables(sample);
         }},
        {"write", [](CBaseMediaWriterTrackTables& t, CTableTestComposer&, IO::CFileIO&) { return t.WriteAllTables(); }},
        {"headers", [](CBaseMediaWriterTrackTables& t, CTableTestComposer&, IO::CFileIO& w) {
             return t.WriteAllTableHeaders(w);
         }},
        {"flush", [](CBaseMediaWriterTrackTables& t, CTableTestComposer&, IO::CFileIO&) { return t.FlushAllTables(); }},
        {"end fragment", [](CBaseMediaWriterTrackTables& t, CTableTestComposer&, IO::CFileIO&) {
             return t.EndFragmentAllTables(1);
         }},
        {"start fragment", [](CBaseMediaWriterTrackTables& t, CTableTestComposer&, IO::CFileIO&) {
             return t.StartFragmentAllTables();
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MMFTest::CRecordingErrors errors;
        CTableTestComposer composer;
        MMFTest::CTestFile writer;
        CCountingTable* first = nullptr;
        std::vector<CCountingTable*> all;
        for (uint32_t id = 0; id < 6; ++id)
        {
            // Six tables with ids 0 to 5 are chained through SetNext before any list exists.
            all.push_back(MMF_NEW(CCountingTable, MMF_TAG_WRITER_OBJECT, id, errors));
            if (id > 0) all[id - 1]->SetNext(all[id]);
        }
        first = all[0];
        // The list takes over a chain of tables as it stands.
        CBaseMediaWriterTrackTables tables(first);
        // The last id is found, so the list walks the whole chain it was given.
        EXPECT_EQ(all[5], tables.GetTableById(static_cast<EBaseMediaTableId>(5)));
        ASSERT_TRUE(tables.PrepareTableWriters(composer));
        // Counters are reset after a successful prepare, so only the operation under test is
        // counted.
        for (auto* t : all) t->calls = 0;
        all[1]->fail = true;
        EXPECT_FALSE(c.run(tables, composer, writer));
        // Table 0 runs once, table 1 runs and fails, and tables 2 to 5 are never reached.
        EXPECT_EQ(1, all[0]->calls);
        EXPECT_EQ(1, all[1]->calls);
        for (size_t i = 2; i < all.size(); ++i) EXPECT_EQ(0, all[i]->calls) << "table " << i;
    }
}

TEST(TrackTableBaseTest, TableBoxesCarryTheirSizeAndEntryCount)
{
    MMFTest::CRecordingErrors errors;
    CTableTestComposer composer;
    CBaseMediaWriterTrackTables tables(nullptr);
    CCountingTable* table = MMF_NEW(CCountingTable, MMF_TAG_WRITER_OBJECT, STSS_TABLE, errors);
    tables.AddTable(table);
    ASSERT_TRUE(tables.PrepareTableWriters(composer));
    // Preparing the one table asked the composer for read-write access exactly once.
    EXPECT_EQ(std::vector<uint32_t>{COMPONENT_ACCESS_READ_WRITE}, composer.accessTypes);
    SBaseMediaPacketInfo sample{};
    for (uint32_t size : {7u, 9u})
    {
        sample.SetSize(size);
        ASSERT_TRUE(tables.AddSampleToAllTables(sample));
    }
    // The header for a fragmented file's 'stbl': 16 bytes, no entries.
    MMFTest::CTestFile header;
    ASSERT_TRUE(tables.WriteAllTableHeaders(header));
    EXPECT_EQ(ListBox("test", {}), ReadAll(header));

    ASSERT_TRUE(tables.WriteAllTables());
    EXPECT_EQ(ListBox("test", {7, 9}), composer.boxes[STSS_TABLE]);
    // As the only table it starts at trailer offset 0, and the total size equals the whole 24-byte
    // trailer.
    EXPECT_EQ(0u, table->GetPositionInTrailer());
    EXPECT_EQ(composer.trailer.size(), tables.GetTotalTablesSize());
}

// What a table could not finish is not handed to the movie box with its
// placeholder header.
TEST(TrackTableBaseTest, UnfinishedTableIsNotHandedOn)
{
    MMFTest::CRecordingErrors errors;
    CTableTestComposer composer;
    CCountingTable* table = MMF_NEW(CCountingTable, MMF_TAG_WRITER_OBJECT, STTS_TABLE, errors);
    CBaseMediaWriterTrackTables tables(table);
    ASSERT_TRUE(tables.PrepareTableWriters(composer));
    table->failFinalize = true;
    // FinalizeEntries fails, so WriteAllTables answers false without ever reaching
    // AddTableToTrailer.
    EXPECT_FALSE(tables.WriteAllTables());
    EXPECT_TRUE(composer.trailer.empty());
}

TEST(TrackTableBaseTest, ContinuedTableKeepsItsEntries)
{
    MMFTest::CRecordingErrors errors;
    CTableTestComposer composer;
    // What a reopened file holds: a table of two entries.
    Bytes existing = ListBox("test", {3, 4});
    // Created ahead of the list for track 1 and STSS_TABLE, so PrepareTableWriters later gets this
    // same file with the two entries already in it.
    IO::CFileIO* component = composer.GetComponentWriter({8, STSS_TABLE, 1});
    ASSERT_TRUE(component->Write(existing.data(), static_cast<uint32_t>(existing.size())));
    CBaseMediaWriterTrackTables tables(nullptr);
    CCountingTable* table = MMF_NEW(CCountingTable, MMF_TAG_WRITER_OBJECT, STSS_TABLE, errors);
    tables.AddTable(table);
    // Continue(2) makes the table resume at byte 24, after the kept entries, rather than overwrite
    // them.
    table->Continue(2);
    ASSERT_TRUE(tables.PrepareTableWriters(composer));
    SBaseMediaPacketInfo sample{};
    sample.SetSize(5);
    ASSERT_TRUE(tables.AddSampleToAllTables(sample));
    ASSERT_TRUE(tables.WriteAllTables());
    // The count in the header becomes 3 and the new entry follows the kept ones.
    EXPECT_EQ(ListBox("test", {3, 4, 5}), composer.boxes[STSS_TABLE]);
}

TEST(TrackTableBaseTest, PrepareFailsWithoutComponentOrMemory)
{
    {
        MMFTest::CRecordingErrors errors;
        CTableTestComposer composer;
        // The composer answers null for every component writer, so prepare must fail.
        composer.refuseWriters = true;
        CBaseMediaWriterTrackTables tables(MMF_NEW(CCountingTable, MMF_TAG_WRITER_OBJECT, STTS_TABLE, errors));
        EXPECT_FALSE(tables.PrepareTableWriters(composer));
    }
    {
        MMFTest::CRecordingErrors errors;
        CTableTestComposer composer;
        CBaseMediaWriterTrackTables tables(MMF_NEW(CCountingTable, MMF_TAG_WRITER_OBJECT, STTS_TABLE, errors));
        // The component's first block, then the placeholder, cannot be had.
        MMFTest::CFailingAllocations failing(1, true);
        EXPECT_FALSE(tables.PrepareTableWriters(composer));
        // The allocation failure is reported as MMF_ERROR_NO_MEMORY through the table's error
        // sink.
        EXPECT_EQ(MMF_ERROR_NO_MEMORY, errors.LastCode());
    }
}

} // namespace
