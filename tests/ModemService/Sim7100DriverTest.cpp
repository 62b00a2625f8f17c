// The modem driver against a scripted modem on a pseudo-terminal: the exact
// bytes each operation sends, how answers are read and judged, the texts
// and codes of the response records, and the refusals that send nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>

#include <cstring>
#include <string>
#include <vector>

#include "ModemService/CSim7100Impl.h"
#include "ModemService/FakeModem.h"
#include "Engine/Linux/Pal/TestTempDir.h"

namespace {

using Impl = CSim7100::CSim7100Impl;
// Single-piece answer the fake modem writes back for commands that simply succeed.
const CFakeModem::Pieces kOk = {"\r\nOK\r\n"};

// Records the data-link commands instead of running them.
class CRecordingShell : public IDataLinkShell {
public:
    // Calls are appended in order, so a test can compare the whole sequence of data-link steps
    // against one vector.
    void Run(const char* command) override { commands.push_back(command); }
    void StartDhcpClient(const char* interfaceName) override
    {
        // DHCP start and stop are recorded as pseudo-commands, so their position among the
        // ifconfig steps is checked too.
        commands.push_back(std::string("start dhcp ") + interfaceName);
    }
    void StopDhcpClient() override { commands.push_back("stop dhcp"); }
    std::vector<std::string> commands;
};

// Counts calls made through the driver's injected sleep hook. The requested length is ignored, so
// no test waits in real time. SetUp resets it to zero.
unsigned g_sleeps = 0;
void CountSleep(uint32_t)
{
    ++g_sleeps;
}

// Probes descriptors 0 to 1023 with F_GETFD, which returns -1 for a closed one. Comparing two
// counts shows whether a descriptor was leaked.
int OpenDescriptors()
{
    int count = 0;
    for (int fd = 0; fd < 1024; ++fd)
        count += fcntl(fd, F_GETFD) != -1;
    return count;
}

// Each search resumes one past the previous hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
size_t CountOf(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

class Sim7100DriverTest : public ::testing::Test {
protected:
    // Points the driver at the pseudo-terminal's path and the recording shell. Polls time out
    // after 100 ms and sleeps only bump g_sleeps, so retry loops finish quickly.
    void SetUp() override
    {
        ASSERT_TRUE(m_modem.Ok());
        m_driver.SetDevicePath(m_modem.Path());
        m_driver.SetShell(&m_shell);
        SModemTiming timing;
        timing.pollTimeoutMs = 100;
        timing.sleepMs = CountSleep;
        m_driver.SetTiming(timing);
        g_sleeps = 0;
    }
    void TearDown() override { Impl::SetDebugLogEnabled(false); }

    // Scripts the two commands PowerOn sends and requires status 1. It then snapshots everything
    // received, so Sent() reports only what later steps send.
    void PowerUp()
    {
        m_modem.On("AT\r\n", kOk);
        m_modem.On("AT+CSCLK=1\r\n", kOk);
        SCmdResponse response = m_driver.PowerOn();
        ASSERT_EQ(1, response.cmdStatus) << response.text;
        m_sentBefore = m_modem.Received();
    }
    // What the modem received since PowerUp.
    std::string Sent() { return m_modem.Received().substr(m_sentBefore.size()); }

    CFakeModem m_modem;
    CRecordingShell m_shell;
    Impl m_driver;
    // Bytes the modem had received when PowerUp finished; Sent() strips this prefix.
    std::string m_sentBefore;
};

TEST_F(Sim7100DriverTest, PowerOnSetsUpTheRawPortAndSendsItsTwoCommands)
{
    PowerUp();
    EXPECT_EQ("AT\r\nAT+CSCLK=1\r\n", m_sentBefore);
    // A successful power-on goes through exactly one sleep.
    EXPECT_EQ(1u, g_sleeps);
    // The settings are read through the master side of the pseudo-terminal. They must be raw: no
    // echo, canonical mode or signals, no input translation or flow control, no output processing,
    // 8 data bits, no parity, and 115200 baud both ways.
    termios settings{};
    ASSERT_EQ(0, tcgetattr(m_modem.Master(), &settings));
    EXPECT_EQ(0u, settings.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN));
    EXPECT_EQ(0u, settings.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON));
    EXPECT_EQ(0u, settings.c_oflag & OPOST);
    EXPECT_EQ((tcflag_t)CS8, settings.c_cflag & CSIZE);
    EXPECT_EQ(0u, settings.c_cflag & PARENB);
    EXPECT_EQ((speed_t)B115200, cfgetospeed(&settings));
    EXPECT_EQ((speed_t)B115200, cfgetispeed(&settings));

