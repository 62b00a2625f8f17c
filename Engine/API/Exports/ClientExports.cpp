// The exported functions through which the host consents to a client: each
// runs one server operation inside the export guard and answers -1 while
// the server does not take calls.
#include <cstdint>

#include "Engine/API/ApiGuard.h"
#include "Engine/Server/CServer.h"

extern "C" {

__attribute__((visibility("default"))) int completeOpen(int64_t fd)
{
    if (!ApiGuardEnter())
        return -1;
    int result = g_server != nullptr ? g_server->CompleteOpen(fd) : -1;
    ApiGuardLeave();
    return result;
}

// A text (empty included) accepts the pending client; null rejects it.
__attribute__((visibility("default"))) int authorizeClient(int64_t fd, const char* data)
{
    if (!ApiGuardEnter())
        return -1;
    int result = -1;
    if (g_server != nullptr)
        result = data != nullptr ? g_server->AuthorizeClient(fd, data) : g_server->KickFd(fd, 0);
    ApiGuardLeave();
    return result;
}

}  // extern "C"
