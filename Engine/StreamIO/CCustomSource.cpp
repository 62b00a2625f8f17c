/*
 * A media source fed by the host. The host hands in encoded packets per track; they are wrapped
 * into buffers whose memory goes back through the host's free function, queued per track and
 * merged in timestamp order into a published media stream. Init builds per-track state and a
 * content table. Start registers the source and either completes the open at once or waits, under
 * an open timer, for packets that supply missing codec configurations. SendPacket and merging
 * share the track queues under the packets mutex, and key-frame gates hold back chunks until the
 * first one is delivered.
 */
#include "Engine/StreamIO/CCustomSource.h"

#include <cstring>

#include "Engine/API/CCallbackDispatcher.h"
#include "Engine/API/CSettings.h"
#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/MemoryManagement/Lists/CMediaChunksQueue.h"
#include "Engine/MemoryManagement/ServerElements.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"

namespace {

// The authorisation text of a custom source: the host created it, so it is
// authorised from the start.
const char kCustomSourceAuth[] = "EraazfGsvcazNksaXvu";

const int32_t kVideoH264 = 1;
const int32_t kVideoH265 = 2;
const int32_t kAudioAac = 100;

const char* Text(const char* text)
{
    return text != nullptr ? text : "";
}

bool IsKey(const SMediaChunk& chunk)
{
    return (chunk.m_flags & SMediaChunk::kFlagKeyFrame) != 0;
}

}  // namespace

// Settings start zeroed and are filled only when the server has settings for this stream name. The
// container's result buffer is released because the result is not used.
void ApplyStreamSettings(IStreamServer* server, const char* streamName, CMediaContainer& container)
{
    SMediaContainerSettings settings;
    memset(&settings, 0, sizeof(settings));
    CSettings* s = server->GetStreamSettings(streamName);
    if (s != nullptr)
        FillContainerSettings(*s, &settings);
    CResult set = container.SetSettings(settings);
    set.m_buffer.Release();
}

// ---------------------------------------------------------------- loop allocator

CCustomSource::CLoopAllocatorEx::CLoopAllocatorEx(IStreamServer* server, CustomSourceFreeFunction freeFunction,
                                                 void* user)
    : CBasicAllocator(server != nullptr ? static_cast<IBasicAllocatorPrefixSource*>(server) : &m_noPrefixes),
      m_free(freeFunction), m_user(user), m_copiedBytes(0)
{
}

CCustomSource::CLoopAllocatorEx::~CLoopAllocatorEx() {}

CCustomSource::CLoopAllocatorEx* CCustomSource::CLoopAllocatorEx::Create(IStreamServer* server,
                                                                         CustomSourceFreeFunction freeFunction,
                                                                         void* user)
{
    return TrackedConstruct<CLoopAllocatorEx>(TAVO_HERE, server, freeFunction, user);
}

// The allocator travels through AllocChunkFrom as an integer context. Casting it back lets the
// buffer's release hand the data to GiveBack.
void CCustomSource::CLoopAllocatorEx::FreeThunk(void* data, uintptr_t allocator)
{
    reinterpret_cast<CLoopAllocatorEx*>(allocator)->GiveBack(data);
}

bool CCustomSource::CLoopAllocatorEx::Wrap(void* data, uint32_t size, CBuffer& buffer)
{
    // The chunk buffer's free step is FreeThunk with this allocator as its context, so the data
    // goes back to the host when the buffer is freed.
    return AllocChunkFrom(data, size, &FreeThunk, reinterpret_cast<uintptr_t>(this), buffer) != 0;
}

void CCustomSource::CLoopAllocatorEx::GiveBack(void* data)
{
    // Nothing is handed back when the host gave no free function.
    if (m_free != nullptr && data != nullptr)
        m_free(data, m_user);
}

// ---------------------------------------------------------------- container

CCustomSource::CCustomSourceMediaContainer::CCustomSourceMediaContainer() : m_table(nullptr)
{
    memset(&m_settings, 0, sizeof(m_settings));
    m_settings.sourceKind = 1;
}

CCustomSource::CCustomSourceMediaContainer::~CCustomSourceMediaContainer()
{
    if (m_table != nullptr)
        m_table->Release();
}

CStreamInfo* CCustomSource::CCustomSourceMediaContainer::CreateStreamInfo()
{
    // The table is returned with a new reference for the caller, or null before SetContentInfo.
    if (m_table != nullptr)
        m_table->AddRef();
    return m_table;
}

CResult CCustomSource::CCustomSourceMediaContainer::SetSettings(const SMediaContainerSettings& settings)
{
    // Only the settings part of the muxer parameters is replaced; the source kind set in the
    // constructor stays.
    memcpy(&m_settings.settings, &settings, sizeof(settings));
    return CResult();
}

void CCustomSource::CCustomSourceMediaContainer::GetMuxerParams(SMuxerParams& out)
{
    // The whole block is copied, including the source kind.
    memcpy(&out, &m_settings, sizeof(out));
}