    // A second power-on closes the first descriptor instead of leaking it.
    int before = OpenDescriptors();
    ASSERT_EQ(1, m_driver.PowerOn().cmdStatus);
    EXPECT_EQ(before, OpenDescriptors());

    m_modem.On("AT+CPOF\r\n", kOk);
    SCmdResponse off = m_driver.PowerOff();
    EXPECT_EQ(1, off.cmdStatus);
    // After power-off the descriptor reads -1 and the driver reports itself uninitialised.
    EXPECT_EQ(-1, m_driver.Descriptor());
    EXPECT_FALSE(m_driver.IsInitialised());
}

TEST_F(Sim7100DriverTest, PowerOnFailures)
{
    // A path that cannot be opened makes PowerOn fail with errCode -2.
    m_driver.SetDevicePath("/nonexistent/ttyUSB2");
    SCmdResponse response = m_driver.PowerOn();
    EXPECT_EQ(2, response.cmdStatus);
    EXPECT_EQ(-2, response.errCode);
    EXPECT_STREQ("Chip is not powered on!", response.text);
    // The failed open goes through 60 sleeps before giving up.
    EXPECT_EQ(60u, g_sleeps);

    m_driver.SetDevicePath(m_modem.Path());
    // Here the port opens but AT is answered with ERROR. The text changes while errCode stays -2.
    m_modem.On("AT\r\n", {"\r\nERROR\r\n"});
    response = m_driver.PowerOn();
    EXPECT_STREQ("Modem is not responding to AT command!", response.text);
    EXPECT_EQ(-2, response.errCode);
    EXPECT_TRUE(m_driver.IsInitialised()) << "the port stays open";
}

TEST_F(Sim7100DriverTest, AnswersAreReadInPiecesAndJudgedWhole)
{
    PowerUp();
    // OK split over two writes, an unsolicited line in the middle.
    m_modem.On("AT+CSQ\r\n", {"\r\n+CREG: 1\r\n\r\n+CSQ: 17,99\r\n\r\nO", "K\r\n"});
    SCmdResponse response = m_driver.GetSignalQuality();
    EXPECT_EQ(1, response.cmdStatus);
    // errCode carries the first number of "+CSQ: 17,99".
    EXPECT_EQ(17, response.errCode);
    EXPECT_STREQ("CSQ: \r\n+CREG: 1\r\n\r\n+CSQ: 17,99\r\n\r\nOK\r\n", response.text);

    m_modem.On("AT+CGMR\r\n", {"\r\nERROR\r\n"});
    response = m_driver.GetFirmwareVersion();
    EXPECT_EQ(2, response.cmdStatus);
    // On failure errCode holds the checker's status, and the text starts with the command name.
    EXPECT_EQ(Impl::Error, response.errCode);
    EXPECT_STREQ("AT+CGMR: Chip internal fail! \r\nERROR\r\n", response.text);

    // A silent modem: 20 polls, then no response.
    testing::internal::CaptureStdout();
    // Nothing is scripted for this command, so the modem stays silent through every poll.
    EXPECT_EQ(Impl::NoResponse, m_driver.SendCommand("AT+SILENT\r\n", 1, Impl::CheckDefaultResponse));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(20u, CountOf(out, "No RX data. Retry: "));
    // The trailing newline pins the first retry to number 1, not 10 or 11.
    EXPECT_NE(std::string::npos, out.find("No RX data. Retry: 1\n"));
}

