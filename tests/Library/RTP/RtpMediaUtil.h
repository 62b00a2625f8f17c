#pragma once
// Fixtures of the tests that play RTP to real players: shell runs of ffmpeg
// and ffprobe, free loopback ports, and media encoded by ffmpeg cut into
// access units and audio frames.

#include "RtpTestUtil.h"

#include "Library/BitstreamUtils/BitstreamUtils.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace rtptest {

inline std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a shell command; its exit status, standard output and error output.
struct ShellRun
{
    int status = -1;
    std::string out;
    std::string err;
};

inline ShellRun Shell(const std::string& command, const std::string& dir)
{
    ShellRun r;
    const std::string outPath = dir + "/cmd.out", errPath = dir + "/cmd.err";
    const std::string full = "timeout 60 " + command + " >" + outPath + " 2>" + errPath;
    const int rc = system(full.c_str());
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = ReadAll(outPath);
    r.err = ReadAll(errPath);
    return r;
}

// A UDP port of 127.0.0.1 that a socket without address reuse can bind now.
inline bool CanBind(int port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// Four free ports from a multiple of 4, below the kernel's ephemeral range:
// ports other processes get by binding port 0 (players, clients, other
// tests) come from that range, so a quad outside it is seldom taken between
// this check and the player's own bind.
inline int FreePortQuad()
{
    int low = 32768;
    if (FILE* range = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r"))
    {
        if (fscanf(range, "%d", &low) != 1)
            low = 32768;
        fclose(range);
    }
    const int first = 10000;
    const int quads = (low - first) / 4;
    if (quads > 0)
    {
        unsigned seed = unsigned(getpid()) * 2654435761u ^ unsigned(time(nullptr));
        for (int attempt = 0; attempt < 200; ++attempt)
        {
            const int base = first + 4 * int(rand_r(&seed) % unsigned(quads));
            if (CanBind(base) && CanBind(base + 1) && CanBind(base + 2) && CanBind(base + 3))
                return base;
        }
    }
    for (int attempt = 0; attempt < 200; ++attempt)
    {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        close(fd);
        const int base = ntohs(a.sin_port) & ~3;
        if (base > 1024 && CanBind(base) && CanBind(base + 1) && CanBind(base + 2) && CanBind(base + 3))
            return base;
    }
    return -1;
}

struct MediaUnit
{
    int64_t timeMs;
    bool video;
    bool key;
    Bytes data;  // video: length-prefixed NAL units; audio: one frame
};

inline std::vector<Bytes> AnnexBUnits(const std::string& stream)
{
    std::vector<Bytes> units;
    const uint8_t* d = reinterpret_cast<const uint8_t*>(stream.data());
    const size_t n = stream.size();
    size_t start = std::string::npos;
    for (size_t i = 0; i + 3 <= n;)
    {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1)
        {
            if (start != std::string::npos)
                units.emplace_back(d + start, d + i);
            start = i + 3;
            i += 3;
        }
        else
        {
            ++i;
        }
    }
    if (start != std::string::npos)
        units.emplace_back(d + start, d + n);
    for (Bytes& u : units)
        while (!u.empty() && u.back() == 0)
            u.pop_back();
    return units;
}

// Access units split at the delimiters, 40 ms apart; the parameter sets
// found on the way (without keepSets left out of the pictures).
inline std::vector<MediaUnit> VideoUnits(const std::string& stream, bool hevc, Bytes& vps, Bytes& sps, Bytes& pps,
                                         bool keepSets = true)
{
    std::vector<MediaUnit> out;
    for (const Bytes& nal : AnnexBUnits(stream))
    {
        if (nal.empty())
            continue;
        const int type = hevc ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
        const bool delimiter = hevc ? type == 35 : type == 9;
        if (delimiter)
        {
            out.push_back({int64_t(out.size()) * 40, true, false, {}});
            continue;
        }
        if (out.empty())
            out.push_back({0, true, false, {}});
        if (hevc ? type == 32 : false)
            vps = nal;
        if (hevc ? type == 33 : type == 7)
            sps = nal;
        if (hevc ? type == 34 : type == 8)
            pps = nal;
        if (!keepSets && (hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8)))
            continue;
        if (hevc ? (type >= 16 && type <= 21) : type == 5)
            out.back().key = true;
        Bytes& au = out.back().data;
        const uint32_t size = uint32_t(nal.size());
        au.insert(au.end(), {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)});
        au.insert(au.end(), nal.begin(), nal.end());
    }
    return out;
}

inline std::vector<MediaUnit> AacUnits(const std::string& stream, Bytes& config, uint32_t& rate, uint32_t& channels)
{
    std::vector<MediaUnit> out;
    const uint8_t* d = reinterpret_cast<const uint8_t*>(stream.data());
    size_t pos = 0;
    while (pos < stream.size())
    {
        SAdtsHeader h;
        const uint8_t* payload = ParseAdtsHeader(d + pos, uint32_t(stream.size() - pos), &h);
        if (payload == nullptr || h.frameLength == 0 || pos + h.frameLength > stream.size())
            break;
        if (config.empty())
        {
            uint8_t asc[64];
            const int32_t n = AdtsToAudioSpecificConfig(d + pos, h.frameLength, asc, sizeof(asc));
            if (n > 0)
                config.assign(asc, asc + n);
            rate = h.sampleRate;
            channels = h.channelConfiguration;
        }
        const int64_t time = int64_t(out.size()) * 1024 * 1000 / h.sampleRate;
        out.push_back({time, false, false, Bytes(payload, d + pos + h.frameLength)});
        pos += h.frameLength;
    }
    return out;
}

// Frames of one stream in framecrc output.
inline size_t FrameCount(const std::string& framecrc, int stream)
{
    std::istringstream in(framecrc);
    std::string line;
    size_t count = 0;
    const std::string prefix = std::to_string(stream) + ",";
    while (std::getline(in, line))
        if (line.compare(0, prefix.size(), prefix) == 0)
            ++count;
    return count;
}

// Bytes waiting in the receive queues of the UDP sockets bound to port
// (both address families); -1 when no socket is bound to it.
inline long UdpQueuedBytes(int port)
{
    long queued = -1;
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"})
    {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line))
        {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            if (!(fields >> slot >> local >> remote >> state >> queues))
                continue;
            const size_t colon = local.rfind(':');
            const size_t split = queues.find(':');
            if (colon == std::string::npos || split == std::string::npos ||
                std::strtol(local.c_str() + colon + 1, nullptr, 16) != port)
                continue;
            queued = (queued < 0 ? 0 : queued) + std::strtol(queues.c_str() + split + 1, nullptr, 16);
        }
    }
    return queued;
}

// Waits until a player has read what was sent to its ports: loopback
// delivers at once, so an empty queue means all of it arrived. The closing
// BYE packets must not overtake media still queued, as a player ends a
// stream at its BYE; a loaded machine may leave the player far behind.
inline bool WaitUdpRead(const std::vector<int>& ports, int timeoutMs = 60000)
{
    for (int waited = 0;; waited += 10)
    {
        bool read = true;
        for (int port : ports)
            read = read && UdpQueuedBytes(port) <= 0;
        if (read)
            return true;
        if (waited >= timeoutMs)
            return false;
        usleep(10000);
    }
}


}
