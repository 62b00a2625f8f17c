/*
 * Holds one published stream: a single source stream I/O with its container and stream info, and
 * the consumers fed from it (viewers, readers, recorders and muxer stages), kept in role lists.
 * SetSource attaches the source and, for a file playback or push (mode or filePushMode set), an
 * optional intermediate and the one reserved sink. AddSink feeds a sink either straight from the
 * source (or intermediate) or through a CMuxDemux stage, which normal viewers of one container
 * share when the muxer kind is 2. RemoveStreamIO takes an object back out of the lists it joined.
 * Pause, resume and resync events of a reserved-sink stream are stored and forwarded to the
 * source; a resync first drains and resets the chain and waits until each reset is acknowledged.
 * AddSink, Resynchronise, QueueStoredEvent, ScheduleOnRecorders and SetRecordersDelivery run under
 * the lock their callers already hold.
 */
#include "Engine/MediaStream/CMediaStream.h"

#include <cstring>

#include "Engine/API/CSettings.h"
#include "Engine/Linux/FileIO/CFile.h"
#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Prebuffer/CPrebuffer.h"
#include "Engine/MemoryManagement/ServerElements.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/MuxDemux/CMuxDemux.h"
#include "Engine/StreamIO/CStreamIO.h"
#include "Engine/StreamIO/IStreamServer.h"
#include "Library/MediaContainer/CMediaContainer.h"
#include "Library/MediaContainer/ContainerKinds.h"
#include "Library/MediaContentInfo/CStreamInfo.h"

namespace {

// Entries of every list here carry their stream I/O object as the node's data.
CStreamIO* IoOf(SListLink* node)
{
    return static_cast<CStreamIO*>(node->m_data);
}

}  // namespace

// The count starts at 0, so the creator's first AddRef makes it 1; the viewer rule is looked up
// only on the first admission.
CMediaStream::CMediaStream(IStreamServer* server)
    : m_refCount(0),
      m_mode(0),
      m_filePushMode(0),
      m_controlInProgress(0),
      m_transcoderFed(0),
      m_server(server),
      m_source(nullptr),
      m_container(nullptr),
      m_muxerParams(),
      m_reservedStage(nullptr),
      m_reservedMuxer(nullptr),
      m_reservedIntermediate(nullptr),
      m_reservedSink(nullptr),
      m_viewerCount(0),
      m_application(nullptr),
      m_streamName(nullptr),
      m_viewerRuleLooked(false),
      m_viewerRule(nullptr),
      m_streamInfo(nullptr),
      m_allocator(nullptr),
      m_pendingAcks(0),
      m_controlPending(false),
      m_storedKind(EControlEvent::kNone),
      m_vodPosition(0),
      m_vodRecord(nullptr),
      m_vodValue(0)
{
    ListHeadInit(&m_stages);
    ListHeadInit(&m_viewers);
    ListHeadInit(&m_readers);
    ListHeadInit(&m_recorders);
    ListHeadInit(&m_attachments);
    ContainerEventInit(m_storedEvent);
}

CMediaStream::~CMediaStream()
{
    // Drops each reference the stream holds; the container is deleted only when its own count
    // reaches zero.
    SharedBufferRelease(m_application);
    SharedBufferRelease(m_streamName);
    if (m_streamInfo != nullptr)
        m_streamInfo->Release();
    if (m_container != nullptr && m_container->DecRef() == 0)
        DeleteMediaContainer(m_container);
    if (m_allocator != nullptr)
        m_allocator->Release();
    MuxerRelease(m_reservedMuxer);
    ContainerEventDestroy(m_storedEvent);
}

int32_t CMediaStream::AddRef()
{
    // Answers the count after the increment.
    return PalAtomicIncrement(&m_refCount);
}

int32_t CMediaStream::Release()
{
    int32_t count = PalAtomicDecrement(&m_refCount);
    // At zero the object destroys itself, so a caller whose Release answered 0 must not touch it
    // again.
    if (count == 0)
        TrackedDestroy(this, TAVO_HERE);
    return count;
}

