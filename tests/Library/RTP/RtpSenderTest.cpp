/*
 * Tests the RTP sender (CRTP) and the RTP-sink muxers by feeding chunks in and checking the bytes
 * that come out. A CRTP is built with optional header room, then given settings and allocators,
 * then set up from a stream description. Send draws every packet one chunk yields, calling write
 * again with empty chunks while the result code is 3. The muxer tests drain a muxer the same way
 * and read each output buffer as a chunk record. Some of them pass those records on to a CRTP to
 * check packets end to end. JPEG headers are also read and written directly through the RtpJpeg
 * functions.
 */
#include "Library/RTP/CRTP.h"
#include "Library/RTP/RtpJpegFrame.h"
#include "Library/RTP/RtpMuxers.h"
#include "Library/RTP/RtpStreamPickers.h"

#include "RtpTestUtil.h"
#include "../MediaContentInfo/ParameterSetUnits.h"

#include "Engine/Linux/TimeFunctions.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace rtptest;

namespace {

// One drawn packet: its bytes with the header room cut off, the channel taken from the result's
// m_extra, and the result code.
struct Packet
{
    Bytes bytes;      // behind the header room
    uint32_t channel;
    int32_t code;
};

// Big-endian reads at a byte offset. Be32 is two 16-bit reads, so bytes at through at + 3 must
// exist.
uint32_t Be16(const Bytes& b, size_t at) { return uint32_t(b[at]) << 8 | b[at + 1]; }
uint32_t Be32(const Bytes& b, size_t at) { return Be16(b, at) << 16 | Be16(b, at + 2); }
// The second RTP header byte holds the marker in its top bit and the payload type in its low seven
// bits.
bool Marker(const Packet& p) { return (p.bytes[1] & 0x80) != 0; }
uint32_t PayloadType(const Packet& p) { return p.bytes[1] & 0x7F; }

// Lets unique_ptr free a CRTP through DeleteMediaContainer rather than delete.
struct ContainerDeleter
{
    void operator()(CRTP* c) const { DeleteMediaContainer(c); }
};
typedef std::unique_ptr<CRTP, ContainerDeleter> RtpPtr;

// Only the maximum packet size and the four rtspTransport slots are set; every other field stays
// value-initialised. The sequence test shows that a zero audio sequence leaves the audio track as
// it was.
SMediaContainerSettings Settings(uint32_t maxPacket, uint32_t audioSeq = 0, uint32_t videoSeq = 0,
                                 uint32_t timeStamp = 0, uint32_t ssrc = 0)
{
    SMediaContainerSettings s = SMediaContainerSettings();
    s.udpMaxPacketSize = maxPacket;
    s.rtspTransport[0] = audioSeq;
    s.rtspTransport[1] = videoSeq;
    s.rtspTransport[2] = timeStamp;
    s.rtspTransport[3] = ssrc;
    return s;
}

class RtpSender : public ::testing::Test
{
protected:
    // room goes to the constructor as the number of bytes in front of each packet; callers pass
    // the same value to Send so those bytes are skipped. Here the settings are given before
    // SetupTracks, and one allocator serves both slots.
    RtpPtr Make(IMediaContentInfo* info, uint32_t maxPacket, uint32_t room = 0)
    {
        RtpPtr rtp(TrackedConstruct<CRTP>(TAVO_HERE, room));
        rtp->SetSettings(Settings(maxPacket));
        rtp->SetAllocators(alloc.a, alloc.a);
        rtp->SetupTracks(info);
        return rtp;
    }

    // Feeds one chunk and draws everything it gives.
    std::vector<Packet> Send(CRTP& rtp, SMediaChunk chunk, uint32_t room = 0)
    {
        std::vector<Packet> packets;
        // Code 3 means more packets wait, so each later call passes an empty chunk to draw them.
        // The bound only stops a writer that keeps answering 3.
        for (int i = 0; i < 100000; ++i)
        {
            CResult r = rtp.write(chunk);
            if (r.m_buffer.m_data != nullptr)
            {
                Bytes all = BufferBytes(r.m_buffer);
                // Cutting the first room bytes makes Packet.bytes start at the RTP or RTCP header.
                packets.push_back({Bytes(all.begin() + room, all.end()), uint32_t(r.m_extra), r.m_code});
            }
            // Each result buffer is released, whether or not it held data.
            r.m_buffer.Release();
            if (r.m_code != 3)
                break;
            chunk = EmptyChunk();
        }
        return packets;
    }

