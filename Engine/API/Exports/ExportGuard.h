#pragma once
// The one way every guarded export runs its operation: refused (the export's
// refusal value, nothing touched) unless the guard takes the call; else the
// call counts itself in flight for the length of the operation.
#include "Engine/API/ApiGuard.h"
#include "Engine/Server/CServer.h"

#define TAVO_EXPORT __attribute__((visibility("default")))

template <typename Result, typename Operation>
inline Result RunGuarded(Result refused, Operation operation)
{
    if (!ApiGuardEnter())
        return refused;
    CServer* server = g_server;
    Result result = server != nullptr ? operation(server) : refused;
    ApiGuardLeave();
    return result;
}

// For the operations without a result.
template <typename Operation>
inline void RunGuardedVoid(Operation operation)
{
    if (!ApiGuardEnter())
        return;
    CServer* server = g_server;
    if (server != nullptr)
        operation(server);
    ApiGuardLeave();
}

// Refusal values.
const int kRefusedConnection = -21;  // connections, push, custom sources, services, users file, HTTP answers
const int kRefusedDefault = -1;
const int kRefusedTls = -3;
