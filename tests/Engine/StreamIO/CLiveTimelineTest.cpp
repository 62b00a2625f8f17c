// A live source's times on its timeline: kept as they come while the
// publisher's clock runs on (B-frames, small steps back between tracks and
// within one, pauses), and continued one frame step later, all tracks
// together, when the clock falls back (a 31-bit restart, an encoder's new
// clock), with every track rising through the fall.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/StreamIO/CLiveTimeline.h"

namespace {

struct In {
    char kind;  // 'v' video on track 0, 'a' audio on track 1
    long long dts;
    long long pts;  // -1: the decode time
};

// "v 40/80" per chunk, and "rebase v 2147483640" per re-base.
std::vector<std::string> Place(const std::vector<In>& input)
{
    CLiveTimeline timeline;
    std::vector<std::string> out;
    for (const In& in : input) {
        SMediaChunk chunk{};
        chunk.m_kind = in.kind == 'v' ? MEDIA_CHUNK_VIDEO : MEDIA_CHUNK_AUDIO;
        chunk.m_trackIndex = in.kind == 'v' ? 0 : 1;
        chunk.m_decodeTimeMs = in.dts;
        chunk.m_timestampMs = in.pts < 0 ? in.dts : in.pts;
        CLiveTimeline::SRebase rebase{};
        if (timeline.Place(chunk, &rebase))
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