void CCustomSource::CCustomSourceMediaContainer::GetStreamNames(SStreamNames& out)
{
    memset(&out, 0, sizeof(out));
}

CResult CCustomSource::CCustomSourceMediaContainer::SetContentInfo(CStreamInfo* info)
{
    // Only the first table is kept. Later calls change nothing and still succeed.
    if (info != nullptr && m_table == nullptr) {
        info->AddRef();
        m_table = info;
    }
    return CResult();
}

CResult CCustomSource::CCustomSourceMediaContainer::readDemux(CBuffer data)
{
    // Nothing is demuxed because data arrives as packets. The buffer is released and the call
    // refused.
    data.Release();
    return NotSupported();
}

// ---------------------------------------------------------------- life cycle

CCustomSource::CCustomSource(IStreamServer* server)
    : CStreamIO(server),
      m_application(nullptr),
      m_streamName(nullptr),
      m_closing(false),
      m_openCompleted(false),
      m_referenceKey(false),
      m_packetsMutex(nullptr),
      m_closed(false),
      m_loopAllocator(nullptr),
      m_table(nullptr),
      m_trackCount(0),
      m_tracks(nullptr),
      m_streamingStarted(false),
      m_missingConfigs(0),
      m_waitingVideoTracks(0),
      m_referenceTrack(0),
      m_free(nullptr),
      m_user(nullptr),
      m_events(nullptr),
      m_eventsCreated(false),
      m_abandoned(false),
      m_startHandled(false),
      m_mappingAdded(false)
{
    m_packetsMutex = PalMutexCreate(&m_packetsMutexStorage, "CCustomSource::packetsMutex");
    m_openTimer.Init(1, this, 2);
    HevcConfigInit(&m_hevcReader);
    memset(&m_containerSettings, 0, sizeof(m_containerSettings));
    SetGroup(INPUT_GROUP);
    m_direction = STREAM_IO_INPUT;
    SetEventDataFlag(true);
}

CCustomSource::~CCustomSource()
{
    // Queued and pending chunks go first, so their data returns to the host while the loop
    // allocator still exists; the allocator is released further down.
    ReleaseTrackChunks();
    if (m_tracks != nullptr) {
        for (int32_t i = 0; i < m_trackCount; i++)
            TrackedDestroy(m_tracks[i].queue, TAVO_HERE);
        TrackedDeleteArray(m_tracks, TAVO_HERE);
        m_tracks = nullptr;
    }
    m_heldChunk.m_buffer.Release();
    const int64_t fd = GetVirtualFd();
    // The close is reported only when m_reportClose is set and a descriptor was assigned. Abandon
    // clears m_reportClose, so a source dropped before its start reports nothing.
    if (m_reportClose && fd > 0) {
        SCloseReason reason = GetCloseReason();
        SCallbackStreamInfo info = {reason.reason, reason.methodName, reason.errorCode, reason.additionalErrorCode,
                                    reason.description};
        if (m_callbacks != nullptr)
            PostCallback(m_callbacks, CALLBACK_STREAM_CLOSE, fd, &info);
        LogPrint(g_accessLog, "Custom source disconnected fd:%lld, appName: \"%s\", streamName: \"%s\"", (long long)fd,
                 Text(m_application), Text(m_streamName));
        LogCloseReason(fd, 0);
    }
    if (m_loopAllocator != nullptr)
        m_loopAllocator->Release();
    if (m_table != nullptr)
        m_table->Release();
    if (m_eventsCreated)
        PalEventGroupDelete(m_events);
    SharedBufferRelease(m_application);
    SharedBufferRelease(m_streamName);
    ParameterSetsRecordFree(&m_hevcReader);
    PalMutexDelete(m_packetsMutex);
}

