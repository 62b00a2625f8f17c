#pragma once
// Answers the HTTP front end forms itself besides its error answers: the
// CORS preflight, the DASH time-synchronisation answer, and the test for
// HLS names (this daemon serves no HLS).
#include <cstdint>

struct SHttpRequestData;

// "204 No Content" with the CORS lines: the methods served, the request
// headers the preflight asked for (or the usual list when it asked none or
// asked something that is no list of field names), and how long a browser
// may keep the answer. A tracked heap text; null when out of memory.
char* HlsProxyFormPreflight(const char* requestedHeaders, uint32_t* length);

// "200 OK" with the current UTC time as text/plain, for the UTCTiming
// element of the live MPD. A tracked heap text; null when out of memory.
char* HlsProxyFormTimeAnswer(uint32_t* length);

// True when the request's last path component names an HLS playlist or
// segment (".m3u8", ".ts") and no HLS sink can be made for it (the daemon
// installs none).
bool HlsProxyIsUnservedHlsName(const SHttpRequestData* request);