void CMediaStream::SetAllocator(CBasicAllocator* allocator)
{
    // The new allocator is referenced before the old one is released, so passing the current
    // allocator again keeps it alive.
    if (allocator != nullptr)
        allocator->AddRef();
    if (m_allocator != nullptr)
        m_allocator->Release();
    m_allocator = allocator;
}

CStreamInfo* CMediaStream::GetStreamInfo()
{
    // The caller gets its own reference and releases it; null before any info is set.
    Lock();
    CStreamInfo* info = m_streamInfo;
    if (info != nullptr)
        info->AddRef();
    Unlock();
    return info;
}

CStreamInfo* CMediaStream::GetStreamInfoLocked()
{
    // Same as GetStreamInfo, which takes the lock itself.
    return GetStreamInfo();
}

void CMediaStream::RefreshStreamInfo()
{
    Lock();
    CStreamInfo* info = nullptr;
    if (m_container != nullptr) {
        m_container->RefreshStreamInfo();
        info = m_container->GetStreamInfo();
    }
    // The container's fresh info replaces the held one and its reference is taken over; when the
    // container gives none, the old info stays.
    if (info != nullptr) {
        if (m_streamInfo != nullptr)
            m_streamInfo->Release();
        m_streamInfo = info;
    }
    Unlock();
}

void CMediaStream::AdoptStreamInfo(CStreamInfo* info)
{
    // The container is given the info too, and the stream keeps a reference of its own, so the
    // caller's reference stays the caller's; null is ignored.
    if (info == nullptr)
        return;
    Lock();
    if (m_container != nullptr)
        m_container->SetStreamInfo(info);
    info->AddRef();
    if (m_streamInfo != nullptr)
        m_streamInfo->Release();
    m_streamInfo = info;
    Unlock();
}

CStreamIO* CMediaStream::GetSource()
{
    Lock();
    CStreamIO* source = m_source;
    // Referenced for the caller, who releases it.
    if (source != nullptr)
        source->AddRef();
    Unlock();
    return source;
}

bool CMediaStream::HasSource()
{
    Lock();
    bool has = m_source != nullptr;
    Unlock();
    return has;
}

int64_t CMediaStream::GetSourceRfd()
{
    Lock();
    // 0 stands for no source.
    int64_t rfd = m_source != nullptr ? m_source->GetRfd() : 0;
    Unlock();
    return rfd;
}

char* CMediaStream::GetSourceAuthData()
{
    Lock();
    // Handed out without any reference of the source being taken.
    char* data = m_source != nullptr ? m_source->GetAuthData() : nullptr;
    Unlock();
    return data;
}

int32_t CMediaStream::GetViewerCount()
{
    Lock();
    int32_t count = m_viewerCount;
    Unlock();
    return count;
}

bool CMediaStream::GetStreamSummary(uint32_t (&words)[6])
{
    // Words are width, height, frame rate, video kbps, an unset word 4 and audio kbps; a video bit
    // rate of 2500000 gives 2500. The info is fetched under the lock and read after it.
    for (uint32_t& word : words)
        word = 0;
    Lock();
    CStreamInfo* table = m_container != nullptr ? m_container->GetStreamInfo() : nullptr;
    // True whenever a container is set, even when it has no info and all words stay zero.
    bool found = m_container != nullptr;
    Unlock();
    IMediaContentInfo* info = table != nullptr ? ContentInfoOf(table) : nullptr;
    if (info != nullptr) {
        words[0] = info->GetVideoWidth();
        words[1] = info->GetVideoHeight();
        words[2] = static_cast<uint32_t>(info->GetVideoFrameRate());
        words[3] = info->GetVideoBitRate() / 1000;
        words[5] = info->GetAudioBitRate() / 1000;
    }
    if (table != nullptr)
        table->Release();
    return found;
}

void CMediaStream::SetVodReadState(int64_t position, void* record, int32_t value)
{
    Lock();
    m_vodPosition = position;
    m_vodRecord = record;
    m_vodValue = value;
    Unlock();
}

