// Protocol error lines of the RTMP layer. Each line begins
// "Error in \"Library/RTMP/RTMP.cpp\" line N : " followed by the text, and
// goes to the error log (nothing when there is none). Tests install a writer
// that collects the lines.
#pragma once

#include <cstdint>

extern const char* const kRtmpSourcePath;

void RtmpError(uint32_t line, const char* format, ...) __attribute__((format(printf, 2, 3)));

typedef void (*RtmpLogWriter)(const char* line);
// Installs a writer (null: the error log); answers the previous one.
RtmpLogWriter RtmpLogSetWriter(RtmpLogWriter writer);
