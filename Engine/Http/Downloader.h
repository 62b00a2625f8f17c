#pragma once
// The registry of HTTP(S) file downloads and their finalisers. This build
// has no downloader: the registry starts and stops, and never holds one.
#include <cstdint>

void DownloaderInit();
void DownloaderShutdown();
// The remaining downloads and finalisers; true when none remains.
bool GetDownloadCounts(uint32_t* downloads, uint32_t* finalizers);
