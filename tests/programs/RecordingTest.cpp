// End to end: record-mp4 records a live RTMP stream (Debian's ffmpeg
// publishing H.264 and AAC, also with B-frames, or AAC alone) into MP4 files
// under recRootPath, split at key frames, that ffprobe and ffmpeg read
// without a word; the host hears of each file in order; a CLI stop loses
// nothing, a kill at most the file being written, and a full disk fails only
// the file that hit it. Each test runs the real daemon in a temporary
// directory of its own with its own configuration and free ports.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "DaemonFixture.h"
#include "PrivateNamespace.h"

namespace {

using namespace daemon_test;

struct SReport {
    std::string what;  // onFileCreated or onFileStored
    std::string fd;
    std::string path;
    long long start = 0;
    long long duration = 0;
};

class RecordingTest : public CDaemonFixture {
protected:
    RecordingTest() : CDaemonFixture("tavo_rec") {}

    void SetUp() override
    {
        CDaemonFixture::SetUp();
        setenv("TAVO_HOST_LOG", (m_dir + "/host.log").c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("TAVO_HOST_LOG");
        CDaemonFixture::TearDown();
    }

    std::string Url(const std::string& stream) const
    {
        return "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/" + stream;
    }
    // A publisher of H.264 (a key frame a second; with bframes, two B-frames
    // between references) and AAC, or of AAC alone.
    pid_t Publish(const std::string& stream, bool video, bool bframes = false)
    {
        // -re paces the first input: the video, or the sound alone.
        const std::string inputs =
            video ? "-re -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine " : "-re -f lavfi -i sine ";
        const std::string videoPart =
            !video ? "" : bframes ? "-c:v libx264 -pix_fmt yuv420p -preset veryfast -bf 2 -g 25 "
                                  : "-c:v libx264 -pix_fmt yuv420p -preset ultrafast -tune zerolatency -g 25 ";
        return SpawnShell("exec ffmpeg -hide_banner -nostdin " + inputs + videoPart + "-c:a aac -f flv " + Url(stream),
                          stream + "-publisher.out");
    }
    // Publishes stream and, once its media is in, starts recording it with
    // the split given; publisher and fd are set as far as it got.
    void PublishAndRecord(const std::string& stream, bool video, const std::string& splitMs, pid_t& publisher,
                          std::string& fd)
    {
        publisher = Publish(stream, video);
        fd = WaitPublished(stream, video);
        ASSERT_FALSE(fd.empty());
        EXPECT_EQ("Started recording from fd " + fd + "\r\n", Run({"record-mp4", fd, splitMs}).out);
    }
    // The source's descriptor from the host's onPublish line, once its
    // media is in (the stream table needs the codec configurations).
    std::string WaitPublished(const std::string& stream, bool video)
    {
        std::string fd;
        std::regex line("onPublish fd:(\\d+) app:live stream:" + stream + "\n");
        EXPECT_TRUE(WaitUntil(60000, [&] {
            std::smatch m;
            const std::string log = ReadText(m_dir + "/host.log");
            if (!std::regex_search(log, m, line))
                return false;
            fd = m[1].str();
            return true;
        })) << "the host's onPublish line of " << stream;
        if (video) {
            const std::string probe = ProbeWhenPublished(Url(stream));
            EXPECT_NE(std::string::npos, probe.find("h264")) << probe;
        } else {
            std::string probe;
            EXPECT_TRUE(WaitUntil(180000, [&] {
                probe = Shell("timeout 120 ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " +
                              Url(stream) + " 2>&1");
                return probe == "aac\n";
            })) << "ffprobe finding AAC alone at " << Url(stream) << ": " << probe;
        }
        return fd;
    }
    // The file reports of the recording of fd (every one without fd).
    std::vector<SReport> Reports(const std::string& fd = "")
    {
        std::vector<SReport> reports;
        const std::string log = ReadText(m_dir + "/host.log");
        const std::regex line("(onFileCreated|onFileStored) fd:(\\d+) path:(\\S+)(?: (-?\\d+) (-?\\d+))?\n");
        for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
            SReport r;
            r.what = (*it)[1].str();
            r.fd = (*it)[2].str();
            r.path = (*it)[3].str();
            if ((*it)[4].matched) {
                r.start = std::stoll((*it)[4].str());
                r.duration = std::stoll((*it)[5].str());
            }
            if (fd.empty() || r.fd == fd)
                reports.push_back(r);
        }
        return reports;
    }
    size_t Stored(const std::string& fd = "")
    {
        size_t n = 0;
        for (const SReport& r : Reports(fd))
            n += r.what == "onFileStored";
        return n;
    }
    // The reports alternate created/stored for one fd and one path each;
    // the stored files in order.
    std::vector<SReport> StoredFiles(const std::string& fd)
    {
        std::vector<SReport> stored;
        const std::vector<SReport> reports = Reports(fd);
        EXPECT_EQ(0u, reports.size() % 2);
        const std::regex name(m_dir + "/VOD/Records/[a-z]+\\d{13}\\.mp4");
        for (size_t i = 0; i + 1 < reports.size(); i += 2) {
            EXPECT_EQ("onFileCreated", reports[i].what);
            EXPECT_EQ("onFileStored", reports[i + 1].what);
            EXPECT_EQ(reports[i].path, reports[i + 1].path);
            EXPECT_EQ(fd, reports[i].fd);
            EXPECT_EQ(fd, reports[i + 1].fd);
            EXPECT_TRUE(std::regex_match(reports[i].path, name)) << reports[i].path;
            stored.push_back(reports[i + 1]);
        }
        return stored;
    }
    // ffprobe and ffmpeg read the whole file without a word.
    void ExpectReadable(const std::string& path)
    {
        EXPECT_EQ("", Shell("ffprobe -v error " + path + " 2>&1")) << path;
        EXPECT_EQ("ok\n", Shell("ffmpeg -nostdin -v error -xerror -i " + path + " -f null - 2>&1 && echo ok")) << path;
    }
    double Duration(const std::string& path)
    {
        return atof(Shell("ffprobe -v error -show_entries format=duration -of csv=p=0 " + path).c_str());
    }
    std::string Codecs(const std::string& path)
    {
        return Shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + path + " | tr '\\n' ' '");
    }
    // The file type box: its size and brands.
    std::string Ftyp(const std::string& path)
    {
        const std::string bytes = ReadText(path).substr(0, 28);
        if (bytes.size() < 20 || bytes.compare(4, 4, "ftyp") != 0)
            return "";
        const size_t size = static_cast<unsigned char>(bytes[3]);
        return std::to_string(size) + " " + bytes.substr(8, 4) + " " + bytes.substr(16, size - 16);
    }
    // The video pictures the file holds.
    int Pictures(const std::string& path)
    {
        return atoi(Shell("ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets "
                          "-of csv=p=0 " + path).c_str());
    }
    // The files of one recording that was stopped (or closed) while it ran:
    // every one before the last is whole and lasts the split length or more;
    // the last one ends wherever the stop fell. A stop just after a split
    // leaves that file with the split's key frame alone, which has no
    // duration: it is still finished, reported with its start, and reads.
    void ExpectFilesOfAStoppedRecording(const std::vector<SReport>& files, long long splitMs)
    {
        for (size_t i = 0; i < files.size(); ++i) {
            const SReport& f = files[i];
            SCOPED_TRACE(f.path);
            ExpectReadable(f.path);
            if (i + 1 < files.size()) {
                EXPECT_GE(f.duration, splitMs);
            } else if (f.duration == 0) {
                EXPECT_GT(f.start, 0) << "a file that was not finished";
                EXPECT_LE(Pictures(f.path), 1);
            }
        }
    }
    // The recording files of fd in a list-files answer.
    static std::vector<std::string> ListedRecords(const std::string& listing, const std::string& fd)
    {
        std::vector<std::string> paths;
        const std::regex row("\\|\\s*" + fd + "\\|\\s*record\\|\\s*(\\S+)\\|");
        for (auto it = std::sregex_iterator(listing.begin(), listing.end(), row); it != std::sregex_iterator(); ++it)
            paths.push_back((*it)[1].str());
        return paths;
    }
    // The first video packet: "dts,flags".
    std::string FirstVideoPacket(const std::string& path)
    {
        return Shell("ffprobe -v error -select_streams v -show_entries packet=dts_time,flags -of csv=p=0 "
                     "-read_intervals %+#1 " + path + " | head -1");
    }
};