void CMediaStream::GetVodReadState(int64_t* position, void** record, int32_t* value)
{
    Lock();
    if (position != nullptr)
        *position = m_vodPosition;
    if (record != nullptr)
        *record = m_vodRecord;
    if (value != nullptr)
        *value = m_vodValue;
    Unlock();
}

bool CMediaStream::SetSource(CStreamIO* source, CStreamIO* intermediate, CStreamIO* sink, const char* application,
                             const char* stream, int32_t mode, int32_t filePushMode)
{
    if (source == nullptr || application == nullptr || stream == nullptr)
        return false;
    // A reserved-sink opening needs a sink when mode is set or the stream was already in file-push
    // mode. A normal opening takes neither sink nor intermediate and is refused on a stream left
    // in file-push mode.
    if (mode != 0 || filePushMode != 0) {
        if ((mode != 0 || m_filePushMode != 0) && sink == nullptr)
            return false;
    } else if (sink != nullptr || intermediate != nullptr || m_filePushMode != 0) {
        return false;
    }
    m_mode = mode;
    m_filePushMode = filePushMode;
    SharedBufferRelease(m_application);
    SharedBufferRelease(m_streamName);
    m_application = SharedStringDup(application, TAVO_HERE);
    m_streamName = SharedStringDup(stream, TAVO_HERE);
    if (m_application == nullptr || m_streamName == nullptr)
        return false;
    // The source's container must have info; that info's reference becomes m_streamInfo.
    CMediaContainer* container = source->GetContainer();
    CStreamInfo* info = container != nullptr ? container->GetStreamInfo() : nullptr;
    if (info == nullptr)
        return false;
    // Referenced before the old container's count drops, so setting the same container again does
    // not delete it.
    container->AddRef();
    if (m_container != nullptr && m_container->DecRef() == 0)
        DeleteMediaContainer(m_container);
    m_container = container;
    if (m_streamInfo != nullptr)
        m_streamInfo->Release();
    m_streamInfo = info;
    if (!source->AttachToStream(this, STREAM_IO_INPUT))
        return false;
    Lock();
    m_source = source;
    // m_isAttached keeps an object in the attachment list only once.
    if (!source->m_isAttached) {
        source->m_isAttached = true;
        ListPushBack(&source->m_attachNode, &m_attachments, source);
    }
    bool ok = true;
    // In a reserved-sink stream the intermediate attaches as a muxer and the sink is added. False
    // from any step is answered after the unlock, with the earlier steps left in place.
    if (mode != 0 || filePushMode != 0) {
        if (intermediate != nullptr) {
            m_reservedIntermediate = intermediate;
            ok = intermediate->AttachToStream(this, STREAM_IO_MUXER);
            if (ok && !intermediate->m_isAttached) {
                intermediate->m_isAttached = true;
                ListPushBack(&intermediate->m_attachNode, &m_attachments, intermediate);
            }
        }
        ok = ok && sink->AttachToStream(this, STREAM_IO_OUTPUT) && AddSink(sink);
    }
    Unlock();
    return ok;
}

CResult CMediaStream::AddSinkLocked(CStreamIO* sink)
{
    CResult result;
    // Failure of AddSink comes back as kFailed.
    Lock();
    if (!AddSink(sink))
        result.InitCode(EResult::kFailed);
    Unlock();
    return result;
}