TEST_F(Sim7100DriverTest, TwoAnswerCommandsWaitForTheSecond)
{
    PowerUp();
    struct SCase {
        const char* result;
        Impl::ECmdStatus expected;
    };
    // Each row: the second answer and the status it must produce. "10" fails because the whole
    // number is compared with zero.
    for (const SCase& c : {SCase{"\r\n+CGPSXD: 0\r\n", Impl::Ok}, SCase{"\r\n+CGPSXD: 1\r\n", Impl::Error},
                           SCase{"\r\n+CGPSXD: 10\r\n", Impl::Error}}) {
        m_modem.On("AT+CGPSXD=0\r\n", {"\r\nOK\r\n", c.result});
        // 13 is the byte length of "AT+CGPSXD=0\r\n".
        SCmdResponse response = m_driver.DebugCommand("AT+CGPSXD=0\r\n", 13);
        // Success maps to cmdStatus 1 with errCode 0. Any other status gives cmdStatus 2, and
        // errCode carries that status.
        EXPECT_EQ(c.expected == Impl::Ok ? 1 : 2, response.cmdStatus) << c.result;
        EXPECT_EQ(c.expected == Impl::Ok ? 0 : (int)c.expected, response.errCode) << c.result;
        // The text is both answers joined in arrival order.
        EXPECT_EQ(std::string("\r\nOK\r\n") + c.result, response.text);
    }
    // The first answer alone: the polls run out, its Ok stands.
    m_modem.On("AT+CHTPUPDATE\r\n", kOk);
    // HtpUpdate waits for two answers, but only OK arrives. The polls run out and that first Ok
    // decides the result.
    SCmdResponse response = m_driver.HtpUpdate();
    EXPECT_EQ(1, response.cmdStatus);
    EXPECT_STREQ("HTP UPDATE: \r\nOK\r\n", response.text);
}

TEST_F(Sim7100DriverTest, FullAnswerBufferKeepsItsTerminator)
{
    PowerUp();
    // 6000 bytes with no result code, sent in three writes, overrun the answer buffer.
    m_modem.On("AT+CMGL=4\r\n", {std::string(2000, 'a'), std::string(2000, 'b'), std::string(2000, 'c')});
    EXPECT_EQ(Impl::BufferFull, m_driver.SendCommand("AT+CMGL=4\r\n", 1, Impl::CheckDefaultResponse));
    // The stored answer holds 4095 characters and is still NUL-terminated.
    EXPECT_EQ(4095u, strlen(m_driver.Answer()));
}

TEST_F(Sim7100DriverTest, BeforePowerOn)
{
    // 4 is the length of "AT\r\n". DebugCommand refuses before writing because the port was never
    // opened.
    SCmdResponse response = m_driver.DebugCommand("AT\r\n", 4);
    EXPECT_EQ(2, response.cmdStatus);
    EXPECT_EQ(-2, response.errCode);
    EXPECT_STREQ("Chip is not initialized!", response.text);

    // Read and delete have no initialised check: their write fails.
    response = m_driver.ReadSms("\x03", 1);
    EXPECT_EQ(2, response.cmdStatus);
    EXPECT_EQ(Impl::NoResponse, response.errCode);
    EXPECT_STREQ("Chip internal fail! Write cmd AT+CMGR=3\r\n to modem failed, written bytes 4294967295 expected 11",
                 response.text);

    // A missing byte field is refused, not read past the payload.
    for (auto op : {&Impl::ReadSms, &Impl::DeleteSms, &Impl::SetSmsMode, &Impl::ListSms}) {
        response = (m_driver.*op)("\x01", 0);
        EXPECT_EQ(2, response.cmdStatus);
        EXPECT_EQ(-2, response.errCode);
        EXPECT_STREQ("Request payload too short!", response.text);
    }
    // A one-byte payload is refused for DeleteSms as well, although ReadSms accepted one byte
    // above.
    EXPECT_EQ(-2, m_driver.DeleteSms("\x01", 1).errCode);

    // Powering off a driver that never powered on succeeds with an empty text.
    response = m_driver.PowerOff();
    EXPECT_EQ(1, response.cmdStatus);
    EXPECT_STREQ("", response.text);
    // FLUSH also succeeds with an empty text. The final check confirms nothing in this test
    // reached the modem.
    response = m_driver.DebugCommand("FLUSH\r\n", 7);
    EXPECT_EQ(1, response.cmdStatus);
    EXPECT_STREQ("", response.text);
    EXPECT_EQ("", m_modem.Received());
}

