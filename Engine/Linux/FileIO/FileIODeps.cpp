#include "Engine/Linux/FileIO/FileIODeps.h"

#include "Engine/MemoryManagement/TrackedAllocation.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

char* FileIoNewArray(size_t size, const char* file, int line)
{
    SourceLocation location{TavoRelativeSourcePath(file), (uint32_t)line};
    return (char*)TrackedNewArrayNothrow(size, location);
}

void FileIoDeleteArray(void* ptr, const char* file, int line)
{
    SourceLocation location{TavoRelativeSourcePath(file), (uint32_t)line};
    TrackedDeleteArray(ptr, location);
}

char* FileIoStrDup(const char* text, const char* file, int line)
{
    if (text == nullptr)
        return nullptr;
    size_t length = strlen(text) + 1;
    char* copy = FileIoNewArray(length, file, line);
    if (copy != nullptr)
        memcpy(copy, text, length);
    return copy;
}

// The buffered logs are attached here once they are linked in; until then
// the lines are dropped, as for a log that does not exist.
void FileIoLog(int logIndex, const char* format, ...)
{
    (void)logIndex;
    (void)format;
}

void FileIoCliLine(const char* format, ...)
{
    char* message = FileIoNewArray(512, __FILE__, __LINE__);
    if (message == nullptr)
        return;
    va_list args;
    va_start(args, format);
    vsnprintf(message, 512, format, args);
    va_end(args);
    CliSendMessage(message);
}

void FileIoTimestamp(char* buffer, size_t size)
{
    snprintf(buffer, size, "[...]");
}

// Stands in until the CLI module is linked: the line is dropped.
__attribute__((weak)) int CliSendMessage(char* message)
{
    FileIoDeleteArray(message, __FILE__, __LINE__);
    return -1;
}
