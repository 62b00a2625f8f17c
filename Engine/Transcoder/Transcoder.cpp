#include "Engine/Transcoder/Transcoder.h"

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

int StartTranscodeProcess(const char*, const char*, const char*, const char*, const STranscodingProfile*)
{
    return -1;
}
