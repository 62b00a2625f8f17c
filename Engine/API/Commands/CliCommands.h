#pragma once
// The server side of the command-line interface: reads the waiting command
// messages, finds each command by name and executes it, answering with
// reply lines and "<end>".
#include <cstdint>

#include "Engine/API/CliCommandParse.h"

class CCliAPI;

// Executes a matched command and sends its reply lines.
void CliExecuteCommand(CCliAPI* cli, const SCliCommand& command);
// Handles every waiting message; 0 when the channel is empty. A pass ends
// after an unknown command (answered "Unknown command: %s" and "<end>").
int32_t CliCommandLoop(CCliAPI* cli);
