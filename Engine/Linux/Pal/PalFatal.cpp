#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "Engine/Linux/Pal/Pal.h"

namespace {
thread_local int t_inFatal = 0;

void WriteAll(const char* text, size_t len) {
    while (len > 0) {
        ssize_t n = write(STDOUT_FILENO, text, len);
        if (n <= 0) {
            return;
        }
        text += n;
        len -= static_cast<size_t>(n);
    }
}
}  // namespace

extern "C" void PalFatal(const char* format, ...) {
    // A fault while reporting a fault must not recurse.
    if (t_inFatal++ != 0) {
        abort();
    }
    // The caller's arguments are formatted first; the thread line is appended
    // as data so that a '%' in a thread name cannot be taken as a conversion.
    char text[128];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof(text), format ? format : "(null)", args);
    va_end(args);
    size_t len = 0;
    if (n > 0) {
        len = static_cast<size_t>(n) < sizeof(text) ? static_cast<size_t>(n) : sizeof(text) - 1;
    }
    text[len] = '\0';
    SPalThread* self = PalThreadGetCurrent();
    const char* name = self ? self->name : "<non-pal thread>";
    static const char kThreadLine[] = "\nCurrent thread: ";
    size_t room = sizeof(text) - 1 - len;
    size_t part = strlen(kThreadLine) < room ? strlen(kThreadLine) : room;
    memcpy(text + len, kThreadLine, part);
    len += part;
    room -= part;
    size_t nameLen = strnlen(name, PAL_NAME_SIZE);
    part = nameLen < room ? nameLen : room;
    memcpy(text + len, name, part);
    len += part;
    room -= part;
    if (room > 0) {
        text[len++] = '\n';
    }
    text[len] = '\0';
    fflush(stdout);
    WriteAll(text, len);
    abort();
}
