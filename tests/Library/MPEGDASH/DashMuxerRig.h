#pragma once

// A DASH live muxer as the muxer stage drives it: a stream table of the
// checked-in clip's H.264 and AAC configurations, the library started as
// the server starts it, chunk records from the heap, and what comes out
// read back as segments per stream (times, served bytes, samples counted
// from the 'trun' boxes).

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/CSmallBlocksAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/ContainerLibs/MMF/ContainerLibrary.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/RecordingTestSupport.h"
#include "Library/MPEGDASH/DashDataThreads.h"
#include "Library/MPEGDASH/DashMuxer.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"

namespace DashTest
{
struct SIn
{
    uint32_t stream;
    bool key;
    int64_t dts;
    int64_t pts;
    uint32_t size;  // 0: the end marker
    uint32_t flags = 0;  // besides the key flag
};

struct SOutSegment
{
    int64_t start;
    int64_t duration;
    uint32_t samples;
    std::string bytes = std::string();
    uint32_t period = 1;  // its period's number (not compared)
    const CMpegDashStreamsHeaders* headers = nullptr;  // a later period's, while the muxer lives
    bool operator==(const SOutSegment& o) const
    {
        return start == o.start && duration == o.duration && samples == o.samples;
    }
};

inline std::ostream& operator<<(std::ostream& out, const SOutSegment& s)
{
    return out << "{" << s.start << ", " << s.duration << ", " << s.samples << "}";
}

inline uint32_t Be32(const std::string& b, size_t at)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 8 | static_cast<uint8_t>(b[at + 3]);
}

// Samples of the 'trun' boxes under moof/traf.
inline uint32_t CountSamples(const std::string& b, size_t from, size_t to)
{
    uint32_t samples = 0;
    while (from + 8 <= to) {
        const uint32_t size = Be32(b, from);
        if (size < 8 || from + size > to)
            break;
        const std::string type = b.substr(from + 4, 4);
        if (type == "moof" || type == "traf")
            samples += CountSamples(b, from + 8, from + size);
        else if (type == "trun" && size >= 16)
            samples += Be32(b, from + 12);
        from += size;
    }
    return samples;
}

// Top-level boxes of a type.
inline uint32_t CountBoxes(const std::string& b, const char* type)
{
    uint32_t count = 0;
    for (size_t at = 0; at + 8 <= b.size();) {
        const uint32_t size = Be32(b, at);
        if (size < 8 || at + size > b.size())
            break;
        count += b.compare(at + 4, 4, type) == 0 ? 1 : 0;
        at += size;
    }
    return count;
}

inline std::string Served(const SegmentPackage* package, bool withHead)
{
    std::string out;
    SSegmentPackageCursor cursor;
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    for (bool more = SegmentPackageCursorBegin(cursor, package, withHead, &data, &size); more;
         more = SegmentPackageCursorNext(cursor, &data, &size))
        out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    return out;
}

class CHeapChunks : public IMediaChunkAllocator
{
public:
    SMediaChunk* AllocMediaChunk() override
    {
        SMediaChunk* chunk = new SMediaChunk();
        m_out.insert(chunk);
        return chunk;
    }
    void FreeMediaChunk(SMediaChunk* chunk) override
    {
        m_out.erase(chunk);
        delete chunk;
    }
    std::set<SMediaChunk*> m_out;
};

inline void NoFree(void*, uintptr_t) {}

struct SStreamDesc
{
    uint32_t mediaType;
    uint32_t codec;
    uint32_t width;
    uint32_t height;
    uint32_t sampleRate;
    bool config;  // with codec configuration bytes
};

inline SStreamDesc H264(uint32_t w = 64, uint32_t h = 48) { return {MEDIA_TYPE_VIDEO, VIDEO_CODEC_H264, w, h, 0, true}; }
inline SStreamDesc Aac(uint32_t rate = 48000) { return {MEDIA_TYPE_AUDIO, AUDIO_CODEC_AAC, 0, 0, rate, true}; }

inline SMuxerParams DefaultParams()
{
    SMuxerParams p{};
    SMediaContainerSettings& s = p.settings;
    s.dashLiveSegmentMinLengthMs = 900;
    s.dashLiveVideoFrameMaxDurationMs = 500;
    return p;
}

