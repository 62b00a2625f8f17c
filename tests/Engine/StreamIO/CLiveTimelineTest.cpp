// A live source's times on its timeline: kept as they come while the
// publisher's clock runs on (B-frames, small steps back between tracks and
// within one, pauses, a burst after a stall with one track's gap in it),
// and continued one frame step later, all tracks together, when the clock
// falls back (a 31-bit restart, an encoder's new clock) or leaps forward,
// with every track rising through the step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/Modules/Log/LogCapture.h"
#include "Engine/StreamIO/CLiveTimeline.h"

namespace {

constexpr long long kFall = CLiveTimeline::kFallMs;
constexpr long long kMargin = CLiveTimeline::kLeapMarginMs;

struct In {
    char kind;  // 'v' video on track 0, 'a' audio on track 1, 'd' a data track (2)
    long long dts;
    long long pts;      // -1: the decode time
    long long at = -1;  // arrival on the daemon's clock; -1: as a publisher
                        // in real time, the decode time once it is later
};

// "v 40/80" per chunk, and "fell v LAST FROM NEW" or "leapt v LAST FROM NEW"
// per re-base.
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
            out.push_back(std::string(rebase.leapt ? "leapt " : "fell ") + in.kind + " " +
                          std::to_string(rebase.lastMs) + " " + std::to_string(rebase.fromMs) + " " +
                          std::to_string(rebase.newMs));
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
        {"a step forward within the margin is a gap",
         {{'v', 0, -1, 0}, {'v', kMargin, -1, 40}, {'v', kMargin + 40, -1, 80}}},
        // Were the data track a track, its fall would re-base it, and the
        // pause after it would move audio and video onto that offset.
        {"a data track falling back moves nothing",
         {{'v', 100000, -1}, {'a', 100010, -1}, {'d', 100020, -1}, {'v', 100040, -1}, {'d', 50, -1},
          {'a', 100033, -1}, {'v', 100080, -1}, {'v', 160080, -1}, {'a', 160090, -1}}},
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
          "v 2147483640/2147483720", "fell a 2147483633 8 2147483656", "a 2147483656/2147483656",
          "v 2147483680/2147483720", "a 2147483679/2147483679", "v 2147483720/2147483720"}},
        {"video crosses first; audio still before the restart keeps its clock",
         {{'v', 2147483600, -1}, {'a', 2147483610, -1}, {'v', 2147483640, -1}, {'v', 32, -1},
          {'a', 2147483633, -1}, {'a', 8, -1}, {'v', 72, -1}},
         {"v 2147483600/2147483600", "a 2147483610/2147483610", "v 2147483640/2147483640",
          "fell v 2147483640 32 2147483680", "v 2147483680/2147483680", "a 2147483633/2147483633",
          "a 2147483656/2147483656", "v 2147483720/2147483720"}},
        {"a frame lost at the fall: the other track still rises",
         {{'v', 2147483600, -1}, {'a', 2147483610, -1}, {'a', 2147483633, -1}, {'v', 2147483640, -1},
          {'v', 72, -1}, {'a', 8, -1}, {'v', 112, -1}},
         {"v 2147483600/2147483600", "a 2147483610/2147483610", "a 2147483633/2147483633",
          "v 2147483640/2147483640", "fell v 2147483640 72 2147483680", "v 2147483680/2147483680",
          "a 2147483656/2147483656", "v 2147483760/2147483760"}},
        {"a fall, then one track's gap as long as the fall: the gap stays a gap",
         {{'v', 9960, -1, 9960}, {'a', 9960, -1, 9960}, {'a', 9984, -1, 9984}, {'v', 10000, -1, 10000},
          {'a', 7008, -1, 10008}, {'a', 7032, -1, 10032}, {'v', 7040, -1, 10040}, {'v', 7080, -1, 10080},
          {'a', 10032, -1, 13032}, {'v', 10080, -1, 13080}},
         {"v 9960/9960", "a 9960/9960", "a 9984/9984", "v 10000/10000", "fell a 9984 7008 10008", "a 10008/10008",
          "a 10032/10032", "v 10040/10040", "v 10080/10080", "a 13032/13032", "v 13080/13080"}},
        {"a clock that leaps an hour while no time passes is re-based",
         {{'v', 14960, -1, 14960}, {'v', 15000, -1, 15000}, {'a', 15010, -1, 15010}, {'v', 3615040, 3615120, 15040},
          {'a', 3615033, -1, 15043}, {'v', 3615080, -1, 15080}},
         {"v 14960/14960", "v 15000/15000", "a 15010/15010", "leapt v 15000 3615040 15040", "v 15040/15120",
          "a 15033/15033", "v 15080/15080"}},
        {"video leaps first; audio still before the leap keeps its clock",
         {{'v', 14960, -1, 14960}, {'v', 15000, -1, 15000}, {'a', 15010, -1, 15010}, {'v', 3615040, -1, 15040},
          {'a', 15033, -1, 15043}, {'a', 3615056, -1, 15056}, {'v', 3615080, -1, 15080}},
         {"v 14960/14960", "v 15000/15000", "a 15010/15010", "leapt v 15000 3615040 15040", "v 15040/15040",
          "a 15033/15033", "a 15056/15056", "v 15080/15080"}},
        {"a clock restarted after 3e9 ms reads as 15 days forward in serial order",
         {{'v', 2999999960LL, -1, 960}, {'v', 3000000000LL, -1, 1000}, {'a', 3000000010LL, -1, 1010},
          {'v', 4294967296LL, -1, 1040}, {'a', 4294967306LL, -1, 1050}, {'v', 4294967336LL, -1, 1080}},
         {"v 2999999960/2999999960", "v 3000000000/3000000000", "a 3000000010/3000000010",
          "leapt v 3000000000 4294967296 3000000040", "v 3000000040/3000000040", "a 3000000050/3000000050",
          "v 3000000080/3000000080"}},
        {"an encoder's new clock after a pause steps one frame, not the pause",
         {{'v', 100000, -1}, {'a', 100010, -1}, {'v', 100040, -1}, {'v', 160040, -1}, {'v', 0, 80}, {'a', 10, -1},
          {'v', 40, -1}},
         {"v 100000/100000", "a 100010/100010", "v 100040/100040", "v 160040/160040",
          "fell v 160040 0 160080", "v 160080/160160", "a 160090/160090", "v 160120/160120"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Place(c.input), c.output) << c.name;
}

