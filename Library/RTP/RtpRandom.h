#pragma once
// The process-wide generator of random identifiers (RTP SSRCs, time stamp
// bases and sequence numbers, RTSP session ids). Seeded once from the OpenSSL
// generator on first use and never reseeded; callable from any thread.

#include <cstdint>

// A non-negative 31-bit value.
uint32_t RtpRandom();
