// The RTP sender against real players: media encoded here by ffmpeg goes
// through the RTP muxer and CRTP to loopback UDP ports as the UDP sink sends
// it (video RTP/RTCP on P and P+1, audio RTP/RTCP on P+2 and P+3), and
// ffprobe / ffmpeg read it from the description SdpWrite makes.

#include "Library/RTP/CRTP.h"
#include "Library/RTP/RtpMuxers.h"
#include "Library/RTP/RtpStreamPickers.h"
#include "Library/RTSP/Sdp.h"

#include "RtpMediaUtil.h"

#include "Engine/Linux/FileIO/CUdpFile.h"
#include "Engine/Linux/FileIO/FileIODeps.h"
#include "Engine/Linux/FileIO/VirtualFd.h"
#include "Library/BitstreamUtils/BitstreamUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include "Engine/Linux/Pal/TestTempDir.h"

using namespace rtptest;

namespace {

struct InfoRelease
{
    void operator()(CMediaContentInfoSource* info) const { info->Release(); }
};

class RtpInteropNativeOnly : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = MakeTestTempDir("tavo-rtp-interop");
        ASSERT_FALSE(dir.empty());
        InitVirtualFdGenerator();
        RtpLibraryInit();
    }
    void TearDown() override
    {
        SetMediaContainerCreator(CONTAINER_RTP_SINK, nullptr);
        for (uint32_t id : {11u, 12u, 13u})
            SetMuxerCreator(id, nullptr);
        RemoveTestTempPath(dir);
    }

    bool Encode(const std::string& args)
    {
        return Shell("ffmpeg -hide_banner -v error -y " + args, dir).status == 0;
    }

    // The description for players: SdpWrite's text with the ports and the
    // address filled in.
    std::string PlayerSdp(IMediaContentInfo* info, int port)
    {
        CBuffer out;
        EXPECT_TRUE(SdpWrite(out, info, "127.0.0.1", 4321, false, ""));
        std::string text(reinterpret_cast<const char*>(out.m_cursor), out.m_size);
        out.Release();
        auto replace = [&text](const std::string& from, const std::string& to) {
            const size_t at = text.find(from);
            if (at != std::string::npos)
                text.replace(at, from.size(), to);
        };
        replace("m=video 0 ", "m=video " + std::to_string(port) + " ");
        replace("m=audio 0 ", "m=audio " + std::to_string(port + 2) + " ");
        size_t at;
        while ((at = text.find("c=IN IP4 0.0.0.0")) != std::string::npos)
            text.replace(at, 16, "c=IN IP4 127.0.0.1");
        // As a user writes it for a plain RTP push: no parameter sets.
        if (!spropInSdp && (at = text.find(";sprop-parameter-sets=")) != std::string::npos)
            text.erase(at, text.find_first_of(";\r\n", at + 1) - at);
        return text;
    }

    // Starts the player command on the description, sends the media once it
    // listens, closes with the BYE packets and answers what the player said.
    ShellRun Play(IMediaContentInfo* info, std::vector<MediaUnit> media, const std::string& player,
             const std::string& output = "")
    {
        // The player binds the ports itself: one another process took
        // after they were found free makes it end at once ("bind failed");
        // it is then started again on other ports.
        const bool audio = FindFirstAudioStream(info) != 0 && FindFirstVideoStream(info) != VIDEO_CODEC_JPEG;
        const std::string sdpPath = dir + "/stream.sdp";
        ShellRun result;
        std::thread consumer;
        std::atomic<bool> ended(false);
        int port = -1;
        auto listening = [&] {
            for (int p = port; p < port + (audio ? 4 : 2); ++p)
                if (CanBind(p))
                    return false;
            return true;
        };
        for (int start = 0; start < 5; ++start)
        {
            port = FreePortQuad();
            EXPECT_GT(port, 0);
            std::ofstream(sdpPath) << PlayerSdp(info, port);
            ended = false;
            consumer = std::thread([&] {
                result = Shell(player + " -protocol_whitelist file,udp,rtp -i " + sdpPath + " " + output, dir);
                ended = true;
            });
            // The player has opened the description once it holds the
            // ports, RTCP's as well: a sender report sent to a port not yet
            // bound would be refused, and the refusal fails the next send of
            // the connected socket. A loaded machine may take long to start
            // it.
            for (int i = 0; i < 6000 && !ended && !listening(); ++i)
                usleep(20000);
            if (!ended || (result.out + result.err).find("bind failed") == std::string::npos || start == 4)
                break;
            consumer.join();
        }
        EXPECT_TRUE(listening()) << "the player did not bind ports " << port << ".." << port + (audio ? 3 : 1)
                                 << " within 120 s" << (ended ? ": it ended with " + result.err : std::string());

        CUdpFile* sockets[4];
        const int portOf[4] = {port, port + 2, port + 1, port + 3};  // by channel
        for (int c = 0; c < 4; ++c)
        {
            sockets[c] = FileIoCreate<CUdpFile>();
            EXPECT_EQ(0, sockets[c]->Open("127.0.0.1", portOf[c], UDP_MODE_CONNECT).m_code);
        }
        SMuxerParams params = SMuxerParams();
        IMuxer* muxer = CreateMuxer(CONTAINER_RTP_SINK, *info, *alloc.a, params);
        EXPECT_NE(nullptr, muxer);
        CMediaContainer* container = CreateMediaContainer(CONTAINER_RTP_SINK);
        CRTP* rtp = dynamic_cast<CRTP*>(container);
        SMediaContainerSettings settings = SMediaContainerSettings();
        settings.udpMaxPacketSize = 1400;
        rtp->SetAllocators(alloc.a, alloc.a);
        rtp->SetSettings(settings);
        rtp->SetContentInfo(info);

        auto send = [&](CResult& r) {
            if (r.m_buffer.m_data != nullptr)
                r.m_buffer = sockets[r.m_extra]->Write(r.m_buffer);
            r.m_buffer.Release();
        };
        std::stable_sort(media.begin(), media.end(),
                         [](const MediaUnit& a, const MediaUnit& b) { return a.timeMs < b.timeMs; });
        int64_t paced = 0;
        for (const MediaUnit& unit : media)
        {
            SMediaChunk in = MakeChunk(alloc.a, unit.data, unit.video ? 0 : 1, unit.video ? 0 : 1, unit.timeMs,
                                       unit.timeMs, unit.key ? 1 : 0);
            for (int guard = 0; guard < 10000; ++guard)
            {
                CResult m;
                muxer->Mux(in, m);
                if (m.m_buffer.m_data != nullptr)
                {
                    SMediaChunk* record = reinterpret_cast<SMediaChunk*>(m.m_buffer.m_data);
                    SMediaChunk* chunk = record;
                    for (int g = 0; g < 100000; ++g)
                    {
                        CResult r = rtp->write(*chunk);
                        EXPECT_NE(1, r.m_code);
                        send(r);
                        if (r.m_code != 3)
                            break;
                        static SMediaChunk empty;
                        empty = EmptyChunk();
                        chunk = &empty;
                    }
                }
                m.m_buffer.Release();
                if (m.m_code != 3)
                    break;
                in = EmptyChunk();
            }
            // Twice real time.
            if (unit.timeMs - paced >= 20)
            {
                usleep(useconds_t((unit.timeMs - paced) * 500));
                paced = unit.timeMs;
            }
        }
        EXPECT_TRUE(WaitUdpRead({port, port + 2})) << "the player did not read all the media sent to it within 60 s";
        for (int code : {RTP_NOTIFY_VIDEO_BYE, RTP_NOTIFY_AUDIO_BYE})
        {
            CResult bye = rtp->ReportError(code);
            send(bye);
        }
        consumer.join();
        DeleteMediaContainer(container);
        muxer->Release();
        for (CUdpFile* s : sockets)
            s->Release();
        return result;
    }

    // ffmpeg decodes the video pictures of media (all but the last two,
    // which the end may cut) without a line.
    void ExpectEveryPicture(IMediaContentInfo* info, const std::vector<MediaUnit>& media)
    {
        ShellRun decode = Play(info, media, "ffmpeg -hide_banner -v error -nostdin", "-f framecrc -");
        EXPECT_EQ(0, decode.status);
        EXPECT_EQ("", decode.err);
        EXPECT_GE(FrameCount(decode.out, 0), media.size() - 2);
    }

    std::string dir;
    bool spropInSdp = true;
    Allocator alloc;
    TestChunkStorage storage;
};

