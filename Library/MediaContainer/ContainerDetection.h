#pragma once

#include <cstdint>

// The server's MP4 file-extension test: the position of the '.' of the name's
// last extension when that extension is one of the configured MP4 extensions,
// else null.
typedef const char* (*Mp4ExtensionTest)(const char* name);

// Installs the extension test that DetectContainerType uses (null removes
// it); the server installs its own at start-up. Without one no name counts as
// an MP4 file and each detection that needs the test writes a log line.
void SetMp4ExtensionTest(Mp4ExtensionTest test);

// A detection that tests add: asked only when the rules above answer 0 (the
// daemon never installs one). Null removes it.
typedef uint32_t (*ContainerDetectionHook)(const uint8_t* data, uint32_t len, bool httpPort);
void SetContainerDetectionHook(ContainerDetectionHook hook);

// Decides the container id from the first bytes of a connection (len bytes at
// data; nothing is consumed). httpPort tells whether the connection came in on
// one of the HTTP ports. extensionTest may be null (no extension matches).
// Answers 0 for anything it does not recognise.
uint32_t DetectContainerTypeInBytes(const uint8_t* data, uint32_t len, bool httpPort,
                                    Mp4ExtensionTest extensionTest);
