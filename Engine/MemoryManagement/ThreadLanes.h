#pragma once
// Thread lanes: every thread that touches a shared pool is given one lane
// for its lifetime, so that pools can keep one shard of their state per lane
// and threads on different lanes never share a lock or a hot cache line.
// There are as many lanes as processors online (at least 1, at most
// kMaxThreadLanes). A new thread takes the lane with the fewest live threads,
// so up to that many threads get lanes of their own.

#include <cstdint>

const uint32_t kMaxThreadLanes = 8;

// Number of lanes in this process (fixed at first use).
uint32_t ThreadLaneCount();
// The calling thread's lane, below ThreadLaneCount().
uint32_t CurrentThreadLane();
