// The result-code checkers decide when an answer is complete and whether it
// is a success; raw commands get their checker by prefix.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ModemService/CSim7100Impl.h"

namespace {

using Impl = CSim7100::CSim7100Impl;

// One row of the table: the checker under test, a label for the failure message, the bytes of an
// answer, and the status that checker must return for exactly those bytes.
struct SCheckCase {
    Impl::ResponseChecker checker;
    const char* name;
    // Kept as a std::string so the length handed to the checker comes from size() and not from a
    // terminator.
    std::string text;
    Impl::ECmdStatus expected;
};

TEST(ResponseCheckerTest, TableOfAnswers)
{
    // Rows fix each checker's verdict case by case. For the default checker, a result line counts
    // only once its closing CRLF has arrived: "\r\nOK" and "\r\nOK\r\nRING" both stay Incomplete.
    // A prompt counts only at "\r\n> ". The two-answer checkers (netstart, gpsxd, htp) need their
    // own result line, and its code must equal zero.
    const SCheckCase cases[] = {
        {Impl::CheckDefaultResponse, "default", "\r\nOK\r\n", Impl::Ok},
        {Impl::CheckDefaultResponse, "default", "\r\nCONNECT\r\n", Impl::Ok},
        {Impl::CheckDefaultResponse, "default", "\r\nOK", Impl::Incomplete},
        {Impl::CheckDefaultResponse, "default", "\r\nOK\r\nRING", Impl::Incomplete},
        {Impl::CheckDefaultResponse, "default", "\r\nERROR\r\n", Impl::Error},
        {Impl::CheckDefaultResponse, "default", "+CME ERROR: 10\r\n", Impl::Error},
        {Impl::CheckDefaultResponse, "default", "+CMS ERROR: 500", Impl::Error},
        {Impl::CheckDefaultResponse, "default", "\r\n+CME ERROR: 10\r\n", Impl::Incomplete},
        {Impl::CheckDefaultResponse, "default", "\r\nNO CARRIER\r\n", Impl::Error},
        {Impl::CheckDefaultResponse, "default", "\r\nBUSY\r\n", Impl::Error},
        {Impl::CheckDefaultResponse, "default", "\r\nNO ANSWER\r\n", Impl::Error},
        {Impl::CheckDefaultResponse, "default", "\r\nNO DIALTONE\r\n", Impl::Error},
        {Impl::CheckDefaultResponse, "default", "K\r\n", Impl::Incomplete},
        {Impl::CheckDefaultResponse, "default", "", Impl::Incomplete},
        {Impl::CheckPromptResponse, "prompt", "\r\n> ", Impl::Ok},
        {Impl::CheckPromptResponse, "prompt", "\r\nERROR\r\n", Impl::Error},
        {Impl::CheckPromptResponse, "prompt", "\r\n", Impl::Incomplete},
        {Impl::CheckGpsResponse, "gps", "$GPRMC,1,2", Impl::Ok},
        {Impl::CheckGpsResponse, "gps", "\r\nOK\r\n", Impl::Ok},
        {Impl::CheckGpsResponse, "gps", "+CME ERROR: 1", Impl::Incomplete},
        {Impl::CheckGpsResponse, "gps", "\r\nERROR\r\n", Impl::Error},
        {Impl::CheckLbsResponse, "lbs", "\r\n+CLBS: 0,1,2,3\r\n", Impl::Ok},
        {Impl::CheckLbsResponse, "lbs", "+CLBS: 0\r\n", Impl::Incomplete},
        {Impl::CheckLbsResponse, "lbs", "\r\nERROR\r\n", Impl::Error},
        {Impl::CheckNetStartResponse, "netstart", "\r\nOK\r\n", Impl::Incomplete},
        {Impl::CheckNetStartResponse, "netstart", "\r\nOK\r\n\r\n+CNETSTART: 0\r\n", Impl::Ok},
        {Impl::CheckNetStartResponse, "netstart", "\r\n+CNETSTART: 1\r\n\r\nERROR\r\n", Impl::Error},
        // The whole number decides: 10 is not a success.
        {Impl::CheckGpsXdResponse, "gpsxd", "\r\n+CGPSXD: 0\r\n", Impl::Ok},
        {Impl::CheckGpsXdResponse, "gpsxd", "\r\n+CGPSXD: 1\r\n", Impl::Error},
        {Impl::CheckGpsXdResponse, "gpsxd", "\r\n+CGPSXD: 10\r\n", Impl::Error},
        {Impl::CheckGpsXdResponse, "gpsxd", "\r\n+CGPSXD:00\r\n", Impl::Ok},
        {Impl::CheckGpsXdResponse, "gpsxd", "\r\n+CGPSXD: \r\n", Impl::Incomplete},
        {Impl::CheckGpsXdResponse, "gpsxd", "\r\n+CGPSXD: x +CGPSXD: 0", Impl::Ok},
        {Impl::CheckGpsXdResponse, "gpsxd", "\r\nOK\r\n", Impl::Ok},
        {Impl::CheckGpsXdResponse, "gpsxd", "\r\nERROR\r\n", Impl::Error},
        {Impl::CheckHtpUpdateResponse, "htp", "\r\n+CHTPUPDATE: 0\r\n", Impl::Ok},
        {Impl::CheckHtpUpdateResponse, "htp", "\r\n+CHTPUPDATE: 10\r\n", Impl::Error},
        {Impl::CheckHtpUpdateResponse, "htp", "\r\n+CGPSXD: 0\r\n", Impl::Incomplete},
    };
    // Several rows share a label, so the answer text is streamed into the failure message as well,
    // to tell the rows apart.
    for (const SCheckCase& c : cases)
        EXPECT_EQ(c.expected, c.checker(c.text.c_str(), (unsigned)c.text.size())) << c.name << ": " << c.text;
}

TEST(ResponseCheckerTest, CheckersLookOnlyAtTheGivenLength)
{
    // The text of the current answer is a slice of the buffer.
    const char buffer[] = "\r\nOK\r\nmore";
    // Six bytes cover exactly "\r\nOK\r\n", so the trailing "more" lies outside the slice and the
    // answer is complete.
    EXPECT_EQ(Impl::Ok, Impl::CheckDefaultResponse(buffer, 6));
    // Five bytes stop before the final "\n", so the same buffer is judged Incomplete.
    EXPECT_EQ(Impl::Incomplete, Impl::CheckDefaultResponse(buffer, 5));
}

TEST(ResponseCheckerTest, RawCommandsChooseTheirChecker)
{
    // Each row: a raw command, the number of answers it must wait for, and the checker that judges
    // them.
    struct SCase {
        const char* command;
        unsigned answers;
        Impl::ResponseChecker checker;
    };
    // The GPSXD match needs the argument to be exactly 0, with or without CRLF, so "=01" falls
    // back to the default checker. AT+CMGW with only blanks after it gets the prompt checker,
    // while one with an argument does not. An empty command gets the default.
    const SCase cases[] = {
        {"AT+CGPSXD=0\r\n", 2, Impl::CheckGpsXdResponse},
        {"AT+CGPSXD=0", 2, Impl::CheckGpsXdResponse},
        {"AT+CGPSXD=01\r\n", 1, Impl::CheckDefaultResponse},
        {"AT+CHTPUPDATE\r\n", 2, Impl::CheckHtpUpdateResponse},
        {"AT+CMGW \t\r\n", 1, Impl::CheckPromptResponse},
        {"AT+CMGW=\"+1\"\r\n", 1, Impl::CheckDefaultResponse},
        {"AT\r\n", 1, Impl::CheckDefaultResponse},
        {"", 1, Impl::CheckDefaultResponse},
    };
    for (const SCase& c : cases) {
        // Both outputs start at values no row expects (0 answers, a null checker), so a selector
        // that leaves either one unset fails the checks below.
        unsigned answers = 0;
        Impl::ResponseChecker checker = nullptr;
        Impl::SelectResponseChecker(c.command, &answers, &checker);
        EXPECT_EQ(c.answers, answers) << c.command;
        EXPECT_EQ(c.checker, checker) << c.command;
    }
}

}  // namespace
