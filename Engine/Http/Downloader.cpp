#include "Engine/Http/Downloader.h"

void DownloaderInit() {}

void DownloaderShutdown() {}

bool GetDownloadCounts(uint32_t* downloads, uint32_t* finalizers)
{
    if (downloads != nullptr)
        *downloads = 0;
    if (finalizers != nullptr)
        *finalizers = 0;
    return true;
}
