// The file opening of a play or a push whose name is an http(s):// URL: the
// opener starts the download (or joins the one that runs), plays the file
// through the download while it grows, and once the download is whole
// opens its local file instead. A download that ends without a file ends
// the wait with the open failure.
#include <cstring>

#include "Engine/API/CSettings.h"
#include "Engine/Http/Downloader.h"
#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MediaOpener/CMediaOpener.h"
#include "Engine/MediaOpener/OpenerConstants.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"

using namespace opener;

namespace {

bool IsHttpName(const char* name)
{
    return name != nullptr && strlen(name) >= 8 && (strncmp(name, "http://", 7) == 0 || strncmp(name, "https://", 8) == 0);
}

// True while a download of url is registered (it may still make the file).
bool DownloadRuns(const char* url)
{
    SHttpFile* handle = HttpFileOpen(url);
    if (handle == nullptr)
        return false;
    HttpFileClose(handle);
    return true;
}

}  // namespace

void CMediaOpener::ForgetDownload()
{
    if (m_downloadUrl != nullptr)
        TrackedDeleteArray(m_downloadUrl, TAVO_HERE);
    if (m_downloadedPath != nullptr)
        TrackedDeleteArray(m_downloadedPath, TAVO_HERE);
    m_downloadUrl = nullptr;
    m_downloadedPath = nullptr;
    m_downloadWait = false;
}

int32_t CMediaOpener::OpenFileOrWait(bool mayWait)
{
    m_downloadWait = false;
    const char* name = m_vodFileName != nullptr ? m_vodFileName : m_streamName;
    const bool given = m_vodFileName != nullptr;
    const bool remote = IsHttpName(name);
    IDownloadHost* host = m_server->GetDownloadHost();
    if (remote && m_downloadedPath == nullptr) {
        char* local = nullptr;
        if (IsUrlDownloaded(host, name, &local) == 1 && local != nullptr) {
            if (m_downloadUrl != nullptr) {
                LogPrint(g_accessLog, "Re-open file as local fd:%lld rfd:%lld %s", (long long)m_vfd, (long long)m_rfd,
                         local);
                TrackedDeleteArray(m_downloadUrl, TAVO_HERE);
                m_downloadUrl = nullptr;
            }
            m_downloadedPath = local;
        } else if (m_downloadUrl == nullptr) {
            if (StartDownload(host, name) != 0) {
                LogPrint(g_errorLog, "Can't start downloading file fd:%lld rfd:%lld %s", (long long)m_vfd,
                         (long long)m_rfd, name);
                SetCloseReason(OPENER_REASON_DOWNLOAD);
                return kFileFailed;
            }
            const size_t length = strlen(name);
            m_downloadUrl = static_cast<char*>(TrackedNewArrayNothrow(length + 1, TAVO_HERE));
            if (m_downloadUrl == nullptr) {
                SetInternalErrorCloseReason(TavoRelativeSourcePath(__FILE__), __LINE__);
                return kFileFailed;
            }
            memcpy(m_downloadUrl, name, length + 1);
        }
    }
    const char* path = m_downloadedPath != nullptr ? m_downloadedPath : name;
    bool refused = false;
    if (OpenFileForPlay(path, given, remote, &refused))
        return kFileOpened;
    // Not there yet: a download that still runs may bring it (a file read
    // and refused stays refused).
    if (mayWait && !refused && m_downloadUrl != nullptr && DownloadRuns(m_downloadUrl)) {
        m_downloadWait = true;
        ArmDownloadWait();
        return kFileWaiting;
    }
    LogPrint(g_errorLog, "Can't open file fd:%lld rfd:%lld %s", (long long)m_vfd, (long long)m_rfd, Text(path));
    SetCloseReason(OPENER_REASON_FILE);
    return kFileFailed;
}

void CMediaOpener::ArmDownloadWait()
{
    CSettings* settings = m_server->GetConfig();
    int32_t wait = settings != nullptr ? settings->downloadRetryTimeoutMs : kDefaultDownloadRetryMs;
    if (wait < 1)
        wait = kDefaultDownloadRetryMs;
    m_retryGeneration++;
    SEventData data = {};
    data.m_words[0] = kTimerDownload;
    data.m_words[1] = m_retryGeneration;
    m_server->AddTimer(GetMonotonicTimeMs() + static_cast<uint64_t>(wait), m_retryTimer, &data);
}

CResult CMediaOpener::RetryDownloadWait()
{
    if (!m_downloadWait) {
        CResult nothing;
        nothing.InitCode(EResult::kNothing);
        return nothing;
    }
    m_server->CancelTimer(m_retryTimer);
    m_retryGeneration++;
    m_downloadWait = false;
    if (m_filePush)
        return ResumeFilePush();
    return Complete();
}
