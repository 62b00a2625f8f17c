#pragma once
// Key/value store of one configuration file, in file order. One entry per
// significant line; a key may occur more than once and lookups find its first
// entry (exact, case-sensitive name).

#include <cstdint>

#include "Engine/Modules/Config/ConfigReadKeys.h"
#include "Engine/MemoryManagement/Lists/CList.h"

// Each element of the list is a buffer over one SConfigEntry (m_cursor), owned
// by the store and freed with it.
class CConfig : public CSortedList {
public:
    CConfig();
    ~CConfig() override;
    CConfig(const CConfig&) = delete;
    CConfig& operator=(const CConfig&) = delete;

    // Appends the entries of the file. 0 when it was read to its end, -1 when
    // it cannot be opened.
    int ReadFile(const char* path);
    // "tavo-streamer.conf" in the working directory, else
    // "/etc/tavo-streamer/tavo-streamer.conf".
    int Load();
    // Writes the store with its header line. 0, or -1 when the store is empty or
    // the file cannot be created.
    int Write(const char* path);

    // Walk in file order with a cursor (used by the lookup functions below).
    SConfigEntry* First();
    SConfigEntry* Next();
    SConfigEntry* Current() const;

    // Removes the entry at the cursor (right after a walk step) and frees it.
    int RemoveCurrentEntry();

private:
    friend int ConfigSetString(CConfig* config, const char* name, const char* value);

    bool Append(SConfigEntry* entry);
    bool ReadPortList(class ConfigLineReader& reader, const char* key);
    static void FreeEntry(SConfigEntry* entry);
};

SConfigEntry* ConfigFind(CConfig* config, const char* name);
SConfigEntry* ConfigFindNext(CConfig* config);
int32_t ConfigGetInt(CConfig* config, const char* name);
int32_t ConfigGetIntCount(CConfig* config, const char* name);
int32_t ConfigGetIntArray(CConfig* config, const char* name, int32_t* out, int32_t max);
const char* ConfigGetString(CConfig* config, const char* name);
const char* ConfigGetNextString(CConfig* config);
int ConfigSetString(CConfig* config, const char* name, const char* value);
int ConfigRemove(CConfig* config, const char* name);
