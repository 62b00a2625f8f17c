#include "Engine/Vod/CVodOpener.h"

CVodOpener::CVodOpener(CServer* server) : CMediaOpener(server), m_vodOpenStatus(0) {}

CVodOpener::~CVodOpener() = default;

bool CVodOpener::InitRecord(SServerFileInfo*, int64_t, int64_t, const char*, const char*, int32_t)
{
    return false;
}

void CVodOpener::SetRecordLimits(int64_t, const int32_t*) {}

bool CVodOpener::InitFileRead(int32_t, int64_t, int64_t, const char*, const char*, bool, int32_t, bool, bool,
                              uint32_t)
{
    return false;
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

SEventCommonContext* CEventStreamIO::GetCommonContext(CStreamIO*)
{
    return nullptr;
}

void CEventStreamIO::SetCommonContext(CStreamIO*, SEventCommonContext*) {}

void CVodStreamIO::QueueFile(CStreamIO*, const char*) {}

void CVodStreamIO::AddToServerFileList(CStreamIO*) {}
