#pragma once
// The commands that act on one connection, a file or a device, and the
// reply helpers they share with the interpreter.
#include "Engine/API/CliCommandParse.h"

class CCliAPI;
class ICliServer;

void CliSendEnd(CCliAPI* cli);
// The commands' answer to arguments they cannot take, and the end marker.
void CliSendInvalidInput(CCliAPI* cli);

void CliListFd(CCliAPI* cli, ICliServer& server, const SCliCommand& command);
void CliKickFd(CCliAPI* cli, ICliServer& server, const SCliCommand& command);
void CliPush(CCliAPI* cli, ICliServer& server, const SCliCommand& command);
void CliPushFile(CCliAPI* cli, ICliServer& server, const SCliCommand& command);
void CliRecordMp4(CCliAPI* cli, ICliServer& server, const SCliCommand& command);
void CliEventStart(CCliAPI* cli, ICliServer& server, const SCliCommand& command);
void CliEventTrigger(CCliAPI* cli, ICliServer& server, const SCliCommand& command);
// event-stop (event set) and file-close.
void CliStopFile(CCliAPI* cli, ICliServer& server, const SCliCommand& command, bool event);
void CliV4L2Start(CCliAPI* cli, ICliServer& server, const SCliCommand& command);
void CliV4L2AudioString(CCliAPI* cli, ICliServer& server, const SCliCommand& command);
