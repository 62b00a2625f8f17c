// The writer interface object over the standard composer, on files in a
// temporary directory: the reserve rules, the answers of the operations a
// file writer does not offer, closing, the file handle and a failed open.

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/RecordingTestSupport.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace MMFTest;
using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;

namespace {

class StandardComposerTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_library.Started()); }

    // Size of the movie box of the clip written with a large reserve.
    uint64_t MovieSize()
    {
        // A 65536-byte reserve is large enough for the movie box to fit. The returned size
        // includes the box header, and it sets the reserves used in the tests that follow.
        const std::string path = m_dir.File("probe.mp4");
        CRecording recording(true, 65536);
        EXPECT_EQ(0u, recording.Open(path));
        EXPECT_EQ(0u, recording.Start());
        recording.WriteClip();
        EXPECT_EQ(0u, recording.Close());
        return FindBox(FileBytes(path), "moov").size();
    }

    CLibraryFixture m_library;
    CTempDir m_dir;
};

TEST_F(StandardComposerTest, ReserveBelow129IsRefusedAndLeavesNoFile)
{
    const std::string path = m_dir.File("r.mp4");
    // Both 128 and 0xFFFFFFF8 are refused with code 65, and neither leaves a file behind.
    for (uint32_t reserve : {128u, 0xFFFFFFF8u})
    {
        CRecording recording(false, reserve);
        EXPECT_EQ(65u, recording.Open(path)) << reserve;
        EXPECT_FALSE(FileExists(path));
    }

    CRecording accepted(false, 129);
    ASSERT_EQ(0u, accepted.Open(path));
    ASSERT_EQ(0u, accepted.Start());
    ASSERT_EQ(0u, accepted.Close(CLOSE_NO_FINALIZE));
    const std::vector<uint8_t> file = FileBytes(path);
    // 129 is the smallest reserve accepted. The free box is the reserve plus its 8-byte header
    // (137). With no samples and no finalizing, the media data box is empty.
    EXPECT_EQ((std::vector<std::string>{"ftyp 24", "free 137", "wide 8", "mdat 0"}), TopLevelBoxes(file));
}

TEST_F(StandardComposerTest, MovieOfExactlyTheReserveGoesInPlaceOneByteMoreToTheEnd)
{
    const uint64_t movie = MovieSize();
    ASSERT_GT(movie, 129u);
    const std::string fits = m_dir.File("fits.mp4");
    {
        // A reserve equal to the movie size puts the movie box in place and leaves exactly an
        // empty 8-byte free box. This is because the reserved area is reserve + 8 bytes, as the
        // free box sizes in this test show.
        CRecording recording(true, static_cast<uint32_t>(movie));
        ASSERT_EQ(0u, recording.Open(fits));
        ASSERT_EQ(0u, recording.Start());
        recording.WriteClip();
        ASSERT_EQ(0u, recording.Close());
    }
    const std::vector<uint8_t> file = FileBytes(fits);
    const std::vector<std::string> boxes = TopLevelBoxes(file);
    ASSERT_EQ(5u, boxes.size());
    EXPECT_EQ("moov " + std::to_string(movie), boxes[1]);
    EXPECT_EQ("free 8", boxes[2]);

    // One byte short: the movie box goes after the media data, the reserve
    // stays, and the error log says so.
    ::testing::FLAGS_gtest_death_test_style = "fast";
    const std::string log = m_dir.File("error.log");
    const std::string shortPath = m_dir.File("short.mp4");
    const uint32_t reserve = static_cast<uint32_t>(movie - 1);
    EXPECT_EXIT(
        {
            OpenErrorLog(log);
            CRecording recording(true, reserve);
            recording.Open(shortPath);
            recording.Start();
            recording.WriteClip();
            recording.Close();
            MMFStrongAssertFailed("end", 1);  // flushes the log
        },
        ::testing::ExitedWithCode(1), "");
    // The line must match the log text character for character, including its spelling.
    const std::string expectedLine =
        "MOOV atom has been written to the end of file cause not enough space is reserved for the atom in the "
        "begining of the file, reserved space: " +
        std::to_string(reserve) + " bytes, actual MOOV atom size: " + std::to_string(movie) + " bytes, file: \"" +
        shortPath + "\"";
    EXPECT_NE(std::string::npos, ReadFile(log).find(expectedLine)) << ReadFile(log);
    const std::vector<std::string> shortBoxes = TopLevelBoxes(FileBytes(shortPath));
    ASSERT_EQ(5u, shortBoxes.size());
    // The unused reserve stays as a free box of reserve + 8 bytes, and the movie box comes last.
    EXPECT_EQ("free " + std::to_string(reserve + 8), shortBoxes[1]);
    EXPECT_EQ("moov " + std::to_string(movie), shortBoxes[4]);
}

