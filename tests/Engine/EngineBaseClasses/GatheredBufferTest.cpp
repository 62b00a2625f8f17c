// Gathered buffers: the bytes still to go after part was written, as slices
// and flattened, and the owner released once whatever becomes of the buffer.
#include "Engine/EngineBaseClasses/GatheredBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Engine/MemoryManagement/TrackedAllocation.h"

namespace {

int g_ownerReleases = 0;
void CountRelease(void*)
{
    g_ownerReleases++;
}

CBuffer Head(const std::string& text)
{
    uint8_t* data = static_cast<uint8_t*>(TrackedNewArrayNothrow(text.size(), TAVO_HERE));
    memcpy(data, text.data(), text.size());
    CBuffer b;
    b.InitArray(data, static_cast<uint32_t>(text.size()));
    return b;
}

// "head:" then the pieces "ab", "" (no piece), "cde", "f": room for three.
const std::string kPieces[] = {"ab", "", "cde", "f"};
const std::string kAll = "head:abcdef";

CBuffer Make()
{
    CBuffer b;
    EXPECT_TRUE(GatheredBufferCreate(Head("head:"), 3, &g_ownerReleases, CountRelease, b));
    for (const std::string& piece : kPieces)
        EXPECT_TRUE(GatheredBufferAdd(b, reinterpret_cast<const uint8_t*>(piece.data()),
                                      static_cast<uint32_t>(piece.size())));
    return b;
}

std::string Slices(const CBuffer& b, uint32_t skip, uint32_t max)
{
    struct iovec slices[8];
    const uint32_t n = GatheredBufferSlices(b, skip, slices, max);
    std::string text;
    for (uint32_t i = 0; i < n; i++)
        text.append(static_cast<const char*>(slices[i].iov_base), slices[i].iov_len);
    return text;
}

TEST(GatheredBufferTest, BytesStillToGoAfterPartOfThemWasWritten)
{
    g_ownerReleases = 0;
    CBuffer b = Make();
    ASSERT_TRUE(IsGatheredBuffer(b));
    EXPECT_EQ(kAll.size(), b.m_size);
    EXPECT_EQ(kAll, Slices(b, 0, 8));
    EXPECT_EQ("head:", Slices(b, 0, 1));  // as many slices as asked
    // Written up to inside a piece: the rest, whole or from further on.
    for (uint32_t written = 0; written < kAll.size(); written++) {
        SCOPED_TRACE(written);
        CBuffer copy = Make();
        GatheredBufferConsume(copy, written);
        EXPECT_EQ(kAll.substr(written), Slices(copy, 0, 8));
        if (written + 2 < kAll.size()) {
            EXPECT_EQ(kAll.substr(written + 2), Slices(copy, 2, 8));
        }
        std::string flat(copy.m_size, '\0');
        EXPECT_EQ(copy.m_size, GatheredBufferCopy(copy, 0, copy.m_size, reinterpret_cast<uint8_t*>(&flat[0])));
        EXPECT_EQ(kAll.substr(written), flat);
        ASSERT_TRUE(GatheredBufferFlatten(copy));
        EXPECT_FALSE(IsGatheredBuffer(copy));
        EXPECT_EQ(kAll.substr(written), std::string(reinterpret_cast<const char*>(copy.m_cursor), copy.m_size));
        copy.Release();
    }
    // The pieces are fixed once writing began, and the room is the room.
    GatheredBufferConsume(b, 1);
    EXPECT_FALSE(GatheredBufferAdd(b, reinterpret_cast<const uint8_t*>("x"), 1));
    b.Release();
    CBuffer full = Make();
    EXPECT_FALSE(GatheredBufferAdd(full, reinterpret_cast<const uint8_t*>("x"), 1));
    // Written to the end, the buffer is released with its owner.
    GatheredBufferConsume(full, full.m_size);
    EXPECT_EQ(0u, full.m_size);
    EXPECT_EQ(nullptr, full.m_data);
    // Every buffer made released its owner once: b, full and each copy.
    EXPECT_EQ(static_cast<int>(kAll.size()) + 2, g_ownerReleases);
}

TEST(GatheredBufferTest, OtherBuffersAreNotGathered)
{
    CBuffer plain = Head("abc");
    EXPECT_FALSE(IsGatheredBuffer(plain));
    EXPECT_TRUE(GatheredBufferFlatten(plain));
    EXPECT_EQ("abc", std::string(reinterpret_cast<const char*>(plain.m_cursor), plain.m_size));
    struct iovec slice;
    EXPECT_EQ(0u, GatheredBufferSlices(plain, 0, &slice, 1));
    plain.Release();
    EXPECT_FALSE(IsGatheredBuffer(CBuffer()));
}

}  // namespace
