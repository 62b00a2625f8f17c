// The reload-certs parameter grammar.
#include "Engine/API/Commands/CliReloadCerts.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

namespace {

// A key is a run of letters at most this long; the key buffer holds it plus its NUL, and a longer
// run fails the whole parse rather than being cut short.
const size_t kMaxKeyLength = 63;
// Nine digits stay below 1,000,000,000, so number * 10 + digit can never overflow int32_t; a tenth
// digit makes ParseVerification return false.
const int kMaxVerificationDigits = 9;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// One row for each key with a text value: the flag it sets, where its buffer sits inside
// SCliReloadCertsValues (byte offset and size), and the member of STlsReloadSettings that is
// pointed at that buffer.
struct STextKey {
    const char* name;
    uint32_t flag;
    size_t offset;    // of the value buffer in SCliReloadCertsValues
    uint32_t capacity;
    const char* STlsReloadSettings::*pointer;
};

// Matched with strcasecmp, so "CERTPATH:" finds certPath; a key that is neither in this table nor
// certVerification fails the parse.
const STextKey kTextKeys[] = {
    {"certPath", TLS_RELOAD_CERT_PATH, offsetof(SCliReloadCertsValues, certPath),
     sizeof(SCliReloadCertsValues::certPath), &STlsReloadSettings::certPath},
    {"keyPath", TLS_RELOAD_KEY_PATH, offsetof(SCliReloadCertsValues, keyPath), sizeof(SCliReloadCertsValues::keyPath),
     &STlsReloadSettings::keyPath},
    {"serverMethod", TLS_RELOAD_SERVER_METHOD, offsetof(SCliReloadCertsValues, serverMethod),
     sizeof(SCliReloadCertsValues::serverMethod), &STlsReloadSettings::serverMethod},
    {"clientMethod", TLS_RELOAD_CLIENT_METHOD, offsetof(SCliReloadCertsValues, clientMethod),
     sizeof(SCliReloadCertsValues::clientMethod), &STlsReloadSettings::clientMethod},
};

// certVerification's value: an optional '-', then at most nine digits (none
// gives 0).
bool ParseVerification(const char* text, size_t* position, int32_t* value)
{
    // The digits are read through a local copy, so *position moves only when the value parses.
    size_t pos = *position;
    bool negative = text[pos] == '-';
    if (negative)
        pos++;
    int32_t number = 0;
    int digits = 0;
    // The cast keeps isdigit defined for chars with the high bit set.
    while (isdigit(static_cast<unsigned char>(text[pos]))) {
        if (++digits > kMaxVerificationDigits)
            return false;
        // For "-42" this gives 4, then 42, and *value -42 with the position after the '2'; a lone
        // "-" or no digits at all gives 0.
        number = number * 10 + (text[pos] - '0');
        pos++;
    }
    *value = negative ? -number : number;
    *position = pos;
    return true;
}

}  // namespace

int32_t CliParseParamValue(const char* text, size_t* position, char* destination, uint32_t capacity)
{
    if (text == nullptr || position == nullptr || destination == nullptr || capacity == 0)
        return 0;
    size_t pos = *position;
    uint32_t length = 0;
    destination[0] = 0;
    char quote = text[pos];
    if (quote == '\'' || quote == '"') {
        pos++;
        for (;;) {
            char c = text[pos];
            if (c == 0)
                return 0;
            if (c == quote) {
                // In 'it''s' the first ' of the pair is skipped here and the second is copied
                // below, giving it's; a single quote closes the value.
                if (text[pos + 1] != quote) {
                    pos++;
                    break;
                }
                pos++;  // a doubled quote stands for one
            }
            // One byte is always kept for the NUL, so a capacity of 256 holds at most 255
            // characters.
            if (length + 1 >= capacity)
                return 0;
            destination[length++] = c;
            pos++;
        }
    } else {
        // An unquoted value ends at the first blank or at the end of the text; starting on either,
        // it is empty.
        while (text[pos] != 0 && !IsBlank(text[pos])) {
            if (length + 1 >= capacity)
                return 0;
            destination[length++] = text[pos++];
        }
    }
    destination[length] = 0;
    *position = pos;
    return 1;
}

int32_t CliParseReloadCertsParams(const char* text, STlsReloadSettings* settings, SCliReloadCertsValues* values)
{
    if (settings == nullptr || values == nullptr)
        return 0;
    // Everything is zeroed before parsing, but an error part way through leaves the keys parsed
    // before it in place.
    memset(settings, 0, sizeof(*settings));
    memset(values, 0, sizeof(*values));
    if (text == nullptr)
        return 1;
    size_t pos = 0;
    while (IsBlank(text[pos]))
        pos++;
    while (text[pos] != 0) {
        char key[kMaxKeyLength + 1];
        size_t keyLength = 0;
        // A key can only hold letters, so a digit, '_' or blank right after it fails the ':' check
        // below.
        while (isalpha(static_cast<unsigned char>(text[pos]))) {
            if (keyLength == kMaxKeyLength)
                return 0;
            key[keyLength++] = text[pos++];
        }
        key[keyLength] = 0;
        // "certPath :x" fails here, because a blank may not come before the ':'.
        if (keyLength == 0 || text[pos] != ':')
            return 0;
        pos++;
        if (strcasecmp(key, "certVerification") == 0) {
            if (!ParseVerification(text, &pos, &settings->certVerification))
                return 0;
            settings->flags |= TLS_RELOAD_CERT_VERIFICATION;
        } else {
            const STextKey* found = nullptr;
            // The loop does not stop at a match; because the names differ, at most one entry can
            // match.
            for (const STextKey& entry : kTextKeys)
                if (strcasecmp(key, entry.name) == 0)
                    found = &entry;
            if (found == nullptr)
                return 0;
            // The value is written into the caller's values record, and settings points into it,
            // so values must outlive every use of settings.
            char* buffer = reinterpret_cast<char*>(values) + found->offset;
            if (CliParseParamValue(text, &pos, buffer, found->capacity) == 0)
                return 0;
            settings->flags |= found->flag;
            // An empty value, as in "keyPath:" or "keyPath:''", still sets the key's flag but
            // leaves its pointer null; a repeated key overwrites the same buffer.
            settings->*(found->pointer) = buffer[0] != 0 ? buffer : nullptr;
        }
        if (text[pos] == 0)
            break;
        // A value must be followed by a blank or the end, so "certPath:'a'b" fails at the b.
        if (!IsBlank(text[pos]))
            return 0;
        // Trailing blanks are skipped here, and the loop then stops at the NUL.
        while (IsBlank(text[pos]))
            pos++;
    }
    return 1;
}
