// Real encoders and players through connections driven by the test: ffmpeg
// publishes H.264 and AAC into a server connection; its chunks go to a
// server connection that plays them to an ffmpeg player and to a client
// connection that pushes them to an ffmpeg listening for a publisher. Both
// files must probe as H.264 640x360 and AAC.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Library/MediaContentInfo/CStreamInfo.h"
#include "RtmpProcessUtil.h"
#include "Engine/Linux/Pal/TestTempDir.h"

using namespace rtmpproc;

namespace {

// Long enough for a loaded machine; only keeps a broken run from hanging.
const int kGuardMs = 60000;

struct Leg {
    // Holds one connection of the relay. fd stays -1 until a listener accepts it or the connect
    // succeeds. closed is set when the socket ends or a send fails, and failed is set when the
    // connection reports a failure. The loop and Deliver skip a leg once either flag is set.
    int fd = -1;
    CRTMP* rtmp = nullptr;
    bool failed = false;
    bool closed = false;
};

// Receives what is waiting on the leg's socket and pumps it; false at the
// end of the connection.
bool Service(Leg& leg, std::vector<SMediaChunk*>& chunks)
{
    // Each wake-up gets one recv of up to 64 KiB; anything beyond that waits for the next poll.
    uint8_t buf[65536];
    const ssize_t n = recv(leg.fd, buf, sizeof(buf), 0);
    // Zero (orderly close) and a negative result (error) both mark the leg closed, not failed.
    if (n <= 0) {
        leg.closed = true;
        return false;
    }
    // Pump sends the leg's answers itself and appends any media chunks to the shared vector; the
    // loop delivers those chunks after every socket has been serviced.
    if (!Pump(*leg.rtmp, leg.fd, buf, static_cast<size_t>(n), chunks))
        leg.failed = true;
    return !leg.failed;
}

void Deliver(Leg& leg, const SMediaChunk& chunk)
{
    // A chunk reaching a leg that is not yet sending is dropped, not queued, so the played and
    // pushed files start wherever their leg became ready.
    if (leg.fd < 0 || leg.closed || leg.failed || CRTMPTestAccess::State(*leg.rtmp) != RTMP_STATE_SENDING)
        return;
    // Each leg adds its own reference before handing the copy to write, so one record can go to
    // both legs and still be released just once by the loop.
    SMediaChunk copy = chunk;
    copy.m_buffer.AddRef();
    CResult res = leg.rtmp->write(copy);
    // Code 1 is the failure answer, as in Call's transcript.
    if (res.m_code == 1) {
        leg.failed = true;
        return;
    }
    // write answers the bytes to put on the wire in res.m_buffer; a failed send only closes this
    // leg, and later chunks skip it.
    if (res.m_buffer.m_size > 0 && !SendAll(leg.fd, res.m_buffer.m_cursor, res.m_buffer.m_size))
        leg.closed = true;
    res.m_buffer.Release();
}

TEST(RtmpRelayNativeOnly, PublishedStreamPlaysAndIsPushed)
{
    RtmpLogCapture capture;
    RtmpRecordSource records;
    CBasicAllocator* allocator = CBasicAllocator::Create(nullptr);
    CTestTempDir dir("rtmp-relay");
    ASSERT_FALSE(dir.Path().empty());
    const std::string played = dir.File("played.flv");
    const std::string pushed = dir.File("pushed.flv");

    int publishPort = 0;
    int playPort = 0;
    // The two server sides use listeners the test keeps open. The push port is only known to be
    // free, because ffmpeg opens its own listener there.
    const int publishListener = ListenOnEphemeralPort(&publishPort);
    const int playListener = ListenOnEphemeralPort(&playPort);
    ASSERT_GE(publishListener, 0);
    ASSERT_GE(playListener, 0);
    const int pushPort = FreeTcpPort();

    Child receiver({"ffmpeg", "-hide_banner", "-nostdin", "-y", "-listen", "1", "-i",
                    "rtmp://127.0.0.1:" + std::to_string(pushPort) + "/live/x", "-c", "copy", pushed});
    // The publisher produces five seconds at real rate (-re). With -g 25 at 25 fps, a key frame
    // comes every second.
    Child publisher({"ffmpeg", "-hide_banner", "-nostdin", "-re", "-f", "lavfi", "-i",
                     "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i", "sine", "-t", "5", "-c:v", "libx264",
                     "-pix_fmt", "yuv420p", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-c:a", "aac",
                     "-f", "flv", "rtmp://127.0.0.1:" + std::to_string(publishPort) + "/live/cam"});
    Child player({"ffmpeg", "-hide_banner", "-nostdin", "-y", "-i",
                  "rtmp://127.0.0.1:" + std::to_string(playPort) + "/live/cam", "-t", "2", "-c", "copy", played});
    ASSERT_TRUE(publisher.Started() && player.Started() && receiver.Started());

    CRTMP publishSide(CONTAINER_RTMP_SERVER);
    CRTMP playSide(CONTAINER_RTMP_SERVER);
    CRTMP pushSide(CONTAINER_RTMP_CLIENT);
    publishSide.SetAllocators(nullptr, allocator);
    playSide.SetAllocators(allocator, nullptr);
    pushSide.SetAllocators(allocator, nullptr);
    Leg pub, play, push;
    pub.rtmp = &publishSide;
    play.rtmp = &playSide;
    push.rtmp = &pushSide;
    CStreamInfo* description = nullptr;
    bool playAttached = false;
    std::vector<SMediaChunk*> chunks;

    // The loop normally ends when the publisher closes its connection after its five seconds.
    while (!pub.closed && !pub.failed) {
        std::vector<pollfd> fds;
        // Each listener is polled only until its single connection is accepted.
        if (pub.fd < 0)
            fds.push_back({publishListener, POLLIN, 0});
        if (play.fd < 0)
            fds.push_back({playListener, POLLIN, 0});
        for (Leg* leg : {&pub, &play, &push})
            if (leg->fd >= 0 && !leg->closed)
                fds.push_back({leg->fd, POLLIN, 0});
        // The receiver listens some time after it started: connecting is
        // tried again on every wake-up until it succeeds.
        const bool pushWaiting = description != nullptr && push.fd < 0;
        // While the push leg waits, the 100 ms timeout is only a retry tick. Otherwise, a kGuardMs
        // wait with no event ends the run.
        if (poll(fds.data(), fds.size(), pushWaiting ? 100 : kGuardMs) == 0 && !pushWaiting)
            break;
        for (const pollfd& p : fds) {
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            if (p.fd == publishListener) {
                pub.fd = accept(publishListener, nullptr, nullptr);
            } else if (p.fd == playListener) {
                play.fd = accept(playListener, nullptr, nullptr);
            } else {
                // Any socket that is neither the publish nor the play leg is the push leg.
                Leg& leg = p.fd == pub.fd ? pub : p.fd == play.fd ? play : push;
                Service(leg, chunks);
            }
        }
        // The description is read once the publish side is receiving. It gates both the play
        // attachment and the push connection.
        if (description == nullptr && CRTMPTestAccess::State(publishSide) == RTMP_STATE_RECEIVING)
            description = publishSide.GetStreamInfo();
        if (description != nullptr && !playAttached && play.fd >= 0 &&
            CRTMPTestAccess::State(playSide) == RTMP_STATE_CONNECTED && CRTMPTestAccess::SubState(playSide) == 10) {
            // SetContentInfo runs once. Pump with no input then sends whatever the play side has
            // ready, without waiting for more bytes from the player.
            ASSERT_EQ(playSide.SetContentInfo(description).m_code, 0);
            playAttached = true;
            Pump(playSide, play.fd, nullptr, 0, chunks);
        }
        if (pushWaiting) {
            // ConnectLoopback returns -1 until the receiver listens; the next 100 ms wake-up tries
            // again.
            push.fd = ConnectLoopback(pushPort);
            if (push.fd >= 0) {
                const std::string url = "rtmp://127.0.0.1:" + std::to_string(pushPort) + "/live";
                // The length passed includes the terminating null.
                ASSERT_EQ(pushSide.SetUrl(url.c_str(), static_cast<uint32_t>(url.size() + 1)).m_code, 0);
                ASSERT_EQ(pushSide.SetContentInfo(description).m_code, 0);
                SStreamNames names{};
                strcpy(names.appName, "live");
                strcpy(names.streamName, "x");
                names.direction = STREAM_DIRECTION_PUBLISH;
                CResult res = pushSide.StartPush(names);
                // StartPush must answer code 4 with bytes to send. Pump with no input then sends
                // any further answers.
                ASSERT_EQ(res.m_code, 4);
                SendAll(push.fd, res.m_buffer.m_cursor, res.m_buffer.m_size);
                res.m_buffer.Release();
                Pump(pushSide, push.fd, nullptr, 0, chunks);
            }
        }
        // The chunks from every leg serviced this round go to both sending legs and are then
        // released here, once each.
        for (SMediaChunk* chunk : chunks) {
            Deliver(play, *chunk);
            Deliver(push, *chunk);
            ReleaseMediaChunk(chunk, GetMediaChunkAllocator());
        }
        chunks.clear();
    }
    // pub.closed distinguishes the publisher finishing from a timeout break.
    EXPECT_TRUE(pub.closed) << publisher.Log();
    EXPECT_FALSE(pub.failed || play.failed || push.failed) << ::testing::PrintToString(RtmpLogCapture::Lines());
    EXPECT_EQ(CRTMPTestAccess::State(publishSide), uint32_t(RTMP_STATE_RECEIVING));
    EXPECT_EQ(CRTMPTestAccess::State(playSide), uint32_t(RTMP_STATE_SENDING));
    EXPECT_EQ(CRTMPTestAccess::State(pushSide), uint32_t(RTMP_STATE_SENDING));
    // The sockets are closed before waiting on the children, so the player and receiver see the
    // end of their input and finish their files.
    for (Leg* leg : {&pub, &play, &push})
        if (leg->fd >= 0)
            close(leg->fd);
    close(publishListener);
    close(playListener);
    // Only the publisher's exit code is checked; the player and receiver are judged by probing
    // their files.
    EXPECT_EQ(publisher.Wait(), 0) << publisher.Log();
    player.Wait();
    receiver.Wait();
    EXPECT_EQ(ProbeStreams(played), "h264,640,360\naac\n") << player.Log();
    EXPECT_EQ(ProbeStreams(pushed), "h264,640,360\naac\n") << receiver.Log();
    if (description != nullptr)
        description->Release();
    allocator->Release();
}

}  // namespace
