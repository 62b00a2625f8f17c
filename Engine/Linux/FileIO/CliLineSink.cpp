/*
 * Keeps the CLI line sink in one atomic pointer, so any thread may swap it while others write.
 */
#include "Engine/Linux/FileIO/CliLineSink.h"

#include <atomic>
#include <stdio.h>

#include "Engine/Linux/FileIO/FileIODeps.h"

namespace {
std::atomic<CliLineSink> g_sink(nullptr);
}  // namespace

void SetCliLineSink(CliLineSink sink)
{
    g_sink.store(sink, std::memory_order_release);
}

bool CliLineSinkPrintV(const char* format, va_list args)
{
    const CliLineSink sink = g_sink.load(std::memory_order_acquire);
    if (sink != nullptr) {
        sink(format, args);
        return true;
    }
    // Without a sink, the line is cut to one CLI message and logged as an error.
    char line[kCliMessageSize];
    vsnprintf(line, sizeof(line), format, args);
    FIO_LOG_ERROR("No CLI channel for the line \"%s\"", line);
    return false;
}
