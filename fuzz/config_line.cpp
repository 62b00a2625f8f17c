// Configuration file reader: the line filter, the key/value store, the port
// lists, the typed settings with their rule parsers and the early key reader.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "Engine/API/CConfig.h"
#include "Engine/API/CSettings.h"
#include "Engine/Modules/Config/ConfigReadKeys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A single memfd, reached through its /proc/self/fd path, holds each input in turn. ftruncate
    // followed by pwrite replaces the contents, so ReadFile sees exactly the input bytes. If
    // memfd_create failed, every input is skipped.
    static int fd = memfd_create("config_line", 0);
    static char path[64];
    if (fd < 0)
        return 0;
    if (path[0] == 0)
        snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    if (ftruncate(fd, 0) != 0 || (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)))
        return 0;

    CConfig config;
    // Reading must succeed whatever the file holds.
    if (config.ReadFile(path) != 0)
        abort();
    for (SConfigEntry* e = config.First(); e != nullptr; e = config.Next()) {
        // Each entry keeps intCount between 0 and 10, has items whenever itemCount is positive,
        // and holds items between 0 and 65535.
        if (e->intCount < 0 || e->intCount > 10 || e->itemCount < 0 || (e->itemCount > 0 && e->items == nullptr))
            abort();
        for (int i = 0; i < e->itemCount; i++) {
            if (e->items[i] < 0 || e->items[i] > 65535)
                abort();
        }
    }
    CSettings global;
    // Settings are read both globally, with a null name, and for "fuzz.conf"; the config is then
    // written to /dev/null.
    global.Read(&config, nullptr);
    global.ApplyDefaults(0);
    CSettings perStream;
    perStream.Read(&config, "fuzz.conf");
    config.Write("/dev/null");

    static const char* const kKeys[] = {"detectionMode", "memoryIssuesReportPath", "alwaysCreateReportFile",
                                        "listBlockSettings"};
    SConfigEntry entries[4];
    SConfigEntry scratch;
    // The early key reader reads the same file again by path, looking for these four keys.
    ConfigReadKeys(path, kKeys, 4, entries, &scratch);
    return 0;
}