bool CCustomSource::AddTrack(const SCustomSourceTrack& descriptor, SCustomSourceTrackState& state)
{
    state.codec = descriptor.codec;
    const bool hasConfig = descriptor.config != nullptr && descriptor.configLength != 0;
    if (descriptor.kind == CUSTOM_TRACK_VIDEO) {
        state.mediaType = MEDIA_TYPE_VIDEO;
        SContentH264Stream h264;
        SContentH265Stream h265;
        memset(&h264, 0, sizeof(h264));
        memset(&h265, 0, sizeof(h265));
        // The description lives in the H.264 or H.265 variant so that the codec's profile fields
        // can be filled. Any other codec uses the H.264 variant for the common fields only.
        SContentVideoStream& video = descriptor.codec == kVideoH264   ? static_cast<SContentVideoStream&>(h264)
                                     : descriptor.codec == kVideoH265 ? static_cast<SContentVideoStream&>(h265)
                                                                      : static_cast<SContentVideoStream&>(h264);
        video.mediaType = MEDIA_TYPE_VIDEO;
        video.codec = static_cast<uint32_t>(descriptor.codec);
        video.bitRate = descriptor.bitRate > 0 ? static_cast<uint32_t>(descriptor.bitRate) : 0;
        video.width = static_cast<uint32_t>(descriptor.widthOrSampleRate);
        video.height = static_cast<uint32_t>(descriptor.heightOrChannels);
        video.frameRate = descriptor.frameRate > 0 ? descriptor.frameRate : 0.0f;
        if (hasConfig && descriptor.codec == kVideoH264) {
            SCustomAvcProfile profile;
            // A supplied configuration that cannot be parsed fails this track, and with it Init.
            if (!CustomAvcProfileFromRecord(descriptor.config, descriptor.configLength, profile))
                return false;
            h264.profile = profile.profile;
            h264.compatibility = profile.compatibility;
            h264.level = profile.level;
        } else if (hasConfig && descriptor.codec == kVideoH265) {
            SCustomHevcProfile profile;
            if (!CustomHevcProfileFromRecord(descriptor.config, descriptor.configLength, profile))
                return false;
            h265.values[0] = profile.profile;
            h265.values[1] = profile.level;
            h265.values[2] = profile.compatibility;
            h265.values[3] = profile.constraintsLow;
            h265.values[4] = profile.constraintsHigh;
        }
        if (hasConfig && descriptor.codec != 3) {
            video.extradata = const_cast<uint8_t*>(descriptor.config);
            video.extradataSize = descriptor.configLength;
        }
        if (!m_table->AddStream(video, true))
            return false;
        const bool keyed = descriptor.codec == kVideoH264 || descriptor.codec == kVideoH265;
        // A keyed track with a configuration sets needsKey, so after a queue refusal it drops
        // packets until the next key frame.
        if (hasConfig && keyed) {
            state.needsKey = true;
        } else if (keyed) {
            state.configMissing = true;
            state.stripAdts = true;
            m_missingConfigs++;
        }
        // Nothing of a keyed video track passes before its first key frame:
        // a track whose configuration is built from the stream may lose that
        // key frame while another track's configuration is still missing.
        if (keyed) {
            state.waitingFirstKey = true;
            m_waitingVideoTracks++;
        }
        return true;
    }
    state.mediaType = MEDIA_TYPE_AUDIO;
    SContentAudioStream audio;
    memset(&audio, 0, sizeof(audio));
    audio.mediaType = MEDIA_TYPE_AUDIO;
    // Audio codec numbers are shifted so that kAudioAac maps to 1. Codec 100 gives 1 and 101 gives
    // 2.
    audio.codec = static_cast<uint32_t>(descriptor.codec - kAudioAac + 1);
    audio.bitRate = descriptor.bitRate > 0 ? static_cast<uint32_t>(descriptor.bitRate) : 0;
    audio.sampleRate = static_cast<uint32_t>(descriptor.widthOrSampleRate);
    audio.channels = static_cast<uint32_t>(descriptor.heightOrChannels);
    audio.sampleSize = descriptor.codec == 102 ? 8 : 16;
    if (hasConfig && descriptor.codec == kAudioAac) {
        audio.extradata = const_cast<uint8_t*>(descriptor.config);
        audio.extradataSize = descriptor.configLength;
    }
    if (!m_table->AddStream(audio, true))
        return false;
    // AAC without a configuration takes it from an ADTS header, and from then on the headers are
    // stripped from its packets.
    if (descriptor.codec == kAudioAac && !hasConfig) {
        state.configMissing = true;
        state.stripAdts = true;
        m_missingConfigs++;
    }
    return true;
}

bool CCustomSource::Init(int64_t virtualFd, SServerStreamInfo* info, const SCustomSourceParams* params)
{
    // Fails when no tracks are given. On any failure below, the members already created are left
    // for the destructor.
    if (params == nullptr || params->trackCount <= 0 || params->tracks == nullptr)
        return false;
    // The event group carries the started bit that WaitStarted waits on.
    m_events = PalEventGroupCreate(&m_eventsStorage, "CCustomSourceEvents");
    m_eventsCreated = m_events != nullptr;
    if (!m_eventsCreated)
        return false;
    Bind(nullptr, nullptr, info, 0);
    m_trackCount = params->trackCount;
    // Precondition: referenceTrack must be a valid track index, because Start and HandleChunk
    // index m_tracks with it.
    m_referenceTrack = params->referenceTrack;
    m_free = params->freeFunction;
    m_user = params->user;
    SetVirtualFd(virtualFd);

    char* auth = SharedStringDup(kCustomSourceAuth, TAVO_HERE);
    SetAuthData(auth);
    // The local reference is dropped right after SetAuthData. The null check comes below, together
    // with the two name duplicates.
    SharedBufferRelease(auth);
    m_application = SharedStringDup(params->application, TAVO_HERE);
    m_streamName = SharedStringDup(params->stream, TAVO_HERE);
    if (auth == nullptr || m_application == nullptr || m_streamName == nullptr)
        return false;

    m_loopAllocator = CLoopAllocatorEx::Create(m_server, m_free, m_user);
    if (m_loopAllocator == nullptr)
        return false;
    const size_t bytes = sizeof(SCustomSourceTrackState) * static_cast<size_t>(m_trackCount);
    m_tracks = static_cast<SCustomSourceTrackState*>(TrackedNewArrayNothrow(bytes, TAVO_HERE));
    if (m_tracks == nullptr) {
        m_trackCount = 0;
        return false;
    }
    // Zeroing gives every track null queue and pending pointers and clears all flags, which
    // AddTrack and the close path rely on.
    memset(m_tracks, 0, bytes);
    CSettings* settings = m_server->GetConfig();
    // Each queue is bounded by the configured ordering-queue length; a missing or non-positive
    // setting passes 0.
    const int32_t limit = settings != nullptr ? settings->customSourceOrderingQueueMaxLengthMs : 0;
    for (int32_t i = 0; i < m_trackCount; i++) {
        m_tracks[i].queue = TrackedConstruct<CMediaChunksQueue>(TAVO_HERE, static_cast<uint32_t>(limit > 0 ? limit : 0),
                                                                false);
        if (m_tracks[i].queue == nullptr)
            return false;
    }
    m_table = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
    if (m_table == nullptr)
        return false;
    for (int32_t i = 0; i < m_trackCount; i++)
        if (!AddTrack(params->tracks[i], m_tracks[i]))
            return false;
    return true;
}