// record-mp4 with a 4 s split over about 14 s, then file-close: three files
// of the split length (a GOP more at most) and the rest, each beginning
// with a key frame at 0, all readable, reported in order; the listings and
// the refusals of the CLI.
TEST_F(RecordingTest, RecordMp4SplitsAtKeyFramesNativeOnly)
{
    WriteConfig();
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    for (const bool bframes : {false, true}) {
        SCOPED_TRACE(bframes ? "B-frames" : "no B-frames");
        const std::string stream = bframes ? "camb" : "cam";
        const pid_t publisher = Publish(stream, true, bframes);
        const std::string fd = WaitPublished(stream, true);
        ASSERT_FALSE(fd.empty());

        EXPECT_EQ("Started recording from fd " + fd + "\r\n", Run({"record-mp4", fd, "4000"}).out);
        EXPECT_EQ("Can't start. Already recording\r\n", Run({"record-mp4", fd, "4000"}).out);
        EXPECT_EQ("Can't start recording\r\n", Run({"record-mp4", "987654"}).out);
        // A split reports the stored file and the new one one after the
        // other: wait for the new one's report, which names the open file.
        std::vector<SReport> before;
        ASSERT_TRUE(WaitUntil(120000, [&] {
            before = Reports(fd);
            const size_t stored = std::count_if(before.begin(), before.end(),
                                                [](const SReport& r) { return r.what == "onFileStored"; });
            return stored >= 3 && before.back().what == "onFileCreated";
        })) << "three stored files and the next one's creation";
        // list-files names the open file: the one just created, or, when
        // the next split came while the client asked, one created after it.
        // No file stored before the ask can be named.
        const std::string listing = Ask({"list-files"}).out;
        const std::vector<std::string> listed = ListedRecords(listing, fd);
        ASSERT_EQ(1u, listed.size()) << listing;
        std::vector<SReport> after;
        size_t created = 0;
        ASSERT_TRUE(WaitUntil(60000, [&] {
            after = Reports(fd);
            for (created = 0; created < after.size(); created++)
                if (after[created].what == "onFileCreated" && after[created].path == listed[0])
                    return true;
            return false;
        })) << "the creation of the listed " << listed[0];
        EXPECT_GE(created, before.size() - 1) << listed[0] << " was created before " << before.back().path;
        EXPECT_EQ("Closing file for client with fd " + fd + "\r\n", Run({"file-close", fd}).out);
        ASSERT_TRUE(WaitUntil(60000, [&] { return Stored(fd) >= 4 && Reports(fd).size() % 2 == 0; }))
            << "the closed file's report";
        EXPECT_EQ("No files found\r\n", Ask({"list-files"}).out);

        const std::vector<SReport> files = StoredFiles(fd);
        ASSERT_GE(files.size(), 4u);
        long long reported = 0;
        double probed = 0;
        for (size_t i = 0; i < files.size(); ++i) {
            const SReport& f = files[i];
            SCOPED_TRACE(f.path);
            ExpectReadable(f.path);
            EXPECT_EQ("h264 aac ", Codecs(f.path));
            EXPECT_EQ("28 isom isomavc1mp41", Ftyp(f.path));
            EXPECT_EQ("0.000000,K_", FirstVideoPacket(f.path).substr(0, 11));
            const double seconds = Duration(f.path);
            if (i + 1 < files.size()) {
                EXPECT_GE(f.duration, 4000);
                EXPECT_LE(f.duration, 5100);
                EXPECT_GE(seconds, 3.9);
                EXPECT_LE(seconds, 5.2);
            }
            reported += f.duration;
            probed += seconds;
        }
        // What the host was told is what the files hold, within a GOP.
        EXPECT_NEAR(reported / 1000.0, probed, 1.0);
        kill(publisher, SIGINT);
        Wait(publisher, stream + "-publisher.out", 60000);
    }
    StopDaemon();
    ExpectCleanReport();
}