TEST_F(Sim7100DriverTest, DebugModeTogglesAndLogsTheTraffic)
{
    CTestTempDir dir("modem_log");
    ASSERT_FALSE(dir.Path().empty());
    std::string log = dir.File("LteDebug.txt");
    m_driver.SetDebugLogPath(log);
    // DBG toggles debug logging, and this works even before power-on. Switching it off after
    // PowerUp leaves exactly the power-up traffic in the log.
    EXPECT_STREQ("DEBUG MODE 1", m_driver.DebugCommand("DBG\r\n", 5).text);
    PowerUp();
    EXPECT_STREQ("DEBUG MODE 0", m_driver.DebugCommand("DBG\r\n", 5).text);
    FILE* file = fopen(log.c_str(), "r");
    ASSERT_NE(nullptr, file);
    char text[256] = {};
    size_t n = fread(text, 1, sizeof(text) - 1, file);
    fclose(file);
    // Each command is logged as "[INPUT] " plus its bytes and a newline. Each answer follows as
    // "[OUTPUT] " plus its bytes and a newline.
    EXPECT_EQ(std::string("[INPUT] AT\r\n\n[OUTPUT] \r\nOK\r\n\n[INPUT] AT+CSCLK=1\r\n\n[OUTPUT] \r\nOK\r\n\n"),
              std::string(text, n));
}

TEST_F(Sim7100DriverTest, ConnectAndDisconnectDriveTheDataLink)
{
    PowerUp();
    // The model answer decides the data-link steps. For SIMCOM_SIM7600G they include the raw-IP
    // read and the MTU setting.
    m_modem.On("AT+CGMM\r\n", {"\r\nSIMCOM_SIM7600G\r\n\r\nOK\r\n"});
    // Connect sends "=1,1" and Disconnect sends "=0,1".
    m_modem.On("AT$QCRMCALL=1,1\r\n", kOk);
    m_modem.On("AT$QCRMCALL=0,1\r\n", kOk);
    SCmdResponse response = m_driver.Connect();
    EXPECT_EQ(1, response.cmdStatus);
    EXPECT_EQ((std::vector<std::string>{"cat /sys/class/net/wwan0/qmi/raw_ip", "ifconfig wwan0 mtu 1430",
                                        "ifconfig wwan0 up", "start dhcp wwan0", "ifconfig wwan0"}),
              m_shell.commands);
    std::string sent = Sent();
    EXPECT_STREQ("Modem already connected", m_driver.Connect().text);
    EXPECT_EQ(sent, Sent()) << "a second connect sends nothing";
    // Changing the APN is refused while the link is up.
    EXPECT_STREQ("LTE must be disconnected!", m_driver.SetApn("internet", 9).text);

    m_shell.commands.clear();
    response = m_driver.Disconnect();
    EXPECT_EQ(1, response.cmdStatus);
    // Disconnect takes the interface down before stopping DHCP.
    EXPECT_EQ((std::vector<std::string>{"ifconfig wwan0 down", "stop dhcp"}), m_shell.commands);
    EXPECT_EQ("AT+CGMM\r\nAT$QCRMCALL=1,1\r\nAT$QCRMCALL=0,1\r\n", Sent());
    EXPECT_STREQ("Modem already disconnected", m_driver.Disconnect().text);

    // Other chips skip the raw-IP and MTU steps; an unknown one is refused.
    m_shell.commands.clear();
    // Two answers are scripted for the same command: the next Connect gets SIM7100E and the one
    // after gets SIM800.
    m_modem.On("AT+CGMM\r\n", {"\r\nSIMCOM_SIM7100E\r\n\r\nOK\r\n"});
    m_modem.On("AT+CGMM\r\n", {"\r\nSIM800\r\n\r\nOK\r\n"});
    ASSERT_EQ(1, m_driver.Connect().cmdStatus);
    EXPECT_EQ((std::vector<std::string>{"ifconfig wwan0 up", "start dhcp wwan0", "ifconfig wwan0"}), m_shell.commands);
    m_driver.Disconnect();
    response = m_driver.Connect();
    EXPECT_EQ(-2, response.errCode);
    // The refusal text ends with the raw model answer.
    EXPECT_STREQ("Unknown chip type! \r\nSIM800\r\n\r\nOK\r\n", response.text);
}

