// Stand-in host mode that feeds a custom source from fixture files
// (HostCustomSource.cpp): started at onStart, stopped at onStop, told of
// each onStreamClose.
#pragma once

#include <stdint.h>

void HostCustomSourceStart();
void HostCustomSourceStop();
void HostCustomSourceClosed(int64_t fd);