const SCustomSourceTrackState* CCustomSource::GetTrack(int32_t index) const
{
    // Null for any index outside 0..m_trackCount-1.
    return index >= 0 && index < m_trackCount ? &m_tracks[index] : nullptr;
}

bool CCustomSource::IsPublished()
{
    return IsOpenCompleted();
}

bool CCustomSource::IsOpenCompleted()
{
    // Read under m_lock because CompleteOpen writes it under the same lock.
    PalMutexLock(m_lock, PAL_WAIT_FOREVER);
    bool done = m_openCompleted;
    PalMutexUnlock(m_lock);
    return done;
}

// ---------------------------------------------------------------- start and open

bool CCustomSource::WaitStarted(uint32_t timeoutMs)
{
    if (!m_eventsCreated)
        return false;
    uint32_t bits = 0;
    // True when the started bit is set within timeoutMs. Start sets it at its end whatever the
    // outcome, and Close sets it too, so a failure also releases the waiter.
    return PalEventGroupWaitBits(m_events, kStartedBit, PAL_EVENT_WAIT_ANY, &bits, timeoutMs) == 0;
}

bool CCustomSource::Abandon()
{
    // Decided under m_lock against Start: whichever takes the lock first wins. If Start already
    // ran, Abandon fails and the source lives on. Otherwise a close is scheduled without a close
    // report, and a Start that still arrives closes at once.
    PalMutexLock(m_lock, PAL_WAIT_FOREVER);
    const bool handled = m_startHandled;
    m_abandoned = !handled;
    PalMutexUnlock(m_lock);
    if (handled)
        return false;
    m_reportClose = false;
    SetCloseReason(STREAM_IO_REASON_OPEN_TIMEOUT);
    Schedule(RUNNABLE_EVENT_CLOSE, nullptr);
    return true;
}

void CCustomSource::ArmOpenTimer()
{
    CSettings* settings = m_server->GetConfig();
    const int32_t timeout = settings != nullptr ? settings->inactiveTimeoutMs : 0;
    // Without a positive inactivity timeout no open timer is armed, so a source missing
    // configurations waits with no deadline.
    if (timeout <= 0)
        return;
    SEventData data = {};
    // The word marks this as the open timer for OnTimer.
    data.m_words[0] = kOpenTimerWord;
    m_server->AddTimer(GetMonotonicTimeMs() + static_cast<uint64_t>(timeout), m_openTimer, &data);
}

void CCustomSource::Start()
{
    PalMutexLock(m_lock, PAL_WAIT_FOREVER);
    const bool abandoned = m_abandoned;
    m_startHandled = true;
    PalMutexUnlock(m_lock);
    if (abandoned) {
        Close();
        return;
    }
    CountSocket();
    // The mapping lets the server find this source by its descriptor. If adding it fails, the
    // source ends.
    if (!m_server->AddCustomSourceMapping(GetVirtualFd(), this)) {
        LogPrint(g_errorLog, "Custom source fd:%lld, failed to register stream in server custom sources list",
                 (long long)GetVirtualFd());
        FailOpen(__LINE__);
    } else {
        m_mappingAdded = true;
        if (m_missingConfigs > 0) {
            ArmOpenTimer();
        } else {
            // With every configuration present the open completes now. The reference track must
            // deliver a key frame first only if it is a keyed video track.
            m_referenceKey = m_tracks[m_referenceTrack].waitingFirstKey;
            CompleteOpen();
        }
    }
    // Reached on every path, so a WaitStarted caller is always released.
    PalEventGroupSetBits(m_events, kStartedBit);
}