bool CMediaStream::AddSink(CStreamIO* sink)
{
    // A sink can only be added once a source is set.
    if (sink == nullptr || m_source == nullptr)
        return false;
    const uint32_t containerId = sink->GetContainerId();
    // 0 feeds the sink directly; any other kind puts a muxer stage in front; kind 2 lets normal
    // viewers of the same container id share the stage.
    const uint32_t muxerKind = IsMuxerTypeSupported(containerId);
    const bool normal = m_mode == 0 && m_filePushMode == 0;

    // Viewers of a normal stream pass the stream's viewer rule first.
    if (normal) {
        if (!AdmitSink(containerId, sink->IsSecureConnection() ? 1 : 0, sink->GetTransport(), sink->GetFd())) {
            // A refused sink is scheduled to close here, so the caller only sees false.
            sink->Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
            return false;
        }
    }

    // A sink behind an intermediate gets the intermediate container's info. Each return after this
    // releases info.
    CStreamInfo* info = m_reservedIntermediate != nullptr && m_reservedIntermediate->GetContainer() != nullptr
                            ? m_reservedIntermediate->GetContainer()->GetStreamInfo()
                            : GetStreamInfo();
    if (info == nullptr)
        return false;
    CMuxDemux* newStage = nullptr;
    IMuxer* muxer = nullptr;
    bool ok = true;
    if (muxerKind != 0) {
        CMuxDemux* shared = nullptr;
        if (normal && muxerKind == 2) {
            for (SListLink* node = m_stages.m_first; node != nullptr; node = node->m_next)
                if (IoOf(node)->GetContainerId() == containerId) {
                    shared = static_cast<CMuxDemux*>(IoOf(node));
                    break;
                }
        }
        if (shared != nullptr) {
            // A joining viewer gets its own prebuffer from the shared stage.
            shared->CreatePrebuffer(sink);
            ok = shared->AddConsumer(sink, info);
        } else {
            if (m_container != nullptr)
                m_container->GetMuxerParams(m_muxerParams);
            muxer = m_allocator != nullptr ? CreateMuxer(containerId, *info, *m_allocator, m_muxerParams) : nullptr;
            newStage = muxer != nullptr ? TrackedConstruct<CMuxDemux>(TAVO_HERE, m_server) : nullptr;
            ok = newStage != nullptr;
            if (ok) {
                newStage->Init(muxer, containerId);
                // Flow control for a file playback, and no prebuffer for a file push.
                if (m_mode != 0)
                    newStage->SetFlowControlled(true);
                if (m_filePushMode != 0)
                    newStage->SetNoPrebuffer(true);
                ok = newStage->AttachToStream(this, STREAM_IO_MUXER) && newStage->AddConsumer(sink, info);
                // The chain is source, stage, sink, or source, intermediate, stage, sink; only
                // normal viewers get a prebuffer from the source.
                if (ok && m_reservedIntermediate == nullptr) {
                    if (normal)
                        m_source->CreatePrebuffer(newStage);
                    ok = m_source->AddConsumer(newStage, info);
                } else if (ok) {
                    ok = m_reservedIntermediate->AddConsumer(newStage, info) &&
                         m_source->AddConsumer(m_reservedIntermediate, m_streamInfo);
                }
            }
            if (!ok) {
                // A failed stage is unlinked, detached and released, and the muxer's reference
                // from CreateMuxer is dropped.
                if (newStage != nullptr) {
                    newStage->UnlinkAll();
                    newStage->ReleaseStream();
                    newStage->Release();
                }
                MuxerRelease(muxer);
                info->Release();
                return false;
            }
            MuxerRelease(muxer);  // the stage holds its own reference
            // In a file playback the stage and sink become the reserved pair, with the stream
            // holding its own muxer reference for SetDashVodMuxerInfo. The sink is no viewer, so
            // the viewer count does not change.
            if (m_mode != 0) {
                m_reservedSink = sink;
                m_reservedStage = newStage;
                m_reservedMuxer = muxer;
                muxer->AddRef();
                newStage->m_isAttached = true;
                ListPushBack(&newStage->m_attachNode, &m_attachments, newStage);
                info->Release();
                return true;
            }
        }
    } else {
        // A muxerless sink takes the stream's chunks from the source directly, or through the
        // intermediate when there is one.
        if (m_reservedIntermediate == nullptr) {
            if (normal)
                m_source->CreatePrebuffer(sink);
            ok = m_source->AddConsumer(sink, info);
        } else {
            ok = m_reservedIntermediate->AddConsumer(sink, info) &&
                 m_source->AddConsumer(m_reservedIntermediate, m_streamInfo);
        }
        if (ok && m_mode != 0) {
            m_reservedSink = sink;
            info->Release();
            return true;
        }
    }
    if (!ok) {
        info->Release();
        return false;
    }
    // A file push holds its sink, and any new stage, as the reserved ones rather than as viewers.
    if (m_filePushMode != 0) {
        m_reservedSink = sink;
        if (newStage != nullptr) {
            m_reservedStage = newStage;
            m_reservedMuxer = muxer;
            muxer->AddRef();
            newStage->m_isAttached = true;
            ListPushBack(&newStage->m_attachNode, &m_attachments, newStage);
        }
    } else {
        // A normal sink is counted as a viewer; only a kind-2 stage is listed for sharing, and a
        // recording container's sink also joins the recorders.
        sink->m_streamRole = STREAM_ROLE_VIEWER;
        ListPushBack(&sink->m_roleNode, &m_viewers, sink);
        m_viewerCount++;
        ReportViewers();
        if (newStage != nullptr && muxerKind == 2) {
            newStage->m_streamRole = STREAM_ROLE_MUXER_STAGE;
            ListPushBack(&newStage->m_roleNode, &m_stages, newStage);
        }
        if (ContainerKindOf(containerId).records) {
            sink->m_isRecorder = true;
            ListPushBack(&sink->m_recorderNode, &m_recorders, sink);
        }
        if (newStage != nullptr) {
            newStage->m_isAttached = true;
            ListPushBack(&newStage->m_attachNode, &m_attachments, newStage);
        }
    }
    info->Release();
    return true;
}

