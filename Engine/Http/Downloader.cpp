/*
 * Keeps a process-wide registry of running downloads, keyed by URL, and of finalisers, guarded by
 * one re-entrant lock, and offers a file-like API for random-access reads of a download's data.
 * StartDownload registers a download and schedules its start. HttpFileOpen takes a user reference
 * on a registered download, HttpFileSeek and HttpFileRead ask for missing segments and copy stored
 * ones under the download's own lock, and HttpFileClose schedules destruction when the last user
 * leaves. At stop, GetDownloadCounts sets g_closing, asks every download and finaliser once to
 * close, and is polled until both lists are empty. DownloaderInit must run before any
 * registration, since most entry points refuse work while g_lock is null.
 */
#include "Engine/Http/Downloader.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "Engine/API/CSettings.h"
#include "Engine/EngineBaseClasses/CLockable.h"
#include "Engine/Http/CDownloader.h"
#include "Engine/Http/CFinalizer.h"
#include "Engine/Http/DownloadFormat.h"
#include "Engine/Http/IDownloadHost.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"

// A read handle. It holds one user reference on download from HttpFileOpen until HttpFileClose.
struct SHttpFile {
    int64_t size;
    int64_t position;
    int32_t lastError;
    CDownloader* download;
};

namespace {

// Returned by a seek from the end while the remote size is still 0.
const int kSizeUnknown = 666;
const int32_t kErrorOther = 1;
// Set by a read that found an unstored segment; the missing segments have been requested, so the
// same read can be tried again later.
const int32_t kErrorMissing = 666;

struct SFinalizerRecord {
    SFinalizerRecord* next;
    CFinalizer* finalizer;
    // Set once the finaliser has been sent its abort, so repeated polls send it only once.
    bool asked;
};

// The registry: re-entrant lock, downloads by URL, finalisers.
CLockable* g_lock = nullptr;
SDownloadRecord* g_downloads = nullptr;
SFinalizerRecord* g_finalizers = nullptr;
// The server's stop has begun its close requests (under the lock): a
// download registered after its last pass would never be asked to close.
bool g_closing = false;

class CRegistryLock {
public:
    CRegistryLock() { DownloadRegistryLock(); }
    ~CRegistryLock() { DownloadRegistryUnlock(); }
};

// Exact, case-sensitive match; the caller must hold the registry lock.
SDownloadRecord* FindDownload(const char* url)
{
    for (SDownloadRecord* record = g_downloads; record != nullptr; record = record->next)
        if (strcmp(record->url, url) == 0)
            return record;
    return nullptr;
}

}  // namespace

void DownloaderInit()
{
    // An existing lock is kept; clearing g_closing lets downloads register again after a previous
    // stop.
    if (g_lock == nullptr)
        g_lock = TrackedConstruct<CLockable>(TAVO_HERE);
    g_closing = false;
}

void DownloaderShutdown()
{
    TrackedDestroy(g_lock, TAVO_HERE);
    g_lock = nullptr;
    g_closing = false;
}

// Lock and unlock do nothing while g_lock is null, so CRegistryLock does not guard anything before
// DownloaderInit or after DownloaderShutdown.
void DownloadRegistryLock()
{
    if (g_lock != nullptr)
        g_lock->Lock();
}

void DownloadRegistryUnlock()
{
    if (g_lock != nullptr)
        g_lock->Unlock();
}

// Frees the record and its URL copy only, not the download it names; false when the record is not
// in the list.
bool DownloadRegistryRemove(SDownloadRecord* record)
{
    CRegistryLock lock;
    for (SDownloadRecord** link = &g_downloads; *link != nullptr; link = &(*link)->next) {
        if (*link == record) {
            *link = record->next;
            TrackedDeleteArray(record->url, TAVO_HERE);
            TrackedDelete(record, TAVO_HERE);
            return true;
        }
    }
    return false;
}

