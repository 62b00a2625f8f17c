// The RTSP container against real players: a small loopback server drives
// CRTSP as the server does (answers out, DESCRIBE waits for the stream,
// interleaved media through write, PLAY over UDP starting a UDP sender from
// the event, TEARDOWN stopping it) and ffprobe / ffmpeg play from it.

#include "Library/RTSP/CRTSP.h"

#include "../RTP/RtpMediaUtil.h"

#include "Engine/Linux/FileIO/CUdpFile.h"
#include "Engine/Linux/FileIO/FileIODeps.h"
#include "Engine/Linux/FileIO/VirtualFd.h"
#include "Library/RTP/CRTP.h"
#include "Library/RTSP/DigestAuth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include "Engine/Linux/Pal/TestTempDir.h"

using namespace rtptest;

namespace {

// Deleter for the fixture's content info, so the unique_ptr gives it back through Release rather
// than delete.
struct InfoRelease
{
    void operator()(CMediaContentInfoSource* info) const { info->Release(); }
};

// Lowercase hex of the MD5 digest, two characters per byte, so a 16-byte digest gives 32
// characters. The digest test writes its users file with it.
std::string Md5(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < length; i++)
    {
        snprintf(two, sizeof(two), "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// Sends the whole range on a nonblocking socket. On EAGAIN or EINTR it waits up to 100 ms for
// POLLOUT and tries again. Any other error, or a send of zero bytes, returns false. MSG_NOSIGNAL
// turns a closed peer into a false return instead of a SIGPIPE.
bool SendAll(int fd, const uint8_t* data, size_t size)
{
    while (size != 0)
    {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
        {
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
            {
                pollfd p{fd, POLLOUT, 0};
                poll(&p, 1, 100);
                continue;
            }
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Media of one connection: the shared muxer's output written through a
// sink (the connection's own CRTSP, or a UDP sender), paced at twice real
// time.
class MediaPump
{
public:
    // Each connection gets its own muxer over the shared content info. m_start is taken here, so
    // the first Pump counts time from construction.
    MediaPump(IMediaContentInfo* info, CBasicAllocator* allocator, const std::vector<MediaUnit>& media)
        : m_allocator(allocator), m_media(media), m_next(0)
    {
        SMuxerParams params = SMuxerParams();
        m_muxer = CRTP::CreateMuxer(info, allocator, params);
        m_start = std::chrono::steady_clock::now();
    }
    ~MediaPump()
    {
        if (m_muxer != nullptr)
            m_muxer->Release();
    }
    // True once every unit has gone to the muxer. Serve then drops the UDP sink and ends a
    // connection that is open.
    bool Done() const { return m_next >= m_media.size(); }

    // Hands every packet due to send(result).
    template <typename Write, typename Send>
    void Pump(Write write, Send send)
    {
        // Twice real time; after a stall of this thread (a loaded machine)
        // it goes on from where it was rather than sending all that fell due
        // at once, which would overflow the players' UDP buffers.
        const auto now = std::chrono::steady_clock::now();
        const int64_t passed = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_start).count();
        m_start = now;
        // For example, 30 ms since the last call moves m_due by 60 ms. A 500 ms stall moves it by
        // only the 200 ms cap.
        m_due += std::min<int64_t>(passed * 2, 200);
        // Units are sorted by time, so the loop stops at the first one not yet due.
        while (m_next < m_media.size() && m_media[m_next].timeMs <= m_due)
        {
            const MediaUnit& unit = m_media[m_next++];
            // Track 0 is video and track 1 is audio, the order MakeInfo got them in. Decode and
            // presentation time are both the unit's milliseconds, and flag 1 marks a key unit.
            SMediaChunk in = MakeChunk(m_allocator, unit.data, unit.video ? 0 : 1, unit.video ? 0 : 1, unit.timeMs,
                                       unit.timeMs, unit.key ? 1 : 0);
            // While Mux returns 3 it is called again with an empty chunk to get its next packet.
            // Each packet goes to write, whose own code 3 is drained the same way. The guards
            // bound both loops.
            for (int guard = 0; guard < 10000; ++guard)
            {
                CResult m;
                m_muxer->Mux(in, m);
                if (SMediaChunk* record = MediaChunkResultPeek(m))
                {
                    SMediaChunk* chunk = record;
                    SMediaChunk empty;
                    for (int g = 0; g < 100000; ++g)
                    {
                        CResult r = write(*chunk);
                        send(r);
                        r.m_buffer.Release();
                        // Code 3 means the same packet has more output, so an empty chunk pulls
                        // the rest.
                        if (r.m_code != 3)
                            break;
                        empty = EmptyChunk();
                        chunk = &empty;
                    }
                }
                // Released on every pass, whether or not a record was peeked.
                m.m_buffer.Release();
                if (m.m_code != 3)
                    break;
                in = EmptyChunk();
            }
        }
    }

private:
    CBasicAllocator* m_allocator;
    IMuxer* m_muxer;
    // A private copy, so each pump moves its own cursor m_next through the time-sorted units.
    std::vector<MediaUnit> m_media;
    size_t m_next;
    int64_t m_due = 0;  // media time sent up to
    // Reset by every Pump, so each call adds only the time since the previous one.
    std::chrono::steady_clock::time_point m_start;
};

// The UDP sender a PLAY over UDP starts: a CRTP with the session's start
// values and one socket per channel.
struct UdpSink
{
    // Transport slots 0 to 3 take the request's audio sequence, video sequence, RTP time and
    // session id, so the sender starts from the values in the request.
    UdpSink(const SRtpUdpSinkRequest& request, IMediaContentInfo* info, CBasicAllocator* allocator)
    {
        rtp = new CRTP(0);
        SMediaContainerSettings settings = SMediaContainerSettings();
        settings.udpMaxPacketSize = 1400;
        settings.rtspTransport[0] = request.audioSequence;
        settings.rtspTransport[1] = request.videoSequence;
        settings.rtspTransport[2] = request.rtpTime;
        settings.rtspTransport[3] = uint32_t(request.sessionId);
        rtp->SetAllocators(allocator, allocator);
        rtp->SetSettings(settings);
        rtp->SetContentInfo(info);
        ports[0] = request.videoPort;
        ports[1] = request.audioPort;
        ports[2] = request.videoPort + 1;
        ports[3] = request.audioPort + 1;
        // Channel c writes to ports[c]. Send chooses the socket from a result's m_extra, so
        // channel numbers must match this order.
        for (int c = 0; c < 4; ++c)
        {
            sockets[c] = FileIoCreate<CUdpFile>();
            sockets[c]->Open(request.destination, ports[c], UDP_MODE_CONNECT);
        }
    }
    ~UdpSink()
    {
        // The BYE reports go out only after this wait for the players to read everything. The CRTP
        // and the sockets are then freed.
        EXPECT_TRUE(WaitUdpRead({ports[0], ports[1]})) << "the player did not read all the media sent to it within 60 s";
        for (int code : {RTP_NOTIFY_VIDEO_BYE, RTP_NOTIFY_AUDIO_BYE})
        {
            CResult bye = rtp->ReportError(code);
            Send(bye);
            bye.m_buffer.Release();
        }
        delete rtp;
        for (CUdpFile* s : sockets)
            s->Release();
    }
    void Send(CResult& r)
    {
        // Results with no data, or with a channel above 3, are dropped. The buffer Write returns
        // replaces r's buffer, and the caller releases it.
        if (r.m_buffer.m_data != nullptr && r.m_extra < 4)
            r.m_buffer = sockets[r.m_extra]->Write(r.m_buffer);
    }
    CRTP* rtp;
    CUdpFile* sockets[4];
    int ports[4];  // by channel: video, audio, their RTCP
};

class RtspInteropNativeOnly : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Holds the encoded inputs and the users file. Every Shell call runs in it.
        dir = MakeTestTempDir("tavo-rtsp-interop");
        ASSERT_FALSE(dir.empty());
        // Runs before any test starts the server thread, which creates CUdpFile sockets.
        InitVirtualFdGenerator();
    }
    void TearDown() override
    {
        // The server thread is joined first, so no connection is still being served when the
        // digest state and the directory are removed.
        Stop();
        DigestAuthDeinit();
        RemoveTestTempPath(dir);
    }

    // Runs a quiet ffmpeg in dir and returns true on exit status 0.
    bool Encode(const std::string& args) { return Shell("ffmpeg -hide_banner -v error -y " + args, dir).status == 0; }

    // Three seconds of H.264 and AAC.
    void MakeMedia()
    {
        // Three seconds at 25 fps gives 75 frames. -bf 0 leaves out B-frames, -g 25 puts a key
        // frame every second, and aud=1 puts an access unit delimiter in front of each frame.
        ASSERT_TRUE(Encode("-f lavfi -i testsrc=size=320x240:rate=25 -t 3 -c:v libx264 -bf 0 -g 25 -pix_fmt yuv420p "
                           "-x264-params aud=1 -f h264 " + dir + "/v.h264"));
        ASSERT_TRUE(Encode("-f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 -ac 2 -c:a aac -f adts " + dir + "/a.aac"));
        Bytes vps, sps, pps, config;
        uint32_t rate = 0, channels = 0;
        media = VideoUnits(ReadAll(dir + "/v.h264"), false, vps, sps, pps);
        // The frame counts are taken before the merge; the decode checks compare against them.
        videoFrames = media.size();
        std::vector<MediaUnit> audio = AacUnits(ReadAll(dir + "/a.aac"), config, rate, channels);
        audioFrames = audio.size();
        media.insert(media.end(), audio.begin(), audio.end());
        // A stable sort keeps units with equal times in their order, video before audio, because
        // video was inserted first.
        std::stable_sort(media.begin(), media.end(),
                         [](const MediaUnit& a, const MediaUnit& b) { return a.timeMs < b.timeMs; });
        // Stream 0 is video and stream 1 is audio, matching the track numbers MediaPump gives its
        // chunks.
        info.reset(MakeInfo({{MEDIA_TYPE_VIDEO, VIDEO_CODEC_H264, MakeAvcC(sps, pps), 320, 240},
                             {MEDIA_TYPE_AUDIO, AUDIO_CODEC_AAC, config, 0, 0, rate, channels}}));
    }

    // Listens on a loopback port and serves one connection after another.
    void Start(bool digest)
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The address has port 0, so the kernel picks a free loopback port, which getsockname then
        // reads back for Url.
        ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
        socklen_t len = sizeof(a);
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        ASSERT_EQ(0, listen(listener, 4));
        // Handed to every connection as the base of the server's UDP ports.
        udpBase = FreePortQuad();
        stop = false;
        // The 50 ms poll lets a Stop be seen quickly. Connections are served one after another on
        // this thread, so a second player waits until the first connection ends.
        server = std::thread([this, digest] {
            while (!stop)
            {
                pollfd p{listener, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0)
                    continue;
                const int fd = accept(listener, nullptr, nullptr);
                if (fd >= 0)
                    Serve(fd, digest);
            }
        });
    }
    void Stop()
    {
        stop = true;
        if (server.joinable())
            server.join();
        if (listener >= 0)
            close(listener);
        // With -1 here, a second Stop (TearDown after a test's own) closes nothing.
        listener = -1;
    }

    // Each connection gets its own server-mode CRTSP. Until it reports code 0, input goes through
    // open; after that it goes through readDemux. Answers are sent as they come, and media is
    // pumped on the same loop.
    void Serve(int fd, bool digest)
    {
        // Nonblocking, so recv returns at once after the poll times out and the loop can pump
        // media about every 5 ms.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        CRTSP* rtsp = new CRTSP(CONTAINER_RTSP_SERVER);
        rtsp->SetAllocators(alloc.a, alloc.a);
        SMediaContainerSettings settings = SMediaContainerSettings();
        settings.udpMaxPacketSize = 1400;
        strcpy(settings.hostName, "127.0.0.1");
        strcpy(settings.peerAddress, "127.0.0.1");
        settings.rtspUdpPortBase = uint32_t(udpBase);
        settings.rtspAuthEnabled = digest ? 1 : 0;
        bool settingsGiven = false;
        bool open = false;
        bool closing = false;
        std::unique_ptr<MediaPump> pump;
        std::unique_ptr<UdpSink> udp;
        // A failed send ends the connection at the next turn of the loop.
        auto sendResult = [&](CResult& r) {
            if (r.m_buffer.m_cursor != nullptr && !SendAll(fd, r.m_buffer.m_cursor, r.m_buffer.m_size))
                closing = true;
        };
        uint8_t buffer[65536];
        while (!stop && !closing)
        {
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, 5);
            ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            // Zero means the peer closed. A negative value means no data: in stays empty, and only
            // an open connection runs the inner loop.
            if (n == 0)
                break;
            CBuffer in;
            if (n > 0)
                in.InitArray(buffer, uint32_t(n));
            // The inner loop runs when bytes arrived, on each repeat call, or once open even
            // without input, so pending output is collected. It is capped at 100 calls per turn.
            for (int call = 0; call < 100 && (n > 0 || call > 0 || open); ++call)
            {
                CResult r = open ? rtsp->readDemux(in) : rtsp->open(in);
                in = CBuffer();
                // The settings wait until the first open call has made a session, and are given
                // only once.
                if (!settingsGiven && rtsp->GetSession() != nullptr)
                {
                    settingsGiven = true;
                    rtsp->SetSettings(settings);
                }
                if (r.m_code == 5)
                {
                    // A code-5 result carries an event. Play over UDP starts a sink and a fresh
                    // pump from the first unit; any other event stops both. The event's answer
                    // goes out in either case, after the sink is set up.
                    SContainerEvent* event = reinterpret_cast<SContainerEvent*>(r.m_buffer.m_cursor);
                    if (event->kind == KindWord(EContainerCommand::kRtpOverUdp))
                    {
                        udp.reset(new UdpSink(*static_cast<SRtpUdpSinkRequest*>(event->object), info.get(), alloc.a));
                        pump.reset(new MediaPump(info.get(), alloc.a, media));
                    }
                    else
                    {
                        pump.reset();
                        udp.reset();
                    }
                    SendAll(fd, event->buffers[0].m_cursor, event->buffers[0].m_size);
                }
                else
                    sendResult(r);
                const int32_t code = r.m_code;
                r.m_buffer.Release();
                // Code 1 closes the connection and skips the media pump for this turn.
                if (code == 1)
                {
                    closing = true;
                    break;
                }
                // The first code 0 marks the connection open and starts a pump that sends media
                // interleaved through write.
                if (code == 0 && !open)
                {
                    open = true;
                    pump.reset(new MediaPump(info.get(), alloc.a, media));
                }
                // Content info is supplied only while a DESCRIBE waits for it, so the DESCRIBE is
                // held until this call.
                if (code == 3 && rtsp->GetSession()->m_describePending)
                    rtsp->SetContentInfo(info.get());
                // Only codes 3 and 4 ask for another call.
                if (code != 3 && code != 4)
                    break;
            }
            if (pump)
            {
                // A UDP sink takes the media through its own CRTP. Otherwise an open connection
                // sends it in '$' frames through the CRTSP.
                if (udp)
                    pump->Pump([&](SMediaChunk& c) { return udp->rtp->write(c); }, [&](CResult& r) { udp->Send(r); });
                else if (open)
                    pump->Pump([&](SMediaChunk& c) { return rtsp->write(c); }, sendResult);
                if (pump->Done())
                {
                    udp.reset();  // its closing packets end the players' streams
                    // For an open connection, sending all the media ends it as well.
                    if (open)
                        break;
                }
            }
        }
        // The final report is released without being sent, just before the connection closes.
        CResult last = rtsp->ReportError(19);
        last.m_buffer.Release();
        // The pump and sink go before the CRTSP is deleted. The sink's destructor may wait for the
        // player and sends its BYE reports.
        pump.reset();
        udp.reset();
        delete rtsp;
        close(fd);
    }

    std::string Url(const std::string& credentials = "") const
    {
        // credentials go in front of the host in the form "user:password@". An empty string gives
        // a plain URL.
        return "rtsp://" + credentials + "127.0.0.1:" + std::to_string(port) + "/live/cam";
    }

    std::string dir;
    Allocator alloc;
    TestChunkStorage storage;
    std::unique_ptr<CMediaContentInfoSource, InfoRelease> info;
    std::vector<MediaUnit> media;
    size_t videoFrames = 0, audioFrames = 0;
    // Set to -1 when there is no listening socket, so Stop knows not to close it.
    int listener = -1;
    int port = 0;
    // Base of the four UDP ports handed to the server settings.
    int udpBase = 0;
    std::atomic<bool> stop{false};
    std::thread server;
};

TEST_F(RtspInteropNativeOnly, PlayersOverTcpAndUdp)
{
    MakeMedia();
    Start(false);
    // Both transports run against the same server, as two connections served in turn.
    for (const char* transport : {"tcp", "udp"})
    {
        SCOPED_TRACE(transport);
        ShellRun probe = Shell(std::string("ffprobe -v error -rtsp_transport ") + transport +
                                   " -show_entries stream=codec_name,width,sample_rate -of default=nw=1 " + Url(),
                               dir);
        EXPECT_EQ(0, probe.status) << probe.err;
        EXPECT_NE(std::string::npos, probe.out.find("codec_name=h264")) << probe.out;
        EXPECT_NE(std::string::npos, probe.out.find("width=320")) << probe.out;
        EXPECT_NE(std::string::npos, probe.out.find("codec_name=aac")) << probe.out;
        EXPECT_NE(std::string::npos, probe.out.find("sample_rate=48000")) << probe.out;

        ShellRun decode = Shell(std::string("ffmpeg -hide_banner -v error -nostdin -rtsp_transport ") + transport +
                                    " -i " + Url() + " -f framecrc -",
                                dir);
        EXPECT_EQ(0, decode.status) << decode.err;
        // At -v error, a clean decode leaves stderr empty.
        EXPECT_EQ("", decode.err);
        // A margin of two video frames and four audio frames: 75 video frames encoded means at
        // least 73 decoded.
        EXPECT_GE(FrameCount(decode.out, 0), videoFrames - 2);
        EXPECT_GE(FrameCount(decode.out, 1), audioFrames - 4);
    }
}

// A standard RECORD publisher is refused at its ANNOUNCE; players are
// served as before.
TEST_F(RtspInteropNativeOnly, RecordPublisherIsRefused)
{
    MakeMedia();
    Start(false);
    ShellRun publish = Shell("ffmpeg -hide_banner -v error -nostdin -f lavfi -i testsrc=size=160x120:rate=25 -t 1 "
                             "-c:v libx264 -f rtsp -rtsp_transport tcp " + Url(),
                             dir);
    // The push must fail, and its error output must show the 455 status it got.
    EXPECT_NE(0, publish.status);
    EXPECT_NE(std::string::npos, publish.err.find("455")) << publish.err;
    // The refused publisher's connection does not stop the next one from being served.
    ShellRun probe = Shell("ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of default=nw=1 " + Url(), dir);
    EXPECT_EQ(0, probe.status) << probe.err;
    EXPECT_NE(std::string::npos, probe.out.find("codec_name=h264")) << probe.out;
}

TEST_F(RtspInteropNativeOnly, DigestAdmitsOnlyTheRightCredentials)
{
    MakeMedia();
    const std::string users = dir + "/users";
    // A comment line, then "user@realm: " with the MD5 of "user:realm:password", each line ended
    // by CRLF.
    std::ofstream(users) << "# users\r\nalice@tavo: " << Md5("alice:tavo:secret") << "\r\n";
    // The realm passed here matches the one in the hashed string.
    DigestAuthInit(users.c_str(), "tavo");
    ASSERT_TRUE(DigestAuthIsEnabled());
    Start(true);
    struct Case
    {
        const char* credentials;
        bool plays;
    };
    // Only the right password plays. A wrong password and no credentials both give a failed probe
    // with no stream listed.
    for (const Case& c : {Case{"alice:secret@", true}, Case{"alice:wrong@", false}, Case{"", false}})
    {
        SCOPED_TRACE(c.credentials);
        ShellRun probe = Shell("ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of default=nw=1 " +
                                   Url(c.credentials),
                               dir);
        EXPECT_EQ(c.plays, probe.status == 0) << probe.err;
        EXPECT_EQ(c.plays, probe.out.find("codec_name=h264") != std::string::npos) << probe.out;
    }
}

}
