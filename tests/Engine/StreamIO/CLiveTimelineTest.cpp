// A live source's times on its timeline: kept as they come while the
// publisher's clock runs on (B-frames, small steps back between tracks and
// within one, pauses), and continued one frame step later, all tracks
// together, when the clock falls back (a 31-bit restart, an encoder's new
// clock), with every track rising through the fall.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/StreamIO/CLiveTimeline.h"

namespace {

struct In {
    char kind;  // 'v' video on track 0, 'a' audio on track 1, 'd' a data track (2)
    long long dts;
    long long pts;      // -1: the decode time
    long long at = -1;  // arrival on the daemon's clock; -1: as a publisher
                        // in real time, the decode time once it is later
};

// "v 40/80" per chunk, and "rebase v 2147483640" per re-base.
std::vector<std::string> Place(const std::vector<In>& input)
{
    CLiveTimeline timeline;
    std::vector<std::string> out;
    long long clock = 0;
    for (const In& in : input) {
        clock = in.at >= 0 ? in.at : std::max(clock, in.dts);
        SMediaChunk chunk{};
        chunk.m_kind = in.kind == 'v' ? MEDIA_CHUNK_VIDEO : in.kind == 'a' ? MEDIA_CHUNK_AUDIO : MEDIA_CHUNK_DATA_TRACK;
        chunk.m_trackIndex = in.kind == 'v' ? 0 : in.kind == 'a' ? 1 : 2;
        chunk.m_decodeTimeMs = in.dts;
        chunk.m_timestampMs = in.pts < 0 ? in.dts : in.pts;
        CLiveTimeline::SRebase rebase{};
        if (timeline.Place(chunk, static_cast<uint32_t>(clock), &rebase))
            out.push_back(std::string("rebase ") + in.kind + " " + std::to_string(rebase.lastMs) + " " +
                          std::to_string(rebase.fellMs) + " " + std::to_string(rebase.newMs));
        out.push_back(std::string(1, in.kind) + " " + std::to_string(chunk.m_decodeTimeMs) + "/" +
                      std::to_string(chunk.m_timestampMs));
    }
    return out;
}

// The outputs of a source whose times are kept as they come.
std::vector<std::string> AsTheyCome(const std::vector<In>& input)
{
    std::vector<std::string> out;
    for (const In& in : input)
        out.push_back(std::string(1, in.kind) + " " + std::to_string(in.dts) + "/" +
                      std::to_string(in.pts < 0 ? in.dts : in.pts));
    return out;
}

TEST(LiveTimeline, TimesThatNeverFallAreKept)
{
    const struct {
        const char* name;
        std::vector<In> input;
    } cases[] = {
        {"B-frames and audio a little behind video",
         {{'v', 0, 80}, {'a', 0, -1}, {'v', 40, 200}, {'a', 23, -1}, {'v', 80, 120}, {'a', 15, -1},
          {'v', 120, 160}, {'a', 46, -1}}},
        {"a step back of less than a second within a track",
         {{'v', 5000, -1}, {'v', 5040, -1}, {'v', 4200, -1}, {'v', 5080, -1}}},
        {"a publisher's pause is a gap forward",
         {{'v', 0, -1}, {'a', 5, -1}, {'v', 40, -1}, {'v', 90040, -1}, {'a', 90045, -1}}},
        {"times past 2^32 ms", {{'v', 4294967256LL, -1}, {'a', 4294967290LL, -1}, {'v', 4294967296LL, 4294967376LL}}},
        {"a burst after a stall: frame steps, however late",
         {{'v', 0, -1, 0}, {'a', 10, -1, 10}, {'v', 40, -1, 40}, {'v', 80, -1, 20040}, {'a', 33, -1, 20040},
          {'v', 120, -1, 20040}, {'a', 1400, -1, 20040}}},
        {"a step forward within the margin is a gap", {{'v', 0, -1, 0}, {'v', 5000, -1, 40}, {'v', 5040, -1, 80}}},
        {"a data track falling back moves nothing",
         {{'v', 100000, -1}, {'a', 100010, -1}, {'d', 50, -1}, {'v', 100040, -1}, {'a', 100033, -1}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Place(c.input), AsTheyCome(c.input)) << c.name;
}

TEST(LiveTimeline, AFallReBasesEveryTrackTogether)
{
    // 2^31 ms = 2147483648: a 31-bit publisher's times restart there.
    const struct {
        const char* name;
        std::vector<In> input;
        std::vector<std::string> output;
    } cases[] = {
        {"a 31-bit restart: audio crosses first, both go on where they were",
         {{'v', 2147483600, -1}, {'a', 2147483610, -1}, {'a', 2147483633, -1}, {'v', 2147483640, 2147483720},
          {'a', 8, -1}, {'v', 32, 72}, {'a', 31, -1}, {'v', 72, -1}},
         {"v 2147483600/2147483600", "a 2147483610/2147483610", "a 2147483633/2147483633",
          "v 2147483640/2147483720", "rebase a 2147483633 8 2147483656", "a 2147483656/2147483656",
          "v 2147483680/2147483720", "a 2147483679/2147483679", "v 2147483720/2147483720"}},
        {"video crosses first; audio still before the restart keeps its clock",
         {{'v', 2147483600, -1}, {'a', 2147483610, -1}, {'v', 2147483640, -1}, {'v', 32, -1},
          {'a', 2147483633, -1}, {'a', 8, -1}, {'v', 72, -1}},
         {"v 2147483600/2147483600", "a 2147483610/2147483610", "v 2147483640/2147483640",
          "rebase v 2147483640 32 2147483680", "v 2147483680/2147483680", "a 2147483633/2147483633",
          "a 2147483656/2147483656", "v 2147483720/2147483720"}},
        {"a frame lost at the fall: the other track still rises",
         {{'v', 2147483600, -1}, {'a', 2147483610, -1}, {'a', 2147483633, -1}, {'v', 2147483640, -1},
          {'v', 72, -1}, {'a', 8, -1}, {'v', 112, -1}},
         {"v 2147483600/2147483600", "a 2147483610/2147483610", "a 2147483633/2147483633",
          "v 2147483640/2147483640", "rebase v 2147483640 72 2147483680", "v 2147483680/2147483680",
          "a 2147483656/2147483656", "v 2147483760/2147483760"}},
        {"a fall, then one track's gap as long as the fall: the gap stays a gap",
         {{'v', 9960, -1, 9960}, {'a', 9960, -1, 9960}, {'a', 9984, -1, 9984}, {'v', 10000, -1, 10000},
          {'a', 7008, -1, 10008}, {'a', 7032, -1, 10032}, {'v', 7040, -1, 10040}, {'v', 7080, -1, 10080},
          {'a', 10032, -1, 13032}, {'v', 10080, -1, 13080}},
         {"v 9960/9960", "a 9960/9960", "a 9984/9984", "v 10000/10000", "rebase a 9984 7008 10008", "a 10008/10008",
          "a 10032/10032", "v 10040/10040", "v 10080/10080", "a 13032/13032", "v 13080/13080"}},
        {"a clock that leaps an hour while no time passes is re-based",
         {{'v', 14960, -1, 14960}, {'v', 15000, -1, 15000}, {'a', 15010, -1, 15010}, {'v', 3615040, 3615120, 15040},
          {'a', 3615033, -1, 15043}, {'v', 3615080, -1, 15080}},
         {"v 14960/14960", "v 15000/15000", "a 15010/15010", "rebase v 15000 3615040 15040", "v 15040/15120",
          "a 15033/15033", "v 15080/15080"}},
        {"video leaps first; audio still before the leap keeps its clock",
         {{'v', 14960, -1, 14960}, {'v', 15000, -1, 15000}, {'a', 15010, -1, 15010}, {'v', 3615040, -1, 15040},
          {'a', 15033, -1, 15043}, {'a', 3615056, -1, 15056}, {'v', 3615080, -1, 15080}},
         {"v 14960/14960", "v 15000/15000", "a 15010/15010", "rebase v 15000 3615040 15040", "v 15040/15040",
          "a 15033/15033", "a 15056/15056", "v 15080/15080"}},
        {"a clock restarted after 3e9 ms reads as 15 days forward in serial order",
         {{'v', 2999999960LL, -1, 960}, {'v', 3000000000LL, -1, 1000}, {'a', 3000000010LL, -1, 1010},
          {'v', 4294967296LL, -1, 1040}, {'a', 4294967306LL, -1, 1050}, {'v', 4294967336LL, -1, 1080}},
         {"v 2999999960/2999999960", "v 3000000000/3000000000", "a 3000000010/3000000010",
          "rebase v 3000000000 4294967296 3000000040", "v 3000000040/3000000040", "a 3000000050/3000000050",
          "v 3000000080/3000000080"}},
        {"an encoder's new clock after a pause steps one frame, not the pause",
         {{'v', 100000, -1}, {'a', 100010, -1}, {'v', 100040, -1}, {'v', 160040, -1}, {'v', 0, 80}, {'a', 10, -1},
          {'v', 40, -1}},
         {"v 100000/100000", "a 100010/100010", "v 100040/100040", "v 160040/160040",
          "rebase v 160040 0 160080", "v 160080/160160", "a 160090/160090", "v 160120/160120"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Place(c.input), c.output) << c.name;
}

}  // namespace
