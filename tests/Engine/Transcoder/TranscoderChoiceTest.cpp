// Frame rates as the service receives them and the choice of a connection
// for a new session.
#include <gtest/gtest.h>

#include "Engine/API/HostCallbacks.h"
#include "Engine/Transcoder/TranscoderChoice.h"

namespace {

// Rates at or below zero and a rate as far out as 1e12 all come back as 30000/1001. 25 comes back
// exactly as 25/1. Rates near 23.976, 29.97, 59.94 and 119.88 come back over 1001. Any other rate
// comes back over 1000 with its thousandths kept, so 7.3333 gives 7333/1000 and 12.5 gives
// 12500/1000.
TEST(TranscoderFrameRateTest, RationalForCommonRates)
{
    struct Case {
        float fps;
        uint32_t num, den;
    } cases[] = {
        {0.0f, 30000, 1001},   {25.0f, 25, 1},        {23.976f, 24000, 1001}, {12.5f, 12500, 1000},
        {29.97f, 30000, 1001}, {59.94f, 60000, 1001}, {119.88f, 120000, 1001}, {7.3333f, 7333, 1000},
        {-3.5f, 30000, 1001},  {1e12f, 30000, 1001},
    };
    for (const Case& c : cases) {
        SFrameRate r = TranscoderFrameRate(c.fps);
        EXPECT_EQ(r.num, c.num) << c.fps;
        EXPECT_EQ(r.den, c.den) << c.fps;
    }
}

// With a limit of two sessions per connection, two idle connections take four sessions. Choice and
// tie-break alone make them alternate: after the first session, connection 0 carries 150000, so
// connection 1 is less loaded. After the second, both are equal again and the earlier one wins.
// The fifth choice finds both connections full.
TEST(TranscoderChoiceTest, SessionLimitLeavesTheFifthOut)
{
    STranscoderConnectionLoad c[2] = {{0, 0, 0, true}, {0, 0, 0, true}};
    STranscoderServiceLimits limits{2, 0};
    const uint64_t w = TranscoderSessionWeight(800000, 400000);
    // The weight for the bitrates 800000 and 400000 is pinned at 150000, so the load arithmetic
    // below works on a known number.
    EXPECT_EQ(w, 150000u);
    const int expected[] = {0, 1, 0, 1, kTranscoderNoConnection};
    for (int i = 0; i < 5; i++) {
        int k = ChooseTranscoderConnection(c, 2, limits, w, false);
        EXPECT_EQ(k, expected[i]) << i;
        // The test records each placement in the counts and the load, so the next choice sees it.
        // A refused choice changes nothing.
        if (k >= 0) {
            c[k].sessions++;
            c[k].load += w;
        }
    }
}

TEST(TranscoderChoiceTest, LoadAndSessionsWithoutBitrate)
{
    // Connection 2 has the lowest load and the lowest counts, but it is marked unavailable.
    // Connection 1 has the lower load (100 against 500) and connection 0 the lower counts. So the
    // two kinds of session must pick different connections.
    STranscoderConnectionLoad c[3] = {{500, 3, 4, true}, {100, 5, 6, true}, {50, 1, 2, false}};
    // Least loaded for a session with a bitrate, fewest bitrate-less
    // sessions otherwise; an unavailable connection never counts.
    EXPECT_EQ(ChooseTranscoderConnection(c, 3, {0, 0}, 10, false), 1);
    EXPECT_EQ(ChooseTranscoderConnection(c, 3, {0, 0}, 10, true), 0);
    // A load limit passes over connections the weight would push past it.
    EXPECT_EQ(ChooseTranscoderConnection(c, 3, {0, 505}, 10, false), 1);
    // At 105 even connection 1 would reach 110. The unavailable connection is no fallback, so
    // nothing is chosen.
    EXPECT_EQ(ChooseTranscoderConnection(c, 3, {0, 105}, 10, false), kTranscoderNoConnection);
    // Ties go to the earlier connection.
    STranscoderConnectionLoad same[2] = {{7, 0, 1, true}, {7, 0, 1, true}};
    // Both connections are equal on every count, so only the order decides.
    EXPECT_EQ(ChooseTranscoderConnection(same, 2, {0, 0}, 1, false), 0);
}

}  // namespace

