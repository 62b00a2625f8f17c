// A scripted modem on a pseudo-terminal for the modem service's tests. The
// driver opens Path() as its serial port; the fake reads each command (up to
// its CR LF, or an SMS body up to its Ctrl-Z), records every byte it receives
// and answers from a table: pieces written one after another (so an "OK" can
// be split across writes), errors, unsolicited lines, silence, or an answer
// held back until the test releases it.
#ifndef TAVO_TESTS_MODEMSERVICE_FAKEMODEM_H
#define TAVO_TESTS_MODEMSERVICE_FAKEMODEM_H

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CFakeModem {
public:
    using Pieces = std::vector<std::string>;

    CFakeModem()
    {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
            return;
        m_path = ptsname(m_master);
        // Held open so that the line stays up while the driver has it closed.
        m_slaveHold = open(m_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (pipe2(m_stopPipe, O_CLOEXEC) != 0)
            return;
        m_thread = std::thread([this] { Run(); });
    }

    ~CFakeModem()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        if (m_stopPipe[1] >= 0 && write(m_stopPipe[1], "x", 1) < 0) {
        }
        if (m_thread.joinable())
            m_thread.join();
        for (int fd : {m_master, m_slaveHold, m_stopPipe[0], m_stopPipe[1]})
            if (fd >= 0)
                close(fd);
    }

    bool Ok() const { return m_thread.joinable() && m_slaveHold >= 0; }
    const std::string& Path() const { return m_path; }
    int Master() const { return m_master; }

    // Answers `command` with the pieces. Answers given for one command are
    // used in turn; the last one used stays until a further one is given.
    void On(const std::string& command, Pieces pieces, bool held = false)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_table[command].push_back({std::move(pieces), held, false});
    }
    // The answer to a command without an entry; empty: silence.
    void SetDefault(Pieces pieces)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_default = std::move(pieces);
    }
    // Lets one held answer go.
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_releases;
        m_changed.notify_all();
    }
    // Writes bytes to the driver now.
    void Send(const std::string& bytes) { WriteAll(bytes); }

    std::string Received()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    std::vector<std::string> Commands()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_commands;
    }
    // Waits until `count` commands came (or `timeoutMs` passed).
    bool WaitForCommands(size_t count, int timeoutMs = 30000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return m_commands.size() >= count; });
    }

private:
    struct SAnswer {
        Pieces pieces;
        bool held;
        bool used;
    };

    void WriteAll(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(m_master, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                return;
            done += (size_t)n;
        }
    }

    void Answer(const std::string& command)
    {
        SAnswer answer{m_default, false, false};
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            auto it = m_table.find(command);
            if (it != m_table.end() && !it->second.empty()) {
                while (it->second.front().used && it->second.size() > 1)
                    it->second.pop_front();
                it->second.front().used = true;
                answer = it->second.front();
            }
            if (answer.held) {
                m_changed.wait(lock, [&] { return m_stopping || m_releases > 0; });
                if (m_stopping)
                    return;
                --m_releases;
            }
        }
        for (size_t i = 0; i < answer.pieces.size(); ++i) {
            if (i != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            WriteAll(answer.pieces[i]);
        }
    }

    void Run()
    {
        std::string pending;
        bool smsBody = false;
        for (;;) {
            pollfd fds[2] = {{m_master, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0)
                continue;
            if (fds[1].revents != 0)
                return;
            char buffer[512];
            ssize_t n = read(m_master, buffer, sizeof(buffer));
            if (n <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_received.append(buffer, (size_t)n);
            }
            pending.append(buffer, (size_t)n);
            for (;;) {
                size_t end = smsBody ? pending.find('\x1a') : pending.find("\r\n");
                if (end == std::string::npos)
                    break;
                end += smsBody ? 1 : 2;
                std::string command = pending.substr(0, end);
                pending.erase(0, end);
                smsBody = command.compare(0, 7, "AT+CMGW") == 0;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_commands.push_back(command);
                }
                m_changed.notify_all();
                Answer(command);
            }
        }
    }

    int m_master = -1;
    int m_slaveHold = -1;
    int m_stopPipe[2] = {-1, -1};
    std::string m_path;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stopping = false;
    int m_releases = 0;
    std::map<std::string, std::deque<SAnswer>> m_table;
    Pieces m_default;
    std::string m_received;
    std::vector<std::string> m_commands;
};

#endif
