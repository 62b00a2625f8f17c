// Recordings, event recordings and the VOD control of clients.
#include "Engine/Server/CServer.h"

int CServer::StartRecording(int64_t, int32_t, int64_t, const int32_t*) { return -1; }
int CServer::StartEventBuffering(int64_t, int32_t, const int32_t*) { return -1; }
int CServer::TriggerEvent(int64_t, int32_t) { return -1; }
int CServer::TriggerEvents(const int64_t*, int32_t, int32_t) { return -1; }
int CServer::StopRecording(int64_t) { return -1; }
int CServer::AddFileToPlayQueue(int64_t, const char*) { return -1; }
int CServer::SetVodFileName(int64_t, const char*) { return -1; }
int CServer::SetVodStartTime(int64_t, int32_t) { return -1; }
int CServer::SelectVodStreams(int64_t, int32_t, int32_t) { return -1; }
int CServer::SetVodTranscoding(int64_t, const SVodTranscodingParams*, int32_t) { return -1; }
