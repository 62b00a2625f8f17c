/*
 * Turns the engine's timed media chunks into live DASH segments. Initialize maps each supported
 * stream to a served slot, opens that stream's writer, stores its initialization segment in the
 * headers object and picks the largest video as the reference. Mux rebases times to the first
 * accepted chunk and drops chunks that go back in time. It holds non-reference chunks until a
 * chunk of another time or the reference's chunk arrives, and starts a new period at a video key
 * frame with new configuration once a new description has come. Output then joins the package
 * chains of the leading finished segment records into one output chunk.
 */
#include "Library/MPEGDASH/DashMuxer.h"

#include <cstring>
#include <new>

#include "Engine/EngineBaseClasses/CAllocator.h"
#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Composers/BaseMediaSegmentComposer.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaWriterInterfaceObject.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Params/BaseMediaParams.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"
#include "Library/MPEGDASH/DashDataThreads.h"
#include "Library/MPEGDASH/DashMuxerRecords.h"
#include "Library/MPEGDASH/DashWriterSetup.h"
#include "Library/MPEGDASH/SegmentPackage.h"

using MMF::IsoBaseMediaObjects::CBaseMediaWriterInterfaceObject;

namespace
{
bool IsDashStreamSupported(IMediaContentInfo& content, uint32_t index)
{
    const SContentStream* stream = content.GetStream(index);
    // Only H.264 or H.265 video and AAC audio that carry extradata are served; other streams get
    // no slot.
    if (stream == nullptr || stream->extradata == nullptr || stream->extradataSize == 0)
        return false;
    if (stream->mediaType == MEDIA_TYPE_VIDEO)
        return stream->codec == VIDEO_CODEC_H264 || stream->codec == VIDEO_CODEC_H265;
    return stream->mediaType == MEDIA_TYPE_AUDIO && stream->codec == AUDIO_CODEC_AAC;
}
} // namespace

CDashMuxer::CDashMuxer()
    : m_streams(nullptr), m_servedCount(0), m_reference(-1), m_gopSegments(false),
      m_simple(false), m_simpleGopFragments(false), m_current(nullptr), m_started(false), m_firstTime(0),
      m_lastTime(0), m_lastForced(false), m_lastSplit(0), m_gridStarted(false), m_gridEnd(0), m_first(nullptr),
      m_last(nullptr), m_free(nullptr), m_segmentCount(0), m_failed(false), m_nextInfo(nullptr), m_period(1)
{
    // -1 marks a stream index with no served slot; GetSlot also returns -1 for indexes past the
    // table.
    for (int32_t& slot : m_map)
        slot = -1;
}

CDashMuxer::~CDashMuxer()
{
    // m_streams is null when Initialize stopped before allocating it. Each slot owns its writer
    // and the buffer of its held chunk.
    for (uint32_t i = 0; m_streams != nullptr && i < m_servedCount; ++i) {
        SStream& s = m_streams[i];
        if (s.writer != nullptr)
            MMF_DELETE(s.writer);
        if (s.held)
            s.heldChunk.m_buffer.Release();
    }
    if (m_streams != nullptr)
        TrackedDeleteArray(m_streams, TAVO_HERE);
    // Records still listed own their package chain and a period reference; records on the free
    // list are only deleted.
    while (m_first != nullptr) {
        SSegment* next = m_first->next;
        SegmentPackageListRelease(m_first->packagesFirst);
        if (m_first->period != nullptr)
            m_first->period->Release();
        TrackedDelete(m_first, TAVO_HERE);
        m_first = next;
    }
    while (m_free != nullptr) {
        SSegment* next = m_free->next;
        TrackedDelete(m_free, TAVO_HERE);
        m_free = next;
    }
    // This is the reference taken in OnStreamDescription and not yet used by BeginPeriod.
    if (m_nextInfo != nullptr)
        m_nextInfo->Release();
}

int32_t CDashMuxer::GetSlot(uint32_t streamIndex) const
{
    return streamIndex < MEDIA_CONTENT_INFO_MAX_STREAMS ? m_map[streamIndex] : -1;
}

// ------------------------------------------------------------------ initialisation

