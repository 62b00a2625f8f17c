/*
 * Tests CBuffer's cursor, release and bounded append rules and the initialisers of CResult.
 * External buffers free through RecordFree, which stores its call count and last arguments in
 * g_free, and AllZero checks that a buffer was reset in every field.
 */
#include "Engine/EngineBaseClasses/CBuffer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "Engine/EngineBaseClasses/CAllocator.h"
#include "Engine/EngineBaseClasses/CResult.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"

namespace {

struct FreeRecord {
    int calls = 0;
    void* data = nullptr;
    // 99 differs from the 0 that Release passes, so the record shows the argument was really
    // written.
    uintptr_t argument = 99;
};
FreeRecord g_free;
void RecordFree(void* data, uintptr_t argument) {
    g_free.calls++;
    g_free.data = data;
    g_free.argument = argument;
}

bool AllZero(const CBuffer& b) {
    return b.m_data == nullptr && b.m_cursor == nullptr && b.m_size == 0 && b.m_chunk == nullptr &&
           b.m_allocator == nullptr && b.m_freeFunction == nullptr && b.m_userWord == 0;
}

TEST(CBufferTest, ConsumeMovesCursorOnlyWhenEnoughBytesRemain) {
    uint8_t bytes[8] = {0};
    struct Case {
        uint32_t n;
        uint32_t size;
        ptrdiff_t offset;
    } cases[] = {{9, 8, 0}, {8, 0, 8}, {3, 5, 3}, {0, 8, 0}};
    for (const Case& c : cases) {
        CBuffer b;
        b.InitExternal(bytes, 8, RecordFree, 0);
        b.Consume(c.n);
        EXPECT_EQ(b.m_size, c.size) << c.n;
        EXPECT_EQ(b.m_cursor - bytes, c.offset) << c.n;
        EXPECT_EQ(b.m_data, bytes);
    }
}

TEST(CBufferTest, ReleaseOfChunkWithoutAllocatorForgetsIt) {
    uint8_t bytes[4];
    CBuffer b;
    b.InitChunk(bytes, 4, bytes, nullptr);
    b.m_userWord = 5;
    // A chunk buffer with no allocator is forgotten on Release: every field, m_userWord included,
    // is zeroed.
    b.Release();
    EXPECT_TRUE(AllZero(b));
}

TEST(CBufferTest, ExternalBufferIsFreedOnceWithDataAndZero) {
    g_free = FreeRecord();
    uint8_t bytes[16];
    CBuffer b;
    b.InitExternal(bytes, 16, RecordFree, 1234);
    b.Consume(4);
    b.Release();
    EXPECT_EQ(g_free.calls, 1);
    EXPECT_EQ(g_free.data, bytes);  // the start, not the cursor
    // The free function receives 0 as its argument, not the 1234 given to InitExternal.
    EXPECT_EQ(g_free.argument, 0u);
    EXPECT_TRUE(AllZero(b));
    // Releasing the already zeroed buffer does not call the free function a second time.
    b.Release();
    EXPECT_EQ(g_free.calls, 1);
}

TEST(CBufferTest, ResultOverHeapArrayIsReleasedByReceiver) {
    // Run under the sanitizer: a wrong delete form or a second free would show.
    uint8_t* data = static_cast<uint8_t*>(TrackedNewArray(32, TAVO_HERE));
    CResult r;
    r.InitData(4, data, 32);
    EXPECT_EQ(r.m_code, 4);
    EXPECT_EQ(r.m_extra, 0u);
    r.m_buffer.Consume(10);
    CBuffer received = r.m_buffer;
    // The copy releases the tracked array from its start even though 10 bytes were consumed.
    received.Release();
    EXPECT_TRUE(AllZero(received));
}

TEST(CBufferTest, AppendBoundedRefusesWhatDoesNotFit) {
    uint8_t target[8] = {0};
    uint8_t source[6] = {1, 2, 3, 4, 5, 6};
    CBuffer t;
    // The target starts at size 0 over 8 bytes of storage, 8 being the capacity passed to
    // AppendBounded.
    t.InitExternal(target, 0, RecordFree, 0);
    CBuffer s;
    s.InitExternal(source, 6, RecordFree, 0);
    EXPECT_EQ(t.AppendBounded(s, 8), 6);
    EXPECT_EQ(t.AppendBounded(s, 8), -1);  // 12 > 8: nothing copied
    EXPECT_EQ(t.m_size, 6u);
    s.Consume(4);
    // After consuming 4, the source has 2 bytes left: 6 + 2 = 8 fits exactly and the new size 8 is
    // returned.
    EXPECT_EQ(t.AppendBounded(s, 8), 8);
    const uint8_t expected[8] = {1, 2, 3, 4, 5, 6, 5, 6};
    EXPECT_EQ(memcmp(target, expected, 8), 0);
    // A size already beyond the capacity must not wrap the room computation.
    t.m_size = 9;
    EXPECT_EQ(t.AppendBounded(s, 8), -1);
}

TEST(CBufferTest, ResultInitialisersZeroTheRest) {
    CResult r;
    r.InitData(3, reinterpret_cast<void*>(8), 1);
    r.m_extra = 7;
    // InitCode clears the buffer set by InitData and the m_extra set by hand.
    r.InitCode(2);
    EXPECT_EQ(r.m_code, 2);
    EXPECT_TRUE(AllZero(r.m_buffer));
    EXPECT_EQ(r.m_extra, 0u);
    CBuffer b;
    b.InitChunk(reinterpret_cast<void*>(16), 5, reinterpret_cast<void*>(32), nullptr);
    r.m_extra = 7;
    // InitBuffer takes the chunk and size of b and also clears m_extra.
    r.InitBuffer(0, b);
    EXPECT_EQ(r.m_buffer.m_chunk, b.m_chunk);
    EXPECT_EQ(r.m_buffer.m_size, 5u);
    EXPECT_EQ(r.m_extra, 0u);
}

}  // namespace
