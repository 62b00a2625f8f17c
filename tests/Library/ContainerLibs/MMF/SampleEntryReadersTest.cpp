// The sample entry readers, driven through a track whose entry they claim:
// the description each one makes and the codes of malformed entries.

#include <gtest/gtest.h>

#include "ReaderTrackFixture.h"

using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;
using namespace MMFTest;

namespace
{
// Parses a one-sample track of the given kind and entry; the code, or 0.
uint32_t ParseEntry(const char* handler, const Bytes& entry, SReaderFile** keep = nullptr, const Bytes& extraMinf = {})
{
    // The track starts as a video spec with one 4-byte sample; only the handler type, the sample
    // entry and any extra minf boxes are replaced, so every case shares the same surrounding file.
    Bytes media;
    STrackSpec spec = VideoSpec({4}, &media);
    spec.handler = handler;
    spec.entry = entry;
    spec.extraMinf = extraMinf;
    // The file is allocated with new so that ownership can pass to the caller through keep.
    SReaderFile* file = new SReaderFile(spec, media);
    std::unique_ptr<CChainedTrack> track = file->NewTrack();
    const uint32_t code = file->Parse(*track);
    // The track is destroyed here, before the file may be deleted, whether or not the caller keeps
    // the file; callers then read results from the file alone.
    track.reset();
    // When keep is given, the caller owns the file and must delete it; otherwise it is freed
    // before returning.
    if (keep != nullptr)
        *keep = file;
    else
        delete file;
    return code;
}

// fixedBytes is passed through to VisualEntry; the case that builds an entry with 77 instead of
// the default 78 is expected to be rejected as malformed.
Bytes Avc1(const Bytes& avcC, size_t fixedBytes = 78)
{
    // The avcC payload is wrapped in an 'avcC' child box of a 640x360 entry; those dimensions are
    // checked after an accepted parse.
    return VisualEntry("avc1", 640, 360, CBoxBuilder().Box("avcC", avcC).Get(), fixedBytes);
}

Bytes Mp4a(const Bytes& esds)
{
    // Two channels, 16 bits and 44100 Hz; the accepted audio cases check the channel count and
    // sample rate against these.
    return AudioEntry("mp4a", 2, 16, 44100, CBoxBuilder().Box("esds", esds).Get());
}
} // namespace

