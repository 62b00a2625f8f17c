#include "Engine/Vod/CVodOpener.h"

CVodOpener::CVodOpener(IOpenerServer* server) : CMediaOpener(server), m_vodOpenStatus(0) {}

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