TEST_F(StandardComposerTest, AnswersOfTheFileWriter)
{
    const std::string path = m_dir.File("a.mp4");
    CRecording recording(true, 0);
    ASSERT_EQ(0u, recording.Open(path));
    CBaseMediaWriterInterfaceObject& w = *recording.m_writer;
    EXPECT_TRUE(w.IsKindOf(6) && w.IsKindOf(2) && w.IsKindOf(1) && w.IsKindOf(0));
    EXPECT_FALSE(w.IsKindOf(3));
    EXPECT_EQ(200u, w.SetParameter(3, 0));
    EXPECT_EQ(200u, w.SetParameter(9, 0));
    uint8_t bytes = 0;
    const std::vector<uint8_t> one(1, 0);
    EXPECT_EQ(50u, recording.Write(SPacket{0, 0, 0, true, &one, 1}));  // nothing before the header
    ASSERT_EQ(0u, recording.Start());
    EXPECT_EQ(50u, w.SetParameter(1, reinterpret_cast<uintptr_t>(&bytes)));  // the file start is written
    // Stream 2 does not exist yet, hence code 9. AddTextStream creates it further down.
    EXPECT_EQ(9u, recording.Write(SPacket{2, 0, 0, true, &one, 1}));
    uint64_t count = 7;
    // The count was set to 7 beforehand. Expecting 0 afterwards shows the failing call still
    // clears it.
    EXPECT_EQ(9u, w.GetSampleCount(2, &count));
    EXPECT_EQ(0u, count);
    uint32_t block = 0;
    EXPECT_EQ(50u, w.FlushTrackData());
    EXPECT_EQ(50u, w.NewFragment());
    EXPECT_EQ(50u, w.GetInitializationData(&block));
    // Code 27 means no samples are available to delete or overwrite yet.
    EXPECT_EQ(27u, w.DeleteLastSamples(0, 1));  // no sample yet
    EXPECT_EQ(27u, w.OverwriteLastSamples(0, 1, 0));
    EXPECT_EQ(0u, w.AddTextStream());  // a third track, for text
    EXPECT_EQ(49u, w.ControlFsFile(5, nullptr));
    uint64_t caps = 0;
    EXPECT_EQ(0u, w.GetCaps(14, 0, &caps));  // the video stream's frame duration (rate 0/1)
    EXPECT_EQ(1u, caps);
    EXPECT_EQ(14u, w.GetCaps(13, 1, &caps));  // stream 1 is audio

    // Parameter 7 keeps {value, key} pairs, a later value replacing one.
    const uint32_t pairs[2][2] = {{5, 9}, {6, 9}};
    EXPECT_EQ(0u, w.SetParameter(7, reinterpret_cast<uintptr_t>(pairs[0])));
    EXPECT_EQ(5u, w.GetMappedValue(9));
    EXPECT_EQ(0u, w.SetParameter(7, reinterpret_cast<uintptr_t>(pairs[1])));
    EXPECT_EQ(6u, w.GetMappedValue(9));
    EXPECT_EQ(0xFFFFFFFFu, w.GetMappedValue(5));

    // The name: exactly its size with the zero, or refused with 30.
    std::vector<char> name(path.size() + 1, 'x');
    EXPECT_EQ(path.size() + 1, w.GetFileNameSize());
    // One byte short, with no room for the zero, so the call is refused.
    EXPECT_EQ(30u, w.GetFileName(name.data(), static_cast<uint32_t>(path.size())));
    EXPECT_EQ(0u, w.GetFileName(name.data(), static_cast<uint32_t>(name.size())));
    EXPECT_EQ(path, std::string(name.data()));

    // The handle let go and taken again; writing goes on.
    EXPECT_EQ(0u, w.ControlFsFile(FS_FILE_RELEASE_HANDLE, nullptr));
    // A second release answers 49 because the handle is already let go.
    EXPECT_EQ(49u, w.ControlFsFile(FS_FILE_RELEASE_HANDLE, nullptr));
    EXPECT_EQ(0u, w.ControlFsFile(FS_FILE_REOPEN, nullptr));
    for (uint32_t answer : recording.WriteClip()) EXPECT_EQ(0u, answer);
    ASSERT_EQ(0u, w.GetSampleCount(0, &count));
    EXPECT_EQ(recording.m_video.video.size(), count);
    EXPECT_EQ(0u, w.ControlFsFile(FS_FILE_RELEASE_HANDLE, nullptr));  // closing takes it again

    // Finish of a file writer closes the file and answers 50.
    EXPECT_EQ(50u, w.Finish(&block));
    const std::vector<std::string> boxes = TopLevelBoxes(FileBytes(path));
    ASSERT_EQ(4u, boxes.size());
    EXPECT_EQ("moov", boxes[3].substr(0, 4));
    EXPECT_EQ(50u, w.WriteHeader());
}

