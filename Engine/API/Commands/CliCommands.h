#pragma once
// The server side of the command-line interface: reads the waiting command
// messages, finds each command by name and executes it, answering with
// reply lines and "<end>".
#include <cstdint>

#include "Engine/API/CliCommandParse.h"

class CCliAPI;

// Executes a matched command and sends its reply lines.
void CliExecuteCommand(CCliAPI* cli, const SCliCommand& command);
// Handles every waiting message in order, unknown commands among them
// (answered "Unknown command: %s" and "<end>"); a message that did not
// arrive whole is dropped. 0 when the channel is empty.
int32_t CliCommandLoop(CCliAPI* cli);