void DownloadRegistryAddFinalizer(CFinalizer* finalizer)
{
    // Allocated before taking the lock; when the allocation fails, the finaliser is simply not
    // registered. New records go at the tail, so polls reach them in registration order.
    SFinalizerRecord* record = static_cast<SFinalizerRecord*>(TrackedNewNothrow(sizeof(SFinalizerRecord), TAVO_HERE));
    if (record == nullptr)
        return;
    CRegistryLock lock;
    record->next = nullptr;
    record->finalizer = finalizer;
    record->asked = false;
    SFinalizerRecord** link = &g_finalizers;
    while (*link != nullptr)
        link = &(*link)->next;
    *link = record;
}

bool DownloadRegistryRemoveFinalizer(CFinalizer* finalizer)
{
    CRegistryLock lock;
    for (SFinalizerRecord** link = &g_finalizers; *link != nullptr; link = &(*link)->next) {
        SFinalizerRecord* record = *link;
        if (record->finalizer == finalizer) {
            *link = record->next;
            TrackedDelete(record, TAVO_HERE);
            return true;
        }
    }
    return false;
}

// Each call sends the close or abort event to entries not yet asked and counts every entry still
// listed. The caller repeats it until it returns true; without a lock both counts are 0 and it
// returns true at once.
bool GetDownloadCounts(uint32_t* downloads, uint32_t* finalizers)
{
    uint32_t downloadCount = 0;
    uint32_t finalizerCount = 0;
    if (g_lock != nullptr) {
        CRegistryLock lock;
        g_closing = true;
        for (SFinalizerRecord* record = g_finalizers; record != nullptr; record = record->next) {
            if (!record->asked) {
                record->asked = true;
                record->finalizer->Schedule(FINALIZER_EVENT_ABORT, nullptr);
            }
            finalizerCount++;
        }
        for (SDownloadRecord* record = g_downloads; record != nullptr; record = record->next) {
            if (!record->asked) {
                record->asked = true;
                record->download->Schedule(DOWNLOAD_EVENT_CLOSE, nullptr);
            }
            downloadCount++;
        }
    }
    if (downloads != nullptr)
        *downloads = downloadCount;
    if (finalizers != nullptr)
        *finalizers = finalizerCount;
    return downloadCount == 0 && finalizerCount == 0;
}

int StartDownload(IDownloadHost* host, const char* url)
{
    // host->IsStopping() is checked outside the lock; the g_closing test below covers a stop that
    // begins after it.
    if (host == nullptr || url == nullptr || g_lock == nullptr || host->IsStopping())
        return -1;
    char* finalPath = DownloadPathOfUrl(host->GetSettings()->downloadRootPath, url, "");
    char* hostText = nullptr;
    char* target = nullptr;
    // Without a request target there is nothing to ask the server for.
    bool usable = finalPath != nullptr && DownloadSplitUrl(url, &hostText, &target);
    // The split parts only prove the URL has a target; the downloader is given the URL itself.
    TrackedDeleteArray(hostText, TAVO_HERE);
    TrackedDeleteArray(target, TAVO_HERE);
    CRegistryLock lock;
    // The stop began after the check above: nothing would close it.
    if (g_closing) {
        TrackedDeleteArray(finalPath, TAVO_HERE);
        return -1;
    }
    // A running download of the URL is left alone, its final file too: its
    // finaliser may have just published it.
    if (usable && FindDownload(url) != nullptr) {
        TrackedDeleteArray(finalPath, TAVO_HERE);
        return 0;
    }
    // The final path must be creatable, tested by creating and removing it; this is skipped when a
    // download of the URL is already running.
    usable = usable && CanCreateFile(finalPath) == 0;
    TrackedDeleteArray(finalPath, TAVO_HERE);
    if (!usable)
        return -1;
    CDownloader* download = TrackedConstruct<CDownloader>(TAVO_HERE, host);
    if (download == nullptr)
        return -1;
    SDownloadRecord* record = static_cast<SDownloadRecord*>(TrackedNewNothrow(sizeof(SDownloadRecord), TAVO_HERE));
    size_t length = strlen(url);
    char* copy = static_cast<char*>(TrackedNewArrayNothrow(length + 1, TAVO_HERE));
    // On any failure here, the partly built record and URL copy are freed and Release(1) drops the
    // download.
    if (record == nullptr || copy == nullptr || download->Open(url) != 0) {
        TrackedDelete(record, TAVO_HERE);
        TrackedDeleteArray(copy, TAVO_HERE);
        download->Release(1);
        return -1;
    }
    memcpy(copy, url, length + 1);
    record->url = copy;
    record->download = download;
    record->asked = false;
    record->next = nullptr;
    SDownloadRecord** link = &g_downloads;
    while (*link != nullptr)
        link = &(*link)->next;
    *link = record;
    // The registry's user reference, taken before the start event is scheduled while the lock is
    // still held.
    download->AddUser();
    download->SetRecord(record);
    download->Schedule(DOWNLOAD_EVENT_START, nullptr);
    return 0;
}