bool CDashMuxer::ValidateParameters()
{
    SMediaContainerSettings& s = m_params.settings;
    // Simple mode needs only a maximum length. Without a GOP count, the minimum must be at least 1
    // and the maximum either 0 or above the minimum, so min 2000 with max 2000 fails. With a GOP
    // count, nothing is checked here.
    if (s.dashLiveSimpleMux > 0)
        return s.dashLiveSegmentMaxLengthMs > 0;
    if (s.dashLiveGopsPerSegment < 1)
        return s.dashLiveSegmentMinLengthMs >= 1 &&
               (s.dashLiveSegmentMaxLengthMs == 0 || s.dashLiveSegmentMaxLengthMs > s.dashLiveSegmentMinLengthMs);
    return true;
}

bool CDashMuxer::Initialize(CStreamInfo& info, CBasicAllocator& allocator, const SMuxerParams& params)
{
    HoldInputs(info, allocator, params);
    if (!ValidateParameters())
        return false;
    IMediaContentInfo* table = HoldContent(info);
    if (m_content == nullptr)
        return false;
    const uint32_t count = m_content->GetStreamsNumber();
    // Bounding count also bounds every index used in m_map.
    if (count == 0 || count > MEDIA_CONTENT_INFO_MAX_STREAMS)
        return false;
    for (uint32_t i = 0; i < count; ++i)
        if (IsDashStreamSupported(*m_content, i))
            m_map[i] = static_cast<int32_t>(m_servedCount++);
    if (m_servedCount == 0)
        return false;
    m_simple = m_params.settings.dashLiveSimpleMux > 0;
    const bool created = CreateWriterSet(count);
    m_streams = static_cast<SStream*>(TrackedNewArrayNothrow(m_servedCount * sizeof(SStream), TAVO_HERE));
    if (!created || m_streams == nullptr)
        return false;
    // The array is raw memory, so zeroing it gives every SStream field a value of 0, false or null
    // before OpenWriters fills it in.
    std::memset(static_cast<void*>(m_streams), 0, m_servedCount * sizeof(SStream));
    if (!OpenWriters(*m_content))
        return false;
    // The sink takes the initialization segments from the stream table; the
    // muxer keeps its reference for the periods that may follow.
    if (!AttachHeaders(table))
        return false;
    // Runs after OpenWriters, which sets each slot's media type that ChooseReference reads.
    ChooseReference(*m_content);
    SMediaContainerSettings& s = m_params.settings;
    if (!m_simple) {
        if (m_reference < 0) {
            // Audio only: segments are cut by time.
            s.dashLiveSegmentMaxLengthMs = s.dashLiveSegmentMinLengthMs;
            if (s.dashLiveSegmentMaxLengthMs == 0)
                return false;
        } else if (s.dashLiveGopsPerSegment > 0) {
            m_gopSegments = true;
        }
    } else if (m_reference >= 0) {
        // Simple mode with video uses GOP-based fragments when either GOP setting is above 0.
        m_simpleGopFragments = s.dashLiveGopsPerFragment > 0 || s.dashLiveGopsPerSamplesRun > 0;
    }
    return true;
}

bool CDashMuxer::OpenWriters(IMediaContentInfo& content)
{
    for (uint32_t i = 0; i < MEDIA_CONTENT_INFO_MAX_STREAMS; ++i) {
        if (m_map[i] < 0)
            continue;
        SStream& s = m_streams[m_map[i]];
        const SContentStream* stream = content.GetStream(i);
        s.index = i;
        s.mediaType = stream->mediaType;
        s.codec = stream->codec;
        s.nextFragment = -1;
        s.nextRun = -1;
        if (s.mediaType == MEDIA_TYPE_VIDEO) {
            const uint32_t configured = m_params.settings.dashLiveVideoFrameMaxDurationMs;
            // A setting of 0 gives video a maximum sample length of 1000 ms.
            s.maxSampleMs = configured < 1 ? 1000 : configured;
        } else {
            const SContentAudioStream* audio = content.GetAudioStream(i);
            // Three frames of 1024 samples; a rate of 0 would divide by zero.
            s.maxSampleMs = audio != nullptr && audio->sampleRate != 0 ? 3072000 / audio->sampleRate : 1000;
            if (s.maxSampleMs == 0)
                s.maxSampleMs = 1;
        }
        // In simple mode the value is capped at half the maximum segment length; a maximum of 2000
        // allows at most 1000.
        if (m_simple && s.maxSampleMs > m_params.settings.dashLiveSegmentMaxLengthMs / 2)
            s.maxSampleMs = m_params.settings.dashLiveSegmentMaxLengthMs / 2;
        if (!OpenWriter(s, content))
            return false;
    }
    return true;
}

