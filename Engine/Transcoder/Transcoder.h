#pragma once
// The transcoder parts as the server sees them. This build has no
// transcoder-service client: the module starts and stops, and the global
// client stays absent.
#include <cstdint>

class CServer;

void TranscoderModuleInit(CServer* server, const char* ffMpegBinaryPath, const char* ffMpegWorkDir,
                          int32_t transcodePort);
void TranscoderModuleFree();
// Non-zero on success.
int TranscodingServiceInit();

class CTranscoder2;
// The transcoder-service client, null when there is none.
CTranscoder2* TranscoderServiceClient();

struct STranscodingProfile;
// Starts the local ffmpeg transcoding of a stream into another name; its
// result is startTranscoding's. This build has no transcoder: -1.
int StartTranscodeProcess(const char* application, const char* stream, const char* targetApplication,
                          const char* targetStream, const STranscodingProfile* profile);
