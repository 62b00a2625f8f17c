// Virtual descriptors: the numbers by which the host and the logs name a
// connection ("fd:%lld"). One counter per process, handed out 1, 2, 3 ...
#pragma once

#include <stdint.h>

// Creates the counter once per process (later calls do nothing).
void InitVirtualFdGenerator();
// The next virtual descriptor; wraps to 1 before reaching 0 or a negative
// value. -1 while the counter does not exist.
int64_t GenerateVirtualFd();
