// Push mode of the stand-in host: pushes a published stream, when it is
// published, to the URLs given for it in the environment.
#pragma once

typedef void (*HostLogFunction)(const char* format, ...);

// TAVO_HOST_PUSH lists entries "application/stream=url" separated by spaces;
// each entry naming the published stream is pushed with pushStreamByName and
// the call is written to the host log.
void HostPushOnPublish(const char* application, const char* stream, HostLogFunction log);

// TAVO_HOST_PUSH_FILE is "file url": at start the file (a path or an
// http(s):// URL) is pushed to url with pushFile and the call is written to
// the host log.
void HostPushFileOnStart(HostLogFunction log);
