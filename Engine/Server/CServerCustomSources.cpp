// Custom sources: streams whose packets the host sends. Creation validates
// the host's records, registers the stream under its names, starts the
// source and waits a bounded time for its start; packets reach the source
// through the mapping by descriptor.
#include <cstring>

#include "Engine/Linux/FileIO/VirtualFd.h"
#include "Engine/MediaOpener/StreamNames.h"
#include "Engine/MemoryManagement/ServerElements.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/Server/CServer.h"
#include "Engine/StreamIO/CCustomSource.h"

namespace {

// The host's thread waits this long for a new source's start: the start
// runs on an input worker, which a busy pool may not give it in time.
const uint32_t kDefaultStartWaitMs = 5000;

const char kUserName[] = "CustomSource";

// 0 when the descriptor is valid, else the code of its first fault.
int CheckTrack(const SCustomSourceTrack& track)
{
    switch (track.kind) {
    case CUSTOM_TRACK_VIDEO:
        if (track.codec < 1 || track.codec > 3)
            return -101;
        if (track.widthOrSampleRate < 1 || track.heightOrChannels < 1)
            return -103;
        return 0;
    case CUSTOM_TRACK_AUDIO:
        if (track.codec != 100 && (track.codec < 102 || track.codec > 104))
            return -102;
        if (track.widthOrSampleRate < 1)
            return -104;
        if (track.heightOrChannels < 1)
            return -105;
        return 0;
    default:
        return -100;
    }
}

int CheckParams(const SCustomSourceParams* params)
{
    if (params == nullptr || params->application == nullptr || params->stream == nullptr)
        return -2;
    if (!StreamNameIsPrintable(params->application) || !StreamNameIsPrintable(params->stream)) {
        LogPrint(g_errorLog, "Custom source refused: its application or stream name holds control characters");
        return -2;
    }
    if (params->trackCount <= 0 || params->tracks == nullptr)
        return -2;
    if (params->referenceTrack < 0 || params->referenceTrack >= params->trackCount)
        return -2;
    if (params->freeFunction == nullptr)
        return -2;
    for (int32_t i = 0; i < params->trackCount; i++) {
        int code = CheckTrack(params->tracks[i]);
        if (code != 0)
            return code;
    }
    return 0;
}

void LogNoResources(int step)
{
    LogPrint(g_errorLog, "Not enough resources to open custom source stream (%d)", step);
}

}  // namespace

CServer::SCustomSourceRegistry::SCustomSourceRegistry()
    : mutex(nullptr), mappings(nullptr), startWaitMs(kDefaultStartWaitMs)
{
    mutex = PalMutexCreate(&mutexStorage, "CServer::customSourcesMutex");
}

CServer::SCustomSourceRegistry::~SCustomSourceRegistry()
{
    TrackedDestroy(mappings, TAVO_HERE);
    PalMutexDelete(mutex);
}

bool CServer::AddCustomSourceMapping(int64_t id, CRunnable* source)
{
    if (id <= 0 || source == nullptr)
        return false;
    PalMutexLock(m_customSources.mutex, PAL_WAIT_FOREVER);
    if (m_customSources.mappings == nullptr)
        m_customSources.mappings =
            TrackedConstruct<CFdToCustomSourceMappings>(TAVO_HERE, m_storages[STORAGE_CUSTOM_SOURCE_MAPPINGS]);
    bool added = false;
    if (m_customSources.mappings != nullptr) {
        CRunnable* existing = m_customSources.mappings->Find(id);
        if (existing != nullptr)
            existing->Release();
        else
            added = m_customSources.mappings->Add(id, source);
    }
    PalMutexUnlock(m_customSources.mutex);
    return added;
}

bool CServer::RemoveCustomSourceMapping(int64_t id)
{
    PalMutexLock(m_customSources.mutex, PAL_WAIT_FOREVER);
    bool removed = m_customSources.mappings != nullptr && m_customSources.mappings->Remove(id);
    PalMutexUnlock(m_customSources.mutex);
    return removed;
}