bool CDashMuxer::OpenWriter(SStream& s, IMediaContentInfo& content)
{
    SegmentPackage* header = nullptr;
    if (!OpenDashStreamWriter(content, s.index, *m_threads, s.writer, header))
        return false;
    header->streamIndex = static_cast<int32_t>(s.index);
    if (m_headers->Set(s.index, header))
        return true;
    // The headers object did not take the header, so its reference is dropped here.
    SegmentPackageRelease(header);
    return false;
}

void CDashMuxer::ChooseReference(IMediaContentInfo& content)
{
    uint64_t largest = 0;
    for (uint32_t slot = 0; slot < m_servedCount; ++slot) {
        SStream& s = m_streams[slot];
        if (s.mediaType != MEDIA_TYPE_VIDEO)
            continue;
        const SContentVideoStream* video = content.GetVideoStream(s.index);
        const uint64_t area = static_cast<uint64_t>(video->width) * video->height;
        // The first video is chosen even with area 0, because m_reference starts at -1; on equal
        // areas the earlier slot stays, since the test is strict.
        if (m_reference < 0 || area > largest) {
            m_reference = static_cast<int32_t>(slot);
            largest = area;
        }
    }
    if (m_simple)
        return;
    // Outside simple mode, audio and the reference follow the reference's cuts; every other video
    // stream has segments of its own, which CutForPeriod cuts one by one.
    for (uint32_t slot = 0; slot < m_servedCount; ++slot)
        m_streams[slot].followsReference =
            m_streams[slot].mediaType == MEDIA_TYPE_AUDIO || static_cast<int32_t>(slot) == m_reference;
}

// ------------------------------------------------------------------ Mux

void CDashMuxer::Hold(SStream& s, SMediaChunk& chunk)
{
    // A second hold on the same stream releases the earlier bytes without writing them.
    if (s.held)
        s.heldChunk.m_buffer.Release();
    s.heldChunk = chunk;
    // The bytes change hands: the stage's release of the input leaves them.
    chunk.m_buffer = CBuffer();
    s.held = true;
}

void CDashMuxer::WriteHeld(int32_t exceptSlot)
{
    for (uint32_t slot = 0; slot < m_servedCount; ++slot) {
        SStream& s = m_streams[slot];
        if (!s.held || static_cast<int32_t>(slot) == exceptSlot)
            continue;
        s.held = false;
        // Once the muxer has failed, held bytes are only released.
        if (!m_failed)
            WriteChunk(s, s.heldChunk);
        s.heldChunk.m_buffer.Release();
    }
}

void CDashMuxer::Accept(SMediaChunk& chunk, SStream& s)
{
    const int32_t slot = static_cast<int32_t>(&s - m_streams);
    const int64_t time = chunk.m_decodeTimeMs;
    bool heldAny = false;
    int64_t heldTime = 0;
    // All held chunks share one time, because Accept writes them out before holding a chunk of
    // another time; the last one's time stands for all.
    for (uint32_t i = 0; i < m_servedCount; ++i)
        if (m_streams[i].held) {
            heldAny = true;
            heldTime = m_streams[i].heldChunk.m_decodeTimeMs;
        }
    if (slot == m_reference) {
        // At the same time the reference's chunk is written before the held ones; when the times
        // differ, the older held chunks go first.
        if (heldAny && heldTime == time) {
            WriteChunk(s, chunk);
            WriteHeld(-1);
            return;
        }
        WriteHeld(-1);
        WriteChunk(s, chunk);
        return;
    }
    // A non-reference chunk of a new time first flushes the held ones, then waits in its own slot.
    if (heldAny && heldTime != time)
        WriteHeld(-1);
    Hold(s, chunk);
}

