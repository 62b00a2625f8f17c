/*
 * Holds the ffmpeg settings in one module-wide record and launches transcodings from them.
 * TranscoderModuleInit fills the record and TranscoderModuleFree releases and clears it.
 * StartTranscodeProcess reads the record together with the stream's settings to build and start
 * one external process. It refuses while the binary path is unset.
 */
#include "Engine/Transcoder/Transcoder.h"

#include "Engine/API/CSettings.h"
#include "Engine/API/StreamConfigs.h"
#include "Engine/Linux/FileIO/CExternalProcess.h"
#include "Engine/Linux/FileIO/FileIODeps.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/Transcoder/TranscodeCommand.h"
#include "Engine/Transcoder/TranscoderStatistics.h"

#include <cstring>

namespace {

// The external ffmpeg transcoder's settings, kept from the server's start to
// its stop.
struct STranscodeModule {
    CServer* server = nullptr;
    char* binaryPath = nullptr;
    char* workDir = nullptr;
    int32_t port = 0;
};
STranscodeModule g_module;

// Sets the pointer to null after releasing it, so a second call does nothing.
void FreeText(char*& text)
{
    if (text != nullptr)
        TrackedDeleteArray(text, TAVO_HERE);
    text = nullptr;
}

}  // namespace

void TranscoderModuleInit(CServer* server, const char* ffMpegBinaryPath, const char* ffMpegWorkDir,
                          int32_t transcodePort)
{
    // Releasing first lets Init be called again without leaking the earlier copies.
    TranscoderModuleFree();
    g_module.server = server;
    // A null binary path falls back to "ffmpeg" and a null work directory to "/".
    g_module.binaryPath = FIO_STRDUP(ffMpegBinaryPath != nullptr ? ffMpegBinaryPath : "ffmpeg");
    g_module.workDir = FIO_STRDUP(ffMpegWorkDir != nullptr ? ffMpegWorkDir : "/");
    g_module.port = transcodePort;
}

void TranscoderModuleFree()
{
    FreeText(g_module.binaryPath);
    FreeText(g_module.workDir);
    g_module.server = nullptr;
    g_module.port = 0;
}

int TranscodingServiceInit()
{
    // Always reports success; nothing is set up here.
    return 1;
}

int StartTranscodeProcess(const char* application, const char* stream, const char* targetApplication,
                          const char* targetStream, const STranscodingProfile* profile)
{
    // binaryPath is null before Init, after Free, or when the copy failed.
    if (g_module.binaryPath == nullptr || profile == nullptr)
        return -1;
    // The preset of the input's own settings, else the global ones.
    CSettings* settings = application != nullptr ? StreamConfigFind(application) : nullptr;
    const char* preset = settings != nullptr && settings->transcodePreset != nullptr ? settings->transcodePreset
                                                                                    : "veryfast";
    CExternalProcess process(g_module.binaryPath, g_module.workDir);
    if (!AddTranscodeArguments(process, g_module.port, application, stream, targetApplication, targetStream,
                               *profile, preset)) {
        // Null names are logged as empty strings so the format never receives a null.
        LogPrint(g_errorLog, "Transcoder %s/%s -> %s/%s refused: frame rate %d, preset \"%s\"",
                 application != nullptr ? application : "", stream != nullptr ? stream : "",
                 targetApplication != nullptr ? targetApplication : "", targetStream != nullptr ? targetStream : "",
                 static_cast<int>(profile->frameRate), preset);
        return -1;
    }
    // The process's own start result is passed back unchanged.
    return process.Start();
}