int CServer::CreateCustomSource(int32_t* outVfd, const SCustomSourceParams* params)
{
    if (outVfd == nullptr)
        return -2;
    *outVfd = -1;
    const int check = CheckParams(params);
    if (check != 0)
        return check;
    if (IsStopRequested()) {
        LogPrint(g_errorLog, "Server is exiting - request to open custom source stream is ignored");
        return -11;
    }

    SServerStreamInfo* record = AllocServerStreamInfo();
    if (record == nullptr || !record->CreateMutex()) {
        if (record != nullptr)
            record->Release();
        LogNoResources(1);
        return -4;
    }
    const int64_t vfd = GenerateVirtualFd();
    record->vfd = vfd;

    CCustomSource* source = TrackedConstruct<CCustomSource>(TAVO_HERE, this);
    if (source == nullptr || !source->Init(vfd, record, params)) {
        if (source != nullptr)
            source->Release();
        record->Release();
        LogNoResources(2);
        return -4;
    }

    record->application = SharedStringDup(params->application, TAVO_HERE);
    record->streamName = SharedStringDup(params->stream, TAVO_HERE);
    record->typeLabel = SharedStringDup(kUserName, TAVO_HERE);
    record->peerAddress = SharedStringDup("", TAVO_HERE);
    if (record->application == nullptr || record->streamName == nullptr || record->typeLabel == nullptr ||
        record->peerAddress == nullptr) {
        source->Release();
        record->Release();
        LogNoResources(3);
        return -4;
    }
    record->kind = 1;
    record->streamIO = source;

    // A refused source goes with the record that was never registered.
    const auto dropUnregistered = [&] {
        record->Lock();
        record->streamIO = nullptr;
        record->Unlock();
        source->Release();
        record->Release();
    };
    LockStreams();
    if (m_registryClosing) {
        // The stop began after the check above: its close requests would
        // miss a source registered now.
        UnlockStreams();
        LogPrint(g_errorLog, "Server is exiting - request to open custom source stream is ignored");
        dropUnregistered();
        return -11;
    }
    SServerStreamInfo* holder = m_streams.FindByName(params->application, params->stream);
    if (holder != nullptr && !IsClosing(holder)) {
        UnlockStreams();
        LogPrint(g_errorLog, "Custom source exists already with appName=\"%s\" and streamName=\"%s\" ",
                 params->application, params->stream);
        dropUnregistered();
        return -87;
    }
    *outVfd = static_cast<int32_t>(vfd);
    record->AddRef();
    m_streams.Add(record);
    UnlockStreams();
    source->SetReportClose(true);
    LogPrint(g_accessLog, "Custom source created, opening is in progress, fd:%lld, appName: \"%s\", streamName: \"%s\"",
             (long long)vfd, params->application, params->stream);

    // The start runs on an input worker and may need the registry: the wait
    // happens outside every lock, and for a bounded time. The creator's
    // reference is the source's running one; the wait holds one more.
    source->AddRef();
    source->Schedule(STREAM_IO_EVENT_START, nullptr);
    int result = 0;
    if (!source->WaitStarted(m_customSources.startWaitMs) && source->Abandon()) {
        LogPrint(g_errorLog, "Custom source fd:%lld, start not handled within %u ms: closed", (long long)vfd,
                 (unsigned)m_customSources.startWaitMs);
        UnregisterStreamIO(record);
        *outVfd = -1;
        result = -4;
    }
    source->Release();
    record->Release();
    return result;
}

int CServer::SendPacketToCustomSource(int64_t id, const SCustomSourcePacket* packet)
{
    if (id <= 0 || packet == nullptr)
        return -2;
    CRunnable* found = nullptr;
    PalMutexLock(m_customSources.mutex, PAL_WAIT_FOREVER);
    if (m_customSources.mappings != nullptr)
        found = m_customSources.mappings->Find(id);
    PalMutexUnlock(m_customSources.mutex);
    if (found == nullptr)
        return -106;
    static_cast<CCustomSource*>(found)->SendPacket(packet);
    found->Release();
    return 0;
}
