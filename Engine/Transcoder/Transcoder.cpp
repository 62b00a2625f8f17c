#include "Engine/Transcoder/Transcoder.h"

#include "Engine/Transcoder/TranscoderStatistics.h"

void TranscoderModuleInit(CServer*, const char*, const char*, int32_t) {}

void TranscoderModuleFree() {}

int TranscodingServiceInit()
{
    return 1;
}

CTranscoder2* TranscoderServiceClient()
{
    return nullptr;
}

// No client is ever made in this build, so none of these runs; they answer
// as an absent service would.
int CTranscoder2::ConnectServices(uint32_t, int32_t, const STranscoderServiceRecord*, int32_t)
{
    return kTranscoderServiceAbsent;
}

int CTranscoder2::DisconnectServices(uint32_t, int32_t, const int32_t*)
{
    return kTranscoderServiceAbsent;
}

int CTranscoder2::StartTranscoding(uint32_t, const char*, const char*, const char*, const char*,
                                   const STranscoding2Params*, int32_t)
{
    return kTranscoderServiceAbsent;
}

int CTranscoder2::RequestStatistics(int32_t, int32_t, int32_t)
{
    return kTranscoderServiceAbsent;
}

// Frees a list the host received, without looking at the server's state.
int CTranscoder2::ReleaseStatistics(STranscoderStatistics* statistics)
{
    ReleaseTranscoderStatistics(statistics);
    return 0;
}

int StartTranscodeProcess(const char*, const char*, const char*, const char*, const STranscodingProfile*)
{
    return -1;
}