// ------------------------------------------------------------------ periods

void CDashMuxer::OnStreamDescription(CStreamInfo& info)
{
    // The reference is added before the old one is released, so passing the same info again keeps
    // it alive.
    info.AddRef();
    if (m_nextInfo != nullptr)
        m_nextInfo->Release();
    m_nextInfo = &info;
}

bool CDashMuxer::IsNewPeriod(const SMediaChunk& chunk, const SStream& s) const
{
    const uint32_t flags = SMediaChunk::kFlagKeyFrame | SMediaChunk::kFlagNewConfig;
    // A muxer made from the new description already describes the frame.
    return (chunk.m_flags & flags) == flags && s.mediaType == MEDIA_TYPE_VIDEO && m_nextInfo != nullptr &&
           m_nextInfo != m_info;
}

// Every stream's segment ends at time: the segments before it are the old
// period's, those from it on the new one's. In simple mode the grid starts
// again at time, a short slot before it keeping every stream's numbers on
// the old grid.
void CDashMuxer::CutForPeriod(int64_t time)
{
    if (m_simple) {
        ApplySimpleGrid(time);
        if (m_current != nullptr && m_current->start < time) {
            // Every stream has the short slot, also one without a sample in
            // it: players count it in the old period.
            JoinCurrentAll();
            m_current->end = time;
            const int64_t start = m_current->start;
            Cut(m_current, time, false);
            for (uint32_t slot = 0; slot < m_servedCount && !m_failed; ++slot) {
                SStream& s = m_streams[slot];
                // A stream with a pending split and no sample since the short slot began is split
                // with no chunk.
                if (s.splitPending && (!s.hasLast || s.lastTime < start))
                    SplitSegment(s, nullptr, 0, 0);
            }
        } else if (m_current == nullptr && m_gridStarted && time > m_gridEnd) {
            for (uint32_t slot = 0; slot < m_servedCount && !m_failed; ++slot)
                if (m_streams[slot].splitPending)
                    SplitSegment(m_streams[slot], nullptr, 0, 0);
            if (!m_failed)
                FillGridSlot(m_gridEnd, time);
        }
        if (m_current == nullptr) {
            m_gridStarted = true;
            m_gridEnd = time;
        }
    } else {
        // Only segments that began before time are cut; a segment starting exactly at time already
        // belongs to the new period.
        if (m_current != nullptr && m_current->start < time)
            Cut(m_current, time, false);
        for (uint32_t slot = 0; slot < m_servedCount; ++slot) {
            SStream& s = m_streams[slot];
            if (!s.followsReference && s.segment != nullptr && s.segment->open && s.segment->start < time)
                Cut(s.segment, time, false);
        }
        m_lastForced = false;
    }
}