TEST_F(RtpInteropNativeOnly, H264AndAacDecodeFromTheWrittenDescription)
{
    ASSERT_TRUE(Encode("-f lavfi -i testsrc=size=320x240:rate=25 -t 3 -c:v libx264 -bf 0 -g 25 -pix_fmt yuv420p "
                       "-x264-params aud=1 -f h264 " + dir + "/v.h264"));
    ASSERT_TRUE(Encode("-f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 -ac 2 -c:a aac -f adts " + dir + "/a.aac"));
    Bytes vps, sps, pps, config;
    uint32_t rate = 0, channels = 0;
    std::vector<MediaUnit> media = VideoUnits(ReadAll(dir + "/v.h264"), false, vps, sps, pps);
    const size_t videoFrames = media.size();
    std::vector<MediaUnit> audio = AacUnits(ReadAll(dir + "/a.aac"), config, rate, channels);
    ASSERT_GT(videoFrames, 50u);
    ASSERT_GT(audio.size(), 100u);
    media.insert(media.end(), audio.begin(), audio.end());
    std::unique_ptr<CMediaContentInfoSource, InfoRelease> owner(
        MakeInfo({{MEDIA_TYPE_VIDEO, VIDEO_CODEC_H264, MakeAvcC(sps, pps), 320, 240},
                  {MEDIA_TYPE_AUDIO, AUDIO_CODEC_AAC, config, 0, 0, rate, channels}}));
    CMediaContentInfoSource* info = owner.get();

    ShellRun probe = Play(info, media, "ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,channels "
                                  "-of default=nw=1");
    EXPECT_EQ(0, probe.status) << probe.err;
    EXPECT_NE(std::string::npos, probe.out.find("codec_name=h264")) << probe.out;
    EXPECT_NE(std::string::npos, probe.out.find("width=320")) << probe.out;
    EXPECT_NE(std::string::npos, probe.out.find("height=240")) << probe.out;
    EXPECT_NE(std::string::npos, probe.out.find("codec_name=aac")) << probe.out;
    EXPECT_NE(std::string::npos, probe.out.find("sample_rate=48000")) << probe.out;

    ShellRun decode = Play(info, media, "ffmpeg -hide_banner -v error -nostdin", "-f framecrc -");
    EXPECT_EQ(0, decode.status);
    EXPECT_EQ("", decode.err);
    EXPECT_GE(FrameCount(decode.out, 0), videoFrames - 2);
    EXPECT_GE(FrameCount(decode.out, 1), audio.size() - 4);
}

