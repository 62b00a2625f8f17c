#pragma once
// The server's side of the CLI channels: the channel object, reply lines and
// the command loop run by the service thread.
#include <cstdint>

class CCliAPI;
class CServer;

// Creates the process-wide CLI object, opens the command (read) endpoint,
// then the reply (write) endpoint, and drops a command left waiting. The read
// descriptor goes to readFd. Null when the object cannot be allocated.
CCliAPI* ServerCliOpen(CServer* server, int64_t* readFd);
void ServerCliClose(CCliAPI* cli);
// One reply line (at most 511 characters) on the reply channel.
void ServerCliLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Reads and executes every waiting command.
void ServerCliRunCommands(CCliAPI* cli);