TEST_F(RecordingTest, AudioOnlySplitsByTimeNativeOnly)
{
    WriteConfig();
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    pid_t publisher = 0;
    std::string fd;
    ASSERT_NO_FATAL_FAILURE(PublishAndRecord("radio", false, "1500", publisher, fd));
    ASSERT_TRUE(WaitUntil(60000, [&] { return Stored() >= 2; }));
    EXPECT_EQ("Closing file for client with fd " + fd + "\r\n", Run({"file-close", fd}).out);
    ASSERT_TRUE(WaitUntil(60000, [&] { return Stored() >= 3 && Reports().size() % 2 == 0; }))
        << "the closed file's report";
    const std::vector<SReport> files = StoredFiles(fd);
    ASSERT_GE(files.size(), 3u);
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].path);
        ExpectReadable(files[i].path);
        EXPECT_EQ("aac\n", Shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + files[i].path));
        EXPECT_EQ("24 isom isommp41", Ftyp(files[i].path));
        if (i + 1 < files.size()) {
            EXPECT_GE(files[i].duration, 1500);
            EXPECT_LE(files[i].duration, 1600);
        }
    }
    kill(publisher, SIGINT);
    Wait(publisher, "radio-publisher.out", 60000);
    StopDaemon();
    ExpectCleanReport();
}