void CMediaStream::ReportViewers()
{
    // A transcoder-link source is told the new viewer count each time it changes.
    if (m_source != nullptr && m_source->IsTranscoderLink())
        m_source->MarkTranscoderUsed(m_viewerCount);
}

CResult CMediaStream::AddReader(CStreamIO* reader)
{
    // Readers get a prebuffer and the stream's info, but skip AdmitSink and are not counted as
    // viewers.
    CResult result;
    Lock();
    bool ok = false;
    if (m_source != nullptr && reader != nullptr) {
        m_source->CreatePrebuffer(reader);
        ok = m_source->AddConsumer(reader, m_streamInfo);
        if (ok) {
            reader->m_streamRole = STREAM_ROLE_READER;
            ListPushBack(&reader->m_roleNode, &m_readers, reader);
        }
    }
    Unlock();
    if (!ok)
        result.InitCode(EResult::kFailed);
    return result;
}

void CMediaStream::RemoveReader(CStreamIO* reader)
{
    Lock();
    // Only an object still in the reader role is unlinked, so a second call does nothing.
    if (reader != nullptr && reader->m_streamRole == STREAM_ROLE_READER) {
        ListUnlink(&reader->m_roleNode, &m_readers);
        reader->m_streamRole = STREAM_ROLE_NONE;
    }
    Unlock();
}