void CCustomSource::FailOpen(int line)
{
    // Records the failing line as the close reason and schedules an end event. m_closing makes
    // OnEvent ignore everything but that end.
    SetProcessingErrorCloseReason(TavoRelativeSourcePath(__FILE__), line);
    m_closing = true;
    Schedule(RUNNABLE_EVENT_END, nullptr);
}

bool CCustomSource::CompleteOpen()
{
    // Cancels the open timer; StartTimers at the end arms the regular timers.
    CancelTimers();
    CCustomSourceMediaContainer* container = TrackedConstruct<CCustomSourceMediaContainer>(TAVO_HERE);
    if (container == nullptr) {
        FailOpen(__LINE__);
        return false;
    }
    // The local reference keeps the container alive while it is set up and bound.
    container->AddRef();
    container->SetContentInfo(m_table);
    ApplyStreamSettings(m_server, m_streamName, *container);
    Bind(nullptr, container, m_serverStreamInfo, 0);
    if (container->DecRef() == 0)  // the source holds its own reference now
        DeleteMediaContainer(container);

    CMediaStream* stream = TrackedConstruct<CMediaStream>(TAVO_HERE, m_server);
    if (stream == nullptr) {
        FailOpen(__LINE__);
        return false;
    }
    stream->AddRef();
    stream->SetAllocator(m_loopAllocator);
    // If the stream cannot take this source, it is released and the open fails.
    if (!stream->SetSource(this, nullptr, nullptr, m_application, m_streamName, 0, 0)) {
        stream->Release();
        FailOpen(__LINE__);
        return false;
    }
    char* application = nullptr;
    char* streamName = nullptr;
    // Stores the stream in the server record. The names handed back are not needed and are dropped
    // at once.
    StoreStreamInRecord(application, streamName);
    SharedBufferRelease(application);
    SharedBufferRelease(streamName);
    // Set before the publish callback is posted, so IsPublished is already true when the host
    // hears of the stream.
    PalMutexLock(m_lock, PAL_WAIT_FOREVER);
    m_openCompleted = true;
    PalMutexUnlock(m_lock);
    SCallbackPublishRecord summary;
    memset(&summary, 0, sizeof(summary));
    stream->GetStreamSummary(summary.words);
    STrackList* tracks = BuildTrackList();
    if (tracks == nullptr) {
        stream->Release();
        FailOpen(__LINE__);
        return false;
    }
    const int64_t fd = GetVirtualFd();
    LogPrint(g_accessLog, "Custom source opened fd:%lld, appName: \"%s\", streamName: \"%s\"", (long long)fd,
             Text(m_application), Text(m_streamName));
    // The track list goes to the callback; without callbacks it is freed here.
    if (m_callbacks != nullptr)
        PostCallback(m_callbacks, CALLBACK_PUBLISH, fd, (const char*)m_application, (const char*)m_streamName,
                     &summary, (void*)tracks);
    else
        TrackedDeleteArray(tracks, TAVO_HERE);
    stream->Release();
    StartTimers();
    return true;
}

// ---------------------------------------------------------------- intake

bool CCustomSource::IsAdtsWithoutPayload(const SCustomSourceTrackState& track, const void* data, uint32_t size)
{
    // Only audio tracks whose ADTS headers are stripped are checked.
    return track.stripAdts && track.mediaType == MEDIA_TYPE_AUDIO &&
           CustomAdtsWithoutPayload(static_cast<const uint8_t*>(data), size);
}