int IsUrlDownloaded(IDownloadHost* host, const char* url, char** path)
{
    if (path != nullptr)
        *path = nullptr;
    if (host == nullptr || url == nullptr)
        return 0;
    char* finalPath = DownloadPathOfUrl(host->GetSettings()->downloadRootPath, url, "");
    if (finalPath == nullptr)
        return 0;
    // Only the existence of the final file is tested; on success the path is handed to the caller
    // as a tracked array, or freed when path is null.
    if (access(finalPath, F_OK) != 0) {
        TrackedDeleteArray(finalPath, TAVO_HERE);
        return 0;
    }
    if (path != nullptr)
        *path = finalPath;
    else
        TrackedDeleteArray(finalPath, TAVO_HERE);
    return 1;
}

// Always returns 0, whatever unlink reports.
int UnlinkFile(const char* path)
{
    if (path != nullptr)
        unlink(path);
    return 0;
}

int CanCreateFile(const char* path)
{
    // Opening with "wb" creates or empties the file, and unlink then removes it, so on success no
    // file remains at path.
    FILE* file = path != nullptr ? fopen(path, "wb") : nullptr;
    if (file == nullptr)
        return -1;
    fclose(file);
    unlink(path);
    return 0;
}

// ---------------------------------------------------------------------------
// Random-access reads.

SHttpFile* HttpFileOpen(const char* url)
{
    if (url == nullptr || g_lock == nullptr)
        return nullptr;
    CRegistryLock lock;
    // Only URLs with a registered download can be opened; the user reference is taken under the
    // registry lock, like the matching release in HttpFileClose.
    SDownloadRecord* record = FindDownload(url);
    if (record == nullptr)
        return nullptr;
    SHttpFile* handle = static_cast<SHttpFile*>(TrackedNewNothrow(sizeof(SHttpFile), TAVO_HERE));
    if (handle == nullptr)
        return nullptr;
    record->download->AddUser();
    handle->download = record->download;
    handle->size = record->download->GetRemoteSize();
    handle->position = 0;
    handle->lastError = 0;
    return handle;
}

int HttpFileClose(SHttpFile* handle)
{
    if (handle == nullptr || handle->download == nullptr)
        return -1;
    {
        CRegistryLock lock;
        // The last user's release schedules the download's destruction instead of freeing it here.
        if (handle->download->ReleaseUser() == 0)
            handle->download->Schedule(DOWNLOAD_EVENT_DESTROY, nullptr);
    }
    TrackedDelete(handle, TAVO_HERE);
    return 0;
}