CResult CMediaStream::RemoveStreamIO(CStreamIO* io)
{
    CResult result;
    // Null is a no-op; the result is never set to a failure here.
    if (io == nullptr)
        return result;
    Lock();
    if (io->m_isRecorder) {
        ListUnlink(&io->m_recorderNode, &m_recorders);
        io->m_isRecorder = false;
    }
    if (io->m_isAttached) {
        ListUnlink(&io->m_attachNode, &m_attachments);
        io->m_isAttached = false;
    }
    CMediaContainer* container = nullptr;
    // When the source leaves, recorders are told the stream ended, and the source's container
    // reference is taken out.
    if (io == m_source) {
        ScheduleOnRecorders(RUNNABLE_EVENT_END);
        // No source comes back to this record: its viewers would wait for
        // chunks forever. Each writes what it holds and ends.
        if (m_mode == 0 && m_filePushMode == 0) {
            for (SListLink* node = m_viewers.m_first; node != nullptr; node = node->m_next) {
                if (!IoOf(node)->m_isRecorder)
                    IoOf(node)->Schedule(STREAM_IO_EVENT_SOURCE_LEFT, nullptr);
            }
        }
        m_source = nullptr;
        container = m_container;
        m_container = nullptr;
    } else if (m_mode == 0 && m_filePushMode == 0) {
        // In a normal stream the object leaves whichever role list it is in; a leaving viewer
        // lowers the count and is reported.
        if (io->m_streamRole == STREAM_ROLE_VIEWER) {
            ListUnlink(&io->m_roleNode, &m_viewers);
            m_viewerCount--;
            ReportViewers();
        } else if (io->m_streamRole == STREAM_ROLE_MUXER_STAGE) {
            ListUnlink(&io->m_roleNode, &m_stages);
        } else if (io->m_streamRole == STREAM_ROLE_READER) {
            ListUnlink(&io->m_roleNode, &m_readers);
        }
        io->m_streamRole = STREAM_ROLE_NONE;
    } else if (io == m_reservedSink) {
        m_reservedSink = nullptr;
    } else if (io == m_reservedStage) {
        m_reservedStage = nullptr;
        MuxerRelease(m_reservedMuxer);
        m_reservedMuxer = nullptr;
    } else if (io == m_reservedIntermediate) {
        m_reservedIntermediate = nullptr;
    }
    Unlock();
    // The container is released only after the unlock.
    if (container != nullptr && container->DecRef() == 0)
        DeleteMediaContainer(container);
    return result;
}

bool CMediaStream::OnMuxerNoConsumers(CStreamIO* stage)
{
    Lock();
    // Answers whether the stage has no consumers; such a stage leaves the shared list, so AddSink
    // no longer hands it to a new viewer.
    bool none = stage->HasNoConsumers();
    if (none && stage->m_streamRole == STREAM_ROLE_MUXER_STAGE) {
        ListUnlink(&stage->m_roleNode, &m_stages);
        stage->m_streamRole = STREAM_ROLE_NONE;
    }
    Unlock();
    return none;
}

bool CMediaStream::AdmitSink(uint32_t containerId, uint8_t secure, int32_t transport, int64_t fd)
{
    int32_t protocol = IStreamServer::GetProtocolFlag(containerId, transport);
    // The lookup runs once per stream, and a null answer is cached too.
    if (!m_viewerRuleLooked) {
        m_viewerRule = m_server->FindSourceViewersConfig(m_application, m_streamName);
        m_viewerRuleLooked = true;
    }
    const SSourceViewersRule* rule = m_viewerRule;
    // Protocol -1 or no rule admits every sink.
    if (protocol == -1 || rule == nullptr)
        return true;
    const char* application = m_application != nullptr ? m_application : "";
    const char* stream = m_streamName != nullptr ? m_streamName : "";
    // A rule of 1 refuses a plain connection (0).
    if (rule->secureConnection > static_cast<int32_t>(secure)) {
        LogPrint(g_accessLog,
                 "Sink fd:%lld is denied cause stream source requires secure connection, appName: \"%s\", "
                 "streamName: \"%s\"",
                 (long long)fd, application, stream);
        return false;
    }
    // Protocols -1 accepts any protocol.
    if (rule->protocols != -1 && (rule->protocols & protocol) == 0) {
        LogPrint(g_accessLog,
                 "Sink fd:%lld is denied cause its protocol (%d) does not meet protocol restrictions for viewers of "
                 "the stream source, appName: \"%s\", streamName: \"%s\"",
                 (long long)fd, protocol, application, stream);
        return false;
    }
    // A negative maximum means no limit; with maxViewers 2, a third sink is refused while two
    // viewers are counted.
    if (rule->maxViewers < 0 || rule->maxViewers > m_viewerCount)
        return true;
    LogPrint(g_accessLog,
             "Sink fd:%lld is denied cause \"stream source\" has restriction on maximum number of viewers and this "
             "limit is reached currently, appName: \"%s\", streamName: \"%s\"",
             (long long)fd, application, stream);
    return false;
}

