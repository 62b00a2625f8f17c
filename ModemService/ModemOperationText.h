// Small helpers that fill the response record of a modem operation.
#ifndef TAVO_MODEMSERVICE_MODEMOPERATIONTEXT_H
#define TAVO_MODEMSERVICE_MODEMOPERATIONTEXT_H

#include <cstdarg>
#include <cstdio>

#include "ModemService/ModemTypes.h"

inline SCmdResponse Succeeded()
{
    SCmdResponse response{};
    response.cmdStatus = kCmdSuccess;
    return response;
}

inline SCmdResponse Failed(int32_t errCode)
{
    SCmdResponse response{};
    response.cmdStatus = kCmdFailure;
    response.errCode = errCode;
    return response;
}

// The text, cut to fit the record; the rest of the field stays zero.
__attribute__((format(printf, 2, 3))) inline void SetText(SCmdResponse* response, const char* format, ...)
{
    char text[kCmdResponseTextSize] = {};
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    for (unsigned i = 0; i < kCmdResponseTextSize; ++i)
        response->text[i] = text[i];
}

// A refusal decided without the modem.
inline void SetRefused(SCmdResponse* response, const char* text)
{
    *response = Failed(kErrRefused);
    SetText(response, "%s", text);
}

inline void SetNotInitialised(SCmdResponse* response)
{
    SetRefused(response, "Chip is not initialized!");
}

#endif