    // alloc serves the writers and the chunks the tests make. storage is read by the muxer tests:
    // TearDown expects its out count at zero, and one test sets refuse.
    Allocator alloc;
    TestChunkStorage storage;
};

// Bytes follow i * 7 + 3 so that misplaced fragment bytes show when the unit is rebuilt. The first
// byte is the given NAL header.
Bytes Nal(uint32_t size, uint8_t header = 0x65)
{
    Bytes nal(size);
    for (uint32_t i = 0; i < size; ++i)
        nal[i] = uint8_t(i * 7 + 3);
    if (size > 0)
        nal[0] = header;
    if (size > 1 && header == 0x26)
        nal[1] = 0x01;  // H.265 IDR header 0x26 0x01
    return nal;
}

// Fragments of one unit: sizes, S/E bits and markers, H.264 and H.265.
TEST_F(RtpSender, UnitsAreCutByTheMaximumPacketSize)
{
    // settingP is what the settings carry; p is the maximum the writer ends up using after its
    // fallback.
    struct Case
    {
        uint32_t codec;
        uint32_t settingP;   // as configured
        uint32_t p;          // as used
        uint32_t nal;
        std::vector<uint32_t> payloads;  // RTP payload sizes
    };
    // C is the largest fragment payload, because a fragmented packet stays within P bytes
    // including its header. A unit of exactly P bytes still goes out whole, as 12 + P bytes. Each
    // H.264 fragment carries C - 2 = 986 unit bytes behind its two FU bytes and leaves out the
    // unit's one-byte header. So a 1001-byte unit gives 986 and then 1000 - 986 = 14 bytes, a
    // 16-byte payload.
    const uint32_t P = 1000, C = P - 12;
    // For H.265 the unit header is two bytes and the fragment overhead three. So 2 * C = 1976
    // bytes leave 1974: two fragments of 985 and a last of 4 + 3 = 7. With the 5000 fallback, a
    // 5001-byte H.265 unit gives 4988 and then 5001 - 2 - 4985 + 3 = 17.
    const std::vector<Case> cases = {
        {VIDEO_CODEC_H264, P, P, P, {P}},
        {VIDEO_CODEC_H264, P, P, P + 1, {C, P + 1 - 1 - (C - 2) + 2}},
        {VIDEO_CODEC_H264, P, P, 2 * C, {C, C, 5}},
        {VIDEO_CODEC_H265, P, P, 2 * C, {C, C, 7}},
        {VIDEO_CODEC_H265, P, P, P, {P}},
        // Unusable sizes fall back to 5000 instead of looping or dividing by 0.
        {VIDEO_CODEC_H264, 0, 5000, 5001, {4988, 5001 - 1 - 4986 + 2}},
        {VIDEO_CODEC_H264, 10, 5000, 5000, {5000}},
        {VIDEO_CODEC_H265, 20, 5000, 5001, {4988, 5001 - 2 - 4985 + 3}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "codec " << c.codec << " P " << c.settingP << " nal " << c.nal);
        CMediaContentInfoSource* info = MakeInfo({{MEDIA_TYPE_VIDEO, c.codec, {}}});
        RtpPtr rtp = Make(info, c.settingP);
        const uint8_t header = c.codec == VIDEO_CODEC_H264 ? 0x65 : 0x26;
        const Bytes nal = Nal(c.nal, header);
        // The unit ends its picture: its last packet carries the marker.
        std::vector<Packet> packets =
            Send(*rtp, MakeChunk(alloc.a, nal, MEDIA_CHUNK_VIDEO, 0, 40, 40, SMediaChunk::kFlagAccessUnitEnd));
        ASSERT_EQ(c.payloads.size(), packets.size());
        Bytes rebuilt;
        for (size_t i = 0; i < packets.size(); ++i)
        {
            const Packet& p = packets[i];
            // Sizes include the 12-byte RTP header.
            EXPECT_EQ(12 + c.payloads[i], p.bytes.size()) << i;
            EXPECT_LE(p.bytes.size(), c.p + 12);
            EXPECT_EQ(96u, PayloadType(p));
            EXPECT_EQ(RTP_CHANNEL_VIDEO, p.channel);
            const bool last = i + 1 == packets.size();
            EXPECT_EQ(last, Marker(p)) << i;
            // A lone packet carries the unit unchanged behind the RTP header.
            if (packets.size() == 1)
            {
                rebuilt.assign(p.bytes.begin() + 12, p.bytes.end());
                continue;
            }
            // The FU header sits after the RTP header and one (H.264) or two (H.265)
            // payload-header bytes. Its S bit (0x80) must be set only on the first fragment and
            // its E bit (0x40) only on the last.
            const size_t fu = c.codec == VIDEO_CODEC_H264 ? 13 : 14;
            EXPECT_EQ(i == 0, (p.bytes[fu] & 0x80) != 0) << i;
            EXPECT_EQ(last, (p.bytes[fu] & 0x40) != 0) << i;
            if (c.codec == VIDEO_CODEC_H264)
            {
                EXPECT_EQ(0x7C, p.bytes[12]);      // NRI of 0x65, type 28
                EXPECT_EQ(5, p.bytes[13] & 0x1F);  // the unit's type
                if (i == 0)
                    rebuilt.push_back(uint8_t((p.bytes[12] & 0xE0) | (p.bytes[13] & 0x1F)));
            }
            else
            {
                // 0x62 is type 49 shifted left one bit; the second byte keeps the unit's 0x01. The
                // FU header's low six bits give type 19, which is 0x26 >> 1.
                EXPECT_EQ(0x62, p.bytes[12]);
                EXPECT_EQ(0x01, p.bytes[13]);
                EXPECT_EQ(19, p.bytes[14] & 0x3F);
                if (i == 0)
                    rebuilt.insert(rebuilt.end(), {0x26, 0x01});
            }
            // fu - 11 skips 2 payload bytes for H.264 and 3 for H.265 behind the RTP header.
            rebuilt.insert(rebuilt.end(), p.bytes.begin() + 12 + (fu - 11), p.bytes.end());
            // Every fragment shares the first packet's time stamp, and sequence numbers rise by
            // one per packet modulo 16 bits.
            EXPECT_EQ(Be32(packets[0].bytes, 4), Be32(p.bytes, 4));
            EXPECT_EQ(uint16_t(Be16(packets[0].bytes, 2) + i), Be16(p.bytes, 2));
        }
        EXPECT_EQ(nal, rebuilt);
        info->Release();
    }
}

TEST_F(RtpSender, SequenceNumbersWrapAndSettingsPickTheirTrack)
{
    CMediaContentInfoSource* info = MakeInfo({{MEDIA_TYPE_VIDEO, VIDEO_CODEC_H264, {}},
                                              {MEDIA_TYPE_AUDIO, AUDIO_CODEC_AAC, {0x11, 0x90}, 0, 0, 48000, 2}});
    // Built without Make so that SetupTracks runs before any settings are given.
    RtpPtr rtp(TrackedConstruct<CRTP>(TAVO_HERE, 0u));
    rtp->SetAllocators(alloc.a, alloc.a);
    rtp->SetupTracks(info);
    // The audio values from set-up are kept so the test can show that a setting with audio
    // sequence 0 leaves them alone.
    const uint32_t audioSsrc = rtp->GetAudioSsrc();
    const uint32_t audioBase = rtp->GetAudioTimeStampBase();
    const uint16_t audioSeq = rtp->GetAudioSequence();
    // Settings after set-up reach the writers too.
    rtp->SetSettings(Settings(1000, 0, 65535, 7777, 0xABCD0000));
    // Only the video track takes this SSRC, the sequence 65535 and the time-stamp base 7777.
    EXPECT_EQ(0xABCD0000u, rtp->GetVideoSsrc());
    EXPECT_EQ(audioSsrc, rtp->GetAudioSsrc());
    EXPECT_EQ(audioBase, rtp->GetAudioTimeStampBase());
    EXPECT_EQ(audioSeq, rtp->GetAudioSequence());

    std::vector<uint32_t> sequences;
    for (int i = 0; i < 3; ++i)
    {
        std::vector<Packet> p = Send(*rtp, MakeChunk(alloc.a, Nal(100, 0x41), MEDIA_CHUNK_VIDEO, 0, 40 * i, 40 * i));
        ASSERT_EQ(1u, p.size());
        sequences.push_back(Be16(p[0].bytes, 2));
        EXPECT_EQ(0xABCD0000u, Be32(p[0].bytes, 8));
        // The video clock runs at 90 ticks per millisecond, so frames 40 ms apart add 3600 each to
        // the 7777 base.
        EXPECT_EQ(7777u + 40 * 90 * i, Be32(p[0].bytes, 4));
    }
    // Sequence 65535 wraps to 0 after one packet.
    EXPECT_EQ((std::vector<uint32_t>{65535, 0, 1}), sequences);
    std::vector<Packet> audio = Send(*rtp, MakeChunk(alloc.a, Bytes(10, 1), MEDIA_CHUNK_AUDIO, 1, 0, 0));
    ASSERT_EQ(1u, audio.size());
    EXPECT_EQ(audioSsrc, Be32(audio[0].bytes, 8));
    // Audio still uses the SSRC and sequence it had before the settings arrived.
    EXPECT_EQ(audioSeq, Be16(audio[0].bytes, 2));

    // The audio track takes the settings' SSRC + 1 when its sequence is set.
    rtp->SetSettings(Settings(1000, 5, 0, 100, 0x10));
    EXPECT_EQ(0x11u, rtp->GetAudioSsrc());
    audio = Send(*rtp, MakeChunk(alloc.a, Bytes(10, 1), MEDIA_CHUNK_AUDIO, 1, 80, 80));
    ASSERT_EQ(1u, audio.size());
    EXPECT_EQ(5u, Be16(audio[0].bytes, 2));
    // At 48 ticks per millisecond, the chunk 80 ms after the base adds 3840 to the set base of
    // 100.
    EXPECT_EQ(100u + 80 * 48, Be32(audio[0].bytes, 4));
    info->Release();
}

// The first chunk with data fixes the base at its decoding time.
TEST_F(RtpSender, TimeStampsCountFromTheFirstChunkWithData)
{
    CMediaContentInfoSource* info = MakeInfo({{MEDIA_TYPE_VIDEO, VIDEO_CODEC_H264, {}}});
    RtpPtr rtp = Make(info, 1000);
    // Read before any data, so it is the value the first chunk's stamps are measured from.
    const uint32_t base = rtp->GetVideoTimeStampBase();
    Send(*rtp, EmptyChunk(MEDIA_CHUNK_VIDEO));  // no data: no base yet
    // 1080 and 1000 differ by 80 ms, and 1000 fixes the base time, so the stamp is base + 80 * 90
    // = base + 7200.
    std::vector<Packet> p = Send(*rtp, MakeChunk(alloc.a, Nal(50), MEDIA_CHUNK_VIDEO, 0, 1080, 1000));
    ASSERT_EQ(1u, p.size());
    EXPECT_EQ(base + 80 * 90, Be32(p[0].bytes, 4));
    p = Send(*rtp, MakeChunk(alloc.a, Nal(50), MEDIA_CHUNK_VIDEO, 0, 2000, 2000));
    // 2000 is 1000 ms past the base time, which gives 90000 ticks.
    EXPECT_EQ(base + 1000 * 90, Be32(p[0].bytes, 4));
    info->Release();
}

TEST_F(RtpSender, StreamWithoutVideoGetsAnH264WriterAndTwoContainersDiffer)
{
    CMediaContentInfoSource* info = MakeInfo({{MEDIA_TYPE_AUDIO, AUDIO_CODEC_AAC, {0x11, 0x90}, 0, 0, 48000, 2}});
    // For a stream with no video, FindFirstVideoStream answers H.264, and CRTP builds a video
    // writer that is neither H.265 nor JPEG.
    EXPECT_EQ(VIDEO_CODEC_H264, FindFirstVideoStream(info));
    RtpPtr a = Make(info, 1000);
    RtpPtr b = Make(info, 1000);
    ASSERT_NE(nullptr, a->GetVideoWriter());
    EXPECT_EQ(nullptr, dynamic_cast<CRTPh265*>(a->GetVideoWriter()));
    EXPECT_EQ(nullptr, dynamic_cast<CRTPJpeg*>(a->GetVideoWriter()));
    ASSERT_NE(nullptr, dynamic_cast<CRTPAAC*>(a->GetAudioWriter()));
    // Made in the same second, yet with their own identifiers.
    EXPECT_NE(a->GetVideoSsrc(), b->GetVideoSsrc());
    EXPECT_NE(a->GetAudioSsrc(), b->GetAudioSsrc());
    EXPECT_NE(a->GetVideoTimeStampBase(), b->GetVideoTimeStampBase());
    EXPECT_NE(a->GetVideoSsrc(), a->GetAudioSsrc());
    // Video SSRCs keep the top bit clear.
    EXPECT_LT(a->GetVideoSsrc(), 0x80000000u);
    info->Release();
}

// Builds the expected compound RTCP packet: a 28-byte sender report (length field 6 words), then
// either a 12-byte source description or an 8-byte goodbye for the same SSRC. The totals, 40 and
// 36 bytes, are the sizes the report test checks.
Bytes ExpectedReport(uint8_t type, uint32_t ssrc, uint64_t wallMs, uint32_t rtpTime, uint32_t packets,
                     uint32_t octets)
{
    Bytes b = {0x80, 200, 0, 6};
    auto put32 = [&b](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(uint8_t(v >> s));
    };
    put32(ssrc);
    // Wall-clock milliseconds become NTP seconds by adding the 1900-to-1970 offset.
    put32(uint32_t(wallMs / 1000 + 2208988800ULL));
    // The fraction scales microseconds, plus one, to 2^32 per second; 500 ms gives 500001 µs. The
    // extra microsecond makes the report test's truncating read-back land on the same millisecond.
    put32(uint32_t((((wallMs % 1000) * 1000 + 1) << 32) / 1000000));
    put32(rtpTime);
    put32(packets);
    put32(octets);
    if (type == 202)
    {
        b.insert(b.end(), {0x81, 202, 0, 2});
        put32(ssrc);
        // One item of type 1 with no text, then zeros filling out the word.
        b.insert(b.end(), {1, 0, 0, 0});
    }
    else
    {
        b.insert(b.end(), {0x80, 203, 0, 1});
        put32(ssrc);
    }
    return b;
}

// Sender reports and closing packets byte for byte; the counts are payload
// bytes whatever the header room.
TEST_F(RtpSender, SenderReportsAndClosingPackets)
{
    CMediaContentInfoSource* info = MakeInfo({{MEDIA_TYPE_VIDEO, VIDEO_CODEC_H264, {}},
                                              {MEDIA_TYPE_AUDIO, AUDIO_CODEC_AAC, {0x11, 0x90}, 0, 0, 44100, 2}});
    // Each pass runs with no room and with 4 bytes of room; once the room is skipped, the reports
    // must match byte for byte.
    for (uint32_t room : {0u, 4u})
    {
        SCOPED_TRACE(room);
        RtpPtr rtp = Make(info, 1000, room);
        SMediaChunk request = EmptyChunk(MEDIA_CHUNK_SENDER_REPORT);
        request.m_flags = 1;
        const uint64_t before = GetTimeMs();
        std::vector<Packet> sr = Send(*rtp, request, room);
        const uint64_t after = GetTimeMs();
        ASSERT_EQ(1u, sr.size());
        // The report comes with code 3, so Send draws once more with an empty chunk.
        ASSERT_EQ(3, sr[0].code);
        EXPECT_EQ(RTP_CHANNEL_VIDEO_RTCP, sr[0].channel);
        // A 28-byte sender report plus a 12-byte description.
        ASSERT_EQ(40u, sr[0].bytes.size());
        // Before any data the media time is -1 ms.
        const uint64_t ntpSeconds = Be32(sr[0].bytes, 8);
        const uint64_t ntpFraction = Be32(sr[0].bytes, 12);
        // Reverses the conversion in ExpectedReport. Media time is -1 ms before any data, so the
        // report's wall time should be one millisecond behind the clock read around the call.
        const uint64_t wallMs = (ntpSeconds - 2208988800ULL) * 1000 + ((ntpFraction * 1000000) >> 32) / 1000;
        EXPECT_GE(wallMs + 1, before);
        EXPECT_LE(wallMs + 1, after);
        const uint32_t videoBase = rtp->GetVideoTimeStampBase();
        // -1 ms at 90 ticks per millisecond puts the RTP time 90 below the video base.
        EXPECT_EQ(ExpectedReport(202, rtp->GetVideoSsrc(), wallMs, videoBase - 90, 0, 0), sr[0].bytes);
        // origin is the wall-clock time paired with media time 0.
        const uint64_t origin = wallMs + 1;

        // Two video packets (one fragmented unit) and one audio packet.
        std::vector<Packet> v = Send(*rtp, MakeChunk(alloc.a, Nal(1500), MEDIA_CHUNK_VIDEO, 0, 500, 500), room);
        ASSERT_EQ(2u, v.size());
        // Audio at 520 is 20 ms after the video chunk at 500, which fixed the shared base.
        std::vector<Packet> a = Send(*rtp, MakeChunk(alloc.a, Bytes(300, 9), MEDIA_CHUNK_AUDIO, 1, 520, 520), room);
        ASSERT_EQ(1u, a.size());
        EXPECT_EQ(0, a[0].code);
        EXPECT_EQ(RTP_CHANNEL_AUDIO, a[0].channel);

        request.m_mediaType = MEDIA_TYPE_AUDIO;
        sr = Send(*rtp, request, room);
        ASSERT_EQ(1u, sr.size());
        EXPECT_EQ(RTP_CHANNEL_AUDIO_RTCP, sr[0].channel);
        // Media time is that of the last chunk with data: 20 ms after the base.
        EXPECT_EQ(ExpectedReport(202, rtp->GetAudioSsrc(), origin + 20,
                                 rtp->GetAudioTimeStampBase() + 20 * 44100 / 1000, 1, 304),
                  sr[0].bytes);

        // The goodbye comes through ReportError, not write. It is 36 bytes behind the room, on the
        // video RTCP channel.
        CResult bye = rtp->ReportError(RTP_NOTIFY_VIDEO_BYE);
        EXPECT_EQ(3, bye.m_code);
        EXPECT_EQ(RTP_CHANNEL_VIDEO_RTCP, bye.m_extra);
        Bytes all = BufferBytes(bye.m_buffer);
        ASSERT_EQ(36u + room, all.size());
        // Octets are payload bytes only: the two packets' sizes less two 12-byte RTP headers.
        const uint32_t octets = uint32_t(v[0].bytes.size() + v[1].bytes.size() - 24);
        // Media time is still that of the audio chunk at 520, so the video RTP time is 20 * 90 =
        // 1800 past its base.
        EXPECT_EQ(ExpectedReport(203, rtp->GetVideoSsrc(), origin + 20, videoBase + 20 * 90, 2, octets),
                  Bytes(all.begin() + room, all.end()));
        bye.m_buffer.Release();
        bye = rtp->ReportError(RTP_NOTIFY_AUDIO_BYE);
        EXPECT_EQ(RTP_CHANNEL_AUDIO_RTCP, bye.m_extra);
        EXPECT_EQ(36u + room, bye.m_buffer.m_size);
        bye.m_buffer.Release();
        // Any other notification yields code 0 and no buffer.
        bye = rtp->ReportError(2);
        EXPECT_EQ(0, bye.m_code);
        EXPECT_EQ(nullptr, bye.m_buffer.m_data);

        // A request of another media type gives nothing but code 3.
        request.m_mediaType = 7;
        CResult other = rtp->write(request);
        EXPECT_EQ(3, other.m_code);
        EXPECT_EQ(nullptr, other.m_buffer.m_data);
    }
    info->Release();
}

TEST_F(RtpSender, AudioPackets)
{
    // AAC: AU header section then the frame; frames the 13-bit size cannot
    // carry are dropped.
    CMediaContentInfoSource* aac = MakeInfo({{MEDIA_TYPE_AUDIO, AUDIO_CODEC_AAC, {0x11, 0x90}, 0, 0, 48000, 2}});
    RtpPtr rtp = Make(aac, 1000);
    // 316 bytes = 12 RTP header bytes + 4 AU header section bytes + the 300-byte frame.
    std::vector<Packet> p = Send(*rtp, MakeChunk(alloc.a, Bytes(300, 0xAB), MEDIA_CHUNK_AUDIO, 1, 0, 0));
    ASSERT_EQ(1u, p.size());
    ASSERT_EQ(316u, p[0].bytes.size());
    // Marker set with payload type 97 (0xE1 & 0x7F).
    EXPECT_EQ(0xE1, p[0].bytes[1]);
    // A 16-bit AU-headers-length of 16 bits, then the frame size over a 3-bit index: 300 << 3 =
    // 0x0960.
    EXPECT_EQ((Bytes{0x00, 0x10, 0x09, 0x60}), Bytes(p[0].bytes.begin() + 12, p[0].bytes.begin() + 16));
    // 8191 is the largest size 13 bits hold; an 8192-byte frame and an empty one give no packet.
    EXPECT_EQ(1u, Send(*rtp, MakeChunk(alloc.a, Bytes(8191, 1), MEDIA_CHUNK_AUDIO, 1, 20, 20)).size());
    EXPECT_EQ(0u, Send(*rtp, MakeChunk(alloc.a, Bytes(8192, 1), MEDIA_CHUNK_AUDIO, 1, 40, 40)).size());
    EXPECT_EQ(0u, Send(*rtp, MakeChunk(alloc.a, Bytes(), MEDIA_CHUNK_AUDIO, 1, 60, 60)).size());
    aac->Release();

    // PCM leaves in network order: S16LE is swapped, S16BE kept.
    for (uint32_t codec : {uint32_t(AUDIO_CODEC_PCM_S16LE), uint32_t(AUDIO_CODEC_PCM_S16BE)})
    {
        CMediaContentInfoSource* pcm = MakeInfo({{MEDIA_TYPE_AUDIO, codec, {}, 0, 0, 8000, 1}});
        RtpPtr r = Make(pcm, 1000);
        // Two 16-bit samples, 0x1234 and 0x5678, written low byte first.
        p = Send(*r, MakeChunk(alloc.a, Bytes{0x34, 0x12, 0x78, 0x56}, MEDIA_CHUNK_AUDIO, 1, 0, 0));
        ASSERT_EQ(1u, p.size());
        const Bytes expected = codec == AUDIO_CODEC_PCM_S16LE ? Bytes{0x12, 0x34, 0x56, 0x78}
                                                              : Bytes{0x34, 0x12, 0x78, 0x56};
        EXPECT_EQ(expected, Bytes(p[0].bytes.begin() + 12, p[0].bytes.end()));
        pcm->Release();
    }
}

// A PCM chunk longer than a packet is split on sample boundaries, each part
// stamped with its first sample; over interleaved RTSP no packet exceeds the
// 16-bit length.
TEST_F(RtpSender, LongPcmChunksAreSplit)
{
    struct Case
    {
        uint32_t room;
        uint32_t p;
        uint32_t channels;
        uint32_t bytes;
    };
    // Three cases. First, 4 bytes of room with a maximum above 65535, so the length field caps the
    // packets. Second, 1000-byte packets with 4-byte stereo frames. Third, a maximum of 0 falling
    // back to 5000, with 2-byte mono frames over 12002 bytes.
    for (const Case& c : {Case{4, 100000, 2, 70000}, Case{0, 1000, 2, 70000}, Case{0, 0, 1, 12002}})
    {
        SCOPED_TRACE(testing::Message() << c.room << " " << c.p << " " << c.bytes);
        CMediaContentInfoSource* pcm = MakeInfo({{MEDIA_TYPE_AUDIO, AUDIO_CODEC_PCM_S16BE, {}, 0, 0, 44100, c.channels}});
        RtpPtr rtp = Make(pcm, c.p, c.room);
        Bytes samples(c.bytes);
        // Values i / 3 make parts that are misordered or cut mid-sample show in the joined bytes.
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = uint8_t(i / 3);
        std::vector<Packet> p = Send(*rtp, MakeChunk(alloc.a, samples, MEDIA_CHUNK_AUDIO, 1, 0, 0), c.room);
        ASSERT_GE(p.size(), 2u);
        const uint32_t frame = 2 * c.channels;
        // Mirrors the writer's fallback to 5000 for maximums of 20 or less.
        const uint32_t maxPayload = c.p <= 20 ? 5000 : c.p;
        Bytes joined;
        uint32_t firstTs = Be32(p[0].bytes, 4);
        for (size_t i = 0; i < p.size(); ++i)
        {
            const uint32_t payload = uint32_t(p[i].bytes.size() - 12);
            EXPECT_LE(p[i].bytes.size(), 65535u);
            EXPECT_LE(payload, maxPayload);
            EXPECT_EQ(0u, payload % frame);
            // Each part is stamped with the first stamp plus the sample frames before it, one tick
            // per frame at the 44.1 kHz clock.
            EXPECT_EQ(firstTs + joined.size() / frame, Be32(p[i].bytes, 4));
            // Code 3 on every part but the last, which returns 0.
            EXPECT_EQ(i + 1 == p.size() ? 0 : 3, p[i].code);
            joined.insert(joined.end(), p[i].bytes.begin() + 12, p[i].bytes.end());
        }
        EXPECT_EQ(samples, joined);
        pcm->Release();
    }
}

// Interleaved packets keep within the 16-bit length: a unit longer than that
// is fragmented even when the maximum packet size would let it through.
TEST_F(RtpSender, InterleavedPacketsFitTheLengthField)
{
    CMediaContentInfoSource* info = MakeInfo({{MEDIA_TYPE_VIDEO, VIDEO_CODEC_H264, {}}});
    // A 200000-byte maximum would let the 100000-byte unit through whole. With 4 bytes of room,
    // the 16-bit length forces two fragments.
    RtpPtr rtp = Make(info, 200000, 4);
    std::vector<Packet> p = Send(*rtp, MakeChunk(alloc.a, Nal(100000), MEDIA_CHUNK_VIDEO, 0, 0, 0), 4);
    ASSERT_EQ(2u, p.size());
    for (const Packet& x : p)
        EXPECT_LE(x.bytes.size(), 65535u);
    info->Release();
}

// ---------------------------------------------------------------------------
// Muxers

struct Entry
{
    // One muxer output record: its kind, media type, flags and a copy of its data.
    uint32_t kind;
    uint32_t mediaType;
    uint32_t flags;
    Bytes data;
};

class RtpMuxerTest : public RtpSender
{
protected:
    IMuxer* MakeMuxer(IMediaContentInfo* info)
    {
        SMuxerParams params = SMuxerParams();
        return CreateMuxer(CONTAINER_RTP_SINK, *info, *alloc.a, params);
    }

