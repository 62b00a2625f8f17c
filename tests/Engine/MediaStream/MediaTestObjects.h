// Test-only objects of the media path: a container with a stream table of
// one video and one audio track, a muxer that passes chunks through, a source
// whose chunks the test delivers itself, and sinks that record what reaches
// them. The fake container and muxer are installed through the factory
// hooks and removed again by CMediaTestHooks.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Lists/CMediaChunksQueue.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/MuxDemux/CMuxDemux.h"
#include "Engine/StreamIO/IStreamServer.h"
#include "Engine/StreamIO/CStreamIO.h"
#include "Library/MediaContainer/CMediaContainer.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"

// Fake container: its stream table is the fixed one built below, and write is the only data path
// that acts, recording every chunk. Most other calls answer NotSupported.
class CFakeContainer : public CMediaContainer {
public:
    // The id comes back from GetContainerType, so a test can tell which id the container was built
    // with.
    explicit CFakeContainer(uint32_t id) : m_id(id) {}
    CStreamInfo* CreateStreamInfo() override
    {
        CMediaContentInfoSource* table = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
        SContentVideoStream video{};
        video.mediaType = MEDIA_TYPE_VIDEO;
        video.codec = VIDEO_CODEC_H264;
        video.width = 640;
        video.height = 360;
        video.frameRate = 25.0f;
        uint8_t config[5] = {1, 2, 3, 4, 5};
        video.extradata = config;
        video.extradataSize = sizeof(config);
        SContentAudioStream audio{};
        audio.mediaType = MEDIA_TYPE_AUDIO;
        audio.codec = AUDIO_CODEC_AAC;
        audio.sampleRate = 48000;
        audio.channels = 2;
        // Video goes in before audio. The audio track is added in every case.
        if (!s_audioOnly)
            table->AddStream(video, true);
        table->AddStream(audio, true);
        return table;
    }
    // Stream tables made while set hold only the audio track.
    inline static bool s_audioOnly = false;
    uint32_t GetContainerType() override { return m_id; }
    CResult SetSettings(const SMediaContainerSettings&) override { return NotSupported(); }
    CResult GetUrl(char*, uint32_t) override { return NotSupported(); }
    CResult SetUrl(const char*, uint32_t) override { return NotSupported(); }
    void GetStreamNames(SStreamNames&) override {}
    CResult SetSourceOption(uint32_t) override { return NotSupported(); }
    CResult open(CBuffer&) override { return NotSupported(); }
    CResult StartPush(const SStreamNames&) override { return NotSupported(); }
    CResult OpenFile(const char*) override { return NotSupported(); }
    CResult SetContentInfo(CStreamInfo*) override { return NotSupported(); }
    CResult PrepareStreams(IMediaContentInfo*, int32_t*, uint32_t) override { return NotSupported(); }
    CResult SetPlayParameters(uint32_t, uint32_t) override { return NotSupported(); }
    uint32_t GetReadSize() override { return 4096; }
    void SetAllocators(CBasicAllocator*, CBasicAllocator*) override {}
    CResult ReadNextChunk() override { return NotSupported(); }
    CResult readDemux(CBuffer) override { return NotSupported(); }
    // Keeps the data pointer and, separately, a copy of the bytes, so contents can still be
    // compared after the chunk's buffer is released. The mutex lets the test thread read while the
    // engine thread writes.
    CResult write(SMediaChunk& chunk) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_written.push_back({chunk.m_kind, chunk.m_trackIndex, chunk.m_timestampMs, chunk.m_buffer.m_cursor});
        m_writtenBytes.emplace_back(reinterpret_cast<const char*>(chunk.m_buffer.m_cursor), chunk.m_buffer.m_size);
        return CResult();
    }
    CResult HandleContainerEvent(SContainerEvent&) override { return NotSupported(); }
    CResult Notify(int32_t) override { return NotSupported(); }
    CResult OnControlEvent() override { return CResult(); }

    // Returns a copy taken under the lock, so the caller never reads the vectors while write grows
    // them.
    std::vector<std::string> WrittenBytes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_writtenBytes;
    }
    // Only the kinds, in the order write received them.
    std::vector<uint32_t> WrittenKinds()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<uint32_t> kinds;
        for (const auto& w : m_written)
            kinds.push_back(w.kind);
        return kinds;
    }

private:
    // One of these is kept per written chunk; only the kind is read back here.
    struct SWritten {
        uint32_t kind;
        uint32_t track;
        int64_t timeMs;
        const uint8_t* data;
    };
    uint32_t m_id;
    std::mutex m_mutex;
    std::vector<SWritten> m_written;
    std::vector<std::string> m_writtenBytes;
};

