#pragma once
// Per-stream configuration files and the process-wide configuration values:
// the IPv6 flag of the URL parser and the server through which file names are
// tested against the MP4 extension list.

#include <cstdint>

class CServer;
class CSettings;
class CConfig;

// One per-stream configuration file; owns its settings and configuration.
struct SStreamConfig {
    char streamName[256];
    CSettings* settings;
    CConfig* config;
    char* fileName;  // source name of the settings (owned)
};

// Creates the per-stream list and its mutex. Non-zero on success; on failure
// nothing is left behind.
int StreamConfigsCreate();
// Remembers the default settings and loads every "*.conf" file of directory
// (at most 100; the directory string must end with '/'). Returns 1.
int StreamConfigsLoad(const char* directory, CSettings* defaultSettings);
// The settings of the stream's own file, else the default settings.
CSettings* StreamConfigFind(const char* streamName);
// True when any per-stream file failed to parse (each message goes to the
// error log).
bool StreamConfigsReportErrors();
void StreamConfigsDestroy();

void SetIPv6Enabled();
bool IsIPv6Enabled();

void SettingsSetGlobal(CServer* server);
// Position of the '.' of the file name's last extension when that extension is
// in the mp4FileExtension list; null when it is not or no server is set.
const char* SettingsLookup(const char* fileName);

// The extension test itself, against a comma-separated extension list. The
// extension runs from the last '.' to '/', '?' or the end of the name.
const char* MatchMp4ExtensionList(const char* extensionList, const char* fileName);
