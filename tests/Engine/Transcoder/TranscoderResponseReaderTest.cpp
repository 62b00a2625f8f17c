// The response reader fed as a socket would feed it: in pieces of any size.
// Messages must come out whole and in step, sizes the service chose must
// never lead the reader outside its memory, and whatever it drops must leave
// the next message intact.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Engine/Transcoder/TranscoderResponseReader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Produces n bytes of v, low byte first.
Bytes Le(uint64_t v, int n)
{
    Bytes b;
    for (int i = 0; i < n; i++)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The size field counts only the fixed part. The tail goes after it and is not counted, as in the
// requests.
Bytes Msg(uint32_t id, const Bytes& fixed, const Bytes& tail = {})
{
    return Cat({{0x1A, 0x84, 0xF0, 0x21, 0x59, 0xB1, 0xA6, 0x65}, Le(id, 4), Le(fixed.size(), 4), fixed, tail});
}

// Payload memory the test hands out; refuses above a limit.
class Payloads : public ITranscoderPayloadSource {
public:
    // Keeps each allocation separately, so a test can see whether any allocation was granted.
    uint8_t* AllocPayload(const uint8_t*, uint32_t length) override
    {
        if (length > limit)
            return nullptr;
        kept.emplace_back(length);
        return kept.back().data();
    }
    uint32_t limit = 1 << 20;
    std::vector<Bytes> kept;
};

// A copy of one response, taken as soon as it is reported, because the response and its pointers
// belong to the reader. payloadDropped is true whenever there is no payload, including for ids
// that never carry one.
struct Got {
    uint32_t id;
    Bytes fixed, config, payload;
    bool configInvalid, payloadDropped, statisticsDropped;
    uint32_t entriesSize, stringsSize;
};

struct FeedResult {
    std::vector<Got> messages;
    CTranscoderResponseReader::EResult last = CTranscoderResponseReader::kReadMore;
    std::string reason;
    bool inMessage = false;
};

// Feeds the stream in pieces of at most step bytes (0: as much as asked).
FeedResult Feed(const Bytes& stream, uint32_t step, Payloads* payloads = nullptr, uint32_t keep = 4072)
{
    // keep is the first size given to the reader; 4072 is the default.
    CTranscoderResponseReader reader(keep, 1 << 16);
    Payloads own;
    reader.SetPayloadSource(payloads ? payloads : &own);
    FeedResult run;
    size_t at = 0;
    // The loop ends only when the stream runs out or the reader reports something other than
    // kMessage or kReadMore. So inMessage tells whether the stream stopped part way through a
    // message.
    while (at < stream.size()) {
        uint8_t* target;
        uint32_t want;
        reader.GetReadTarget(&target, &want);
        // The reader must always ask for at least one byte, or the loop would spin without
        // progress.
        EXPECT_GT(want, 0u);
        // A piece is the smallest of what the reader wants, what is left and step. With step 3 and
        // a request for 16, 3 bytes go in.
        size_t n = std::min<size_t>(want, stream.size() - at);
        if (step && n > step)
            n = step;
        std::memcpy(target, stream.data() + at, n);
        at += n;
        run.last = reader.OnRead(static_cast<uint32_t>(n));
        if (run.last == CTranscoderResponseReader::kMessage) {
            const STranscoderResponse& r = reader.GetResponse();
            Got g{r.id, Bytes(r.fixedPart, r.fixedPart + r.fixedSize), {}, {}, r.configInvalid,
                  r.payload == nullptr, r.statisticsDropped, r.entriesSize, r.stringsSize};
            if (r.config)
                g.config.assign(r.config, r.config + r.configLength);
            if (r.payload)
                g.payload.assign(r.payload, r.payload + r.payloadLength);
            run.messages.push_back(g);
        } else if (run.last != CTranscoderResponseReader::kReadMore) {
            run.reason = reader.GetReason();
            break;
        }
    }
    run.inMessage = reader.InMessage();
    return run;
}

// 0 delivers whatever the reader asks for, 1 feeds a byte at a time, and 3 and 17 cut fields at
// uneven places.
const uint32_t kSteps[] = {0, 1, 3, 17};

TEST(TranscoderResponseReaderTest, EveryIdComesOutWholeInAnyPieces)
{
    const Bytes config = {0x01, 0x64, 0x00, 0x1F, 0xFF};
    const Bytes frame = {0, 0, 0, 1, 0x65, 0x88, 0x84};
    // The first create answer's tail count, 4 + 5, covers its own length word and the config. The
    // second create has a tail count of 0 and so no config. The 1005 tail is the payload length
    // followed by the frame.
    Bytes stream = Cat({
        Msg(1000, Le(1, 4)),
        Msg(1001, Cat({Le(1, 4), Le(77, 4), Le(0, 4), Bytes(8, 0)}),
            Cat({Le(4 + config.size(), 4), Le(config.size(), 4), config})),
        Msg(1001, Cat({Le(2, 4), Le(0, 4), Le(0, 4), Bytes(8, 0)}), Le(0, 4)),
        Msg(1002, Le(77, 4)),
        Msg(1003, Le(77, 4)),
        Msg(1005, Cat({Le(77, 4), Le(40, 8), Le(41, 8), Le(1, 4)}), Cat({Le(frame.size(), 4), frame})),
        Msg(1007, Le(77, 4)),
        Msg(1008, Cat({Le(77, 4), Bytes(100, 0xEE)})),  // longer than its minimum
        Msg(1009, Le(3, 4)),
    });
    for (uint32_t step : kSteps) {
        SCOPED_TRACE(step);
        FeedResult run = Feed(stream, step);
        ASSERT_EQ(run.last, CTranscoderResponseReader::kMessage);
        ASSERT_EQ(run.messages.size(), 9u);
        const uint32_t ids[] = {1000, 1001, 1001, 1002, 1003, 1005, 1007, 1008, 1009};
        for (size_t i = 0; i < 9; i++)
            EXPECT_EQ(run.messages[i].id, ids[i]);
        EXPECT_EQ(run.messages[1].config, config);
        EXPECT_FALSE(run.messages[1].configInvalid);
        EXPECT_TRUE(run.messages[2].config.empty());
        EXPECT_EQ(run.messages[5].payload, frame);
        // Bytes past the known fixed part are skipped: 1008 was sent 104 bytes and comes back with
        // only its first 4.
        EXPECT_EQ(run.messages[7].fixed, Le(77, 4));
        EXPECT_EQ(run.messages[8].fixed, Le(3, 4));
        EXPECT_FALSE(run.inMessage);
    }
}

TEST(TranscoderResponseReaderTest, LargestFixedPartIsTakenAndDropped)
{
    // 16384 bytes, the largest accepted size. Only the first 4 come back, and the message after
    // them must still be read in step.
    Bytes big = Le(5, 4);
    big.resize(0x4000, 0xAB);
    FeedResult run = Feed(Cat({Msg(1009, big), Msg(1009, Le(6, 4))}), 0);
    ASSERT_EQ(run.messages.size(), 2u);
    EXPECT_EQ(run.messages[0].fixed, Le(5, 4));
    EXPECT_EQ(run.messages[1].fixed, Le(6, 4));
}

TEST(TranscoderResponseReaderTest, HostileHeadersStopTheReader)
{
    struct Case {
        Bytes stream;
        const char* reason;
    } cases[] = {
        {Cat({Bytes(8, 0x11), Le(1000, 4), Le(4, 4)}), "read invalid message header (0x1111111111111111)"},
        {Msg(1006, Le(0, 4)), "read unknown response id (1006)"},
        {Cat({{0x1A, 0x84, 0xF0, 0x21, 0x59, 0xB1, 0xA6, 0x65}, Le(1009, 4), Le(0x4001, 4)}),
         "read too large parameters block size (16385)"},
        {Msg(1004, Bytes(59, 0)), "read invalid parameters size of 59 bytes for response id 1004"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // A good ping comes first, fed a byte at a time. The reader must deliver it and then stop
        // on the bad header; the reason is matched as a substring.
        FeedResult run = Feed(Cat({Msg(1009, Le(1, 4)), c.stream}), 1);
        EXPECT_EQ(run.messages.size(), 1u);
        EXPECT_EQ(run.last, CTranscoderResponseReader::kBadHeader);
        EXPECT_NE(run.reason.find(c.reason), std::string::npos) << run.reason;
    }
}

TEST(TranscoderResponseReaderTest, CreateAnswerTails)
{
    const Bytes fixed = Cat({Le(1, 4), Le(77, 4), Le(0, 4), Bytes(8, 0)});
    const Bytes next = Msg(1009, Le(9, 4));
    // A tail of 2 cannot even hold its length word, so the reader stops. Otherwise the config is
    // marked invalid when its length runs past the tail (5 into 4 bytes, or all ones) or past keep
    // (8 into 4). It is kept when it fits both, even inside a tail longer than keep. The spare
    // tail bytes are skipped.
    struct Case {
        const char* name;
        Bytes tail;
        uint32_t keep;
        CTranscoderResponseReader::EResult result;
        bool invalid;
        Bytes config;
    } cases[] = {
        {"tail of 2 is malformed", Cat({Le(2, 4), {1, 2}}), 4072, CTranscoderResponseReader::kMalformedCreate, false,
         {}},
        {"length past the tail", Cat({Le(8, 4), Le(5, 4), {1, 2, 3, 4}}), 4072, CTranscoderResponseReader::kMessage,
         true, {}},
        {"length of all ones", Cat({Le(8, 4), Le(0xFFFFFFFF, 4), {1, 2, 3, 4}}), 4072,
         CTranscoderResponseReader::kMessage, true, {}},
        {"tail longer than kept, config inside", Cat({Le(10, 4), Le(2, 4), {1, 2, 3, 4, 5, 6}}), 4,
         CTranscoderResponseReader::kMessage, false, {1, 2}},
        {"config longer than kept", Cat({Le(12, 4), Le(8, 4), {1, 2, 3, 4, 5, 6, 7, 8}}), 4,
         CTranscoderResponseReader::kMessage, true, {}},
        {"short config with spare tail", Cat({Le(10, 4), Le(2, 4), {9, 8, 0, 0, 0, 0}}), 4072,
         CTranscoderResponseReader::kMessage, false, {9, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FeedResult run = Feed(Cat({Msg(1001, fixed, c.tail), next}), 3, nullptr, c.keep);
        // The malformed answer stops the reader before it delivers anything, so no message comes
        // out.
        if (c.result == CTranscoderResponseReader::kMalformedCreate) {
            EXPECT_EQ(run.last, c.result);
            EXPECT_TRUE(run.messages.empty());
            continue;
        }
        // The ping after the create answer must come out intact, which shows the tail was consumed
        // to its announced end.
        ASSERT_EQ(run.messages.size(), 2u);  // the next message is in step
        EXPECT_EQ(run.messages[0].configInvalid, c.invalid);
        EXPECT_EQ(run.messages[0].config, c.config);
        EXPECT_EQ(run.messages[1].id, 1009u);
    }
}

TEST(TranscoderResponseReaderTest, PayloadTheOwnerCannotTakeIsDropped)
{
    const Bytes fixed = Cat({Le(77, 4), Le(40, 8), Le(41, 8), Le(0, 4)});
    Payloads payloads;
    payloads.limit = 4;
    // The owner refuses 10 bytes against a limit of 4. The payload is dropped, but its bytes are
    // still read past, so the ping after it comes out.
    FeedResult run = Feed(Cat({Msg(1005, fixed, Cat({Le(10, 4), Bytes(10, 7)})), Msg(1009, Le(9, 4))}), 0, &payloads);
    ASSERT_EQ(run.messages.size(), 2u);
    EXPECT_TRUE(run.messages[0].payloadDropped);
    EXPECT_TRUE(payloads.kept.empty());
    EXPECT_EQ(run.messages[1].id, 1009u);

    // A length near 2^32 followed by silence: no memory is asked for beyond
    // what the owner allows, nothing wraps, and the message stays open for
    // the connection's time-out.
    Payloads none;
    none.limit = 1 << 20;
    // The owner refuses the announced length, so kept stays empty. The 100 bytes that follow fall
    // far short of that length, so the message is still open when the stream ends.
    FeedResult stall = Feed(Msg(1005, fixed, Cat({Le(0xFFFFFFFF, 4), Bytes(100, 1)})), 0, &none);
    EXPECT_TRUE(stall.messages.empty());
    EXPECT_TRUE(stall.inMessage);
    EXPECT_TRUE(none.kept.empty());
}

TEST(TranscoderResponseReaderTest, MessageCutByCloseStaysOpen)
{
    Bytes whole = Msg(1005, Cat({Le(77, 4), Le(40, 8), Le(41, 8), Le(0, 4)}), Cat({Le(6, 4), Bytes(6, 1)}));
    // Every cut from 1 byte up to one short of the whole leaves no message. The reader counts as
    // inside a message from the first header byte onward.
    for (size_t cut = 1; cut < whole.size(); cut++) {
        FeedResult run = Feed(Bytes(whole.begin(), whole.begin() + cut), 0);
        EXPECT_TRUE(run.messages.empty()) << cut;
        EXPECT_TRUE(run.inMessage) << cut;
    }
}

TEST(TranscoderResponseReaderTest, StatisticsBlocksFollowTheFixedPart)
{
    // The fixed part adds up to 60 bytes, the minimum for 1004. Its eighth and eleventh words give
    // the sizes of the entries block and the strings block that follow, in that order.
    auto fixed = [](uint32_t entries, uint32_t strings) {
        return Cat({Le(4, 4), Le(1, 8), Le(2, 8), Le(3, 4), Le(4, 8), Le(5, 8), Le(1, 4), Le(entries, 4), Le(60, 4),
                    Le(1, 4), Le(strings, 4)});
    };
    Bytes entries(60, 0);
    Bytes strings = {2, 0, 0, 0, 'x', 0};
    FeedResult run = Feed(Cat({Msg(1004, fixed(60, 6), Cat({entries, strings})), Msg(1009, Le(1, 4))}), 5);
    ASSERT_EQ(run.messages.size(), 2u);
    EXPECT_FALSE(run.messages[0].statisticsDropped);
    EXPECT_EQ(run.messages[0].entriesSize, 60u);
    EXPECT_EQ(run.messages[0].stringsSize, 6u);

    // Blocks larger than the reader keeps are read and dropped.
    Bytes huge(70000, 0);
    // 70000 bytes is more than the 1 << 16 the reader was built with. The block is read through
    // and flagged as dropped, and the next message still comes out.
    run = Feed(Cat({Msg(1004, fixed(70000, 6), Cat({huge, strings})), Msg(1009, Le(1, 4))}), 0);
    ASSERT_EQ(run.messages.size(), 2u);
    EXPECT_TRUE(run.messages[0].statisticsDropped);
    EXPECT_EQ(run.messages[1].id, 1009u);
}

}  // namespace