class CMuxerRig
{
public:
    CMuxerRig()
    {
        EXPECT_NE(CreateSmallBlocksAllocator(), 0);
        m_libraryStarted = InitContainerLibrary(nullptr) != 0;
        EXPECT_TRUE(m_libraryStarted);
        m_previousChunks = SetMediaChunkAllocator(&m_chunks);
        m_allocator = CBasicAllocator::Create(nullptr);
        m_table = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
        m_video = MMFTest::ReadFlvClip(MMFTest::ClipPath("bframes.flv"));
        m_audio = MMFTest::ReadFlvAudio(MMFTest::ClipPath("bframes.flv"));
        m_payload.assign(4096, 0x5A);
    }
    ~CMuxerRig()
    {
        Close();
        if (m_table != nullptr)
            m_table->Release();
        if (m_allocator != nullptr)
            m_allocator->Release();
        SetMediaChunkAllocator(m_previousChunks);
        EXPECT_TRUE(m_chunks.m_out.empty());
        if (m_libraryStarted)
            ShutdownContainerLibrary();
        DestroySmallBlocksAllocator();
    }

    void Add(const SStreamDesc& d) { AddTo(*m_table, d); }
    // A stream table of the rig's configurations, as a source that
    // describes its stream anew makes one (one reference for the caller).
    CMediaContentInfoSource* NewTable(const std::vector<SStreamDesc>& streams)
    {
        CMediaContentInfoSource* table = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
        for (const SStreamDesc& d : streams)
            AddTo(*table, d);
        return table;
    }
    void AddTo(CMediaContentInfoSource& table, const SStreamDesc& d)
    {
        SContentH264Stream v{};
        SContentAudioStream a{};
        SContentStream& s = d.mediaType == MEDIA_TYPE_VIDEO ? static_cast<SContentStream&>(v) : a;
        s.mediaType = d.mediaType;
        s.codec = d.codec;
        v.width = d.width;
        v.height = d.height;
        a.sampleRate = d.sampleRate;
        a.channels = 1;
        a.sampleSize = 16;
        const std::vector<uint8_t>& config = d.mediaType == MEDIA_TYPE_VIDEO ? m_video.avcC : m_audio.config;
        if (d.config) {
            s.extradata = const_cast<uint8_t*>(config.data());
            s.extradataSize = static_cast<uint32_t>(config.size());
        }
        ASSERT_TRUE(table.AddStream(s, true));
    }

    bool Open(const SMuxerParams& params)
    {
        IMuxer* muxer = CreateDashMuxer(*m_table, *m_allocator, params);
        m_muxer = static_cast<CDashMuxer*>(muxer);
        return m_muxer != nullptr;
    }
    void Close()
    {
        MuxerRelease(m_muxer);
        m_muxer = nullptr;
    }

    // One chunk through Mux; payload bytes from the clip when given, else filler.
    void Feed(const SIn& in, const std::vector<uint8_t>* bytes = nullptr) { FeedWith(in, bytes, nullptr); }
    // One chunk over a buffer of the caller's, released after Mux as the
    // muxer stage releases its input.
    void FeedBuffer(const SIn& in, const CBuffer& buffer) { FeedWith(in, nullptr, &buffer); }

    void FeedWith(const SIn& in, const std::vector<uint8_t>* bytes, const CBuffer* buffer)
    {
        SMediaChunk chunk{};
        if (in.size == 0) {
            chunk.m_kind = MEDIA_CHUNK_END_OF_RANGE;
        } else {
            const uint32_t type = m_table->GetStreamType(in.stream);
            chunk.m_kind = type == MEDIA_TYPE_AUDIO ? MEDIA_CHUNK_AUDIO : MEDIA_CHUNK_VIDEO;
            chunk.m_mediaType = type;
            chunk.m_trackIndex = in.stream;
            chunk.m_flags = (in.key ? SMediaChunk::kFlagKeyFrame : 0) | in.flags;
            chunk.m_decodeTimeMs = in.dts;
            chunk.m_timestampMs = in.pts;
            const uint8_t* data = bytes != nullptr ? bytes->data() : m_payload.data();
            const uint32_t size = bytes != nullptr ? static_cast<uint32_t>(bytes->size()) : in.size;
            if (buffer != nullptr)
                chunk.m_buffer = *buffer;
            else
                chunk.m_buffer.InitExternal(const_cast<uint8_t*>(data), size, &NoFree, 0);
        }
        CResult result;
        result.InitCode(1);
        m_muxer->Mux(chunk, result);
        chunk.m_buffer.Release();
        if (SMediaChunk* out = MediaChunkResultTake(result)) {
            ++m_outputs;
            EXPECT_EQ(kDashSegmentChunkKind, out->m_kind);
            EXPECT_EQ(0xFFFFFFFFu, out->m_trackIndex);
            // As the fan-out hands it on: a copy with its own reference, the
            // original released first.
            SMediaChunk copy = *out;
            copy.m_buffer.AddRef();
            ReleaseMediaChunk(out, GetMediaChunkAllocator());
            const SegmentPackage* list = static_cast<const SegmentPackage*>(static_cast<void*>(copy.m_buffer.m_data));
            EXPECT_EQ(list != nullptr ? list->start : -1, copy.m_decodeTimeMs);
            uint64_t served = 0;
            for (const SegmentPackage* p = list; p != nullptr; p = p->next) {
                SOutSegment s{p->start, p->duration, 0, Served(p, false)};
                s.samples = CountSamples(s.bytes, 0, s.bytes.size());
                s.period = p->period != nullptr ? p->period->GetPeriod() : 1;
                s.headers = p->period;
                served += s.bytes.size();
                m_segments[static_cast<uint32_t>(p->streamIndex)].push_back(s);
            }
            EXPECT_EQ(served, copy.m_buffer.m_size);
            copy.m_buffer.Release();
        }
        result.m_buffer.Release();
    }
    void Feed(const std::vector<SIn>& input)
    {
        for (const SIn& in : input)
            Feed(in);
    }

