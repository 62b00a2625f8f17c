// The boxes of segments and fragments as the layouts give them, the segment
// description, and the refusals of the fragment writer and segment composer.

#include "Library/ContainerLibs/MMF/FragmentBoxes.h"
#include "Library/ContainerLibs/MMF/FragmentTestRig.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/CustomBoxes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace MMFTest;
using MMF::IsoBaseMediaObjects::CBlockObjectByFileIO;

namespace {

// Renders each box as "type size" so that a layout can be compared as strings.
std::vector<std::string> Types(const std::vector<SBoxAt>& boxes)
{
    std::vector<std::string> types;
    for (const SBoxAt& b : boxes) types.push_back(b.type + " " + std::to_string(b.size));
    return types;
}

// H.264 at 25 fps and AAC at 48 kHz (1024 samples, about 21.33 ms).
void VideoAndAudio(CWriterStreams& streams)
{
    // The order matters: stream 0 is the video and stream 1 the audio, and the tests index tracks
    // by that order.
    streams.H264().Audio(MMF::MMF_CODEC_AAC, 48000);
}

// Video and audio use different fill bytes, so a data offset can be checked by the byte it lands
// on.
const std::vector<uint8_t> kFrame(100, 0xAB);
const std::vector<uint8_t> kAudio(10, 0xCD);

// Two fragments of video frames 0-2 and 3-4 and audio at the same times.
void WriteTwoFragments(CFragmentRig& rig)
{
    // Video key frames at 0 and 3 make each fragment start with a key frame. NewFragment before i
    // == 3 puts frames 0-2 and 3-4 in separate 'moof'/'mdat' pairs.
    for (uint64_t i = 0; i < 5; ++i)
    {
        if (i == 3)
        {
            ASSERT_TRUE(rig.m_composer.NewFragment());
        }
        ASSERT_TRUE(rig.Write(0, i * 40, i * 40, i == 0 || i == 3, kFrame));
        ASSERT_TRUE(rig.Write(1, i * 40, i * 40, true, kAudio));
    }
}

TEST(FragmentWriterTest, SegmentLayoutAndReferences)
{
    struct Case
    {
        uint32_t reference;
        std::vector<uint32_t> sidxTracks;  // reference_ID of the boxes, in order
    };
    // The reference stream's 'sidx' comes first. With reference 0 the reference_IDs are 1 then 2;
    // with reference 1 they are 2 then 1.
    for (const Case& c : {Case{0, {1, 2}}, Case{1, {2, 1}}})
    {
        SCOPED_TRACE(c.reference);
        CWriterStreams streams;
        VideoAndAudio(streams);
        CFragmentRig rig(streams, c.reference, true);
        ASSERT_TRUE(rig.Open());
        WriteTwoFragments(rig);
        // A zero return means the split failed, as the refusal tests show.
        ASSERT_NE(0u, rig.SplitBefore(200, 200));
        const std::vector<uint8_t> seg = rig.Segment(0);
        const std::vector<SBoxAt> boxes = BoxesIn(seg);
        ASSERT_EQ(7u, boxes.size());
        EXPECT_EQ("styp 28", Types(boxes)[0]);
        // One box per stream with one reference per fragment: 40 + 2 x 12.
        EXPECT_EQ("sidx 64", Types(boxes)[1]);
        EXPECT_EQ("sidx 64", Types(boxes)[2]);
        EXPECT_EQ("moof", boxes[3].type);
        // The first fragment's mdat: 8 header bytes + 3 video frames of 100 + 3 audio packets of
        // 10 = 338.
        EXPECT_EQ("mdat " + std::to_string(8 + 3 * 100 + 3 * 10), Types(boxes)[4]);
        EXPECT_EQ("moof", boxes[5].type);
        EXPECT_EQ("mdat " + std::to_string(8 + 2 * 100 + 2 * 10), Types(boxes)[6]);

        // In a version-1 'sidx' the timescale sits at offset 16, after size, type, version/flags
        // and reference_ID.
        const uint32_t referenceScale = BoxU32(seg, boxes[1].offset + 16);
        for (int b = 1; b <= 2; ++b)
        {
            const size_t at = boxes[b].offset;
            EXPECT_EQ(1u, seg[at + 8]) << "version 1";
            EXPECT_EQ(c.sidxTracks[b - 1], BoxU32(seg, at + 12));
            EXPECT_EQ(referenceScale, BoxU32(seg, at + 16)) << "the reference stream's time scale";
            // reference_count is the 16-bit field at offsets 38-39: one reference per fragment.
            EXPECT_EQ(2u, seg[at + 38] << 8 | seg[at + 39]);
            // first_offset: from the end of the box to the first 'moof'.
            EXPECT_EQ(boxes[3].offset, at + boxes[b].size + BoxU64(seg, at + 28));
            // The references' sizes are the fragments' sizes.
            EXPECT_EQ(boxes[3].size + boxes[4].size, BoxU32(seg, at + 40) & 0x7FFFFFFF);
            // The references sit at 40 and 52 (12 bytes each). The mask drops the top bit,
            // reference_type, leaving the referenced size.
            EXPECT_EQ(boxes[5].size + boxes[6].size, BoxU32(seg, at + 52) & 0x7FFFFFFF);
            // Offset 48 is the first reference's SAP word. Its top bit says the subsegment starts
            // with a SAP, and bits 28-30 hold the type 1.
            EXPECT_EQ(0x90000000u, BoxU32(seg, at + 48)) << "starts with a SAP of type 1";
        }

        for (int f = 0; f < 2; ++f)
        {
            const SBoxAt& moofAt = boxes[3 + 2 * f];
            const std::vector<uint8_t> moof = Slice(seg, moofAt);
            // Offset 20 is the 'mfhd' sequence number: 8 'moof' header bytes + 8 'mfhd' header
            // bytes + 4 version/flags. Within a segment it counts 1, 2.
            EXPECT_EQ(static_cast<uint32_t>(f + 1), BoxU32(moof, 20)) << "mfhd sequence number";
            const std::vector<STrafRead> trafs = ReadTrafs(moof);
            ASSERT_EQ(2u, trafs.size());
            const uint32_t n = f == 0 ? 3 : 2;
            // With 0xF01 each video sample carries duration, size, flags and composition offset
            // (16 bytes). With 0x301 each audio sample carries duration and size (8 bytes). The 20
            // fixed bytes are the header, sample count and data offset.
            EXPECT_EQ(0xF01u, trafs[0].trunFlags);
            EXPECT_EQ(20 + 16 * n, trafs[0].trunSize);
            EXPECT_EQ(0x301u, trafs[1].trunFlags);
            EXPECT_EQ(20 + 8 * n, trafs[1].trunSize);
            EXPECT_EQ(0x0A000000u, trafs[0].flags[0]);
            // Only the fragment's first frame is a key frame. The second frame's flags carry just
            // 0x00010000, the non-sync bit of the ISO sample flags.
            EXPECT_EQ(0x00010000u, trafs[0].flags[1]);
            // Data offsets count from the 'moof' and land on each track's bytes.
            EXPECT_EQ(0xAB, seg[moofAt.offset + trafs[0].dataOffset]);
            EXPECT_EQ(0xCD, seg[moofAt.offset + trafs[1].dataOffset]);
            // Video data starts right after the mdat's 8-byte header, ahead of the audio.
            EXPECT_EQ(moofAt.offset + moofAt.size + 8, moofAt.offset + static_cast<size_t>(trafs[0].dataOffset));
        }
    }
}

TEST(FragmentWriterTest, LastDurationsEndAtTheNextDecodeTime)
{
    // B-frames: decode 0, 40, 80, presentation 80, 160, 120; the split packet
    // decodes at 120 and is presented at 240.
    CWriterStreams streams;
    streams.H264();
    CFragmentRig rig(streams, 0, true);
    ASSERT_TRUE(rig.Open());
    // The key frame is presented at 80, so the segment's earliest presentation time is 80 while
    // its first DTS is 0.
    ASSERT_TRUE(rig.Write(0, 0, 80, true, kFrame));
    ASSERT_TRUE(rig.Write(0, 40, 160, false, kFrame));
    ASSERT_TRUE(rig.m_composer.NewFragment());
    ASSERT_TRUE(rig.Write(0, 80, 120, false, kFrame));
    ASSERT_NE(0u, rig.SplitBefore(120, 240));
    ASSERT_TRUE(rig.Write(0, 120, 240, true, kFrame));
    ASSERT_NE(0u, rig.SplitBefore(160, 280));

    const std::vector<uint8_t> seg = rig.Segment(0);
    const std::vector<SBoxAt> boxes = BoxesIn(seg);
    ASSERT_EQ(6u, boxes.size());
    const STrafRead first = ReadTrafs(Slice(seg, boxes[2])).at(0);
    const STrafRead second = ReadTrafs(Slice(seg, boxes[4])).at(0);
    const uint64_t scale = BoxU32(seg, boxes[1].offset + 16);
    // The first fragment's last duration was patched in its assembled 'moof'
    // when the next fragment began; the segment's last at the split.
    EXPECT_EQ((std::vector<uint32_t>{static_cast<uint32_t>(40 * scale / 1000), static_cast<uint32_t>(40 * scale / 1000)}),
              first.durations);
    // The second fragment decodes from 80 ms, the DTS of its only packet, which lasts until the
    // split's decode time of 120.
    EXPECT_EQ(second.baseDecodeTime, 80 * scale / 1000);
    EXPECT_EQ((std::vector<uint32_t>{static_cast<uint32_t>(40 * scale / 1000)}), second.durations);

    const MMF::SMMFSegmentDescription d = rig.Description(0);
    EXPECT_EQ(0u, d.noMedia);
    EXPECT_EQ(28u, d.stypSize);
    // stypAndSidxSize is the 28-byte 'styp' plus the one 'sidx'. The end times are the arguments
    // given to SplitBefore.
    EXPECT_EQ(28u + boxes[1].size, d.stypAndSidxSize);
    EXPECT_EQ(0u, d.startDts);
    EXPECT_EQ(80u, d.startPts);
    EXPECT_EQ(240u, d.presentationEnd);
    EXPECT_EQ(120u, d.decodeEnd);
    // The second segment: its 'mfhd' counts from 1 again.
    const std::vector<uint8_t> next = rig.Segment(1);
    const std::vector<SBoxAt> nextBoxes = BoxesIn(next);
    ASSERT_EQ(4u, nextBoxes.size());
    EXPECT_EQ(1u, BoxU32(Slice(next, nextBoxes[2]), 20));
}

TEST(FragmentWriterTest, SegmentTimesBySplitKind)
{
    const uint64_t endLimit = 100;
    const uint32_t durationLimit = 10;
    struct Case
    {
        const char* name;
        std::function<bool(MMF::IsoBaseMediaObjects::CBaseMediaSegmentComposer&, uint32_t*)> end;
        uint64_t startDts, presentationEnd, decodeEnd, tfdt;
    };
    using Composer = MMF::IsoBaseMediaObjects::CBaseMediaSegmentComposer;
    // Three packets at 0, 40 and 80 end at 120. A duration limit of 10 sets the presentation end
    // to 80 + 10 = 90 and an end limit sets it to 100, while the decode end stays 120. Explicit
    // times move both the start and the tfdt to 1000.
    const Case cases[] = {
        {"before a packet, not exact: at most the packets' end",
         [](Composer& c, uint32_t* h) { return c.NewSegmentBeforePacket(false, 500, 120, h); }, 0, 120, 120, 0},
        {"after the last packet", [](Composer& c, uint32_t* h) { return c.NewSegmentAfterLastPacket(nullptr, nullptr, h); },
         0, 120, 120, 0},
        {"after the last packet, duration limit",
         [&](Composer& c, uint32_t* h) { return c.NewSegmentAfterLastPacket(nullptr, &durationLimit, h); }, 0, 90, 120, 0},
        {"after the last packet, end limit",
         [&](Composer& c, uint32_t* h) { return c.NewSegmentAfterLastPacket(&endLimit, nullptr, h); }, 0, 100, 120, 0},
        {"explicit times", [](Composer& c, uint32_t* h) { return c.NewSegmentWithTimes(1000, 3000, h); }, 1000, 3000,
         3000, 1000},
        {"final", [](Composer& c, uint32_t* h) { return c.Finish(h); }, 0, 120, 120, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CWriterStreams streams;
        streams.H264();
        CFragmentRig rig(streams, 0, true);
        ASSERT_TRUE(rig.Open());
        // Only the packet at 0 is a key frame.
        for (uint64_t t : {0, 40, 80}) ASSERT_TRUE(rig.Write(0, t, t, t == 0, kFrame));
        uint32_t head = 0;
        ASSERT_TRUE(c.end(rig.m_composer, &head));
        ASSERT_NE(0u, head);
        const MMF::SMMFSegmentDescription d = rig.m_threads.Description(head);
        EXPECT_EQ(c.startDts, d.startDts);
        EXPECT_EQ(c.startDts, d.startPts);
        EXPECT_EQ(c.presentationEnd, d.presentationEnd);
        EXPECT_EQ(c.decodeEnd, d.decodeEnd);
        const std::vector<uint8_t> seg = rig.m_threads.Segment(head);
        const std::vector<SBoxAt> boxes = BoxesIn(seg);
        ASSERT_EQ(4u, boxes.size());
        const STrafRead traf = ReadTrafs(Slice(seg, boxes[2])).at(0);
        EXPECT_EQ(c.tfdt, traf.baseDecodeTime);
        // The last sample (DTS 80) lasts until the decode end.
        EXPECT_EQ(c.decodeEnd - 80, traf.durations.back());
        // Releases the handed-out segment's blocks before the next case's rig.
        rig.m_threads.Release(head);
    }
}

TEST(FragmentWriterTest, SapDeltaKeepsItsLow28Bits)
{
    CWriterStreams streams;
    streams.H264();
    CFragmentRig rig(streams, 0, true);
    ASSERT_TRUE(rig.Open());
    // The key frame comes 2^28 + 5 after a non-key first frame. Its distance to the start no
    // longer fits the 28-bit SAP_delta_time, so only its low 28 bits, here 5, are expected next to
    // SAP type 1.
    const uint64_t key = (1ull << 28) + 5;
    ASSERT_TRUE(rig.Write(0, 0, 0, false, kFrame));
    ASSERT_TRUE(rig.Write(0, key, key, true, kFrame));
    ASSERT_NE(0u, rig.SplitBefore(key + 40, key + 40));
    const std::vector<uint8_t> seg = rig.Segment(0);
    const std::vector<SBoxAt> boxes = BoxesIn(seg);
    ASSERT_EQ("sidx", boxes.at(1).type);
    EXPECT_EQ((1u << 28) | 5u, BoxU32(seg, boxes[1].offset + 48)) << "SAP type 1, not at the start, delta mod 2^28";
}

TEST(FragmentWriterTest, InitializationData)
{
    CWriterStreams streams;
    VideoAndAudio(streams);
    CFragmentRig rig(streams, 0, true);
    ASSERT_TRUE(rig.Open());
    const std::vector<uint8_t>& init = rig.m_init;
    const std::vector<SBoxAt> top = BoxesIn(init);
    // The initialization data is exactly 'ftyp' then 'moov'.
    ASSERT_EQ(2u, top.size());
    EXPECT_EQ(FtypBox(), Slice(init, top[0]));
    EXPECT_EQ(32u, FindBox(init, "moov/mvex/trex").size());
    EXPECT_EQ(32u, FindBox(init, "moov/mvex/trex", 1).size());
    for (int t = 0; t < 2; ++t)
    {
        const std::vector<uint8_t> trak = FindBox(init, "moov/trak", t);
        // In a version-0 'tkhd' the duration is at offset 28. It is zero here, and there is no
        // edit list, because samples come only in fragments.
        EXPECT_EQ(0u, BoxU32(FindBox(trak, "trak/tkhd"), 28)) << "tkhd duration";
        EXPECT_TRUE(FindBox(trak, "trak/edts").empty());
    }
    // A 16-byte 'stts' is header, version/flags and an entry count with no entries.
    EXPECT_EQ(16u, FindBox(init, "moov/trak/mdia/minf/stbl/stts").size()) << "empty tables";
    // Retained and handed out again.
    EXPECT_EQ(init, rig.Init());
}

TEST(FragmentWriterTest, CustomBoxPositions)
{
    using namespace MMF::IsoBaseMediaObjects;
    struct Case
    {
        SBoxPositionSpec spec;
        bool placed;
    };
    // 0xFFFFFFFF is used as the track id of specs that are not tied to a track.
    const uint32_t file = 0xFFFFFFFF;
    const Case cases[] = {
        {{BOX_ID_SEGMENT_START, file, 2, BOX_POSITION_OPEN, 0, 0, 0}, true},
        {{BOX_ID_FILE_LEVEL, file, 2, BOX_POSITION_BOX, BOX_ID_SEGMENT_START, 0, 0}, true},
        {{BOX_ID_FILE_START, file, 2, BOX_POSITION_OPEN, 0, 0, 0}, false},  // no file start in a segment
        {{BOX_ID_MOOF, file, 1, BOX_POSITION_CLOSE, 0, 0, 0}, true},
        {{BOX_ID_MOOF, file, 2, BOX_POSITION_CLOSE, 0, 0, 0}, false},
        {{BOX_ID_MOOF, file, 1, BOX_POSITION_BOX, BOX_ID_MFHD, 0, 1}, true},
        {{BOX_ID_MOOF, file, 1, BOX_POSITION_BOX, BOX_ID_TRAF, 0, 1}, false},
        {{BOX_ID_FILE_LEVEL, file, 1, BOX_POSITION_BOX, BOX_ID_MDAT, 0, 1}, true},
        {{BOX_ID_FILE_LEVEL, file, 1, BOX_POSITION_BOX, BOX_ID_MOOV, 0, 1}, false},
        {{BOX_ID_MOOV, file, 1, BOX_POSITION_OPEN, 0, 0, 0}, false},
        {{BOX_ID_MOOF, 1, 1, BOX_POSITION_BOX, BOX_ID_TRAF, 0, 0}, true},
        {{BOX_ID_TRAF, 2, 0, BOX_POSITION_BOX, BOX_ID_TFDT, 0, 1}, true},
        {{BOX_ID_TRAF, 2, 2, BOX_POSITION_CLOSE, 0, 0, 0}, false},
        {{BOX_ID_TRAF, 3, 1, BOX_POSITION_CLOSE, 0, 0, 0}, false},  // no third track
        {{BOX_ID_STBL, 1, 1, BOX_POSITION_CLOSE, 0, 0, 0}, false},
    };
    for (const Case& c : cases)
    {
        // Checked for a file of 2 tracks, so track 3 is refused.
        EXPECT_EQ(c.placed, IsFragmentBoxPosition(c.spec, 2))
            << c.spec.positionId << "/" << c.spec.trackId << "/" << c.spec.operation << "/" << c.spec.boxId;
    }

    // Through parameter 1: a box at the close of 'moof' lands inside it and
    // the data offsets still count from its first byte; one at the close of
    // 'moov' is refused at open.
    static const uint8_t free[] = {0, 0, 0, 12, 'f', 'r', 'e', 'e', 1, 2, 3, 4};
    // Every configuration built here is placed at the close of the given box.
    auto box = [&](uint32_t position) {
        CCustomBoxConfiguration b{};
        b.configurationId = 7;
        b.usageFlags = CUSTOM_BOX_FOR_WRITING;
        b.placementMode = 1;
        b.positionId = position;
        b.operation = BOX_POSITION_CLOSE;
        b.contentFlags = CUSTOM_BOX_CONTENT_NEW_FILES;
        b.bufferSize = sizeof(free);
        b.buffer = free;
        return b;
    };
    {
        const CCustomBoxConfiguration atMoofClose = box(BOX_ID_MOOF);
        MMF::CBasicParamsContainer params;
        // Parameter 1 carries the configuration's address, so the configuration must stay alive
        // until Open returns.
        params.Add(1, reinterpret_cast<uintptr_t>(&atMoofClose));
        CWriterStreams streams;
        streams.H264();
        CFragmentRig rig(streams, 0, true);
        ASSERT_TRUE(rig.Open(&params));
        ASSERT_TRUE(rig.Write(0, 0, 0, true, kFrame));
        ASSERT_NE(0u, rig.SplitBefore(40, 40));
        const std::vector<uint8_t> seg = rig.Segment(0);
        const std::vector<SBoxAt> boxes = BoxesIn(seg);
        ASSERT_EQ(4u, boxes.size());
        const std::vector<uint8_t> moof = Slice(seg, boxes[2]);
        // Children after the 'moof' header: 'mfhd', 'traf' and then the custom box last.
        const std::vector<SBoxAt> inside = BoxesIn(moof, 8);
        ASSERT_EQ(3u, inside.size());
        EXPECT_EQ("free", inside[2].type);
        // Although the custom box makes 'moof' larger, the data offset still lands just past the
        // mdat header.
        EXPECT_EQ(boxes[3].offset + 8, boxes[2].offset + static_cast<size_t>(ReadTrafs(moof).at(0).dataOffset));
    }
    {
        const CCustomBoxConfiguration atMoovClose = box(BOX_ID_MOOV);
        MMF::CBasicParamsContainer params;
        params.Add(1, reinterpret_cast<uintptr_t>(&atMoovClose));
        CWriterStreams streams;
        streams.H264();
        CFragmentRig rig(streams, 0, true);
        EXPECT_FALSE(rig.Open(&params));
        // Refused with 201, and the detail names the box whose close was asked for.
        EXPECT_EQ(201u, rig.m_errors.LastCode());
        EXPECT_EQ(static_cast<uint32_t>(BOX_ID_MOOV), rig.m_errors.LastDetail());
    }
}

TEST(FragmentWriterTest, SegmentWithoutMediaIsItsTypeBoxOnly)
{
    CWriterStreams streams;
    streams.H264();
    CFragmentRig rig(streams, 0, true);
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.Write(0, 0, 0, true, kFrame));
    ASSERT_NE(0u, rig.SplitBefore(40, 40));
    // No packet lies between the two splits, so segment 1 has no media.
    ASSERT_NE(0u, rig.SplitBefore(80, 80));  // nothing written in between
    const MMF::SMMFSegmentDescription d = rig.Description(1);
    EXPECT_EQ(1u, d.noMedia);
    EXPECT_EQ(28u, d.stypSize);
    // With no 'sidx', both sizes equal the 28-byte 'styp'.
    EXPECT_EQ(28u, d.stypAndSidxSize);
    EXPECT_EQ((std::vector<std::string>{"styp 28"}), Types(BoxesIn(rig.Segment(1))));
    // Writing goes on afterwards.
    ASSERT_TRUE(rig.Write(0, 80, 80, true, kFrame));
    ASSERT_NE(0u, rig.Finish());
    EXPECT_EQ(0u, rig.Description(2).noMedia);
    EXPECT_EQ(4u, BoxesIn(rig.Segment(2)).size());
}

TEST(FragmentWriterTest, FinishWithoutASegmentReleasesEverything)
{
    CWriterStreams streams;
    streams.H264();
    CFragmentRig rig(streams, 0, true);
    ASSERT_TRUE(rig.Open());
    uint32_t head = 1;
    // head starts at 1 so that the test shows Finish set it to 0. Nothing must remain allocated
    // afterwards.
    EXPECT_TRUE(rig.m_composer.Finish(&head));
    EXPECT_EQ(0u, head);
    EXPECT_EQ(0u, rig.m_threads.LiveBlocks());
    EXPECT_EQ(0u, rig.m_threads.OpenHandles());
}

TEST(FragmentWriterTest, HandedOutSegmentsAreTheOnlyBlocksLeft)
{
    CWriterStreams streams;
    VideoAndAudio(streams);
    CFragmentRig rig(streams, 0, true);
    ASSERT_TRUE(rig.Open());
    WriteTwoFragments(rig);
    const uint32_t head = rig.Finish();
    ASSERT_NE(0u, head);
    const size_t chain = [&] {
        size_t n = 0;
        // Walks the segment chain through each block's next-block id until 0. Every block still
        // alive must belong to the chain, and releasing the head frees them all.
        for (uint32_t id = head; id != 0; id = MMF::MMFGetNextBlockId(rig.m_threads.GetBlockData(id))) ++n;
        return n;
    }();
    EXPECT_EQ(chain, rig.m_threads.LiveBlocks());
    EXPECT_EQ(0u, rig.m_threads.OpenHandles());
    rig.m_threads.Release(head);
    EXPECT_EQ(0u, rig.m_threads.LiveBlocks());
}

TEST(FragmentWriterTest, Refusals)
{
    struct Case
    {
        const char* name;
        uint32_t codec;  // of a second stream
        uint32_t streamType;
        uint32_t code;
    };
    // A second stream with PCM audio is refused with 22 and one with text with 23. The detail 1 is
    // that stream's index.
    for (const Case& c : {Case{"PCM", MMF::MMF_CODEC_PCM_S16LE, MMF::MMF_LIB_STREAM_TYPE_AUDIO, 22},
                          Case{"text", MMF::MMF_CODEC_TEXT, MMF::MMF_LIB_STREAM_TYPE_TEXT, 23}})
    {
        SCOPED_TRACE(c.name);
        CWriterStreams streams;
        streams.H264();
        if (c.streamType == MMF::MMF_LIB_STREAM_TYPE_AUDIO)
        {
            streams.Audio(c.codec, 48000);
        }
        else
        {
            MMF::SStreamInfo text;
            text.CreateBuffers();
            text.streamType = c.streamType;
            text.codec = c.codec;
            ASSERT_EQ(0u, streams.AddStream(text));
        }
        CFragmentRig rig(streams, 0, true);
        CServerBoxes boxes;
        MMF::CBasicParamsContainer params;
        ASSERT_TRUE(rig.m_fragments.Initialize(&rig.m_mapping));
        // The fragment writer is opened directly with empty parameters, so the refusal comes from
        // the stream check.
        EXPECT_FALSE(rig.m_fragments.Open(&params));
        EXPECT_EQ(c.code, rig.m_errors.LastCode());
        EXPECT_EQ(1u, rig.m_errors.LastDetail());
    }
    {
        CWriterStreams streams;
        VideoAndAudio(streams);
        CFragmentRig rig(streams, 0, true);
        ASSERT_TRUE(rig.Open());
        // Once open, SetMaximumDts is refused with 64.
        EXPECT_FALSE(rig.m_fragments.SetMaximumDts(1000));
        EXPECT_EQ(64u, rig.m_errors.LastCode());
    }
}

// Sizes past the 32-bit fields, with media blocks that only count bytes.
TEST(FragmentWriterTest, FragmentsPastTheirFieldsAreRefused)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> packets;  // stream, size
    };
    // 2^31 bytes exceed the referenced size. A video packet of 0x7FFFFFF0 bytes pushes the audio
    // data offset past 2^31. 2 x 0x7FFFFFF0 + 0x20 = 2^32 bytes of media, plus the header, exceed
    // a 32-bit mdat size. Each is refused with 60.
    const Case cases[] = {
        {"referenced size of 2^31", {{0, 0x80000000u}}},
        {"data offset past 2^31", {{0, 0x7FFFFFF0u}, {1, 100}}},
        {"mdat past 4 GiB", {{0, 0x7FFFFFF0u}, {0, 0x7FFFFFF0u}, {0, 0x20}}},
    };
    static const uint8_t dummy[16] = {};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CWriterStreams streams;
        streams.H264().H264();
        CFragmentRig rig(streams, 0, true);
        ASSERT_TRUE(rig.Open());
        // Media blocks only count bytes, so WriteRaw can claim sizes far beyond dummy's 16 bytes.
        rig.m_threads.m_countOnlyMedia = true;
        uint64_t t = 0;
        for (const auto& p : c.packets)
        {
            ASSERT_TRUE(rig.WriteRaw(p.first, t, t, true, dummy, p.second));
            // The split time follows the last packet by 40.
            t += 40;
        }
        EXPECT_EQ(0u, rig.SplitBefore(t, t));
        EXPECT_EQ(60u, rig.m_errors.LastCode());
    }
}

