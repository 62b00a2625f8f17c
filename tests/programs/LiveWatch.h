#pragma once
// What the daemon tests that follow a live stream read from its clients and
// from the host: lines of a client's output (stamped with their arrival or
// not), the packets of a framemd5 listing, whether times rise, and the
// recording files the host was told of.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace daemon_test {

// The monotonic clock in ms (the clock of the stamps below).
inline int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct SLine {
    int64_t ms;  // arrival, 0 when not stamped
    std::string text;
};

// The lines of an output each led by its arrival ("<ms> <text>").
inline std::vector<SLine> StampedLines(const std::string& out)
{
    std::vector<SLine> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const size_t blank = line.find(' ');
        if (blank != std::string::npos && blank > 0)
            lines.push_back({std::atoll(line.c_str()), line.substr(blank + 1)});
    }
    return lines;
}

// The lines of an output as they are.
inline std::vector<SLine> PlainLines(const std::string& out)
{
    std::vector<SLine> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back({0, line});
    return lines;
}

struct SPacket {
    int64_t ms;  // arrival
    int stream;
    int64_t dts;
    std::string hash;
};

// The packets of a framemd5 listing (stamped or not).
inline std::vector<SPacket> FramePackets(const std::vector<SLine>& lines)
{
    std::vector<SPacket> packets;
    for (const SLine& line : lines) {
        if (line.text.empty() || line.text[0] == '#')
            continue;
        int stream = 0;
        long long dts = 0;
        const size_t comma = line.text.rfind(", ");
        if (sscanf(line.text.c_str(), "%d, %lld,", &stream, &dts) != 2 || comma == std::string::npos)
            continue;
        packets.push_back({line.ms, stream, dts, line.text.substr(comma + 2)});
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

}  // namespace daemon_test
