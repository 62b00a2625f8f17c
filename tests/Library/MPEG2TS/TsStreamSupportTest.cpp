// Which streams our transport stream can carry.

#include <gtest/gtest.h>

#include <vector>

#include "Library/MPEG2TS/TsStreamSupport.h"

namespace
{
// The returned record points at the caller's config bytes; the tests overwrite the codec
// afterwards, so the "not AAC" case reuses this builder.
SContentAudioStream Aac(uint32_t channels, uint32_t configSize, uint8_t* config)
{
    SContentAudioStream a{};
    a.mediaType = MEDIA_TYPE_AUDIO;
    a.codec = AUDIO_CODEC_AAC;
    a.channels = channels;
    a.sampleRate = 48000;
    a.extradata = config;
    a.extradataSize = configSize;
    return a;
}
} // namespace

TEST(TsStreamSupportTest, Audio)
{
    // 64 bytes cover every configSize in the table, whose largest is 33.
    std::vector<uint8_t> config(64, 0x12);
    struct Case
    {
        const char* what;
        uint32_t codec;
        uint32_t channels;
        uint32_t configSize;
        bool withConfig;
        bool supported;
    } cases[] = {
        {"stereo AAC", AUDIO_CODEC_AAC, 2, 2, true, true},
        {"mono AAC", AUDIO_CODEC_AAC, 1, 5, true, true},
        {"six channels", AUDIO_CODEC_AAC, 6, 2, true, false},
        {"three channels", AUDIO_CODEC_AAC, 3, 2, true, false},
        {"1-byte config", AUDIO_CODEC_AAC, 2, 1, true, false},
        {"32-byte config", AUDIO_CODEC_AAC, 2, 32, true, true},
        {"33-byte config", AUDIO_CODEC_AAC, 2, 33, true, false},
        {"no config", AUDIO_CODEC_AAC, 2, 0, false, false},
        {"a size without bytes", AUDIO_CODEC_AAC, 2, 2, false, false},
        {"not AAC", 2, 2, 2, true, false},
    };
    for (const Case& c : cases)
    {
        // Without withConfig the pointer is null while configSize may stay nonzero, which is what
        // "a size without bytes" exercises.
        SContentAudioStream a = Aac(c.channels, c.configSize, c.withConfig ? config.data() : nullptr);
        a.codec = c.codec;
        // The audio check and the general check must agree on every audio record.
        EXPECT_EQ(c.supported, IsTsAudioStreamSupported(&a)) << c.what;
        EXPECT_EQ(c.supported, IsTsStreamSupported(&a)) << c.what;
    }
}

TEST(TsStreamSupportTest, VideoAndOtherKinds)
{
    struct Case
    {
        uint32_t mediaType;
        uint32_t codec;
        bool supported;
    } cases[] = {
        {MEDIA_TYPE_VIDEO, VIDEO_CODEC_H264, true},
        {MEDIA_TYPE_VIDEO, VIDEO_CODEC_H265, true},
        {MEDIA_TYPE_VIDEO, 3, false},  // JPEG
        {MEDIA_TYPE_VIDEO, 0, false},
        {MEDIA_TYPE_TEXT, VIDEO_CODEC_H264, false},
        {MEDIA_TYPE_CUSTOM, VIDEO_CODEC_H264, false},
    };
    for (const Case& c : cases)
    {
        // Zero-initialised, so only mediaType and codec vary between cases.
        SContentVideoStream v{};
        v.mediaType = c.mediaType;
        v.codec = c.codec;
        EXPECT_EQ(c.supported, IsTsStreamSupported(&v)) << c.mediaType << "/" << c.codec;
        // The video-specific check is asked only of video records; text and custom kinds go
        // through the general check alone.
        if (c.mediaType == MEDIA_TYPE_VIDEO)
        {
            EXPECT_EQ(c.supported, IsTsVideoStreamSupported(&v)) << c.codec;
        }
    }
    // A text record is only as long as the common part: the audio check must
    // not read past it, whatever its codec says.
    SContentStream text{};
    text.mediaType = MEDIA_TYPE_TEXT;
    text.codec = AUDIO_CODEC_AAC;
    EXPECT_FALSE(IsTsAudioStreamSupported(&text));
    // Each check must return false for a null record.
    EXPECT_FALSE(IsTsStreamSupported(nullptr));
    EXPECT_FALSE(IsTsAudioStreamSupported(nullptr));
    EXPECT_FALSE(IsTsVideoStreamSupported(nullptr));
}
