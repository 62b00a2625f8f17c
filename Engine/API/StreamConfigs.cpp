/*
 * Keeps the per-stream settings read from the ".conf" files of a directory, and answers which
 * CSettings a stream uses. StreamConfigsCreate sets up a list of at most 100 records behind a
 * mutex. StreamConfigsLoad fills it and records the default settings, StreamConfigFind falls back
 * to those defaults, and StreamConfigsDestroy frees the whole list. The file also holds
 * process-wide state: the IPv6 flag, and the server pointer that gates SettingsLookup's extension
 * match.
 */
#include "Engine/API/StreamConfigs.h"

#include <dirent.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "Engine/API/CConfig.h"
#include "Engine/API/CSettings.h"
#include "Engine/API/ControlAlloc.h"
#include "Engine/API/ControlLog.h"
#include "Engine/Linux/Pal/Pal.h"

namespace {

const char kSource[] = "Engine/API/StreamConfigs.cpp";
const int kMaxStreamConfigs = 100;

struct SStreamConfigList {
    SPalMutex mutexStorage;
    SPalMutex* mutex;
    SStreamConfig* records[kMaxStreamConfigs];
    int count;
};

SStreamConfigList* g_streamConfigs = nullptr;

class CListLock {
public:
    explicit CListLock(SStreamConfigList* list) : m_mutex(list->mutex) { PalMutexLock(m_mutex, PAL_WAIT_FOREVER); }
    ~CListLock() { PalMutexUnlock(m_mutex); }
    CListLock(const CListLock&) = delete;
    CListLock& operator=(const CListLock&) = delete;

private:
    SPalMutex* m_mutex;
};
// Not owned here. It is set by every StreamConfigsLoad call, even one with no list or no
// directory, and serves as the fallback settings and as the source of the extension list.
CSettings* g_defaultSettings = nullptr;
std::atomic<int> g_ipv6Enabled(0);
std::atomic<CServer*> g_server(nullptr);

// Names of the directory entries that contain ".conf", at most capacity, each
// copied to the heap (the caller frees them). 0 when the directory cannot be
// opened.
int ListConfNames(const char* directory, char** names, int capacity)
{
    // Entries come in readdir order. Names past capacity are left out, and a name whose copy fails
    // is skipped. Any name containing .conf qualifies, so cam1.conf.bak is taken too.
    DIR* dir = opendir(directory);
    if (dir == nullptr)
        return 0;
    int count = 0;
    while (count < capacity) {
        struct dirent* entry = readdir(dir);
        if (entry == nullptr)
            break;
        if (strstr(entry->d_name, ".conf") == nullptr)
            continue;
        char* copy = ControlStrndup(entry->d_name, strlen(entry->d_name), kSource, __LINE__);
        if (copy != nullptr)
            names[count++] = copy;
    }
    closedir(dir);
    return count;
}

void FreeRecord(SStreamConfig* record)
{
    if (record == nullptr)
        return;
    ControlDelete(record->settings, kSource, __LINE__);
    ControlDelete(record->config, kSource, __LINE__);
    ControlDeleteArray(record->fileName, kSource, __LINE__);
    ControlDelete(record, kSource, __LINE__);
}

// Reads one per-stream file; takes over fileName (a heap copy).
SStreamConfig* LoadOne(const char* directory, char* fileName)
{
    SStreamConfig* record = ControlNew<SStreamConfig>(kSource, __LINE__);
    if (record == nullptr) {
        ControlDeleteArray(fileName, kSource, __LINE__);
        return nullptr;
    }
    // The record owns fileName from here, so FreeRecord releases it on any later failure. settings
    // is nulled first so that FreeRecord can run before settings is allocated.
    record->fileName = fileName;
    record->settings = nullptr;
    record->config = ControlNew<CConfig>(kSource, __LINE__);
    // dot cannot be null, since ListConfNames keeps only names containing .conf. For front.conf,
    // nameLength is 5 and the stream name is front; for cam1.conf.bak it is cam1. At most 255
    // characters are kept.
    const char* dot = strstr(fileName, ".conf");
    size_t nameLength = static_cast<size_t>(dot - fileName);
    if (nameLength > 255)
        nameLength = 255;
    memcpy(record->streamName, fileName, nameLength);
    record->streamName[nameLength] = 0;
    // Directory and name are joined with no separator, so the directory must end in a slash:
    // /etc/s/ and front.conf give /etc/s/front.conf, with pathSize 7 + 10 + 1 = 18.
    size_t pathSize = strlen(directory) + strlen(fileName) + 1;
    char* path = static_cast<char*>(ControlNewArray(pathSize, kSource, __LINE__));
    record->settings = ControlNew<CSettings>(kSource, __LINE__);
    if (record->config == nullptr || path == nullptr || record->settings == nullptr) {
        ControlDeleteArray(path, kSource, __LINE__);
        FreeRecord(record);
        return nullptr;
    }
    snprintf(path, pathSize, "%s%s", directory, fileName);
    // The read's outcome is not checked, and the record is kept either way;
    // StreamConfigsReportErrors later looks at settings->failed.
    record->config->ReadFile(path);
    ControlDeleteArray(path, kSource, __LINE__);
    // Keys the file does not set take the built-in defaults.
    record->settings->Read(record->config, record->fileName);
    record->settings->ApplyDefaults(0);
    return record;
}

}  // namespace

