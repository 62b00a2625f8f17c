#pragma once
// What the CLI commands ask of the server. The daemon's commands go to its
// CServer (g_server); tests install a server of their own.
#include <cstdint>

#include "Engine/API/Exports/TavoApi.h"

class CCliAPI;

// One connection as list-fd shows it. The texts are shared strings with a
// reference each (null when the connection has none): CliReleaseClientDetails
// drops them.
struct SCliClientDetails {
    int64_t vfd;
    int64_t rfd;
    char* remoteIp;
    int32_t port;
    char* authority;
    int32_t direction;  // 1 source, 2 sink, 3 both
    char* url;
    char* application;
    char* streamName;
    int32_t http;
};

void CliReleaseClientDetails(SCliClientDetails& details);

// How a request to stop the file of a connection went.
enum ECliFileStop : int32_t {
    CLI_FILE_NOT_REGISTERED = 0,  // no file registration (or no client) for the descriptor
    CLI_FILE_NO_RUNNABLE = 1,     // registered, without a recorder or player
    CLI_FILE_CLOSING = 2,         // its recorder or player was asked to finish and close
};

class ICliServer {
public:
    virtual void RequestStop() = 0;
    // The listings write their own lines: kinds 1 all connections,
    // 2 sources, 3 the stream of vfd, 4 files.
    virtual void PrintList(int32_t kind, int64_t vfd) = 0;
    virtual void PrintHttpProxies(CCliAPI* cli) = 0;
    // Whether a connection with the descriptor is registered.
    virtual bool ClientExists(int64_t vfd) = 0;
    // False when none is registered.
    virtual bool GetClientDetails(int64_t vfd, SCliClientDetails& details) = 0;
    // False when none is registered; else its stream I/O or opener (when it
    // has one) is closed with reason 6, without a log line.
    virtual bool KickClient(int64_t vfd) = 0;
    virtual int PushStream(int64_t vfd, const char* url, int32_t* outVfd) = 0;
    virtual int PushFile(const char* url, int32_t* outVfd) = 0;
    // The vodRootPath setting (null or empty when unset).
    virtual const char* GetVodRootPath() = 0;
    virtual int StartRecording(int64_t vfd, int64_t durationMs) = 0;
    virtual int StartEventBuffering(int64_t vfd) = 0;
    virtual int TriggerEvent(int64_t vfd, int32_t eventId) = 0;
    // Event: the event recorder of vfd; else its recording or playback.
    virtual ECliFileStop StopFile(int64_t vfd, bool event) = 0;
    virtual int CreateV4L2Source(int32_t deviceId, int32_t* outVfd) = 0;
    virtual int SetV4L2AudioString(int32_t deviceId, const char* text) = 0;
    // -1 on failure, else bit 1 server and bit 2 client SSL mode ready.
    virtual int ReloadCertificates(const STlsReloadSettings* settings) = 0;
    // The statistics of the transcoder-service client (absent: disabled).
    virtual bool TranscoderServiceEnabled() = 0;
    virtual void OpenStatisticsOutput(const char* path) = 0;
    virtual void StartStatisticsOutput(const char* path) = 0;
    virtual void StopStatisticsOutput() = 0;

protected:
    ~ICliServer() {}
};

// The server the commands use: the one installed, else the daemon's.
ICliServer* CliGetServer();
// Installs a server for the commands (null: the daemon's again).
void CliSetServer(ICliServer* server);