void CMediaStream::CloseSource()
{
    Lock();
    // Only schedules the close; the source leaves the lists through RemoveStreamIO.
    if (m_source != nullptr)
        m_source->Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
    Unlock();
}

void CMediaStream::DisconnectSinks()
{
    Lock();
    // Muxer stages are not closed directly.
    for (SListLink* node = m_viewers.m_first; node != nullptr; node = node->m_next)
        IoOf(node)->Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
    for (SListLink* node = m_readers.m_first; node != nullptr; node = node->m_next)
        IoOf(node)->Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
    // The one sink of a file playback or push is held apart from the viewers.
    if (m_reservedSink != nullptr)
        m_reservedSink->Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
    Unlock();
}

void CMediaStream::ScheduleOnRecorders(int eventKind)
{
    for (SListLink* node = m_recorders.m_first; node != nullptr; node = node->m_next)
        IoOf(node)->Schedule(eventKind, nullptr);
}

void CMediaStream::SetRecordersDelivery(bool stop, bool on)
{
    // stop selects StopDelivery, which pause and resume use; otherwise DisableDelivery, which
    // resync uses.
    for (SListLink* node = m_recorders.m_first; node != nullptr; node = node->m_next) {
        if (stop)
            IoOf(node)->StopDelivery(on);
        else
            IoOf(node)->DisableDelivery(on);
    }
}

void CMediaStream::HoldRecorders(bool on)
{
    Lock();
    SetRecordersDelivery(true, on);
    Unlock();
}

void CMediaStream::ResyncRecorders(bool on)
{
    Lock();
    SetRecordersDelivery(false, on);
    Unlock();
}

// ---------------------------------------------------------------- control events

void CMediaStream::QueueStoredEvent()
{
    // A copy is posted, so the stored event stays for FinishControlEvent. Callers make sure a
    // source is set.
    SContainerEvent copy;
    ContainerEventInit(copy);
    copy.kind = m_storedEvent.kind;
    memcpy(copy.values, m_storedEvent.values, sizeof(copy.values));
    m_source->PostContainerEvent(copy);
    ContainerEventDestroy(copy);
    m_source->Schedule(STREAM_IO_EVENT_CONTAINER, nullptr);
}

void CMediaStream::Resynchronise(CStreamIO* caller)
{
    // While a pause is in progress, a resync is forwarded to the source as it is, without
    // draining.
    if (m_controlInProgress != 0) {
        QueueStoredEvent();
        return;
    }
    // Recorders stop taking chunks until FinishControlEvent turns delivery back on.
    SetRecordersDelivery(false, true);
    m_source->DrainInput();
    if (m_reservedIntermediate != nullptr)
        m_reservedIntermediate->DrainInput();
    if (m_reservedStage != nullptr)
        m_reservedStage->DrainInput();
    if (caller != nullptr)
        caller->DrainInput();
    // One acknowledgement is awaited for each reset sent: with a source and a stage present,
    // m_pendingAcks rises by 2.
    CStreamIO* targets[3] = {m_source, m_reservedStage, m_reservedIntermediate};
    for (CStreamIO* target : targets) {
        if (target == nullptr)
            continue;
        m_pendingAcks++;
        target->Schedule(STREAM_IO_EVENT_RESET, nullptr);
    }
}

