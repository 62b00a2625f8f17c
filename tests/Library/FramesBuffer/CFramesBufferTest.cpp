/*
 * Tests CFramesBuffer, which stores each frame as a header followed by its bytes in ref-counted
 * blocks linked into a chain. Its payload cursor reads a stored frame by offset, in pieces, or
 * sequentially. The fixture sends the media log into g_lines, so assertion lines raised inside the
 * buffer can be checked. It builds the buffer with TrackedConstruct and, in TearDown, expects
 * Release to return 0, so each test must release every frame it added. The cases cover frames
 * spanning blocks, reads outside a frame, frames sharing a block, space reuse after releasing the
 * newest frame, empty frames, and a header that no longer fits.
 */
#include "Library/FramesBuffer/CFramesBuffer.h"
#include "Library/Util/MediaLog.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// Holds every log line written during a test; SetUp clears it.
std::vector<std::string> g_lines;

void CollectLine(const char* line)
{
    g_lines.push_back(line);
}

class FramesBufferTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_lines.clear();
        // The previous writer is kept so TearDown can restore it, and lines logged after the
        // fixture ends do not go into g_lines.
        m_previousWriter = MediaLogSetWriter(CollectLine);
        m_buffer = TrackedConstruct<CFramesBuffer>(TAVO_HERE);
    }
    void TearDown() override
    {
        EXPECT_EQ(0, m_buffer->Release());
        MediaLogSetWriter(m_previousWriter);
    }

    SFrameHeader* Add(const std::vector<uint8_t>& bytes, uint32_t stream = 0)
    {
        SFrameDescription d{};
        d.streamValue = stream;
        // The times are offset by the stream number so each field can be told apart: stream 5
        // gives 1005 and 2005.
        d.firstTime = 1000 + stream;
        d.secondTime = 2000 + stream;
        // An empty vector gives null data with size 0, which is the case
        // FrameWithoutBytesHoldsItsBlock uses.
        d.data = bytes.empty() ? nullptr : bytes.data();
        d.size = static_cast<uint32_t>(bytes.size());
        SFrameHeader* header = nullptr;
        EXPECT_TRUE(m_buffer->AddFrame(d, &header));
        return header;
    }

    static std::vector<uint8_t> Pattern(uint32_t size, uint8_t seed)
    {
        std::vector<uint8_t> bytes(size);
        for (uint32_t i = 0; i < size; ++i)
            bytes[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 11));
        return bytes;
    }

    MediaLogWriter m_previousWriter = nullptr;
    CFramesBuffer* m_buffer = nullptr;
};
} // namespace