TEST_F(RtpInteropNativeOnly, H265DecodesFromTheWrittenDescription)
{
    ASSERT_TRUE(Encode("-f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v libx265 -bf 0 -g 25 -pix_fmt yuv420p "
                       "-x265-params aud=1:bframes=0:log-level=error -f hevc " + dir + "/v.h265"));
    Bytes vps, sps, pps;
    std::vector<MediaUnit> media = VideoUnits(ReadAll(dir + "/v.h265"), true, vps, sps, pps);
    ASSERT_GT(media.size(), 30u);
    ASSERT_FALSE(vps.empty());
    std::unique_ptr<CMediaContentInfoSource, InfoRelease> owner(
        MakeInfo({{MEDIA_TYPE_VIDEO, VIDEO_CODEC_H265, MakeHvcC(vps, sps, pps), 320, 240}}));
    CMediaContentInfoSource* info = owner.get();
    ShellRun probe = Play(info, media, "ffprobe -v error -show_entries stream=codec_name,width,height -of default=nw=1");
    EXPECT_EQ(0, probe.status) << probe.err;
    EXPECT_NE(std::string::npos, probe.out.find("codec_name=hevc")) << probe.out;
    EXPECT_NE(std::string::npos, probe.out.find("width=320")) << probe.out;
    ExpectEveryPicture(info, media);
}

// A player whose description has no parameter sets, of a stream whose
// pictures carry none either, decodes from the first key frame on: the sets
// the muxer puts in front of each key frame come in the order a decoder
// reads them.
TEST_F(RtpInteropNativeOnly, H264DecodesFromTheFirstKeyFrameWithoutSetsInTheDescription)
{
    ASSERT_TRUE(Encode("-f lavfi -i testsrc=size=320x240:rate=25 -t 3 -c:v libx264 -bf 0 -g 25 -pix_fmt yuv420p "
                       "-x264-params aud=1 -f h264 " + dir + "/v.h264"));
    Bytes vps, sps, pps;
    std::vector<MediaUnit> media = VideoUnits(ReadAll(dir + "/v.h264"), false, vps, sps, pps, false);
    ASSERT_GT(media.size(), 50u);
    std::unique_ptr<CMediaContentInfoSource, InfoRelease> owner(
        MakeInfo({{MEDIA_TYPE_VIDEO, VIDEO_CODEC_H264, MakeAvcC(sps, pps), 320, 240}}));
    spropInSdp = false;
    ExpectEveryPicture(owner.get(), media);
}

