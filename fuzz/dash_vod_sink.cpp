// DASH VOD sink: the input is a first request for open, then steps over a
// fixture file (a corpus clip of the MP4 source, planned for DASH VOD once);
// each step's first byte picks a piece of request bytes for readDemux (its
// size from the byte), the package that the file's source and the DASH VOD
// muxer make for the control event that is out, or an empty chunk that
// hands out the waiting answer. Every answer must be a whole HTTP header
// block with at most its Content-Length behind it, and a control event
// must name a stream and a segment of the list.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/CSmallBlocksAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/ContainerLibs/MMF/ContainerLibrary.h"
#include "Library/MP4/CMP4Source.h"
#include "Library/MPEGDASH/CDASHSinkVod.h"
#include "Library/MPEGDASH/CDASHVodList.h"
#include "Library/MPEGDASH/DashMuxerVod.h"
#include "Library/MediaContentInfo/CStreamInfo.h"
#include "http_answer_check.h"

namespace
{
class CRecords : public IMediaChunkAllocator
{
public:
    SMediaChunk* AllocMediaChunk() override { return new SMediaChunk(); }
    void FreeMediaChunk(SMediaChunk* chunk) override { delete chunk; }
};

struct SWorld
{
    CBasicAllocator* allocator;
    CMP4Source* source;
    CDASHVodList* list;
};

// A clip of the MP4 source's corpus.
std::string FixturePath()
{
    return std::string(TAVO_SOURCE_DIR) + "/fuzz/corpus/mp4_source/h264_bframes_aac.mp4";
}

SWorld& World()
{
    static SWorld* world = nullptr;
    if (world != nullptr)
        return *world;
    static CRecords records;
    SetMediaChunkAllocator(&records);
    CreateSmallBlocksAllocator();
    if (InitContainerLibrary(nullptr) == 0)
        abort();
    // The DASH VOD client's library, as the server installs it.
    DashVodLibraryInit();
    world = new SWorld();
    world->allocator = CBasicAllocator::Create(nullptr);
    world->source = TrackedConstruct<CMP4Source>(TAVO_HERE);
    SMediaContainerSettings settings{};
    settings.dashVodSegmentMinLengthMs = 900;
    settings.dashVodVideoFrameMaxDurationMs = 500;
    world->source->SetSettings(settings);
    world->source->SetAllocators(world->allocator, world->allocator);
    if (world->source->OpenFile(FixturePath().c_str()).m_code != 0 ||
        world->source->PrepareStreams(nullptr, nullptr, CONTAINER_DASH_SINK_VOD).m_code != 0)
        abort();
    world->list = world->source->GetDashVodList();
    if (world->list == nullptr)
        abort();
    return *world;
}

// A readDemux result: the event it carries, checked against the list.
bool TakeEvent(SWorld& w, CResult result, SContainerEvent& out)
{
    SContainerEvent* event = result.Code() == EResult::kCommand ? ContainerCommandResultTake(result) : nullptr;
    if (event == nullptr) {
        CheckHttpAnswer(result);
        return false;
    }
    const SSegmentRequest asked = SegmentRequestOf(*event);
    const uint32_t stream = static_cast<uint32_t>(asked.stream);
    if (event->kind != KindWord(EControlEvent::kForward) || stream >= w.list->GetStreamsNumber() ||
        asked.segment > w.list->GetSegmentsNumber(stream))
        abort();
    out = *event;
    ContainerEventFree(event);
    return true;
}

// The source reads the requested range and the muxer makes its package.
void Produce(SWorld& w, CDashMuxerVod& muxer, CDASHSinkVod& sink, const SContainerEvent& event)
{
    SContainerEvent request;
    ContainerEventInit(request);
    request.kind = KindWord(EContainerEvent::kDashSegment);
    const SSegmentRequest asked = SegmentRequestOf(event);
    SetSegmentRequest(request, SSegmentRequest{0, asked.windowEnd, asked.stream, asked.segment});
    CResult answer = w.source->HandleContainerEvent(request);
    answer.m_buffer.Release();
    if (answer.m_code != 0)
        abort();
    muxer.QueueDashSegment(static_cast<uint32_t>(asked.stream), asked.segment);
    for (uint32_t i = 0; i < 100000; ++i) {
        CResult read = w.source->ReadNextChunk();
        if (read.m_code == 7)
            continue;
        SMediaChunk* chunk = read.m_code == 0 ? MediaChunkResultTake(read) : nullptr;
        read.m_buffer.Release();
        if (chunk == nullptr)
            return;
        const bool marker = chunk->m_kind == MEDIA_CHUNK_END_OF_RANGE;
        CResult muxed;
        muxer.Mux(*chunk, muxed);
        ReleaseMediaChunk(chunk, GetMediaChunkAllocator());
        if (SMediaChunk* out = MediaChunkResultTake(muxed)) {
            CheckHttpAnswer(sink.write(*out));
            ReleaseMediaChunk(out, GetMediaChunkAllocator());
        }
        muxed.m_buffer.Release();
        if (marker)
            return;
    }
}

CBuffer Copy(const uint8_t* data, size_t length)
{
    CBuffer bytes;
    if (length != 0) {
        uint8_t* copy = static_cast<uint8_t*>(TrackedNewArray(length, TAVO_HERE));
        memcpy(copy, data, length);
        bytes.InitArray(copy, static_cast<uint32_t>(length));
    }
    return bytes;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SWorld& w = World();
    const uint8_t* end = data + size;
    const uint8_t* split = static_cast<const uint8_t*>(memmem(data, size, "\r\n\r\n", 4));
    const size_t firstLength = split != nullptr ? static_cast<size_t>(split + 4 - data) : size;
    CDASHSinkVod* sink = TrackedConstruct<CDASHSinkVod>(TAVO_HERE);
    SMediaContainerSettings settings{};
    settings.dashVodSegmentMinLengthMs = 900;
    settings.dashVodBufferingLengthMs = 5000;
    sink->SetSettings(settings);
    sink->SetAllocators(w.allocator, w.allocator);
    CBuffer first = Copy(data, firstLength);
    CResult opened = sink->open(first);
    first.Release();
    const bool running = opened.m_code == 0;
    CheckHttpAnswer(opened);
    SMuxerParams params{};
    params.settings = settings;
    CStreamInfo* info = w.source->GetStreamInfo();
    CDashMuxerVod* muxer = info != nullptr
                               ? static_cast<CDashMuxerVod*>(CreateDashMuxerVod(*info, *w.allocator, params))
                               : nullptr;
    if (muxer == nullptr)
        abort();
    SContainerEvent event;
    bool eventOut = false;
    if (running) {
        CheckHttpAnswer(sink->SetContentInfo(info));
        eventOut = TakeEvent(w, sink->readDemux(CBuffer()), event);
    }
    const uint8_t* p = data + firstLength;
    while (running && p < end) {
        const uint8_t step = *p++;
        if (step % 3 == 0) {
            if (eventOut)
                Produce(w, *muxer, *sink, event);
            eventOut = false;
        } else if (step % 3 == 1) {
            SMediaChunk chunk{};
            chunk.m_kind = MEDIA_CHUNK_FLUSH;
            CheckHttpAnswer(sink->write(chunk));
        } else {
            size_t length = step / 3 + 1;
            if (length > static_cast<size_t>(end - p))
                length = static_cast<size_t>(end - p);
            CBuffer bytes = Copy(p, length);
            p += length;
            SContainerEvent next;
            if (TakeEvent(w, sink->readDemux(bytes), next)) {
                event = next;
                eventOut = true;
            }
            bytes.Release();
        }
    }
    muxer->Release();
    info->Release();
    CResult closed = sink->Notify(0);
    closed.m_buffer.Release();
    TrackedDestroy(sink, TAVO_HERE);
    return 0;
}
