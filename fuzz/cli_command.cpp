// Command messages as the CLI channel delivers them: any 512 bytes, cut at
// the first NUL, split into the command word and its arguments.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Engine/API/CliCommandParse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    char text[512];
    size_t length = size < sizeof(text) - 1 ? size : sizeof(text) - 1;
    memcpy(text, data, length);
    text[length] = 0;
    SCliCommand command;
    CliParseCommand(text, command);
    if (strlen(command.word) > 15 || strlen(command.firstArg) > 255 || strlen(command.secondArg) > 255 ||
        strlen(command.thirdArg) > 255)
        abort();
    // Without a descriptor the arguments move up by one.
    if (!command.fdGiven && (command.fd != -1 || strcmp(command.secondArg, command.firstArg) != 0))
        abort();
    if (command.fdGiven && atoi(command.firstArg) != (int)command.fd)
        abort();
    if (command.id != CliMatchCommand(command.word))
        abort();
    return 0;
}