TEST_F(FramesBufferTest, LargeFrameSpansBlocks)
{
    const std::vector<uint8_t> bytes = Pattern(600000, 3);
    SFrameHeader* frame = Add(bytes, 5);
    ASSERT_NE(nullptr, frame);
    EXPECT_EQ(5u, frame->streamValue);
    EXPECT_EQ(1005u, frame->firstTime);
    EXPECT_EQ(2005u, frame->secondTime);
    // The 600000 bytes do not fit one block: the frame continues in a linked next block, and
    // writing has moved on to a later block.
    ASSERT_NE(nullptr, frame->block->next);
    EXPECT_NE(frame->block, m_buffer->CurrentBlock());

    CFramesBuffer::CFramesBufferSourcePayload payload;
    FrameCursorInit(payload, frame);
    EXPECT_EQ(600000u, payload.GetSize());

    // Random access across the block boundary.
    const uint32_t boundary = CFramesBuffer::FirstPieceCapacity(frame);
    struct Case
    {
        uint32_t offset;
        uint32_t count;
    };
    // The last 10 bytes, 10 bytes straddling the block boundary, 3 bytes starting at it, the whole
    // frame, and zero bytes at the very end.
    const Case cases[] = {{600000 - 10, 10}, {boundary - 5, 10}, {boundary, 3}, {0, 600000}, {600000, 0}};
    for (const Case& c : cases)
    {
        // One extra 0xEE byte acts as a sentinel, showing that CopyBytes writes exactly count
        // bytes.
        std::vector<uint8_t> out(c.count + 1, 0xEE);
        payload.CopyBytes(out.data(), c.offset, c.count);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.count, bytes.begin() + c.offset)) << c.offset;
        EXPECT_EQ(0xEE, out[c.count]);
    }
    EXPECT_EQ(bytes[boundary], payload.GetByte(boundary));
    EXPECT_EQ(bytes[599999], payload.GetByte(599999));
    // No read above was out of range, so the buffer logged no assertion.
    EXPECT_TRUE(g_lines.empty());

    // Sequential pieces stop at the block end and cover the frame.
    std::vector<uint8_t> joined;
    const uint8_t* piece = nullptr;
    uint32_t length = 0;
    // GetNextPiece returns nonzero while bytes remain; each piece is at most the 100000 asked for
    // and, as the joined result shows, the pieces cover the frame in order.
    while (payload.GetNextPiece(100000, &piece, &length) != 0)
    {
        EXPECT_LE(length, 100000u);
        joined.insert(joined.end(), piece, piece + length);
    }
    EXPECT_EQ(bytes, joined);

    // The cursor is set up again because the piece loop used up its position.
    FrameCursorInit(payload, frame);
    std::vector<uint8_t> read(600000);
    // Asked for 700000 bytes, ReadBytes stops at the 600000 the frame holds.
    EXPECT_EQ(600000u, payload.ReadBytes(read.data(), 700000));
    EXPECT_EQ(bytes, read);

    m_buffer->ReleaseFrame(frame);
    // Releasing the only frame leaves no current block and no newest frame.
    EXPECT_EQ(nullptr, m_buffer->CurrentBlock());
    EXPECT_EQ(nullptr, m_buffer->NewestFrame());
}

TEST_F(FramesBufferTest, ReadsOutsideTheFrameAreRefused)
{
    const std::vector<uint8_t> bytes = Pattern(100, 1);
    SFrameHeader* frame = Add(bytes);
    CFramesBuffer::CFramesBufferSourcePayload payload;
    FrameCursorInit(payload, frame);
    uint8_t out[16] = {};
    // 95 + 10 passes the end of the 100-byte frame, and in the second call the offset plus count
    // exceeds 32 bits; both are refused, so out stays zero.
    payload.CopyBytes(out, 95, 10);
    payload.CopyBytes(out, 0xFFFFFFF0u, 0x20);
    EXPECT_EQ(0, out[0]);
    EXPECT_EQ(0, payload.GetByte(100));
    // One line for each refused call; g_lines[1] comes from the second CopyBytes and is not
    // checked here.
    ASSERT_EQ(3u, g_lines.size());
    EXPECT_EQ(0u, g_lines[0].find("STRONG_ASSERT \"sourceOffset + bytesNumber <= m_frame->size\""));
    EXPECT_EQ(0u, g_lines[2].find("STRONG_ASSERT \"sourceOffset < m_frame->size\""));
    m_buffer->ReleaseFrame(frame);
}

TEST_F(FramesBufferTest, SmallFramesShareABlock)
{
    SFrameHeader* older = Add(Pattern(1000, 1));
    SFrameHeader* newer = Add(Pattern(1000, 2));
    // Two 1000-byte frames fit in one block, and the block's refCount counts the frames in it.
    ASSERT_EQ(older->block, newer->block);
    EXPECT_EQ(2, older->block->refCount);
    EXPECT_EQ(newer, older->next);
    EXPECT_EQ(older, newer->prev);

    // Releasing the older frame unlinks it: the newer one loses its prev link and the block's
    // count drops to 1.
    m_buffer->ReleaseFrame(older);
    EXPECT_EQ(1, newer->block->refCount);
    EXPECT_EQ(nullptr, newer->prev);
    EXPECT_EQ(newer, m_buffer->NewestFrame());

    CFramesBuffer::CFramesBufferSourcePayload payload;
    FrameCursorInit(payload, newer);
    std::vector<uint8_t> out(1000);
    payload.CopyBytes(out.data(), 0, 1000);
    EXPECT_EQ(Pattern(1000, 2), out);

    m_buffer->ReleaseFrame(newer);
    EXPECT_EQ(nullptr, m_buffer->CurrentBlock());
    // With the last frame gone, the block is dropped and the write offset returns to 0.
    EXPECT_EQ(0u, m_buffer->WriteOffset());
}

