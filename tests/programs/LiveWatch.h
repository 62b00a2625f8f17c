#pragma once
// What the daemon tests that follow a live stream read from its clients and
// from the host: lines of a client's output, the packets of a framemd5
// listing and the clip's pictures among them, whether times rise, how far a
// client's media came in each stretch of the wall clock, the clients the
// host saw play, the recording files the host was told of, the live
// timeline's re-base lines and the runs of picture sizes a player decoded;
// and an HTTP GET made in the test process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace daemon_test {

// The monotonic clock in ms (the clock of the lines the FLV publisher
// prints).
inline int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The status of an HTTP GET of path from the loopback port, 0 when no
// whole answer came within 30 s; its body in *body.
inline int HttpGet(int port, const std::string& path, std::string* body)
{
    body->clear();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        const int64_t deadline = NowMs() + 30000;
        char buffer[65536];
        for (;;) {
            pollfd readable{fd, POLLIN, 0};
            const int64_t left = deadline - NowMs();
            if (left <= 0 || poll(&readable, 1, static_cast<int>(left)) <= 0)
                break;
            const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
            if (got <= 0)
                break;
            answer.append(buffer, static_cast<size_t>(got));
            // Done once the whole body its length says is in: the daemon
            // need not have closed yet.
            const size_t head = answer.find("\r\n\r\n");
            if (head == std::string::npos)
                continue;
            std::string lower = answer.substr(0, head);
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            const size_t length = lower.find("\r\ncontent-length:");
            if (length != std::string::npos &&
                answer.size() - head - 4 >= std::strtoul(lower.c_str() + length + 17, nullptr, 10))
                break;
        }
    }
    close(fd);
    const size_t end = answer.find("\r\n\r\n");
    int status = 0;
    if (end == std::string::npos || sscanf(answer.c_str(), "HTTP/1.%*d %d", &status) != 1)
        return 0;
    std::string head = answer.substr(0, end);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::string rest = answer.substr(end + 4);
    if (head.find("transfer-encoding: chunked") != std::string::npos) {
        for (size_t at = 0;;) {
            const size_t line = rest.find("\r\n", at);
            const size_t size = line == std::string::npos ? 0 : std::strtoul(rest.c_str() + at, nullptr, 16);
            if (size == 0 || line + 2 + size > rest.size())
                return size == 0 && line != std::string::npos ? status : 0;
            body->append(rest, line + 2, size);
            at = line + 2 + size + 2;
        }
    }
    const size_t length = head.find("content-length:");
    if (length != std::string::npos && std::strtoul(head.c_str() + length + 15, nullptr, 10) != rest.size())
        return 0;
    *body = rest;
    return status;
}

// The lines of an output.
inline std::vector<std::string> PlainLines(const std::string& out)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A player's error lines but for the end of its input, which the
// publisher's leaving ends.
inline std::string Complaints(const std::string& errors)
{
    std::string kept;
    for (const std::string& line : PlainLines(errors))
        if (line.find("Input/output error") == std::string::npos)
            kept += line + "\n";
    return kept;
}

// ffprobe's listing of the decoded pictures' sizes of a URL or a file, a
// line each as it decodes them.
inline std::string FrameSizes(const std::string& input)
{
    return "stdbuf -oL ffprobe -v error -select_streams v -show_entries frame=width,height -of csv=p=0 " + input;
}

// A command that prints the answer to a DESCRIBE of /APP/STREAM on port,
// read up to the SDP's video format line.
inline std::string DescribeCommand(int port, const std::string& path)
{
    return "python3 -c \"import re,socket,sys\n"
           "c=socket.create_connection(('127.0.0.1'," + std::to_string(port) + "),30)\n"
           "c.sendall(b'DESCRIBE rtsp://127.0.0.1/" + path + " RTSP/1.0\\r\\nCSeq: 1\\r\\n"
           "Accept: application/sdp\\r\\n\\r\\n')\n"
           "data=b''\n"
           "while not re.search(rb'a=fmtp:96 [^\\r]*\\r\\n', data):\n"
           " more=c.recv(4096)\n"
           " if not more: break\n"
           " data+=more\n"
           "sys.stdout.write(data.decode('latin-1'))\"";
}