// The first key frame of stream s's new configuration: the new period's
// headers object holds s's new initialization segment and the other
// streams' own; s's writer is opened anew. A description the muxer cannot
// serve leaves the current period going on.
void CDashMuxer::BeginPeriod(SStream& s, SMediaChunk& chunk)
{
    CStreamInfo* info = m_nextInfo;
    m_nextInfo = nullptr;
    IMediaContentInfo* table = dynamic_cast<IMediaContentInfo*>(info);
    IMediaContentInfo* content = table != nullptr ? table->QueryInterface(1) : nullptr;
    const uint32_t count = m_content->GetStreamsNumber();
    const SContentStream* described = content != nullptr ? content->GetStream(s.index) : nullptr;
    CMpegDashStreamsHeaders* headers = nullptr;
    // The new description is used only when its stream count matches and stream s stays supported
    // with the same media type and codec; otherwise the period goes on and the info is released
    // below.
    if (content != nullptr && content->GetStreamsNumber() == count && IsDashStreamSupported(*content, s.index) &&
        described->mediaType == s.mediaType && described->codec == s.codec) {
        headers = CMpegDashStreamsHeaders::Create(count);
        if (headers != nullptr && !headers->Allocate()) {
            headers->Release();
            headers = nullptr;
        }
    }
    if (headers == nullptr) {
        info->Release();
        return;
    }
    const int64_t time = chunk.m_decodeTimeMs;
    // Chunks held from before the key frame end the old period.
    for (uint32_t slot = 0; slot < m_servedCount; ++slot)
        if (m_streams[slot].held && m_streams[slot].heldChunk.m_decodeTimeMs != time) {
            WriteHeld(-1);
            break;
        }
    if (!m_failed)
        CutForPeriod(time);
    if (!m_failed && s.splitPending)
        SplitSegment(s, &chunk, time, chunk.m_timestampMs);
    // The other streams keep their current initialization segments, each with a reference added
    // for the new headers object; s's slot is filled after its writer reopens.
    for (uint32_t slot = 0; slot < m_servedCount; ++slot) {
        SStream& other = m_streams[slot];
        SegmentPackage* header = m_headers->Get(other.index);
        if (&other == &s || header == nullptr)
            continue;
        SegmentPackageAddRef(header);
        headers->Set(other.index, header);
    }
    if (s.writer != nullptr)
        MMF_DELETE(s.writer);
    s.writer = nullptr;
    s.hasLast = false;
    SegmentPackage* header = nullptr;
    // On failure the new headers object and the info are released, the muxer fails, and m_headers
    // stays the old period's.
    if (m_failed || !OpenDashStreamWriter(*content, s.index, *m_threads, s.writer, header)) {
        headers->Release();
        info->Release();
        Fail();
        return;
    }
    header->streamIndex = static_cast<int32_t>(s.index);
    headers->Set(s.index, header);
    // The period number rises only here, on success, so the first new period is 2, which matches
    // "_p2" names.
    headers->SetPeriod(++m_period, time, content);
    // Records of the old period keep their own references through segment->period, so releasing
    // m_headers here does not free it while they need it.
    m_headers->Release();
    m_headers = headers;
    // Records still open begin at the period or after it: they are its.
    for (uint32_t slot = 0; slot <= m_servedCount; ++slot) {
        SSegment* segment = slot < m_servedCount ? m_streams[slot].segment : m_current;
        if (segment == nullptr || !segment->open || segment->period == m_headers)
            continue;
        if (segment->period != nullptr)
            segment->period->Release();
        m_headers->AddRef();
        segment->period = m_headers;
    }
    info->Release();
}

void CDashMuxer::EndOfStream()
{
    WriteHeld(-1);
    if (m_failed)
        return;
    // Each stream's remaining segment is cut at that stream's last time.
    for (uint32_t slot = 0; slot < m_servedCount; ++slot)
        if (m_streams[slot].segment != nullptr)
            Cut(m_streams[slot].segment, m_streams[slot].lastTime, false);
    for (uint32_t slot = 0; slot < m_servedCount && !m_failed; ++slot)
        if (m_streams[slot].splitPending)
            SplitSegment(m_streams[slot], nullptr, 0, 0);
}

void CDashMuxer::Output(CResult& result)
{
    SegmentPackage* first = nullptr;
    SegmentPackage* last = nullptr;
    int64_t start = 0;
    int64_t end = 0;
    uint64_t size = 0;
    bool any = false;
    // Only a leading run of closed records with no users leaves; an open or used record stops the
    // loop even when later ones are done, so output keeps segment order.
    while (m_first != nullptr && !m_first->open && m_first->users == 0) {
        SSegment* segment = m_first;
        m_first = segment->next;
        if (m_first == nullptr)
            m_last = nullptr;
        --m_segmentCount;
        if (!any)
            start = segment->start;
        any = true;
        end = segment->latestEnd;
        size += segment->size;
        if (segment->packagesFirst != nullptr) {
            // The segments' package chains are joined through next in segment order.
            if (last != nullptr)
                last->next = segment->packagesFirst;
            else
                first = segment->packagesFirst;
            last = segment->packagesLast;
        }
        FreeSegment(segment);
    }
    // Records without packages are freed but produce no chunk.
    if (!any || first == nullptr)
        return;
    SMediaChunk* chunk = AllocMediaChunkRecord();
    if (chunk == nullptr) {
        SegmentPackageListRelease(first);
        Fail();
        result.InitCode(EResult::kFailed);
        return;
    }
    chunk->m_kind = kDashSegmentChunkKind;
    chunk->m_trackIndex = 0xFFFFFFFFu;
    chunk->m_decodeTimeMs = start;
    chunk->m_timestampMs = start;
    chunk->m_durationMs = end > start ? end - start : 0;
    // Sizes above 4294967295 are passed on as 0xFFFFFFFF.
    if (!SegmentPackageListToBuffer(first, static_cast<uint32_t>(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size),
                                    chunk->m_buffer)) {
        SegmentPackageListRelease(first);
        ReleaseMediaChunk(chunk, GetMediaChunkAllocator());
        Fail();
        result.InitCode(EResult::kFailed);
        return;
    }
    MediaChunkResultInit(result, 0, chunk);
}