// The daemon stopped from the CLI while it records: the open file is
// finished and reported, and every file reads.
TEST_F(RecordingTest, CliStopFinishesTheOpenFileNativeOnly)
{
    WriteConfig();
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    pid_t publisher = 0;
    std::string fd;
    ASSERT_NO_FATAL_FAILURE(PublishAndRecord("cam", true, "2000", publisher, fd));
    ASSERT_TRUE(WaitUntil(60000, [&] { return Stored() >= 1; }));
    StopDaemon();
    const std::vector<SReport> files = StoredFiles(fd);
    ASSERT_GE(files.size(), 2u);
    ExpectFilesOfAStoppedRecording(files, 2000);
    kill(publisher, SIGINT);
    Wait(publisher, "cam-publisher.out", 60000);
    ExpectCleanReport();
}

// kill -9: the movie box is written only when a file closes, so the files
// stored before the kill read and only the one open at the kill does not.
TEST_F(RecordingTest, KillLosesAtMostTheOpenFileNativeOnly)
{
    WriteConfig();
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    pid_t publisher = 0;
    std::string fd;
    ASSERT_NO_FATAL_FAILURE(PublishAndRecord("cam", true, "2000", publisher, fd));
    ASSERT_TRUE(WaitUntil(60000, [&] { return Stored() >= 2; }));
    const pid_t daemon = OurDaemon();
    ASSERT_NE(0, daemon);
    kill(daemon, SIGKILL);
    ASSERT_TRUE(WaitGone(daemon, 60000)) << "the daemon's end";
    const std::vector<SReport> reports = Reports();
    ASSERT_FALSE(reports.empty());
    size_t stored = 0;
    for (const SReport& r : reports) {
        if (r.what != "onFileStored")
            continue;
        SCOPED_TRACE(r.path);
        ExpectReadable(r.path);
        stored++;
    }
    EXPECT_GE(stored, 2u);
    if (reports.back().what == "onFileCreated") {
        EXPECT_NE("", Shell("ffprobe -v error " + reports.back().path + " 2>&1"));
    }
    kill(publisher, SIGINT);
    Wait(publisher, "cam-publisher.out", 60000);
}