void CCustomSource::SendPacket(const SCustomSourcePacket* packet)
{
    if (packet == nullptr)
        return;
    // data is taken before locking so it can still be given back after the mutex is released.
    void* data = packet->data;
    SMediaChunk* drop = nullptr;
    bool giveBack = false;
    bool queued = false;
    bool headerOnly = false;
    PalMutexLock(m_packetsMutex, PAL_WAIT_FOREVER);
    // A closed source, an out-of-range track, a non-positive length or null data refuses the
    // packet. The data then goes back through m_free after the mutex is released.
    if (m_closed || packet->track < 0 || packet->track >= m_trackCount || packet->length <= 0 || data == nullptr) {
        giveBack = true;
    } else if (IsAdtsWithoutPayload(m_tracks[packet->track], data, static_cast<uint32_t>(packet->length))) {
        // Its header would be stripped and an empty frame delivered.
        giveBack = true;
        headerOnly = true;
    } else {
        CBuffer buffer;
        // Once wrapped, the data belongs to the buffer, so later failures release the buffer or
        // chunk instead of calling m_free.
        if (!m_loopAllocator->Wrap(data, static_cast<uint32_t>(packet->length), buffer)) {
            giveBack = true;
        } else {
            SMediaChunk* chunk = m_server->AllocMediaChunk();
            if (chunk == nullptr) {
                PalMutexUnlock(m_packetsMutex);
                buffer.Release();  // gives the data back
                return;
            }
            SCustomSourceTrackState& track = m_tracks[packet->track];
            chunk->m_timestampMs = packet->presentationMs;
            chunk->m_decodeTimeMs = packet->decodeMs;
            // Only bit 0 of the packet flags is used; it marks a key frame.
            chunk->m_flags = (packet->flags & 1) != 0 ? SMediaChunk::kFlagKeyFrame : 0;
            chunk->m_trackIndex = static_cast<uint32_t>(packet->track);
            chunk->m_word = static_cast<uint32_t>(packet->spare[0]);
            chunk->m_value = packet->spare[1];
            chunk->m_timeOffsetMs = 0;
            chunk->m_buffer = buffer;
            chunk->m_mediaType = track.mediaType;
            chunk->m_kind = track.mediaType == MEDIA_TYPE_VIDEO   ? MEDIA_CHUNK_VIDEO
                            : track.mediaType == MEDIA_TYPE_AUDIO ? MEDIA_CHUNK_AUDIO
                                                                  : MEDIA_CHUNK_FLUSH;
            // After a queue refusal, a needsKey track drops everything up to the next key frame.
            // Example: the queue refuses a delta frame, then delta, delta and key arrive; both
            // deltas are dropped and the key clears waitForKey.
            if (track.waitForKey && !IsKey(*chunk)) {
                drop = chunk;
            } else {
                track.waitForKey = false;
                if (track.queue->Push(chunk) == CMediaChunksQueue::kQueued) {
                    queued = true;
                } else {
                    drop = chunk;
                    if (track.needsKey)
                        track.waitForKey = true;
                }
            }
        }
    }
    PalMutexUnlock(m_packetsMutex);
    if (headerOnly)
        LogPrint(g_errorLog, "Custom source fd:%lld, ADTS packet of %d bytes without payload on track %d refused",
                 (long long)m_virtualFd, (int)packet->length, (int)packet->track);
    if (giveBack && m_free != nullptr && data != nullptr)
        m_free(data, m_user);
    // Dropped chunks are released after the mutex, since the release can reach the host's free
    // function.
    if (drop != nullptr)
        ReleaseChunk(drop);
    // A queued packet wakes the source to merge.
    if (queued)
        Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
}

// ---------------------------------------------------------------- merge and delivery

CResult CCustomSource::MergeAndDeliver()
{
    CResult answer;
    // A chunk held from a stalled delivery goes first. If delivery still refuses it, nothing else
    // is merged in this run.
    if (MediaChunkResultPeek(m_heldChunk) != nullptr) {
        if (DeliverChunk(m_heldChunk) == -1)
            return answer;
        m_heldChunk.m_buffer.Release();
    }
    // At most GetLiveReadCycles chunks are handled per run, and at least one.
    const int32_t cycles = m_server->GetLiveReadCycles() > 0 ? m_server->GetLiveReadCycles() : 1;
    for (int32_t cycle = 0; cycle < cycles; cycle++) {
        SMediaChunk* chunk = nullptr;
        PalMutexLock(m_packetsMutex, PAL_WAIT_FOREVER);
        // A chunk is taken only when every track has one pending, so the earliest timestamp across
        // tracks is known. A single empty track stalls the merge until it receives a packet.
        bool ready = !m_closed;
        for (int32_t i = 0; ready && i < m_trackCount; i++) {
            SCustomSourceTrackState& track = m_tracks[i];
            if (track.pending == nullptr)
                track.pending = track.queue->Pop();
            if (track.pending == nullptr)
                ready = false;
        }
        if (ready) {
            int32_t first = 0;
            // Ties go to the lower track index, because only a strictly earlier timestamp replaces
            // first. Example: pending times 40, 33, 33 pick track 1.
            for (int32_t i = 1; i < m_trackCount; i++)
                if (m_tracks[i].pending->m_timestampMs < m_tracks[first].pending->m_timestampMs)
                    first = i;
            chunk = m_tracks[first].pending;
            m_tracks[first].pending = nullptr;
        }
        PalMutexUnlock(m_packetsMutex);
        if (chunk == nullptr)
            break;
        // False means delivery is held or the open failed, so the run stops here.
        if (!HandleChunk(chunk))
            return answer;
        // Using up the cycle budget reschedules the source and reports pending, so the rest is
        // merged on the next run.
        if (cycle + 1 == cycles) {
            Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
            // Metrics are updated only after the open, when no configuration is missing.
            if (m_missingConfigs == 0)
                UpdateMetrics();
            answer.InitCode(EResult::kPending);
            return answer;
        }
    }
    if (m_missingConfigs == 0)
        UpdateMetrics();
    return answer;
}