struct SPacket {
    int stream;
    int64_t dts;
    std::string hash;
};

// The packets of a framemd5 listing.
inline std::vector<SPacket> FramePackets(const std::vector<std::string>& lines)
{
    std::vector<SPacket> packets;
    for (const std::string& line : lines) {
        if (line.empty() || line[0] == '#')
            continue;
        int stream = 0;
        long long dts = 0;
        const size_t comma = line.rfind(", ");
        if (sscanf(line.c_str(), "%d, %lld,", &stream, &dts) != 2 || comma == std::string::npos)
            continue;
        packets.push_back({stream, dts, line.substr(comma + 2)});
    }
    return packets;
}

// Whether times rise by no more than maxStep at a time; where they do not,
// in *where.
inline bool Rising(const std::vector<int64_t>& times, int64_t maxStep, std::string* where)
{
    for (size_t i = 1; i < times.size(); i++) {
        if (times[i] <= times[i - 1] || times[i] - times[i - 1] > maxStep) {
            *where = "at " + std::to_string(i) + " of " + std::to_string(times.size()) + ": " +
                     std::to_string(times[i - 1]) + " then " + std::to_string(times[i]);
            return false;
        }
    }
    return true;
}

// The pictures of a clip's framemd5 listing (its video, stream 0): picture
// number by the hash of its packet.
inline std::map<std::string, int> Pictures(const std::string& listing)
{
    std::map<std::string, int> pictures;
    int number = 0;
    for (const SPacket& p : FramePackets(PlainLines(listing)))
        if (p.stream == 0)
            pictures.emplace(p.hash, number++);
    return pictures;
}

// The clip's picture numbers of a player's video packets (stream 0), -1
// for a packet that is none of the clip's pictures.
inline std::vector<int> PictureNumbers(const std::vector<SPacket>& packets, const std::map<std::string, int>& pictures)
{
    std::vector<int> numbers;
    for (const SPacket& p : packets) {
        if (p.stream != 0)
            continue;
        const auto it = pictures.find(p.hash);
        numbers.push_back(it == pictures.end() ? -1 : it->second);
    }
    return numbers;
}

// The offsets (ms: the player's time less the clip's) of a player's packets
// that the clip's listing holds (found by the hash of a packet of the same
// stream), by stream; the number of packets not found in *unknown.
inline std::map<int, std::vector<int64_t>> ClipOffsets(const std::vector<SPacket>& played,
                                                       const std::vector<SPacket>& clip, size_t* unknown)
{
    std::map<std::pair<int, std::string>, int64_t> timeOf;
    for (const SPacket& p : clip)
        timeOf.emplace(std::make_pair(p.stream, p.hash), p.dts);
    std::map<int, std::vector<int64_t>> offsets;
    *unknown = 0;
    for (const SPacket& p : played) {
        const auto it = timeOf.find({p.stream, p.hash});
        if (it == timeOf.end())
            ++*unknown;
        else
            offsets[p.stream].push_back(p.dts - it->second);
    }
    return offsets;
}

// Whether a player got the clip's pictures in turn, each the one after the
// one before, but for the pictures from leftOutFrom to below leftOutTo,
// which the publisher left out; where not, in *where.
inline bool InTurn(const std::vector<int>& numbers, std::string* where, int leftOutFrom = 0, int leftOutTo = 0)
{
    for (size_t i = 0; i < numbers.size(); i++) {
        const int next = i > 0 && numbers[i - 1] + 1 == leftOutFrom ? leftOutTo : i > 0 ? numbers[i - 1] + 1 : 0;
        if (numbers[i] < 0 || (i > 0 && numbers[i] != next)) {
            *where = "picture " + std::to_string(i) + " of " + std::to_string(numbers.size()) + " is " +
                     (numbers[i] < 0 ? "none of the clip's" : "the clip's " + std::to_string(numbers[i])) +
                     (i > 0 ? ", after the clip's " + std::to_string(numbers[i - 1]) : "");
            return false;
        }
    }
    return true;
}

// How far a client's media had come (its newest media time, ms) at a time
// of the wall clock (NowMs).
struct SProgress {
    int64_t ms;
    int64_t mediaMs;
};