    // The same drain as Send, but through Mux. After the first call the muxer gets flush chunks
    // while the code is 3, for at most 1000 calls. lastCode receives the final code.
    std::vector<Entry> Run(IMuxer& muxer, SMediaChunk chunk, int32_t* lastCode = nullptr)
    {
        std::vector<Entry> entries;
        for (int i = 0; i < 1000; ++i)
        {
            CResult r;
            muxer.Mux(chunk, r);
            EXPECT_EQ(nullptr, chunk.m_buffer.m_data);  // the input is always let go
            if (r.m_buffer.m_data != nullptr)
            {
                // Each output buffer holds an SMediaChunk record whose own buffer carries the
                // data. Its data and chunk pointers must be set together or both be null.
                SMediaChunk* record = reinterpret_cast<SMediaChunk*>(r.m_buffer.m_data);
                entries.push_back({record->m_kind, record->m_mediaType, record->m_flags, BufferBytes(record->m_buffer)});
                EXPECT_EQ(record->m_buffer.m_data != nullptr, record->m_buffer.m_chunk != nullptr);
            }
            r.m_buffer.Release();
            if (lastCode)
                *lastCode = r.m_code;
            if (r.m_code != 3)
                break;
            chunk = EmptyChunk(MEDIA_CHUNK_FLUSH);
        }
        return entries;
    }

