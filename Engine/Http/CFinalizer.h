#pragma once
// CFinalizer: writes the final file of a download whose segments are all
// stored. It copies the segments in the order of their remote offsets into
// "<final path>.tmp", one segment per run, checks the byte count against the
// remote size, renames the file into place and tells the host
// (onFileCreated). At stop it aborts: the ".tmp" file goes, the download's
// index and data files stay for a later resume.
//
// Ownership: the creator's reference is dropped by the completion, the
// failure or the abort. It holds one user of its download until then, and
// sits in the registry's finaliser list.
#include <cstdint>
#include <cstdio>

#include "Engine/Http/DownloadFormat.h"
#include "Engine/Multitasking/CRunnable.h"

class IDownloadHost;
class CDownloader;

enum { FINALIZER_EVENT_STEP = 2, FINALIZER_EVENT_ABORT = 5, FINALIZER_EVENT_COMPLETE = 6 };

class CFinalizer : public CRunnable {
public:
    // Deletes any file at the final path and its ".tmp" and creates the
    // ".tmp"; takes a copy of the table and a user of the download. Null on
    // failure (nothing held).
    static CFinalizer* Create(IDownloadHost* host, CDownloader* download, const SDownloadSegment* table,
                              const char* finalPath, int64_t size, int64_t segmentSize, int32_t count);

    CResult Run(int eventKind) override;
    void Destroy() override;

    const char* GetFinalPath() const { return m_finalPath; }

private:
    CFinalizer(IDownloadHost* host, CDownloader* download);
    ~CFinalizer() override;

    void Step();
    void Complete();
    // Unregisters, deletes the ".tmp", closes the download, drops its user
    // and the finaliser's own reference. broken: the stored data cannot make
    // the file, so the download's files go too.
    void Abandon(bool broken);

    IDownloadHost* m_host;
    CDownloader* m_download;
    SDownloadSegment* m_table;
    int32_t m_count;
    int64_t m_size;
    int64_t m_segmentSize;
    char* m_finalPath;
    char* m_tempPath;
    FILE* m_tempFile;
    uint8_t* m_buffer;
    int64_t m_written;
    int32_t m_step;
    bool m_done;
};