TEST(SampleEntryReadersTest, AvcEntries)
{
    // The profile and level expected from an accepted entry (0x64 and 0x1F) are the second and
    // fourth bytes of this SPS.
    const Bytes sps = {0x67, 0x64, 0x00, 0x1F, 0xAC};
    const Bytes pps = {0x68, 0xEE, 0x3C};
    Bytes good = AvcC({sps}, {pps});
    // The record is followed by 4 extra bytes; the accepted case still expects a stored
    // configuration of good.size() bytes, so these bytes are not kept.
    Bytes trailing = good;
    trailing.insert(trailing.end(), {0xFD, 0xF8, 0xF8, 0x00});  // high-profile extension bytes
    Bytes spsPastEnd = AvcC({sps}, {});
    spsPastEnd[6 + 1] = 0x40;  // SPS length 0x0540: past the box
    spsPastEnd.pop_back();     // no PPS count either
    // With an empty PPS list the record ends in a zero PPS count; popping that byte leaves a
    // record that stops right after the SPS.
    Bytes noPpsCount = AvcC({sps}, {});
    noPpsCount.pop_back();
    // Each case names a sample entry and the code ParseEntry must return; 0 means accepted, and
    // only then is the stream description checked.
    struct Case
    {
        const char* name;
        Bytes entry;
        uint32_t code;
    } cases[] = {
        {"accepted", Avc1(good), 0},
        {"77 payload bytes", VisualEntry("avc1", 640, 360, {}, 77), MMF_ERROR_BOX_MALFORMED},
        {"length size byte 0xFD", Avc1(AvcC({sps}, {pps}, 0xFD)), MMF_ERROR_LENGTH_SIZE},
        {"version 2", Avc1(AvcC({sps}, {pps}, 0xFF, 2)), MMF_ERROR_AVCC_VERSION},
        {"empty SPS", Avc1(AvcC({{}}, {pps})), MMF_ERROR_EMPTY_PARAMETER_SET},
        {"empty PPS", Avc1(AvcC({sps}, {{}})), MMF_ERROR_EMPTY_PARAMETER_SET},
        {"SPS length past the box", Avc1(spsPastEnd), MMF_ERROR_BOX_MALFORMED},
        {"no PPS count", Avc1(noPpsCount), MMF_ERROR_BOX_MALFORMED},
        {"avcC of 6 bytes", Avc1({1, 0x64, 0, 0x1F, 0xFF, 0xE0}), MMF_ERROR_BOX_MALFORMED},
        {"trailing bytes", Avc1(trailing), 0},
    };
    // Every case is parsed as a video track and its file kept, so the description can be read back
    // and the file freed at the end.
    for (const Case& c : cases)
    {
        SReaderFile* file = nullptr;
        // The case name is streamed into the failure message to tell the cases apart.
        EXPECT_EQ(c.code, ParseEntry("vide", c.entry, &file)) << c.name;
        if (c.code == 0)
        {
            // A code of 0 is taken to mean the avc1 reader filled the stream info, so it is read
            // as the H.264 description.
            const SH264StreamInfo* h264 = static_cast<const SH264StreamInfo*>(file->context.m_streamInfo);
            ASSERT_NE(nullptr, h264) << c.name;
            EXPECT_EQ(MMF_CODEC_H264, h264->codec);
            EXPECT_EQ(640u, h264->width);
            EXPECT_EQ(360u, h264->height);
            EXPECT_EQ(0x64, h264->profile);
            EXPECT_EQ(0x1F, h264->level);
            // One SPS and one PPS went in, so each list must hold exactly one buffer; the SPS
            // buffer keeps all 5 bytes of sps.
            ASSERT_EQ(1u, h264->spsBuffers->GetCount());
            EXPECT_EQ(sps.size(), h264->spsBuffers->GetBuffer(0).size);
            ASSERT_EQ(1u, h264->ppsBuffers->GetCount());
            ASSERT_EQ(1u, h264->buffers->GetCount());
            // For the trailing case the avcC payload is good.size() + 4 bytes, yet the stored
            // buffer must still be good.size() bytes long.
            EXPECT_EQ(good.size(), h264->buffers->GetBuffer(0).size) << c.name;  // up to the last PPS
        }
        // ParseEntry hands back the file in every case, including rejected ones, so each iteration
        // frees it.
        delete file;
    }
}

TEST(SampleEntryReadersTest, HevcEntries)
{
    // A 23-byte record, mostly zero: 22 bytes is rejected and 23 accepted, while 4096 is accepted
    // and 4097 rejected.
    Bytes hvcC(23, 0);
    hvcC[0] = 1;
    hvcC[1] = 0x22;  // profile space 0, tier 1, profile_idc 2 (Main 10)
    // Bytes 2 to 5 (0x20, 0, 0, 0x01), read big-endian, give the expected compatibility flags
    // 0x20000001.
    hvcC[2] = 0x20;
    hvcC[5] = 0x01;
    // Bytes 6 to 11 (0x90, 0, 0, 0, 0, 0x05) form the 48-bit constraint flags 0x900000000005
    // expected below.
    hvcC[6] = 0x90;
    hvcC[11] = 0x05;
    // Byte 12 is the level, checked as 120.
    hvcC[12] = 120;
    struct Case
    {
        const char* name;
        const char* type;
        size_t size;
        uint32_t code;
    } cases[] = {
        {"hvc1", "hvc1", 23, 0},       {"hev1", "hev1", 4096, 0},
        {"22 bytes", "hvc1", 22, MMF_ERROR_BOX_MALFORMED},
        {"4097 bytes", "hev1", 4097, MMF_ERROR_BOX_MALFORMED},
    };
    for (const Case& c : cases)
    {
        Bytes record = hvcC;
        // resize truncates the record to 22 bytes or pads it with zeros up to 4096 or 4097.
        record.resize(c.size);
        SReaderFile* file = nullptr;
        EXPECT_EQ(c.code, ParseEntry("vide", VisualEntry(c.type, 1280, 720, CBoxBuilder().Box("hvcC", record).Get()),
                                     &file))
            << c.name;
        if (c.code == 0)
        {
            const SH265StreamInfo* h265 = static_cast<const SH265StreamInfo*>(file->context.m_streamInfo);
            EXPECT_EQ(MMF_CODEC_H265, h265->codec);
            // Profile 2 is the low five bits of byte 1 (0x22).
            EXPECT_EQ(2, h265->profile);
            EXPECT_EQ(120, h265->level);
            EXPECT_EQ(0x20000001u, h265->compatibilityFlags);
            EXPECT_EQ(0x900000000005ull, h265->constraintFlags);
            // The whole record is stored as the one configuration buffer, e.g. 4096 bytes for the
            // hev1 case.
            EXPECT_EQ(c.size, h265->buffers->GetBuffer(0).size);
        }
        delete file;
    }
}