// A repeat call returns 1 and changes nothing. A 0 leaves the list null, after which the other
// calls take their no-list paths.
int StreamConfigsCreate()
{
    if (g_streamConfigs != nullptr)
        return 1;
    g_streamConfigs = ControlNew<SStreamConfigList>(kSource, __LINE__);
    if (g_streamConfigs == nullptr)
        return 0;
    g_streamConfigs->count = 0;
    g_streamConfigs->mutex = PalMutexCreate(&g_streamConfigs->mutexStorage, "StreamConfigs::mutex");
    if (g_streamConfigs->mutex == nullptr) {
        ControlDelete(g_streamConfigs, kSource, __LINE__);
        g_streamConfigs = nullptr;
        return 0;
    }
    return 1;
}

// Always returns 1. The directory is scanned before the lock is taken. A second call appends, so a
// stream name can appear twice, and Find takes the first match. Names past the record limit are
// freed.
int StreamConfigsLoad(const char* directory, CSettings* defaultSettings)
{
    g_defaultSettings = defaultSettings;
    if (g_streamConfigs == nullptr || directory == nullptr)
        return 1;
    char* names[kMaxStreamConfigs];
    int count = ListConfNames(directory, names, kMaxStreamConfigs);
    CListLock lock(g_streamConfigs);
    for (int i = 0; i < count; i++) {
        if (g_streamConfigs->count >= kMaxStreamConfigs) {
            ControlDeleteArray(names[i], kSource, __LINE__);
            continue;
        }
        SStreamConfig* record = LoadOne(directory, names[i]);
        if (record != nullptr)
            g_streamConfigs->records[g_streamConfigs->count++] = record;
    }
    return 1;
}

// Searches linearly under the lock and logs each match to the access log.
CSettings* StreamConfigFind(const char* streamName)
{
    if (streamName == nullptr || streamName[0] == 0 || g_streamConfigs == nullptr)
        return g_defaultSettings;
    CListLock lock(g_streamConfigs);
    for (int i = 0; i < g_streamConfigs->count; i++) {
        SStreamConfig* record = g_streamConfigs->records[i];
        if (strcmp(record->streamName, streamName) != 0)
            continue;
        ControlLogAccess("Stream %s uses custom config file", streamName);
        return record->settings ? record->settings : g_defaultSettings;
    }
    return g_defaultSettings;
}

bool StreamConfigsReportErrors()
{
    if (g_streamConfigs == nullptr)
        return false;
    bool any = false;
    CListLock lock(g_streamConfigs);
    for (int i = 0; i < g_streamConfigs->count; i++) {
        CSettings* settings = g_streamConfigs->records[i]->settings;
        if (settings == nullptr || !settings->failed)
            continue;
        any = true;
        if (settings->failureMessage != nullptr)
            ControlLogError("%s", settings->failureMessage);
    }
    return any;
}

// Takes no lock, so it must not overlap any other call on the list.
void StreamConfigsDestroy()
{
    if (g_streamConfigs == nullptr)
        return;
    for (int i = 0; i < g_streamConfigs->count; i++)
        FreeRecord(g_streamConfigs->records[i]);
    g_streamConfigs->count = 0;
    PalMutexDelete(g_streamConfigs->mutex);
    ControlDelete(g_streamConfigs, kSource, __LINE__);
    g_streamConfigs = nullptr;
}

void SetIPv6Enabled()
{
    g_ipv6Enabled.store(1);
}

bool IsIPv6Enabled()
{
    return g_ipv6Enabled.load() != 0;
}

void SettingsSetGlobal(CServer* server)
{
    g_server.store(server);
}

// The extension is the text after the last dot before any '?', ending at '/' or '?'. For
// clip.MOV?x=1 and the list mp4,MOV, the extension MOV matches the second item, and .MOV?x=1 is
// returned. Empty items never match.
const char* MatchMp4ExtensionList(const char* extensionList, const char* fileName)
{
    if (extensionList == nullptr || fileName == nullptr)
        return nullptr;
    size_t nameEnd = strcspn(fileName, "?");
    const char* dot = nullptr;
    for (size_t i = 0; i < nameEnd; i++) {
        if (fileName[i] == '.')
            dot = fileName + i;
    }
    if (dot == nullptr)
        return nullptr;
    size_t extLength = strcspn(dot + 1, "/?");
    const char* item = extensionList;
    while (*item != 0) {
        size_t itemLength = strcspn(item, ",");
        if (itemLength == extLength && itemLength > 0 && strncmp(item, dot + 1, extLength) == 0)
            return dot;
        item += itemLength;
        if (*item == ',')
            item++;
    }
    return nullptr;
}

const char* SettingsLookup(const char* fileName)
{
    if (g_server.load() == nullptr)
        return nullptr;
    const char* list = g_defaultSettings ? g_defaultSettings->mp4FileExtension : nullptr;
    // The built-in list applies when there are no default settings or they give no extension list.
    // It spells each extension in both cases because strncmp compares case-sensitively.
    return MatchMp4ExtensionList(list ? list : "mp4,MP4,mov,MOV,lrv,LRV", fileName);
}
