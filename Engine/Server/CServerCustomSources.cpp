// Custom sources: streams whose packets the host sends.
#include "Engine/Server/CServer.h"

int CServer::CreateCustomSource(int32_t* outVfd, const SCustomSourceParams*)
{
    if (outVfd == nullptr)
        return -2;
    *outVfd = -1;
    return -4;
}

int CServer::SendPacketToCustomSource(int64_t id, const SCustomSourcePacket* packet)
{
    if (id <= 0 || packet == nullptr)
        return -2;
    return -106;
}
