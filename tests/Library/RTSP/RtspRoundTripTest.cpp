// A stream pushed from a client container to a server container in '$'
// frames: the sender's muxer and packets on one side, the receiver on the
// other, with the publishing handshake between them.

#include "Library/RTSP/CRTSP.h"

#include "../RTP/RtpTestUtil.h"

#include "Library/RTP/CRTP.h"
#include "Library/RTP/CRTPSource.h"
#include "Library/RTP/RtpJpegFrame.h"
#include "Library/RTP/RtpPayloadWriters.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace rtptest;

namespace {

const Bytes kSps = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9};
const Bytes kPps = {0x68, 0xEB, 0xE3};
const Bytes kVps = {0x40, 0x01, 0x0C};
const Bytes kSps265 = {0x42, 0x01, 0x01, 0x60, 0x00};
const Bytes kPps265 = {0x44, 0x01, 0xC1};

// A 4:2:0 JPEG picture of 640x480 around the scan bytes, with the headers
// an RTP/JPEG receiver rebuilds: its tables, the standard Huffman tables.
Bytes JpegPicture(const Bytes& scan)
{
    // width8 and height8 count 8-pixel blocks: 80 x 8 = 640 and 60 x 8 = 480. The 128 table bytes
    // are filled with 1 to 128.
    SRtpJpegFrame frame = SRtpJpegFrame();
    frame.type = 1;
    frame.width8 = 80;
    frame.height8 = 60;
    for (int i = 0; i < 128; ++i)
        frame.tables[i] = uint8_t(i + 1);
    Bytes picture(RtpJpegPictureHeadersSize(frame));
    RtpJpegWritePictureHeaders(frame, picture.data());
    picture.insert(picture.end(), scan.begin(), scan.end());
    // The JPEG end-of-image marker closes the picture after the scan.
    picture.insert(picture.end(), {0xFF, 0xD9});
    return picture;
}

// Each unit goes behind a 4-byte big-endian length. For example, a 500-byte unit gets 00 00 01 F4
// in front.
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

// Deterministic bytes: byte i is i*31+seed, then byte 0 is replaced by first. For example, size 3,
// seed 2, first 0x65 gives 65 21 40.
Bytes Filled(size_t size, uint8_t first, uint8_t seed)
{
    Bytes b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = uint8_t(i * 31 + seed);
    if (size > 0)
        b[0] = first;
    return b;
}

struct In
{
    uint32_t kind;
    int64_t time;
    uint32_t flags;
    Bytes data;      // what the muxer gets
    // For H.265 key frames this differs from data: the parameter sets come back in front.
    Bytes expected;  // what the receiver should give back for this time
};

struct Got
{
    // Filled by the first chunk at a time; later chunks with the same time are appended to it.
    Bytes data;
    uint32_t flags;
};

class RtspRoundTrip : public ::testing::Test
{
protected:
    // Every chunk taken from storage must be given back by the end of a test.
    void TearDown() override { EXPECT_EQ(0, storage.out); }

    static Bytes Take(CResult& r)
    {
        Bytes b = BufferBytes(r.m_buffer);
        r.m_buffer.Release();
        return b;
    }

    // Client and server through ANNOUNCE, the reverse PLAY and its answer.
    void Handshake(CRTSP& client, CRTSP& server, IMediaContentInfo* info)
    {
        // The client gets its settings before starting. The server gets the same settings only
        // after its first open call.
        SMediaContainerSettings settings = SMediaContainerSettings();
        settings.udpMaxPacketSize = 1400;
        strcpy(settings.hostName, "127.0.0.1");
        client.SetSettings(settings);
        client.SetAllocators(alloc.a, alloc.a);
        server.SetAllocators(alloc.a, alloc.a);
        const char url[] = "rtspt://127.0.0.1:8554/live/cam2";
        client.SetClientUrl(url, sizeof(url) - 1);
        client.SetContentInfo(info);
        // Trace of the codes: the client's first request (code 4) goes to the server, and the
        // server's answer (code 4) goes back. The client returns 3, then an empty call gives its
        // next request (code 4), then 0. The server answers that request with 2 and then 0.
        CResult r = client.StartClient();
        ASSERT_EQ(4, r.m_code);
        CBuffer in = r.m_buffer;
        r = server.open(in);
        in.Release();
        server.SetSettings(settings);
        ASSERT_EQ(4, r.m_code);
        in = r.m_buffer;
        r = client.open(in);
        in.Release();
        ASSERT_EQ(3, r.m_code);
        CBuffer none;
        r = client.open(none);
        ASSERT_EQ(4, r.m_code);
        in = r.m_buffer;
        ASSERT_EQ(0, client.open(none).m_code);
        r = server.open(in);
        in.Release();
        // The receiver exists; the next call finds the stream complete.
        ASSERT_EQ(2, r.m_code);
        ASSERT_NE(nullptr, server.GetReceiver());
        ASSERT_EQ(0, server.open(none).m_code);
    }