bool CMediaStream::PostControlEvent(SContainerEvent& event, CStreamIO* caller)
{
    Lock();
    // Control applies only to a reserved-sink stream with its source present.
    if (m_source == nullptr || m_reservedSink == nullptr) {
        Unlock();
        return false;
    }
    // A forward event goes straight to the source and is not stored.
    if (event.kind == KindWord(EControlEvent::kForward)) {
        m_source->PostContainerEvent(event);
        m_source->Schedule(STREAM_IO_EVENT_CONTAINER, nullptr);
        Unlock();
        return true;
    }
    // The new event replaces any stored one.
    ContainerEventDestroy(m_storedEvent);
    ContainerEventInit(m_storedEvent);
    ContainerEventMove(event, m_storedEvent);
    m_storedKind = static_cast<EControlEvent>(m_storedEvent.kind);
    // While a position play is running, the stored event waits for FinishControlEvent.
    if (m_controlPending) {
        // Acted on when the running control finishes.
        Unlock();
        return true;
    }
    switch (m_storedKind) {
    case EControlEvent::kPause:
        // A pause holds the recorders and marks a control in progress before reaching the source.
        SetRecordersDelivery(true, true);
        m_controlInProgress = 1;
        QueueStoredEvent();
        break;
    case EControlEvent::kResume:
        QueueStoredEvent();
        break;
    case EControlEvent::kResync:
        Resynchronise(caller);
        break;
    default:
        break;
    }
    Unlock();
    return true;
}

void CMediaStream::RequestVodPosition(int64_t value)
{
    Lock();
    // Only for a reserved-sink file playback with no control event stored yet.
    if ((m_mode != 0 || m_filePushMode != 0) && m_source != nullptr && m_source->IsFilePlayback() &&
        m_storedKind == EControlEvent::kNone) {
        m_controlPending = true;
        SContainerEvent play;
        ContainerEventInit(play);
        play.kind = KindWord(EPlaybackCommand::kPlay);
        // The 64-bit position is split low word first: 0x100000005 gives values 5 and 1.
        play.values[0] = static_cast<uint32_t>(static_cast<uint64_t>(value));
        play.values[1] = static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32);
        m_source->PostContainerEvent(play);
        ContainerEventDestroy(play);
        m_source->Schedule(STREAM_IO_EVENT_CONTAINER, nullptr);
    }
    Unlock();
}

void CMediaStream::SetDashVodMuxerInfo(const SSegmentRequest& request)
{
    Lock();
    // A negative stream index is ignored.
    if (m_reservedMuxer != nullptr && request.stream >= 0)
        m_reservedMuxer->OnSegmentRequest(request);
    Unlock();
}

void CMediaStream::AckControlEvent()
{
    Lock();
    // Only the last acknowledgement queues the stored event: with 2 pending, the first ack leaves
    // 1 and the second sends it.
    if (m_pendingAcks > 0 && --m_pendingAcks == 0 && m_source != nullptr)
        QueueStoredEvent();
    Unlock();
}

void CMediaStream::FinishControlEvent()
{
    Lock();
    // After a position play, a control event stored meanwhile is carried out as PostControlEvent
    // would have done.
    if (m_controlPending) {
        m_controlPending = false;
        if (m_storedKind != EControlEvent::kNone && m_reservedSink != nullptr && m_source != nullptr) {
            switch (m_storedKind) {
            case EControlEvent::kPause:
                SetRecordersDelivery(true, true);
                m_controlInProgress = 1;
                QueueStoredEvent();
                break;
            case EControlEvent::kResume:
                QueueStoredEvent();
                break;
            case EControlEvent::kResync:
                Resynchronise(nullptr);
                break;
            default:
                break;
            }
        }
    } else if (m_reservedSink != nullptr) {
        // After a control event, the reserved sink is told it is done.
        switch (m_storedKind) {
        case EControlEvent::kPause:
            m_reservedSink->Schedule(STREAM_IO_EVENT_CONTROL_DONE, nullptr);
            break;
        case EControlEvent::kResume:
            // A resume lifts the recorders' hold, clears the control in progress, and runs the
            // sink again.
            SetRecordersDelivery(true, false);
            m_controlInProgress = 0;
            m_reservedSink->Schedule(STREAM_IO_EVENT_CONTROL_DONE, nullptr);
            m_reservedSink->Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
            break;
        case EControlEvent::kResync:
            // A resync turns recorder delivery back on.
            SetRecordersDelivery(false, false);
            m_reservedSink->Schedule(STREAM_IO_EVENT_CONTROL_DONE, nullptr);
            break;
        default:
            break;
        }
    }
    Unlock();
}