    // RtpLibraryInit runs before each test. Afterwards storage.out must be zero, and the RTP-sink
    // container creator and muxer creators 11, 12 and 13 are set to null.
    void SetUp() override { RtpLibraryInit(); }
    void TearDown() override
    {
        EXPECT_EQ(0, storage.out);
        SetMediaContainerCreator(CONTAINER_RTP_SINK, nullptr);
        for (uint32_t id : {11u, 12u, 13u})
            SetMuxerCreator(id, nullptr);
    }
};

// Each unit goes behind a 4-byte big-endian length, the form the muxers split access units by.
Bytes AccessUnit(const std::vector<Bytes>& units)
{
    Bytes au;
    for (const Bytes& u : units)
    {
        const uint32_t n = uint32_t(u.size());
        au.insert(au.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        au.insert(au.end(), u.begin(), u.end());
    }
    return au;
}

// Parameter sets for the records MakeAvcC and MakeHvcC build; the tests only compare them as
// bytes.
const Bytes kSps = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9};
const Bytes kPps = {0x68, 0xEB, 0xE3};
const Bytes kVps = {0x40, 0x01, 0x0C};

TEST_F(RtpMuxerTest, KeyFrameListsWithAndWithoutAudio)
{
    struct Case
    {
        uint32_t codec;
        bool audio;
        std::vector<uint32_t> kinds;       // extras, then units
        std::vector<uint32_t> mediaTypes;
        std::vector<Bytes> data;
    };
    const Bytes a = Nal(30, 0x65), b = Nal(40, 0x06);
    // Without audio a single empty kind-9 entry leads; with audio there is one per track, with
    // media types 0 and 1. Then come the record's sets in decoder order and the two units.
    const std::vector<Case> cases = {
        {VIDEO_CODEC_H264, false, {9, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {{}, kSps, kPps, a, b}},
        {VIDEO_CODEC_H264, true, {9, 9, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, {{}, {}, kSps, kPps, a, b}},
        {VIDEO_CODEC_H265, false, {9, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {{}, kVps, kSps, kPps, a, b}},
        {VIDEO_CODEC_H265, true, {9, 9, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0, 0}, {{}, {}, kVps, kSps, kPps, a, b}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.codec << (c.audio ? " with audio" : ""));
        std::vector<StreamSpec> specs = {
            {MEDIA_TYPE_VIDEO, c.codec, c.codec == VIDEO_CODEC_H264 ? MakeAvcC(kSps, kPps) : MakeHvcC(kVps, kSps, kPps)}};
        if (c.audio)
            specs.push_back({MEDIA_TYPE_AUDIO, AUDIO_CODEC_AAC, {0x11, 0x90}, 0, 0, 48000, 2});
        CMediaContentInfoSource* info = MakeInfo(specs);
        IMuxer* muxer = MakeMuxer(info);
        ASSERT_NE(nullptr, muxer);
        int32_t last = -1;
        // A kind-0 chunk for media type 0 at time 40 with flags 1; the drain must end with code 0.
        std::vector<Entry> e = Run(*muxer, MakeChunk(alloc.a, AccessUnit({a, b}), 0, 0, 40, 40, 1), &last);
        EXPECT_EQ(0, last);
        ASSERT_EQ(c.kinds.size(), e.size());
        for (size_t i = 0; i < e.size(); ++i)
        {
            EXPECT_EQ(c.kinds[i], e[i].kind) << i;
            EXPECT_EQ(c.mediaTypes[i], e[i].mediaType) << i;
            EXPECT_EQ(c.data[i], e[i].data) << i;
        }
        // The first entry carries the input's flag 1; the last carries the access-unit-end flag.
        EXPECT_EQ(1u, e.front().flags);
        EXPECT_EQ(uint32_t(SMediaChunk::kFlagAccessUnitEnd), e.back().flags);
        // Not a key frame: the units only.
        e = Run(*muxer, MakeChunk(alloc.a, AccessUnit({b}), 0, 0, 80, 80, 0));
        ASSERT_EQ(1u, e.size());
        EXPECT_EQ(b, e[0].data);
        // Audio passes through with its data when the stream has audio.
        e = Run(*muxer, MakeChunk(alloc.a, Bytes(20, 5), MEDIA_CHUNK_AUDIO, 1, 90, 90), &last);
        // Without an audio track nothing is checked.
        if (c.audio)
        {
            ASSERT_EQ(1u, e.size());
            EXPECT_EQ(Bytes(20, 5), e[0].data);
            EXPECT_EQ(1u, e[0].mediaType);
        }
        muxer->Release();
        info->Release();
    }
}

// A publisher's picture-size change: the key frame that starts the new
// configuration carries its parameter sets in front of its own units. From
// it on every key frame is led by those, in the order a decoder reads them
// (H.264 SPS, PPS; H.265 VPS, SPS, PPS), never again by the ones of the
// stream's first description; a frame without all of them in front leaves
// key frames without any rather than with the old ones.
TEST_F(RtpMuxerTest, NewConfigurationLeadsEveryLaterKeyFrame)
{
    // These sets differ from kSps, kPps and kVps, so the test can tell which configuration leads a
    // frame.
    const Bytes spsB = {0x67, 0x64, 0x00, 0x28, 0xAC, 0xD2, 0x01, 0x40}, ppsB = {0x68, 0xEE, 0x3C, 0x80};
    const Bytes vps2 = {0x40, 0x01, 0x0C, 0x02}, sps2 = {0x42, 0x01, 0x01, 0x02, 0x60},
                pps2 = {0x44, 0x01, 0xC1, 0x72};
    const Bytes idr = Nal(30, 0x65), slice = Nal(20, 0x41);
    const Bytes hevcIdr = Nal(30, 0x26), hevcSlice = Nal(20, 0x02);
    struct Case
    {
        const char* name;
        uint32_t codec;
        std::vector<Bytes> inBand;  // in front of the flagged key frame's picture
        std::vector<Bytes> sets;    // leading it and every later key frame
    };
    // Sets given in band out of order still lead in decoder order. An incomplete group (none, SPS
    // only, no VPS) leaves each set slot as an entry with empty data.
    const std::vector<Case> cases = {
        {"H.264 SPS and PPS in front", VIDEO_CODEC_H264, {spsB, ppsB}, {spsB, ppsB}},
        {"H.264 PPS first, then SPS", VIDEO_CODEC_H264, {ppsB, spsB}, {spsB, ppsB}},
        {"H.264 nothing in front", VIDEO_CODEC_H264, {}, {{}, {}}},
        {"H.264 SPS alone", VIDEO_CODEC_H264, {spsB}, {{}, {}}},
        {"H.265 VPS, SPS and PPS in front", VIDEO_CODEC_H265, {vps2, sps2, pps2}, {vps2, sps2, pps2}},
        {"H.265 PPS, SPS, VPS", VIDEO_CODEC_H265, {pps2, sps2, vps2}, {vps2, sps2, pps2}},
        {"H.265 nothing in front", VIDEO_CODEC_H265, {}, {{}, {}, {}}},
        {"H.265 without VPS", VIDEO_CODEC_H265, {sps2, pps2}, {{}, {}, {}}},
    };
    const uint32_t key = SMediaChunk::kFlagKeyFrame, newConfig = key | SMediaChunk::kFlagNewConfig;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const bool h264 = c.codec == VIDEO_CODEC_H264;
        const Bytes& picture = h264 ? idr : hevcIdr;
        const std::vector<Bytes> first = h264 ? std::vector<Bytes>{kSps, kPps} : std::vector<Bytes>{kVps, kSps, kPps};
        CMediaContentInfoSource* info =
            MakeInfo({{MEDIA_TYPE_VIDEO, c.codec, h264 ? MakeAvcC(kSps, kPps) : MakeHvcC(kVps, kSps, kPps)}});
        IMuxer* muxer = MakeMuxer(info);
        ASSERT_NE(nullptr, muxer);
        // The sender-report request, the sets, then the picture's units.
        const auto expectKeyFrame = [&](const std::vector<Entry>& e, const std::vector<Bytes>& sets,
                                        const std::vector<Bytes>& units) {
            // One report request, one entry per set slot, then one per unit.
            ASSERT_EQ(1 + sets.size() + units.size(), e.size());
            EXPECT_EQ(uint32_t(MEDIA_CHUNK_SENDER_REPORT), e[0].kind);
            for (size_t i = 0; i < sets.size(); ++i)
                EXPECT_EQ(sets[i], e[1 + i].data) << "set " << i;
            for (size_t i = 0; i < units.size(); ++i)
                EXPECT_EQ(units[i], e[1 + sets.size() + i].data) << "unit " << i;
        };
        // The first key frame is led by the record's sets.
        expectKeyFrame(Run(*muxer, MakeChunk(alloc.a, AccessUnit({picture}), 0, 0, 0, 0, key)), first, {picture});
        std::vector<Bytes> units = c.inBand;
        units.push_back(picture);
        // The flagged frame's in-band sets also pass on as its own units, after the leading sets.
        expectKeyFrame(Run(*muxer, MakeChunk(alloc.a, AccessUnit(units), 0, 0, 40, 40, newConfig)), c.sets, units);
        // A slice that is not a key frame yields only its unit.
        EXPECT_EQ(1u, Run(*muxer, MakeChunk(alloc.a, AccessUnit({h264 ? slice : hevcSlice}), 0, 0, 80, 80)).size());
        // Later key frames keep the sets of the new configuration.
        for (int64_t time : {1040, 2040})
            expectKeyFrame(Run(*muxer, MakeChunk(alloc.a, AccessUnit({picture}), 0, 0, time, time, key)), c.sets,
                           {picture});
        muxer->Release();
        info->Release();
    }
}

// A configuration with many parameter sets (an encoder that keeps a PPS
// per slice type, say): every key frame is led by all of them, from the
// stream's record or from a new configuration in band, in the order a
// decoder reads them. A record with more than a kind's ids can name keeps
// the ones in front and says so once in the error log.
TEST_F(RtpMuxerTest, EveryParameterSetLeadsKeyFrames)
{
    using parameter_sets::Joined;
    using parameter_sets::PpsOfIds;
    const Bytes idr = Nal(30, 0x65), hevcIdr = Nal(30, 0x26);
    const Bytes hevcSps = {0x42, 0x01, 0x01, 0x02, 0x60};
    // Of hevc72, only the VPS, the SPS and the first 64 PPS (66 sets) lead, and one error line is
    // logged.
    const std::vector<Bytes> avc17 = Joined({kSps}, PpsOfIds(0, 16));
    const std::vector<Bytes> hevc22 = Joined({kVps, hevcSps}, PpsOfIds(0, 20, true));
    const std::vector<Bytes> hevc72 = Joined({kVps, hevcSps}, PpsOfIds(0, 70, true));
    struct Case
    {
        const char* name;
        uint32_t codec;
        std::vector<Bytes> record;  // the stream's
        std::vector<Bytes> inBand;  // in front of a new configuration's key frame
        std::vector<Bytes> sets;    // leading the key frames
        size_t errorLines;
    };
    const std::vector<Case> cases = {
        {"H.264 1 SPS and 16 PPS", VIDEO_CODEC_H264, avc17, {}, avc17, 0},
        {"H.265 1 VPS, 1 SPS and 20 PPS", VIDEO_CODEC_H265, hevc22, {}, hevc22, 0},
        {"H.265 70 PPS, 64 ids", VIDEO_CODEC_H265, hevc72, {},
         std::vector<Bytes>(hevc72.begin(), hevc72.begin() + 66), 1},
        {"H.264 17 sets in band", VIDEO_CODEC_H264, {kSps, kPps}, Joined(PpsOfIds(0, 16), {kSps}), avc17, 0},
        // A record naming PPS 0 twice: the last, as its decoders take it.
        {"H.264 PPS 0 twice", VIDEO_CODEC_H264, {kSps, kPps, PpsOfIds(0, 1)[0]}, {}, {kSps, PpsOfIds(0, 1)[0]}, 0},
    };
    const uint32_t key = SMediaChunk::kFlagKeyFrame, newConfig = key | SMediaChunk::kFlagNewConfig;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Collects the error-log lines written while the case runs.
        ErrorLogLines errors;
        const bool h265 = c.codec == VIDEO_CODEC_H265;
        const Bytes& picture = h265 ? hevcIdr : idr;
        CMediaContentInfoSource* info = MakeInfo({{MEDIA_TYPE_VIDEO, c.codec, RecordOf(h265, c.record)}});
        IMuxer* muxer = MakeMuxer(info);
        ASSERT_NE(nullptr, muxer);
        std::vector<Bytes> front = c.inBand;
        front.push_back(picture);
        for (int64_t time : {0, 1000, 2000})
        {
            // A new configuration is sent only at time 1000, and only in cases with in-band sets;
            // every other frame is a plain key frame of the picture.
            const bool change = time == 1000 && !c.inBand.empty();
            const std::vector<Entry> e =
                Run(*muxer, MakeChunk(alloc.a, AccessUnit(change ? front : std::vector<Bytes>{picture}), 0, 0, time,
                                      time, change ? newConfig : key));
            // In cases with in-band sets, the record's sets lead before the change and the case's
            // sets from it on. Other cases expect c.sets at every time; for PPS 0 given twice,
            // that means only the later one.
            const std::vector<Bytes>& expected = time == 0 && !c.inBand.empty() ? c.record : c.sets;
            const size_t units = change ? front.size() : 1;
            // One report request, the sets, then the units.
            ASSERT_EQ(1 + expected.size() + units, e.size()) << time;
            std::vector<Bytes> sets;
            for (size_t i = 1; i < 1 + expected.size(); ++i)
                sets.push_back(e[i].data);
            EXPECT_EQ(expected, sets) << time;
            EXPECT_EQ(picture, e.back().data);
        }
        EXPECT_EQ(c.errorLines, errors.Lines().size()) << errors.Text();
        muxer->Release();
        info->Release();
    }
}

// The marker bit through the muxer and the sender: set on the last packet
// of each picture (one time stamp) and on no other, whether the picture is
// one small unit, slices cut into fragments or parameter sets and a slice.
TEST_F(RtpMuxerTest, MarkerEndsEachPicture)
{
    const uint32_t P = 1000;
    struct Picture
    {
        std::vector<Bytes> units;
        bool key;
    };
    struct Case
    {
        const char* name;
        uint32_t codec;
        std::vector<Picture> pictures;
        size_t packets;  // video RTP packets of all pictures
    };
    const Bytes small = Nal(50, 0x41), slice = Nal(2500, 0x41), idr = Nal(200, 0x65);
    const Bytes hevcSlice = Nal(2500, 0x02), hevcIdr = Nal(2600, 0x26);
    // With 1000-byte packets, a 2500-byte H.264 slice makes three fragments (2499 bytes at 986
    // each), so two pictures of two slices give 12. The key picture gives 2 record sets, its own 2
    // and the IDR; the small picture after it makes 6. The H.265 key picture gives 3 sets plus a
    // 2600-byte unit in three fragments, then two 2500-byte slices of three fragments each.
    const std::vector<Case> cases = {
        {"one small unit a picture", VIDEO_CODEC_H264, {{{small}, false}, {{small}, false}, {{small}, false}}, 3},
        {"two slices, each fragmented", VIDEO_CODEC_H264, {{{slice, slice}, false}, {{slice, slice}, false}}, 12},
        // The muxer puts SPS and PPS in front; the picture has its own too.
        {"SPS, PPS then IDR", VIDEO_CODEC_H264, {{{kSps, kPps, idr}, true}, {{small}, false}}, 6},
        {"H.265 type-49 fragments", VIDEO_CODEC_H265, {{{hevcIdr}, true}, {{hevcSlice, hevcSlice}, false}}, 3 + 3 + 6},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CMediaContentInfoSource* info = MakeInfo(
            {{MEDIA_TYPE_VIDEO, c.codec, c.codec == VIDEO_CODEC_H264 ? MakeAvcC(kSps, kPps) : MakeHvcC(kVps, kSps, kPps)}});
        IMuxer* muxer = MakeMuxer(info);
        ASSERT_NE(nullptr, muxer);
        RtpPtr rtp = Make(info, P);
        std::vector<Packet> video;
        int64_t time = 0;
        for (const Picture& picture : c.pictures)
        {
            time += 40;
            SMediaChunk au = MakeChunk(alloc.a, AccessUnit(picture.units), MEDIA_CHUNK_VIDEO, 0, time, time, picture.key);
            // Each muxer entry becomes a chunk for the sender at the picture's time stamp; entries
            // without data become empty chunks of their kind.
            for (const Entry& e : Run(*muxer, au))
            {
                SMediaChunk chunk =
                    e.data.empty() ? EmptyChunk(e.kind) : MakeChunk(alloc.a, e.data, e.kind, 0, time, time, e.flags);
                chunk.m_mediaType = e.mediaType;
                // RTCP packets from report requests are left out of the count.
                for (Packet& p : Send(*rtp, chunk))
                    if (p.channel == RTP_CHANNEL_VIDEO)
                        video.push_back(p);
            }
        }
        ASSERT_EQ(c.packets, video.size());
        for (size_t i = 0; i < video.size(); ++i)
        {
            // A picture is a run of packets with one time stamp. The marker must sit on its last
            // packet and on no other.
            const bool lastOfStamp = i + 1 == video.size() || Be32(video[i + 1].bytes, 4) != Be32(video[i].bytes, 4);
            EXPECT_EQ(lastOfStamp, Marker(video[i])) << "packet " << i;
        }
        muxer->Release();
        info->Release();
    }
}

// H.264 drops a malformed access unit whole; H.265 leaves out the bad units.
TEST_F(RtpMuxerTest, MalformedAccessUnits)
{
    const Bytes good = Nal(10, 0x41);
    // A good unit followed by a zero length.
    Bytes zero = AccessUnit({good});
    zero.insert(zero.end(), {0, 0, 0, 0});
    zero.insert(zero.end(), good.begin(), good.end());  // not reached
    // A good unit, then a length of 50 with only two bytes behind it.
    Bytes pastEnd = AccessUnit({good});
    pastEnd.insert(pastEnd.end(), {0, 0, 0, 50, 1, 2});
    Bytes huge = AccessUnit({good});
    huge.insert(huge.end(), {0x01, 0x31, 0x2D, 0x00});  // 20000000
    for (uint32_t codec : {uint32_t(VIDEO_CODEC_H264), uint32_t(VIDEO_CODEC_H265)})
    {
        CMediaContentInfoSource* info = MakeInfo({{MEDIA_TYPE_VIDEO, codec, {}}});
        IMuxer* muxer = MakeMuxer(info);
        ASSERT_NE(nullptr, muxer);
        for (const Bytes& au : {zero, pastEnd, huge})
        {
            int32_t last = -1;
            std::vector<Entry> e = Run(*muxer, MakeChunk(alloc.a, au, 0, 0, 0, 0), &last);
            // H.264 yields nothing and ends with code 2; H.265 yields at least the good unit
            // first.
            if (codec == VIDEO_CODEC_H264)
            {
                EXPECT_EQ(0u, e.size());
                EXPECT_EQ(2, last);
            }
            else
            {
                ASSERT_GE(e.size(), 1u);
                EXPECT_EQ(good, e[0].data);
            }
        }
        // Trailing bytes under 4 are ignored.
        Bytes tail = AccessUnit({good});
        tail.insert(tail.end(), {0, 0, 1});
        EXPECT_EQ(1u, Run(*muxer, MakeChunk(alloc.a, tail, 0, 0, 0, 0)).size());
        muxer->Release();
        info->Release();
    }
}

// A remote publisher's configuration record, cut at every length, never
// reads past its end and leaves the parameter sets out.
TEST_F(RtpMuxerTest, ConfigurationRecordsCutAtEveryLength)
{
    const Bytes avcC = MakeAvcC(kSps, kPps);
    const Bytes hvcC = MakeHvcC(kVps, kSps, kPps);
    for (uint32_t codec : {uint32_t(VIDEO_CODEC_H264), uint32_t(VIDEO_CODEC_H265)})
    {
        const Bytes& whole = codec == VIDEO_CODEC_H264 ? avcC : hvcC;
        // Every prefix, from one byte up to the whole record.
        for (size_t cut = 1; cut <= whole.size(); ++cut)
        {
            SCOPED_TRACE(cut);
            // An exact-size copy so that ASan sees any read past the end.
            CMediaContentInfoSource* info = MakeInfo({{MEDIA_TYPE_VIDEO, codec, Bytes(whole.begin(), whole.begin() + cut)}});
            IMuxer* muxer = MakeMuxer(info);
            ASSERT_NE(nullptr, muxer);
            std::vector<Entry> e = Run(*muxer, MakeChunk(alloc.a, AccessUnit({Nal(5)}), 0, 0, 0, 0, 1));
            // A report request, then 2 (H.264) or 3 (H.265) set slots, then the unit.
            const size_t extras = codec == VIDEO_CODEC_H264 ? 3 : 4;
            ASSERT_EQ(extras + 1, e.size());
            const bool complete = cut == whole.size();
            // A cut record leaves every set slot empty; only the whole record fills them.
            for (size_t i = 1; i < extras; ++i)
                EXPECT_EQ(complete, !e[i].data.empty()) << i;
            muxer->Release();
            info->Release();
        }
    }
}

TEST_F(RtpMuxerTest, NoChunkRecordGivesCodeOne)
{
    CMediaContentInfoSource* info = MakeInfo({{MEDIA_TYPE_VIDEO, VIDEO_CODEC_H264, {}}});
    IMuxer* muxer = MakeMuxer(info);
    // With the storage refusing chunk records, Mux fails with code 1.
    storage.refuse = true;
    CResult r;
    SMediaChunk chunk = MakeChunk(alloc.a, AccessUnit({Nal(5)}), 0, 0, 0, 0);
    EXPECT_FALSE(muxer->Mux(chunk, r));
    EXPECT_EQ(1, r.m_code);
    storage.refuse = false;
    SMediaChunk empty = EmptyChunk();
    muxer->Mux(empty, r);  // the entry waited
    EXPECT_EQ(0, r.m_code);
    r.m_buffer.Release();
    muxer->Release();
    info->Release();
}

TEST_F(RtpMuxerTest, MuxerFactory)
{
    CMediaContentInfoSource* jpeg = MakeInfo({{MEDIA_TYPE_VIDEO, VIDEO_CODEC_JPEG, {}, 640, 480}});
    // Codec 7 has no RTP muxer, so creating one returns null.
    CMediaContentInfoSource* other = MakeInfo({{MEDIA_TYPE_VIDEO, 7, {}}});
    IMuxer* m = MakeMuxer(jpeg);
    EXPECT_NE(nullptr, dynamic_cast<CRTPJpegMuxer*>(m));
    MuxerRelease(m);
    EXPECT_EQ(nullptr, MakeMuxer(other));
    EXPECT_EQ(2u, IsMuxerTypeSupported(CONTAINER_RTP_SINK));
    CMediaContainer* c = CreateMediaContainer(CONTAINER_RTP_SINK);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(CONTAINER_RTP_SINK, c->GetContainerType());
    EXPECT_EQ(1000024u, c->GetReadSize());
    // The sink container reads nothing: readDemux answers 2, and opening an empty buffer answers
    // 1.
    EXPECT_EQ(2, c->readDemux(CBuffer()).m_code);
    CBuffer none;
    EXPECT_EQ(1, c->open(none).m_code);
    DeleteMediaContainer(c);
    jpeg->Release();
    other->Release();
}

// A small JPEG picture: headers as an encoder writes them around the given
// scan bytes. Y on table 0 with the given sampling, Cb and Cr 1x1 on table 1.
struct JpegPicture
{
    uint32_t width = 320, height = 240;
    uint8_t ySampling = 0x22;
    uint8_t components = 3;
    uint8_t frameMarker = 0xC0;
    uint8_t tablePrecision = 0;
    uint16_t restartInterval = 0;
    bool standardHuffman = true;  // a DHT segment with the standard luma DC table
    bool otherHuffman = false;    // a DHT segment with a table of its own
    Bytes scan = Bytes(100, 0x5A);

    // segment writes a marker and a big-endian length that counts its own two bytes.
    Bytes Make() const
    {
        Bytes j = {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 'J', 'F'};
        auto segment = [&j](uint8_t marker, const Bytes& body) {
            j.insert(j.end(), {0xFF, marker, uint8_t((body.size() + 2) >> 8), uint8_t(body.size() + 2)});
            j.insert(j.end(), body.begin(), body.end());
        };
        Bytes dqt;
        for (uint8_t id = 0; id < 2; ++id)
        {
            // Precision goes in the high nibble and the table id in the low one. The values id *
            // 100 + i + 1 match QuantTables.
            dqt.push_back(uint8_t(tablePrecision << 4 | id));
            for (int i = 0; i < 64; ++i)
                dqt.push_back(uint8_t(id * 100 + i + 1));
        }
        segment(0xDB, dqt);
        // Frame header: 8-bit samples, height, width, component count, then Y as component 1 with
        // the given sampling on table 0.
        Bytes sof = {8, uint8_t(height >> 8), uint8_t(height), uint8_t(width >> 8), uint8_t(width), components,
                     1, ySampling, 0};
        if (components == 3)
            sof.insert(sof.end(), {2, 0x11, 1, 3, 0x11, 1});
        segment(frameMarker, sof);
        if (standardHuffman)
            segment(0xC4, {0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
        if (otherHuffman)
            segment(0xC4, {0x00, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
        if (restartInterval != 0)
            segment(0xDD, {uint8_t(restartInterval >> 8), uint8_t(restartInterval)});
        // The scan header lists each component with its table selectors, then spectral selection 0
        // to 63 and 0.
        segment(0xDA, components == 3 ? Bytes{3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0} : Bytes{1, 1, 0x00, 0, 63, 0});
        j.insert(j.end(), scan.begin(), scan.end());
        j.insert(j.end(), {0xFF, 0xD9});
        return j;
    }
};

// The 128 table bytes JpegPicture writes, which the first RTP/JPEG fragment must carry.
Bytes QuantTables()
{
    Bytes t;
    for (int id = 0; id < 2; ++id)
        for (int i = 0; i < 64; ++i)
            t.push_back(uint8_t(id * 100 + i + 1));
    return t;
}

// What one JPEG picture becomes: its type, size / 8 and tables in the
// headers, its scan data behind them; pictures a receiver cannot rebuild
// with the standard headers are not sent.
TEST(RtpJpegFrame, ReadsWhatThePayloadCarries)
{
    struct Case
    {
        const char* name;
        JpegPicture picture;
        bool sent;
        uint8_t type, w8, h8;
    };
    // Copies the default picture and applies one change to it.
    auto with = [](std::function<void(JpegPicture&)> change) {
        JpegPicture p;
        change(p);
        return p;
    };
    // Type 1 for 2x2 luma sampling and 0 for 2x1, plus 64 with a restart interval. Width and
    // height are in units of 8, rounded up (330 to 42, 2 to 1) and capped at 255. Pictures with a
    // Huffman table of their own, progressive frames, one component, 1x1 luma or 16-bit tables are
    // refused.
    const Case cases[] = {
        {"4:2:0", JpegPicture(), true, 1, 40, 30},
        {"4:2:2, size rounded up", with([](JpegPicture& p) { p.ySampling = 0x21; p.width = 330; p.height = 2; }), true, 0, 42, 1},
        {"restart markers", with([](JpegPicture& p) { p.restartInterval = 20; }), true, 65, 40, 30},
        {"larger than 2040 capped", with([](JpegPicture& p) { p.width = 4096; p.height = 2160; }), true, 1, 255, 255},
        {"no Huffman tables", with([](JpegPicture& p) { p.standardHuffman = false; }), true, 1, 40, 30},
        {"own Huffman table", with([](JpegPicture& p) { p.otherHuffman = true; }), false, 0, 0, 0},
        {"progressive", with([](JpegPicture& p) { p.frameMarker = 0xC2; }), false, 0, 0, 0},
        {"greyscale", with([](JpegPicture& p) { p.components = 1; }), false, 0, 0, 0},
        {"4:4:4", with([](JpegPicture& p) { p.ySampling = 0x11; }), false, 0, 0, 0},
        {"16-bit tables", with([](JpegPicture& p) { p.tablePrecision = 1; }), false, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        const Bytes jpeg = c.picture.Make();
        SRtpJpegFrame frame;
        // Returns null when the picture can be sent, otherwise a reason text.
        const char* why = RtpJpegReadFrame(jpeg.data(), uint32_t(jpeg.size()), frame);
        EXPECT_EQ(c.sent, why == nullptr) << c.name << ": " << (why ? why : "");
        if (why != nullptr)
            continue;
        Bytes headers(RtpJpegHeadersSize(frame));
        RtpJpegWriteHeaders(frame, headers.data());
        // Main header: a zero type-specific byte and zero offset, then the type, Q 255, width / 8
        // and height / 8. Next comes the restart header when an interval is set, then the table
        // header with length 128 and the tables.
        Bytes expected = {0, 0, 0, 0, c.type, 255, c.w8, c.h8};
        if (c.picture.restartInterval)
            expected.insert(expected.end(), {0, 20, 0xFF, 0xFF});
        expected.insert(expected.end(), {0, 0, 0, 128});
        const Bytes tables = QuantTables();
        expected.insert(expected.end(), tables.begin(), tables.end());
        EXPECT_EQ(expected, headers) << c.name;
        EXPECT_EQ(c.picture.scan, Bytes(frame.scan, frame.scan + frame.scanSize)) << c.name;
    }

    // Every cut of a picture is refused without reading past it.
    const Bytes jpeg = JpegPicture().Make();
    // jpeg.size() - 102 is where the 100 scan bytes and the two-byte end marker begin, so every
    // cut ends inside the headers.
    for (size_t n = 0; n < jpeg.size() - 102; ++n)
    {
        std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + n);
        SRtpJpegFrame frame;
        EXPECT_NE(nullptr, RtpJpegReadFrame(cut.data(), uint32_t(n), frame)) << n;
    }
}

// JPEG over RTP: the headers in every fragment, the tables in the first only,
// offsets counting scan bytes, the marker on the last; once-a-second
// sender-report requests.
TEST_F(RtpMuxerTest, JpegFrames)
{
    for (uint16_t restart : {0, 20})
    {
        CMediaContentInfoSource* info = MakeInfo({{MEDIA_TYPE_VIDEO, VIDEO_CODEC_JPEG, {}, 640, 480}});
        IMuxer* muxer = MakeMuxer(info);
        RtpPtr rtp = Make(info, 5000);
        JpegPicture picture;
        picture.restartInterval = restart;
        // 12000 scan bytes over 5000-byte packets need three fragments.
        picture.scan.resize(12000);
        for (size_t i = 0; i < picture.scan.size(); ++i)
            picture.scan[i] = uint8_t(i * 13);
        std::vector<Packet> packets;
        // The picture enters as kind 0 with flag 1; each entry goes on to the sender.
        for (const Entry& e : Run(*muxer, MakeChunk(alloc.a, picture.Make(), 0, 0, 0, 0, 1)))
        {
            SMediaChunk chunk =
                e.data.empty() ? EmptyChunk(e.kind) : MakeChunk(alloc.a, e.data, e.kind, 0, 0, 0, e.flags);
            chunk.m_mediaType = e.mediaType;
            for (Packet& p : Send(*rtp, chunk))
                packets.push_back(p);
        }
        ASSERT_EQ(4u, packets.size());  // sender report and three fragments
        EXPECT_EQ(RTP_CHANNEL_VIDEO_RTCP, packets[0].channel);
        // The 12-byte RTP header plus the 8-byte main header, plus 4 bytes of restart header.
        const uint32_t headers = 20 + (restart ? 4 : 0);
        // The first fragment also carries 132 table bytes (4 of header, 128 of tables). With no
        // restart that leaves 5000 - 20 - 132 = 4848 scan bytes; the second fragment holds 4980,
        // leaving 2172 for the third.
        const uint32_t first = 5000 - headers - 132;
        // Offsets count scan bytes only, so the tables do not move them.
        const uint32_t offsets[3] = {0, first, first + 5000 - headers};
        Bytes joined;
        for (int i = 0; i < 3; ++i)
        {
            const Packet& p = packets[1 + i];
            EXPECT_EQ(26u, PayloadType(p));
            EXPECT_EQ(i == 2, Marker(p));
            EXPECT_LE(p.bytes.size(), 5000u);
            const Bytes mainHeader(p.bytes.begin() + 12, p.bytes.begin() + 20);
            EXPECT_EQ((Bytes{0, uint8_t(offsets[i] >> 16), uint8_t(offsets[i] >> 8), uint8_t(offsets[i]),
                             uint8_t(restart ? 65 : 1), 255, 40, 30}),
                      mainHeader);
            if (restart)
            {
                EXPECT_EQ((Bytes{0, 20, 0xFF, 0xFF}), Bytes(p.bytes.begin() + 20, p.bytes.begin() + 24));
            }
            size_t data = headers;
            if (i == 0)
            {
                EXPECT_EQ((Bytes{0, 0, 0, 128}), Bytes(p.bytes.begin() + data, p.bytes.begin() + data + 4));
                EXPECT_EQ(QuantTables(), Bytes(p.bytes.begin() + data + 4, p.bytes.begin() + data + 132));
                data += 132;
            }
            joined.insert(joined.end(), p.bytes.begin() + data, p.bytes.end());
        }
        EXPECT_EQ(picture.scan, joined);
        // Audio given to the JPEG muxer goes nowhere, nor does a picture
        // that is not JPEG.
        EXPECT_EQ(0u, Run(*muxer, MakeChunk(alloc.a, Bytes(10, 1), MEDIA_CHUNK_AUDIO, 1, 0, 0)).size());
        EXPECT_EQ(0u, Run(*muxer, MakeChunk(alloc.a, Bytes(100, 1), 0, 0, 0, 0)).size());
        muxer->Release();
        info->Release();
    }

    CMediaContentInfoSource* info = MakeInfo({{MEDIA_TYPE_VIDEO, VIDEO_CODEC_JPEG, {}, 320, 240}});
    IMuxer* muxer = MakeMuxer(info);
    std::vector<int> reports;
    for (int frame = 0; frame < 60; ++frame)
    {
        for (const Entry& e : Run(*muxer, MakeChunk(alloc.a, JpegPicture().Make(), 0, 0, 40 * frame, 40 * frame)))
            if (e.kind == MEDIA_CHUNK_SENDER_REPORT)
                reports.push_back(frame);
    }
    // The first report comes at frame 0, then whenever more than 1000 ms have passed since the
    // last: 1040 ms (frame 26) and 2080 ms (frame 52). Frame 25, exactly 1000 ms after, does not
    // qualify.
    EXPECT_EQ((std::vector<int>{0, 26, 52}), reports);
    // Time going backwards asks for a report again.
    std::vector<Entry> e = Run(*muxer, MakeChunk(alloc.a, JpegPicture().Make(), 0, 0, 0, 0));
    // The report request and the picture.
    EXPECT_EQ(2u, e.size());
    muxer->Release();
    info->Release();
}

}
