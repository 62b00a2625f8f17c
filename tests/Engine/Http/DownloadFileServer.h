// The python3 file server of the download tests (tests/Engine/Http/download_server.py)
// run from a test, a certificate made at test time, and small file helpers.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace download_test {

// Reads the whole file as bytes. A missing or unreadable file gives an empty string, which Start
// reads as "port not written yet" and Requests reads as "no requests".
inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the file's contents and creates the file if needed. A failed open or write is not
// reported to the caller.
inline void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline bool Exists(const std::string& path)
{
    // True when the path exists, whatever its kind. Read and write permissions are not checked.
    return access(path.c_str(), F_OK) == 0;
}

// Bytes that differ at every offset of a segment and between segments.
inline std::string Pattern(size_t size, unsigned seed = 1)
{
    std::string bytes(size, '\0');
    // Each step is a 32-bit xorshift of the state, and each byte is the state's low 8 bits. The
    // seed moves the starting state, so two seeds give different streams of the same length.
    uint32_t state = 2463534242u + seed;
    for (size_t i = 0; i < size; i++) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = static_cast<char>(state);
    }
    return bytes;
}

inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::stringstream in(text);
    // Splits at '\n'. A final newline adds no empty line, and a '\r' before a newline stays in the
    // line.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A self-signed certificate for localhost and 127.0.0.1 (its own CA).
inline bool MakeCertificate(const std::string& dir, const std::string& name)
{
    // The key is written unencrypted (-nodes) to <dir>/<name>.key and the certificate to
    // <dir>/<name>.pem, valid for 2 days. Both paths sit in single quotes for the shell, and
    // openssl's output is discarded.
    std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
                          " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                          dir + "/" + name + ".key' -out '" + dir + "/" + name + ".pem' >/dev/null 2>&1";
    // True only when the shell command exits with status 0, so a missing openssl gives false.
    return system(command.c_str()) == 0;
}

// tests/Engine/Http/download_server.py serving <root>/files, with its request log
// <root>/requests.log and fault switches <root>/faults.txt.
class CFileServer {
public:
    ~CFileServer() { Stop(); }

    // Call this before any other member: it sets m_root, and AddFile, SetFaults, Release,
    // ClearRequests and Requests all build their paths from it. Returns true once the child writes
    // a positive port. On false the child may still be running, and Stop or the destructor ends
    // it.
    bool Start(const std::string& root, const std::string& certificate = "", const std::string& key = "")
    {
        m_root = root;
        // mkdir errors are ignored, so a tree left from an earlier run is reused.
        mkdir((root + "/files").c_str(), 0755);
        mkdir((root + "/files/dir").c_str(), 0755);
        std::string portFile = root + "/port";
        // Removes an old port file so the wait below sees only the one this child writes.
        unlink(portFile.c_str());
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        std::string script = std::string(TAVO_SOURCE_DIR) + "/tests/Engine/Http/download_server.py";
        m_pid = fork();
        if (m_pid == 0) {
            // The child's standard input becomes the read end of the pipe, and the parent keeps
            // only the write end. The child therefore reads end-of-file when Stop closes that end
            // or when the test process ends.
            dup2(fds[0], 0);
            close(fds[0]);
            close(fds[1]);
            if (certificate.empty())
                execlp("python3", "python3", script.c_str(), "--root", root.c_str(), "--port-file", portFile.c_str(),
                       (char*)nullptr);
            else
                execlp("python3", "python3", script.c_str(), "--root", root.c_str(), "--port-file", portFile.c_str(),
                       "--cert", certificate.c_str(), "--key", key.c_str(), (char*)nullptr);
            // Reached only if execlp fails. The parent then sees the child exit in its wait loop
            // and returns false.
            _exit(127);
        }
        close(fds[0]);
        m_pipe = fds[1];
        // A python start takes seconds of CPU time on a loaded machine: the
        // bound is generous, and a server that dies early ends the wait.
        for (int waited = 0; waited < 120000; waited += 20) {
            std::string port = ReadFile(portFile);
            if (!port.empty()) {
                // atoi gives 0 for text that is not a number, so a garbled port file makes Start
                // return false.
                m_port = atoi(port.c_str());
                return m_port > 0;
            }
            // WNOHANG polls without blocking. A child reaped here leaves m_pid at -1, so Stop has
            // nothing to do.
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                close(m_pipe);
                m_pipe = -1;
                fprintf(stderr, "the test file server exited before writing %s\n", portFile.c_str());
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        fprintf(stderr, "the test file server wrote no port to %s within 120 s\n", portFile.c_str());
        return false;
    }

    void Stop()
    {
        // Closing the write end is the only request to stop. The child then gets up to 5 s (500
        // polls of 10 ms) before SIGKILL, and it is reaped in both cases.
        if (m_pid <= 0)
            return;
        close(m_pipe);
        for (int waited = 0; waited < 5000; waited += 10) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

    void AddFile(const std::string& name, const std::string& bytes) { WriteFile(m_root + "/files/" + name, bytes); }
    void SetFaults(const std::string& lines) { WriteFile(m_root + "/faults.txt", lines); }
    // Lets the answers held by "hold <name>" go.
    void Release(const std::string& name) { WriteFile(m_root + "/" + name, ""); }
    void ClearRequests() { unlink((m_root + "/requests.log").c_str()); }
    // "<path> <Range or ->" per request of path.
    std::vector<std::string> Requests(const std::string& path) const
    {
        std::vector<std::string> result;
        // A line matches when it starts with the path and a space. For path "/a", the line "/a
        // bytes=0-9" gives "bytes=0-9", while "/ab -" does not match.
        for (const std::string& line : Lines(ReadFile(m_root + "/requests.log")))
            if (line.compare(0, path.size() + 1, path + " ") == 0)
                result.push_back(line.substr(path.size() + 1));
        return result;
    }
    int Port() const { return m_port; }

private:
    std::string m_root;
    // -1 whenever no child is running; Stop returns at once on it.
    pid_t m_pid = -1;
    int m_pipe = -1;
    // The port the child reported; 0 until Start succeeds.
    int m_port = 0;
};

}  // namespace download_test
