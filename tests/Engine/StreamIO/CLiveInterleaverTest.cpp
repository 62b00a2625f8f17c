// A live source's chunks in time order across tracks: a source whose tracks
// come in step goes through unchanged; tracks out of step come out in time
// order, each chunk as soon as every track has come as far; a track far
// behind (stopped, never come, a clock of its own) is not waited for, a
// sparse one up to the lag; pictures within a trusted AAC track's next frame
// do not wait for it; what is held is bounded in bytes, records and time,
// the earliest going out first; what is not media keeps its place, a
// message for the host goes out at once; the end lets everything out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/StreamIO/CLiveInterleaver.h"

namespace {

// Counts the records given back.
class CCountingAllocator : public IMediaChunkAllocator {
public:
    SMediaChunk* AllocMediaChunk() override { return nullptr; }
    void FreeMediaChunk(SMediaChunk*) override { m_freed++; }
    int m_freed = 0;
};

const int64_t kLag = CLiveInterleaver::kMaxLagMs;

// "v40": video on track 0 at 40 ms, "a23": audio on track 1, "d50": a data
// track chunk (track 2), "m": metadata, "c": a message for the host (data
// channel), "e": the end of the range. A time "L+40" is kMaxLagMs + 40;
// ":N" after a time gives the chunk N bytes.
SMediaChunk Make(const std::string& token)
{
    SMediaChunk chunk{};
    const char* text = token.c_str() + 1;
    char* end = nullptr;
    long long ms = 0;
    if (*text == 'L') {
        ms = kLag;
        text++;
    }
    ms += std::strtoll(text, &end, 10);
    if (*end == ':')
        chunk.m_buffer.m_size = static_cast<uint32_t>(std::strtoul(end + 1, nullptr, 10));
    chunk.m_decodeTimeMs = ms;
    chunk.m_timestampMs = ms;
    switch (token[0]) {
    case 'v': chunk.m_kind = MEDIA_CHUNK_VIDEO; chunk.m_trackIndex = 0; break;
    case 'a': chunk.m_kind = MEDIA_CHUNK_AUDIO; chunk.m_trackIndex = 1; break;
    case 'd': chunk.m_kind = MEDIA_CHUNK_DATA_TRACK; chunk.m_trackIndex = 2; break;
    case 'm': chunk.m_kind = MEDIA_CHUNK_META; break;
    case 'c': chunk.m_kind = MEDIA_CHUNK_DATA_CHANNEL; chunk.m_trackIndex = 0xFFFFFFFFu; break;
    default: chunk.m_kind = MEDIA_CHUNK_END_OF_RANGE; break;
    }
    return chunk;
}

std::vector<std::string> Tokens(const std::string& text)
{
    std::vector<std::string> tokens;
    std::istringstream in(text);
    for (std::string token; in >> token;)
        tokens.push_back(token);
    return tokens;
}

// Pushes the tokens one by one, taking what may go out after each; then
// "| " and what the end of the stream flushes. "@5000" sets the clock (ms;
// 0 at the start). expect: the tracks announced ("va": video and audio).
std::string Interleave(const std::string& input, const std::string& expect = "va")
{
    const std::vector<std::string> tokens = Tokens(input);
    std::vector<SMediaChunk> chunks;
    chunks.reserve(tokens.size());
    std::vector<std::string> names;
    CCountingAllocator allocator;
    CLiveInterleaver order(&allocator);
    for (char track : expect)
        order.Expect(track == 'v' ? 0 : 1);
    std::string out;
    uint64_t now = 0;
    auto name = [&](SMediaChunk* chunk) { return names[static_cast<size_t>(chunk - chunks.data())]; };
    for (const std::string& token : tokens) {
        if (token[0] == '@') {
            now = std::strtoull(token.c_str() + 1, nullptr, 10);
        } else {
            chunks.push_back(Make(token));
            names.push_back(token);
            order.Push(&chunks.back(), now);
        }
        while (SMediaChunk* chunk = order.Next(now))
            out += name(chunk) + " ";
    }
    out += "|";
    while (SMediaChunk* chunk = order.FlushOne())
        out += " " + name(chunk);
    EXPECT_EQ(0u, order.HeldBytes());
    EXPECT_EQ(0, allocator.m_freed);
    return out;
}

TEST(LiveInterleaver, TracksInStepGoThroughAsTheyCome)
{
    const struct {
        const char* name;
        std::string input;
        std::string output;
    } cases[] = {
        {"interleaved by time, as ffmpeg writes", "a0 v0 a21 v40 a42 a64 v80 a85",
         "a0 v0 a21 v40 a42 a64 v80 | a85"},
        {"equal times keep their order of arrival", "v0 a0 a40 v40 v80 a80 a120",
         "v0 a0 a40 v40 v80 a80 | a120"},
        {"one track alone waits for nothing", "v0 v40 v80 v120", "v0 v40 v80 v120 |"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.output, Interleave(c.input, c.name[0] == 'o' ? "v" : "va")) << c.name;
        // Nothing changes place.
        std::vector<std::string> out = Tokens(c.output);
        out.erase(std::find(out.begin(), out.end(), "|"));
        EXPECT_EQ(Tokens(c.input), out) << c.name;
    }
}

TEST(LiveInterleaver, TracksOutOfStepComeOutInTimeOrder)
{
    const struct {
        const char* name;
        std::string input;
        std::string output;
    } cases[] = {
        {"audio 60 ms behind the video sent next to it", "v0 v40 a0 a21 a42 v80 a64 v120 a85 a106 a128",
         "v0 a0 a21 v40 a42 a64 v80 a85 a106 v120 | a128"},
        {"video 30 ms behind the audio", "a0 a21 a42 v0 a64 v40 a85 v80 a106 v120",
         "a0 v0 a21 v40 a42 a64 v80 a85 a106 | v120"},
        {"video steps 500 ms ahead and stays there", "v0 a0 v540 v580 a21 a520 a541 a562 a583",
         "v0 a0 a21 a520 v540 a541 a562 v580 | a583"},
        {"the first chunks of one track before any of the other", "v0 v40 v80 v120 a0 a21 a42 a64 a85 a106 a128",
         "v0 a0 a21 v40 a42 a64 v80 a85 a106 v120 | a128"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.output, Interleave(c.input)) << c.name;
}

TEST(LiveInterleaver, ATrackFarBehindIsNotWaitedFor)
{
    const struct {
        const char* name;
        std::string input;
        std::string expect;
        std::string output;
    } cases[] = {
        // Video waits for audio until the audio is more than the lag bound
        // behind, then goes on alone; audio that comes back goes out at once.
        {"a lagging track that stops", "v0 a0 vL-1000 vL vL+40 vL+100 vL+1000 aL+1000 vL+1040 aL+1040 vL+1080", "va",
         "v0 a0 vL-1000 vL vL+40 vL+100 vL+1000 aL+1000 vL+1040 aL+1040 | vL+1080"},
        {"a track announced that never comes", "v0 vL-1000 vL vL+1 vL+40", "va", "v0 vL-1000 vL vL+1 vL+40 |"},
        {"a clock far off the other's", "v3600000 a0 v3600040 a21 v3600080", "va",
         "a0 v3600000 v3600040 a21 v3600080 |"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.output, Interleave(c.input, c.expect)) << c.name;
    // Waiting only up to the bound: at the bound the stopped audio is still waited for.
    EXPECT_EQ("v0 a0 | vL-1000 vL", Interleave("v0 a0 vL-1000 vL")) << "the bound itself";
}

// A sparse track (a picture now and then) is waited for as long as it is
// within the lag bound; the stream stays in time order either way.
TEST(LiveInterleaver, ASparseTrackIsWaitedForUpToTheLag)
{
    const struct {
        const char* name;
        std::string input;
        std::string output;
    } cases[] = {
        {"a picture a second", "v0 a0 a250 a500 a750 v1000 a1000 a1250 a1500 a1750 v2000 a2000",
         "v0 a0 a250 a500 a750 v1000 a1000 a1250 a1500 a1750 v2000 a2000 |"},
        {"pictures further apart than the bound", "v0 a0 a1000 aL aL+1 aL+1000 vL+1000 aL+1001",
         "v0 a0 a1000 aL aL+1 aL+1000 vL+1000 | aL+1001"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.output, Interleave(c.input)) << c.name;
    // The audio waits for the next picture: nothing of it goes out before.
    EXPECT_EQ("v0 a0 | a250 a500 a750", Interleave("v0 a0 a250 a500 a750")) << "before the next picture";
}

// What a source holds is bounded in bytes, records and time held whatever
// the times say; past a bound the earliest held chunk goes out first.
TEST(LiveInterleaver, PastABoundTheEarliestGoesOut)
{
    const std::string third = std::to_string(CLiveInterleaver::kMaxHeldBytes / 3 + 1);
    const std::string over = std::to_string(CLiveInterleaver::kMaxHeldBytes + 1);
    const struct {
        const char* name;
        std::string input;
        std::string output;
    } cases[] = {
        // Video runs ahead of audio that lags by less than the lag bound.
        {"the byte bound", "v0:T v40:T v80:T v120:T a0 a21", "v0:T v40:T a0 a21 | v80:T v120:T"},
        {"the earliest by time, not by arrival", "v40:T v80:T v0:T v120:T a0", "v0:T v40:T a0 | v80:T v120:T"},
        {"a chunk larger than the bound", "v0:B a0", "v0:B a0 |"},
        // A stall of the publisher's link: the chunks held when it began still
        // wait for the backlog (a pause counts for kMaxPauseMs at most).
        {"a pause in arrivals", "v0 v40 a0 @100000 a21 @100001 a42", "v0 a0 a21 v40 | a42"},
        // The announced audio never comes: the time is the one of the chunk
        // held longest, which stands last here; what is before it goes out
        // with it.
        {"the time of the one held longest", "v100 @1000 v50 @2000 v60 @3000 v70 @3500 v75 @4001 v80",
         "v50 v60 v70 v75 v100 | v80"},
    };
    for (const auto& c : cases) {
        std::string input = c.input;
        std::string output = c.output;
        for (std::string* text : {&input, &output}) {
            for (size_t at; (at = text->find(":T")) != std::string::npos;)
                text->replace(at + 1, 1, third);
            for (size_t at; (at = text->find(":B")) != std::string::npos;)
                text->replace(at + 1, 1, over);
        }
        EXPECT_EQ(output, Interleave(input)) << c.name;
    }
}

// An encoder that stamps every picture with one time while the announced
// audio never comes: each picture goes out once held longer than
// kMaxHoldMs, in the order it came, and no more than that is ever held.
TEST(LiveInterleaver, FrozenTimesAreHeldNoLongerThanTheBound)
{
    const struct {
        const char* name;
        uint64_t everyMs;  // a picture every so often
    } cases[] = {
        {"25 pictures a second", 40},
        {"a picture a second", 1000},
        {"a picture every 3 s", 3000},
    };
    for (const auto& c : cases) {
        CCountingAllocator allocator;
        CLiveInterleaver order(&allocator);
        order.Expect(0);
        order.Expect(1);
        // A pause counts for kMaxPauseMs: pictures further apart are held for fewer of them.
        const uint64_t counted = std::min<uint64_t>(c.everyMs, CLiveInterleaver::kMaxPauseMs);
        const size_t pictures = CLiveInterleaver::kMaxHoldMs / counted + 1;
        const size_t count = 3 * pictures;
        std::vector<SMediaChunk> chunks(count, Make("v0"));
        std::vector<uint64_t> in(count), out;
        size_t mostHeld = 0;
        for (size_t i = 0; i < count; i++) {
            in[i] = i * c.everyMs;
            order.Push(&chunks[i], in[i]);
            while (SMediaChunk* chunk = order.Next(in[i])) {
                ASSERT_EQ(&chunks[out.size()], chunk) << c.name << ": in the order they came";
                out.push_back(in[i]);
            }
            mostHeld = std::max(mostHeld, order.HeldCount());
        }
        ASSERT_EQ(count - pictures, out.size()) << c.name;
        for (size_t i = 0; i < out.size(); i++)
            EXPECT_EQ(in[i] + pictures * c.everyMs, out[i]) << c.name << ": picture " << i;
        EXPECT_EQ(pictures, mostHeld) << c.name;
        order.ReleaseAll();
        EXPECT_EQ(static_cast<int>(pictures), allocator.m_freed) << c.name;
    }
}

// A flood of chunks that stand still: no more than kMaxHeld records are
// held; the earliest goes out to make room, in the order they came.
TEST(LiveInterleaver, NoMoreThanMaxHeldRecords)
{
    const size_t count = CLiveInterleaver::kMaxHeld + 10;
    std::vector<SMediaChunk> chunks(count, Make("v0"));
    CCountingAllocator allocator;
    CLiveInterleaver order(&allocator);
    order.Expect(1);
    size_t taken = 0;
    for (size_t i = 0; i < count; i++) {
        order.Push(&chunks[i], 0);
        while (SMediaChunk* chunk = order.Next(0))
            ASSERT_EQ(&chunks[taken++], chunk);
        ASSERT_LE(order.HeldCount(), CLiveInterleaver::kMaxHeld);
    }
    EXPECT_EQ(count - CLiveInterleaver::kMaxHeld, taken);
    for (SMediaChunk* chunk = order.FlushOne(); chunk != nullptr; chunk = order.FlushOne())
        ASSERT_EQ(&chunks[taken++], chunk);
    EXPECT_EQ(count, taken);
}

// An in-order publisher of AAC (44.1 kHz: 23.2 ms frames, 23 in whole ms)
// and 25 fps video, sent in time order with the pictures first at equal
// times, as ffmpeg sends it. Once the audio has kept to its frame length
// for kTrustFrames frames, a picture within its newest time plus a frame
// (less the margin) goes out at once; one beyond that waits for the next
// audio frame. Whatever the audio does, the output is in time order.
TEST(LiveInterleaver, PicturesWithinTheNextAudioFrameDoNotWait)
{
    const int64_t frameMs = 1024 * 1000 / 44100;
    const struct {
        const char* name;
        std::vector<int64_t> jitter;  // added to the audio's times, frame by frame in turn
        size_t shortFrame;            // this frame comes 22 ms early (0: none)
    } cases[] = {
        {"audio stamped by its samples", {0}, 0},
        {"audio jittered by 2 ms", {0, 2, -2, 1, -1, 2, 0, -2}, 0},
        // As ffmpeg's looping publisher stamps its audio at the loop (a frame
        // a ms or two after the one before): trust goes until the audio has
        // kept to its length for kTrustFrames frames again.
        {"a frame 22 ms early", {0}, 60},
    };
    for (const auto& c : cases) {
        std::vector<SMediaChunk> chunks;
        chunks.reserve(400);
        size_t frame = 0;
        int64_t shift = 0;
        for (int64_t video = 23; video < 3000;) {
            const int64_t audio = static_cast<int64_t>(frame) * 1024 * 1000 / 44100 +
                                  c.jitter[frame % c.jitter.size()] - shift;
            if (video <= audio) {
                chunks.push_back(Make("v" + std::to_string(video)));
                video += 40;
            } else {
                chunks.push_back(Make("a" + std::to_string(audio)));
                if (++frame == c.shortFrame)
                    shift = 22;
            }
        }
        CCountingAllocator allocator;
        CLiveInterleaver order(&allocator);
        order.Expect(0);
        order.Expect(1, frameMs);
        std::vector<SMediaChunk*> out;
        int64_t newestAudio = 0;
        uint32_t kept = 0;  // audio frames in a row that kept to the frame length
        int atOnce = 0;
        for (SMediaChunk& chunk : chunks) {
            const bool audio = chunk.m_kind == MEDIA_CHUNK_AUDIO;
            if (audio && &chunk != &chunks.front())
                kept = chunk.m_decodeTimeMs >= newestAudio + frameMs - CLiveInterleaver::kFrameMarginMs ? kept + 1 : 0;
            if (audio)
                newestAudio = chunk.m_decodeTimeMs;
            order.Push(&chunk, 0);
            const size_t before = out.size();
            while (SMediaChunk* next = order.Next(0))
                out.push_back(next);
            if (audio)
                continue;
            const bool wentOut = std::find(out.begin() + static_cast<std::ptrdiff_t>(before), out.end(), &chunk) !=
                                 out.end();
            const bool withinFrame =
                chunk.m_decodeTimeMs <= newestAudio + frameMs - CLiveInterleaver::kFrameMarginMs;
            const bool trusted = kept >= CLiveInterleaver::kTrustFrames;
            EXPECT_EQ(chunk.m_decodeTimeMs <= newestAudio || (trusted && withinFrame), wentOut)
                << c.name << ": picture " << chunk.m_decodeTimeMs << ", audio at " << newestAudio;
            atOnce += wentOut ? 1 : 0;
        }
        while (SMediaChunk* next = order.FlushOne())
            out.push_back(next);
        EXPECT_GT(atOnce, 20) << c.name << ": pictures that went out as they came";
        ASSERT_EQ(chunks.size(), out.size()) << c.name;
        for (size_t i = 0; i < out.size(); i++) {
            // In order in, in order out: the same chunks in the same order.
            EXPECT_EQ(&chunks[i], out[i]) << c.name << ": chunk " << i;
        }
    }
}

TEST(LiveInterleaver, WhatIsNotMediaKeepsItsPlaceAndTheEndLetsAllOut)
{
    const struct {
        const char* name;
        std::string input;
        std::string output;
    } cases[] = {
        {"a data track chunk stays after the media chunk before it", "v0 v40 d40 a0 a21 a42",
         "v0 a0 a21 v40 d40 | a42"},
        {"metadata before any media goes out at once", "m v0 a0", "m v0 a0 |"},
        {"a message for the host goes out at once, ahead of held media", "a0 a21 v0 v40 c c c",
         "a0 v0 a21 c c c | v40"},
        {"a message for the host before any media", "c v0", "c | v0"},
        {"the end of the range lets everything before it out", "v0 v40 v80 a0 e", "v0 a0 v40 v80 e |"},
        {"the end of the stream flushes what waits, in time order", "v0 v40 v80 a0 a21", "v0 a0 a21 | v40 v80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.output, Interleave(c.input)) << c.name;
}

TEST(LiveInterleaver, HeldRecordsAreGivenBackWithTheSource)
{
    SMediaChunk chunks[3] = {Make("v0"), Make("v40"), Make("v80")};
    CCountingAllocator allocator;
    {
        CLiveInterleaver order(&allocator);
        order.Expect(0);
        order.Expect(1);
        for (SMediaChunk& chunk : chunks)
            order.Push(&chunk, 0);
        EXPECT_EQ(3u, order.HeldCount()) << "video waits for the announced audio";
    }
    EXPECT_EQ(3, allocator.m_freed);
}

}  // namespace
