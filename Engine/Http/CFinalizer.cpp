/*
 * Assembles a downloaded file from its stored segments as a runnable on the host's thread pool.
 * Create copies the segment table, opens the temporary file and takes a user of the downloader.
 * Each STEP event copies one segment and schedules the next, until the written byte count reaches
 * the size and a COMPLETE event renames the file into place. An ABORT event, a read or write
 * failure, or a missing segment ends in Abandon instead. Complete and Abandon both set m_done, so
 * Run ignores every later event, and both drop the download's user and the creator's reference.
 */
#include "Engine/Http/CFinalizer.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "Engine/API/CCallbackDispatcher.h"
#include "Engine/Http/CDownloader.h"
#include "Engine/Http/Downloader.h"
#include "Engine/Http/IDownloadHost.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"

// m_step starts at -1 so that the first Step copies the segment at offset 0.
CFinalizer::CFinalizer(IDownloadHost* host, CDownloader* download)
    : CRunnable(host->GetThreadPool(), OUTPUT_GROUP, false),
      m_host(host),
      m_download(download),
      m_table(nullptr),
      m_count(0),
      m_size(0),
      m_segmentSize(0),
      m_finalPath(nullptr),
      m_tempPath(nullptr),
      m_tempFile(nullptr),
      m_buffer(nullptr),
      m_written(0),
      m_step(-1),
      m_done(false)
{
}

CFinalizer::~CFinalizer()
{
    if (m_tempFile != nullptr)
        fclose(m_tempFile);
    TrackedDeleteArray(m_table, TAVO_HERE);
    TrackedDeleteArray(m_buffer, TAVO_HERE);
    TrackedDeleteArray(m_finalPath, TAVO_HERE);
    TrackedDeleteArray(m_tempPath, TAVO_HERE);
}

void CFinalizer::Destroy()
{
    this->~CFinalizer();
    TrackedDelete(this, TAVO_HERE);
}

// Fails without allocating when the table or path is missing, or when count or segmentSize is not
// positive.
CFinalizer* CFinalizer::Create(IDownloadHost* host, CDownloader* download, const SDownloadSegment* table,
                               const char* finalPath, int64_t size, int64_t segmentSize, int32_t count)
{
    if (table == nullptr || finalPath == nullptr || count <= 0 || segmentSize <= 0)
        return nullptr;
    void* memory = TrackedNewNothrow(sizeof(CFinalizer), TAVO_HERE);
    if (memory == nullptr)
        return nullptr;
    CFinalizer* finalizer = new (memory) CFinalizer(host, download);
    size_t n = strlen(finalPath);
    finalizer->m_finalPath = static_cast<char*>(TrackedNewArrayNothrow(n + 1, TAVO_HERE));
    // Four bytes for ".tmp" plus the terminator: for "a.mp4" (n = 5) this is 10 bytes, enough for
    // "a.mp4.tmp".
    finalizer->m_tempPath = static_cast<char*>(TrackedNewArrayNothrow(n + 5, TAVO_HERE));
    finalizer->m_table =
        static_cast<SDownloadSegment*>(TrackedNewArrayNothrow(sizeof(SDownloadSegment) * (size_t)count, TAVO_HERE));
    // The copy buffer holds exactly one segment, which is why Step clamps each length to
    // segmentSize.
    finalizer->m_buffer = static_cast<uint8_t*>(TrackedNewArrayNothrow(static_cast<size_t>(segmentSize), TAVO_HERE));
    if (finalizer->m_finalPath == nullptr || finalizer->m_tempPath == nullptr || finalizer->m_table == nullptr ||
        finalizer->m_buffer == nullptr) {
        // The download's user is taken only after every step has succeeded, so this early exit
        // leaves the download untouched.
        finalizer->Destroy();
        return nullptr;
    }
    memcpy(finalizer->m_finalPath, finalPath, n + 1);
    snprintf(finalizer->m_tempPath, n + 5, "%s.tmp", finalPath);
    memcpy(finalizer->m_table, table, sizeof(SDownloadSegment) * (size_t)count);
    finalizer->m_count = count;
    finalizer->m_size = size;
    finalizer->m_segmentSize = segmentSize;
    // Any earlier file at either path is removed before the temporary file is opened for writing.
    unlink(finalizer->m_finalPath);
    unlink(finalizer->m_tempPath);
    finalizer->m_tempFile = fopen(finalizer->m_tempPath, "wb");
    if (finalizer->m_tempFile == nullptr) {
        finalizer->Destroy();
        return nullptr;
    }
    download->AddUser();
    return finalizer;
}

