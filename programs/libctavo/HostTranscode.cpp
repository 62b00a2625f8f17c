/*
 * Starts a transcode of each published stream, using the profile parsed from TAVO_HOST_TRANSCODE.
 * The output goes to the stream's name plus kSuffix in the same application. Names already ending
 * in kSuffix are skipped, so an output named this way never starts a further transcode of itself.
 */
#include "programs/libctavo/HostTranscode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Engine/API/Exports/TavoApi.h"

extern "C" {
int startTranscoding(const char* application, const char* stream, const char* outApplication, const char* outStream,
                     const STranscodingProfile* profile) __attribute__((weak));
}

namespace {
const char kSuffix[] = "_low";
}

void HostTranscodeOnPublish(const char* application, const char* stream, HostLogFunction log)
{
    const char* text = getenv("TAVO_HOST_TRANSCODE");
    if (text == nullptr || application == nullptr || stream == nullptr)
        return;
    const std::string name(stream);
    // sizeof counts the terminating NUL, hence the -1; the suffix length is 4.
    const size_t suffix = sizeof(kSuffix) - 1;
    if (name.size() >= suffix && name.compare(name.size() - suffix, suffix, kSuffix) == 0)
        return;
    STranscodingProfile profile = {0, 0, 0, 0, 0};
    // "640x360 25 800 50" sets width 640, height 360, frameRate 25, videoBitrate 800 and
    // keyInterval 50. Fewer than five fields logs the format and returns.
    if (sscanf(text, "%dx%d %d %d %d", &profile.width, &profile.height, &profile.frameRate, &profile.videoBitrate,
               &profile.keyInterval) != 5) {
        log("startTranscoding: TAVO_HOST_TRANSCODE must be \"WxH FPS KBITS KEYINT\"");
        return;
    }
    if (startTranscoding == nullptr) {
        log("startTranscoding missing: %s/%s not transcoded", application, stream);
        return;
    }
    const std::string output = name + kSuffix;
    const int result = startTranscoding(application, stream, application, output.c_str(), &profile);
    log("startTranscoding app:%s stream:%s -> %s/%s -> %d", application, stream, application, output.c_str(), result);
}
