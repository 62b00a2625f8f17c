// Result-code checkers: each looks at the text of one answer and tells
// whether it is complete and a success.
#include <cstring>

#include "ModemService/CSim7100Impl.h"

using Impl = CSim7100::CSim7100Impl;

namespace {

// Reads only the first `length` bytes, so the text needs no terminator; e.g. "\r\nOK\r\n" with
// length 6 compares bytes 2 to 5 with "OK\r\n".
bool EndsWith(const char* text, unsigned length, const char* literal)
{
    size_t n = strlen(literal);
    return length >= n && memcmp(text + length - n, literal, n) == 0;
}

bool BeginsWith(const char* text, unsigned length, const char* literal)
{
    size_t n = strlen(literal);
    return length >= n && memcmp(text, literal, n) == 0;
}

// A byte-by-byte search that, unlike strstr, is not stopped by a zero byte inside the text.
bool Contains(const char* text, unsigned length, const char* literal)
{
    size_t n = strlen(literal);
    if (n > length)
        return false;
    for (unsigned i = 0; i + n <= length; ++i) {
        if (memcmp(text + i, literal, n) == 0)
            return true;
    }
    return false;
}

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Final result codes of a failed command: CME and CMS errors are matched at the start of the text,
// the others at its end with CRLF.
bool IsErrorResultCode(const char* text, unsigned length)
{
    return BeginsWith(text, length, "+CME ERROR:") || BeginsWith(text, length, "+CMS ERROR:") ||
           EndsWith(text, length, "BUSY\r\n") || EndsWith(text, length, "ERROR\r\n") ||
           EndsWith(text, length, "NO ANSWER\r\n") || EndsWith(text, length, "NO CARRIER\r\n") ||
           EndsWith(text, length, "NO DIALTONE\r\n");
}

// "OK" anywhere is success, then "ERR" an error; else the first "<tag>"
// followed by optional white space and digits decides: the whole number
// must be 0.
Impl::ECmdStatus CheckNumberedResult(const char* text, unsigned length, const char* tag)
{
    // Checked before the tag, so "+CGPSXD: 1\r\nOK\r\n" gives Ok although the number is not 0.
    if (Contains(text, length, "OK"))
        return Impl::Ok;
    if (Contains(text, length, "ERR"))
        return Impl::Error;
    size_t tagLength = strlen(tag);
    // e.g. "+CHTPUPDATE: 00" gives Ok and "+CHTPUPDATE: 3" gives Error, while a tag with no digits
    // yet is passed over and, with no later tag, gives Incomplete.
    for (unsigned i = 0; i + tagLength <= length; ++i) {
        if (memcmp(text + i, tag, tagLength) != 0)
            continue;
        unsigned p = i + (unsigned)tagLength;
        while (p < length && IsSpace(text[p]))
            ++p;
        unsigned digits = p;
        bool zero = true;
        while (p < length && text[p] >= '0' && text[p] <= '9') {
            if (text[p] != '0')
                zero = false;
            ++p;
        }
        if (p == digits)
            continue;
        return zero ? Impl::Ok : Impl::Error;
    }
    return Impl::Incomplete;
}

// The command is `prefix` followed by nothing but white space.
bool MatchesPrefix(const char* command, const char* prefix)
{
    // Unlike a plain prefix test, longer commands are refused: "AT+CMGW\r" matches "AT+CMGW" but
    // "AT+CMGW=\"x\"" does not.
    size_t n = strlen(prefix);
    if (strncmp(command, prefix, n) != 0)
        return false;
    for (const char* p = command + n; *p != '\0'; ++p) {
        if (!IsSpace(*p))
            return false;
    }
    return true;
}

}  // namespace

// Error codes are checked first, so a text ending in "ERROR\r\n" is never taken for success; a
// final CONNECT counts as success, like OK.
Impl::ECmdStatus Impl::CheckDefaultResponse(const char* text, unsigned length)
{
    if (IsErrorResultCode(text, length))
        return Error;
    if (EndsWith(text, length, "OK\r\n") || EndsWith(text, length, "CONNECT\r\n"))
        return Ok;
    return Incomplete;
}

Impl::ECmdStatus Impl::CheckPromptResponse(const char* text, unsigned length)
{
    if (IsErrorResultCode(text, length))
        return Error;
    // A '>' anywhere, such as the text-entry prompt, counts as success.
    if (Contains(text, length, ">"))
        return Ok;
    return Incomplete;
}

Impl::ECmdStatus Impl::CheckGpsResponse(const char* text, unsigned length)
{
    if (EndsWith(text, length, "ERROR\r\n"))
        return Error;
    // Success on a final OK, or as soon as a $GPRMC NMEA sentence appears anywhere, even without
    // OK.
    if (EndsWith(text, length, "OK\r\n") || Contains(text, length, "$GPRMC"))
        return Ok;
    return Incomplete;
}

Impl::ECmdStatus Impl::CheckLbsResponse(const char* text, unsigned length)
{
    if (EndsWith(text, length, "ERROR\r\n"))
        return Error;
    // The +CLBS answer must open the text, right after its leading CRLF.
    if (EndsWith(text, length, "OK\r\n") || BeginsWith(text, length, "\r\n+CLBS"))
        return Ok;
    return Incomplete;
}

Impl::ECmdStatus Impl::CheckNetStartResponse(const char* text, unsigned length)
{
    if (EndsWith(text, length, "ERROR\r\n"))
        return Error;
    // Needs both the OK and the +CNETSTART line, in either order; only an "ERROR\r\n" ending is an
    // error here, not CME codes.
    if (Contains(text, length, "OK\r\n") && Contains(text, length, "+CNETSTART: "))
        return Ok;
    return Incomplete;
}

Impl::ECmdStatus Impl::CheckGpsXdResponse(const char* text, unsigned length)
{
    return CheckNumberedResult(text, length, "+CGPSXD:");
}

Impl::ECmdStatus Impl::CheckHtpUpdateResponse(const char* text, unsigned length)
{
    return CheckNumberedResult(text, length, "+CHTPUPDATE:");
}

// Only an exact command, with trailing white space allowed, gets special handling: "AT+CGPSXD=0"
// expects two answers judged on +CGPSXD:, while "AT+CGPSXD=1" falls to the default of one answer.
void Impl::SelectResponseChecker(const char* command, unsigned* expectedAnswers, ResponseChecker* checker)
{
    if (MatchesPrefix(command, "AT+CGPSXD=0")) {
        *expectedAnswers = 2;
        *checker = CheckGpsXdResponse;
    } else if (MatchesPrefix(command, "AT+CHTPUPDATE")) {
        *expectedAnswers = 2;
        *checker = CheckHtpUpdateResponse;
    } else if (MatchesPrefix(command, "AT+CMGW")) {
        *expectedAnswers = 1;
        *checker = CheckPromptResponse;
    } else {
        *expectedAnswers = 1;
        *checker = CheckDefaultResponse;
    }
}
