/*
 * Tests the stream table CMediaContentInfoSource and its sink wrapper by what they return, how
 * they move reference counts and what they write to the media log. SetUp routes every log line
 * into g_lines through CollectLine and makes a fresh source. TearDown releases the test's
 * reference and restores the previous writer. A failed STRONG_ASSERT shows up as exactly one
 * collected line, so each test checks both the result and the number of lines logged, and a call
 * that succeeds must log nothing.
 */
#include "Library/MediaContentInfo/CMediaContentInfoSink.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"
#include "Library/Util/MediaLog.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// Shared by every test and cleared in SetUp, so any line logged during a test counts toward the
// sizes the tests check.
std::vector<std::string> g_lines;

void CollectLine(const char* line)
{
    g_lines.push_back(line);
}

class StreamTableTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_lines.clear();
        // The writer returned here is the one TearDown puts back, so log output outside these
        // tests is left as it was.
        m_previousWriter = MediaLogSetWriter(CollectLine);
        m_source = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
    }
    void TearDown() override
    {
        if (m_source != nullptr)
        {
            // Zero means the test's reference was the last one; a test that leaves an extra AddRef
            // on the source fails here.
            EXPECT_EQ(0, m_source->Release());
        }
        MediaLogSetWriter(m_previousWriter);
    }

    // Only the width varies, so a getter's answer shows which of several H.264 streams it read.
    static SContentH264Stream H264(uint32_t width)
    {
        SContentH264Stream s{};
        s.mediaType = MEDIA_TYPE_VIDEO;
        s.codec = VIDEO_CODEC_H264;
        s.width = width;
        s.height = 720;
        s.frameRate = 25.0f;
        s.bitRate = 2000000;
        s.profile = 0x64;
        return s;
    }
    static SContentAudioStream Aac()
    {
        SContentAudioStream s{};
        s.mediaType = MEDIA_TYPE_AUDIO;
        s.codec = AUDIO_CODEC_AAC;
        s.sampleRate = 48000;
        s.sampleSize = 16;
        s.channels = 2;
        s.bitRate = 128000;
        return s;
    }

    MediaLogWriter m_previousWriter = nullptr;
    CMediaContentInfoSource* m_source = nullptr;
};

// refs starts at 1 for the test's own hold, and the object never deletes itself, so it can live on
// the stack.
class CountedObject : public IAttachedObject
{
public:
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }
    int32_t refs = 1;
};
} // namespace

TEST_F(StreamTableTest, HoldsAtMostTenStreams)
{
    SContentStream text{};
    text.mediaType = MEDIA_TYPE_TEXT;
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(m_source->AddStream(text, true));
    EXPECT_TRUE(g_lines.empty());
    // The eleventh add fails, keeps the count at 10 and logs one line that starts with the failed
    // condition.
    EXPECT_FALSE(m_source->AddStream(text, true));
    EXPECT_EQ(10u, m_source->GetStreamsNumber());
    ASSERT_EQ(1u, g_lines.size());
    EXPECT_EQ(0u, g_lines[0].find("STRONG_ASSERT \"m_streamsNumber < MEDIA_CONTENT_INFO_MAX_STREAMS\" failed in file"));
}

TEST_F(StreamTableTest, UnknownMediaTypeIsRefused)
{
    SContentStream unknown{};
    unknown.mediaType = 4;
    EXPECT_FALSE(m_source->AddStream(unknown, true));
    EXPECT_EQ(0u, m_source->GetStreamsNumber());
    ASSERT_EQ(1u, g_lines.size());
    EXPECT_EQ(0u, g_lines[0].find("STRONG_ASSERT \"0\" failed"));
}

TEST_F(StreamTableTest, ExtradataIsCopiedOrTakenOver)
{
    uint8_t callerBytes[4] = {1, 2, 3, 4};
    SContentH264Stream video = H264(1280);
    video.extradata = callerBytes;
    video.extradataSize = sizeof(callerBytes);
    ASSERT_TRUE(m_source->AddStream(video, true));
    SContentVideoStream* stored = m_source->GetVideoStream(0);
    ASSERT_NE(nullptr, stored);
    // With copy set, the table holds its own buffer: the pointer differs and a later write to the
    // caller's bytes does not reach it.
    EXPECT_NE(callerBytes, stored->extradata);
    callerBytes[0] = 9;
    EXPECT_EQ(1, stored->extradata[0]);
    // The cast reads profile back as 0x64, so the stored stream keeps the H.264 fields, not only
    // the video ones.
    EXPECT_EQ(0x64, static_cast<SContentH264Stream*>(stored)->profile);

    // Without the copy the table owns the caller's tracked array.
    void* owned = nullptr;
    owned = TrackedNewArrayNothrow(3, TAVO_HERE);
    SContentAudioStream audio = Aac();
    audio.extradata = static_cast<uint8_t*>(owned);
    audio.extradataSize = 3;
    // With copy off, the table keeps the caller's pointer itself; the stream is index 1 because
    // the video stream is index 0.
    ASSERT_TRUE(m_source->AddStream(audio, false));
    EXPECT_EQ(owned, m_source->GetAudioStream(1)->extradata);
    // Freed by the table's destructor (the sanitizer build reports a leak otherwise).
}

