/*
 * Turns the modem's AT answer texts into numbers, tokens and trimmed texts. It also checks the
 * peer's strings before they are placed into AT commands, and reads bounded fields out of received
 * request payloads. Each answer parser finds its tag with strstr and then scans from that point
 * with sscanf, so text before the tag is ignored and only the tag's first occurrence counts. No
 * function keeps state, and only ReadServiceProvider writes into the text it is given.
 */
#include "ModemService/AtAnswerParsers.h"

#include <cstdio>
#include <cstring>

#include "ModemService/ModemTypes.h"

namespace ModemAnswer {

int32_t SimStatusOf(const char* answer)
{
    if (std::strstr(answer, "READY") != nullptr)
        return kCmdSuccess;
    // "SIM PIN2" and "SIM PUK2" are tested before "SIM PIN" and "SIM PUK" because the shorter tags
    // are substrings of the longer ones: "+CPIN: SIM PIN2" would otherwise give kCmdSimPin.
    if (std::strstr(answer, "SIM PIN2") != nullptr)
        return kCmdSimPin2;
    if (std::strstr(answer, "SIM PUK2") != nullptr)
        return kCmdSimPuk2;
    if (std::strstr(answer, "SIM PIN") != nullptr)
        return kCmdSimPin;
    if (std::strstr(answer, "SIM PUK") != nullptr)
        return kCmdSimPuk;
    return kCmdFailure;
}

int32_t ChipTypeOf(const char* answer)
{
    // When an answer names more than one model, the first test in this order wins; an answer that
    // names none of them gives 3.
    if (std::strstr(answer, "SIM7100E") != nullptr)
        return 0;
    if (std::strstr(answer, "SIM7100A") != nullptr)
        return 1;
    if (std::strstr(answer, "SIM7600G") != nullptr)
        return 2;
    return 3;
}

bool ReadNumberAfter(const char* answer, const char* tag, unsigned* value)
{
    const char* at = std::strstr(answer, tag);
    if (at == nullptr)
        return false;
    // The space in the format matches any run of whitespace, including none, so both "+CSQ: 17"
    // and "+CSQ:17" give 17; the result is true only when a number was actually converted.
    std::string format = std::string(tag) + " %u";
    return std::sscanf(at, format.c_str(), value) == 1;
}

bool ReadTwoNumbersAfter(const char* answer, const char* tag, unsigned* first, unsigned* second)
{
    const char* at = std::strstr(answer, tag);
    if (at == nullptr)
        return false;
    // Both numbers must convert; "+CGREG: 0" alone gives false even though the first value was
    // written.
    std::string format = std::string(tag) + " %u,%u";
    return std::sscanf(at, format.c_str(), first, second) == 2;
}

bool ReadTokenAfter(const char* answer, const char* tag, char token[64])
{
    // The token is cleared first so a missing tag leaves an empty string; %63s stops at the first
    // whitespace and leaves room for the NUL in the 64-byte buffer.
    token[0] = '\0';
    const char* at = std::strstr(answer, tag);
    if (at == nullptr)
        return false;
    std::string format = std::string(tag) + " %63s";
    return std::sscanf(at, format.c_str(), token) == 1;
}

bool ReadServiceProvider(char* answer, std::string* name, unsigned* displayMode)
{
    char* at = std::strstr(answer, "+CSPN:");
    if (at == nullptr)
        return false;
    char* open = std::strchr(at, '"');
    if (open == nullptr)
        return false;
    char* close = std::strchr(open + 1, '"');
    if (close == nullptr)
        return false;
    // Blanking runs before the display mode is read, so answer stays altered even when false is
    // returned afterwards; for example "Tele-Net" becomes "Tele Net".
    for (char* p = open + 1; p < close; ++p) {
        bool letterOrDigit = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9');
        if (!letterOrDigit)
            *p = ' ';
    }
    const char* comma = std::strchr(close, ',');
    if (comma == nullptr || std::sscanf(comma, ",%u", displayMode) != 1)
        return false;
    // The length counts only the characters between the quotes; a 70-character name keeps its
    // first 63.
    size_t length = (size_t)(close - open - 1);
    if (length > 63)
        length = 63;
    name->assign(open + 1, length);
    return true;
}

int ReadLbs(const char* lbsLine, unsigned* code, float* latitude, float* longitude, float* accuracy)
{
    int read = std::sscanf(lbsLine, "+CLBS: %u,%f,%f,%f", code, latitude, longitude, accuracy);
    // sscanf returns EOF, which is negative, when the input ends before the first conversion;
    // mapping it to 0 keeps the count in 0..4, and callers need 4 for a full result.
    return read < 0 ? 0 : read;
}

bool TextUpToOk(const char* answer, std::string* out)
{
    const char* ok = std::strstr(answer, "OK\r\n");
    if (ok == nullptr)
        return false;
    // The +4 keeps "OK\r\n" itself, so an OK found at offset 10 gives 14 characters; the >= test
    // keeps the copy at least one below kCmdResponseTextSize.
    size_t length = (size_t)(ok - answer) + 4;
    if (length >= kCmdResponseTextSize)
        return false;
    out->assign(answer, length);
    return true;
}

ECmglResult CollectCmglLines(const char* answer, std::string* out)
{
    out->clear();
    const char* from = answer;
    // Each search resumes at the CR LF that ends the previous header line, so message body lines
    // between headers are skipped; "+CMGL: 1,...\r\nhi\r\n+CMGL: 2,...\r\nyo\r\n" collects only
    // the two header lines, and an answer without "+CMGL:" gives kCmglOk with empty text.
    while (const char* line = std::strstr(from, "+CMGL:")) {
        const char* end = std::strstr(line, "\r\n");
        if (end == nullptr)
            return kCmglIncorrect;
        size_t length = (size_t)(end - line) + 2;
        // The limit applies to the whole collected text, so one line too many gives kCmglTooBig
        // rather than a shortened list; a header line without CR LF gives kCmglIncorrect.
        if (out->size() + length >= kCmdResponseTextSize)
            return kCmglTooBig;
        out->append(line, length);
        from = end;
    }
    return kCmglOk;
}

bool IsLbsSupported(const char* revision)
{
    if (std::strstr(revision, "SIM7600") != nullptr)
        return true;
    // A revision without "SIM7600" needs at least 15 characters; the result then depends on the
    // characters at index 5 and 6: true when index 5 is above '0' or index 6 is '7' or higher.
    if (std::strlen(revision) < 15)
        return false;
    return revision[5] > '0' || revision[6] >= '7';
}

const char* SmsStatusName(uint8_t status)
{
    switch (status) {
    case 0:
        return "REC UNREAD";
    case 1:
        return "REC READ";
    case 2:
        return "STO UNSENT";
    case 3:
        return "STO SENT";
    default:
        // Any selector above 3 falls back to "ALL".
        return "ALL";
    }
}

bool IsSafeQuotedText(const std::string& text)
{
    for (unsigned char c : text) {
        // The test runs on unsigned char, so bytes 0x80 and above pass; only '"', ';', 0x00 to
        // 0x1F and 0x7F are refused, and an empty string passes.
        if (c == '"' || c == ';' || c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

bool IsDigits(const std::string& text)
{
    // Empty text is refused, so an empty PIN, mode or phone field never passes.
    if (text.empty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

bool IsSafeSmsText(const std::string& text)
{
    // Only these two bytes are refused; CR, LF and every other byte pass.
    return text.find('\x1a') == std::string::npos && text.find('\x1b') == std::string::npos;
}

}  // namespace ModemAnswer

namespace RequestPayload {

std::string Text(const void* data, unsigned size, unsigned offset, unsigned fieldSize)
{
    // An offset at or past size gives an empty string. limit is the number of bytes left in the
    // payload, narrowed to fieldSize when that is non-zero and smaller, and memchr looks only
    // inside limit. For example, size 20, offset 1 and fieldSize 16 give limit 16, and "123\0"
    // there gives "123".
    if (data == nullptr || offset >= size)
        return std::string();
    const char* start = static_cast<const char*>(data) + offset;
    size_t limit = size - offset;
    if (fieldSize != 0 && fieldSize < limit)
        limit = fieldSize;
    const void* nul = std::memchr(start, '\0', limit);
    return std::string(start, nul != nullptr ? (size_t)(static_cast<const char*>(nul) - start) : limit);
}

bool Byte(const void* data, unsigned size, unsigned offset, uint8_t* value)
{
    // An offset equal to size is already out of range, so an empty payload never yields a byte.
    if (data == nullptr || offset >= size)
        return false;
    *value = static_cast<const uint8_t*>(data)[offset];
    return true;
}

}  // namespace RequestPayload