// Peer texts that would end the quoted argument or the command line are
// refused before anything goes to the modem.
TEST_F(Sim7100DriverTest, InjectionAttemptsSendNothing)
{
    PowerUp();
    // The auth payload is 512 bytes: the user at offset 0 and the password at offset 256, padded
    // with NULs. This password carries a quote and a CRLF.
    std::string auth(512, '\0');
    auth.replace(0, 4, "user");
    auth.replace(256, 12, "pw\"\r\nAT+CPOF");
    std::string smsText = std::string("\x01") + "491701234567" + std::string(3, '\0') + "hi\x1a" "AT+CPOF\r\n";
    std::string smsPhone = std::string("\x01") + "+49170" + std::string(9, '\0') + "hi";
    struct SCase {
        const char* name;
        SCmdResponse (Impl::*op)(const void*, unsigned);
        std::string payload;
    };
    // Each row carries a quote, CR/LF, semicolon or Ctrl-Z inside an argument, or is too short.
    // Every one must return cmdStatus 2 with errCode -2.
    const SCase cases[] = {
        {"apn", &Impl::SetApn, "\"\r\nAT+CPOF\r\n"},
        {"apn semicolon", &Impl::SetApn, "a\";+CPOF"},
        {"auth", &Impl::SetAuth, auth},
        {"clock", &Impl::SetClock, "24/01/01\"\r\nAT+CPOF"},
        {"htp", &Impl::SetHtpServer, "host\r\nAT+CPOF"},
        {"pin", &Impl::EnterPin, "1234\r\nAT+CPOF"},
        {"new pin", &Impl::EnterPin, std::string("1234") + std::string(28, '\0') + "1;2"},
        {"empty pin", &Impl::EnterPin, ""},
        {"cmee", &Impl::SetErrorReport, "1;+CPOF"},
        {"sms text", &Impl::WriteSms, smsText},
        {"sms phone", &Impl::WriteSms, smsPhone},
        {"sms short", &Impl::WriteSms, ""},
    };
    for (const SCase& c : cases) {
        std::string payload = c.payload;
        SCmdResponse response = (m_driver.*c.op)(payload.data(), (unsigned)payload.size());
        EXPECT_EQ(2, response.cmdStatus) << c.name;
        EXPECT_EQ(-2, response.errCode) << c.name;
    }
    // None of the refused operations put a byte on the line.
    EXPECT_EQ("", Sent());

    // The same operations with clean texts go through.
    m_modem.SetDefault(kOk);
    // 17 is the 16 characters of "internet.example" plus its terminator.
    EXPECT_EQ(1, m_driver.SetApn("internet.example", 17).cmdStatus);
    auth = std::string(512, '\0');
    auth.replace(0, 4, "user");
    auth.replace(256, 6, "secret");
    EXPECT_EQ(1, m_driver.SetAuth(auth.data(), (unsigned)auth.size()).cmdStatus);
    // The CGAUTH line puts the password before the user.
    EXPECT_EQ("AT+CGDCONT=1,\"IP\",\"internet.example\"\r\nAT+CGAUTH=1,3,\"secret\",\"user\"\r\n", Sent());
}

