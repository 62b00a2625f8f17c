#pragma once
// The command line of the external ffmpeg transcoder: ffmpeg reads a
// published stream from the server's own RTMP port and publishes the
// transcoded result back under the output names. Names and URLs become one
// argument each, whatever they hold; only the fixed options are split into
// words.

#include <cstddef>
#include <cstdint>

#include "Engine/API/ExportRecords.h"

class CExternalProcess;

// The fixed words in front of the input URL.
extern const char kTranscodeInputOptions[];
// Longest option string (characters, without the terminating zero).
const size_t kTranscodeOptionsMax = 255;

// Forms the option string for profile and preset into out (size bytes, at
// least kTranscodeOptionsMax + 1). False (out empty) when the profile is
// refused: a frame rate not above 0, or a string longer than
// kTranscodeOptionsMax (a long preset).
bool FormTranscodeOptions(const STranscodingProfile& profile, const char* preset, char* out, size_t size);

// Adds to process: the fixed input options, the input URL
// "rtmp://localhost:<port>/<application>/<stream>", the option string and
// the output URL. False (nothing added) when the profile is refused or a
// name is missing.
bool AddTranscodeArguments(CExternalProcess& process, int32_t port, const char* application, const char* stream,
                           const char* outApplication, const char* outStream, const STranscodingProfile& profile,
                           const char* preset);
