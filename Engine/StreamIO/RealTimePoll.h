#pragma once
// Registration of a stream I/O object's descriptor with the server's epoll
// set. While an unregistration completes (on the main thread) the object
// keeps a reference, so its registration record outlives the epoll step.
#include <cstdint>

#include "Engine/Linux/FileIO/CFilePoll.h"
#include "Engine/Linux/FileIO/SServerFilePollFdData.h"

class CRunnable;

// 0, or -1 with error filled.
int RealTimePollRegister(SServerFilePollFdData& data, int64_t descriptor, SConnectionError* error);
// Does nothing when the record is not registered.
void RealTimePollUnregister(CRunnable* owner, SServerFilePollFdData& data);