TEST_F(StreamTableTest, FirstStreamOfAKind)
{
    // Video getters answer 0 until a video stream exists, and an audio stream does not count. With
    // two H.264 streams they read the first, width 1280 rather than 640.
    EXPECT_EQ(0u, m_source->GetVideoWidth());
    ASSERT_TRUE(m_source->AddStream(Aac(), true));
    EXPECT_EQ(0u, m_source->GetVideoWidth());
    EXPECT_EQ(128000u, m_source->GetAudioBitRate());
    ASSERT_TRUE(m_source->AddStream(H264(1280), true));
    ASSERT_TRUE(m_source->AddStream(H264(640), true));
    EXPECT_EQ(1280u, m_source->GetVideoWidth());
    EXPECT_EQ(720u, m_source->GetVideoHeight());
    EXPECT_EQ(25.0f, m_source->GetVideoFrameRate());
    EXPECT_EQ(2000000u, m_source->GetVideoBitRate());
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(StreamTableTest, IndexesOutsideTheTableAnswerNothing)
{
    ASSERT_TRUE(m_source->AddStream(H264(1280), true));
    struct Case
    {
        const char* name;
        bool answeredNothing;
    };
    // Each lookup runs once, in order, while the array is built, and each one logs one assert
    // line, so six cases give six lines. The last line comes from the audio lookup on a video
    // stream, and its condition names both the index and the type.
    const Case cases[] = {
        {"type beyond", m_source->GetStreamType(1) == MEDIA_TYPE_NONE},
        {"type far beyond", m_source->GetStreamType(0xFFFFFFFFu) == MEDIA_TYPE_NONE},
        {"stream beyond", m_source->GetStream(10) == nullptr},
        {"video beyond", m_source->GetVideoStream(11) == nullptr},
        {"audio beyond", m_source->GetAudioStream(1) == nullptr},
        {"audio of a video stream", m_source->GetAudioStream(0) == nullptr},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(c.answeredNothing) << c.name;
    EXPECT_EQ(6u, g_lines.size());
    EXPECT_EQ(0u, g_lines.back().find("STRONG_ASSERT \"(streamIndex < m_streamsNumber) && "
                                      "(m_streams[streamIndex]->mediaType == MEDIA_TYPE_AUDIO)\""));
}

TEST_F(StreamTableTest, SinkWrapperForwardsAndHoldsTheSource)
{
    // The sink takes indexes 0 and 4 from the source but reads 0 at index 3.
    m_source->m_properties[0] = 1;
    m_source->m_properties[3] = 4;
    m_source->m_properties[4] = 5;
    ASSERT_TRUE(m_source->AddStream(H264(1280), true));
    CMediaContentInfoSink* sink = TrackedConstruct<CMediaContentInfoSink>(TAVO_HERE, m_source);
    ASSERT_NE(nullptr, sink);
    EXPECT_EQ(sink, sink->QueryInterface(1));
    EXPECT_EQ(1u, sink->m_properties[0]);
    EXPECT_EQ(0u, sink->m_properties[3]);
    EXPECT_EQ(5u, sink->m_properties[4]);
    EXPECT_EQ(1u, sink->GetStreamsNumber());
    EXPECT_EQ(1280u, sink->GetVideoWidth());

    CountedObject object;
    // Attaching through the sink is refused, and afterwards it has no object to return.
    EXPECT_FALSE(sink->SetAttachedObject(0, &object));
    EXPECT_EQ(nullptr, sink->GetAttachedObject(0));
    // The sink's count reaching 0 frees it; the line after it shows the source still answering.
    EXPECT_EQ(0, sink->Release());
    // The source is still alive with the test's reference.
    EXPECT_EQ(1u, m_source->GetStreamsNumber());
}

TEST_F(StreamTableTest, SinkSetSourceMovesItsReference)
{
    CMediaContentInfoSource* other = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
    ASSERT_TRUE(other->AddStream(Aac(), true));
    CMediaContentInfoSink* sink = TrackedConstruct<CMediaContentInfoSink>(TAVO_HERE, m_source);
    // Setting the same source again keeps exactly one reference of the sink.
    sink->SetSource(m_source);
    // The source's count is 2 (the test's and the sink's), so AddRef giving 3 shows that setting
    // the same source again added no reference.
    EXPECT_EQ(3, m_source->AddRef());
    EXPECT_EQ(2, m_source->Release());
    // A new source: the old one gets its reference back.
    sink->SetSource(other);
    // After the switch the old source holds only the test's reference again.
    EXPECT_EQ(2, m_source->AddRef());
    EXPECT_EQ(1, m_source->Release());
    EXPECT_EQ(MEDIA_TYPE_AUDIO, sink->GetStreamType(0));
    EXPECT_EQ(1, other->Release());
    // other holds the test's and the sink's references; after the test releases its own, freeing
    // the sink drops the last one.
    EXPECT_EQ(0, sink->Release());  // frees other with the sink's reference
}

TEST_F(StreamTableTest, AttachedObject)
{
    CountedObject first;
    CountedObject second;
    // Index 1 is refused. Index 0 takes a reference, so refs goes 1 to 2, and GetAttachedObject
    // hands out one more (3) that the caller releases.
    EXPECT_FALSE(m_source->SetAttachedObject(1, &first));
    EXPECT_TRUE(m_source->SetAttachedObject(0, &first));
    EXPECT_EQ(2, first.refs);
    IAttachedObject* got = m_source->GetAttachedObject(0);
    EXPECT_EQ(&first, got);
    EXPECT_EQ(3, first.refs);
    got->Release();
    // An object is attached already: the factory is not called.
    EXPECT_TRUE(m_source->CreateAttachedObject(0, [] { return static_cast<IAttachedObject*>(nullptr); }));
    // Replacing releases the old object (first back to 1) and references the new one (second to
    // 2).
    EXPECT_TRUE(m_source->SetAttachedObject(0, &second));
    EXPECT_EQ(1, first.refs);
    EXPECT_EQ(2, second.refs);
    // Passing nullptr detaches and releases second.
    EXPECT_TRUE(m_source->SetAttachedObject(0, nullptr));
    EXPECT_EQ(1, second.refs);
    // With nothing attached the factory is called now, and its null result makes the call fail.
    EXPECT_FALSE(m_source->CreateAttachedObject(0, [] { return static_cast<IAttachedObject*>(nullptr); }));
}

TEST_F(StreamTableTest, PrintStreamsInfoLines)
{
    uint8_t bytes[2] = {0x01, 0xab};
    SContentH264Stream video = H264(1280);
    video.extradata = bytes;
    video.extradataSize = 2;
    ASSERT_TRUE(m_source->AddStream(video, true));
    ASSERT_TRUE(m_source->AddStream(Aac(), true));
    SContentStream custom{};
    custom.mediaType = MEDIA_TYPE_CUSTOM;
    custom.bitRate = 7;
    ASSERT_TRUE(m_source->AddStream(custom, true));
    // Each extradata byte prints as its index and unpadded hex (0x01 as 0x1), followed by an empty
    // line. Each stream line ends with its extradata size: 2 for the video, 0 for the others.
    PrintStreamsInfo(*m_source, true);
    const std::vector<std::string> expected = {
        "streams number : 3",
        "0: video  1 1280 720 25.000000 2000000 2",
        "extradata: ",
        "0: 0x1",
        "1: 0xab",
        "",
        "1: audio  1 48000 16 2 128000 0",
        "2: custom  7 0",
    };
    EXPECT_EQ(expected, g_lines);
}

TEST_F(StreamTableTest, PrintStreamsInfoWithoutTheInterface)
{
    // When QueryInterface gives nullptr, PrintStreamsInfo logs one line and prints no streams.
    struct NoInterface : CMediaContentInfoSource
    {
        IMediaContentInfo* QueryInterface(uint32_t) override { return nullptr; }
    } table;
    PrintStreamsInfo(table, true);
    ASSERT_EQ(1u, g_lines.size());
    EXPECT_EQ("PrintStreamsInfo - was not able to get IMediaContentInfo interface", g_lines[0]);
}