namespace {

TEST(TranscoderRequestChecksTest, RefusedArguments)
{
    // The host, port and a connection count of 2 are set; every other field is 0. This record
    // passes, and each case below spoils exactly one field of a copy, so each refusal is pinned to
    // that field alone.
    STranscoderServiceRecord ok = {"127.0.0.1", 9000, 2, 0, 0, 0, 0, 0};
    EXPECT_EQ(CheckTranscoderServices(1, 1, &ok), 0);
    struct Case {
        const char* name;
        void (*spoil)(STranscoderServiceRecord&);
    } cases[] = {
        {"port 65536", [](STranscoderServiceRecord& s) { s.port = 65536; }},
        {"no host", [](STranscoderServiceRecord& s) { s.host = nullptr; }},
        {"empty host", [](STranscoderServiceRecord& s) { s.host = ""; }},
        {"no connection", [](STranscoderServiceRecord& s) { s.connections = 0; }},
        {"negative limit", [](STranscoderServiceRecord& s) { s.maxLoadPerConnection = -1; }},
        {"negative buffer", [](STranscoderServiceRecord& s) { s.receiveBufferSize = -1; }},
    };
    for (const Case& c : cases) {
        STranscoderServiceRecord s = ok;
        c.spoil(s);
        EXPECT_EQ(CheckTranscoderServices(1, 1, &s), kTranscoderInvalidArgument) << c.name;
    }
    // A second argument of 0 is refused even with a good record. So are a first argument with the
    // top bit set and a null record pointer.
    EXPECT_EQ(CheckTranscoderServices(1, 0, &ok), kTranscoderInvalidArgument);
    EXPECT_EQ(CheckTranscoderServices(0x80000000u, 1, &ok), kTranscoderInvalidArgument);
    EXPECT_EQ(CheckTranscoderServices(1, 1, nullptr), kTranscoderInvalidArgument);

    int params = 0;
    // The last argument accepts -1 and a positive value, while 0 and -2 are refused. A null stream
    // name or a null parameters pointer is refused whatever that argument is.
    EXPECT_EQ(CheckTranscodingRequest(1, "live", "cam", "live", "cam_t", &params, -1), 0);
    EXPECT_EQ(CheckTranscodingRequest(1, "live", "cam", "live", "cam_t", &params, 3), 0);
    EXPECT_EQ(CheckTranscodingRequest(1, "live", "cam", "live", "cam_t", &params, 0), kTranscoderInvalidArgument);
    EXPECT_EQ(CheckTranscodingRequest(1, "live", "cam", "live", "cam_t", &params, -2), kTranscoderInvalidArgument);
    EXPECT_EQ(CheckTranscodingRequest(1, "live", nullptr, "live", "cam_t", &params, -1), kTranscoderInvalidArgument);
    EXPECT_EQ(CheckTranscodingRequest(1, "live", "cam", "live", "cam_t", nullptr, -1), kTranscoderInvalidArgument);
}

// A limit of 0 asks for the default, only a negative one is refused.
TEST(TranscoderRequestChecksTest, StatisticsEntryLimit)
{
    EXPECT_EQ(CheckTranscoderStatisticsRequest(1, 0, 500), 0);
    EXPECT_EQ(CheckTranscoderStatisticsRequest(1, -1, 500), kTranscoderInvalidArgument);
    // A negative first argument and a third argument of 0 are refused even when the entry limit is
    // acceptable.
    EXPECT_EQ(CheckTranscoderStatisticsRequest(-1, 10, 500), kTranscoderInvalidArgument);
    EXPECT_EQ(CheckTranscoderStatisticsRequest(1, 10, 0), kTranscoderInvalidArgument);
    // A limit of 0 becomes 1000, or -1 when the second argument is true. A positive limit passes
    // through unchanged.
    EXPECT_EQ(TranscoderStatisticsEntryLimit(0, false), 1000);
    EXPECT_EQ(TranscoderStatisticsEntryLimit(0, true), -1);
    EXPECT_EQ(TranscoderStatisticsEntryLimit(25, true), 25);
}

}  // namespace