TEST(SampleEntryReadersTest, Mp4AudioEntries)
{
    // The esds payload is a 4-byte zero version and flags word followed by one descriptor of the
    // given tag and body.
    auto withEs = [](uint8_t tag, const Bytes& body) {
        return CBoxBuilder().U32(0).Raw(Descriptor(tag, body)).Get();
    };
    // One byte is appended after the payload, so the box holds more than the ES descriptor's
    // length covers.
    Bytes lengthMismatch = EsdsPayload(0x40, 5, 96000, {0x12, 0x10});
    lengthMismatch.push_back(0);
    // A decoder config whose length runs past the ES descriptor.
    Bytes tooLong = withEs(3, {0, 1, 0, 4, 40, 0x40});
    // The ES body holds a 2-byte id of 1, a zero flags byte and only a tag 6 descriptor, so no
    // decoder configuration is present.
    Bytes noConfig = withEs(3, CBoxBuilder().U16(1).U8(0).Raw(Descriptor(6, {2})).Get());
    Bytes longLength = EsdsPayload(0x40, 5, 96000, {0x12, 0x10});
    // kind is the expected stream type (2 for these audio cases); an object type of 0x6B is
    // accepted with codec 0, while 0x40, 0x67 and 0x4B all give AAC.
    struct Case
    {
        const char* name;
        Bytes esds;
        uint32_t code, codec, kind;
        // A first byte of 0 means the case has no decoder specific info to check.
        uint8_t firstDsiByte;
    } cases[] = {
        {"AAC", EsdsPayload(0x40, 5, 96000, {0x12, 0x10}), 0, MMF_CODEC_AAC, 2, 0x12},
        {"HE-AAC object type rewritten to LC", EsdsPayload(0x40, 5, 96000, {0x2B, 0x92}), 0, MMF_CODEC_AAC, 2, 0x13},
        {"object type 0x67", EsdsPayload(0x67, 5, 96000, {0x12, 0x10}), 0, MMF_CODEC_AAC, 2, 0x12},
        {"object type 0x4B", EsdsPayload(0x4B, 5, 96000, {}), 0, MMF_CODEC_AAC, 2, 0},
        {"MP3", EsdsPayload(0x6B, 5, 96000, {}), 0, 0, 2, 0},
        {"URL flag", EsdsPayload(0x40, 5, 96000, {}, 0x40), MMF_ERROR_ES_URL, 0, 0, 0},
        {"stream dependence", EsdsPayload(0x40, 5, 96000, {}, 0x80), MMF_ERROR_STREAM_DEPENDENCE, 0, 0, 0},
        {"not an ES descriptor", withEs(4, {0, 1, 0}), MMF_ERROR_DESCRIPTOR_TAG, 0, 0, 0},
        {"ES length and box disagree", lengthMismatch, MMF_ERROR_BOX_MALFORMED, 0, 0, 0},
        {"sub-descriptor past its container", tooLong, MMF_ERROR_DESCRIPTOR_LENGTH, 0, 0, 0},
        {"no decoder config", noConfig, MMF_ERROR_NO_DECODER_CONFIG, 0, 0, 0},
        {"7 bytes", {0, 0, 0, 0, 3, 1, 0}, MMF_ERROR_BOX_MALFORMED, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        SReaderFile* file = nullptr;
        // The entry is parsed under a sound handler.
        EXPECT_EQ(c.code, ParseEntry("soun", Mp4a(c.esds), &file)) << c.name;
        if (c.code == 0)
        {
            // A code of 0 is taken to mean an audio description was filled.
            const SAudioStreamInfo* audio = static_cast<const SAudioStreamInfo*>(file->context.m_streamInfo);
            EXPECT_EQ(c.codec, audio->codec) << c.name;
            EXPECT_EQ(c.kind, audio->streamType) << c.name;
            EXPECT_EQ(2u, audio->channels);
            EXPECT_EQ(44100u, audio->sampleRate);
            EXPECT_EQ(96000u, audio->bitRate);
            // For the HE-AAC case 0x2B carries object type 5 in its top five bits; the stored
            // first byte 0x13 is type 2 with the same low three bits.
            if (c.firstDsiByte != 0)
            {
                ASSERT_EQ(1u, audio->buffers->GetCount()) << c.name;
                EXPECT_EQ(c.firstDsiByte, static_cast<const uint8_t*>(audio->buffers->GetBuffer(0).data)[0]);
            }
        }
        // The file is freed for rejected cases too.
        delete file;
    }
    // An mp4a whose esds sits elsewhere (a QuickTime 'wave') describes nothing.
    EXPECT_EQ(MMF_ERROR_NO_DECODER_CONFIG,
              ParseEntry("soun", AudioEntry("mp4a", 2, 16, 44100, CBoxBuilder().Box("wave", {}).Get())));
}

// The length is read as up to four bytes of 7 bits each, a set high bit meaning another byte
// follows: {0x81, 0x00} gives 1 * 128 + 0 = 128 with a 3-byte header.
TEST(SampleEntryReadersTest, DescriptorHeaders)
{
    struct Case
    {
        Bytes bytes;
        uint64_t available;
        bool ok;
        uint32_t length, header;
    } cases[] = {
        {{3, 0x05}, 2, true, 5, 2},
        {{3, 0x80, 0x80, 0x80, 0x05}, 5, true, 5, 5},
        {{3, 0x81, 0x00}, 3, true, 128, 3},
        {{3, 0x80, 0x80, 0x80, 0x80, 0x05}, 6, false, 0, 0},  // a fifth length byte
        {{3, 0x80, 0x80, 0x05}, 3, false, 0, 0},              // runs past its container
        {{3}, 1, false, 0, 0},
    };
    for (const Case& c : cases)
    {
        // The reader counts every byte taken from the buffer, so the check below can prove that no
        // read goes past available, even on rejection.
        auto bytes = std::make_shared<const Bytes>(c.bytes);
        CCountingFileIO::SCounts counts;
        CCountingFileIO io(bytes, &counts);
        uint8_t tag = 0;
        uint32_t length = 0, header = 0;
        // Tag, length and header size are only compared when the header is accepted.
        EXPECT_EQ(c.ok, CMpeg4Systems::ReadDescriptorHeader(io, c.available, &tag, &length, &header));
        EXPECT_LE(counts.bytes, c.available);
        if (c.ok)
        {
            EXPECT_EQ(3, tag);
            EXPECT_EQ(c.length, length);
            EXPECT_EQ(c.header, header);
        }
    }
}

// The expected bit rates are channels times bits times rate: 2 * 16 * 48000 = 1536000, 1 * 16 *
// 8000 = 128000, 1 * 8 * 8000 = 64000.
TEST(SampleEntryReadersTest, QuickTimeEntries)
{
    struct Case
    {
        const char* name;
        const char* handler;
        Bytes entry;
        uint32_t code, kind, codec, bitRate;
    } cases[] = {
        {"sowt", "soun", AudioEntry("sowt", 2, 16, 48000, {}), 0, 2, MMF_CODEC_PCM_S16LE, 1536000},
        {"twos", "soun", AudioEntry("twos", 1, 16, 8000, {}), 0, 2, MMF_CODEC_PCM_S16BE, 128000},
        {"raw ", "soun", AudioEntry("raw ", 1, 8, 8000, {}), 0, 2, MMF_CODEC_PCM_U8, 64000},
        {"short sowt", "soun", AudioEntry("sowt", 2, 16, 48000, {}, 27), MMF_ERROR_BOX_MALFORMED, 0, 0, 0},
        {"jpeg", "vide", VisualEntry("jpeg", 640, 480, {}), 0, 1, MMF_CODEC_VIDEO, 0},
        {"mp4v", "vide", VisualEntry("mp4v", 640, 480, {}), 0, 1, MMF_CODEC_VIDEO, 0},
        {"short jpeg", "vide", VisualEntry("jpeg", 640, 480, {}, 70), MMF_ERROR_BOX_MALFORMED, 0, 0, 0},
        {"jpeg as audio", "soun", VisualEntry("jpeg", 640, 480, {}), MMF_ERROR_SAMPLE_ENTRY_UNCLAIMED, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        SReaderFile* file = nullptr;
        // Short entries fail as malformed, and a jpeg entry under a sound handler is left
        // unclaimed.
        EXPECT_EQ(c.code, ParseEntry(c.handler, c.entry, &file)) << c.name;
        if (c.code == 0)
        {
            const SStreamInfo* info = file->context.m_streamInfo;
            EXPECT_EQ(c.kind, info->streamType) << c.name;
            EXPECT_EQ(c.codec, info->codec) << c.name;
            // Only audio descriptions (kind 2) carry a bit rate.
            if (c.kind == 2)
            {
                EXPECT_EQ(c.bitRate, static_cast<const SAudioStreamInfo*>(info)->bitRate) << c.name;
            }
            // Each accepted entry here must record that a QuickTime header was seen.
            EXPECT_TRUE(file->movContext.m_headerPresent) << c.name;
        }
        delete file;
    }
}

TEST(SampleEntryReadersTest, QuickTimeTextTrackAndHeaderValues)
{
    SReaderFile* file = nullptr;
    // A gmhd holding a zeroed 20-byte gmin is added to the minf of the text track.
    const Bytes gmhd = CBoxBuilder().Begin("gmhd").Box("gmin", Bytes(20, 0)).End().Get();
    CBoxBuilder text;
    // The text entry has 6 zero bytes, a data reference index of 1 and 40 further zero bytes.
    text.Begin("text").Zeros(6).U16(1).Zeros(40).End();
    ASSERT_EQ(0u, ParseEntry("text", text.Get(), &file, gmhd));
    EXPECT_EQ(MMF_LIB_STREAM_TYPE_TEXT, file->context.m_streamInfo->streamType);
    // Unlike the audio and visual entries above, the text entry leaves no QuickTime header
    // recorded.
    EXPECT_FALSE(file->movContext.m_headerPresent);
    delete file;

    // An AVC entry claimed by its reader shows its header to the QuickTime reader.
    Bytes entry = Avc1(AvcC({{0x67, 1}}, {{0x68, 1}}));
    // After the 8-byte box header come 6 reserved bytes and the data reference index; the 16-bit
    // version follows them and the vendor code sits four bytes later.
    entry[8 + 8] = 0;
    entry[8 + 9] = 2;                          // version 2
    std::memcpy(&entry[8 + 12], "appl", 4);    // vendor
    ASSERT_EQ(0u, ParseEntry("vide", entry, &file));
    // The file-level QuickTime reader shares the file's error list, so each query's code can be
    // read from it.
    CMovBoxesReader fileReader(nullptr, &file->errors);
    // The queries below that name track 3 succeed and the one naming track 4 fails with
    // MMF_ERROR_BAD_STREAM_INDEX.
    std::unique_ptr<CChainedTrack> track(new CChainedTrack(1000, &file->context, &file->errors, file->io.get(),
                                                           file->provider.get(), &file->movContext, &fileReader, 3));
    struct Case
    {
        uint32_t id, track;
        uint64_t value;
        uint32_t code;
        bool handled;
    } cases[] = {
        {3, 3, 2, 0, true},
        {5, 3, 0x6170706C, 0, true},
        {4, 3, 0, 0, true},
        {6, 3, 0, 0, false},
        {3, 4, 0, MMF_ERROR_BAD_STREAM_INDEX, true},
    };
    for (const Case& c : cases)
    {
        // Errors are cleared so that LastCode reflects only this query.
        file->errors.m_errors.clear();
        // The value 99 is only compared when the query is handled and succeeds.
        uint64_t value = 99;
        bool handled = false;
        EXPECT_EQ(c.code == 0, fileReader.GetFileParameter(c.id, c.track, &value, &handled)) << c.id;
        EXPECT_EQ(c.handled, handled) << c.id;
        EXPECT_EQ(c.code, file->errors.LastCode()) << c.id;
        if (c.code == 0 && c.handled)
        {
            EXPECT_EQ(c.value, value) << c.id;
        }
    }
    // Once the context is reset no header is held, so the track's own query fails with
    // MMF_ERROR_NO_QUICKTIME_HEADER.
    file->movContext.Reset();
    uint64_t value = 0;
    bool handled = false;
    EXPECT_FALSE(track->m_mov.GetTrackParameter(3, &value, &handled));
    EXPECT_EQ(MMF_ERROR_NO_QUICKTIME_HEADER, file->errors.LastCode());
    // The track goes before the file it was built from.
    track.reset();
    delete file;
}