// Returns an empty result for every event; unknown kinds are ignored.
CResult CFinalizer::Run(int eventKind)
{
    if (!m_done) {
        switch (eventKind) {
        case FINALIZER_EVENT_STEP:
            Step();
            break;
        case FINALIZER_EVENT_ABORT:
            LogPrint(g_accessLog, "Download aborted %s", m_finalPath);
            Abandon(false);
            break;
        case FINALIZER_EVENT_COMPLETE:
            Complete();
            break;
        default:
            break;
        }
    }
    return CResult();
}

void CFinalizer::Step()
{
    m_step++;
    // Segments sit back to back at multiples of segmentSize: with 1048576-byte segments, the third
    // step (m_step 2) looks for remote offset 2097152.
    int64_t offset = static_cast<int64_t>(m_step) * m_segmentSize;
    const SDownloadSegment* entry = nullptr;
    // Only entries with a positive length count, and the first match wins.
    for (int32_t i = 0; i < m_count && entry == nullptr; i++)
        if (m_table[i].m_length > 0 && m_table[i].m_offset == offset)
            entry = &m_table[i];
    if (entry == nullptr) {
        // No segment at the next offset ends the copy. The file is published only when the written
        // bytes equal the remote size, so a gap in the table marks the download broken.
        if (m_written != m_size) {
            // A short file is never published.
            LogPrint(g_errorLog, "Download index error %s", m_tempPath);
            Abandon(true);
            return;
        }
        Schedule(FINALIZER_EVENT_COMPLETE, nullptr);
        return;
    }
    // A segment longer than the buffer is cut to segmentSize bytes.
    int32_t length = entry->m_length > m_segmentSize ? static_cast<int32_t>(m_segmentSize) : entry->m_length;
    // ReadSegment must return 1. Any other result, or a short fwrite, abandons the file without
    // marking the download broken.
    if (m_download->ReadSegment(m_buffer, entry->m_position, length) != 1 ||
        fwrite(m_buffer, 1, static_cast<size_t>(length), m_tempFile) != static_cast<size_t>(length)) {
        LogPrint(g_errorLog, "Downloaded file is not available %s", m_tempPath);
        LogPrint(g_accessLog, "Download aborted %s", m_finalPath);
        Abandon(false);
        return;
    }
    m_written += length;
    // Reaching the size completes at once without looking for a further segment; otherwise one
    // more step is queued, so each run copies one segment.
    Schedule(m_written == m_size ? FINALIZER_EVENT_COMPLETE : FINALIZER_EVENT_STEP, nullptr);
}

void CFinalizer::Complete()
{
    // Set first so that any event still queued for this finalizer is ignored by Run.
    m_done = true;
    DownloadRegistryRemoveFinalizer(this);
    // The rename happens only when the close succeeded; otherwise the temporary file is deleted
    // and no created-file callback is posted.
    bool closed = fclose(m_tempFile) == 0;
    m_tempFile = nullptr;
    if (closed && rename(m_tempPath, m_finalPath) == 0) {
        CCallbackDispatcher* dispatcher = m_host->GetDispatcher();
        if (dispatcher != nullptr)
            PostCallback(dispatcher, CALLBACK_FILE_CREATED, static_cast<int64_t>(0), (const char*)m_finalPath);
    } else {
        unlink(m_tempPath);
    }
    LogPrint(g_accessLog, "Download complete %s", m_finalPath);
    // The download is marked complete and run again whether or not the rename worked.
    m_download->MarkCompleted();
    m_download->Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
    // The download is destroyed only when this was its last user.
    if (m_download->ReleaseUser() == 0)
        m_download->Schedule(DOWNLOAD_EVENT_DESTROY, nullptr);
    Release(1);
}

void CFinalizer::Abandon(bool broken)
{
    m_done = true;
    DownloadRegistryRemoveFinalizer(this);
    if (m_tempFile != nullptr)
        fclose(m_tempFile);
    m_tempFile = nullptr;
    unlink(m_tempPath);
    // broken is true only for the index gap found in Step; ABORT and read or write failures pass
    // false.
    if (broken)
        m_download->MarkBroken();
    m_download->Schedule(DOWNLOAD_EVENT_CLOSE, nullptr);
    if (m_download->ReleaseUser() == 0)
        m_download->Schedule(DOWNLOAD_EVENT_DESTROY, nullptr);
    Release(1);
}
