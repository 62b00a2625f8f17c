/*
 * Looks up a list of keys in a configuration file, line by line, and copies each key's value into
 * its entry. When the first file cannot be opened, the default reader tries a second location.
 */
#include "Engine/Modules/Config/ConfigReadKeys.h"

#include <cstdio>
#include <cstring>

#include "Engine/Modules/Config/ConfigLineReader.h"

SConfigEntry::SConfigEntry() : intCount(0), items(nullptr), itemCount(0)
{
    name[0] = 0;
    text[0] = 0;
    for (int i = 0; i < 10; i++)
        ints[i] = 0;
}

int ConfigReadKeys(const char* path, const char* const* names, int count, SConfigEntry* entries,
                   SConfigEntry* scratch)
{
    // Resetting first makes name[0] == 0 the not-found mark. ints[0] stays -1 for a key that is
    // missing or that carried only text.
    for (int i = 0; i < count; i++) {
        entries[i].name[0] = 0;
        entries[i].text[0] = 0;
        entries[i].intCount = 0;
        entries[i].ints[0] = -1;
    }
    // Without a file, the entries stay reset, and 0 makes ConfigReadKeysDefault try its second
    // path.
    if (path == nullptr)
        return 0;
    FILE* file = fopen(path, "rt");
    if (file == nullptr)
        return 0;

    SConfigEntry local;
    SConfigEntry* work = scratch ? scratch : &local;
    ConfigLineReader reader(file);
    int found = 0;
    // Reading stops once every entry is filled, so no later line is scanned.
    while (found < count && reader.ReadLine(work->text, sizeof(work->text))) {
        int n = ConfigScanLine(work->text, work->name, sizeof(work->name), work->ints);
        size_t len = strlen(work->name);
        if (len == 0)
            continue;
        // With the colon stripped, "port:" and "port" match the same requested name.
        if (work->name[len - 1] == ':')
            work->name[len - 1] = 0;
        if (work->name[0] == 0)
            continue;
        for (int i = 0; i < count; i++) {
            SConfigEntry& e = entries[i];
            // A filled entry is skipped, so the first line of a name wins. With names {"a", "a"},
            // the first line "a" fills entry 0 and the second fills entry 1.
            if (e.name[0] != 0 || names[i] == nullptr || strcmp(names[i], work->name) != 0)
                continue;
            snprintf(e.name, sizeof(e.name), "%s", work->name);
            if (n == 0) {
                ConfigScanSecondWord(work->text, e.text, sizeof(e.text));
            } else {
                for (int k = 0; k < n; k++)
                    e.ints[k] = work->ints[k];
                e.intCount = n;
            }
            found++;
            break;
        }
    }
    fclose(file);
    return 1;
}

int ConfigReadKeysDefault(const char* const* names, int count, SConfigEntry* entries, SConfigEntry* scratch)
{
    if (ConfigReadKeys("tavo-streamer.conf", names, count, entries, scratch))
        return 1;
    return ConfigReadKeys("/etc/tavo-streamer/tavo-streamer.conf", names, count, entries, scratch);
}
