/*
 * A gtest fixture that drives a live DASH sink as the HTTP sink and muxer would, keeping the sink,
 * its clock, settings, allocator, data threads and content table as shared state. SetUp must run
 * before any helper. AttachHeaders, or a NewPeriod object passed in segment specs, supplies the
 * initialization packages. Open creates the sink and only then applies m_settings, so settings
 * changed after Open do not reach the current sink. Answers are read only through Flush, and
 * DestroySink must run before a test opens a second sink.
 */
#pragma once
// A live DASH sink over a stream table of H.264 video (index 0), a text
// stream the muxer does not serve (1) and AAC audio (2), with the headers
// object the muxer would attach, packages made from test bytes, and clocks
// the test moves. Requests go in through open/readDemux, segments through
// write; every answer is taken with an empty flush chunk, as the HTTP sink
// does after each request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Engine/EngineBaseClasses/GatheredBuffer.h"
#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/CSmallBlocksAllocator.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/MPEGDASH/CDASHSinkLive.h"
#include "Library/MPEGDASH/DashDataThreads.h"
#include "Library/MPEGDASH/SegmentPackage.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"

// Advance moves wall and monotonic time by the same amount, so the sink sees both clocks stay in
// step.
class CTestDashClock : public IDashLiveClock
{
public:
    uint64_t WallMs() override { return wall; }
    uint64_t MonotonicMs() override { return mono; }
    void Advance(uint64_t ms)
    {
        wall += ms;
        mono += ms;
    }
    uint64_t wall = 1700000000000ull;  // 2023-11-14T22:13:20.000Z
    uint64_t mono = 5000000;
};

struct SSegmentSpec
{
    int32_t stream;
    int64_t start;
    int64_t duration;
    std::string bytes;
    CMpegDashStreamsHeaders* period = nullptr;  // a later period's (the package takes a reference)
};

struct SAnswer
{
    int32_t code = 0;
    std::string text;
    // substr with npos keeps the whole text when no line break exists.
    std::string Status() const { return text.substr(0, text.find("\r\n")); }
    std::string Body() const
    {
        // Empty when the header block never ends; otherwise everything after the blank line.
        const size_t at = text.find("\r\n\r\n");
        return at == std::string::npos ? std::string() : text.substr(at + 4);
    }
    // The match must sit between two CRLFs, so the status line never matches, and
    // "Content-Length:12" does not match a header of 123.
    bool Has(const std::string& line) const { return text.find("\r\n" + line + "\r\n") != std::string::npos; }
};

class DashLiveSinkFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_NE(CreateSmallBlocksAllocator(), 0);
        m_threads = CMMFDataThreadsObjectImlp::Create();
        ASSERT_NE(nullptr, m_threads);
        m_allocator = CBasicAllocator::Create(nullptr);
        ASSERT_NE(nullptr, m_allocator);
        m_table = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
        SContentH264Stream video{};
        video.mediaType = MEDIA_TYPE_VIDEO;
        video.codec = VIDEO_CODEC_H264;
        video.width = 1280;
        video.height = 720;
        // These three bytes give the golden text's codecs="avc1.64001F"; NewPeriod's level 0x28
        // gives avc1.640028.
        video.profile = 0x64;
        video.compatibility = 0x00;
        video.level = 0x1f;
        ASSERT_TRUE(m_table->AddStream(video, true));
        SContentStream text{};
        text.mediaType = MEDIA_TYPE_TEXT;
        ASSERT_TRUE(m_table->AddStream(text, true));
        SContentAudioStream audio{};
        audio.mediaType = MEDIA_TYPE_AUDIO;
        audio.codec = AUDIO_CODEC_AAC;
        audio.sampleRate = 48000;
        audio.channels = 2;
        ASSERT_TRUE(m_table->AddStream(audio, true));
        // Zeroing first leaves every setting not named below at 0, e.g. no accumulation before the
        // first MPD, simple mux off and secureConnection off.
        memset(&m_settings, 0, sizeof(m_settings));
        m_settings.dashLiveSegmentMinLengthMs = 900;
        m_settings.dashLiveBufferingLengthMs = 5000;
        m_settings.dashSuggestedPresentationDelayMs = 5000;
        m_settings.dashMinUpdatePeriodMs = 1000;
        // Shows up as timeShiftBufferDepth="PT12.000S"; with two 2000 ms segments it makes a
        // segment leave 2 x 2000 + 12000 after its start.
        m_settings.dashShiftBufferLengthMs = 12000;
        m_settings.dashLiveBandwidthVideo = 30000000;
        m_settings.dashLiveBandwidthAudio = 1000000;
    }
    void TearDown() override
    {
        // The sink goes first because it was given the table and allocator released next.
        DestroySink();
        m_table->Release();
        m_allocator->Release();
        m_threads->Destroy();
        DestroySmallBlocksAllocator();
    }

    // A package of bytes: an empty head block, then the bytes (a media
    // segment), or the bytes in the head block (an initialization segment).
    SegmentPackage* Package(const std::string& bytes, bool inHead)
    {
        MMF::CMMFDataThreadObject* thread = nullptr;
        EXPECT_EQ(0u, m_threads->CreateDataThread(MMF::kMMFBlockReserve, &thread));
        // An initialization segment is a single head block holding the bytes; a media segment gets
        // an empty head so that only its body counts when the head is left out.
        const uint32_t head = Block(thread, inHead ? bytes : "");
        if (!inHead)
            MMF::MMFSetNextBlockId(m_threads->GetBlockData(head), Block(thread, bytes));
        SegmentPackage* package = m_threads->TakePackage(head);
        // The package no longer depends on the thread once TakePackage has returned it, so the
        // thread is dropped right away.
        thread->Release();
        return package;
    }

    // The muxer's part: header packages for the served streams 0 and 2.
    void AttachHeaders()
    {
        // Slot 1 stays empty because the text stream is not served; Set(1, ...) is never called.
        CMpegDashStreamsHeaders* headers = CMpegDashStreamsHeaders::Create(3);
        ASSERT_TRUE(headers->Allocate());
        ASSERT_TRUE(headers->Set(0, Package("init-video", true)));
        ASSERT_TRUE(headers->Set(2, Package("init-audio", true)));
        // The fixture's own reference is dropped as soon as the object is attached at index 0.
        m_table->SetAttachedObject(0, headers);
        headers->Release();
    }

    // The muxer's part at a new configuration: period number's headers
    // object from start on, its video 1920x1080 with its own
    // initialization segment, its audio's the first period's bytes. The
    // caller releases it.
    CMpegDashStreamsHeaders* NewPeriod(uint32_t number, int64_t start)
    {
        CMediaContentInfoSource* table = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
        for (uint32_t i = 0; i < 3; i++) {
            const SContentStream* stream = m_table->GetStream(i);
            if (i == 0) {
                // The first table's video is copied and only its size and level are changed, so
                // profile and compatibility stay 0x64 and 0x00.
                SContentH264Stream video = *static_cast<const SContentH264Stream*>(m_table->GetVideoStream(0));
                video.width = 1920;
                video.height = 1080;
                video.level = 0x28;
                EXPECT_TRUE(table->AddStream(video, true));
            } else if (i == 2) {
                EXPECT_TRUE(table->AddStream(*m_table->GetAudioStream(2), true));
            } else {
                EXPECT_TRUE(table->AddStream(*stream, true));
            }
        }
        CMpegDashStreamsHeaders* headers = CMpegDashStreamsHeaders::Create(3);
        EXPECT_TRUE(headers->Allocate());
        EXPECT_TRUE(headers->Set(0, Package("init-video-" + std::to_string(number), true)));
        EXPECT_TRUE(headers->Set(2, Package("init-audio", true)));
        // The period gets its number, its start in ms and an interface of the new table; the local
        // table reference is dropped after that.
        headers->SetPeriod(number, start, table->QueryInterface(1));
        table->Release();
        return headers;
    }

    void MakeSink()
    {
        m_sink = TrackedConstruct<CDASHSinkLive>(TAVO_HERE);
        m_sink->SetClock(&m_clock);
        m_sink->SetAllocators(m_allocator, m_allocator);
        m_sink->SetContentInfo(m_table);
    }
    void DestroySink()
    {
        if (m_sink == nullptr)
            return;
        // Notify(0)'s result buffer is released before the sink itself is destroyed.
        m_sink->Notify(0).m_buffer.Release();
        TrackedDestroy(m_sink, TAVO_HERE);
        m_sink = nullptr;
    }

    // The first request, as the opener hands it: the code of open.
    int32_t Open(const std::string& request, SAnswer* refused = nullptr)
    {
        MakeSink();
        CBuffer bytes;
        // The sink receives its own tracked copy of the request text, which the local buffer then
        // releases.
        bytes.InitArray(CopyBytes(request), static_cast<uint32_t>(request.size()));
        CResult result = m_sink->open(bytes);
        bytes.Release();
        // Settings come once the names are known.
        m_sink->SetSettings(m_settings);
        // Only a caller asking for the refusal gets the answer's text; otherwise its buffer is
        // released unread.
        if (refused != nullptr)
            *refused = Take(result);
        else
            result.m_buffer.Release();
        return result.m_code;
    }
    void Send(const std::string& request)
    {
        CBuffer bytes;
        bytes.InitArray(CopyBytes(request), static_cast<uint32_t>(request.size()));
        CResult result = m_sink->readDemux(bytes);
        bytes.Release();
        EXPECT_EQ(0, result.m_code);
        result.m_buffer.Release();
    }
    SAnswer Flush()
    {
        SMediaChunk chunk{};
        // An empty flush chunk is how every answer is collected, including those to requests sent
        // through Send.
        chunk.m_kind = MEDIA_CHUNK_FLUSH;
        return Take(m_sink->write(chunk));
    }
    SAnswer Ask(const std::string& request)
    {
        Send(request);
        return Flush();
    }
    static std::string Get(const std::string& path, const std::string& extra = "", const char* method = "GET")
    {
        // Host cam.local:8080 is what the MPD's UTCTiming URL is built from; extra must supply its
        // own CRLF per header line.
        return std::string(method) + " " + path + " HTTP/1.1\r\nHost: cam.local:8080\r\n" + extra + "\r\n";
    }

    // One muxer output chunk: the packages of one finished segment.
    SAnswer Segments(const std::vector<SSegmentSpec>& specs)
    {
        SegmentPackage* list = nullptr;
        // Appending through tail keeps the packages in spec order, head of the list first.
        SegmentPackage** tail = &list;
        for (const SSegmentSpec& s : specs) {
            SegmentPackage* p = Package(s.bytes, false);
            p->streamIndex = s.stream;
            p->start = s.start;
            p->duration = s.duration;
            p->next = nullptr;
            if (s.period != nullptr) {
                // The package gets its own reference, so the caller of NewPeriod still releases
                // the one it holds.
                s.period->AddRef();
                p->period = s.period;
            }
            *tail = p;
            tail = &p->next;
        }
        SMediaChunk chunk{};
        chunk.m_kind = 6;
        chunk.m_trackIndex = static_cast<uint32_t>(-1);
        // The list travels as one external buffer; when that buffer is released, ReleaseList
        // releases every package in it.
        chunk.m_buffer.InitExternal(list, sizeof(SegmentPackage), &ReleaseList, 0);
        return Take(m_sink->write(chunk));
    }
    // Video and audio segments of the same time.
    SAnswer Both(int64_t start, int64_t duration)
    {
        // 300 video bytes and 40 audio bytes, with the same start and duration and patterned by
        // start.
        return Segments({{0, start, duration, Bytes(300, start)}, {2, start, duration, Bytes(40, start)}});
    }
    static std::string Bytes(size_t size, int64_t seed)
    {
        std::string s(size, '\0');
        // seed/100 shifts the pattern per segment: seed 2000 and i 0 give 'a' + 20, which is 'u'.
        for (size_t i = 0; i < size; i++)
            s[i] = static_cast<char>('a' + (seed / 100 + i) % 26);
        return s;
    }

    CTestDashClock m_clock;
    SMediaContainerSettings m_settings;
    CDASHSinkLive* m_sink = nullptr;
    CMediaContentInfoSource* m_table = nullptr;
    CBasicAllocator* m_allocator = nullptr;
    CMMFDataThreadsObjectImlp* m_threads = nullptr;

