// The recording half of CVodOpener: the record path, the limits, and the
// opening of a plain recording up to the hand-over to its stream I/O.
#include <cstring>

#include "Engine/API/CCallbackDispatcher.h"
#include "Engine/API/CSettings.h"
#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MediaOpener/IOpenerServer.h"
#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/MemoryManagement/ServerElements.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/Vod/CVodOpener.h"
#include "Library/MediaContainer/CMediaContainer.h"
#include "Library/MediaContentInfo/CStreamInfo.h"

namespace {
const char kDefaultRecordRoot[] = "VOD/Records/";
}  // namespace

bool CVodOpener::MakeRecordPath(SServerFileInfo* info, int64_t vfd, int64_t rfd, const char* application,
                                const char* stream, int32_t, bool event)
{
    (void)application;
    if (info == nullptr || stream == nullptr || m_recordMode || m_vodServer == nullptr)
        return false;
    CSettings* settings = m_vodServer->GetStreamSettings(stream);
    const char* root = settings != nullptr && settings->recRootPath != nullptr
                           ? static_cast<const char*>(settings->recRootPath)
                           : kDefaultRecordRoot;
    const std::string prefix = std::string(root) + (event ? "event-" : "") + stream;
    // The prefix is a publisher's name under recRootPath: a name that
    // climbs out of it is refused as a VOD name would be.
    if (strstr(stream, "..") != nullptr) {
        LogPrint(g_errorLog, "VOD File path rejected: %s", prefix.c_str());
        return false;
    }
    // An event recorder's record names the recorder; its files are named
    // per event.
    const std::string first = event ? prefix + std::to_string(static_cast<unsigned long long>(GetTimeMs())) + ".mp4"
                                    : CVodStreamIO::MakeRecordFilePath(prefix.c_str(), GetTimeMs());
    if (first.empty())
        return false;
    SServerFileInfo* own = m_vodServer->AllocFileInfo();
    if (own == nullptr)
        return false;
    if (!own->CreateMutex()) {
        own->Release();
        return false;
    }
    info->AddRef();
    m_serverRecord = info;
    m_ownRecord = own;
    m_recordMode = true;
    m_eventRecorder = event;
    m_sourceVfd = vfd;
    m_sourceRfd = rfd;
    m_recordStream = stream;
    m_recordPrefix = prefix;
    m_recordPath = first;
    return true;
}

void CVodOpener::SetRecordLimits(int64_t durationMs, const int32_t* moovMaxSize)
{
    m_splitMs = durationMs > 0 ? durationMs : CVodStreamIO::kDefaultSplitMs;
    m_moovOverride = moovMaxSize != nullptr;
    m_moovSize = moovMaxSize != nullptr ? *moovMaxSize : 0;
}

void CVodOpener::BeforeConfigure(SMediaContainerSettings& settings)
{
    if (!m_recordMode)
        return;
    int32_t size = m_moovSize;
    if (!m_moovOverride) {
        CSettings* s = m_vodServer != nullptr ? m_vodServer->GetStreamSettings(m_recordStream.c_str()) : nullptr;
        size = s == nullptr ? 0 : m_eventRecorder ? s->eventMoovAtomMaxSize : s->recordMoovAtomMaxSize;
    }
    settings.fileOption = static_cast<uint32_t>(size);
}

CResult CVodOpener::OnEvent(int eventKind, const SEventData* data)
{
    if (m_recordMode)
        return OnRecordEvent(eventKind);
    return CMediaOpener::OnEvent(eventKind, data);
}

CResult CVodOpener::OnRecordEvent(int eventKind)
{
    CResult result;
    if (m_recordClosed)
        return result;
    if (!m_recordOpened) {
        if (eventKind == RUNNABLE_EVENT_CLOSE || eventKind == RUNNABLE_EVENT_END) {
            CloseBeforeOpen();
        } else if (eventKind == RUNNABLE_EVENT_RUN_AGAIN) {
            if (!OpenRecording())
                FailRecordOpen();
        }
        return result;
    }
    // Once open the stream I/O owns the recording; event 6 ends the run
    // that holds the opener's last reference. A stop that found the
    // request's record still registered (sent before the hand-over below
    // replaced it) came here: it goes on to the stream I/O.
    if (eventKind == RUNNABLE_EVENT_CLOSE)
        PassStopOn();
    return result;
}

// The stream I/O had its start posted before this, so the stop reaches it
// after the start, as one sent to it directly would. A recording that has
// ended meanwhile has no owner any more: nothing is left to stop.
void CVodOpener::PassStopOn()
{
    if (m_ownRecord == nullptr)
        return;
    m_ownRecord->Lock();
    CRunnable* recorder = m_ownRecord->owner;
    if (recorder != nullptr)
        recorder->AddRef();
    m_ownRecord->Unlock();
    if (recorder == nullptr)
        return;
    recorder->Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
    recorder->Release();
}

bool CVodOpener::OpenRecordSink(CStreamInfo** table)
{
    *table = nullptr;
    m_recordSink = CreateMediaContainer(CONTAINER_MP4_SINK);
    if (m_recordSink == nullptr)
        return false;
    m_recordSink->AddRef();
    SServerStreamInfo* source = m_vodServer->FindByVirtualFd(m_sourceVfd);
    CMediaStream* stream = nullptr;
    if (source != nullptr) {
        source->Lock();
        stream = source->stream;
        if (stream != nullptr)
            stream->AddRef();
        source->Unlock();
        source->Release();
    }
    *table = stream != nullptr ? stream->GetStreamInfo() : nullptr;
    if (stream != nullptr)
        stream->Release();
    if (*table == nullptr)
        return false;
    CResult taken = m_recordSink->SetContentInfo(*table);
    taken.m_buffer.Release();
    if (taken.Code() != EResult::kOk)
        return false;
    SMediaContainerSettings settings;
    memset(&settings, 0, sizeof(settings));
    BeforeConfigure(settings);
    CResult configured = m_recordSink->SetSettings(settings);
    configured.m_buffer.Release();
    return true;
}

