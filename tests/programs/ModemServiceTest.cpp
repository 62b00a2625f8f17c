// End-to-end tests of the modem-service executable: a fake peer on a
// loopback port sends frames and compares the response records byte for
// byte, a scripted modem on a pseudo-terminal records every byte the service
// writes, and PATH holds only recorder scripts named ifconfig, udhcpc (never
// leased) and cat, so no real network command runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ModemService/FakeModem.h"
#include "ModemService/ModemTypes.h"
#include "Engine/Linux/Pal/TestTempDir.h"

namespace {

// Built under the build tree's binary directory; every test starts this file, and StartService
// exits the child with 127 when it is not there.
const char* const kModemService = TAVO_BINARY_DIR "/programs/modem-service/modem-service";
// Single-piece answer for the scripted modem, used for every command that only needs OK.
const CFakeModem::Pieces kOk = {"\r\nOK\r\n"};

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteScript(const std::string& path, const std::string& body)
{
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
}

bool IsAlive(pid_t pid)
{
    // The state letter follows the last ')' by one space; rfind skips any ')' inside the command
    // name, and 'Z' marks a zombie that has ended but is not yet reaped.
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return !stat.empty() && close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

size_t CountOf(const std::string& text, const std::string& what)
{
    size_t count = 0;
    // Restarting at at + 1 counts overlapping matches, e.g. "aa" in "aaa" counts 2; the counts
    // used here are of whole log lines, where overlap cannot occur.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// The response record as it travels: 1032 bytes, unused text bytes zero.
std::string Record(int32_t status, int32_t errCode, const std::string& text)
{
    // Zero-initialised, so the bytes after the text and any padding match the service's record
    // exactly.
    SCmdResponse record{};
    record.cmdStatus = status;
    record.errCode = errCode;
    // At most sizeof(text) - 1 bytes are copied, so the last text byte stays zero and longer text
    // is cut rather than overflowing.
    memcpy(record.text, text.data(), std::min(text.size(), sizeof(record.text) - 1));
    return std::string(reinterpret_cast<const char*>(&record), sizeof(record));
}

std::string Frame(uint32_t type, const std::string& payload)
{
    std::string frame(8, '\0');
    uint32_t size = (uint32_t)payload.size();
    // Size then type, each as four little-endian bytes: a payload of 8 bytes gives the header
    // "\x08\0\0\0" followed by the type's four bytes.
    for (int i = 0; i < 4; ++i) {
        frame[i] = (char)(size >> (8 * i));
        frame[4 + i] = (char)(type >> (8 * i));
    }
    return frame + payload;
}

struct SFrame {
    uint32_t type = 0;
    std::string payload;
};

class ModemServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The scripted modem has to be usable before any test can run.
        ASSERT_TRUE(m_modem.Ok());
        m_dir = MakeTestTempDir("modem_e2e");
        ASSERT_FALSE(m_dir.empty());
        std::string bin = m_dir + "/bin";
        mkdir(bin.c_str(), 0755);
        std::string log = m_dir + "/commands.log";
        WriteScript(bin + "/ifconfig", "echo \"ifconfig $*\" >> " + log + "\n");
        WriteScript(bin + "/cat", "echo \"cat $*\" >> " + log + "\n");
        // The script logs its own pid and then execs sleep, so that pid stays on the long-lived
        // process and TearDown can kill it; the client never leases, matching a link with no DHCP
        // server.
        WriteScript(bin + "/udhcpc", "echo \"udhcpc $*\" >> " + log + "\necho $$ >> " + m_dir +
                                         "/udhcpc.pids\nexec /bin/sleep 600\n");
        // Bound to port 0 so the kernel picks a free loopback port, read back by getsockname;
        // listen waits for AcceptService, so until then the service's connects are refused.
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        socklen_t length = sizeof(address);
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }

    void TearDown() override
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            // Reaped so no zombie outlives the test.
            waitpid(m_pid, nullptr, 0);
        }
        std::istringstream pids(ReadFile(m_dir + "/udhcpc.pids"));
        // Every recorder udhcpc logged its pid, including the one a test starts itself, so each is
        // killed here.
        for (pid_t pid; pids >> pid;)
            kill(pid, SIGKILL);
        if (m_unrelated > 0) {
            kill(m_unrelated, SIGKILL);
            waitpid(m_unrelated, nullptr, 0);
        }
        if (m_peer >= 0)
            close(m_peer);
        if (m_listener >= 0)
            close(m_listener);
        // Output is printed only on failure, read before the directory is removed.
        if (HasFailure())
            std::cerr << "stdout:\n" << Out() << "\nstderr:\n" << Err() << "\n";
        if (!m_dir.empty() && system(("rm -rf " + m_dir).c_str()) != 0)
            std::cerr << "could not remove " << m_dir << "\n";
    }

    std::string Out() { return ReadFile(m_dir + "/out.txt"); }
    std::string Err() { return ReadFile(m_dir + "/err.txt"); }
    std::string Commands() { return ReadFile(m_dir + "/commands.log"); }

    void StartService()
    {
        m_pid = fork();
        ASSERT_GE(m_pid, 0);
        if (m_pid == 0) {
            // The service runs inside the temp directory, so any file it writes by a relative path
            // stays there; 126 and 127 tell a bad directory from a failed exec in WaitExit.
            if (chdir(m_dir.c_str()) != 0)
                _exit(126);
            int out = open((m_dir + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open((m_dir + "/err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            // Only the recorder scripts can be found by name, so the service's network commands
            // land in commands.log.
            setenv("PATH", (m_dir + "/bin").c_str(), 1);
            std::string port = std::to_string(m_port);
            std::string log = m_dir + "/LteDebug.txt";
            execl(kModemService, "modem-service", "--device", m_modem.Path().c_str(), "--port", port.c_str(),
                  "--debug-log", log.c_str(), (char*)nullptr);
            _exit(127);
        }
    }

    // Listens (if not yet), accepts the service and checks its Hello.
    void AcceptService()
    {
        // Called again for each service in the looped tests; listening again on a listening socket
        // succeeds.
        ASSERT_EQ(0, listen(m_listener, 4));
        pollfd fd{m_listener, POLLIN, 0};
        ASSERT_EQ(1, poll(&fd, 1, 30000)) << "the service did not connect";
        m_peer = accept(m_listener, nullptr, nullptr);
        ASSERT_GE(m_peer, 0);
        std::string hello;
        ASSERT_TRUE(ReadBytes(8, &hello));
        // An empty frame whose type field is 1, encoded as Frame does it.
        EXPECT_EQ(std::string("\0\0\0\0\1\0\0\0", 8), hello);
    }

    void StartAndAccept()
    {
        StartService();
        AcceptService();
    }

    // A short write fails the test, since the frame would arrive cut.
    void Send(const std::string& bytes) { ASSERT_EQ((ssize_t)bytes.size(), write(m_peer, bytes.data(), bytes.size())); }

    bool ReadBytes(size_t count, std::string* out, int timeoutMs = 60000)
    {
        out->clear();
        while (out->size() < count) {
            pollfd fd{m_peer, POLLIN, 0};
            // A timeout or poll error ends the read with false.
            if (poll(&fd, 1, timeoutMs) != 1)
                return false;
            char buffer[2048];
            // Never reads past count, so the bytes of a following frame stay in the socket for the
            // next call.
            ssize_t n = read(m_peer, buffer, std::min(sizeof(buffer), count - out->size()));
            // Zero means the service closed the connection; the Quit and signal tests rely on this
            // to stop reading.
            if (n <= 0)
                return false;
            out->append(buffer, (size_t)n);
        }
        return true;
    }

    bool ReadFrame(SFrame* frame)
    {
        std::string header;
        if (!ReadBytes(8, &header))
            return false;
        uint32_t size = 0;
        memcpy(&size, header.data(), 4);
        memcpy(&frame->type, header.data() + 4, 4);
        // Fails when the payload does not arrive in full within the timeout.
        return ReadBytes(size, &frame->payload);
    }

    // Sends a request and checks that its answer is exactly the record.
    void Expect(uint32_t type, const std::string& payload, const std::string& record)
    {
        Send(Frame(type, payload));
        SFrame frame;
        ASSERT_TRUE(ReadFrame(&frame)) << "no answer to type " << type;
        EXPECT_EQ(type, frame.type);
        ASSERT_EQ(1032u, frame.payload.size());
        // The + 8 skips the two 32-bit fields, so the message shows the record's text.
        EXPECT_EQ(record, frame.payload) << "type " << type << ": " << frame.payload.c_str() + 8;
    }

    // Exit status of the service, -1 when it did not end in time.
    int WaitExit(int timeoutMs = 30000)
    {
        // Polls every 20 ms without blocking; a killed service yields 128 plus the signal, as a
        // shell would report it.
        for (int waited = 0; waited < timeoutMs; waited += 20) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                // Cleared so TearDown does not kill or wait for a pid already reaped.
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    bool WaitForOutput(const std::string& what, size_t count = 1)
    {
        for (int waited = 0; waited < 30000; waited += 20) {
            // Rereads the whole out.txt on each try; count waits for a line printed several times,
            // e.g. 16 drop messages.
            if (CountOf(Out(), what) >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void PowerOn()
    {
        // The answers have to be scripted before the request is sent, or the modem has nothing to
        // reply with.
        m_modem.On("AT\r\n", kOk);
        m_modem.On("AT+CSCLK=1\r\n", kOk);
        Expect(Ipc::PowerOn, "", Record(1, 0, ""));
    }

    CFakeModem m_modem;
    std::string m_dir;
    int m_listener = -1;
    int m_peer = -1;
    unsigned short m_port = 0;
    pid_t m_pid = -1;
    pid_t m_unrelated = -1;
};

TEST_F(ModemServiceTest, HelloReachesALatePeerAndQuitEndsWithZero)
{
    // The peer does not listen yet, so the first connect attempts are refused.
    StartService();
    // The service tries once a second until the peer listens.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    AcceptService();
    Send(Frame(Ipc::Quit, ""));
    EXPECT_EQ(0, WaitExit());
    EXPECT_NE(std::string::npos, Out().find("Sim7100 message of type 2 data (nil) size 0 received\n"));
    // Without PowerOn nothing reaches the modem.
    EXPECT_EQ("", m_modem.Received());
}

TEST_F(ModemServiceTest, PowerOnToPowerOffWithTheDataLink)
{
    // A DHCP client that is not the service's own.
    m_unrelated = fork();
    ASSERT_GE(m_unrelated, 0);
    // Started before the service, so its pid is the first line of udhcpc.pids and its command the
    // first line of commands.log.
    if (m_unrelated == 0) {
        execl((m_dir + "/bin/udhcpc").c_str(), "udhcpc", "-i", "eth9", (char*)nullptr);
        _exit(127);
    }
    StartAndAccept();
    m_modem.On("AT\r\n", kOk);
    m_modem.On("AT+CSCLK=1\r\n", kOk);
    m_modem.On("AT+CGMM\r\n", {"\r\nSIMCOM_SIM7600G\r\n\r\nOK\r\n"});
    // OK arrives in two pieces, so the service has to gather an answer over several reads.
    m_modem.On("AT$QCRMCALL=1,1\r\n", {"\r\nO", "K\r\n"});
    m_modem.On("AT$QCRMCALL?\r\n", {"\r\n$QCRMCALL: 1, V4\r\n\r\nOK\r\n"});
    m_modem.On("AT$QCRMCALL=0,1\r\n", kOk);
    m_modem.On("AT+CPOF\r\n", {"\r\nNORMAL POWER DOWN\r\n\r\nOK\r\n"});

    // One header split over two writes.
    std::string powerOn = Frame(Ipc::PowerOn, "");
    // Three bytes leave the 8-byte header incomplete until the second write.
    Send(powerOn.substr(0, 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Send(powerOn.substr(3));
    SFrame frame;
    ASSERT_TRUE(ReadFrame(&frame));
    EXPECT_EQ((uint32_t)Ipc::PowerOn, frame.type);
    EXPECT_EQ(Record(1, 0, ""), frame.payload);

    termios settings{};
    // The service must have put the terminal in raw mode at 115200 baud: no echo, line editing,
    // signal keys or output processing.
    ASSERT_EQ(0, tcgetattr(m_modem.Master(), &settings));
    EXPECT_EQ(0u, settings.c_lflag & (ECHO | ICANON | ISIG));
    EXPECT_EQ(0u, settings.c_oflag & OPOST);
    EXPECT_EQ((speed_t)B115200, cfgetispeed(&settings));

    Expect(Ipc::GetChipType, "", Record(9, 2, "\r\nSIMCOM_SIM7600G\r\n\r\nOK\r\n"));
    Expect(Ipc::Connect, "", Record(1, 0, "\r\nOK\r\n"));
    Expect(Ipc::IsConnected, "", Record(3, 0, "\r\n$QCRMCALL: 1, V4\r\n\r\nOK\r\n"));
    Expect(Ipc::Disconnect, "", Record(1, 0, "\r\nOK\r\n"));
    Expect(Ipc::PowerOff, "", Record(1, 0, "\r\nNORMAL POWER DOWN\r\n\r\nOK\r\n"));

    // AT+CGMM appears twice: once for GetChipType and again at the start of Connect, before
    // AT$QCRMCALL=1,1.
    EXPECT_EQ("AT\r\nAT+CSCLK=1\r\nAT+CGMM\r\nAT+CGMM\r\nAT$QCRMCALL=1,1\r\nAT$QCRMCALL?\r\nAT$QCRMCALL=0,1\r\n"
              "AT+CPOF\r\n",
              m_modem.Received());
    EXPECT_EQ("udhcpc -i eth9\ncat /sys/class/net/wwan0/qmi/raw_ip\nifconfig wwan0 mtu 1430\nifconfig wwan0 up\n"
              "udhcpc -f -i wwan0\nifconfig wwan0\nifconfig wwan0 down\n",
              Commands());
    // Disconnect ended the service's own DHCP client, and only that one.
    std::istringstream pids(ReadFile(m_dir + "/udhcpc.pids"));
    pid_t unrelated = 0, ours = 0;
    // The first pid is the test's own client, the second the one the service started during
    // Connect.
    pids >> unrelated >> ours;
    EXPECT_EQ(m_unrelated, unrelated);
    EXPECT_TRUE(IsAlive(m_unrelated));
    EXPECT_FALSE(IsAlive(ours));

    Send(Frame(Ipc::Quit, ""));
    EXPECT_EQ(0, WaitExit());
}

TEST_F(ModemServiceTest, RequestsBeforePowerOnAndUnknownTypes)
{
    StartAndAccept();
    Expect(Ipc::GetSimStatus, "", Record(2, -2, "Chip is not initialized!"));
    Expect(Ipc::ReadSms, "\x03",
           Record(2, -100, "Chip internal fail! Write cmd AT+CMGR=3\r\n to modem failed, written bytes 4294967295 "
                           "expected 11"));
    // DebugCommand answers without power-on and sends nothing to the modem, as the check of
    // Received below shows.
    Expect(Ipc::DebugCommand, "FLUSH\r\n", Record(1, 0, ""));
    // A payload on a request without one is ignored.
    Expect(Ipc::PowerOff, "stray", Record(1, 0, ""));
    // Unknown types get no frame: the next frame answers the next request.
    Send(Frame(Ipc::Hello, "") + Frame(39, "x") + Frame(0x7fffffff, ""));
    Expect(Ipc::Connect, "", Record(2, -2, "Chip is not initialized!"));
    // One warning per unknown frame.
    EXPECT_EQ(3u, CountOf(Err(), "[WARNING] Unknown message type\n"));
    EXPECT_EQ("", m_modem.Received());
    Send(Frame(Ipc::Quit, ""));
    EXPECT_EQ(0, WaitExit());
}

TEST_F(ModemServiceTest, InjectionAttemptsAreRefusedBeforeTheModem)
{
    StartAndAccept();
    PowerOn();
    // Taken after PowerOn, so any byte of a refused request would show as a difference at the end.
    std::string received = m_modem.Received();
    // The NUL is appended separately because a string literal built from chars would stop at it.
    Expect(Ipc::SetApn, std::string("\"\r\nAT+CPOF\r\n", 12) + '\0',
           Record(2, -2, "Refused: APN holds a quote, a semicolon or a control character"));
    Expect(Ipc::SetClock, "24/01/01,00:00:00\";+CPOF",
           Record(2, -2, "Refused: the clock text holds a quote, a semicolon or a control character"));
    Expect(Ipc::EnterPin, "0000\r\nAT+CPOF", Record(2, -2, "Refused: a PIN must be digits only"));
    // The literal is split after \x1a so the hex escape does not also take the following 'A' as a
    // digit.
    Expect(Ipc::WriteSms, std::string("\x01") + "4917012345" + std::string(6, '\0') + "hi\x1a" "AT+CPOF\r\n",
           Record(2, -2, "Refused: the message holds Ctrl-Z or ESC"));
    EXPECT_EQ(received, m_modem.Received());
    Send(Frame(Ipc::Quit, ""));
    EXPECT_EQ(0, WaitExit());
}

// Quit jumps a full queue: the running request is answered, the waiting ones
// are dropped unanswered, and the service stops with zero.
TEST_F(ModemServiceTest, QuitWithAFullQueueBehindASlowModem)
{
    StartAndAccept();
    PowerOn();
    // These answers are held back until Release, so requests pile up behind the running one.
    m_modem.On("AT+CPIN?\r\n", {"\r\n+CPIN: READY\r\n\r\nOK\r\n"}, true);
    m_modem.On("AT+CGMM\r\n", {"\r\nSIMCOM_SIM7100E\r\n\r\nOK\r\n"}, true);
    Send(Frame(Ipc::GetSimStatus, ""));
    // Three commands: AT and AT+CSCLK=1 from PowerOn, then AT+CPIN? of the held GetSimStatus.
    ASSERT_TRUE(m_modem.WaitForCommands(3));
    // 16 requests fill the queue, the 17th holds the receive thread.
    std::string burst;
    for (int i = 0; i < 17; ++i)
        burst += Frame(Ipc::GetChipType, "");
    Send(burst + Frame(Ipc::Quit, ""));
    // The running request ends. The next one either starts before the Quit
    // is read (then it is answered) or is dropped with the rest.
    m_modem.Release();
    // Waits for 16 drop lines, so the Quit has been read before the second Release.
    ASSERT_TRUE(WaitForOutput("dropped: the service stops", 16));
    m_modem.Release();
    std::vector<SFrame> frames;
    SFrame frame;
    // Ends when the service closes the connection after Quit.
    while (ReadFrame(&frame))
        frames.push_back(frame);
    EXPECT_EQ(0, WaitExit());
    ASSERT_GE(frames.size(), 1u);
    ASSERT_LE(frames.size(), 2u);
    EXPECT_EQ(Record(1, 0, "\r\n+CPIN: READY\r\n\r\nOK\r\n"), frames[0].payload);
    if (frames.size() == 2) {
        EXPECT_EQ((uint32_t)Ipc::GetChipType, frames[1].type);
    }
    // Each of the 17 GetChipType requests is either answered or logged as dropped, never both.
    EXPECT_EQ(17u, frames.size() - 1 + CountOf(Out(), "request of type 14 dropped: the service stops"));
    // Each answered GetChipType sent one AT+CGMM on top of the three commands before the burst.
    EXPECT_EQ(3u + (frames.size() - 1), m_modem.Commands().size());
}

TEST_F(ModemServiceTest, LostOrBrokenConnectionEndsWithOne)
{
    struct SCase {
        const char* name;
        std::string bytes;  // sent before the peer closes
        const char* message;
    };
    const SCase cases[] = {
        {"close", "", "[ERROR] Receive thread on read frame."},
        {"close inside a header", std::string("\x08\x00", 2), "[ERROR] Receive thread on read frame."},
        {"close inside a payload", Frame(Ipc::SetApn, "internet").substr(0, 11), "[ERROR] Receive thread on read data."},
        {"oversized frame", std::string("\x01\x00\x01\x00\x19\x00\x00\x00", 8),
         "[ERROR] Receive thread on read frame: size 65537 above the limit of 65536 bytes."},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        StartAndAccept();
        if (!c.bytes.empty())
            Send(c.bytes);
        // The oversized header alone makes the service stop, so the peer keeps its side open;
        // every other case ends with the peer's half-close.
        if (c.bytes.size() != 8)
            shutdown(m_peer, SHUT_WR);
        EXPECT_EQ(1, WaitExit());
        EXPECT_NE(std::string::npos, Err().find(c.message));
        close(m_peer);
        // Cleared so the next case and TearDown do not close it again.
        m_peer = -1;
    }
}

TEST_F(ModemServiceTest, TerminationSignalEndsWithZero)
{
    for (bool midExchange : {false, true}) {
        SCOPED_TRACE(midExchange ? "mid-exchange" : "idle");
        StartAndAccept();
        if (midExchange) {
            // The held OK keeps the service inside a modem exchange when the signal arrives.
            m_modem.On("AT\r\n", kOk, true);
            Send(Frame(Ipc::PowerOn, ""));
            ASSERT_TRUE(m_modem.WaitForCommands(1));
        } else {
            Expect(Ipc::GetSimStatus, "", Record(2, -2, "Chip is not initialized!"));
        }
        kill(m_pid, SIGTERM);
        EXPECT_EQ(0, WaitExit());
        EXPECT_NE(std::string::npos, Out().find("SigHandler(): Terminated Signal: 15\n"));
        EXPECT_EQ(std::string::npos, Out().find("Stand by")) << "no stand-by on a signal";
        SFrame frame;
        // The service closes the connection without answering; mid-exchange the PowerOn gets no
        // record.
        EXPECT_FALSE(ReadFrame(&frame));
        if (midExchange)
            m_modem.Release();
        close(m_peer);
        m_peer = -1;
    }
}

}  // namespace