private:
    // Each call makes, writes and commits one block, then drops the handle; the returned id is
    // what the caller chains and passes to TakePackage.
    uint32_t Block(MMF::CMMFDataThreadObject* thread, const std::string& bytes)
    {
        MMF::CMMFBlockObject* block = nullptr;
        uint32_t id = 0;
        EXPECT_EQ(0u, thread->NewBlock(&block, &id));
        EXPECT_EQ(0u, block->Write(bytes.data(), static_cast<uint32_t>(bytes.size())));
        EXPECT_EQ(0u, thread->CommitBlock(block));
        block->Release();
        return id;
    }
    static uint8_t* CopyBytes(const std::string& text)
    {
        uint8_t* copy = static_cast<uint8_t*>(TrackedNewArrayNothrow(text.size() + 1, TAVO_HERE));
        memcpy(copy, text.data(), text.size());
        return copy;
    }
    static void ReleaseList(void* data, uintptr_t) { SegmentPackageListRelease(static_cast<SegmentPackage*>(data)); }
    static SAnswer Take(CResult result)
    {
        SAnswer answer;
        answer.code = result.m_code;
        // A gathered answer may span several blocks, so it is copied piece by piece; any other
        // answer is one contiguous run from m_cursor.
        if (IsGatheredBuffer(result.m_buffer)) {
            // Segment answers leave from the segment's blocks.
            answer.text.resize(result.m_buffer.m_size);
            EXPECT_EQ(result.m_buffer.m_size,
                      GatheredBufferCopy(result.m_buffer, 0, result.m_buffer.m_size,
                                         reinterpret_cast<uint8_t*>(&answer.text[0])));
        } else {
            answer.text.assign(reinterpret_cast<const char*>(result.m_buffer.m_cursor), result.m_buffer.m_size);
        }
        // The answer holds its own copy of the text, so the result's buffer is released here.
        result.m_buffer.Release();
        return answer;
    }
};
