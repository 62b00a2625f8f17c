// The AT channel of the driver: serial port set-up, one command exchange,
// the debug log and the raw command pass-through.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "Engine/Linux/Pal/Pal.h"
#include "ModemService/CSim7100Impl.h"
#include "ModemService/ModemOperationText.h"

using Impl = CSim7100::CSim7100Impl;

namespace {

// A process-wide switch read by every logging path; because it is atomic, a toggle from one thread
// is seen by readers on other threads without a data race.
std::atomic<bool> g_debugLog{false};

// In debug mode FlushUart reads at most 1024 pending bytes, waiting up to 10 ms, before discarding
// the queue; FLUSH reads at most 1023 bytes with the same wait.
constexpr unsigned kFlushReadSize = 1024;
constexpr int kFlushWaitMs = 10;
constexpr unsigned kDebugReadSize = 1023;

}  // namespace

// A function-local static is created on first call, its initialisation is thread-safe since C++11,
// and it is destroyed at program exit, when the destructor puts the modem into standby.
Impl& Impl::GetInstance()
{
    static CSim7100Impl instance;
    return instance;
}

Impl::CSim7100Impl() = default;

// The standby result is dropped because the destructor cannot return a status.
Impl::~CSim7100Impl()
{
    (void)StandBy();
}

bool Impl::DebugLogEnabled()
{
    return g_debugLog;
}

void Impl::SetDebugLogEnabled(bool on)
{
    g_debugLog = on;
}

// When m_timing.sleepMs is set, every pause goes through it instead of PalThreadSleep.
void Impl::Sleep(uint32_t ms)
{
    if (m_timing.sleepMs != nullptr)
        m_timing.sleepMs(ms);
    else
        PalThreadSleep(ms);
}

// m_initialised is cleared even when no port was open, so DebugCommand refuses raw commands until
// InitUart succeeds again.
void Impl::ClosePort()
{
    m_initialised = false;
    if (m_descriptor >= 0)
        close(m_descriptor);
    m_descriptor = -1;
}

