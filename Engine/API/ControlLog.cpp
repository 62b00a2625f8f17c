#include "Engine/API/ControlLog.h"

#include <cstdarg>

// The buffered logs are attached here once they are linked in; until then the
// lines are dropped, as for a log that does not exist.
void ControlLogAccess(const char* format, ...)
{
    (void)format;
}

void ControlLogError(const char* format, ...)
{
    (void)format;
}
