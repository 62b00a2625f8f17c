// Client control, transcoding requests and the TLS reload behind the
// exported interface.
#include "Engine/Server/CServer.h"

void CServer::CompleteSinksOpen(const char*, const char*) {}
int CServer::RenamePendingStream(int64_t, const char*, const char*) { return -1; }
int64_t CServer::StreamExists(const char*, const char*) { return 0; }
int CServer::DisconnectAllSinks(int64_t) { return -1; }
int CServer::SendUserMessage(int64_t, const void*, int32_t) { return -1; }
int CServer::SetSocketOption(int64_t, int32_t, int64_t, int64_t) { return -1; }
int CServer::StartTranscoding(const char*, const char*, const char*, const char*, const STranscodingProfile*)
{
    return -1;
}
int CServer::ReloadCertificates(const STlsReloadSettings*, int32_t) { return -1; }
const char* CServer::GetLocalIp() { return m_localIp; }
const char* CServer::GetHostName() { return m_hostName; }
