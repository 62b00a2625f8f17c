#pragma once
// Configuration entry record and the early key reader.
//
// This header and its source need nothing but the C/C++ standard library: the
// allocation tracker reads its keys with ConfigReadKeys before the engine and
// its allocator exist.

#include <cstdint>

// One stored configuration line (or, for ConfigReadKeys, one requested key).
struct SConfigEntry {
    char name[256];     // key without its trailing ':'
    char text[256];     // text value; empty when the line carried only integers
    int32_t ints[10];   // integer values, in file order
    int32_t intCount;   // number of valid ints (0-10)
    int32_t* items;     // integer array of a port-list key
    int32_t itemCount;  // number of valid items

    SConfigEntry();
    // The items array of a port-list entry is allocated and freed by the
    // CConfig store that made the entry (tracked allocation); the record itself
    // owns no memory, so it can live on the stack before the engine exists.
    ~SConfigEntry() = default;
};

// Reads the named keys from the configuration file at path. Each entry is
// reset first (name[0] = 0 is the "not found" flag, intCount 0, empty text,
// ints[0] = -1); a found key gets its name copied in, and either its first word
// (no integer on the line) or its integers. The first line of a name wins.
// scratch is working storage for one line (may be null: a local one is used).
// Returns 1 when the file was opened, 0 when not.
int ConfigReadKeys(const char* path, const char* const* names, int count, SConfigEntry* entries,
                   SConfigEntry* scratch);

// As ConfigReadKeys on "tavo-streamer.conf" in the working directory, else on
// "/etc/tavo-streamer/tavo-streamer.conf".
int ConfigReadKeysDefault(const char* const* names, int count, SConfigEntry* entries, SConfigEntry* scratch);