// Constant 16-bit samples, held big-endian, decode to the same values.
TEST_F(RtpInteropNativeOnly, H264AndL16SamplesArriveUnchanged)
{
    ASSERT_TRUE(Encode("-f lavfi -i testsrc=size=160x120:rate=25 -t 2 -c:v libx264 -bf 0 -g 25 -pix_fmt yuv420p "
                       "-x264-params aud=1 -f h264 " + dir + "/v.h264"));
    Bytes vps, sps, pps;
    std::vector<MediaUnit> media = VideoUnits(ReadAll(dir + "/v.h264"), false, vps, sps, pps);
    // 20 ms chunks of 16 kHz mono samples.
    const int16_t value = 0x1234;
    const size_t chunks = 100;
    for (size_t i = 0; i < chunks; ++i)
    {
        Bytes samples;
        for (int k = 0; k < 320; ++k)
            samples.insert(samples.end(), {uint8_t(value >> 8), uint8_t(value & 0xFF)});
        media.push_back({int64_t(i) * 20, false, false, samples});
    }
    std::unique_ptr<CMediaContentInfoSource, InfoRelease> info(
        MakeInfo({{MEDIA_TYPE_VIDEO, VIDEO_CODEC_H264, MakeAvcC(sps, pps), 160, 120},
                  {MEDIA_TYPE_AUDIO, AUDIO_CODEC_PCM_S16BE, {}, 0, 0, 16000, 1}}));
    const std::string pcmPath = dir + "/out.raw";
    ShellRun decode = Play(info.get(), media, "ffmpeg -hide_banner -v error -nostdin", "-map 0:a -f s16le " + pcmPath);
    EXPECT_EQ(0, decode.status) << decode.err;
    const std::string pcm = ReadAll(pcmPath);
    ASSERT_GE(pcm.size(), chunks * 640 * 9 / 10);
    size_t wrong = 0;
    for (size_t i = 0; i + 1 < pcm.size(); i += 2)
    {
        const int16_t sample = int16_t(uint8_t(pcm[i]) | uint8_t(pcm[i + 1]) << 8);
        if (sample != value)
            ++wrong;
    }
    EXPECT_EQ(0u, wrong);
}


// Camera-like JPEG pictures (standard Huffman tables) decode without an
// error: the payload carries the scan behind the picture's type and tables.
TEST_F(RtpInteropNativeOnly, JpegDecodesWithoutErrors)
{
    ASSERT_TRUE(Encode("-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -pix_fmt yuvj420p -c:v mjpeg -huffman default "
                       "-f mjpeg " + dir + "/v.mjpeg"));
    // The pictures one after the other: each begins with SOI and APP0 (the
    // scan data never holds an unstuffed 0xFF).
    const std::string all = ReadAll(dir + "/v.mjpeg");
    std::vector<MediaUnit> media;
    for (size_t at = 0; at < all.size();)
    {
        size_t next = all.find("\xFF\xD8\xFF", at + 3);
        if (next == std::string::npos)
            next = all.size();
        media.push_back({int64_t(media.size()) * 40, true, true, Bytes(all.begin() + at, all.begin() + next)});
        at = next;
    }
    ASSERT_EQ(50u, media.size());
    std::unique_ptr<CMediaContentInfoSource, InfoRelease> info(
        MakeInfo({{MEDIA_TYPE_VIDEO, VIDEO_CODEC_JPEG, {}, 320, 240}}));
    ShellRun decode = Play(info.get(), media, "ffmpeg -hide_banner -v error -xerror -nostdin", "-f framecrc -");
    EXPECT_EQ(0, decode.status) << decode.err;
    EXPECT_EQ("", decode.err);
    EXPECT_GE(FrameCount(decode.out, 0), media.size() - 2);
}

}