// Opens the device, discards stale bytes, then switches the line to raw 8-bit mode: no break or
// parity marking, no CR/LF translation, no software flow control, no output processing, and no
// echo, line editing or signals. The 115200 speed in both directions is set last and followed by
// another flush. Only a failed open returns false.
bool Impl::InitUart()
{
    // A second power-on must not leak the descriptor of the first.
    if (m_descriptor >= 0) {
        close(m_descriptor);
        m_descriptor = -1;
    }
    m_descriptor = open(m_devicePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    printf("Init Sim7100 UART %s, fd: %d\n", m_devicePath.c_str(), m_descriptor);
    if (m_descriptor < 0) {
        perror("Uart could not be opened");
        return false;
    }
    FlushUart(m_descriptor, TCIOFLUSH);
    tcgetattr(m_descriptor, &m_serialSettings);
    m_serialSettings.c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    m_serialSettings.c_oflag &= ~(tcflag_t)OPOST;
    m_serialSettings.c_lflag &= ~(tcflag_t)(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    m_serialSettings.c_cflag &= ~(tcflag_t)(CSIZE | PARENB);
    m_serialSettings.c_cflag |= CS8;
    for (int round = 0; round < 2; ++round) {
        tcsetattr(m_descriptor, TCSANOW, &m_serialSettings);
        tcflush(m_descriptor, TCIOFLUSH);
    }
    cfsetospeed(&m_serialSettings, B115200);
    cfsetispeed(&m_serialSettings, B115200);
    tcsetattr(m_descriptor, TCSANOW, &m_serialSettings);
    tcflush(m_descriptor, TCIOFLUSH);
    m_initialised = true;
    printf("Init Sim7100 UART success\n");
    return true;
}

// Repeats poll while a signal interrupts it. Returns 0 on timeout or when no input is flagged, and
// otherwise read's result, which can be -1. No NUL is added, which is why FlushUart passes a
// zeroed buffer one byte longer than length.
int Impl::ReadUart(int descriptor, char* buffer, unsigned length, int timeout)
{
    pollfd fd{descriptor, POLLIN, 0};
    int ready;
    while ((ready = poll(&fd, 1, timeout)) < 0 && errno == EINTR) {
    }
    if (ready > 0 && (fd.revents & POLLIN))
        return (int)read(descriptor, buffer, length);
    return 0;
}

// In debug mode the bytes still waiting are read and logged before tcflush drops them, so the log
// shows what an exchange discarded; only the first 1024 bytes that arrive within 10 ms are caught.
void Impl::FlushUart(int descriptor, int queue)
{
    if (DebugLogEnabled()) {
        char pending[kFlushReadSize + 1] = {};
        int n = ReadUart(descriptor, pending, kFlushReadSize, kFlushWaitMs);
        if (n > 0)
            DebugLog(kLogFlushedOutput, pending);
    }
    tcflush(descriptor, queue);
}

// kind indexes kPrefixes, so the enum order must stay input, output, flushed output, and no value
// above 2 may be passed. The file is opened and closed for each entry, and an entry whose file
// cannot be opened is skipped without notice.
void Impl::DebugLog(EDebugLogKind kind, const char* text)
{
    if (!DebugLogEnabled())
        return;
    static const char* const kPrefixes[] = {"[INPUT] ", "[OUTPUT] ", "[FLUSHED_OUTPUT] "};
    FILE* file = fopen(m_debugLogPath.c_str(), "a");
    if (file == nullptr)
        return;
    fprintf(file, "%s%s\n", kPrefixes[kind], text);
    fclose(file);
}

// Input is flushed first so bytes left over from an earlier exchange never reach the checker. A
// short or failed write returns NoResponse, with m_answer holding the failure text instead of a
// modem answer. A written value of -1 prints as a large unsigned count.
Impl::ECmdStatus Impl::SendCommand(const char* command, unsigned expectedAnswers, ResponseChecker checker)
{
    printf("Send modem cmd %s\n", command);
    FlushUart(m_descriptor, TCIFLUSH);
    size_t length = strlen(command);
    ssize_t written = write(m_descriptor, command, length);
    DebugLog(kLogInput, command);
    if (written < (ssize_t)length) {
        snprintf(m_answer, sizeof(m_answer), "Write cmd %s to modem failed, written bytes %u expected %u", command,
                 (unsigned)written, (unsigned)length);
        fprintf(stderr, "%s\n", m_answer);
        return NoResponse;
    }
    ECmdStatus result = ReadResponse(m_timing.pollTimeoutMs, kReadRetries, expectedAnswers, checker);
    if (result != Ok)
        printf("Modem responses with an no ok status %d\n", (int)result);
    return result;
}

// m_answer collects every answer of the exchange end to end, but checker sees only the bytes since
// the last completed answer. Each timed-out poll and each read that leaves the answer incomplete
// costs one retry; an interrupted poll or a completed answer that is not the last costs none. If
// nothing was read the result stays NoResponse, and if retries run out mid-answer it is the
// checker's last Incomplete.
Impl::ECmdStatus Impl::ReadResponse(unsigned pollTimeoutMs, unsigned retries, unsigned expectedAnswers,
                                    ResponseChecker checker)
{
    memset(m_answer, 0, sizeof(m_answer));
    ECmdStatus result = NoResponse;
    // One byte always stays free for the terminating NUL.
    const unsigned capacity = kAnswerSize - 1;
    unsigned received = 0;
    unsigned completed = 0;
    unsigned answerStart = 0;
    while (retries > 0 && received < capacity) {
        pollfd fd{m_descriptor, POLLIN, 0};
        int ready = poll(&fd, 1, (int)pollTimeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;  // a signal was caught: its handler's owner acts on it
        if (ready > 0 && (fd.revents & POLLIN)) {
            ssize_t n = read(m_descriptor, m_answer + received, capacity - received);
            if (n < 0) {
                perror("Rx error");
                // Error texts are appended after the bytes already received, so the partial answer
                // is kept in front of them.
                snprintf(m_answer + received, kAnswerSize - received, "Rx error %d", (int)n);
                break;
            }
            unsigned before = received;
            received += (unsigned)n;
            if (received >= capacity) {
                result = BufferFull;
                DebugLog(kLogOutput, m_answer + before);
                break;
            }
            DebugLog(kLogOutput, m_answer + before);
            result = checker(m_answer + answerStart, received - answerStart);
            if (result != Incomplete) {
                ++completed;
                // With expectedAnswers 2, a first complete answer ending at byte 20 sets
                // answerStart to 20 and completed to 1, and the loop keeps reading; the second
                // verdict ends it.
                answerStart = received;
                if (completed < expectedAnswers)
                    continue;
                break;
            }
        } else if (ready != 0) {
            if (ready < 0)
                perror("Poll error.");
            snprintf(m_answer + received, kAnswerSize - received, "Poll error %d", ready);
            break;
        } else {
            printf("No RX data. Retry: %u\n", retries);
        }
        --retries;
    }
    printf("LTE modem response %s, status %d\n", m_answer, (int)result);
    return result;
}

// The command text stops at size or at the first NUL. Exactly "DBG\r\n" toggles the debug log and
// "FLUSH\r\n" returns up to 1023 pending bytes as text; both work before initialisation. Any other
// text needs an initialised port and is sent raw, with the answer count and checker that
// SelectResponseChecker picks for it, and on failure errCode carries the ECmdStatus value.
SCmdResponse Impl::DebugCommand(const char* command, unsigned size)
{
    SCmdResponse response{};
    response.cmdStatus = kCmdFailure;
    std::string text = command != nullptr ? std::string(command, strnlen(command, size)) : std::string();
    if (text == "DBG\r\n") {
        SetDebugLogEnabled(!DebugLogEnabled());
        response.cmdStatus = kCmdSuccess;
        SetText(&response, "DEBUG MODE %d", DebugLogEnabled() ? 1 : 0);
        return response;
    }
    if (text == "FLUSH\r\n") {
        response.cmdStatus = kCmdSuccess;
        if (m_descriptor >= 0) {
            int n = ReadUart(m_descriptor, response.text, kDebugReadSize, kFlushWaitMs);
            // A read error leaves an empty text; a timeout also leaves the zeroed text empty.
            if (n < 0)
                response.text[0] = '\0';
        }
        return response;
    }
    if (!m_initialised) {
        response.errCode = kErrRefused;
        SetText(&response, "Chip is not initialized!");
        return response;
    }
    unsigned expected = 1;
    ResponseChecker checker = CheckDefaultResponse;
    SelectResponseChecker(text.c_str(), &expected, &checker);
    ECmdStatus result = SendCommand(text.c_str(), expected, checker);
    response.cmdStatus = result == Ok ? kCmdSuccess : kCmdFailure;
    response.errCode = result == Ok ? 0 : result;
    SetText(&response, "%s", m_answer);
    return response;
}