int HttpFileSeek(SHttpFile* handle, long offset, int whence)
{
    if (handle == nullptr || handle->download == nullptr)
        return -1;
    CDownloader* download = handle->download;
    int64_t size = download->GetRemoteSize();
    int64_t position;
    // whence 1 moves from the current position and anything other than 1 or 2 is absolute. For
    // whence 2 the handle's size is refreshed first, and a size of 0 returns kSizeUnknown.
    if (whence == 1) {
        position = handle->position + offset;
    } else if (whence == 2) {
        handle->size = size;
        if (size == 0)
            return kSizeUnknown;
        position = size - offset;
    } else {
        position = offset;
    }
    download->Lock();
    bool hasTable = download->GetTable() != nullptr;
    // Positions from 0 to size are accepted. Seeking exactly to size requests nothing; any other
    // position requests the segment holding it, so its transfer can begin before the read.
    if (size == 0 || position < 0 || position > size || !hasTable) {
        download->Unlock();
        handle->lastError = kErrorOther;
        return -1;
    }
    if (position != size)
        download->RequestSegment(static_cast<int32_t>(position / download->GetSegmentSize()));
    download->Unlock();
    handle->position = position;
    handle->lastError = 0;
    return 0;
}

long HttpFileTell(SHttpFile* handle)
{
    if (handle == nullptr || handle->download == nullptr)
        return -1;
    return static_cast<long>(handle->position);
}

int HttpFileRead(void* buffer, int size, int count, SHttpFile* handle)
{
    if (handle == nullptr || handle->download == nullptr)
        return -1;
    CDownloader* download = handle->download;
    // A closed download reads nothing and sets kErrorOther.
    if (download->GetState() == DOWNLOAD_CLOSED) {
        handle->lastError = kErrorOther;
        return 0;
    }
    int64_t remote = download->GetRemoteSize();
    int64_t position = handle->position;
    if (buffer == nullptr || size <= 0 || count <= 0 || position < 0 || remote == 0 || position >= remote)
        return 0;
    // Whole items only: a read past the end gives the items that exist.
    int64_t items = (remote - position) / size;
    if (items > count)
        items = count;
    if (items == 0)
        return 0;
    int64_t bytes = items * size;
    int64_t segmentSize = download->GetSegmentSize();
    int32_t first = static_cast<int32_t>(position / segmentSize);
    int32_t last = static_cast<int32_t>((position + bytes - 1) / segmentSize);
    download->Lock();
    const SDownloadSegment* table = download->GetTable();
    if (table == nullptr || last >= download->GetCount()) {
        download->Unlock();
        handle->lastError = kErrorOther;
        return 0;
    }
    bool missing = false;
    // Every unstored segment in the range is requested before returning, so one retry can find
    // them all.
    for (int32_t n = first; n <= last; n++) {
        if (table[n].m_length == 0) {
            download->RequestSegment(n);
            missing = true;
        }
    }
    if (missing) {
        download->Unlock();
        handle->lastError = kErrorMissing;
        return 0;
    }
    bool ok = true;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    // Each segment gives the part of [position, position + bytes) that it holds. With segments of
    // 65536, position 70000 and 100000 bytes, segment 1 gives 61072 bytes from offset 4464 into
    // the buffer at 0, and segment 2 gives 38928 bytes from offset 0 into the buffer at 61072.
    for (int32_t n = first; n <= last && ok; n++) {
        int64_t start = static_cast<int64_t>(n) * segmentSize;
        int64_t from = (position > start ? position : start) - start;
        int64_t end = position + bytes < start + table[n].m_length ? position + bytes : start + table[n].m_length;
        int64_t length = end - start - from;
        ok = length >= 0 &&
             download->ReadSegment(out + (start + from - position), table[n].m_position + from,
                                   static_cast<int32_t>(length)) == 1;
    }
    download->Unlock();
    if (!ok) {
        handle->lastError = kErrorOther;
        return 0;
    }
    // The position advances only after a full read; any failure leaves it unchanged and returns 0.
    handle->position = position + bytes;
    handle->lastError = 0;
    return static_cast<int>(items);
}
