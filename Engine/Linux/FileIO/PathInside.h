#pragma once
// Whether a file named under a root directory stays inside it once every
// link is resolved: the one rule for every way a client names a file
// (played VOD names over RTMP, RTSP and HTTP, push-file).

// -1 when path cannot be resolved (it does not exist), 0 when it resolves
// outside root, 1 inside.
int PathResolvesInside(const char* root, const char* path);
