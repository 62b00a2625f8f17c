// Pushes of published streams and files to remote servers, outgoing
// connections of openers, and local V4L2 devices.
#include "Engine/Server/CServer.h"

int CServer::PushStream(int64_t, const char*, const char*, const char*, int32_t* outVfd)
{
    if (outVfd == nullptr)
        return -2;
    *outVfd = -1;
    return -1;
}

int CServer::PushFile(const char*, const char*, int32_t* outVfd)
{
    if (outVfd == nullptr)
        return -2;
    *outVfd = -1;
    return -1;
}

int CServer::CloseStreamIOByKey(uint32_t)
{
    return -1;
}

int CServer::CreateV4L2Source(int32_t, int32_t* outVfd, bool)
{
    if (outVfd == nullptr)
        return -2;
    *outVfd = -1;
    return -1;
}

int CServer::SetV4L2AudioString(int32_t, const char*)
{
    return 0;
}

bool CServer::IsSecureUrl(const char*)
{
    return false;
}

const char* CServer::MatchMp4Extension(const char*) const
{
    return nullptr;
}
