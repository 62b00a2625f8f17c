// The QuickTime plug-in of the writer format object: the sample entries of
// JPEG video, PCM audio and text tracks, the QuickTime boxes of a track and
// the preview, byte for byte; the text track's box field values.

#include "Library/ContainerLibs/MMF/WriterTestRig.h"

#include "Library/ContainerLibs/MMF/IO/CMemoryFileIO.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/DerivedSpecs/MovBoxesWriter.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/FormatObjects/BaseMediaWriterFormatObject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace MMFTest;
using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;

namespace {

// FindBox paths start at the file's top level; kMinf is the first track's media information box.
const std::string kMinf = "moov/trak/mdia/minf";
const std::string kStsd = kMinf + "/stbl/stsd";

// Reads a big-endian word at at without bounds checks, so callers assert the size first. Box bytes
// include their 8-byte header, so tkhd's version and flags start at 8.
uint32_t U32(const std::vector<uint8_t>& b, size_t at)
{
    return static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

// CreateBuffers runs before the type is set, and AddStream must return 0 for the stream to count.
void AddText(CWriterStreams& streams)
{
    SStreamInfo t;
    t.CreateBuffers();
    t.streamType = MMF_LIB_STREAM_TYPE_TEXT;
    EXPECT_EQ(0u, streams.AddStream(t));
}

// The file of a writer whose streams got one sample each; `setUp` runs
// between initialisation and the file start.
std::vector<uint8_t> WrittenFile(CWriterStreams& streams, const std::function<void(CWriterRig&)>& setUp = {})
{
    // Calls run as Parameters, Initialize, setUp, Start, write, Close. EXPECT lets a failing step
    // go on, so the box checks below still report.
    CWriterRig rig(streams);
    EXPECT_TRUE(rig.Parameters());
    EXPECT_TRUE(rig.Initialize());
    if (setUp) setUp(rig);
    EXPECT_TRUE(rig.Start());
    // Every stream gets one key sample at time 0, the four bytes FF D8 FF D9, whatever its codec.
    for (uint32_t s = 0; s < streams.GetCount(); ++s) EXPECT_TRUE(rig.Write(s, 0, 0, true, {0xFF, 0xD8, 0xFF, 0xD9}));
    EXPECT_TRUE(rig.Close());
    return rig.File();
}

SMMFValue Value(uint32_t type)
{
    // Zero-initialised so only the type is set; callers fill the union member that matches it.
    SMMFValue v{};
    v.type = type;
    return v;
}

// QuickTime data handler: version and flags 0, component type 'dhlr', subtype 'alis', then 13 zero
// bytes, 33 in all.
const std::vector<uint8_t> kDataHandler = {0, 0, 0, 33, 'h', 'd', 'l', 'r', 0, 0, 0, 0, 'd', 'h', 'l', 'r', 'a', 'l',
                                           'i', 's', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// A one-entry 'dref' whose 12-byte 'alis' entry has flags 1 and no data, 28 bytes in all.
const std::vector<uint8_t> kAliasDref = {0, 0, 0, 28, 'd', 'r', 'e', 'f', 0, 0, 0, 0, 0, 0, 0, 1,
                                         0, 0, 0, 12, 'a', 'l', 'i', 's', 0, 0, 0, 1};
// An 18-byte 'colr' of type 'nclc', with primaries, transfer function and matrix each 1.
const std::vector<uint8_t> kColr = {0, 0, 0, 18, 'c', 'o', 'l', 'r', 'n', 'c', 'l', 'c', 0, 1, 0, 1, 0, 1};

TEST(MovBoxesWriterTest, JpegAndPcmTracksGetQuickTimeEntriesAndBoxes)
{
    struct SCase
    {
        const char* name;
        bool video;
        uint32_t codec;
        const char* entry;
    };
    // Each codec maps to the four-character sample entry expected under stsd.
    const SCase cases[] = {
        {"JPEG", true, MMF_CODEC_VIDEO, "jpeg"},
        {"16-bit little-endian PCM", false, MMF_CODEC_PCM_S16LE, "sowt"},
        {"16-bit big-endian PCM", false, MMF_CODEC_PCM_S16BE, "twos"},
        {"8-bit PCM", false, MMF_CODEC_PCM_U8, "raw "},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        CWriterStreams streams;
        // PCM is 8000 Hz mono; only the unsigned case uses 8 bits per sample.
        if (c.video)
            streams.Video(c.codec);
        else
            streams.Audio(c.codec, 8000, 1, c.codec == MMF_CODEC_PCM_U8 ? 8 : 16);
        const std::vector<uint8_t> file = WrittenFile(streams);
        const std::vector<uint8_t> entry = FindBox(file, kStsd + "/" + c.entry);
        ASSERT_FALSE(entry.empty());
        const std::vector<uint8_t> tkhd = FindBox(file, "moov/trak/tkhd");
        ASSERT_GE(tkhd.size(), 12u);
        // The low 24 bits of the word at 8 are tkhd's flags. 0x0F sets bits 1, 2, 4 and 8; the ISO
        // tracks in the next test get 7.
        EXPECT_EQ(0x0Fu, U32(tkhd, 8) & 0xFFFFFF);
        const std::vector<uint8_t> media = FindBox(file, "moov/trak/mdia/hdlr");
        ASSERT_GE(media.size(), 20u);
        // Bytes 12 to 15 of the media 'hdlr' hold its component type.
        EXPECT_EQ("mhlr", std::string(media.begin() + 12, media.begin() + 16));
        EXPECT_EQ(kDataHandler, FindBox(file, kMinf + "/hdlr"));
        EXPECT_EQ(kAliasDref, FindBox(file, kMinf + "/dinf/dref"));
        if (c.video)
        {
            // The JPEG entry is an 86-byte visual sample entry followed by the colour box. Its
            // compressor name is a Pascal string whose length byte sits at 50.
            ASSERT_EQ(86u + kColr.size(), entry.size());
            EXPECT_EQ(12, entry[50]);
            EXPECT_EQ("Photo - JPEG", std::string(entry.begin() + 51, entry.begin() + 63));
            EXPECT_EQ(kColr, std::vector<uint8_t>(entry.begin() + 86, entry.end()));
        }
        else
        {
            // An 8-byte header plus a 28-byte sound description, with no boxes after it.
            EXPECT_EQ(36u, entry.size());
        }
    }
}

TEST(MovBoxesWriterTest, OtherCodecsKeepTheIsoBoxes)
{
    CWriterStreams streams;
    streams.H264();
    const std::vector<uint8_t> file = WrittenFile(streams);
    const std::vector<uint8_t> tkhd = FindBox(file, "moov/trak/tkhd");
    ASSERT_GE(tkhd.size(), 12u);
    // H.264 keeps the ISO form: tkhd flags 7, no 'hdlr' inside minf, and a 28-byte 'dref' whose
    // entry type at 20 is 'url '.
    EXPECT_EQ(7u, U32(tkhd, 8) & 0xFFFFFF);
    EXPECT_TRUE(FindBox(file, kMinf + "/hdlr").empty());
    const std::vector<uint8_t> dref = FindBox(file, kMinf + "/dinf/dref");
    ASSERT_EQ(28u, dref.size());
    EXPECT_EQ("url ", std::string(dref.begin() + 20, dref.begin() + 24));
    EXPECT_TRUE(FindBox(file, kStsd + "/avc1/colr").empty());
}

TEST(MovBoxesWriterTest, NoColourBoxFlagLeavesTheEntryBare)
{
    for (bool noColour : {false, true})
    {
        SCOPED_TRACE(noColour ? "no colour box" : "colour box");
        CWriterStreams streams;
        streams.Video(MMF_CODEC_VIDEO);
        CWriterRig rig(streams);
        ASSERT_TRUE(rig.Parameters());
        ASSERT_TRUE(rig.Initialize());
        // The cast relies on the rig's track 0 being a base-media writer track. The QuickTime
        // track is built by hand around it, and its last argument is the no-colour flag.
        auto& owner = static_cast<CBaseMediaWriterFormatObjectTrack&>(rig.Track(0));
        SVisualSampleEntry entry{};
        CMovBoxesWriterTrack track(nullptr, &owner, &streams[0], &rig.m_errors, noColour);
        // Initialize fills the caller's sample entry; for JPEG video it sets the format to 'jpeg'.
        ASSERT_TRUE(track.Initialize(&entry, nullptr));
        EXPECT_TRUE(track.HandlesTrack());
        EXPECT_EQ("jpeg", std::string(entry.format, 4));
        MMF::CBasicAllocator allocator(20, &rig.m_errors);
        MMF::IO::CMemoryFileIO io(64, &allocator, &rig.m_errors);
        // The extension boxes go to an in-memory file, so they can be read back on their own.
        ASSERT_TRUE(track.WriteVisualSampleEntryBoxes(io));
        std::vector<uint8_t> written(64);
        uint64_t size = 0;
        ASSERT_TRUE(io.GetSize(size));
        written.resize(static_cast<size_t>(size));
        ASSERT_TRUE(io.SetPosition(0));
        // With the flag set nothing is written: size stays 0 and the read is skipped.
        if (size != 0)
        {
            ASSERT_TRUE(io.Read(written.data(), static_cast<uint32_t>(size)));
        }
        EXPECT_EQ(noColour ? std::vector<uint8_t>() : kColr, written);
    }
}

// 24-byte 'gmin': version and flags, graphics mode at 12, three opcolor words, balance at 20, then
// reserved, all zero by default.
const std::vector<uint8_t> kGmin = {0, 0, 0, 24, 'g', 'm', 'i', 'n', 0, 0, 0, 0,
                                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// 44 bytes: the 'text' header and nine 32-bit words written under gmhd.
const std::vector<uint8_t> kTextMediaInfo = {0, 0, 0, 44, 't', 'e', 'x', 't', 0, 0, 1, 0, 0, 0, 0, 0,
                                             0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0,
                                             0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40};

// The text sample entry with the default values and the given font name.
std::vector<uint8_t> TextEntry(const std::string& font)
{
    // The size byte is 60 fixed bytes plus the name, so only names up to 195 characters fit it.
    // The text box top sits at offsets 30 and 31.
    std::vector<uint8_t> e = {0, 0, 0, static_cast<uint8_t>(60 + font.size()), 't', 'e', 'x', 't',
                              0, 0, 0, 0, 0, 0, 0, 1,         // reserved, data reference index
                              0, 0, 0, 0, 0, 0, 0, 1,         // display flags, justification
                              0, 0, 0, 0, 0, 0,               // background
                              0, 0, 0, 0, 0, 0, 0, 0,         // text box
                              0, 0, 0, 0, 0, 0, 0, 0,         // reserved
                              0, 3, 0, 0,                     // font number, face
                              0, 0, 0,                        // reserved
                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // foreground
                              static_cast<uint8_t>(font.size())};
    e.insert(e.end(), font.begin(), font.end());
    return e;
}

TEST(MovBoxesWriterTest, TextTrackBoxes)
{
    CWriterStreams streams;
    AddText(streams);
    const std::vector<uint8_t> file = WrittenFile(streams);
    const std::vector<uint8_t> tkhd = FindBox(file, "moov/trak/tkhd");
    ASSERT_GE(tkhd.size(), 12u);
    // Text tracks get 0x0E, the JPEG and PCM bits without bit 1.
    EXPECT_EQ(0x0Eu, U32(tkhd, 8) & 0xFFFFFF);
    const std::vector<uint8_t> media = FindBox(file, "moov/trak/mdia/hdlr");
    ASSERT_GE(media.size(), 20u);
    // Component type 'mhlr' followed by subtype 'text'.
    EXPECT_EQ("mhlrtext", std::string(media.begin() + 12, media.begin() + 20));
    EXPECT_EQ(kGmin, FindBox(file, kMinf + "/gmhd/gmin"));
    EXPECT_EQ(kTextMediaInfo, FindBox(file, kMinf + "/gmhd/text"));
    // gmhd holds only its 8-byte header, gmin and text; a text track gets no 'vmhd'.
    EXPECT_EQ(8u + 24u + 44u, FindBox(file, kMinf + "/gmhd").size());
    EXPECT_TRUE(FindBox(file, kMinf + "/vmhd").empty());
    // Without field values the font name is 'Geneva'.
    EXPECT_EQ(TextEntry("Geneva"), FindBox(file, kStsd + "/text"));
}

TEST(MovBoxesWriterTest, TextTrackBoxFieldValues)
{
    CWriterStreams streams;
    AddText(streams);
    SMMFValue font = Value(MMF_VALUE_STRING);
    font.value.string = "Helvetica";
    SMMFValue mode = Value(MMF_VALUE_UINT16);
    mode.value.u16 = 0x40;
    SMMFValue balance = Value(MMF_VALUE_INT16);
    balance.value.i16 = -2;
    SMMFValue top = Value(MMF_VALUE_UINT16);
    top.value.u16 = 7;
    // The values are applied between Initialize and Start, where WrittenFile runs setUp.
    const std::vector<uint8_t> file = WrittenFile(streams, [&](CWriterRig& rig) {
        bool handled = false;
        for (auto& [field, value] : std::vector<std::pair<uint32_t, SMMFValue>>{
                 {BOX_FIELD_TEXT_FONT_NAME, font}, {BOX_FIELD_GMIN_GRAPHICS_MODE, mode},
                 {BOX_FIELD_GMIN_BALANCE, balance}, {BOX_FIELD_TEXT_BOX_TOP, top}})
        {
            EXPECT_TRUE(rig.Format().ApplyBoxFieldValue(0, field, value, handled)) << field;
            EXPECT_TRUE(handled) << field;
        }
    });
    std::vector<uint8_t> entry = TextEntry("Helvetica");
    // Offset 31 is the low byte of the text box top, set to 7 above.
    entry[31] = 7;
    EXPECT_EQ(entry, FindBox(file, kStsd + "/text"));
    const std::vector<uint8_t> gmin = FindBox(file, kMinf + "/gmhd/gmin");
    ASSERT_EQ(24u, gmin.size());
    // Offset 13 is the graphics mode's low byte, 0x40. Offset 21 is the balance's low byte: -2 is
    // stored as 0xFFFE.
    EXPECT_EQ(0x40, gmin[13]);
    EXPECT_EQ(0xFE, gmin[21]);

    struct SRefusal
    {
        const char* name;
        uint32_t field;
        SMMFValue value;
        uint32_t code;
    };
    // tooLong's string field points into longName, which must outlive the refusal loop.
    const std::string longName(256, 'x');
    SMMFValue tooLong = Value(MMF_VALUE_STRING);
    tooLong.value.string = longName.c_str();
    // A name of 256 characters fails with 36. A wrong value type fails with 500 plus the type the
    // field takes, so the code names the type that was expected.
    const SRefusal refusals[] = {
        {"font name over 255 characters", BOX_FIELD_TEXT_FONT_NAME, tooLong, 36},
        {"font number as u32", BOX_FIELD_TEXT_FONT_NUMBER, Value(MMF_VALUE_UINT32), 500 + MMF_VALUE_UINT16},
        {"background as u16", BOX_FIELD_TEXT_BACKGROUND, Value(MMF_VALUE_UINT16), 500 + MMF_VALUE_UINT16_TRIPLE},
    };
    for (const SRefusal& r : refusals)
    {
        // Each refusal gets a fresh writer, so LastCode reflects only that call.
        CWriterStreams s;
        AddText(s);
        CWriterRig rig(s);
        ASSERT_TRUE(rig.Parameters());
        ASSERT_TRUE(rig.Initialize());
        bool handled = false;
        EXPECT_FALSE(rig.Format().ApplyBoxFieldValue(0, r.field, r.value, handled)) << r.name;
        EXPECT_EQ(r.code, rig.m_errors.LastCode()) << r.name;
    }
    // A stream index past the streams.
    CWriterRig rig(streams);
    ASSERT_TRUE(rig.Parameters());
    ASSERT_TRUE(rig.Initialize());
    bool handled = false;
    // Index 3 on a writer with one stream fails with code 9.
    EXPECT_FALSE(rig.Format().ApplyBoxFieldValue(3, BOX_FIELD_TEXT_FONT_NAME, font, handled));
    EXPECT_EQ(9u, rig.m_errors.LastCode());
}

// Big-endian words into a byte list.
void Put16(std::vector<uint8_t>& b, std::initializer_list<uint16_t> words)
{
    for (uint16_t w : words) b.insert(b.end(), {static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)});
}
void Put32(std::vector<uint8_t>& b, std::initializer_list<uint32_t> words)
{
    for (uint32_t w : words)
        b.insert(b.end(), {static_cast<uint8_t>(w >> 24), static_cast<uint8_t>(w >> 16), static_cast<uint8_t>(w >> 8),
                           static_cast<uint8_t>(w)});
}

TEST(MovBoxesWriterTest, PreviewOfA640By480Jpeg)
{
    const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 1, 2, 3, 0xFF, 0xD9};
    CWriterStreams streams;
    streams.Video(MMF_CODEC_VIDEO);
    // Without the preview parameter the file gets no 'pnot'.
    EXPECT_TRUE(FindBox(WrittenFile(streams), "pnot").empty());

    SMovPreviewJpeg preview{jpeg.data(), static_cast<uint32_t>(jpeg.size()), 640, 480};
    const std::vector<uint8_t> file = WrittenFile(streams, [&](CWriterRig& rig) {
        bool handled = false;
        EXPECT_TRUE(rig.Format().SetFileParameter(MOV_PARAM_PREVIEW_JPEG, reinterpret_cast<uintptr_t>(&preview),
                                                  &handled));
        EXPECT_TRUE(handled);
    });
    const std::vector<uint8_t> pnot = FindBox(file, "pnot");
    ASSERT_EQ(20u, pnot.size());
    const std::vector<uint8_t> mvhd = FindBox(file, "moov/mvhd");
    ASSERT_GE(mvhd.size(), 20u);
    // pnot's modification time at 8 must be set and equal mvhd's at 16, which follows the header,
    // version, flags and creation time. Then come version 0, type 'pict' and index 1.
    EXPECT_NE(0u, U32(pnot, 8));
    EXPECT_EQ(U32(mvhd, 16), U32(pnot, 8));  // the movie's modification time
    EXPECT_EQ(std::vector<uint8_t>({0, 0, 'p', 'i', 'c', 't', 0, 1}), std::vector<uint8_t>(pnot.begin() + 12, pnot.end()));

    // The PICT: its header and opcodes, the compressed-image opcode with its
    // matrix, rectangles and image description, the JPEG, padding to 2
    // modulo 4 in the file, the end of the picture.
    std::vector<uint8_t> picture;
    // PICT header: the size word (patched below), the frame 0,0,480,640, version opcodes 0x0011
    // and 0x02FF, header opcode 0x0C00 with version -2, and 72 dpi fixed-point resolutions.
    Put16(picture, {0, 0, 0, 480, 640, 0x0011, 0x02FF, 0x0C00, 0xFFFE, 0});
    Put32(picture, {0x00480000, 0x00480000});
    Put16(picture, {0, 0, 480, 640});
    Put32(picture, {0});
    // OpColor 128,128,128, DefHilite, a 10-byte clip region of the frame, then opcode 0x8200 for
    // the compressed image.
    Put16(picture, {0x001F, 128, 128, 128, 0x001E, 0x0001, 10, 0, 0, 480, 640, 0x8200});
    Put32(picture, {0});  // data length, checked below
    Put16(picture, {0});
    // A 3×3 fixed-point matrix, then a zero matte size.
    Put32(picture, {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000, 0});
    // An empty matte rectangle, transfer mode 64 and the source rectangle.
    Put16(picture, {0, 0, 0, 0, 64, 0, 0, 480, 640});
    // Accuracy 768, mask size 0, then the description's own size, 86.
    Put32(picture, {768, 0, 86});
    picture.insert(picture.end(), {'j', 'p', 'e', 'g'});
    // Description fields after 'jpeg': reserved words, data reference index, version, revision,
    // vendor, temporal and spatial quality (512), 640×480, 72 dpi, data size 0 and one frame.
    Put32(picture, {0});
    Put16(picture, {0, 0, 0, 0});
    Put32(picture, {0, 0, 512});
    Put16(picture, {640, 480});
    Put32(picture, {0x00480000, 0x00480000, 0});
    Put16(picture, {1});
    const std::string name = "Photo - JPEG";
    picture.push_back(static_cast<uint8_t>(name.size()));
    picture.insert(picture.end(), name.begin(), name.end());
    // The name field is 32 bytes: the length byte, 12 characters and 19 zeros.
    picture.resize(picture.size() + 31 - name.size());
    // Depth 24 and colour table id -1 close the 86-byte description.
    Put16(picture, {24, 0xFFFF});
    const size_t imageAt = picture.size();
    picture.insert(picture.end(), jpeg.begin(), jpeg.end());

    const std::vector<uint8_t> pict = FindBox(file, "pict");
    ASSERT_GT(pict.size(), 8u + picture.size() + 6u);
    std::vector<uint8_t> body(pict.begin() + 8, pict.end());
    // Patched fields: the picture size (low 16 bits of its length) and the
    // data length (from after the field to the end of the image).
    const size_t lengthAt = 2 + 8 + 4 + 2 + 4 + 8 + 8 + 4 + 8 + 2 + 2 + 2 + 8 + 2;
    // lengthAt sums the fields before the data length to 64. The image starts at imageAt = 222, so
    // the data length is 222 + 7 − (64 + 4) = 161.
    const uint32_t dataLength = static_cast<uint32_t>(imageAt + jpeg.size() - (lengthAt + 4));
    picture[lengthAt] = static_cast<uint8_t>(dataLength >> 24);
    picture[lengthAt + 1] = static_cast<uint8_t>(dataLength >> 16);
    picture[lengthAt + 2] = static_cast<uint8_t>(dataLength >> 8);
    picture[lengthAt + 3] = static_cast<uint8_t>(dataLength);
    // The size word takes the body's length, which is pict without its 8-byte header, cut to 16
    // bits.
    picture[0] = static_cast<uint8_t>(body.size() >> 8);
    picture[1] = static_cast<uint8_t>(body.size());
    for (size_t i = 0; i < picture.size(); ++i) ASSERT_EQ(picture[i], body[i]) << "byte " << i;
    // The tail: zeros up to 2 modulo 4 in the file, a zero word, 0x00FF.
    const std::vector<uint8_t> tail(body.begin() + picture.size(), body.end());
    ASSERT_GE(tail.size(), 6u);
    EXPECT_LT(tail.size(), 10u);
    EXPECT_EQ(std::vector<uint8_t>(tail.size() - 2, 0), std::vector<uint8_t>(tail.begin(), tail.end() - 2));
    EXPECT_EQ(0x00, tail[tail.size() - 2]);
    EXPECT_EQ(0xFF, tail.back());
    // The box is found again by its bytes to get its file offset. The offset six bytes before its
    // end must be 2 modulo 4.
    const size_t pictAt = static_cast<size_t>(std::search(file.begin(), file.end(), pict.begin(), pict.end()) - file.begin());
    EXPECT_EQ(2u, (pictAt + pict.size() - 6) % 4);
}

// Parameter 6: the QuickTime version, revision and vendor of the JPEG and
// PCM entries and of the preview's image description; without it they stay
// zero.
TEST(MovBoxesWriterTest, QuickTimeWordsOfParameter6)
{
    const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
    SMovPreviewJpeg preview{jpeg.data(), static_cast<uint32_t>(jpeg.size()), 64, 48};
    // Version 0x0102, revision 0x0304 and a four-byte vendor code.
    const SMovQuickTimeWords words{0x0102, 0x0304, {'t', 'a', 'v', 'o'}};
    for (bool given : {false, true})
    {
        SCOPED_TRACE(given ? "parameter 6" : "no parameter 6");
        CWriterStreams streams;
        streams.Video(MMF_CODEC_VIDEO);
        streams.Audio(MMF_CODEC_PCM_S16LE, 8000, 1, 16);
        const std::vector<uint8_t> file = WrittenFile(streams, [&](CWriterRig& rig) {
            bool handled = false;
            EXPECT_TRUE(rig.Format().SetFileParameter(MOV_PARAM_PREVIEW_JPEG, reinterpret_cast<uintptr_t>(&preview),
                                                      &handled));
            // Without parameter 6 only the preview is set, so every word must stay zero.
            if (!given) return;
            handled = false;
            EXPECT_TRUE(rig.Format().SetParameter(MOV_PARAM_QUICKTIME_WORDS, reinterpret_cast<uintptr_t>(&words),
                                                  &handled));
            EXPECT_TRUE(handled);
            // The capabilities answer the words as the tracks hold them.
            const uint64_t expected[] = {0x0102, 0x0304, U32({'t', 'a', 'v', 'o'}, 0)};
            for (uint32_t stream = 0; stream < 2; ++stream)
            {
                for (uint32_t kind = 3; kind <= 5; ++kind)
                {
                    uint64_t value = 0;
                    handled = false;
                    EXPECT_TRUE(rig.Format().GetCaps(kind, stream, value, handled));
                    EXPECT_TRUE(handled);
                    if (kind < 5)
                    {
                        EXPECT_EQ(expected[kind - 3], value) << "stream " << stream << " kind " << kind;
                    }
                    else
                    {
                        uint32_t vendor = static_cast<uint32_t>(value);
                        // The vendor comes back with its characters in memory order, not as the
                        // big-endian word U32 builds.
                        EXPECT_EQ(0, std::memcmp(&vendor, "tavo", 4)) << "stream " << stream;
                    }
                }
            }
            uint64_t value = 0;
            // Stream index 2 is past both streams; it fails with code 9, as box fields do.
            EXPECT_FALSE(rig.Format().GetCaps(3, 2, value, handled));  // no third stream
            EXPECT_EQ(9u, rig.m_errors.LastCode());
        });
        const std::vector<uint8_t> expected =
            given ? std::vector<uint8_t>{1, 2, 3, 4, 't', 'a', 'v', 'o'} : std::vector<uint8_t>(8, 0);
        const char* entries[] = {"jpeg", "sowt"};
        for (int track = 0; track < 2; ++track)
        {
            // With an index, FindBox picks that 'trak', and the inner path starts again at 'trak'.
            const std::vector<uint8_t> entry =
                FindBox(FindBox(file, "moov/trak", track), std::string("trak/mdia/minf/stbl/stsd/") + entries[track]);
            ASSERT_GE(entry.size(), 24u) << entries[track];
            // Bytes 16 to 23 of each entry are version, revision and vendor. They follow the
            // 8-byte header, six reserved bytes and the data reference index.
            EXPECT_EQ(expected, std::vector<uint8_t>(entry.begin() + 16, entry.begin() + 24)) << entries[track];
        }
        // The image description: 'jpeg', six reserved bytes, the data
        // reference index, then the three words.
        const std::vector<uint8_t> pict = FindBox(file, "pict");
        const std::vector<uint8_t> type = {'j', 'p', 'e', 'g'};
        const auto at = std::search(pict.begin(), pict.end(), type.begin(), type.end());
        // From 'jpeg', reserved bytes and the index fill up to 12, so the three words sit at 12 to
        // 19.
        ASSERT_LE(at + 20, pict.end());
        EXPECT_EQ(expected, std::vector<uint8_t>(at + 12, at + 20));
    }
}

} // namespace