bool CCustomSource::BuildConfig(SCustomSourceTrackState& track, uint32_t index, const SMediaChunk& chunk,
                                const uint8_t* original, uint32_t originalSize)
{
    // The track index doubles as the table's stream index, since Init adds one table stream per
    // track in order.
    SContentStream* stream = m_table->GetStream(index);
    if (stream == nullptr)
        return false;
    uint8_t* record = nullptr;
    uint32_t size = 0;
    if (track.codec == kAudioAac) {
        uint8_t config[2];
        // For AAC, the two-byte configuration comes from the ADTS header of the unstripped packet,
        // which is why original and originalSize are passed in.
        if (!CustomAacConfigFromAdts(original, originalSize, config))
            return false;
        record = static_cast<uint8_t*>(TrackedNewArrayNothrow(sizeof(config), TAVO_HERE));
        if (record == nullptr)
            return false;
        memcpy(record, config, sizeof(config));
        size = sizeof(config);
    } else if (track.codec == kVideoH264) {
        SCustomAvcProfile profile;
        // H.264 and H.265 build the record from the key frame's data and update the table's
        // profile fields from it.
        if (!CustomBuildAvcConfig(chunk.m_buffer.m_cursor, chunk.m_buffer.m_size, &record, &size, profile))
            return false;
        SContentH264Stream* h264 = static_cast<SContentH264Stream*>(stream);
        h264->profile = profile.profile;
        h264->compatibility = profile.compatibility;
        h264->level = profile.level;
    } else if (track.codec == kVideoH265) {
        SCustomHevcProfile profile;
        if (!CustomBuildHevcConfig(chunk.m_buffer.m_cursor, chunk.m_buffer.m_size, m_hevcReader, &record, &size,
                                   profile))
            return false;
        SContentH265Stream* h265 = static_cast<SContentH265Stream*>(stream);
        h265->values[0] = profile.profile;
        h265->values[1] = profile.level;
        h265->values[2] = profile.compatibility;
        h265->values[3] = profile.constraintsLow;
        h265->values[4] = profile.constraintsHigh;
    } else {
        return false;
    }
    // A previously built configuration is freed before the new record replaces it.
    if (stream->extradata != nullptr)
        TrackedDeleteArray(stream->extradata, TAVO_HERE);
    stream->extradata = record;
    stream->extradataSize = size;
    return true;
}

bool CCustomSource::PassesKeyGates(const SMediaChunk& chunk)
{
    // Once the first chunk has been delivered, or when nothing waits for a key frame, every chunk
    // passes.
    if (m_streamingStarted || (m_waitingVideoTracks == 0 && !m_referenceKey))
        return true;
    const uint32_t index = chunk.m_trackIndex;
    SCustomSourceTrackState& track = m_tracks[index];
    // The reference track's key frame must come first, and until then chunks of every track are
    // dropped. Example: audio at 0 ms, a video delta at 10 ms and a video key at 20 ms on the
    // reference track: the first two are dropped and the key opens the stream.
    if (m_referenceKey) {
        if (static_cast<int32_t>(index) != m_referenceTrack || !IsKey(chunk))
            return false;
        m_referenceKey = false;
    }
    // Each keyed video track also drops chunks until its own first key frame.
    if (track.waitingFirstKey) {
        if (!IsKey(chunk))
            return false;
        track.waitingFirstKey = false;
        m_waitingVideoTracks--;
    }
    return true;
}

bool CCustomSource::HandleChunk(SMediaChunk* chunk)
{
    const uint32_t index = chunk->m_trackIndex;
    SCustomSourceTrackState& track = m_tracks[index];
    // Activity and read counters include chunks that are dropped below.
    m_activityBytes += chunk->m_buffer.m_size;
    m_readBytes += chunk->m_buffer.m_size;
    // The unstripped start and size are kept for BuildConfig, because the ADTS header may be
    // consumed next.
    const uint8_t* original = chunk->m_buffer.m_cursor;
    const uint32_t originalSize = chunk->m_buffer.m_size;
    if (chunk->m_kind == MEDIA_CHUNK_AUDIO && track.stripAdts) {
        // A header length of 0 means no header was found, so nothing is stripped.
        const uint32_t header = CustomAdtsHeaderLength(original, originalSize);
        if (header != 0)
            chunk->m_buffer.Consume(header);
    }
    if (m_missingConfigs > 0) {
        // Audio chunks or key frames of a track still missing its configuration try to build it.
        // Until every track has one, all chunks are dropped.
        if (track.configMissing && (chunk->m_kind == MEDIA_CHUNK_AUDIO || IsKey(*chunk)) &&
            BuildConfig(track, index, *chunk, original, originalSize)) {
            track.configMissing = false;
            m_missingConfigs--;
        }
        if (m_missingConfigs > 0) {
            ReleaseChunk(chunk);
            return true;
        }
        // A close begun meanwhile keeps the open from completing.
        if (m_closing) {
            ReleaseChunk(chunk);
            return false;
        }
        // Set as in Start: the reference track waits for a key frame only if it is a keyed video
        // track.
        m_referenceKey = m_tracks[m_referenceTrack].waitingFirstKey;
        if (!CompleteOpen()) {
            ReleaseChunk(chunk);
            return false;
        }
    }
    if (!PassesKeyGates(*chunk)) {
        ReleaseChunk(chunk);
        return true;
    }
    // From now on PassesKeyGates lets every chunk through.
    m_streamingStarted = true;
    m_timeline.PlaceAndLog(*chunk, GetFd());
    CResult result;
    MediaChunkResultInit(result, 0, chunk);
    if (DeliverChunk(result) == -1) {
        // Delivery is stopped: the chunk waits, and so does merging, until
        // delivery resumes and wakes the source.
        m_heldChunk = result;
        return false;
    }
    // After a successful delivery, the local result's buffer reference is dropped.
    result.m_buffer.Release();
    return true;
}