TEST_F(Sim7100DriverTest, SimStatesAndPin)
{
    PowerUp();
    const struct {
        const char* answer;
        int32_t status;
    } cases[] = {
        {"\r\n+CPIN: READY\r\n\r\nOK\r\n", 1},    {"\r\n+CPIN: SIM PIN2\r\n\r\nOK\r\n", 7},
        {"\r\n+CPIN: SIM PUK2\r\n\r\nOK\r\n", 8}, {"\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n", 5},
        {"\r\n+CPIN: SIM PUK\r\n\r\nOK\r\n", 6},  {"\r\nERROR\r\n", 2},
    };
    // Answers map to cmdStatus as READY 1, SIM PIN 5, SIM PUK 6, SIM PIN2 7, SIM PUK2 8, and ERROR
    // 2. errCode stays 0 and the text is the raw answer.
    for (const auto& c : cases) {
        m_modem.On("AT+CPIN?\r\n", {c.answer});
        SCmdResponse response = m_driver.GetSimStatus();
        EXPECT_EQ(c.status, response.cmdStatus) << c.answer;
        EXPECT_EQ(0, response.errCode) << c.answer;
        EXPECT_STREQ(c.answer, response.text);
    }
    // A ready SIM gets no PIN.
    m_modem.On("AT+CPIN?\r\n", {"\r\n+CPIN: READY\r\n\r\nOK\r\n"});
    m_modem.On("AT+CPIN?\r\n", {"\r\n+CPIN: SIM PUK\r\n\r\nOK\r\n"});
    std::string sent = Sent();
    // EnterPin first asks AT+CPIN?. A READY answer is returned as is and no PIN is sent.
    SCmdResponse response = m_driver.EnterPin("1234", 5);
    EXPECT_EQ(1, response.cmdStatus);
    EXPECT_STREQ("\r\n+CPIN: READY\r\n\r\nOK\r\n", response.text);
    EXPECT_EQ("AT+CPIN?\r\n", Sent().substr(sent.size()));
    m_modem.On("AT+CPIN=12345678,4321\r\n", kOk);
    std::string pinAndNew = std::string("12345678") + std::string(24, '\0') + "4321";
    // The second query answers SIM PUK, so the PIN goes out. The PIN fills a 32-byte field (8
    // characters and 24 NULs), the new PIN follows, and the extra byte in the length covers the
    // terminator.
    response = m_driver.EnterPin(pinAndNew.data(), (unsigned)pinAndNew.size() + 1);
    EXPECT_EQ(1, response.cmdStatus) << response.text;
    EXPECT_EQ("AT+CPIN?\r\nAT+CPIN?\r\nAT+CPIN=12345678,4321\r\n", Sent().substr(sent.size()));
}

TEST_F(Sim7100DriverTest, StatusQueries)
{
    PowerUp();
    struct SCase {
        const char* command;
        const char* answer;
        SCmdResponse (Impl::*op)();
        int32_t status;
        int32_t errCode;
        const char* text;
    };
    // The SPN row shows the name taken from inside the quotes with '-' and '.' turned into spaces.
    // Network mode returns its second number in errCode. IsConnected maps a $QCRMCALL answer to 3
    // and ERROR to 4. The firmware text is only the version.
    const SCase cases[] = {
        {"AT+CSQ\r\n", "\r\n+CSQ: 99,99\r\n\r\nOK\r\n", &Impl::GetSignalQuality, 2, 0,
         "CSQ: \r\n+CSQ: 99,99\r\n\r\nOK\r\n"},
        {"AT+CSPN?\r\n", "\r\n+CSPN: \"Voda-fone.DE\",0\r\n\r\nOK\r\n", &Impl::GetServiceProvider, 1, 0,
         "SPN: Voda fone DE"},
        {"AT+CNSMOD?\r\n", "\r\n+CNSMOD: 0,8\r\n\r\nOK\r\n", &Impl::GetNetworkMode, 1, 8,
         "NSMOD: \r\n+CNSMOD: 0,8\r\n\r\nOK\r\n"},
        {"AT$QCRMCALL?\r\n", "\r\n$QCRMCALL: 1, V4\r\n\r\nOK\r\n", &Impl::IsConnected, 3, 0,
         "\r\n$QCRMCALL: 1, V4\r\n\r\nOK\r\n"},
        {"AT$QCRMCALL?\r\n", "\r\nERROR\r\n", &Impl::IsConnected, 4, 0, "\r\nERROR\r\n"},
        {"AT+CGMR\r\n", "\r\n+CGMR: LE11B08SIM7600M22\r\n\r\nOK\r\n", &Impl::GetFirmwareVersion, 1, 0,
         "LE11B08SIM7600M22"},
    };
    for (const SCase& c : cases) {
        m_modem.On(c.command, {c.answer});
        SCmdResponse response = (m_driver.*c.op)();
        EXPECT_EQ(c.status, response.cmdStatus) << c.answer;
        EXPECT_EQ(c.errCode, response.errCode) << c.answer;
        EXPECT_STREQ(c.text, response.text);
    }
}

