/*
 * Binds a CLI object to the server's settings and registers it as the process-wide instance that
 * reply lines are sent through. Closing clears that registration and then destroys the object.
 * Commands are read and run only when the service thread calls ServerCliRunCommands.
 */
#include "Engine/Server/ServerCli.h"

#include <stdarg.h>

#include "Engine/API/CCliAPI.h"
#include "Engine/API/CSettings.h"
#include "Engine/API/Commands/CliCommands.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Server/CServer.h"

CCliAPI* ServerCliOpen(CServer* server, int64_t* readFd)
{
    CCliAPI* cli = TrackedConstruct<CCliAPI>(TAVO_HERE);
    if (cli == nullptr)
        return nullptr;
    cli->SetServerSettings(server->GetConfig());
    CliSetInstance(cli);
    *readFd = CliOpenReadChannel(cli, server, 0);
    CliOpenWriteChannel(cli, server, 0);
    CliReadCommand(cli, nullptr);
    return cli;
}

void ServerCliClose(CCliAPI* cli)
{
    if (cli == nullptr)
        return;
    // The instance stays registered for lines written while the server goes
    // away; they find no channel and are dropped.
    if (CliGetInstance() == cli)
        CliSetInstance(nullptr);
    TrackedDestroy(cli, TAVO_HERE);
}

void ServerCliLine(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    CliSendLineV(CliGetInstance(), format, args);
    va_end(args);
}

void ServerCliRunCommands(CCliAPI* cli)
{
    if (cli != nullptr)
        CliCommandLoop(cli);
}