// What a re-base line of Place says: "fell", "leapt", or "" for none.
std::string Rebases(const std::vector<std::string>& out)
{
    std::string kinds;
    for (const std::string& line : out) {
        const std::string kind = line.substr(0, line.find(' '));
        if (kind == "fell" || kind == "leapt")
            kinds += (kinds.empty() ? "" : " ") + kind;
    }
    return kinds;
}

TEST(LiveTimeline, EachRuleHoldsUpToItsBound)
{
    const struct {
        const char* name;
        std::vector<In> input;
        const char* rebases;
    } cases[] = {
        {"a fall of the fall bound is kept",
         {{'v', 5000, -1, 5000}, {'v', 5040, -1, 5040}, {'v', 5040 - kFall, -1, 5080}}, ""},
        {"a fall beyond it re-bases",
         {{'v', 5000, -1, 5000}, {'v', 5040, -1, 5040}, {'v', 5040 - kFall - 1, -1, 5080}}, "fell"},
        {"one track: a step of the margin beyond the daemon's time is a gap",
         {{'v', 0, -1, 0}, {'v', 40, -1, 40}, {'v', 40 + 1000 + kMargin, -1, 1040}}, ""},
        {"one track: a step beyond that is a leap",
         {{'v', 0, -1, 0}, {'v', 40, -1, 40}, {'v', 40 + 1000 + kMargin + 1, -1, 1040}}, "leapt"},
        // The video's backlog comes at once after the audio went on through
        // a pause of its own.
        {"two tracks: a step to the fall bound beyond the other's newest time is a gap",
         {{'v', 0, -1, 0}, {'a', 0, -1, 0}, {'a', 8000, -1, 8000}, {'v', 40, -1, 8000}, {'v', 8000 + kFall, -1, 8000}},
         ""},
        {"two tracks: a step beyond that is a leap",
         {{'v', 0, -1, 0}, {'a', 0, -1, 0}, {'a', 8000, -1, 8000}, {'v', 40, -1, 8000},
          {'v', 8000 + kFall + 1, -1, 8000}},
         "leapt"},
        {"a data track on the leapt clock is no other track",
         {{'v', 14960, -1, 14960}, {'v', 15000, -1, 15000}, {'d', 3615000, -1, 15000}, {'v', 3615040, -1, 15040}},
         "leapt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.rebases, Rebases(Place(c.input))) << c.name;
}

// A publisher's run of a clip of 22 s: video at 25 fps, AAC audio at 48 kHz
// (1024 samples a frame), each chunk sent at its time (audio lagMs later),
// those due during a stall of the link sent at once when it ends, one
// track's frames dropped for a while, and the publisher's clock stepping
// by stepMs from the clip's stepAtMs on.
struct SClip {
    const char* name;
    bool audio;
    long long audioLagMs;
    long long stallFromMs, stallToMs;
    char dropped;  // 'v', 'a' or 0
    long long droppedFromMs, droppedToMs;
    long long stepAtMs, stepMs;
    const char* rebases;  // what the timeline is to say of it
};

struct SClipChunk {
    In in;
    long long clipMs;
};

std::vector<SClipChunk> Publish(const SClip& clip)
{
    constexpr long long kClipMs = 22000;
    std::vector<SClipChunk> chunks;  // in the order sent
    std::vector<long long> sent;
    auto add = [&](char kind, long long clipMs, long long sentMs) {
        if (kind == clip.dropped && clipMs >= clip.droppedFromMs && clipMs < clip.droppedToMs)
            return;
        const long long dts = clip.stepMs != 0 && clipMs >= clip.stepAtMs ? clipMs + clip.stepMs : clipMs;
        const long long at = sentMs >= clip.stallFromMs && sentMs < clip.stallToMs ? clip.stallToMs : sentMs;
        const auto pos = std::upper_bound(sent.begin(), sent.end(), sentMs) - sent.begin();
        sent.insert(sent.begin() + pos, sentMs);
        chunks.insert(chunks.begin() + pos, {{kind, dts, -1, at}, clipMs});
    };
    for (long long ms = 0; ms < kClipMs; ms += 40)
        add('v', ms, ms);
    for (long long frame = 0; clip.audio && frame * 1024 / 48 < kClipMs; frame++)
        add('a', frame * 1024 / 48, frame * 1024 / 48 + clip.audioLagMs);
    return chunks;
}

TEST(LiveTimeline, APublishersClipKeepsBothTracksAtOneOffset)
{
    const SClip cases[] = {
        {"a backlog sent at once after a stall, video dropped from 12 to 19 s", true, 0, 10000, 20000, 'v', 12000,
         19000, 0, 0, ""},
        {"a backlog sent at once after a stall, audio dropped from 12 to 19 s", true, 0, 10000, 20000, 'a', 12000,
         19000, 0, 0, ""},
        {"that backlog with the clock restarted at 0 at 12 s", true, 0, 10000, 20000, 'v', 12000, 19000, 12000,
         -12000, "fell"},
        {"the clock leaping an hour at 15 s, the audio sent 1.5 s behind", true, 1500, 0, 0, 0, 0, 0, 15000, 3600000,
         "leapt"},
        {"a stream of one track whose clock leaps an hour", false, 0, 0, 0, 0, 0, 0, 15000, 3600000, "leapt"},
    };
    for (const SClip& clip : cases) {
        const std::vector<SClipChunk> chunks = Publish(clip);
        std::vector<In> input;
        for (const SClipChunk& chunk : chunks)
            input.push_back(chunk.in);
        const std::vector<std::string> out = Place(input);
        EXPECT_EQ(clip.rebases, Rebases(out)) << clip.name;
        // Each chunk's place less its time in the clip: none before the
        // step, one for every track from the step on.
        std::set<long long> before, after;
        size_t next = 0;
        for (const std::string& line : out) {
            if (line.rfind("fell ", 0) == 0 || line.rfind("leapt ", 0) == 0)
                continue;
            const SClipChunk& chunk = chunks[next++];
            const long long placed = std::stoll(line.substr(2));
            (clip.stepMs != 0 && chunk.clipMs >= clip.stepAtMs ? after : before).insert(placed - chunk.clipMs);
        }
        EXPECT_EQ(std::set<long long>{0}, before) << clip.name;
        if (clip.stepMs != 0) {
            EXPECT_EQ(1u, after.size()) << clip.name;
            if (!after.empty()) {
                EXPECT_LE(std::abs(*after.begin()), 40) << clip.name << ": the step moved the clip by so much";
            }
        }
    }
}

TEST(LiveTimeline, TheErrorLogSaysWhetherTheClockFellOrLeapt)
{
    CLogCapture logs;
    const auto place = [](CLiveTimeline& timeline, long long dts) {
        SMediaChunk chunk{};
        chunk.m_kind = MEDIA_CHUNK_VIDEO;
        chunk.m_decodeTimeMs = dts;
        chunk.m_timestampMs = dts;
        timeline.PlaceAndLog(chunk, 7);
    };
    CLiveTimeline falling, leaping;
    for (long long dts : {2147483600LL, 2147483640LL, 32LL})
        place(falling, dts);
    for (long long dts : {14960LL, 15000LL, 3615040LL})
        place(leaping, dts);
    const std::string errors = logs.Error();
    EXPECT_NE(std::string::npos,
              errors.find("Live source fd:7, track 0: time fell back from 2147483640 to 32, timeline re-based to "
                          "2147483680"))
        << errors;
    EXPECT_NE(std::string::npos,
              errors.find("Live source fd:7, track 0: time leapt forward from 15000 to 3615040, timeline re-based to "
                          "15040"))
        << errors;
}

}  // namespace