TEST_F(Sim7100DriverTest, GprsRegistrationGivesUpAfterThirtyPolls)
{
    PowerUp();
    g_sleeps = 0;
    m_modem.On("AT+CGREG?\r\n", {"\r\n+CGREG: 0,2\r\n\r\nOK\r\n"});
    SCmdResponse response = m_driver.GpsAssistDownload();
    EXPECT_EQ(2, response.cmdStatus);
    EXPECT_EQ(0, response.errCode);
    EXPECT_EQ(0, strncmp(response.text, "GPRS registration fail!\r\nWaiting for GPRS registration - maximum retries count "
                                        "reached:\r\n\r\n+CGREG: 0,2\r\n",
                         100))
        << response.text;
    // Thirty queries with 29 sleeps between them, and the GPS download is never attempted after
    // the failure.
    EXPECT_EQ(30u, CountOf(Sent(), "AT+CGREG?\r\n"));
    EXPECT_EQ(29u, g_sleeps);
    EXPECT_EQ(std::string::npos, Sent().find("AT+CGPSXD"));

    // Registered with a report mode other than 0 counts as failed.
    m_modem.On("AT+CGREG?\r\n", {"\r\n+CGREG: 1,1\r\n\r\nOK\r\n"});
    response = m_driver.WaitGprsRegistration();
    EXPECT_EQ(0, strncmp(response.text, "Waiting for GPRS registration - fail!", 37)) << response.text;

    // "0,5" counts as registered, so the download goes ahead and succeeds after its two answers.
    m_modem.On("AT+CGREG?\r\n", {"\r\n+CGREG: 0,5\r\n\r\nOK\r\n"});
    m_modem.On("AT+CGPSXD=0\r\n", {"\r\nOK\r\n", "\r\n+CGPSXD: 0\r\n"});
    response = m_driver.GpsAssistDownload();
    EXPECT_EQ(1, response.cmdStatus) << response.text;
}

TEST_F(Sim7100DriverTest, LocationByBaseStations)
{
    PowerUp();
    // Firmware naming SIM7100E makes LbsStart return 10 without sending AT+CNETSTART.
    m_modem.On("AT+CGMR\r\n", {"\r\n+CGMR: 4534B06SIM7100E\r\n\r\nOK\r\n"});
    SCmdResponse response = m_driver.LbsStart();
    EXPECT_EQ(10, response.cmdStatus);
    EXPECT_EQ(std::string::npos, Sent().find("AT+CNETSTART"));

    m_modem.On("AT+CGMR\r\n", {"\r\n+CGMR: LE11B08SIM7600M22\r\n\r\nOK\r\n"});
    m_modem.On("AT+CNETSTART\r\n", {"\r\nOK\r\n", "\r\n+CNETSTART: 0\r\n"});
    response = m_driver.LbsStart();
    EXPECT_EQ(1, response.cmdStatus) << response.text;
    // Here OK and the result arrive in one write. The nonzero code 3 gives cmdStatus 2 and reaches
    // errCode.
    m_modem.On("AT+CNETSTART\r\n", {"\r\nOK\r\n\r\n+CNETSTART: 3\r\n"});
    response = m_driver.LbsStart();
    EXPECT_EQ(2, response.cmdStatus);
    EXPECT_EQ(3, response.errCode);

    m_modem.On("AT+CLBS=1\r\n", {"\r\nOK\r\n", "\r\n+CLBS: 0,31.2,121.5,550\r\n"});
    response = m_driver.LbsGetLocation();
    EXPECT_EQ(1, response.cmdStatus);
    // The text keeps only the +CLBS line.
    EXPECT_STREQ("+CLBS: 0,31.2,121.5,550\r\n", response.text);
}

