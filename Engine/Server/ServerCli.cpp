#include "Engine/Server/ServerCli.h"

#include <stdarg.h>
#include <stdio.h>

#include "Engine/API/CCliAPI.h"
#include "Engine/API/CliCommands.h"
#include "Engine/API/CSettings.h"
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
    char* block = static_cast<char*>(TrackedNewArrayNothrow(kCliMessageSize, TAVO_HERE));
    if (block == nullptr)
        return;
    va_list args;
    va_start(args, format);
    vsnprintf(block, kCliMessageSize, format, args);
    va_end(args);
    block[kCliMessageSize - 1] = 0;
    CliSendMessage(CliGetInstance(), block);
}

void ServerCliRunCommands(CCliAPI* cli)
{
    if (cli != nullptr)
        CliCommandLoop(cli);
}

// Start-up lines of the descriptor layer (port binding, TLS) go to the reply
// channel of the process-wide CLI object.
int CliSendMessage(char* message)
{
    return CliSendMessage(CliGetInstance(), message);
}
