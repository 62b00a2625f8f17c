// A recording continued after a reopening plays whole in ffprobe and
// ffmpeg: the old and new packets with continuous decoding times, one movie
// box after the media data. The fuzz seeds of iso_reopen come from here too
// (make_iso_reopen_seeds.sh).

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/ReopenTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

using namespace MMFTest;
using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;

namespace {

// Runs the command through the shell with stderr merged into stdout, so tool error messages come
// back in the returned text and show up in assertion output. If popen fails, it returns the text
// "popen failed". The optional status receives the raw pclose result.
std::string Shell(const std::string& command, int* status = nullptr)
{
    std::string out;
    // The " 2>&1" suffix is why a clean file can be checked as an empty string further down: any
    // ffprobe complaint lands in the returned text.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    // pclose waits for the child and returns a wait status rather than the bare exit code. It is
    // zero only when the command exited normally with code 0, and that is all the callers compare
    // against.
    const int result = pclose(pipe);
    if (status != nullptr) *status = result;
    return out;
}

class ReopenNativeOnlyTest : public ::testing::Test
{
protected:
    // An ASSERT in SetUp ends the test before its body runs, so no test touches the library unless
    // it started.
    void SetUp() override { ASSERT_TRUE(m_library.Started()); }

    CLibraryFixture m_library;
    CTempDir m_dir;
};

TEST_F(ReopenNativeOnlyTest, ContinuedRecordingPlaysWhole)
{
    const std::string path = m_dir.Path() + "/continued.mp4";
    // Writes the clip into one file across a reopening, the case this test checks.
    WriteClipInTwo(path, true, 20);
    // A separate recording of the same kind, used only for its packet counts, which the probed
    // file must match exactly.
    CRecording clip(true, 0);
    const size_t videoPackets = clip.m_video.video.size();
    const size_t audioPackets = clip.m_sound.frames.size();

    // Every packet of both tracks, the video's decoding times in steps of
    // one frame.
    for (int stream = 0; stream < 2; ++stream)
    {
        SCOPED_TRACE(stream);
        // ffprobe prints one decoding time per packet of the selected stream, one per line. Stream
        // 0 is the video and stream 1 the audio, as the size check below expects.
        const std::string dts = Shell("ffprobe -v error -select_streams " + std::to_string(stream) +
                                      " -show_entries packet=dts_time -of csv=p=0 '" + path + "'");
        std::istringstream lines(dts);
        std::vector<double> times;
        // Extraction stops at the first token that is not a number, such as "N/A". A packet
        // without a time then shortens the list, and the count check below fails.
        for (double t = 0; lines >> t;) times.push_back(t);
        ASSERT_EQ(stream == 0 ? videoPackets : audioPackets, times.size()) << dts;
        for (size_t i = 1; i < times.size(); ++i)
        {
            // Times must rise strictly, and each step must stay under 0.1 s. Times that restart at
            // the reopening, or jump across it, fail here.
            EXPECT_GT(times[i], times[i - 1]) << i;
            EXPECT_LT(times[i] - times[i - 1], 0.1) << i;
        }
    }
    int status = -1;
    // -xerror makes ffmpeg exit nonzero on the first decoding error. "-f null -" decodes
    // everything and writes nothing.
    const std::string decoded = Shell("ffmpeg -v error -xerror -i '" + path + "' -f null -", &status);
    EXPECT_EQ(0, status) << decoded;
    // One movie box, read after the media data.
    const std::string trace = Shell("ffprobe -v trace '" + path + "'");
    // The trace lists boxes in the order ffprobe reads them, so comparing the first positions of
    // 'mdat' and 'moov' gives their order in the file.
    const size_t mdat = trace.find("type:'mdat'");
    const size_t moov = trace.find("type:'moov'");
    ASSERT_NE(std::string::npos, mdat) << trace.substr(0, 2000);
    ASSERT_NE(std::string::npos, moov);
    EXPECT_LT(mdat, moov);
    // A second search that starts just past the first 'moov' must find nothing, which proves there
    // is only one movie box.
    EXPECT_EQ(std::string::npos, trace.find("type:'moov'", moov + 1));
}

// Counts the calls of NumberTheBox. The test resets it before the first close, so it reads 1 after
// that close and 2 after the second.
uint32_t g_closes = 0;

// The final pass of each close numbers the box it is given.
uint32_t NumberTheBox(void*, SBoxPosition*, uintptr_t, uintptr_t, uint32_t size, void* bytes)
{
    // A box under 12 bytes has no room for the 4-byte counter after its 8-byte header, so it is
    // returned with 0 and left untouched.
    if (size < 12) return 0;
    uint8_t* b = static_cast<uint8_t*>(bytes);
    ++g_closes;
    // Stores the counter big-endian in payload bytes 8..11. After the second close they read 00 00
    // 00 02.
    b[8] = static_cast<uint8_t>(g_closes >> 24);
    b[9] = static_cast<uint8_t>(g_closes >> 16);
    b[10] = static_cast<uint8_t>(g_closes >> 8);
    b[11] = static_cast<uint8_t>(g_closes);
    return 1;
}

// Builds a box with a 32-bit big-endian size. Only the lowest size byte is filled, so payloads
// must stay under 248 bytes. For example, "xtra" with "stored!!" gives 00 00 00 10 'x' 't' 'r' 'a'
// followed by the 8 bytes.
std::vector<uint8_t> Box(const char* type, const std::string& payload)
{
    std::vector<uint8_t> box = {0, 0, 0, static_cast<uint8_t>(8 + payload.size())};
    box.insert(box.end(), type, type + 4);
    box.insert(box.end(), payload.begin(), payload.end());
    return box;
}

// The returned configuration points into the storage of bytes rather than holding its own copy, so
// that vector must outlive any use of the configuration.
CCustomBoxConfiguration BoxConfiguration(uint32_t id, uint32_t positionId, uint32_t operation, uint32_t flags,
                                         const std::vector<uint8_t>& bytes, const SBaseMediaBoxPath& path)
{
    CCustomBoxConfiguration c{};
    c.configurationId = id;
    c.usageFlags = CUSTOM_BOX_FOR_WRITING;
    c.placementMode = 2;
    c.positionId = positionId;
    c.operation = operation;
    c.boxPath = path;
    c.selectionValue = 0xFFFFFFFF;
    c.contentFlags = flags;
    c.bufferSize = static_cast<uint32_t>(bytes.size());
    c.buffer = bytes.data();
    return c;
}

// Library-wide custom boxes of a continued file: one kept from the stored
// movie box (read back as the existing content, not the configuration's
// present bytes), one at the file start rewritten in place by its update
// callback at the second close; a box given as parameter 9 of the reopening
// joins the new movie box. The file reads silently.
TEST_F(ReopenNativeOnlyTest, StoredCustomBoxesAfterAReopening)
{
    // The registry is library-wide: added configurations apply to later files too, which is why
    // ids 70 and 71 are removed at the end.
    CCustomBoxConfigurations& boxes = *MMFApiGetInstance()->GetCustomBoxConfigurations();
    const char* keptCodes[] = {"moov", "xtra"};
    const char* countedCodes[] = {"xcnt"};
    const SBaseMediaBoxPath keptPath{keptCodes, 2, 0};
    const SBaseMediaBoxPath countedPath{countedCodes, 1, 0};
    const std::vector<uint8_t> stored = Box("xtra", "stored!!");
    const std::vector<uint8_t> changed = Box("xtra", "changed!");
    // A 4-byte zero payload makes a 12-byte box, exactly the size NumberTheBox needs to write its
    // counter.
    std::vector<uint8_t> counted = Box("xcnt", std::string(4, '\0'));
    const std::vector<uint8_t> added = Box("xnew", "param 9!");
    // Id 70 places "xtra" inside the movie box at close, for new files and for reopened ones.
    ASSERT_EQ(0u, boxes.Add(BoxConfiguration(70, BOX_ID_MOOV, BOX_POSITION_CLOSE,
                                             CUSTOM_BOX_CONTENT_NEW_FILES | CUSTOM_BOX_CONTENT_REOPENED, stored,
                                             keptPath)));
    // Id 71 places "xcnt" at the file start. The reopened-update flag, together with the callback,
    // has the box rewritten in place when the reopened file closes.
    CCustomBoxConfiguration counter =
        BoxConfiguration(71, BOX_ID_FILE_START, BOX_POSITION_OPEN,
                         CUSTOM_BOX_CONTENT_NEW_FILES | CUSTOM_BOX_CONTENT_REOPENED_UPDATE, counted, countedPath);
    counter.updateCallback = &NumberTheBox;
    ASSERT_EQ(0u, boxes.Add(counter));
    g_closes = 0;

    const std::string path = m_dir.Path() + "/boxes.mp4";
    CRecording recording(false, 0);
    const std::vector<SPacket> packets = recording.ClipPackets();
    // More than 20 packets, so the first session writes packets 0..9 and the reopened session
    // still has at least 11 to write.
    ASSERT_GT(packets.size(), 20u);
    ASSERT_EQ(0u, recording.Open(path));
    ASSERT_EQ(0u, recording.Start(false));  // the library's file-type box
    for (size_t i = 0; i < 10; ++i) ASSERT_EQ(0u, recording.Write(packets[i]));
    ASSERT_EQ(0u, recording.Close());
    // One close so far, so the callback ran exactly once and stamped 1 into the counter box.
    ASSERT_EQ(1u, g_closes);
    const std::vector<uint8_t> first = FileBytes(path);
    ASSERT_EQ(stored, FindBox(first, "moov/xtra"));
    const size_t counterAt = 20;  // right after the 20-byte 'ftyp'
    ASSERT_EQ(Box("xcnt", std::string("\0\0\0\1", 4)), std::vector<uint8_t>(first.begin() + counterAt,
                                                                         first.begin() + counterAt + 12));

    // The configuration changes its bytes; the reopened file keeps its own.
    ASSERT_EQ(0u, boxes.Remove(70));
    // Id 70 now carries "changed!". The reopened file must still show "stored!!", which proves the
    // kept box is read back from the stored movie box.
    ASSERT_EQ(0u, boxes.Add(BoxConfiguration(70, BOX_ID_MOOV, BOX_POSITION_CLOSE,
                                             CUSTOM_BOX_CONTENT_NEW_FILES | CUSTOM_BOX_CONTENT_REOPENED, changed,
                                             keptPath)));
    // Id 72 is never registered. It reaches the writer only as parameter 9 of the reopening, and
    // applies to reopened content alone.
    const CCustomBoxConfiguration parameter =
        BoxConfiguration(72, BOX_ID_MOOV, BOX_POSITION_CLOSE, CUSTOM_BOX_CONTENT_REOPENED, added, keptPath);
    CMMFApi& api = *MMFApiGetInstance();
    CStreamsInfo* streams = api.CreateStreamsInfo();
    CParamsContainer* params = api.CreateParamsContainer();
    ASSERT_TRUE(streams != nullptr && params != nullptr);
    params->Add(9, reinterpret_cast<uintptr_t>(&parameter));
    CMMFFileAccessObject* object = nullptr;
    // Opens the existing file to continue it; packets 10 onward follow below.
    ASSERT_EQ(0u, api.OpenFile(path.c_str(), 3, streams, params, &object));
    auto* writer = static_cast<CBaseMediaWriterInterfaceObject*>(object);
    // The pair is {time scale, stream index}, here 1000 for stream 0, as the seed writer below
    // sets it per stream.
    const uint32_t scale[2] = {1000, 0};
    ASSERT_EQ(0u, writer->SetParameter(PARAM_PACKET_TIME_SCALE, reinterpret_cast<uintptr_t>(scale)));
    for (size_t i = 10; i < packets.size(); ++i) EXPECT_EQ(0u, WritePacket(*writer, packets[i])) << i;
    EXPECT_EQ(0u, writer->Close(0));
    MMF_DELETE(object);
    streams->Release();
    params->Release();
    // The second close ran the callback once more.
    EXPECT_EQ(2u, g_closes);

    const std::vector<uint8_t> file = FileBytes(path);
    EXPECT_EQ(stored, FindBox(file, "moov/xtra"));
    // Index 1 asks for a second "moov/xtra". Finding none shows the stored box and the
    // configuration did not both add one.
    EXPECT_TRUE(FindBox(file, "moov/xtra", 1).empty());  // once
    EXPECT_EQ(added, FindBox(file, "moov/xnew"));
    ASSERT_GE(file.size(), counterAt + 12);
    // Same offset 20 as before, now holding 2: the box was overwritten in place and not appended.
    EXPECT_EQ(Box("xcnt", std::string("\0\0\0\2", 4)),
              std::vector<uint8_t>(file.begin() + counterAt, file.begin() + counterAt + 12));
    // With stderr merged by Shell, ffprobe at error level prints nothing for a file it reads
    // without complaint.
    EXPECT_EQ("", Shell("ffprobe -v error '" + path + "'"));
    // Every packet from both sessions must be counted in stream 0.
    EXPECT_EQ(std::to_string(packets.size()) + "\n",
              Shell("ffprobe -v error -select_streams 0 -count_packets -show_entries stream=nb_read_packets "
                    "-of csv=p=0 '" + path + "'"));
    // Unregisters the library-wide boxes so files written by other tests do not get them.
    boxes.Remove(70);
    boxes.Remove(71);
}

// Writes the seeds of fuzz/iso_reopen into $TAVO_REOPEN_SEEDS (run by
// tests/Library/ContainerLibs/MMF/make_iso_reopen_seeds.sh): our writer's
// H.264 + AAC, JPEG + PCM and text-track files.
TEST_F(ReopenNativeOnlyTest, DISABLED_WriteFuzzSeeds)
{
    // The test is disabled, so gtest runs it only when disabled tests are requested, as the seed
    // script does. It needs the output directory in this variable.
    const char* out = getenv("TAVO_REOPEN_SEEDS");
    ASSERT_NE(nullptr, out);
    const std::string dir = out;
    WriteClipInTwo(dir + "/h264_aac.mp4", true, ~size_t{0});

    // Renders two 64x48 test-pattern frames to f1.jpg and f2.jpg in the temporary directory. The
    // output is not checked here; an empty file read below catches a failure.
    Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=10 -frames:v 2 -q:v 20 -c:v mjpeg -f image2 '" +
          m_dir.Path() + "/f%d.jpg'");
    std::vector<std::vector<uint8_t>> jpegs;
    for (int i = 1; i <= 2; ++i)
    {
        const std::string bytes = ReadFile(m_dir.Path() + "/f" + std::to_string(i) + ".jpg");
        ASSERT_FALSE(bytes.empty());
        jpegs.emplace_back(bytes.begin(), bytes.end());
    }
    CMMFApi& api = *MMFApiGetInstance();
    // The first pass writes JPEG video with PCM audio, the second JPEG video with a text track.
    for (bool text : {false, true})
    {
        CStreamsInfo* streams = api.CreateStreamsInfo();
        SVideoStreamInfo v;
        v.CreateBuffers();
        v.streamType = MMF_LIB_STREAM_TYPE_VIDEO;
        v.codec = MMF_CODEC_VIDEO;
        v.width = 64;
        v.height = 48;
        ASSERT_EQ(0u, streams->AddStream(v));
        SAudioStreamInfo a;
        a.CreateBuffers();
        a.streamType = MMF_LIB_STREAM_TYPE_AUDIO;
        a.codec = MMF_CODEC_PCM_S16LE;
        a.sampleRate = 8000;
        a.channels = 1;
        a.sampleSize = 16;
        // The text file gets no audio stream. Its second stream is the text track added after the
        // header, so index 1 is text there.
        if (!text)
        {
            ASSERT_EQ(0u, streams->AddStream(a));
        }
        CMMFFileAccessObject* object = nullptr;
        const std::string path = dir + (text ? "/jpeg_text.mov" : "/jpeg_pcm.mov");
        ASSERT_EQ(0u, api.OpenFile(path.c_str(), 2, streams, nullptr, &object));
        auto* writer = static_cast<CBaseMediaWriterInterfaceObject*>(object);
        ASSERT_EQ(0u, writer->WriteHeader());
        if (text)
        {
            ASSERT_EQ(0u, writer->AddTextStream());
        }
        // Sets a 1000 time scale for streams 0 and 1; the result is not checked.
        for (uint32_t s = 0; s < 2; ++s)
        {
            const uint32_t scale[2] = {1000, s};
            writer->SetParameter(PARAM_PACKET_TIME_SCALE, reinterpret_cast<uintptr_t>(scale));
        }
        // The text sample is a 16-bit big-endian length, 2, followed by "hi". The PCM packet is
        // 320 bytes, which is 160 mono 16-bit samples, i.e. 20 ms at 8000 Hz.
        std::vector<uint8_t> second = text ? std::vector<uint8_t>{0, 2, 'h', 'i'} : std::vector<uint8_t>(320, 0x11);
        for (uint32_t i = 0; i < 2; ++i)
        {
            for (uint32_t s = 0; s < 2; ++s)
            {
                std::vector<uint8_t>& bytes = s == 0 ? jpegs[i] : second;
                MMF::SMediaPacketInfo in{};
                in.streamIndex = s;
                // Times are in the 1000 scale set above, so the two packets of each stream sit 100
                // ms apart.
                in.dts = in.pts = i * 100;
                in.dataWords[PACKET_WORD_FLAGS] = MMF_PACKET_FLAG_KEY_FRAME;
                in.dataWords[PACKET_WORD_SIZE] = static_cast<uint32_t>(bytes.size());
                in.data = bytes.data();
                ASSERT_EQ(0u, writer->WritePacket(&in));
            }
        }
        ASSERT_EQ(0u, writer->Close(0));
        MMF_DELETE(object);
        streams->Release();
    }
}

} // namespace