// The least media a client got in a window of at least windowMs of the
// wall clock, each window running from a sample at or after from to the
// first sample windowMs or more after it, at or before to; the window in
// *where. -1 when no window fits in.
inline int64_t LeastMediaInAWindow(const std::vector<SProgress>& samples, int64_t windowMs, int64_t from, int64_t to,
                                   std::string* where)
{
    int64_t least = -1;
    for (size_t i = 0, j = 0; i < samples.size(); i++) {
        if (samples[i].ms < from)
            continue;
        j = std::max(j, i);
        while (j < samples.size() && samples[j].ms < samples[i].ms + windowMs)
            j++;
        if (j == samples.size() || samples[j].ms > to)
            break;
        const int64_t got = samples[j].mediaMs - samples[i].mediaMs;
        if (least < 0 || got < least) {
            least = got;
            *where = "from " + std::to_string(samples[i].ms - from) + " to " + std::to_string(samples[j].ms - from) +
                     " ms into the stretch, its media from " + std::to_string(samples[i].mediaMs) + " to " +
                     std::to_string(samples[j].mediaMs) + " ms";
        }
    }
    return least;
}

// Follows the framemd5 listing a player writes as it plays: each look reads
// the lines added since the last one and notes, with the wall clock, the
// newest of the clip's pictures the player has got so far (as a time of the
// clip: its number over the clip's rate).
class CListingProgress {
public:
    CListingProgress(std::string path, const std::map<std::string, int>& pictures, int rate)
        : m_path(std::move(path)), m_pictures(pictures), m_rate(rate)
    {
    }