TEST_F(StandardComposerTest, CloseFlagsDeleteOrLeaveTheFileUnfinished)
{
    struct Case
    {
        uint32_t flags;
        bool exists;
        bool movie;
    } cases[] = {{0, true, true}, {CLOSE_DELETE_FILE, false, false}, {CLOSE_NO_FINALIZE, true, false},
                 {CLOSE_DELETE_FILE | CLOSE_NO_FINALIZE, false, false}};
    for (const Case& c : cases)
    {
        // Each flag combination writes its own file, so an earlier case's file cannot satisfy a
        // later case.
        const std::string path = m_dir.File(("c" + std::to_string(c.flags) + ".mp4").c_str());
        CRecording recording(true, 0);
        ASSERT_EQ(0u, recording.Open(path));
        ASSERT_EQ(0u, recording.Start());
        recording.WriteClip();
        EXPECT_EQ(0u, recording.Close(c.flags)) << c.flags;
        EXPECT_EQ(c.exists, FileExists(path)) << c.flags;
        if (!c.exists) continue;
        const std::vector<uint8_t> file = FileBytes(path);
        EXPECT_EQ(c.movie, !FindBox(file, "moov").empty()) << c.flags;
        // Unfinished, but every byte of the media data reached the disk.
        uint64_t media = 0;
        for (const SPacket& p : recording.ClipPackets()) media += p.size;
        EXPECT_GE(file.size(), 28 + 16 + media) << c.flags;
    }
}

TEST_F(StandardComposerTest, AFailedOpenLeavesNeitherFileNorMemory)
{
    const std::string path = m_dir.File("o.mp4");
    // Each run arms the hook just before Open. If an allocation was failed, the open must report
    // an error and leave no file. Otherwise the file is closed with delete, so the next run starts
    // with nothing on disk.
    const uint32_t walked = WalkAllocationFailures([&](CFailingAllocations& hook) {
        CRecording recording(true, 4096);
        hook.Arm();
        const uint32_t code = recording.Open(path);
        if (hook.Failed())
        {
            EXPECT_NE(0u, code);
            EXPECT_FALSE(FileExists(path));
        }
        else
        {
            EXPECT_EQ(0u, code);
            EXPECT_EQ(0u, recording.Close(CLOSE_DELETE_FILE));
        }
    });
    // The walk must cover more than ten runs.
    EXPECT_GT(walked, 10u);
    CRecording recording(false, 0);
    // A path in a directory that does not exist fails with code 300.
    EXPECT_EQ(300u, recording.Open(m_dir.File("missing/o.mp4")));
}

} // namespace
