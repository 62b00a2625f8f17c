#pragma once
// The transcoder parts as the server sees them. As delivered there is no
// transcoder-service client: the module starts and stops, and the global
// client stays absent unless CreateTranscoderServiceClient makes one.
#include <cstdint>

#include "Engine/Transcoder/CTranscoder2.h"

class CServer;

void TranscoderModuleInit(CServer* server, const char* ffMpegBinaryPath, const char* ffMpegWorkDir,
                          int32_t transcodePort);
void TranscoderModuleFree();
// Non-zero on success.
int TranscodingServiceInit();

struct STranscoderServiceRecord;
struct STranscoderStatistics;
struct STranscoding2Params;

// The answer of the transcoder-service requests while there is no client.
const int kTranscoderServiceAbsent = -16;

// The transcoder-service client, null when there is none.
CTranscoder2* TranscoderServiceClient();

struct STranscodingProfile;
// Starts the local ffmpeg transcoding of a stream into another name; its
// result is startTranscoding's: 0 once ffmpeg is started (its outcome is not
// watched), -1 for a refused profile (frame rate not above 0, option string
// past 255 characters) or before the module's start.
int StartTranscodeProcess(const char* application, const char* stream, const char* targetApplication,
                          const char* targetStream, const STranscodingProfile* profile);
