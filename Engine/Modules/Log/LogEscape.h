#pragma once
// The escaping every log line passes through.
#include <cstdint>

// Copies text into out (capacity bytes, NUL-terminated) with every control
// byte (below 0x20, and 0x7F) written as "\xNN", so that a peer's string
// cannot break a line, forge one or reach a terminal as an escape sequence;
// the last keepTail bytes (the line end that ends a line) are copied as they
// are. What does not fit is cut before an escape, never inside one. Returns
// the length written.
uint32_t LogEscapeControlBytes(const char* text, uint32_t length, uint32_t keepTail, char* out, uint32_t capacity);