    // The clip (stream 0 video, stream 1 audio) repeated every 1200 ms up
    // to toMs, with its own bytes; audio past the period is left out.
    void FeedClip(int64_t toMs)
    {
        const int64_t period = 1200;
        for (int64_t base = 0; base < toMs; base += period) {
            size_t a = 0;
            for (const MMFTest::SClipPacket& v : m_video.video) {
                for (; a < m_audio.frames.size() && static_cast<int64_t>(m_audio.frames[a].dts) < period &&
                       m_audio.frames[a].dts < v.dts;
                     ++a) {
                    const int64_t t = base + static_cast<int64_t>(m_audio.frames[a].dts);
                    Feed(SIn{1, true, t, t, 1}, &m_audio.frames[a].bytes);
                }
                const SIn in{0, v.key, base + static_cast<int64_t>(v.dts), base + static_cast<int64_t>(v.pts), 1};
                Feed(in, &v.bytes);
            }
            for (; a < m_audio.frames.size() && static_cast<int64_t>(m_audio.frames[a].dts) < period; ++a) {
                const int64_t t = base + static_cast<int64_t>(m_audio.frames[a].dts);
                Feed(SIn{1, true, t, t, 1}, &m_audio.frames[a].bytes);
            }
        }
    }

    // The initialization segment of a stream, empty when it has none.
    std::string Header(uint32_t index)
    {
        IAttachedObject* object = m_table->GetAttachedObject(0);
        CMpegDashStreamsHeaders* headers = dynamic_cast<CMpegDashStreamsHeaders*>(object);
        std::string out = headers != nullptr ? Served(headers->Get(index), true) : std::string();
        if (object != nullptr)
            object->Release();
        return out;
    }

    CMediaContentInfoSource* m_table = nullptr;
    CBasicAllocator* m_allocator = nullptr;
    CDashMuxer* m_muxer = nullptr;
    std::map<uint32_t, std::vector<SOutSegment>> m_segments;
    uint32_t m_outputs = 0;
    MMFTest::SFlvClip m_video;
    MMFTest::SAudioClip m_audio;

private:
    CHeapChunks m_chunks;
    IMediaChunkAllocator* m_previousChunks = nullptr;
    bool m_libraryStarted = false;
    std::vector<uint8_t> m_payload;
};

// Video of one stream: a frame every stepMs in [fromMs, toMs), key frames
// every keyMs counted from keyAtMs; with bFrames every third frame is shown
// after the two decoded behind it.
inline std::vector<SIn> Video(uint32_t stream, int64_t fromMs, int64_t toMs, int64_t keyAtMs, int64_t keyMs,
                              int64_t stepMs = 40, bool bFrames = false)
{
    std::vector<SIn> out;
    for (int64_t t = fromMs; t < toMs; t += stepMs) {
        const bool key = t >= keyAtMs && (t - keyAtMs) % keyMs == 0;
        // Decoded P B B, shown B B P: the P-frame three steps late.
        const bool late = bFrames && ((t - fromMs) / stepMs) % 3 == 0;
        const int64_t pts = late ? t + 3 * stepMs : t;
        out.push_back(SIn{stream, key, t, pts, 100});
    }
    return out;
}

inline std::vector<SIn> Audio(uint32_t stream, int64_t fromMs, int64_t toMs, int64_t stepMs = 20)
{
    std::vector<SIn> out;
    for (int64_t t = fromMs; t < toMs; t += stepMs)
        out.push_back(SIn{stream, true, t, t, 10});
    return out;
}

// Merged by decoding time; at equal times the earlier list goes first.
inline std::vector<SIn> Merge(const std::vector<SIn>& a, const std::vector<SIn>& b)
{
    std::vector<SIn> out;
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        if (j == b.size() || (i < a.size() && a[i].dts <= b[j].dts))
            out.push_back(a[i++]);
        else
            out.push_back(b[j++]);
    }
    return out;
}

inline SIn End() { return SIn{0, false, 0, 0, 0}; }
} // namespace DashTest
