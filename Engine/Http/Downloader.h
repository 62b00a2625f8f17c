#pragma once
// The registry of HTTP(S) file downloads and their finalisers, and the
// operations through which the rest of the system reaches downloads:
// starting one, asking for a finished file, closing all at stop, and reading
// a running download as a random-access file.
//
// Lock order: the registry lock, then a download's own lock.
#include <cstdint>

class IDownloadHost;
class CDownloader;
class CFinalizer;

// Create and delete the registry lock (server initialisation and stop).
void DownloaderInit();
void DownloaderShutdown();
// Asks every download and finaliser to close (each once) and reports how many
// remain; true when none remains. Called by the server's stop: from then on
// StartDownload refuses new downloads, until the next DownloaderInit.
bool GetDownloadCounts(uint32_t* downloads, uint32_t* finalizers);

// -1 when the server is stopping, the URL has no name (does not parse, or has
// no '/' after the host) or its final file cannot be created (an existing one
// is deleted); 0 when this URL downloads already or the download started.
int StartDownload(IDownloadHost* host, const char* url);
// 1 when the URL's final file exists (the path, a tracked array, goes to the
// caller through path when given), else 0 with *path null.
int IsUrlDownloaded(IDownloadHost* host, const char* url, char** path);

// 0 always.
int UnlinkFile(const char* path);
// 0 when a file can be created at path (it is removed again), else -1.
int CanCreateFile(const char* path);

// Random-access reads of a running download. Sizes and positions are the
// remote file's.
struct SHttpFile;
// Null when no download of exactly this URL runs.
SHttpFile* HttpFileOpen(const char* url);
// 0, or -1 when the handle has no download (it is then not freed).
int HttpFileClose(SHttpFile* handle);
// whence 0 from the start, 1 from the position, 2 back from the end (666
// while the size is unknown). 0, or -1 outside 0..size or without a table.
// A position in a segment not yet stored makes it the next one fetched.
int HttpFileSeek(SHttpFile* handle, long offset, int whence);
long HttpFileTell(SHttpFile* handle);
// The whole items of size bytes copied at the position (the position advances
// by them); 0 at the end, when a segment of the range is missing (it is
// fetched next), or when the download is closed; -1 without a download.
int HttpFileRead(void* buffer, int size, int count, SHttpFile* handle);

// Registry internals shared with the downloader and the finaliser.
struct SDownloadRecord {
    SDownloadRecord* next;
    char* url;
    CDownloader* download;
    bool asked;
};
void DownloadRegistryLock();
void DownloadRegistryUnlock();
// Unlinks and frees the record (under the registry lock); true when it was
// registered.
bool DownloadRegistryRemove(SDownloadRecord* record);
void DownloadRegistryAddFinalizer(CFinalizer* finalizer);
// True when it was registered.
bool DownloadRegistryRemoveFinalizer(CFinalizer* finalizer);