    // Muxer, client container and the bytes it sends.
    Bytes Send(IMuxer& muxer, CRTSP& client, const In& in)
    {
        Bytes wire;
        SMediaChunk chunk = MakeChunk(alloc.a, in.data, in.kind, in.kind, in.time, in.time, in.flags);
        for (int i = 0; i < 1000; ++i)
        {
            CResult m;
            muxer.Mux(chunk, m);
            if (SMediaChunk* record = MediaChunkResultPeek(m))
            {
                // The packet's buffer passes to write. Clearing it in the record keeps the release
                // of m from freeing it a second time.
                SMediaChunk packet = *record;
                record->m_buffer = CBuffer();
                for (int j = 0; j < 1000; ++j)
                {
                    CResult w = client.write(packet);
                    const Bytes bytes = Take(w);
                    wire.insert(wire.end(), bytes.begin(), bytes.end());
                    if (w.m_code != 3)
                        break;
                    packet = EmptyChunk();
                }
            }
            m.m_buffer.Release();
            if (m.m_code != 3)
                break;
            chunk = EmptyChunk(MEDIA_CHUNK_FLUSH);
        }
        return wire;
    }

    // What the server's receiver hands out, video grouped by time.
    void Receive(CRTSP& server, const Bytes& wire, std::map<int64_t, Got>& video, std::vector<std::pair<int64_t, Bytes>>& audio)
    {
        CBuffer in;
        in.InitArray(const_cast<uint8_t*>(wire.data()), uint32_t(wire.size()));
        for (int i = 0; i < 100000; ++i)
        {
            CResult r = server.readDemux(in);
            in = CBuffer();
            if (SMediaChunk* c = MediaChunkResultPeek(r))
            {
                const Bytes data = BufferBytes(c->m_buffer);
                if (c->m_kind == MEDIA_CHUNK_VIDEO)
                {
                    // A frame that arrives in several chunks, such as the large ones, is
                    // concatenated under its timestamp.
                    auto found = video.find(c->m_timestampMs);
                    if (found == video.end())
                        video[c->m_timestampMs] = {data, c->m_flags};
                    else
                        found->second.data.insert(found->second.data.end(), data.begin(), data.end());
                }
                else
                    audio.push_back({c->m_timestampMs, data});
            }
            r.m_buffer.Release();
            ASSERT_NE(1, r.m_code);
            if (r.m_code != 3)
                break;
        }
    }

    TestChunkStorage storage;
    Allocator alloc;
};

