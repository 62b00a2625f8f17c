// A publisher's interleaved H.264 + AAC through the RTP receiver in reads of
// 64 KiB, chunks released as they come: one second of stream per iteration
// (25 frames of 30 KB in 1400-byte fragments, 47 AAC packets).
// bytes_per_second counts the bytes received, items_per_second the chunks.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"
#include "Library/RTP/CRTPSource.h"

namespace {

// This allocator gives out chunks with plain new and delete. It is installed for every chunk the
// receiver makes.
class Storage : public IMediaChunkAllocator {
public:
    SMediaChunk* AllocMediaChunk() override { return new SMediaChunk(); }
    void FreeMediaChunk(SMediaChunk* chunk) override { delete chunk; }
};

// The video and audio packets and their sender reports are told apart by these sources.
const uint32_t kVideoSsrc = 0x1111, kAudioSsrc = 0x2222;

// Writes v big-endian, the byte order of RTP header fields.
void Put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Appends one '$' frame; answers the offset of its RTP time stamp.
size_t Frame(std::vector<uint8_t>& out, uint8_t channel, uint8_t byte1, uint32_t ts, uint32_t ssrc,
             const uint8_t* payload, size_t size) {
    // The length covers a 12-byte RTP header plus the payload. The 4-byte interleaved prefix of
    // '$', channel and 16-bit length comes before it.
    const size_t length = 12 + size;
    const size_t at = out.size();
    out.resize(at + 4 + length);
    uint8_t* p = &out[at];
    p[0] = '$';
    p[1] = channel;
    p[2] = uint8_t(length >> 8);
    p[3] = uint8_t(length);
    // 0x80 is RTP version 2, with no padding, no extension and no CSRC. byte1 carries the marker
    // bit and the payload type.
    p[4] = 0x80;
    p[5] = byte1;
    p[6] = p[7] = 0;
    Put32(p + 8, ts);
    Put32(p + 12, ssrc);
    memcpy(p + 16, payload, size);
    // The time stamp sits 4 bytes after the RTP header start: 4 prefix bytes plus 4 header bytes.
    return at + 8;
}

void RtpReceiveInterleaved(benchmark::State& state) {
    static Storage storage;
    SetMediaChunkAllocator(&storage);
    CBasicAllocator* allocator = CBasicAllocator::Create(nullptr);
    CMediaContentInfoSource* info = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
    uint8_t avcC[] = {1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 4, 0x67, 0x64, 0, 0x1F, 1, 0, 2, 0x68, 0xEB};
    SContentH264Stream video;
    memset(&video, 0, sizeof(video));
    video.mediaType = MEDIA_TYPE_VIDEO;
    video.codec = VIDEO_CODEC_H264;
    video.extradata = avcC;
    video.extradataSize = sizeof(avcC);
    info->AddStream(video, true);
    SContentAudioStream audio;
    memset(&audio, 0, sizeof(audio));
    audio.mediaType = MEDIA_TYPE_AUDIO;
    audio.codec = AUDIO_CODEC_AAC;
    audio.sampleRate = 48000;
    audio.channels = 2;
    info->AddStream(audio, true);
    CRTPSource source(info, VIDEO_CODEC_H264, AUDIO_CODEC_AAC, 48000, 1);
    source.SetAllocator(allocator);

    // Sender reports first, then one second of media whose time stamps are
    // moved on by a second before every pass.
    std::vector<uint8_t> reports;
    // Each report is an RTCP sender report (type 200) with a length of 6 words, so (6+1)*4 = 28
    // bytes. It goes on channel 1 or 3, beside the media channels 0 and 2, with its times and
    // counts zero.
    for (uint32_t ssrc : {kVideoSsrc, kAudioSsrc}) {
        const size_t at = reports.size();
        reports.resize(at + 4 + 28);
        uint8_t* p = &reports[at];
        p[0] = '$';
        p[1] = ssrc == kVideoSsrc ? 1 : 3;
        p[2] = 0;
        p[3] = 28;
        p[4] = 0x80;
        p[5] = 200;
        p[6] = 0;
        p[7] = 6;
        Put32(p + 8, ssrc);
        memset(p + 12, 0, 20);
    }
    std::vector<uint8_t> second;
    std::vector<size_t> videoStamps, audioStamps;
    // A payload of 1388 bytes makes each RTP packet 1400 bytes.
    std::vector<uint8_t> fragment(1400 - 12, 0x5A);
    // The RFC 3640 AU-header section holds a 16-bit header length of 16 bits, then one 13-bit size
    // with a 3-bit index. 400 << 3 = 0x0C80.
    std::vector<uint8_t> aac(4 + 400, 0x21);
    aac[0] = 0x00;
    aac[1] = 0x10;
    aac[2] = uint8_t((400 << 3) >> 8);
    aac[3] = uint8_t(400 << 3);
    uint32_t audioTs = 0;
    for (uint32_t f = 0; f < 25; ++f) {
        // The video clock is 90 kHz, so frames are 3600 ticks apart at 25 fps.
        const uint32_t ts = f * 3600;
        // 30000 / 1386 + 1 = 22 fragments per frame.
        const uint32_t fragments = 30000 / (1400 - 14) + 1;
        for (uint32_t i = 0; i < fragments; ++i) {
            fragment[0] = 0x7C;
            // 0x7C is an FU-A indicator. The FU header sets the start bit on the first fragment
            // and the end bit on the last, with NAL type 5 for frame 0 and 1 for the rest.
            fragment[1] = uint8_t((i == 0 ? 0x80 : 0) | (i + 1 == fragments ? 0x40 : 0) | (f == 0 ? 5 : 1));
            const bool last = i + 1 == fragments;
            videoStamps.push_back(Frame(second, 0, uint8_t(96 | (last ? 0x80 : 0)), ts, kVideoSsrc, fragment.data(),
                                        fragment.size()));
        }
        // ts * 48 / 90 converts to the 48 kHz audio clock. Audio packets are emitted until audio
        // catches up with the frame: at f=1, 3600 maps to 1920, so the packet at 1024 goes out and
        // 2048 waits.
        while (audioTs <= ts * 48 / 90) {
            audioStamps.push_back(Frame(second, 2, 97 | 0x80, audioTs, kAudioSsrc, aac.data(), aac.size()));
            audioTs += 1024;
        }
    }

    // The bytes go in 64 KiB reads. After each read, Input is called again with an empty buffer
    // while it answers 3, so every chunk that is ready comes out. Each chunk is counted if it has
    // data and released at once.
    auto feed = [&](const std::vector<uint8_t>& bytes, int64_t& chunks) {
        for (size_t at = 0; at < bytes.size(); at += 65536) {
            CBuffer in;
            const size_t n = bytes.size() - at < 65536 ? bytes.size() - at : 65536;
            in.InitArray(const_cast<uint8_t*>(bytes.data() + at), uint32_t(n));
            for (;;) {
                CResult r = source.Input(in);
                in = CBuffer();
                if (r.m_buffer.m_data != nullptr)
                    ++chunks;
                r.m_buffer.Release();
                if (r.m_code != 3)
                    break;
            }
        }
    };
    int64_t chunks = 0;
    // The reports are fed once, before timing starts, and chunks from them still count.
    feed(reports, chunks);
    uint32_t pass = 0;
    for (auto _ : state) {
        // Each stamp keeps its offset within the second, taken modulo the clock rate, and gains
        // pass seconds. For example, at pass 2 a stored 3600 becomes 183600. This works because
        // every offset is below 90000 for video and 48000 for audio.
        for (size_t at : videoStamps)
            Put32(&second[at], pass * 90000 + Get32(&second[at]) % 90000);
        for (size_t at : audioStamps)
            Put32(&second[at], pass * 48000 + Get32(&second[at]) % 48000);
        feed(second, chunks);
        ++pass;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(second.size()));
    state.SetItemsProcessed(chunks);
    info->Release();
    allocator->Release();
}

}

BENCHMARK(RtpReceiveInterleaved)->Unit(benchmark::kMillisecond);
