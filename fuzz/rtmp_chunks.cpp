// Feeds arbitrary bytes to an RTMP connection as a peer would send them.
// The first byte picks the role (bit 0: client), whether a valid handshake
// goes first (bit 1) and the size of the batches the rest is cut into
// (bits 2-7: 0 all at once, else 8 * n - 7 bytes). After each batch the
// output is drained as the stream layer does; everything is freed at the end.
// Media frames are taken into chunks of a real allocator; a play request
// gets a stream description with H.264 and AAC, and a client pushes one.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"
#include "Library/RTMP/RTMP.h"
#include "Library/RTMP/RTMPLog.h"
#include "Library/Util/MediaLog.h"

namespace {

void DropLine(const char*)
{
}

CBuffer InputOf(const uint8_t* p, size_t n)
{
    CBuffer b;
    b.m_data = b.m_cursor = const_cast<uint8_t*>(p);
    b.m_size = static_cast<uint32_t>(n);
    return b;
}

class RecordSource : public IMediaChunkAllocator {
public:
    SMediaChunk* AllocMediaChunk() override { return new SMediaChunk(); }
    void FreeMediaChunk(SMediaChunk* chunk) override { delete chunk; }
};

RecordSource g_records;

// H.264 640x360 with a minimal configuration record, AAC 44.1 kHz stereo.
CMediaContentInfoSource* MakeDescription()
{
    CMediaContentInfoSource* source = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
    static uint8_t avcc[] = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0xC0, 0x1E, 1, 0, 2, 0x68, 0xCE};
    static uint8_t asc[] = {0x12, 0x10};
    SContentH264Stream video{};
    video.mediaType = MEDIA_TYPE_VIDEO;
    video.codec = VIDEO_CODEC_H264;
    video.extradata = avcc;
    video.extradataSize = sizeof(avcc);
    video.width = 640;
    video.height = 360;
    source->AddStream(video, true);
    SContentAudioStream audio{};
    audio.mediaType = MEDIA_TYPE_AUDIO;
    audio.codec = AUDIO_CODEC_AAC;
    audio.extradata = asc;
    audio.extradataSize = sizeof(asc);
    audio.sampleRate = 44100;
    audio.channels = 2;
    source->AddStream(audio, true);
    return source;
}

class Driver {
public:
    explicit Driver(uint32_t id) : m_rtmp(id), m_allocator(CBasicAllocator::Create(nullptr)), m_info(MakeDescription())
    {
        m_rtmp.SetAllocators(m_allocator, m_allocator);
    }
    ~Driver()
    {
        m_info->Release();
        m_allocator->Release();
    }

    // A client pushes the description.
    void StartPush()
    {
        m_rtmp.SetContentInfo(m_info);
        SStreamNames names{};
        names.appName[0] = 'a';
        names.streamName[0] = 's';
        names.direction = STREAM_DIRECTION_PUBLISH;
        Drain(m_rtmp.StartPush(names));
    }

    CResult Open(CBuffer input) { return m_rtmp.open(input); }

    // False once the connection failed.
    bool Feed(const uint8_t* p, size_t n)
    {
        if (m_closed)
            return false;
        if (m_demux)
            return Drain(m_rtmp.readDemux(InputOf(p, n)));
        // open takes what it uses; what it leaves once media flows is the
        // demultiplexer's.
        CBuffer input = InputOf(p, n);
        CResult res = m_rtmp.open(input);
        if (res.m_code == 0) {
            res.m_buffer.Release();
            m_demux = true;
            return input.m_size > 0 ? Feed(input.m_cursor, input.m_size) : true;
        }
        return Drain(res);
    }

    bool Drain(CResult res)
    {
        // A bounded number of calls without data, as the stream layer makes them.
        for (int i = 0; i < 64; ++i) {
            if (res.m_code == 1) {
                m_closed = true;
                break;
            }
            if (res.m_code == 0) {
                // Media flows (nothing was left to hand on), or the last
                // chunk of a batch.
                m_demux = true;
                break;
            }
            if (res.m_code == 3 && !m_demux && !m_attached) {
                // The play request: the server attaches the stream description.
                m_attached = true;
                m_rtmp.SetContentInfo(m_info);
            }
            if (res.m_code != 3 && res.m_code != 4 && res.m_code != 5)
                break;
            res.m_buffer.Release();
            res = m_demux ? m_rtmp.readDemux(CBuffer()) : Open(CBuffer());
        }
        res.m_buffer.Release();
        return !m_closed;
    }

private:
    CRTMP m_rtmp;
    CBasicAllocator* m_allocator;
    CMediaContentInfoSource* m_info;
    bool m_attached = false;
    bool m_demux = false;
    bool m_closed = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    RtmpLogSetWriter(DropLine);
    MediaLogSetWriter(DropLine);
    const uint8_t control = data[0];
    const bool client = (control & 1) != 0;
    const uint32_t selector = control >> 2;
    const size_t batch = selector == 0 ? size : selector * 8 - 7;
    ++data;
    --size;

    Driver driver(client ? CONTAINER_RTMP_CLIENT : CONTAINER_RTMP_SERVER);
    SetMediaChunkAllocator(&g_records);
    if (client)
        driver.StartPush();
    if ((control & 2) != 0) {
        // C0 C1 C2 for a server, S0 S1 S2 for a client: version 3, the rest zero.
        std::vector<uint8_t> handshake(1 + 2 * CRTMP::kHandshakeSize, 0);
        handshake[0] = 3;
        driver.Feed(handshake.data(), handshake.size());
    }
    while (size > 0) {
        const size_t n = size < batch ? size : batch;
        if (!driver.Feed(data, n))
            break;
        data += n;
        size -= n;
    }
    return 0;
}
