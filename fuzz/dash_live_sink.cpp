// Live DASH sink: the input is a first request for open, then steps; each
// step's first byte picks a piece of request bytes for readDemux (its size
// from the byte), a fixture segment of video and audio for write, or an
// empty chunk that hands out the waiting answer. Every answer must be a
// whole HTTP header block with at most its Content-Length behind it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/CSmallBlocksAllocator.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/MPEGDASH/CDASHSinkLive.h"
#include "Library/MPEGDASH/DashDataThreads.h"
#include "Library/MPEGDASH/DashMuxer.h"
#include "Library/MPEGDASH/SegmentPackage.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"
#include "http_answer_check.h"

namespace
{
// Time moves only when the target adds to now, so a run can be repeated exactly. Wall time starts
// from a fixed base in milliseconds and monotonic time from 1000000.
class CFixedClock : public IDashLiveClock
{
public:
    uint64_t WallMs() override { return 1700000000000ull + now; }
    uint64_t MonotonicMs() override { return 1000000 + now; }
    uint64_t now = 0;
};

// Built once by World and shared by every input: the data threads, the allocator and the stream
// table, which holds one 320x240 H.264 stream and one 44100 Hz AAC stream.
struct SWorld
{
    CMMFDataThreadsObjectImlp* threads;
    CBasicAllocator* allocator;
    CMediaContentInfoSource* table;
};

// Creates a block on the thread, writes the bytes, commits it and drops its own reference,
// returning the block's id. A failing NewBlock aborts.
uint32_t Block(SWorld& w, MMF::CMMFDataThreadObject* thread, const char* bytes, uint32_t size)
{
    MMF::CMMFBlockObject* block = nullptr;
    uint32_t id = 0;
    if (thread->NewBlock(&block, &id) != 0)
        abort();
    block->Write(bytes, size);
    thread->CommitBlock(block);
    block->Release();
    (void)w;
    return id;
}

// Builds a segment package of size bytes taken from the static buffer. With inHead set, the head
// block holds them. Otherwise the head stays empty and a second block, chained to it by id, holds
// them. Sizes stay within the 4096-byte buffer: the largest step that builds a segment is 252,
// which gives 1 + 252 * 7 = 1765.
SegmentPackage* Package(SWorld& w, uint32_t size, bool inHead)
{
    static char bytes[4096];
    MMF::CMMFDataThreadObject* thread = nullptr;
    if (w.threads->CreateDataThread(MMF::kMMFBlockReserve, &thread) != 0)
        abort();
    const uint32_t head = Block(w, thread, bytes, inHead ? size : 0);
    if (!inHead)
        MMF::MMFSetNextBlockId(w.threads->GetBlockData(head), Block(w, thread, bytes, size));
    SegmentPackage* package = w.threads->TakePackage(head);
    thread->Release();
    return package;
}

SWorld& World()
{
    static SWorld* world = nullptr;
    if (world != nullptr)
        return *world;
    CreateSmallBlocksAllocator();
    world = new SWorld();
    world->threads = CMMFDataThreadsObjectImlp::Create();
    world->allocator = CBasicAllocator::Create(nullptr);
    world->table = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
    SContentH264Stream video{};
    video.mediaType = MEDIA_TYPE_VIDEO;
    video.codec = VIDEO_CODEC_H264;
    video.width = 320;
    video.height = 240;
    world->table->AddStream(video, true);
    SContentAudioStream audio{};
    audio.mediaType = MEDIA_TYPE_AUDIO;
    audio.codec = AUDIO_CODEC_AAC;
    audio.sampleRate = 44100;
    world->table->AddStream(audio, true);
    // Stream headers for two streams, 600 bytes for video and 40 for audio, attached to the table
    // in slot 0.
    CMpegDashStreamsHeaders* headers = CMpegDashStreamsHeaders::Create(2);
    headers->Allocate();
    headers->Set(0, Package(*world, 600, true));
    headers->Set(1, Package(*world, 40, true));
    world->table->SetAttachedObject(0, headers);
    headers->Release();
    return *world;
}

// Releases the whole package list starting at the video package, so the audio package linked
// behind it is freed with it.
void FreeList(void* data, uintptr_t)
{
    SegmentPackageListRelease(static_cast<SegmentPackage*>(data));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SWorld& w = World();
    const uint8_t* end = data + size;
    // The first request runs up to and including the first blank line, "\r\n\r\n". Without one,
    // the whole input is the first request and no steps follow.
    const uint8_t* split = static_cast<const uint8_t*>(memmem(data, size, "\r\n\r\n", 4));
    const size_t firstLength = split != nullptr ? static_cast<size_t>(split + 4 - data) : size;
    CFixedClock clock;
    CDASHSinkLive* sink = TrackedConstruct<CDASHSinkLive>(TAVO_HERE);
    sink->SetClock(&clock);
    sink->SetAllocators(w.allocator, w.allocator);
    sink->SetContentInfo(w.table);
    CBuffer first;
    // An empty first request leaves the buffer unset.
    if (firstLength != 0) {
        uint8_t* copy = static_cast<uint8_t*>(TrackedNewArray(firstLength, TAVO_HERE));
        memcpy(copy, data, firstLength);
        first.InitArray(copy, static_cast<uint32_t>(firstLength));
    }
    CheckHttpAnswer(sink->open(first));
    first.Release();
    SMediaContainerSettings settings;
    memset(&settings, 0, sizeof(settings));
    settings.dashShiftBufferLengthMs = 4000;
    // The low bit of the last input byte selects simple muxing.
    settings.dashLiveSimpleMux = size > 0 ? data[size - 1] & 1 : 0;
    settings.dashLiveSegmentMaxLengthMs = 1000;
    sink->SetSettings(settings);
    const uint8_t* p = data + firstLength;
    int64_t time = 0;
    while (p < end) {
        const uint8_t step = *p++;
        // step % 4 picks the action: 0 writes a segment pair, 1 writes a flush chunk, and 2 or 3
        // pass the next step / 4 + 1 bytes to readDemux, cut to what remains. For example, step 10
        // gives 10 % 4 = 2 and 3 bytes.
        if (step % 4 == 0) {
            // For example, step 8 gives a 57-byte video package and a 9-byte audio package. Both
            // start at the same time and last 1000 ms, and the clock moves on by 8 * 20 = 160 ms.
            SegmentPackage* video = Package(w, 1 + step * 7, false);
            SegmentPackage* audio = Package(w, 1 + step, false);
            video->streamIndex = 0;
            audio->streamIndex = 1;
            video->start = audio->start = time;
            video->duration = audio->duration = 1000;
            video->next = audio;
            audio->next = nullptr;
            time += 1000;
            clock.now += step * 20;
            SMediaChunk chunk{};
            chunk.m_kind = kDashSegmentChunkKind;
            chunk.m_trackIndex = static_cast<uint32_t>(-1);
            // The chunk's buffer holds the video package, the head of the list, and frees the list
            // through FreeList.
            chunk.m_buffer.InitExternal(video, sizeof(SegmentPackage), &FreeList, 0);
            CheckHttpAnswer(sink->write(chunk));
        } else if (step % 4 == 1) {
            SMediaChunk chunk{};
            chunk.m_kind = MEDIA_CHUNK_FLUSH;
            CheckHttpAnswer(sink->write(chunk));
        } else {
            size_t length = step / 4 + 1;
            if (length > static_cast<size_t>(end - p))
                length = static_cast<size_t>(end - p);
            CBuffer bytes;
            if (length != 0) {
                uint8_t* copy = static_cast<uint8_t*>(TrackedNewArray(length, TAVO_HERE));
                memcpy(copy, p, length);
                bytes.InitArray(copy, static_cast<uint32_t>(length));
            }
            p += length;
            CheckHttpAnswer(sink->readDemux(bytes));
            bytes.Release();
        }
    }
    // The final Notify must also give a well-formed answer before the sink is destroyed.
    CheckHttpAnswer(sink->Notify(0));
    TrackedDestroy(sink, TAVO_HERE);
    return 0;
}
