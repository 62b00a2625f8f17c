// A live source's chunks in time order across tracks: a source whose tracks
// come in step goes through unchanged; tracks out of step come out in time
// order, each chunk as soon as every track has come as far; a track far
// behind (stopped, never come, a clock of its own) is not waited for; what
// is not media keeps its place; the end lets everything out.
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

// "v40": video on track 0 at 40 ms, "a23": audio on track 1, "d50": a data
// track chunk (track 2), "m": metadata, "e": the end of the range.
SMediaChunk Make(const std::string& token)
{
    SMediaChunk chunk{};
    const long long ms = token.size() > 1 ? std::atoll(token.c_str() + 1) : 0;
    chunk.m_decodeTimeMs = ms;
    chunk.m_timestampMs = ms;
    switch (token[0]) {
    case 'v': chunk.m_kind = MEDIA_CHUNK_VIDEO; chunk.m_trackIndex = 0; break;
    case 'a': chunk.m_kind = MEDIA_CHUNK_AUDIO; chunk.m_trackIndex = 1; break;
    case 'd': chunk.m_kind = MEDIA_CHUNK_DATA_TRACK; chunk.m_trackIndex = 2; break;
    case 'm': chunk.m_kind = MEDIA_CHUNK_META; break;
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
// "| " and what the end of the stream flushes. expect: the tracks announced
// ("va": video and audio).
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
    auto name = [&](SMediaChunk* chunk) { return names[static_cast<size_t>(chunk - chunks.data())]; };
    for (const std::string& token : tokens) {
        chunks.push_back(Make(token));
        names.push_back(token);
        order.Push(&chunks.back());
        while (SMediaChunk* chunk = order.Next())
            out += name(chunk) + " ";
    }
    out += "|";
    while (SMediaChunk* chunk = order.Flush())
        out += " " + name(chunk);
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
        // Video waits for audio until the audio is more than 2 s behind,
        // then goes on alone; audio that comes back goes out at once.
        {"a lagging track that stops", "v0 a0 v1000 v2000 v2040 v2100 v3000 a3000 v3040 a3040 v3080", "va",
         "v0 a0 v1000 v2000 v2040 v2100 v3000 a3000 v3040 a3040 | v3080"},
        {"a track announced that never comes", "v0 v1000 v2000 v2001 v2040", "va",
         "v0 v1000 v2000 v2001 v2040 |"},
        {"a clock far off the other's", "v3600000 a0 v3600040 a21 v3600080", "va",
         "a0 v3600000 v3600040 a21 v3600080 |"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.output, Interleave(c.input, c.expect)) << c.name;
    // Waiting only up to the bound: at 2000 ms the stopped audio is still waited for.
    EXPECT_EQ("v0 a0 | v1000 v2000", Interleave("v0 a0 v1000 v2000")) << "the bound itself";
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
            order.Push(&chunk);
        EXPECT_EQ(3u, order.HeldCount()) << "video waits for the announced audio";
    }
    EXPECT_EQ(3, allocator.m_freed);
}

}  // namespace