// ---------------------------------------------------------------- timers

void CCustomSource::StartTimers()
{
    // Until every configuration is present, only the open timer runs.
    if (m_missingConfigs > 0) {
        ArmOpenTimer();
        return;
    }
    CStreamIO::StartTimers();
}

void CCustomSource::OnTimer(const SEventData* data, bool& closing)
{
    if (data == nullptr)
        return;
    // While configurations are missing, the open timer ends the source and any other timer event
    // is ignored.
    if (m_missingConfigs > 0) {
        if (data->m_words[0] != kOpenTimerWord)
            return;
        LogPrint(g_errorLog, "Custom source fd:%lld, no codec configuration within the open time",
                 (long long)GetVirtualFd());
        SetCloseReason(STREAM_IO_REASON_OPEN_TIMEOUT);
        Schedule(RUNNABLE_EVENT_END, nullptr);
        closing = true;
        return;
    }
    // After the open, the open-timer word only triggers a metrics update.
    if (data->m_words[0] == kOpenTimerWord) {
        UpdateMetrics();
        return;
    }
    CStreamIO::OnTimer(data, closing);
}

void CCustomSource::CancelTimers()
{
    // The open timer is cancelled together with the base timers.
    m_server->CancelTimer(m_openTimer);
    CStreamIO::CancelTimers();
}

// ---------------------------------------------------------------- close

void CCustomSource::ReleaseTrackChunks()
{
    if (m_tracks == nullptr)
        return;
    SListHead chunks;
    ListHeadInit(&chunks);
    PalMutexLock(m_packetsMutex, PAL_WAIT_FOREVER);
    // Setting m_closed under the mutex makes SendPacket give packets back and MergeAndDeliver stop
    // taking chunks from now on.
    m_closed = true;
    for (int32_t i = 0; i < m_trackCount; i++) {
        SCustomSourceTrackState& track = m_tracks[i];
        // Each track's pending chunk is collected first, then everything left in its queue.
        if (track.pending != nullptr) {
            ListPushBack(&track.pending->m_link, &chunks, track.pending);
            track.pending = nullptr;
        }
        while (SMediaChunk* chunk = track.queue != nullptr ? track.queue->Pop() : nullptr)
            ListPushBack(&chunk->m_link, &chunks, chunk);
    }
    PalMutexUnlock(m_packetsMutex);
    // The host's free function runs outside the packets mutex.
    while (SListLink* link = chunks.m_first) {
        SMediaChunk* chunk = static_cast<SMediaChunk*>(link->m_data);
        ListUnlink(link, &chunks);
        ReleaseChunk(chunk);
    }
}

void CCustomSource::Close()
{
    // Steps already run make a repeated close a no-op.
    if (m_closeStepsDone)
        return;
    m_closing = true;
    // Releases any WaitStarted caller, even when Start never ran.
    if (m_eventsCreated)
        PalEventGroupSetBits(m_events, kStartedBit);
    ReleaseTrackChunks();
    m_heldChunk.m_buffer.Release();
    // The mapping is removed only if Start added it, and only once.
    if (m_mappingAdded) {
        m_server->RemoveCustomSourceMapping(GetVirtualFd());
        m_mappingAdded = false;
    }
    RunCloseSteps();
}

CResult CCustomSource::OnEvent(int eventKind, const SEventData* data)
{
    CResult result;
    if (m_closeStepsDone)
        return result;
    // Once closing, only the end event is handled, so a scheduled end still closes while starts,
    // reads and timers are ignored.
    if (m_closing && eventKind != RUNNABLE_EVENT_END)
        return result;
    switch (eventKind) {
    case STREAM_IO_EVENT_START:
        Start();
        break;
    case RUNNABLE_EVENT_READABLE:
    case RUNNABLE_EVENT_WRITABLE:
    case RUNNABLE_EVENT_RUN_AGAIN:
        // Readable, writable and rerun events all just merge and deliver.
        return MergeAndDeliver();
    case RUNNABLE_EVENT_CLOSE:
    case RUNNABLE_EVENT_END:
        Close();
        break;
    case STREAM_IO_EVENT_TIMER:
        // A timer event that reports closing marks the source as closing, so later events are
        // dropped.
        if (HandleTimerEvent(data))
            m_closing = true;
        break;
    default:
        break;
    }
    return result;
}
