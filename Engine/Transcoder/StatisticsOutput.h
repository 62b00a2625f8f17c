#pragma once
// Where the transcoder statistics are printed: the terminal of the CLI
// client that asked for them (tstats sends its console name). The path comes
// from a command message, so it is taken only when it names a terminal: it is
// opened write-only without following a link, creating or truncating
// anything, and kept only when it is a character device that is a terminal.
#include <cstdint>

// A descriptor of the terminal at path, or -1 (null path, a missing path, a
// link, anything but a terminal; nothing is created or changed).
int StatisticsOpenTerminal(const char* path);

// The statistics output: off, or on with the terminal it prints to. Used on
// the server's service thread.
class CStatisticsOutput {
public:
    CStatisticsOutput() : m_on(false), m_fd(-1) {}
    ~CStatisticsOutput() { Stop(); }
    CStatisticsOutput(const CStatisticsOutput&) = delete;
    CStatisticsOutput& operator=(const CStatisticsOutput&) = delete;

    // Turns the output on to the terminal at path. Nothing changes for a
    // null path, a path that is no terminal, or while the output is on.
    // True when it was turned on.
    bool Open(const char* path);
    // Off: as Open. On: as Stop (it is not started again).
    bool Start(const char* path);
    // Turns the output off and closes its terminal.
    void Stop();

    bool IsOn() const { return m_on; }
    // The terminal's descriptor, -1 while off.
    int GetFd() const { return m_fd; }

private:
    bool m_on;
    int m_fd;
};

// The process-wide statistics output of the transcoder-service client.
CStatisticsOutput& TranscoderStatisticsOutput();
