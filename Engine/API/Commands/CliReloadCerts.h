#pragma once
// The parameters of the CLI command reload-certs: a list of key:value words,
// "certPath", "keyPath", "serverMethod", "clientMethod" (their values
// optionally quoted with ' or ", a doubled quote standing for one) and
// "certVerification" (an optional '-' and at most nine digits).
#include <cstddef>
#include <cstdint>

#include "Engine/API/Exports/TavoApi.h"

// Where the texts of one reload-certs command are kept; the settings record
// points into it.
struct SCliReloadCertsValues {
    char certPath[256];
    char keyPath[256];
    char serverMethod[64];
    char clientMethod[64];
};

// Parses text into settings (zeroed first) and values. 1 when the whole text
// parsed (an empty or blank text gives nothing), 0 at the first error.
int32_t CliParseReloadCertsParams(const char* text, STlsReloadSettings* settings, SCliReloadCertsValues* values);
// Reads one value starting at *position into destination (capacity bytes
// with its NUL). At the end of the text or at a blank the value is empty
// and the position stays. 1 with the position after the value, else 0 (a
// quote left open, a value too long).
int32_t CliParseParamValue(const char* text, size_t* position, char* destination, uint32_t capacity);
