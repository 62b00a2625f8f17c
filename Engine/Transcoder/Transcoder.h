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

struct STranscoderServiceRecord;
struct STranscoderStatistics;
struct STranscoding2Params;

// The answer of the transcoder-service requests while there is no client.
const int kTranscoderServiceAbsent = -16;

// The client of the transcoder service (one per process).
class CTranscoder2 {
public:
    int ConnectServices(uint32_t requestId, int32_t count, const STranscoderServiceRecord* services, int32_t value);
    int DisconnectServices(uint32_t requestId, int32_t count, const int32_t* ids);
    int StartTranscoding(uint32_t requestId, const char* application, const char* stream,
                         const char* outApplication, const char* outStream, const STranscoding2Params* params,
                         int32_t serviceId);
    int RequestStatistics(int32_t a, int32_t b, int32_t c);
    // Frees a statistics record handed out by RequestStatistics; 0.
    static int ReleaseStatistics(STranscoderStatistics* statistics);
};

// The transcoder-service client, null when there is none.
CTranscoder2* TranscoderServiceClient();

struct STranscodingProfile;
// Starts the local ffmpeg transcoding of a stream into another name; its
// result is startTranscoding's: 0 once ffmpeg is started (its outcome is not
// watched), -1 for a refused profile (frame rate not above 0, option string
// past 255 characters) or before the module's start.
int StartTranscodeProcess(const char* application, const char* stream, const char* targetApplication,
                          const char* targetStream, const STranscodingProfile* profile);