TEST_F(RtspRoundTrip, UnitsTimesAndKeyFlagsComeBack)
{
    struct Case
    {
        const char* name;
        uint32_t videoCodec;
        Bytes extra;
        uint32_t audioCodec;
        uint32_t rate;
        // The key frame that leads, before the first audio packet, comes
        // back (both reports lead it); the H.265 receiver warms up for ten
        // frames.
        size_t firstVideoBack;
    };
    const std::vector<Case> cases = {
        {"H.264 + AAC", VIDEO_CODEC_H264, MakeAvcC(kSps, kPps), AUDIO_CODEC_AAC, 48000, 0},
        {"H.265 + L16", VIDEO_CODEC_H265, MakeHvcC(kVps, kSps265, kPps265), AUDIO_CODEC_PCM_S16BE, 8000, 10},
        {"JPEG", VIDEO_CODEC_JPEG, {}, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<StreamSpec> specs = {{MEDIA_TYPE_VIDEO, c.videoCodec, c.extra, 640, 480}};
        if (c.audioCodec)
            specs.push_back({MEDIA_TYPE_AUDIO, c.audioCodec, c.audioCodec == AUDIO_CODEC_AAC ? Bytes{0x11, 0x90} : Bytes{}, 0, 0,
                             c.rate, c.audioCodec == AUDIO_CODEC_AAC ? 2u : 1u});
        CMediaContentInfoSource* info = MakeInfo(specs);

        // Twenty frames, a key frame every fifth, one of them larger than an
        // interleaved packet; audio between them.
        std::vector<In> inputs;
        for (int f = 0; f < 20; ++f)
        {
            // Key frames at f = 0, 5, 10 and 15; video times are 0, 40, ..., 760 ms, and each
            // audio packet comes 10 ms after its frame.
            const bool key = f % 5 == 0;
            const int64_t t = 40 * f;
            In v{MEDIA_CHUNK_VIDEO, t, key ? 1u : 0u, {}, {}};
            if (c.videoCodec == VIDEO_CODEC_JPEG)
            {
                // The scan comes back behind JPEG headers rebuilt from the
                // payload's type, size and tables.
                v.data = JpegPicture(Filled(f == 2 ? 150000 : 3000, 0x11, uint8_t(f)));
                v.expected = v.data;
                v.flags = 1;
            }
            else
            {
                const bool h265 = c.videoCodec == VIDEO_CODEC_H265;
                // f == 3 gives a 100000-byte unit. The first byte differs for key and other
                // frames, and for each codec.
                const Bytes a = Filled(f == 3 ? 100000 : 500, key ? (h265 ? 0x26 : 0x65) : (h265 ? 0x02 : 0x41), uint8_t(f));
                Bytes first = a;
                // H.265 units have a two-byte header; its second byte is set here.
                if (h265)
                    first[1] = 0x01;
                v.data = AccessUnit({first});
                v.expected = h265 && key ? AccessUnit({kVps, kSps265, kPps265, first}) : v.data;
            }
            inputs.push_back(v);
            if (c.audioCodec)
            {
                const Bytes frame = Filled(c.audioCodec == AUDIO_CODEC_AAC ? 200 : 160, 0x21, uint8_t(f));
                inputs.push_back({MEDIA_CHUNK_AUDIO, t + 10, 0, frame, frame});
            }
        }

        CRTSP client(CONTAINER_RTSP_CLIENT);
        CRTSP server(CONTAINER_RTSP_SERVER);
        Handshake(client, server, info);
        // A fatal failure in Handshake only returns from the helper, so this check stops the case
        // and releases the info.
        if (HasFatalFailure())
        {
            info->Release();
            return;
        }
        SMuxerParams params = SMuxerParams();
        IMuxer* muxer = CRTP::CreateMuxer(info, alloc.a, params);
        ASSERT_NE(nullptr, muxer);
        Bytes wire;
        for (const In& in : inputs)
        {
            const Bytes bytes = Send(*muxer, client, in);
            wire.insert(wire.end(), bytes.begin(), bytes.end());
        }
        std::map<int64_t, Got> video;
        std::vector<std::pair<int64_t, Bytes>> audio;
        Receive(server, wire, video, audio);

        // Every time comes back moved by one offset, the same for both tracks.
        std::vector<const In*> videoIn, audioIn;
        for (const In& in : inputs)
            (in.kind == MEDIA_CHUNK_VIDEO ? videoIn : audioIn).push_back(&in);
        // For example, the H.265 case expects 20 - 10 = 10 frames back.
        ASSERT_EQ(videoIn.size() - c.firstVideoBack, video.size());
        // The offset is measured on the first returned frame and must hold for every video and
        // audio time.
        const int64_t offset = video.begin()->first - videoIn[c.firstVideoBack]->time;
        size_t i = c.firstVideoBack;
        for (const auto& got : video)
        {
            const In& in = *videoIn[i++];
            EXPECT_EQ(in.time + offset, got.first);
            EXPECT_EQ(in.expected, got.second.data) << "frame at " << in.time;
            EXPECT_EQ(in.flags, got.second.flags) << "frame at " << in.time;
        }
        ASSERT_EQ(audioIn.size(), audio.size());
        for (size_t k = 0; k < audio.size(); ++k)
        {
            EXPECT_EQ(audioIn[k]->time + offset, audio[k].first);
            EXPECT_EQ(audioIn[k]->expected, audio[k].second);
        }
        muxer->Release();
        info->Release();
    }
}

}
