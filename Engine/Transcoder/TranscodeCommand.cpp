/*
 * Builds the ffmpeg argument list for one transcoding. RtmpUrl sizes and formats a loopback RTMP
 * URL. FormTranscodeOptions prints the encoder options from the profile and preset into a fixed
 * buffer. AddTranscodeArguments forms all of these first, and only then appends the input options,
 * input URL, option string and output URL to the process, in that order.
 */
#include "Engine/Transcoder/TranscodeCommand.h"

#include "Engine/Linux/FileIO/CExternalProcess.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

const char kTranscodeInputOptions[] = " -analyzeduration 0 -probesize 1000 -nostats -loglevel 0 -hide_banner -i";

namespace {

// "rtmp://localhost:<port>/<application>/<stream>" in a tracked array; null
// without memory.
char* RtmpUrl(int32_t port, const char* application, const char* stream)
{
    const char* format = "rtmp://localhost:%d/%s/%s";
    // This first call only measures the text: port 1935 with "live" and "cam" gives 30 characters,
    // so 31 bytes are allocated to leave room for the terminating zero.
    const int length = snprintf(nullptr, 0, format, static_cast<int>(port), application, stream);
    if (length < 0)
        return nullptr;
    char* url = static_cast<char*>(TrackedNewArrayNothrow(static_cast<size_t>(length) + 1, TAVO_HERE));
    if (url != nullptr)
        snprintf(url, static_cast<size_t>(length) + 1, format, static_cast<int>(port), application, stream);
    return url;
}

}  // namespace

bool FormTranscodeOptions(const STranscodingProfile& profile, const char* preset, char* out, size_t size)
{
    if (out == nullptr || size == 0)
        return false;
    out[0] = 0;
    // Tested before the division below, which would otherwise divide by zero or produce a negative
    // buffer size.
    if (profile.frameRate <= 0 || preset == nullptr)
        return false;
    // Kept in 64 bits: a bit rate times a key interval overflows 32.
    const int64_t bufferSize = static_cast<int64_t>(profile.videoBitrate) * profile.keyInterval / profile.frameRate;
    const unsigned keyInterval = static_cast<unsigned>(profile.keyInterval);
    // The buffer size is the bitrate times the key interval over the frame rate: 2000k with an
    // interval of 60 at 30 fps gives -bufsize 4000k.
    const int length = snprintf(out, size,
                                "-threads 1 -x264opts min-keyint=%u:keyint=%u:bframes=0:scenecut=0 -vcodec libx264 "
                                "-preset %s -coder 0 -b:v %dk -maxrate %dk -bufsize %" PRId64 "k -s %dx%d "
                                "-sws_flags lanczos -r %d -acodec copy -f flv",
                                keyInterval, keyInterval, preset, static_cast<int>(profile.videoBitrate),
                                static_cast<int>(profile.videoBitrate), bufferSize, static_cast<int>(profile.width),
                                static_cast<int>(profile.height), static_cast<int>(profile.frameRate));
    // Refused, never cut.
    if (length < 0 || static_cast<size_t>(length) > kTranscodeOptionsMax || static_cast<size_t>(length) >= size)
    {
        // snprintf returns the length it would have written, so a string that did not fit is
        // caught here and the partial text is wiped.
        out[0] = 0;
        return false;
    }
    return true;
}

bool AddTranscodeArguments(CExternalProcess& process, int32_t port, const char* application, const char* stream,
                           const char* outApplication, const char* outStream, const STranscodingProfile& profile,
                           const char* preset)
{
    if (application == nullptr || stream == nullptr || outApplication == nullptr || outStream == nullptr)
        return false;
    char options[kTranscodeOptionsMax + 1];
    // The options are formed before any allocation, so a refused profile allocates nothing and
    // adds nothing.
    if (!FormTranscodeOptions(profile, preset, options, sizeof(options)))
        return false;
    char* input = RtmpUrl(port, application, stream);
    char* output = RtmpUrl(port, outApplication, outStream);
    const bool formed = input != nullptr && output != nullptr;
    // Arguments are added only when both URLs exist, so the process never receives a partial
    // command line.
    if (formed)
    {
        process.AddWords(kTranscodeInputOptions);
        process.AddArgument(input);
        process.AddWords(options);
        process.AddArgument(output);
    }
    // Either URL may have been allocated without the other; each one that exists is released on
    // every path.
    if (input != nullptr)
        TrackedDeleteArray(input, TAVO_HERE);
    if (output != nullptr)
        TrackedDeleteArray(output, TAVO_HERE);
    return formed;
}