    void Look()
    {
        std::ifstream in(m_path, std::ios::binary);
        if (!in.seekg(static_cast<std::streamoff>(m_read)))
            return;
        const std::string added((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t end = added.rfind('\n');
        if (end == std::string::npos)
            return;
        m_read += end + 1;
        for (const SPacket& p : FramePackets(PlainLines(added.substr(0, end + 1)))) {
            const auto it = p.stream == 0 ? m_pictures.find(p.hash) : m_pictures.end();
            if (it != m_pictures.end())
                m_newest = std::max(m_newest, int64_t(it->second) * 1000 / m_rate);
        }
        if (m_newest >= 0)
            m_samples.push_back({NowMs(), m_newest});
    }

    const std::vector<SProgress>& Samples() const { return m_samples; }

private:
    std::string m_path;
    const std::map<std::string, int>& m_pictures;
    int m_rate;
    size_t m_read = 0;     // bytes of the listing read
    int64_t m_newest = -1;  // ms of the clip
    std::vector<SProgress> m_samples;
};

// The URL of each client the host saw play live/cam (its onPlay line), as
// the onConnect line of its fd gave it, in the order of the onPlay lines.
inline std::vector<std::string> PlayUrls(const std::string& hostLog)
{
    std::map<std::string, std::string> urlOf;
    const std::regex connect("onConnect fd:(\\d+) url:(\\S*) ");
    for (auto it = std::sregex_iterator(hostLog.begin(), hostLog.end(), connect); it != std::sregex_iterator(); ++it)
        urlOf[(*it)[1].str()] = (*it)[2].str();
    std::vector<std::string> urls;
    const std::regex play("onPlay fd:(\\d+) app:live stream:cam\n");
    for (auto it = std::sregex_iterator(hostLog.begin(), hostLog.end(), play); it != std::sregex_iterator(); ++it)
        urls.push_back(urlOf[(*it)[1].str()]);
    return urls;
}

struct SReport {
    std::string what;  // onFileCreated or onFileStored
    std::string path;
    long long start = 0;
    long long duration = 0;
};

// The host's lines on the recording files of fd, in order.
inline std::vector<SReport> RecordingReports(const std::string& hostLog, const std::string& fd)
{
    std::vector<SReport> reports;
    const std::regex line("(onFileCreated|onFileStored) fd:" + fd + " path:(\\S+)(?: (-?\\d+) (-?\\d+))?\n");
    for (auto it = std::sregex_iterator(hostLog.begin(), hostLog.end(), line); it != std::sregex_iterator(); ++it) {
        SReport r;
        r.what = (*it)[1].str();
        r.path = (*it)[2].str();
        if ((*it)[3].matched) {
            r.start = std::stoll((*it)[3].str());
            r.duration = std::stoll((*it)[4].str());
        }
        reports.push_back(r);
    }
    return reports;
}

// A line of the live timeline's re-base in the error log: "Live source
// fd:N, track T: time fell back from LAST to FELL, timeline re-based to NEW",
// or for a leap of the clock "... time leapt forward from LAST to TO, ...".
struct SRebaseLine {
    std::string fd;
    int track = 0;
    bool leapt = false;
    long long last = 0;
    long long fell = 0;  // FELL, or TO of a leap
    long long now = 0;
};

// The re-base lines of an error log in those shapes, in order.
inline std::vector<SRebaseLine> RebaseLines(const std::string& errorLog)
{
    std::vector<SRebaseLine> lines;
    const std::regex line("Live source fd:(\\d+), track (\\d+): time (fell back|leapt forward) from (-?\\d+) to "
                          "(-?\\d+), timeline re-based to (-?\\d+)");
    for (auto it = std::sregex_iterator(errorLog.begin(), errorLog.end(), line); it != std::sregex_iterator(); ++it) {
        SRebaseLine r;
        r.fd = (*it)[1].str();
        r.track = std::stoi((*it)[2].str());
        r.leapt = (*it)[3].str() == "leapt forward";
        r.last = std::stoll((*it)[4].str());
        r.fell = std::stoll((*it)[5].str());
        r.now = std::stoll((*it)[6].str());
        lines.push_back(r);
    }
    return lines;
}

// A run of pictures of one size in a player's frame listing.
struct SSizeRun {
    std::string size;  // WIDTHxHEIGHT
    size_t pictures = 0;
};

// The runs of picture sizes of a frame listing of width and height in CSV
// (ffprobe -show_entries frame=width,height -of csv=p=0), in order.
inline std::vector<SSizeRun> SizeRuns(const std::string& listing)
{
    std::vector<SSizeRun> runs;
    for (const std::string& line : PlainLines(listing)) {
        int width = 0, height = 0;
        if (sscanf(line.c_str(), "%d,%d", &width, &height) != 2)
            continue;
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        if (runs.empty() || runs.back().size != size)
            runs.push_back({size, 0});
        runs.back().pictures++;
    }
    return runs;
}

// "640x360 500, 1280x720 450": the runs as a text.
inline std::string SizeRunsText(const std::vector<SSizeRun>& runs)
{
    std::string text;
    for (const SSizeRun& run : runs)
        text += (text.empty() ? "" : ", ") + run.size + " " + std::to_string(run.pictures);
    return text;
}

// The descriptor of the publisher of live/STREAM in the host's onPublish
// line, "" while the host log has none.
inline std::string PublishedFd(const std::string& hostLog, const std::string& stream = "cam")
{
    std::smatch m;
    if (!std::regex_search(hostLog, m, std::regex("onPublish fd:(\\d+) app:live stream:" + stream + "\n")))
        return "";
    return m[1].str();
}

// One picture that reached the video sink of a GStreamer run: when (ms since
// GStreamer started, from its debug log) and its presentation time (ms).
struct SGstPicture {
    int64_t wallMs;
    int64_t ptsMs;
};

// The pictures that passed the identity element named v, from the trace
// lines it writes to a GStreamer debug log (GST_DEBUG=identity:7).
inline std::vector<SGstPicture> GstPictures(const std::string& log)
{
    std::vector<SGstPicture> pictures;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const size_t mark = line.find("(v:sink)");
        const size_t pts = line.find("pts: ", mark == std::string::npos ? 0 : mark);
        unsigned h = 0, m = 0, s = 0, ns = 0, ph = 0, pm = 0, ps = 0, pns = 0;
        if (mark == std::string::npos || pts == std::string::npos ||
            sscanf(line.c_str(), "%u:%u:%u.%u", &h, &m, &s, &ns) != 4 ||
            sscanf(line.c_str() + pts + 5, "%u:%u:%u.%u", &ph, &pm, &ps, &pns) != 4)
            continue;
        pictures.push_back({(int64_t(h) * 3600 + m * 60 + s) * 1000 + ns / 1000000,
                            (int64_t(ph) * 3600 + pm * 60 + ps) * 1000 + pns / 1000000});
    }
    return pictures;
}

}  // namespace daemon_test
