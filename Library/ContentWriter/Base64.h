#pragma once

#include <cstdint>

// Size of the Base64 text of length bytes: 4 * ceil(length / 3).
inline uint32_t Base64EncodedSize(uint32_t length)
{
    return static_cast<uint32_t>((static_cast<uint64_t>(length) + 2) / 3 * 4);
}

// Writes the Base64 text (RFC 4648 alphabet, '=' padding, no terminating zero)
// of data into out. Answers the characters written: 0 when data or out is
// null, length is 0 or outSize is below Base64EncodedSize(length).
uint32_t Base64EncodeToBuffer(const void* data, uint32_t length, char* out, uint32_t outSize);

// Encodes into out without checks; out holds Base64EncodedSize(length) bytes.
void Base64EncodeBlock(const uint8_t* data, uint32_t length, char* out);

// Decodes text of length characters into out. Every group of four characters
// gives three bytes; '=' in the third place of a group leaves one byte, in the
// fourth two; characters outside the alphabet count as 0. A last group of two
// or three characters gives one or two bytes; a single trailing character
// gives none. Answers the bytes written, or 0 when text or out is null or
// outSize is below the decoded size (nothing is written then).
uint32_t Base64DecodeToBuffer(const char* text, uint32_t length, uint8_t* out, uint32_t outSize);

// The decoded size of text of length characters by the rules above.
uint32_t Base64DecodedSize(const char* text, uint32_t length);
