#include "Engine/Vod/CVodOpener.h"

#include "Engine/MemoryManagement/TrackedAllocation.h"

namespace {

CVodOpener* CreateBuiltInVodOpener(CServer* server)
{
    return TrackedConstruct<CVodOpener>(TAVO_HERE, server);
}

VodOpenerCreator g_vodOpenerCreator = &CreateBuiltInVodOpener;

}  // namespace

void SetVodOpenerCreator(VodOpenerCreator creator)
{
    g_vodOpenerCreator = creator != nullptr ? creator : &CreateBuiltInVodOpener;
}

CVodOpener* CreateVodOpener(CServer* server)
{
    return g_vodOpenerCreator(server);
}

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