TEST_F(Sim7100DriverTest, ShortMessages)
{
    PowerUp();
    m_modem.On("AT+CMGF?\r\n", {"\r\n+CMGF: 1\r\n\r\nOK\r\n"});
    m_modem.On("AT+CMGL=\"ALL\"\r\n", {"\r\nOK\r\n"});
    // The first payload byte picks the filter: 4 lists "ALL" and 1 lists "REC READ". An empty list
    // gives an empty text.
    SCmdResponse response = m_driver.ListSms("\x04\x01", 2);
    EXPECT_EQ(1, response.cmdStatus);
    EXPECT_STREQ("", response.text);

    // This listing is over 1100 bytes, which ListSms refuses as too big.
    std::string big = "\r\n+CMGL: 1,\"REC READ\"\r\n" + std::string(1100, 'z') + "\r\n\r\nOK\r\n";
    m_modem.On("AT+CMGL=\"REC READ\"\r\n", {big});
    response = m_driver.ListSms("\x01\x00", 2);
    EXPECT_EQ(2, response.cmdStatus);
    EXPECT_EQ(0, strncmp(response.text, "AT+CMGL: Too big response!\r\n", 28)) << response.text;

    m_modem.On("AT+CMGD=3\r\n", kOk);
    // Payload bytes 3 and 0 are the message index and the flag.
    EXPECT_STREQ("Deleted SMS #3, flag 0", m_driver.DeleteSms("\x03\x00", 2).text);

    // Writing switches to text mode first, then waits for the prompt.
    m_modem.On("AT+CMGF=1\r\n", kOk);
    // The number gets a leading "+", and the CMGW line must be answered by the "> " prompt before
    // the text is sent.
    m_modem.On("AT+CMGW=\"+491701234567\",,\"STO UNSENT\"\r\n", {"\r\n> "});
    m_modem.On("hello\r\nworld\x1a", {"\r\n+CMGW: 7\r\n\r\nOK\r\n"});
    std::string payload = std::string("\x02") + "491701234567" + std::string(4, '\0') + "hello\r\nworld";
    std::string sent = Sent();
    response = m_driver.WriteSms(payload.data(), (unsigned)payload.size());
    EXPECT_EQ(1, response.cmdStatus) << response.text;
    // errCode is the storage index from "+CMGW: 7".
    EXPECT_EQ(7, response.errCode);
    EXPECT_EQ("AT+CMGF=1\r\nAT+CMGW=\"+491701234567\",,\"STO UNSENT\"\r\nhello\r\nworld\x1a",
              Sent().substr(sent.size()));

    // A long text is cut, but its Ctrl-Z always goes out.
    sent = Sent();
    std::string longPayload = std::string("\x02") + "491701234567" + std::string(4, '\0') + std::string(600, 'x');
    // A 600-character text goes out cut to 431 characters, followed by Ctrl-Z.
    m_modem.On(std::string(431, 'x') + "\x1a", {"\r\n+CMGW: 8\r\n\r\nOK\r\n"});
    response = m_driver.WriteSms(longPayload.data(), (unsigned)longPayload.size());
    EXPECT_EQ(8, response.errCode) << response.text;
    EXPECT_EQ('\x1a', Sent().back());
}

}  // namespace