bool CVodOpener::OpenRecording()
{
    if (m_recordPath.empty())
        return false;
    CStreamInfo* table = nullptr;
    bool ok = OpenRecordSink(&table);
    if (ok && !m_eventRecorder) {
        CResult opened = m_recordSink->OpenFile(m_recordPath.c_str());
        opened.m_buffer.Release();
        ok = opened.Code() == EResult::kOk;
    }
    CVodStreamIO* io = nullptr;
    if (ok && m_eventRecorder) {
        CEventStreamIO* recorder = TrackedConstruct<CEventStreamIO>(TAVO_HERE, m_vodServer);
        io = recorder;
        ok = recorder != nullptr && recorder->SetupEvents(m_vodServer, m_ownRecord, m_sourceVfd, m_sourceRfd,
                                                          m_recordSink, m_recordPrefix.c_str(), table);
    } else if (ok) {
        io = TrackedConstruct<CVodStreamIO>(TAVO_HERE, m_vodServer);
        ok = io != nullptr && io->SetupRecording(m_vodServer, m_ownRecord, m_sourceVfd, m_sourceRfd, m_recordSink);
        if (ok) {
            io->SetRecordNames(m_recordPrefix.c_str(), m_recordPath.c_str(), m_splitMs);
            io->SetRecordStreamTable(table);
        }
    }
    if (table != nullptr)
        table->Release();
    if (!ok) {
        if (io != nullptr) {
            // Never started: the sink goes back to the opener's close.
            io->Release();
        }
        return false;
    }
    // The stream I/O holds the sink now.
    if (m_recordSink->DecRef() == 0)
        DeleteMediaContainer(m_recordSink);
    m_recordSink = nullptr;

    m_ownRecord->Lock();
    m_ownRecord->kind = kFileKindRecording;
    // The registry knows an event recorder by its source's negated
    // descriptor; names and callbacks use the source's own.
    m_ownRecord->fd = m_eventRecorder ? -m_sourceVfd : m_sourceVfd;
    io->AddRef();
    m_ownRecord->owner = io;
    m_ownRecord->path = SharedStringDup(m_recordPath.c_str(), TAVO_HERE);
    m_ownRecord->Unlock();
    // The start goes first, so that a stop sent through the registry from
    // now on finds it queued before itself. The creator's reference becomes
    // the running one.
    io->Schedule(STREAM_IO_EVENT_START, nullptr);
    m_vodServer->ReplaceFileInfo(m_serverRecord, m_ownRecord);
    if (!m_eventRecorder)
        LogPrint(g_accessLog, "Opened file %s for recording", m_recordPath.c_str());
    m_recordOpened = true;
    Schedule(RUNNABLE_EVENT_END, nullptr);
    return true;
}

void CVodOpener::FailRecordOpen()
{
    if (m_recordSink != nullptr) {
        CResult closed = m_recordSink->Notify(1);
        closed.m_buffer.Release();
        if (m_recordSink->DecRef() == 0)
            DeleteMediaContainer(m_recordSink);
        m_recordSink = nullptr;
    }
    CCallbackDispatcher* callbacks = m_vodServer->GetDispatcher();
    if (callbacks != nullptr)
        PostCallback(callbacks, CALLBACK_FILE_STORED, m_sourceVfd, m_recordPath.c_str(), static_cast<int64_t>(0),
                     static_cast<int64_t>(0));
    if (m_recordPath.empty())
        LogPrint(g_errorLog, "Failed to open file for recording");
    else
        LogPrint(g_errorLog, "Failed to open file %s for recording", m_recordPath.c_str());
    // A recording that never began is not left in the file list, where it
    // would refuse the next request for its source.
    m_recordClosed = true;
    m_vodServer->UnregisterFileInfo(m_serverRecord);
    Schedule(RUNNABLE_EVENT_END, nullptr);
}

void CVodOpener::CloseBeforeOpen()
{
    m_recordClosed = true;
    m_vodServer->UnregisterFileInfo(m_serverRecord);
    if (m_recordSink != nullptr && m_recordSink->DecRef() == 0) {
        CResult closed = m_recordSink->Notify(1);
        closed.m_buffer.Release();
        LogPrint(g_accessLog, "Closed file fd:%lld rfd:%lld %s", (long long)m_sourceVfd, (long long)m_sourceRfd,
                 m_recordPath.c_str());
        CCallbackDispatcher* callbacks = m_vodServer->GetDispatcher();
        if (!m_recordPath.empty() && m_sourceVfd != 0 && callbacks != nullptr)
            PostCallback(callbacks, CALLBACK_FILE_STORED, m_sourceVfd, m_recordPath.c_str(), static_cast<int64_t>(0),
                         static_cast<int64_t>(0));
        DeleteMediaContainer(m_recordSink);
    }
    m_recordSink = nullptr;
}

void CVodOpener::ReleaseRecording()
{
    if (m_recordSink != nullptr && m_recordSink->DecRef() == 0)
        DeleteMediaContainer(m_recordSink);
    m_recordSink = nullptr;
    if (m_serverRecord != nullptr)
        m_serverRecord->Release();
    if (m_ownRecord != nullptr)
        m_ownRecord->Release();
    m_serverRecord = nullptr;
    m_ownRecord = nullptr;
}