TEST(FragmentWriterTest, ReferenceDurationPast32BitsIsRefused)
{
    CWriterStreams streams;
    streams.H264();
    CFragmentRig rig(streams, 0, true);
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.Write(0, 0, 0, true, kFrame));
    // Splitting 2^32 after the only packet needs a reference duration past 32 bits, refused with
    // 61.
    EXPECT_EQ(0u, rig.SplitBefore(0x100000000ull, 0x100000000ull));
    EXPECT_EQ(61u, rig.m_errors.LastCode());
}

TEST(FragmentWriterTest, BlockWriterErrorsAreSticky)
{
    CDataThreadsDouble threads;
    MMF::CMMFDataThreadObject* thread = nullptr;
    ASSERT_EQ(0u, threads.CreateDataThread(16, &thread));
    MMF::CMMFBlockObject* block = nullptr;
    uint32_t id = 0;
    ASSERT_EQ(0u, thread->NewBlock(&block, &id));
    CRecordingErrors errors;
    CBlockObjectByFileIO io(&errors);
    io.Attach(block);
    EXPECT_TRUE(io.WriteUInt32BE(7));
    // Failure is turned on for a single write. Once it is off again, SetPosition, GetPosition,
    // Write and SetSize still fail because the first error stays.
    threads.m_failWrites = true;
    EXPECT_FALSE(io.WriteUInt32BE(8));
    threads.m_failWrites = false;
    uint64_t position = 0;
    EXPECT_FALSE(io.SetPosition(16));
    EXPECT_FALSE(io.GetPosition(position));
    EXPECT_FALSE(io.Write("x", 1));
    EXPECT_EQ(29u, io.GetFirstError());
    ASSERT_EQ(0u, block->GetPosition(&position));
    // The block's position is where the one successful write left it; no later call moved it.
    EXPECT_EQ(20u, position) << "the block was not touched after the failure";
    ASSERT_EQ(1u, errors.m_errors.size()) << "reported once";
    EXPECT_FALSE(io.SetSize(0));
    block->Release();
}

TEST(FragmentWriterTest, FailedBlockWriteFailsTheSegment)
{
    CWriterStreams streams;
    streams.H264();
    CFragmentRig rig(streams, 0, true);
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.Write(0, 0, 0, true, kFrame));
    // A block write failing during the split makes SplitBefore return 0 and records 29, the same
    // code as the block writer's own failure.
    rig.m_threads.m_failWrites = true;
    EXPECT_EQ(0u, rig.SplitBefore(40, 40));
    EXPECT_EQ(29u, rig.m_errors.LastCode());
}

} // namespace
