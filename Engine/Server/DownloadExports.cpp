// The exports of the download operations, called by the host library on its
// own threads through the API guard.
#include <string.h>

#include "Engine/API/ApiGuard.h"
#include "Engine/Http/Downloader.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Server/CServer.h"
#include "Engine/Server/ServerDownloadHost.h"

extern "C" {

// 0 when the download runs (started now or before), -1 otherwise.
__attribute__((visibility("default"))) int startDownload(const char* url)
{
    if (!ApiGuardEnter())
        return -1;
    int result = StartDownload(ServerDownloadHost(g_server), url);
    ApiGuardLeave();
    return result;
}

// 1 when the URL's file is downloaded; its path goes to localPath when
// given (from malloc: the host frees it with free), else 0.
__attribute__((visibility("default"))) int isUrlDownloaded(const char* url, char** localPath)
{
    if (localPath != nullptr)
        *localPath = nullptr;
    if (!ApiGuardEnter())
        return 0;
    char* path = nullptr;
    int result = IsUrlDownloaded(ServerDownloadHost(g_server), url, localPath != nullptr ? &path : nullptr);
    ApiGuardLeave();
    if (path != nullptr) {
        *localPath = strdup(path);
        TrackedDeleteArray(path, TAVO_HERE);
    }
    return result;
}

}  // extern "C"
