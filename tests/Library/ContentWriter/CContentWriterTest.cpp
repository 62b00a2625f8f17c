/*
 * Tests CContentWriter, which writes into a caller's char buffer while keeping a length and an
 * overflow flag. Reset with a null buffer and zero capacity puts it in a measure-only mode, where
 * lengths are counted but nothing is stored. SetUp fills the 512-byte buffer with '#', so a '#'
 * just past the reported length proves that nothing spilled beyond it. The tests also check that
 * an encoded or formatted write that does not fit is dropped whole, keeping earlier text, and that
 * the flag stops later writes until Reset.
 */
#include "Library/ContentWriter/CContentWriter.h"
#include "Library/ContentWriter/CharSets.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
class ContentWriterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        InitUriCharSets();
        memset(m_buffer, '#', sizeof(m_buffer));
    }
    // Only the first GetLength bytes are taken, so the '#' filler behind them never shows in
    // comparisons.
    std::string Text() const { return std::string(m_buffer, m_writer.GetLength()); }

    char m_buffer[512];
    CContentWriter m_writer;
};
} // namespace

TEST_F(ContentWriterTest, MeasureOnlyModeCountsWithoutWriting)
{
    m_writer.Reset(nullptr, 0);
    m_writer.WriteString("abc");
    m_writer.WriteEndOfLine();
    m_writer.WriteFormatted("%u", 12345u);
    // "abc" is 3, the end of line is 2 and "12345" is 5, which makes 10; the end of line therefore
    // counts as two characters.
    EXPECT_EQ(10u, m_writer.GetLength());
    EXPECT_FALSE(m_writer.BufferOverflow());

    m_writer.Reset(nullptr, 0);
    m_writer.WriteStringWithUrlEncoding("a b/c");
    // "a b/c" becomes "a%20b%2Fc", which is 9 characters.
    EXPECT_EQ(9u, m_writer.GetLength());
    m_writer.WriteStringWithXmlEscaping("\"&'<>x");
    // Every input character but the last is escaped: &quot; 6, &amp; 5, &apos; 6, &lt; 4, &gt; 4,
    // then x 1, added to the earlier 9.
    EXPECT_EQ(9u + 6 + 5 + 6 + 4 + 4 + 1, m_writer.GetLength());
    m_writer.WriteBase64("abcd", 4);
    // Four bytes encode to 8 characters; the running total 9 + 26 from before is spelled out.
    EXPECT_EQ(9u + 26 + 8, m_writer.GetLength());
}

TEST_F(ContentWriterTest, FullBufferSetsOverflowAndStopsWriting)
{
    m_writer.Reset(m_buffer, 4);
    m_writer.WriteString("abcd");
    EXPECT_FALSE(m_writer.BufferOverflow());
    // The fifth character does not fit capacity 4, so the flag is set and the length stays 4.
    m_writer.WriteChar('e');
    EXPECT_TRUE(m_writer.BufferOverflow());
    EXPECT_EQ(4u, m_writer.GetLength());
    // Once the flag is set, later writes are ignored, so 'x' never lands in m_buffer[4].
    m_writer.WriteString("x");
    EXPECT_EQ("abcd", Text());
    EXPECT_EQ('#', m_buffer[4]);

    // Reset clears the flag.
    memset(m_buffer, '#', sizeof(m_buffer));
    m_writer.Reset(m_buffer, 3);
    EXPECT_FALSE(m_writer.BufferOverflow());
    m_writer.WriteString("ab");
    // The end of line needs two characters but only one is left, so the flag is set and neither
    // character is written.
    m_writer.WriteEndOfLine();
    EXPECT_TRUE(m_writer.BufferOverflow());
    EXPECT_EQ("ab", Text());
    EXPECT_EQ('#', m_buffer[2]);
}

TEST_F(ContentWriterTest, WritesNumbersAndBytes)
{
    m_writer.Reset(m_buffer, sizeof(m_buffer));
    m_writer.WriteUInt32(4294967295u);
    m_writer.WriteSpace();
    m_writer.WriteUInt64(18446744073709551615ull);
    // The embedded zero byte is written as data; the null WriteBytes and WriteString add nothing,
    // so the total is 10 + 1 + 20 + 2 = 33.
    m_writer.WriteBytes("\0z", 2);
    m_writer.WriteBytes(nullptr, 3);
    m_writer.WriteString(nullptr);
    EXPECT_EQ(std::string("4294967295 18446744073709551615\0z", 33), Text());
}

