// Statistics answers turned into the host's list: names point inside the
// result's own memory, sizes from the service must fit their blocks, and the
// list frees each allocation once (ASan checks the frees).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Engine/Transcoder/TranscoderStatistics.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends v in n bytes, lowest first: Put(b, 0x0102, 2) appends 02 then 01.
void Put(Bytes& b, uint64_t v, int n)
{
    for (int i = 0; i < n; i++)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A statistics answer in three blocks (fixed part, entries, strings), whose fields each case may
// change before Build.
struct Answer {
    uint32_t n = 2, entrySize = 64, m = 2;
    uint32_t entriesSize = 0;  // 0: n x entrySize
    // Entry 0 names string 1 ("loby") and entry 1 names string 0 ("cam").
    uint32_t nameIndex[2] = {1, 0};
    Bytes strings;
    Bytes fixed, entries;

    STranscoderResponse Build()
    {
        if (strings.empty())
            strings = {4, 0, 0, 0, 'c', 'a', 'm', 0, 5, 0, 0, 0, 'l', 'o', 'b', 'y', 0};
        fixed.clear();
        entries.clear();
        Put(fixed, 9, 4);
        for (int i = 0; i < 2; i++)
            Put(fixed, 1, 8);
        Put(fixed, 3, 4);
        Put(fixed, 4, 8);
        Put(fixed, 5, 8);
        // The fixed part ends with five words: entry count, entry block size, entry size, string
        // count and string block size.
        Put(fixed, n, 4);
        Put(fixed, entriesSize ? entriesSize : n * entrySize, 4);
        Put(fixed, entrySize, 4);
        Put(fixed, m, 4);
        Put(fixed, strings.size(), 4);
        // At most two entries are written even when n is far larger, so the wrapping case still
        // builds a 128-byte block.
        for (uint32_t i = 0; i < n && i < 2; i++) {
            Put(entries, 100 + i, 8);   // A
            Put(entries, 200 + i, 8);   // position
            Put(entries, 300 + i, 8);   // pixels decoded
            Put(entries, 30 + i, 4);    // frames decoded
            Put(entries, 400 + i, 8);   // pixels encoded
            Put(entries, 40 + i, 4);    // frames encoded
            Put(entries, 500 + i, 8);   // bytes from the server
            Put(entries, 600 + i, 8);   // bytes to the server
            Put(entries, nameIndex[i], 4);
            // The written fields take 60 bytes; an entry size above that is filled with 0xEE,
            // which the parser must skip.
            entries.resize(entries.size() + (entrySize > 60 ? entrySize - 60 : 0), 0xEE);
        }
        // The reader hands on as many entry bytes as the answer declares.
        entries.resize(entriesSize ? entriesSize : n * entrySize);
        STranscoderResponse r;
        r.id = 1004;
        r.fixedPart = fixed.data();
        r.fixedSize = static_cast<uint32_t>(fixed.size());
        r.entries = entries.data();
        r.entriesSize = static_cast<uint32_t>(entries.size());
        r.strings = strings.data();
        r.stringsSize = static_cast<uint32_t>(strings.size());
        return r;
    }
};

TEST(TranscoderStatisticsTest, EntriesAndNamesInOneAllocation)
{
    Answer a;
    STranscoderStatistics* s = ParseTranscoderStatistics(a.Build(), 3);
    ASSERT_NE(s, nullptr);
    a.strings.assign(a.strings.size(), 0);  // the result keeps its own copy
    EXPECT_EQ(s->serviceId, 3u);
    // A parsed answer has its real count; failed records carry -1.
    ASSERT_EQ(s->count, 2);
    EXPECT_EQ(s->entries[0].valueA, 100u);
    EXPECT_EQ(s->entries[0].position, 200u);
    EXPECT_EQ(s->entries[0].pixelsDecoded, 300u);
    EXPECT_EQ(s->entries[0].framesDecoded, 30u);
    EXPECT_EQ(s->entries[0].pixelsEncoded, 400u);
    EXPECT_EQ(s->entries[0].framesEncoded, 40u);
    EXPECT_EQ(s->entries[0].bytesFromServer, 500u);
    EXPECT_EQ(s->entries[1].bytesToServer, 601u);
    EXPECT_STREQ(s->entries[0].name, "loby");
    EXPECT_STREQ(s->entries[1].name, "cam");
    EXPECT_EQ(s->entries[1].nameIndex, 0u);
    ReleaseTranscoderStatistics(s);
}

TEST(TranscoderStatisticsTest, AnswersThatGiveNoResult)
{
    struct Case {
        const char* name;
        // Each spoil changes one field of a good answer, and every case must give no result: entry
        // size 59 is one byte short of the fields; n = 0x04000002 times 64 is 0x100000080, which
        // wraps to the declared 128 in 32 bits; index 2 equals m = 2.
        void (*spoil)(Answer&);
    } cases[] = {
        {"no entries", [](Answer& a) { a.n = 0; }},
        {"no strings", [](Answer& a) { a.m = 0; }},
        {"entry size 59", [](Answer& a) { a.entrySize = 59; }},
        {"entries past their block", [](Answer& a) { a.entriesSize = 127; }},
        {"count x size wraps in 32 bits", [](Answer& a) { a.n = 0x04000002; a.entriesSize = 128; }},
        {"name index M", [](Answer& a) { a.nameIndex[1] = 2; }},
        {"string past its block", [](Answer& a) { a.strings = {4, 0, 0, 0, 'c', 'a', 'm', 0, 9, 0, 0, 0, 'x', 0}; }},
        {"string without its NUL", [](Answer& a) { a.strings = {4, 0, 0, 0, 'c', 'a', 'm', 'X', 1, 0, 0, 0, 0}; }},
        {"more strings than the block holds", [](Answer& a) { a.m = 0xFFFFFFFF; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Answer a;
        c.spoil(a);
        EXPECT_EQ(ParseTranscoderStatistics(a.Build(), 1), nullptr);
    }
    Answer a;
    STranscoderResponse dropped = a.Build();
    // Even an answer that would parse gives no result once marked dropped.
    dropped.statisticsDropped = true;
    EXPECT_EQ(ParseTranscoderStatistics(dropped, 1), nullptr);
}

TEST(TranscoderStatisticsTest, ListIsOrderedAndFreedOnce)
{
    Answer a;
    STranscoderStatistics* list = nullptr;
    // Inserted as 7, 2, 5, the list comes out ordered by service id: 2, 5, 7.
    InsertTranscoderStatistics(&list, MakeFailedTranscoderStatistics(7));
    InsertTranscoderStatistics(&list, ParseTranscoderStatistics(a.Build(), 2));
    InsertTranscoderStatistics(&list, MakeFailedTranscoderStatistics(5));
    std::vector<std::pair<uint32_t, int32_t>> seen;
    for (STranscoderStatistics* s = list; s; s = s->next)
        seen.emplace_back(s->serviceId, s->count);
    EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, int32_t>>{{2, 2}, {5, -1}, {7, -1}}));
    // One release walks the chain through next and frees each record.
    ReleaseTranscoderStatistics(list);
    // Releasing an empty list must also be accepted.
    ReleaseTranscoderStatistics(nullptr);
}

}  // namespace
