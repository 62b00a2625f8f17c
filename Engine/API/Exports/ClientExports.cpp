// The exports of client control, stream lookups, the listing, the TLS reload
// and the stop request. Each runs one server operation inside the guard.
#include <cstdint>

#include "Engine/API/Exports/ExportGuard.h"
#include "Engine/API/Exports/TavoApi.h"

extern "C" {

// A text (empty included) accepts the pending client; null rejects it.
TAVO_EXPORT int authorizeClient(int64_t fd, const char* data)
{
    return RunGuarded(kRefusedDefault, [&](CServer* server) {
        return data != nullptr ? server->AuthorizeClient(fd, data) : server->KickFd(fd, 0);
    });
}

TAVO_EXPORT int64_t streamExists(const char* application, const char* stream)
{
    return RunGuarded<int64_t>(0, [&](CServer* server) { return server->StreamExists(application, stream); });
}

TAVO_EXPORT int kickFd(int64_t fd)
{
    return RunGuarded(kRefusedConnection, [&](CServer* server) { return server->KickFd(fd, 0); });
}

TAVO_EXPORT int completeOpen(int64_t fd)
{
    return RunGuarded(kRefusedDefault, [&](CServer* server) { return server->CompleteOpen(fd); });
}

TAVO_EXPORT void completeSinksOpen(const char* application, const char* stream)
{
    RunGuardedVoid([&](CServer* server) { server->CompleteSinksOpen(application, stream); });
}

TAVO_EXPORT int renamePendingStream(int64_t fd, const char* application, const char* stream)
{
    return RunGuarded(kRefusedConnection,
                      [&](CServer* server) { return server->RenamePendingStream(fd, application, stream); });
}

TAVO_EXPORT int setSocketOption(int64_t fd, int32_t option, int64_t value)
{
    return RunGuarded(kRefusedDefault, [&](CServer* server) { return server->SetSocketOption(fd, option, value, 0); });
}

TAVO_EXPORT int disconnectAllSinks(int64_t fd)
{
    return RunGuarded(kRefusedDefault, [&](CServer* server) { return server->DisconnectAllSinks(fd); });
}

TAVO_EXPORT int sendUserMessage(int64_t fd, const void* message, int32_t value)
{
    return RunGuarded(kRefusedDefault, [&](CServer* server) { return server->SendUserMessage(fd, message, value); });
}

TAVO_EXPORT int reloadCertificates(const STlsReloadSettings* settings)
{
    return RunGuarded(kRefusedTls, [&](CServer* server) { return server->ReloadCertificates(settings, 0); });
}

// Only asks for the stop: the server's own thread runs it and waits for the
// calls in flight, this one included.
TAVO_EXPORT int stopServer(void)
{
    return RunGuarded(kRefusedDefault, [](CServer* server) { return server->RequestStop(); });
}

TAVO_EXPORT int listAll(ListAllAllocateFunction allocate, void** block, int32_t* count)
{
    if (allocate == nullptr || block == nullptr || count == nullptr)
        return -1;
    return RunGuarded(kRefusedDefault, [&](CServer* server) { return server->ListAll(allocate, block, count); });
}

}  // extern "C"