// Formatted output longer than the scratch area is written whole, or reported
// as an overflow; it is never cut short while the writer reports success.
TEST_F(ContentWriterTest, LongFormattedOutputIsNeverCutSilently)
{
    // 300 characters plus the 10 of "Location: " make 310.
    const std::string url(300, 'u');
    m_writer.Reset(m_buffer, sizeof(m_buffer));
    m_writer.WriteFormatted("Location: %s", url.c_str());
    EXPECT_FALSE(m_writer.BufferOverflow());
    EXPECT_EQ("Location: " + url, Text());

    m_writer.Reset(m_buffer, 200);
    m_writer.WriteFormatted("Location: %s", url.c_str());
    EXPECT_TRUE(m_writer.BufferOverflow());
    // With capacity 200 the whole 310-character result is dropped, not cut to 200.
    EXPECT_EQ(0u, m_writer.GetLength());

    m_writer.Reset(nullptr, 0);
    m_writer.WriteFormatted("Location: %s", url.c_str());
    // Measure-only mode still counts the full 310 characters.
    EXPECT_EQ(310u, m_writer.GetLength());

    // Exactly filling the buffer is fine.
    m_writer.Reset(m_buffer, 310);
    m_writer.WriteFormatted("Location: %s", url.c_str());
    EXPECT_FALSE(m_writer.BufferOverflow());
    EXPECT_EQ(310u, m_writer.GetLength());
}

TEST_F(ContentWriterTest, EncodedWrites)
{
    struct Case
    {
        const char* name;
        uint32_t capacity;
        int kind; // 0 URL, 1 XML
        const char* input;
        const char* expected; // null: overflow
    };
    const Case cases[] = {
        {"url", 64, 0, "a b/c", "a%20b%2Fc"},
        {"url unreserved", 64, 0, "Az09-._~", "Az09-._~"},
        {"url high byte", 64, 0, "\xff", "%FF"},
        {"url fits exactly", 5, 0, "a b", "a%20b"},
        {"url one short", 5, 0, "a  ", nullptr},
        {"url longer than room", 2, 0, "abc", nullptr},
        {"xml", 64, 1, "<a href='x'>", "&lt;a href=&apos;x&apos;&gt;"},
        {"xml quote amp", 64, 1, "\"&", "&quot;&amp;"},
        {"xml fits exactly", 5, 1, "a&", "a&amp;"},
        {"xml one short", 5, 1, "&a", nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        memset(m_buffer, '#', sizeof(m_buffer));
        // Capacity counts characters after encoding: "a b" becomes 5 and fits 5, "a  " becomes 7
        // and overflows, and "&a" becomes 6 and overflows.
        m_writer.Reset(m_buffer, c.capacity);
        if (c.kind == 0)
            m_writer.WriteStringWithUrlEncoding(c.input);
        else
            m_writer.WriteStringWithXmlEscaping(c.input);
        // A null expected value means overflow, with the whole encoded write dropped, so the
        // length stays 0.
        if (c.expected == nullptr)
        {
            EXPECT_TRUE(m_writer.BufferOverflow());
            EXPECT_EQ(0u, m_writer.GetLength());
        }
        else if (strlen(c.expected) > c.capacity)
        {
            EXPECT_TRUE(m_writer.BufferOverflow());
        }
        else
        {
            EXPECT_FALSE(m_writer.BufferOverflow());
            EXPECT_EQ(c.expected, Text());
        }
    }
}

TEST_F(ContentWriterTest, OverflowInsideEncodedWriteKeepsEarlierText)
{
    // "ab" takes 2 of the 6 places, and "c d" encodes to 5 more, which needs 7; the encoded part
    // is dropped while "ab" stays.
    m_writer.Reset(m_buffer, 6);
    m_writer.WriteString("ab");
    m_writer.WriteStringWithUrlEncoding("c d");
    EXPECT_TRUE(m_writer.BufferOverflow());
    EXPECT_EQ("ab", Text());
}

TEST_F(ContentWriterTest, Base64)
{
    struct Case
    {
        const char* input;
        uint32_t capacity;
        const char* expected; // null: overflow
    };
    const Case cases[] = {
        {"abc", 64, "YWJj"}, {"ab", 64, "YWI="}, {"a", 64, "YQ=="},
        {"abcd", 64, "YWJjZA=="}, {"a", 4, "YQ=="}, {"a", 3, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.input);
        // Capacity 4 holds "YQ==" exactly, and capacity 3 overflows with length 0.
        m_writer.Reset(m_buffer, c.capacity);
        m_writer.WriteBase64(c.input, static_cast<uint32_t>(strlen(c.input)));
        if (c.expected == nullptr)
        {
            EXPECT_TRUE(m_writer.BufferOverflow());
            EXPECT_EQ(0u, m_writer.GetLength());
        }
        else
        {
            EXPECT_EQ(c.expected, Text());
        }
    }
    m_writer.Reset(m_buffer, 64);
    // Null data and zero length each write nothing.
    m_writer.WriteBase64(nullptr, 3);
    m_writer.WriteBase64("abc", 0);
    EXPECT_EQ(0u, m_writer.GetLength());
}
