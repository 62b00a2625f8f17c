#include "Engine/Vod/CVodOpener.h"

#include <cstring>

#include "Engine/API/CSettings.h"
#include "Engine/MediaOpener/IOpenerServer.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"

namespace {
char* CopyText(const char* text)
{
    const size_t length = strlen(text);
    char* copy = static_cast<char*>(TrackedNewArrayNothrow(length + 1, TAVO_HERE));
    if (copy != nullptr)
        memcpy(copy, text, length + 1);
    return copy;
}

bool IsUrl(const char* name)
{
    return strlen(name) >= 8 && (strncmp(name, "http://", 7) == 0 || strncmp(name, "https://", 8) == 0);
}
}  // namespace

CVodOpener::CVodOpener(IOpenerServer* server)
    : CMediaOpener(server), m_vodOpenStatus(0), m_filePath(nullptr), m_remote(false), m_vodServer(server)
{
}

CVodOpener::~CVodOpener()
{
    if (m_filePath != nullptr)
        TrackedDeleteArray(m_filePath, TAVO_HERE);
}

char* CVodOpener::CheckPath(const char* name)
{
    CSettings* settings = m_vodServer != nullptr ? m_vodServer->GetConfig() : nullptr;
    return CheckPath(settings != nullptr ? static_cast<const char*>(settings->vodRootPath) : nullptr, name);
}

bool CVodOpener::InitRecord(SServerFileInfo*, int64_t, int64_t, const char*, const char*, int32_t)
{
    return false;
}

void CVodOpener::SetRecordLimits(int64_t, const int32_t*) {}

bool CVodOpener::InitFileRead(int32_t, int64_t, int64_t, const char*, const char* fileName, bool fileNameGiven,
                              int32_t, bool, bool, uint32_t)
{
    if (fileName == nullptr || m_filePath != nullptr)
        return false;
    char* path = nullptr;
    if (fileNameGiven) {
        if (m_vodServer == nullptr || m_vodServer->MatchMp4Extension(fileName) == nullptr)
            return false;
        path = CopyText(fileName);
    } else if (strncmp(fileName, "mp4:", 4) == 0) {
        path = CheckPath(fileName);
    }
    if (path == nullptr)
        return false;
    m_filePath = path;
    m_remote = IsUrl(path);
    return true;
}

void CVodOpener::SetRequestedTracks(int32_t, int32_t) {}

int32_t CVodOpener::OpenFile(int32_t)
{
    m_vodOpenStatus = 1;
    return 1;
}

CStreamIO* CVodOpener::GetStreamIO()
{
    return nullptr;
}

SEventCommonContext* CVodOpener::GetEventContext()
{
    return nullptr;
}

void CVodOpener::SetEventContext(SEventCommonContext*) {}

SEventCommonContext* CEventStreamIO::GetCommonContext(CRunnable* recorder)
{
    CVodOpener* opener = dynamic_cast<CVodOpener*>(recorder);
    return opener != nullptr ? opener->GetEventContext() : nullptr;
}

void CEventStreamIO::SetCommonContext(CRunnable* recorder, SEventCommonContext* context)
{
    CVodOpener* opener = dynamic_cast<CVodOpener*>(recorder);
    if (opener != nullptr)
        opener->SetEventContext(context);
}

void CVodStreamIO::QueueFile(CRunnable*, const char*) {}

void CVodStreamIO::AddToServerFileList(CStreamIO*) {}
