// Readers of the modem's answers, the checks of the peer's texts and the
// request payload fields.
#include <gtest/gtest.h>

#include <string>

#include "ModemService/AtAnswerParsers.h"

namespace {

using namespace ModemAnswer;

// Each answer maps to one status code, and an error or an empty answer gives 2; the PIN2 and PUK2
// answers must not be read as their shorter PIN and PUK prefixes.
TEST(AtAnswerParsersTest, SimStatusFirstMatchWins)
{
    const struct {
        const char* answer;
        int32_t status;
    } cases[] = {
        {"+CPIN: READY\r\n\r\nOK\r\n", 1}, {"+CPIN: SIM PIN2\r\n", 7}, {"+CPIN: SIM PUK2\r\n", 8},
        {"+CPIN: SIM PIN\r\n", 5},         {"+CPIN: SIM PUK\r\n", 6},  {"+CME ERROR: 10\r\n", 2},
        {"", 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.status, SimStatusOf(c.answer)) << c.answer;
}

// The model name may sit among line ends and the final OK; 7100E, 7100A, 7600 and 800 give 0 to 3.
TEST(AtAnswerParsersTest, ChipTypes)
{
    EXPECT_EQ(0, ChipTypeOf("\r\nSIMCOM_SIM7100E\r\n\r\nOK\r\n"));
    EXPECT_EQ(1, ChipTypeOf("SIM7100A"));
    EXPECT_EQ(2, ChipTypeOf("SIMCOM_SIM7600G-H"));
    EXPECT_EQ(3, ChipTypeOf("SIM800"));
}

TEST(AtAnswerParsersTest, NumbersAndTokensAfterTheirTag)
{
    // Both start at 7, so the values 21 and 99 are known to come from the answer.
    unsigned a = 7, b = 7;
    // The tag is found even after an unsolicited RING line.
    EXPECT_TRUE(ReadTwoNumbersAfter("RING\r\n+CSQ: 21,99\r\nOK\r\n", "+CSQ:", &a, &b));
    EXPECT_EQ(21u, a);
    EXPECT_EQ(99u, b);
    // A tag followed by only one number fails, and so does an answer without the tag.
    EXPECT_FALSE(ReadTwoNumbersAfter("+CSQ: 21\r\n", "+CSQ:", &a, &b));
    EXPECT_FALSE(ReadTwoNumbersAfter("OK\r\n", "+CSQ:", &a, &b));
    EXPECT_TRUE(ReadNumberAfter("+CMGF: 1\r\n", "+CMGF:", &a));
    EXPECT_EQ(1u, a);
    // Holds the longest token plus its terminating null.
    char token[64];
    EXPECT_TRUE(ReadTokenAfter("\r\n+CGMR: LE11B08SIM7600M22\r\n\r\nOK\r\n", "+CGMR:", token));
    EXPECT_STREQ("LE11B08SIM7600M22", token);
    // A token is cut to 63 characters.
    std::string longAnswer = "+CGMR: " + std::string(100, 'x');
    EXPECT_TRUE(ReadTokenAfter(longAnswer.c_str(), "+CGMR:", token));
    EXPECT_EQ(std::string(63, 'x'), token);
}

TEST(AtAnswerParsersTest, ServiceProviderBlanksPunctuation)
{
    // A writable array, because the reader blanks punctuation in the answer in place.
    char answer[] = "\r\n+CSPN: \"T-Mobile.de!\",1\r\n\r\nOK\r\n";
    std::string name;
    unsigned mode = 9;
    ASSERT_TRUE(ReadServiceProvider(answer, &name, &mode));
    // The hyphen, the full stop and the exclamation mark each become a space, and the trailing
    // space is kept.
    EXPECT_EQ("T Mobile de ", name);
    EXPECT_EQ(1u, mode);
    char noComma[] = "+CSPN: \"a.b\"\r\nOK\r\n";
    // Without a comma after the closing quote the read fails, but the name's punctuation has
    // already been blanked in the buffer.
    EXPECT_FALSE(ReadServiceProvider(noComma, &name, &mode));
    EXPECT_STREQ("+CSPN: \"a b\"\r\nOK\r\n", noComma);
    char noQuote[] = "+CSPN: x,1";
    // Without an opening quote the read fails too.
    EXPECT_FALSE(ReadServiceProvider(noQuote, &name, &mode));
}

TEST(AtAnswerParsersTest, SmsListsAndTheRecordLimit)
{
    std::string out;
    EXPECT_EQ(kCmglOk, CollectCmglLines("\r\nOK\r\n", &out));
    EXPECT_EQ("", out);
    // Only the +CMGL header lines are kept, each with its CR LF; the message bodies are dropped.
    EXPECT_EQ(kCmglOk, CollectCmglLines("\r\n+CMGL: 1,\"REC READ\"\r\nbody\r\n+CMGL: 2,\"x\"\r\nb2\r\n\r\nOK\r\n", &out));
    EXPECT_EQ("+CMGL: 1,\"REC READ\"\r\n+CMGL: 2,\"x\"\r\n", out);
    // A header line without its line end is reported as incorrect.
    EXPECT_EQ(kCmglIncorrect, CollectCmglLines("+CMGL: 1", &out));
    std::string many;
    for (int i = 0; i < 60; ++i)
        many += "+CMGL: " + std::to_string(i) + ",\"REC UNREAD\"\r\nhello\r\n";
    // Sixty records are over the record limit, so the whole list is refused as too big.
    EXPECT_EQ(kCmglTooBig, CollectCmglLines(many.c_str(), &out));

    // Up to and including the first OK, shorter than 1024 characters.
    std::string fits = std::string(1019, 'a') + "OK\r\n";
    // 1019 characters plus the four of OK CR LF make 1023, which fits; one more character makes
    // 1024, which fails.
    EXPECT_TRUE(TextUpToOk(fits.c_str(), &out));
    EXPECT_EQ(fits, out);
    std::string tooBig = std::string(1020, 'a') + "OK\r\n";
    EXPECT_FALSE(TextUpToOk(tooBig.c_str(), &out));
    // Text with no OK fails.
    EXPECT_FALSE(TextUpToOk("no final result", &out));
}

TEST(AtAnswerParsersTest, LbsSupportByRevision)
{
    const struct {
        const char* revision;
        bool supported;
    } cases[] = {
        {"LE11B08SIM7600M22", true}, {"SIM7600", true},         {"4534B10SIM7100E", true},
        {"4534B07SIM7100E", true},   {"4534B06SIM7100E", false}, {"4534B01SIM7100A", false},
        {"4534B09SIM7100", false},   {"", false},
    };
    // Any revision naming SIM7600 is supported; for SIM7100E, B07 and B10 are supported and B06 is
    // not; the SIM7100A, plain SIM7100 and empty revisions are refused.
    for (const auto& c : cases)
        EXPECT_EQ(c.supported, IsLbsSupported(c.revision)) << c.revision;
}

TEST(AtAnswerParsersTest, PeerTextsThatCouldInjectCommandsAreRefused)
{
    // Dots, slashes, commas, colons and plus signs are allowed; a quote, a semicolon or any
    // control character including DEL is refused, since it could close the quoted field and start
    // a new command.
    EXPECT_TRUE(IsSafeQuotedText("internet.provider.com"));
    EXPECT_TRUE(IsSafeQuotedText(""));
    EXPECT_TRUE(IsSafeQuotedText("24/01/02,10:00:00+04"));
    for (const char* bad : {"\"\r\nAT+CPOF\r\n", "a\"b", "a;b", "a\rb", "a\nb", "a\tb", "a\x1b", "a\x7f"})
        EXPECT_FALSE(IsSafeQuotedText(bad)) << bad;
    EXPECT_TRUE(IsDigits("1234"));
    // Only digits pass: empty text, a sign, a comma or a trailing CR LF is refused.
    for (const char* bad : {"", "12a4", "1234\r\n", "1,2", "+49"})
        EXPECT_FALSE(IsDigits(bad)) << bad;
    // SMS text may hold CR LF but not ESC, nor Ctrl-Z, which ends an SMS body.
    EXPECT_TRUE(IsSafeSmsText("line one\r\nline two"));
    // The literal is split so that the escape stops after \x1a and does not take the following A
    // as a hex digit.
    EXPECT_FALSE(IsSafeSmsText("end\x1a" "AT+CPOF\r\n"));
    EXPECT_FALSE(IsSafeSmsText("esc\x1b"));
}

TEST(AtAnswerParsersTest, PayloadFieldsStayInsideThePayload)
{
    // Eight bytes, with a null at index 2 and no terminating null at the end.
    const char payload[] = {'a', 'b', '\0', 'x', 'c', 'd', 'e', 'f'};
    // Text reads from the offset up to a null, up to a non-zero field length, or up to the payload
    // end, whichever comes first; a length of 0 sets no field limit.
    EXPECT_EQ("ab", RequestPayload::Text(payload, sizeof(payload), 0, 0));
    EXPECT_EQ("cd", RequestPayload::Text(payload, sizeof(payload), 4, 2));  // field end
    EXPECT_EQ("cdef", RequestPayload::Text(payload, sizeof(payload), 4, 0));  // payload end
    // With a payload size of 5, only 'c' lies inside the payload, however long the field.
    EXPECT_EQ("c", RequestPayload::Text(payload, 5, 4, 10));
    // An offset at the payload end, or a null payload, gives an empty string.
    EXPECT_EQ("", RequestPayload::Text(payload, sizeof(payload), 8, 0));
    EXPECT_EQ("", RequestPayload::Text(nullptr, 0, 0, 0));
    uint8_t value = 0;
    // Index 7 is the last byte; index 8 and a null payload fail.
    EXPECT_TRUE(RequestPayload::Byte(payload, sizeof(payload), 7, &value));
    EXPECT_EQ('f', value);
    EXPECT_FALSE(RequestPayload::Byte(payload, sizeof(payload), 8, &value));
    EXPECT_FALSE(RequestPayload::Byte(nullptr, 0, 0, &value));
}

}  // namespace