// A full disk (the daemon's files limited in size, SIGXFSZ ignored): the
// files of a first, short-split recording stay intact; the long file of a
// second recording hits the limit, and nothing leaks. The refused write is
// taken back, so whether that file's movie box still fits under the limit
// depends on where the limit fell: either it could not be finished and is
// reported with no start and no duration, with the error line, or it was
// finished and reads without a word; never a failed file reported stored.
TEST_F(RecordingTest, FullDiskFailsOnlyTheFileThatHitItNativeOnly)
{
    WriteConfig();
    const SRun start = RunShell("trap '' XFSZ; ulimit -f 400; exec \"$TAVO\" start", 60000);
    ASSERT_NE(std::string::npos, start.out.find("started successfully")) << start.out;
    ASSERT_NE(0, OurDaemon());
    pid_t publisher = 0;
    std::string fd;
    ASSERT_NO_FATAL_FAILURE(PublishAndRecord("cam", true, "1000", publisher, fd));
    ASSERT_TRUE(WaitUntil(60000, [&] { return Stored() >= 2; }));
    EXPECT_EQ("Closing file for client with fd " + fd + "\r\n", Run({"file-close", fd}).out);
    ASSERT_TRUE(WaitUntil(60000, [&] { return Reports().size() % 2 == 0 && Run({"list-files"}).out == "No files found\r\n"; }));
    const size_t first = Reports().size() / 2;

    EXPECT_EQ("Started recording from fd " + fd + "\r\n", Run({"record-mp4", fd, "600000"}).out);
    ASSERT_TRUE(LogHas("error.log", "fd: " + fd + " Error writing chunk to MP4", 60000));
    EXPECT_EQ("Closing file for client with fd " + fd + "\r\n", Run({"file-close", fd}).out);
    ASSERT_TRUE(WaitUntil(60000, [&] { return Reports().size() == 2 * first + 2; }));
    const std::vector<SReport> files = StoredFiles(fd);
    ASSERT_EQ(first + 1, files.size());
    ExpectFilesOfAStoppedRecording(std::vector<SReport>(files.begin(), files.begin() + first), 1000);
    const SReport& last = files.back();
    if (last.duration == 0) {
        EXPECT_EQ(0, last.start);
        EXPECT_TRUE(LogHas("error.log", "Error writing file for fd:" + fd));
    } else {
        EXPECT_FALSE(LogHas("error.log", "Error writing file for fd:" + fd, 0));
        EXPECT_EQ("", Shell("ffprobe -v error " + last.path + " 2>&1")) << last.path;
    }
    kill(publisher, SIGINT);
    Wait(publisher, "cam-publisher.out", 60000);
    StopDaemon();
    ExpectCleanReport();
}

// A disk that fills up (a 2 MB file system under the recording directory):
// the file that fills it is reported with no start and no duration, the next
// file cannot be opened, and the recording ends there on its own. The host
// hears that end (the file that could not be opened, reported with 0 and 0)
// and no file is left that the host was not told of, nor an empty one.
TEST_F(RecordingTest, AFullDiskEndsTheRecordingAndTellsTheHostNativeOnly)
{
    if (!InPrivateNamespace())
        GTEST_SKIP() << "needs a mount namespace of its own for the small file system";
    const std::string records = m_dir + "/VOD/Records";
    ASSERT_EQ(0, mount("tmpfs", records.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m,mode=0755"))
        << strerror(errno);
    struct SUnmount {
        std::string path;
        ~SUnmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{records};
    WriteConfig();
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    pid_t publisher = 0;
    std::string fd;
    ASSERT_NO_FATAL_FAILURE(PublishAndRecord("cam", true, "1000", publisher, fd));
    // Nobody closes it: the recording ends when a file cannot be opened.
    const std::regex failed("Failed to open file (\\S+) for recording");
    std::smatch m;
    std::string errors;
    ASSERT_TRUE(WaitUntil(120000, [&] {
        errors = ReadText(m_dir + "/logs/error.log");
        return std::regex_search(errors, m, failed) && Run({"list-files"}).out == "No files found\r\n";
    })) << errors;
    const std::string lost = m[1].str();
    ASSERT_TRUE(WaitUntil(60000, [&] {
        const std::vector<SReport> reports = Reports(fd);
        return !reports.empty() && reports.back().path == lost;
    })) << "the host did not hear of " << lost << "\n" << ReadText(m_dir + "/host.log");
    const std::vector<SReport> reports = Reports(fd);
    EXPECT_EQ("onFileStored", reports.back().what);
    EXPECT_EQ(0, reports.back().start);
    EXPECT_EQ(0, reports.back().duration);
    EXPECT_NE(std::string::npos, errors.find("Error writing file for fd:" + fd)) << errors;
    // Every file on the disk was reported, and none is empty.
    std::vector<std::string> reported;
    for (const SReport& r : reports)
        reported.push_back(r.path);
    const std::string listing = Shell("find " + records + " -type f -printf '%p %s\\n'");
    std::istringstream lines(listing);
    std::string path;
    long long size = 0;
    size_t files = 0;
    while (lines >> path >> size) {
        files++;
        EXPECT_GT(size, 0) << path;
        EXPECT_NE(reported.end(), std::find(reported.begin(), reported.end(), path)) << path << " was never reported";
    }
    EXPECT_GE(files, 1u) << listing;
    kill(publisher, SIGINT);
    Wait(publisher, "cam-publisher.out", 60000);
    StopDaemon();
    ExpectCleanReport();
}

}  // namespace
