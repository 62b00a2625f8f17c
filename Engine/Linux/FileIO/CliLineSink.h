#pragma once
// The sink through which the engine writes lines on the CLI reply channel
// (the start-up lines of the descriptor layer: bound ports, TLS, the end
// marker). The channel belongs to a higher layer, which installs the sink
// when it opens; until then the lines go to the error log.
#include <cstdarg>
#include <cstdint>

// Every CLI message is this many bytes, one NUL-terminated line; the answer
// to a command, and the start-up lines, end with the message kCliEndMarker.
static constexpr uint32_t kCliMessageSize = 512;
static constexpr char kCliEndMarker[] = "<end>";

// Formats one line from a printf format and its arguments and sends it.
typedef void (*CliLineSink)(const char* format, va_list args);

// Installs sink; null removes it. Any thread may install and write.
void SetCliLineSink(CliLineSink sink);
// One line through the installed sink: true. Without a sink the line goes
// to the error log instead: false.
bool CliLineSinkPrintV(const char* format, va_list args);
