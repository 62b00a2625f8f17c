// Command messages as the CLI channel delivers them: any 512 bytes, cut at
// the first NUL, split into the command word and its arguments; the rest of
// the line read again as reload-certs parameters.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Engine/API/CliCommandParse.h"
#include "Engine/API/Commands/CliReloadCerts.h"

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
    // A descriptor is the whole first argument as a 64-bit number; without
    // one the arguments move up by one, unless the first argument began like
    // a number, which then is refused as a descriptor.
    int64_t whole = 0;
    const bool isDescriptor = command.firstArg[0] != 0 && CliParseDescriptor(command.firstArg, &whole);
    if (command.fdGiven && (!isDescriptor || whole != command.fd || command.fdInvalid))
        abort();
    if (!command.fdGiven && command.fd != -1)
        abort();
    if (!command.fdGiven && !command.fdInvalid && strcmp(command.secondArg, command.firstArg) != 0)
        abort();
    if (command.fdInvalid && (command.firstArg[0] == 0 || isDescriptor))
        abort();
    if (command.id != CliMatchCommand(command.word))
        abort();
    if (strlen(command.restOfLine) > 511)
        abort();
    // The grammar over the whole text as well, so that inputs need not begin
    // with the command word.
    const char* lines[] = {command.restOfLine, text};
    for (const char* line : lines) {
        STlsReloadSettings settings;
        SCliReloadCertsValues values;
        if (CliParseReloadCertsParams(line, &settings, &values) == 0)
            continue;
        const char* texts[] = {settings.certPath, settings.keyPath, settings.serverMethod, settings.clientMethod};
        const char* buffers[] = {values.certPath, values.keyPath, values.serverMethod, values.clientMethod};
        const size_t capacities[] = {sizeof(values.certPath), sizeof(values.keyPath), sizeof(values.serverMethod),
                                     sizeof(values.clientMethod)};
        for (int i = 0; i < 4; i++) {
            // A value is given only with its flag, points into its own
            // buffer and fits it.
            if (texts[i] != nullptr && (texts[i] != buffers[i] || (settings.flags & (1u << i)) == 0))
                abort();
            if (strnlen(buffers[i], capacities[i]) >= capacities[i])
                abort();
        }
        if (settings.certVerification > 999999999 || settings.certVerification < -999999999)
            abort();
        if ((settings.flags & ~31u) != 0)
            abort();
    }
    return 0;
}
