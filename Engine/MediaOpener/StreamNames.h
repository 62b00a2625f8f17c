#pragma once
// The names a client's opening dialogue gives, turned into the application
// and stream names the server registers, and the file path a player's name
// stands for.
#include <cstddef>

// Whether a name may be registered and shown: no byte below 0x20 and no
// 0x7F. Names reach the listings, the logs, the host and the operator's
// terminal, where such bytes would forge rows and lines or act as escape
// sequences. Printable ASCII, '|' and UTF-8 pass; null does not.
bool StreamNameIsPrintable(const char* name);

// Application = the path up to its first '/', cut at '?'; the rest of the path
// (cut at '?') is the instance that MakeMp4Path puts before the stream text.
// Answers 0, or the opener's close reason: 20 empty application, 21 empty
// stream (also for a name that is not printable, StreamNameIsPrintable: the
// application for 20, the instance or stream for 21); -1 when the instance
// and stream do not fit in 255 characters.
int OpenerMakeNames(const char* applicationPath, const char* streamText, char* application, size_t applicationSize,
                    char* stream, size_t streamSize);

// True for a player's stream name that names a file (it holds '.' and ':').
bool OpenerNameIsFile(const char* stream);

// The path under root of a file name (an "mp4:" prefix dropped, the query
// cut). False, with out empty, when the name is empty, absolute, has a ".."
// segment, or the path does not fit in size bytes.
bool OpenerVodFilePath(const char* root, const char* name, char* out, size_t size);

// Cuts an outgoing target URL to its base: a trailing '/' is dropped, then
// what follows the last '/' of the path ("rtmp://h/app/stream" ->
// "rtmp://h/app/"); a URL without a path stays whole.
void OpenerCutBaseUrl(char* url);
