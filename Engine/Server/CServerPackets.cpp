// Packets of a live source read one at a time by the host.
#include "Engine/Server/CServer.h"

int CServer::GetStreamPacket(int64_t, SStreamPacket* packet, int32_t, int32_t, StreamPacketCallback, int32_t)
{
    return packet == nullptr ? -2 : -5;
}
