// Readers of the modem's answer texts and checks of the peer's texts before
// they go into an AT command. Every function takes NUL-terminated text and
// reads nothing past its NUL.
#ifndef TAVO_MODEMSERVICE_ATANSWERPARSERS_H
#define TAVO_MODEMSERVICE_ATANSWERPARSERS_H

#include <cstdint>
#include <string>

namespace ModemAnswer {

// cmdStatus of a "+CPIN:" answer, first match winning: READY 1, SIM PIN2 7,
// SIM PUK2 8, SIM PIN 5, SIM PUK 6, else 2.
int32_t SimStatusOf(const char* answer);
// 0 SIM7100E, 1 SIM7100A, 2 SIM7600G, 3 other.
int32_t ChipTypeOf(const char* answer);

// Finds `tag` (for example "+CSQ:") and reads "<tag> %u" / "<tag> %u,%u" there.
bool ReadNumberAfter(const char* answer, const char* tag, unsigned* value);
bool ReadTwoNumbersAfter(const char* answer, const char* tag, unsigned* first, unsigned* second);
// Finds `tag` and reads one token of at most 63 characters after "<tag> ".
bool ReadTokenAfter(const char* answer, const char* tag, char token[64]);

// "+CSPN:": blanks every character between the quotes that is not an ASCII
// letter or digit (in `answer` itself), then reads the display mode after the
// first comma behind the closing quote. The name is cut to 63 characters.
bool ReadServiceProvider(char* answer, std::string* name, unsigned* displayMode);

// "+CLBS: %u,%f,%f,%f" after "+CLBS:"; returns how many fields were read.
int ReadLbs(const char* lbsLine, unsigned* code, float* latitude, float* longitude, float* accuracy);

// The answer up to and including the first "OK\r\n" when that part is
// shorter than the record's text; false otherwise.
bool TextUpToOk(const char* answer, std::string* out);

enum ECmglResult { kCmglOk, kCmglTooBig, kCmglIncorrect };
// Collects each "+CMGL:" line (up to and including its CR LF), leaving the
// message bodies out.
ECmglResult CollectCmglLines(const char* answer, std::string* out);

// Whether a firmware revision supports location by base stations.
bool IsLbsSupported(const char* revision);

// Name of an SMS status selector in text mode.
const char* SmsStatusName(uint8_t status);

// Checks of the peer's texts: a quoted AT argument may not hold '"', ';' or
// any control character; PINs, modes and phone numbers are digits only; SMS
// text may not hold Ctrl-Z or ESC (line breaks are allowed).
bool IsSafeQuotedText(const std::string& text);
bool IsDigits(const std::string& text);
bool IsSafeSmsText(const std::string& text);

}  // namespace ModemAnswer

// Fields of a request payload. The payload is the received copy (with a
// zero byte after it); nothing outside it is read.
namespace RequestPayload {

// Text of a field at `offset`: it ends at its NUL, at the field's end
// (`fieldSize` 0: no field end) or at the payload's end.
std::string Text(const void* data, unsigned size, unsigned offset, unsigned fieldSize);
// A single byte field; false when the payload is too short for it.
bool Byte(const void* data, unsigned size, unsigned offset, uint8_t* value);

}  // namespace RequestPayload

#endif
