// Transcoding mode of the stand-in host: every published stream is handed to
// the server's external ffmpeg transcoder under a second name.
#pragma once

#include "programs/libctavo/HostPush.h"

// TAVO_HOST_TRANSCODE gives the profile "WIDTHxHEIGHT FPS KBITS KEYINT"
// (e.g. "640x360 25 800 50"). Each published stream whose name does not end
// in "_low" is transcoded with startTranscoding into "<stream>_low" of the
// same application; the call and its result go to the host log.
void HostTranscodeOnPublish(const char* application, const char* stream, HostLogFunction log);