// Passes each chunk with data through (a record of its own sharing the
// data); answers 3 for the next moreOutput calls.
class CFakeMuxer : public IMuxer {
public:
    // s_created counts every construction and s_live those not yet destroyed, so a test can check
    // that a muxer was made and later freed.
    static std::atomic<int> s_created;
    static std::atomic<int> s_live;
    explicit CFakeMuxer(uint32_t id) : m_id(id) { s_created++, s_live++; }
    ~CFakeMuxer() override { s_live--; }
    // Records the kind, then answers 3 while the SetMoreOutput count lasts. For example, after
    // SetMoreOutput(2) the first two calls report 3 and the third reports 0.
    bool Mux(SMediaChunk& chunk, CResult& result) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_kinds.push_back(chunk.m_kind);
        int32_t code = 0;
        if (m_moreOutput > 0) {
            m_moreOutput--;
            code = 3;
        }
        // An empty chunk gives no output, only the code: 3 while counting down, otherwise 2.
        if (chunk.m_buffer.m_size == 0) {
            result.InitCode(code != 0 ? code : 2);
            return true;
        }
        SMediaChunk* out = AllocMediaChunkRecord();
        *out = chunk;
        // The copy shares the buffer, so it takes a reference of its own. Each of the two records
        // then releases its reference separately.
        out->m_buffer.AddRef();
        MediaChunkResultInit(result, code, out);
        return true;
    }
    std::vector<uint32_t> Kinds()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_kinds;
    }
    void SetMoreOutput(int calls)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_moreOutput = calls;
    }
    uint32_t m_id;

private:
    std::mutex m_mutex;
    std::vector<uint32_t> m_kinds;
    int m_moreOutput = 0;
};

// One chunk as a stream I/O saw it.
struct SSeenChunk {
    uint32_t kind;
    uint32_t track;
    int64_t timeMs;
    const uint8_t* data;
    uint32_t word;
};

// The common event machine of the test objects: close on 5 and 6, timers on
// 22, input on 2 (unless held).
class CTestStreamIO : public CStreamIO {
public:
    explicit CTestStreamIO(IStreamServer* server) : CStreamIO(server) {}
    // Every event is recorded, even after closing; from then on nothing else is acted on.
    CResult OnEvent(int eventKind, const SEventData* data) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(eventKind);
        }
        if (m_closing.load())
            return CResult();
        switch (eventKind) {
        case RUNNABLE_EVENT_RUN_AGAIN:
            // While m_hold is set, chunks stay in the input queue until the test calls Drain
            // itself.
            if (!m_hold.load())
                Drain();
            break;
        case STREAM_IO_EVENT_TIMER:
            HandleTimerEvent(data);
            break;
        case RUNNABLE_EVENT_CLOSE:
        case RUNNABLE_EVENT_END:
            // Set before the close steps run, so any event arriving during them is only recorded.
            m_closing = true;
            RunCloseSteps();
            break;
        default:
            break;
        }
        return CResult();
    }
    // Takes every waiting chunk (also from the test thread while held).
    void Drain()
    {
        // Pops until the queue is empty. Each chunk is recorded and then released at once, so once
        // the chunk is gone the kept data pointer is only an address.
        while (SMediaChunk* chunk = PopInputChunk()) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_seen.push_back(
                    {chunk->m_kind, chunk->m_trackIndex, chunk->m_timestampMs, chunk->m_buffer.m_cursor, chunk->m_word});
            }
            ReleaseChunk(chunk);
        }
    }
    std::vector<SSeenChunk> Seen()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }
    std::vector<int> Events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    // Scans a snapshot from Events, so it takes the lock only once.
    bool SawEvent(int kind)
    {
        for (int e : Events())
            if (e == kind)
                return true;
        return false;
    }
    int64_t DroppedBytes() const { return m_droppedBytes; }
    // As a sink whose socket takes nothing more.
    void SetBehind(bool behind) { m_inputQueue->SetConsumerBehind(behind); }
    // Gives the test direct access to one of the base class's timer contexts.
    SServerTimerContext& Timer(int index) { return m_timers[index]; }
    bool IsClosing() const { return m_closing.load(); }
    bool IsLinked() const { return m_linked; }

    // Read on the event thread and set from the test thread, hence atomic.
    std::atomic<bool> m_hold{false};
    // Stands for a file playback source.
    std::atomic<bool> m_filePlayback{false};
    // Lets a test make the engine treat this I/O as file playback by setting m_filePlayback.
    bool IsFilePlayback() const override { return m_filePlayback.load(); }

private:
    std::mutex m_mutex;
    std::vector<SSeenChunk> m_seen;
    std::vector<int> m_events;
    // Atomic because OnEvent sets it on the event thread while IsClosing reads it from the test
    // thread.
    std::atomic<bool> m_closing{false};
};

// Waits (within a generous limit: 60 s, for a loaded machine) until the
// condition holds.
template <class F>
bool WaitFor(F condition)
{
    // 12000 checks, 5 ms apart. The last check after the loop counts a condition that turned true
    // during the final sleep.
    for (int i = 0; i < 12000; i++) {
        if (condition())
            return true;
        PalThreadSleep(5);
    }
    return condition();
}