bool CDashMuxer::Mux(SMediaChunk& chunk, CResult& result)
{
    result.InitCode(m_failed ? 1 : 2);
    if (m_failed) {
        chunk.m_buffer.Release();
        return false;
    }
    if (chunk.m_kind == MEDIA_CHUNK_END_OF_RANGE) {
        EndOfStream();
    } else if ((chunk.m_kind == MEDIA_CHUNK_VIDEO || chunk.m_kind == MEDIA_CHUNK_AUDIO) &&
               GetSlot(chunk.m_trackIndex) >= 0) {
        SStream& s = m_streams[GetSlot(chunk.m_trackIndex)];
        const bool key = (chunk.m_flags & SMediaChunk::kFlagKeyFrame) != 0;
        const int32_t slot = static_cast<int32_t>(&s - m_streams);
        bool accepted = true;
        if (!m_started) {
            // Before the start, with a reference, only the reference's key frame starts the
            // stream; with no video, any served chunk does.
            accepted = m_reference < 0 || (slot == m_reference && key);
            if (accepted) {
                m_started = true;
                m_firstTime = chunk.m_decodeTimeMs;
                m_lastTime = chunk.m_decodeTimeMs;
            }
        } else if (chunk.m_decodeTimeMs < m_lastTime) {
            // A chunk earlier than the last accepted one is dropped; an equal time passes.
            accepted = false;
        }
        if (accepted) {
            m_lastTime = chunk.m_decodeTimeMs;
            // Times are rebased to the first accepted chunk: with a first time of 5000, a decode
            // time of 5040 becomes 40, and timestamps at or below 5000 become 0.
            chunk.m_decodeTimeMs -= m_firstTime;
            chunk.m_timestampMs = chunk.m_timestampMs > m_firstTime ? chunk.m_timestampMs - m_firstTime : 0;
            if (!s.started) {
                const bool video = s.mediaType == MEDIA_TYPE_VIDEO;
                // In simple mode video starts at its first key frame and audio at once; otherwise
                // streams that follow the reference start at once, and other videos wait for a key
                // frame.
                if (m_simple)
                    s.started = !video || key;
                else
                    s.started = s.followsReference || key;
            }
            if (s.started && IsNewPeriod(chunk, s))
                BeginPeriod(s, chunk);
            if (s.started && !m_failed)
                Accept(chunk, s);
        }
    }
    // The input buffer is released on every path; held chunks already had their bytes moved out in
    // Hold.
    chunk.m_buffer.Release();
    if (m_failed) {
        result.InitCode(EResult::kFailed);
        return false;
    }
    Output(result);
    // Output may have set a failure code, which makes Mux return false.
    return result.Code() != EResult::kFailed;
}

// ------------------------------------------------------------------ creation

IMuxer* CreateDashMuxer(CStreamInfo& info, CBasicAllocator& allocator, const SMuxerParams& params)
{
    return CreateInitializedDashMuxer<CDashMuxer>(info, allocator, params);
}

void DashMuxerLibraryInit()
{
    // Registers the muxer factory for the live DASH sink container.
    SetMuxerCreator(CONTAINER_DASH_SINK_LIVE, CreateDashMuxerForContainer<CDashMuxer>);
}
