#include "Engine/Transcoder/Transcoder.h"

#include "Engine/Transcoder/TranscoderStatistics.h"

void TranscoderModuleInit(CServer*, const char*, const char*, int32_t) {}

void TranscoderModuleFree() {}

int TranscodingServiceInit()
{
    return 1;
}

int StartTranscodeProcess(const char*, const char*, const char*, const char*, const STranscodingProfile*)
{
    return -1;
}
