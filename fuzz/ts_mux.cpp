// TS muxer: the stream description and the frames come from the input; the
// output must pass the TS checker (packets, continuity, table CRCs, PCRs at
// most 100 ms apart, the segment's opening tables).
//
// Input: byte 0 the program (bit 0 video, bit 1 audio, bit 2 ADTS), byte 1
// the level_idc, then frames of [kind: bit 0 audio, bit 1 key][time step
// ms][size, 2 bytes][bytes].
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/Library/MPEG2TS/TsChecker.h"
#include "tests/Library/MPEG2TS/TsTestMedia.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    static const uint8_t kSps[] = {0x67, 0x42, 0xC0, 0x1F, 0xD9, 0x00, 0x78, 0x02, 0x27, 0xE5, 0x84, 0x00};
    static const uint8_t kPps[] = {0x68, 0xCB, 0x8C, 0xB2};
    TsTest::SMedia media;
    media.profile = 0x42;
    media.compatibility = 0xC0;
    media.level = data[1];
    media.avcC = {1, 0x42, 0xC0, data[1], 0xFF, 0xE1, 0, sizeof(kSps)};
    media.avcC.insert(media.avcC.end(), kSps, kSps + sizeof(kSps));
    media.avcC.insert(media.avcC.end(), {1, 0, sizeof(kPps)});
    media.avcC.insert(media.avcC.end(), kPps, kPps + sizeof(kPps));
    media.asc = {0x12, 0x10};  // AAC LC, 44.1 kHz, stereo
    const bool video = data[0] & 1;
    const bool audio = data[0] & 2;
    CMediaContentInfoSource* info = TsTest::MakeInfo(media, video, audio);
    {
        TsTest::CVectorMuxer muxer;
        if (muxer.Initialize(info, (data[0] & 4) ? CMpeg2tsBasicMuxer::kFlagAudioAdts : 0))
        {
            if (!muxer.Start(0, true))
                abort();
            int64_t time = 0;
            std::vector<TsTest::SFrame> frames;
            for (size_t at = 2; at + 4 <= size;)
            {
                const uint8_t kind = data[at];
                time += data[at + 1];
                uint32_t length = (uint32_t(data[at + 2]) << 8) | data[at + 3];
                at += 4;
                if (length > size - at)
                    length = static_cast<uint32_t>(size - at);
                TsTest::SFrame f{{}, time, !(kind & 1), (kind & 2) != 0};
                if (f.video)
                {
                    // One NAL unit behind its 4-byte length.
                    f.data = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
                }
                f.data.insert(f.data.end(), data + at, data + at + length);
                at += length;
                if ((f.video && !video) || (!f.video && !audio))
                    continue;
                const uint32_t track = f.video ? 0 : (video ? 1 : 0);
                muxer.PushChunk(TsTest::ChunkOf(f, track));
            }
            if (!muxer.Flush())
                abort();
            const std::vector<uint8_t> ts = muxer.Bytes();
            if (!TsCheck::Check(ts, true, false).error.empty())
                abort();
        }
    }
    info->Release();
    return 0;
}
