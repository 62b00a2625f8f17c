// The frame reader gives the same frames however the stream is cut, and
// refuses an oversized frame before allocating it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ModemService/CIpcFrameReader.h"

namespace {

// One collected frame; null records whether the reader gave a null payload pointer, which an empty
// payload string cannot show.
struct SFrame {
    uint32_t type;
    std::string payload;
    bool null;
};

// Writes an 8-byte header, the payload size and then the type, each as 4 little-endian bytes,
// followed by the payload; a size of 300 becomes 2C 01 00 00.
void AppendFrame(std::vector<uint8_t>* stream, uint32_t type, const std::string& payload)
{
    uint32_t size = (uint32_t)payload.size();
    for (uint32_t v : {size, type})
        for (int i = 0; i < 4; ++i)
            stream->push_back((uint8_t)(v >> (8 * i)));
    stream->insert(stream->end(), payload.begin(), payload.end());
}

// Feeds the stream in pieces of the given sizes (cycled) and collects frames.
std::vector<SFrame> Feed(const std::vector<uint8_t>& stream, size_t pieceSize, CIpcFrameReader::EStatus* last)
{
    CIpcFrameReader reader;
    std::vector<SFrame> frames;
    *last = CIpcFrameReader::kNeedMore;
    for (size_t at = 0; at < stream.size(); at += pieceSize) {
        size_t length = std::min(pieceSize, stream.size() - at);
        size_t offset = 0;
        // A single Push may stop after a frame with bytes left over, so it is called again from
        // the first unused byte.
        while (offset < length) {
            size_t used = 0;
            *last = reader.Push(stream.data() + at + offset, length - offset, &used);
            offset += used;
            if (*last == CIpcFrameReader::kTooLarge)
                return frames;
            // kNeedMore moves on to the next piece; any other status is taken as a complete frame.
            if (*last == CIpcFrameReader::kNeedMore)
                break;
            // The type, size and payload are read right after Push reports the frame and before
            // the next Push.
            const uint8_t* payload = reader.Payload();
            frames.push_back({reader.Type(),
                              payload != nullptr ? std::string((const char*)payload, reader.Size()) : std::string(),
                              payload == nullptr});
        }
    }
    return frames;
}

TEST(IpcFrameReaderTest, SameFramesWhereverTheStreamIsCut)
{
    std::vector<uint8_t> stream;
    AppendFrame(&stream, 3, "");
    AppendFrame(&stream, 9, std::string("apn\0", 4));
    AppendFrame(&stream, 38, std::string(300, 'm'));
    AppendFrame(&stream, 2, "");
    // Tries every piece size from 1 byte up to the whole stream, so every cut through the headers
    // and payloads is covered.
    for (size_t piece = 1; piece <= stream.size(); ++piece) {
        CIpcFrameReader::EStatus last;
        std::vector<SFrame> frames = Feed(stream, piece, &last);
        ASSERT_EQ(4u, frames.size()) << "piece " << piece;
        EXPECT_EQ(3u, frames[0].type);
        EXPECT_TRUE(frames[0].null) << "a frame without payload has a null payload";
        EXPECT_EQ(9u, frames[1].type);
        EXPECT_EQ(std::string("apn\0", 4), frames[1].payload);
        EXPECT_EQ(std::string(300, 'm'), frames[2].payload);
        EXPECT_EQ(2u, frames[3].type);
    }
}

TEST(IpcFrameReaderTest, OversizedFrameIsRefusedAndTheReaderStaysFailed)
{
    std::vector<uint8_t> stream;
    AppendFrame(&stream, 3, "");
    // Header only: 0xFFFFFFF0 bytes announced, nothing of it sent.
    for (uint8_t b : {0xF0, 0xFF, 0xFF, 0xFF, 0x09, 0x00, 0x00, 0x00})
        stream.push_back(b);
    AppendFrame(&stream, 4, "");
    CIpcFrameReader::EStatus last;
    // The first frame is still collected, and the refusal comes from the second header alone,
    // before any of its announced payload.
    std::vector<SFrame> frames = Feed(stream, 5, &last);
    EXPECT_EQ(CIpcFrameReader::kTooLarge, last);
    ASSERT_EQ(1u, frames.size());

    // The limit itself is allowed.
    std::vector<uint8_t> atLimit;
    AppendFrame(&atLimit, 25, std::string(kMaxIpcFramePayload, 'x'));
    frames = Feed(atLimit, 4096, &last);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(kMaxIpcFramePayload, frames[0].payload.size());

    CIpcFrameReader reader;
    const uint8_t over[8] = {0x01, 0x00, 0x01, 0x00, 0x03, 0, 0, 0};  // 65537 bytes
    size_t used = 0;
    // The header alone is refused, and RefusedSize keeps the announced size.
    EXPECT_EQ(CIpcFrameReader::kTooLarge, reader.Push(over, sizeof(over), &used));
    EXPECT_EQ(65537u, reader.RefusedSize());
    // Once refused, the reader stays failed and takes no further bytes, so used is 0.
    EXPECT_EQ(CIpcFrameReader::kTooLarge, reader.Push(over, sizeof(over), &used));
    EXPECT_EQ(0u, used);
}

TEST(IpcFrameReaderTest, TellsWhetherAFrameIsBegun)
{
    CIpcFrameReader reader;
    std::vector<uint8_t> stream;
    AppendFrame(&stream, 9, "abc");
    size_t used = 0;
    EXPECT_FALSE(reader.InFrame());
    // Three bytes lie inside the 8-byte header, so a frame has begun but its payload has not.
    reader.Push(stream.data(), 3, &used);
    EXPECT_TRUE(reader.InFrame());
    EXPECT_FALSE(reader.InPayload());
    // Six more bytes finish the header and read one payload byte.
    reader.Push(stream.data() + 3, 6, &used);
    EXPECT_TRUE(reader.InPayload());
    // The last two payload bytes complete the frame, after which no frame is in progress.
    EXPECT_EQ(CIpcFrameReader::kFrame, reader.Push(stream.data() + 9, 2, &used));
    EXPECT_FALSE(reader.InFrame());
}

}  // namespace
