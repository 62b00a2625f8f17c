// The CLI statistics table: its exact lines, sums that count each entry
// once across rounds, and the line printed when no per-name state is left.
#include <gtest/gtest.h>

#include <string>

#include "Engine/Transcoder/TranscoderStatisticsTable.h"

namespace {

// Every entry built here has 1000 bytes from and 500 bytes to the server and 7 and 8 pixels, so
// each column's sum shows how many entries were counted.
STranscoderStatisticsEntry Entry(const char* name, uint32_t index, uint64_t position, uint32_t frames)
{
    STranscoderStatisticsEntry e = {};
    e.name = name;
    e.nameIndex = index;
    e.position = position;
    e.framesDecoded = frames;
    e.framesEncoded = frames;
    e.bytesFromServer = 1000;
    e.bytesToServer = 500;
    e.pixelsDecoded = 7;
    e.pixelsEncoded = 8;
    return e;
}

TEST(TranscoderStatisticsTableTest, RoundsCountEachEntryOnce)
{
    // Both "loby" entries have name index 1 but different positions (10 and 12), so both count:
    // frames 5 + 2 = 7, bytes 2 x 1000 = 2000, pixels 2 x 7 = 14 and 2 x 8 = 16.
    STranscoderStatisticsEntry entries[3] = {Entry("loby", 1, 10, 5), Entry("cam", 0, 11, 3), Entry("loby", 1, 12, 2)};
    // A count of -1 with no entries is the record of a service that gave no statistics; linked
    // after "ok" through its first field, it is printed after service 2.
    STranscoderStatistics failed = {nullptr, 4, nullptr, -1};
    STranscoderStatistics ok = {&failed, 2, entries, 3};
    // The argument bounds how many names the table keeps state for; with 1, the second test shows
    // a second name gets none, while 8 leaves room for both names here.
    CTranscoderStatisticsTable table(8);
    std::string out;
    table.Write(out, 1.5, &ok);
    const std::string header =
        "    streamer name        : frames dec  frames enc  bytes from tavo  bytes to tavo  pix decoded  pix encoded\r\n";
    EXPECT_EQ(out, "\r\n\r\n 1.5:\r\n  transcoderServiceId: 2\r\n" + header +
                       "    cam                  : 3           3           1000             500            7            8          \r\n"
                       "    loby                 : 7           7           2000             1000           14           16         \r\n"
                       "  transcoderServiceId: 4\r\n    failed to get statistics\r\n");

    // The same entries again and one newer: only the newer one counts.
    STranscoderStatisticsEntry later[3] = {entries[0], entries[2], Entry("loby", 1, 13, 9)};
    STranscoderStatistics again = {nullptr, 2, later, 3};
    out.clear();
    table.Write(out, 2.5, &again);
    // The row holds only this round's new entry (frames 9, bytes 1000), not 7 + 9 added onto the
    // first round.
    EXPECT_NE(out.find("    loby                 : 9           9           1000 "), std::string::npos) << out;

    out.clear();
    // Called on the class with only the time, which prints as " 3:" just as 1.5 printed as "
    // 1.5:".
    CTranscoderStatisticsTable::WriteRequestFailed(out, 3);
    EXPECT_EQ(out, "\r\n\r\n 3:\r\n    statistics request failed\r\n");
}

TEST(TranscoderStatisticsTableTest, NoStateLeftForANewName)
{
    STranscoderStatisticsEntry entries[2] = {Entry("a", 0, 1, 1), Entry("b", 1, 2, 1)};
    STranscoderStatistics list = {nullptr, 1, entries, 2};
    CTranscoderStatisticsTable table(1);
    std::string out;
    table.Write(out, 0, &list);
    EXPECT_NE(out.find("    no memory for forming statistics output\r\n"), std::string::npos);
    // The refused name "b" took no slot, so only "a" is kept.
    EXPECT_EQ(table.GetNameCount(), 1u);
}

TEST(TranscoderStatisticsTableTest, NameHash)
{
    // "abcd" is one word; the 1 to 3 bytes left over are shifted.
    EXPECT_EQ(TranscoderNameHash("abcd"), 0x64636261u);
    EXPECT_EQ(TranscoderNameHash("a"), 0x61u >> 12);
    EXPECT_EQ(TranscoderNameHash("abcdef"), 0x64636261u + (0x6665u >> 8));
    EXPECT_EQ(TranscoderNameHash(""), 0u);
}

}  // namespace
