#include "Library/Util/MediaLog.h"

#include <cstdarg>
#include <cstdio>

namespace
{
void WriteToStderr(const char* line)
{
    fprintf(stderr, "%s\n", line);
}

MediaLogWriter g_writer = WriteToStderr;
} // namespace

MediaLogWriter MediaLogSetWriter(MediaLogWriter writer)
{
    MediaLogWriter previous = g_writer;
    g_writer = writer ? writer : WriteToStderr;
    return previous;
}

void MediaLogPrint(const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    g_writer(line);
}

void MediaStrongAssertFailed(const char* expression, const char* file, uint32_t line)
{
    MediaLogPrint("STRONG_ASSERT \"%s\" failed in file \"%s\"  line %u\r\n", expression, file, line);
}