TEST_F(FramesBufferTest, ReleasingTheNewestFrameReusesItsSpace)
{
    SFrameHeader* first = Add(Pattern(300, 1));
    const uint32_t endOfFirst = m_buffer->WriteOffset();
    SFrameHeader* second = Add(Pattern(600000, 2));
    // Releasing the newest frame, which spans blocks, rolls writing back to the end of the first
    // frame in the first block.
    m_buffer->ReleaseFrame(second);
    EXPECT_EQ(first->block, m_buffer->CurrentBlock());
    EXPECT_EQ(endOfFirst, m_buffer->WriteOffset());
    EXPECT_EQ(1, first->block->refCount);

    SFrameHeader* third = Add(Pattern(50, 3));
    EXPECT_EQ(first->block, third->block);
    // The third header follows the first frame's header and data directly; the 300 data bytes
    // round up to 304, a multiple of 8.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(first) + CFramesBuffer::kFrameHeaderSize + 304,
              reinterpret_cast<uint8_t*>(third));
    m_buffer->ReleaseFrame(first);
    m_buffer->ReleaseFrame(third);
}

TEST_F(FramesBufferTest, FrameWithoutBytesHoldsItsBlock)
{
    // A frame without bytes still takes a reference on its block.
    SFrameHeader* empty = Add({});
    SFramesBlock* block = empty->block;
    EXPECT_EQ(1, block->refCount);
    EXPECT_EQ(0u, empty->size);
    SFrameHeader* other = Add(Pattern(10, 1));
    EXPECT_EQ(2, block->refCount);
    // After the newer frame is released, the empty frame's reference keeps the block current.
    m_buffer->ReleaseFrame(other);
    EXPECT_EQ(1, block->refCount);
    EXPECT_EQ(block, m_buffer->CurrentBlock());
    CFramesBuffer::CFramesBufferSourcePayload payload;
    FrameCursorInit(payload, empty);
    // An empty frame yields no piece; the output pointers are null because nothing is written
    // through them.
    EXPECT_EQ(0u, payload.GetNextPiece(10, nullptr, nullptr));
    m_buffer->ReleaseFrame(empty);
    EXPECT_EQ(nullptr, m_buffer->CurrentBlock());
}

TEST_F(FramesBufferTest, HeaderThatDoesNotFitStartsANewBlock)
{
    // Leave room for a header but not for one byte behind it.
    const uint32_t firstHeader = (CFramesBuffer::kBlockHeaderSize + 7) & ~7u;
    // With the big frame's header and data placed, exactly one frame header is left before the
    // block end, which is no room for the next frame's data.
    const uint32_t size = CFramesBuffer::kBlockSize - firstHeader - 2 * CFramesBuffer::kFrameHeaderSize;
    SFrameHeader* big = Add(Pattern(size, 1));
    EXPECT_EQ(firstHeader, reinterpret_cast<uint8_t*>(big) - reinterpret_cast<uint8_t*>(big->block));
    SFrameHeader* next = Add(Pattern(100, 2));
    // The next frame goes into a fresh block linked after the first, and each block holds one
    // frame.
    EXPECT_NE(big->block, next->block);
    EXPECT_EQ(big->block->next, next->block);
    EXPECT_EQ(1, big->block->refCount);
    EXPECT_EQ(1, next->block->refCount);
    CFramesBuffer::CFramesBufferSourcePayload payload;
    FrameCursorInit(payload, next);
    std::vector<uint8_t> out(100);
    EXPECT_EQ(100u, payload.ReadBytes(out.data(), 100));
    EXPECT_EQ(Pattern(100, 2), out);
    m_buffer->ReleaseFrame(big);
    m_buffer->ReleaseFrame(next);
}
