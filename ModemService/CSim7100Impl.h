// Driver of the SIMCom SIM7100/SIM7600 LTE modem on its serial port: the
// port set-up, one AT command exchange at a time with its result-code
// checkers, the debug log of the traffic, and the modem operations, each
// returning the response record that goes back to the peer. Used by the main
// thread only; it has no lock.
#ifndef TAVO_MODEMSERVICE_CSIM7100IMPL_H
#define TAVO_MODEMSERVICE_CSIM7100IMPL_H

#include <termios.h>

#include <cstdint>
#include <string>

#include "ModemService/CSim7100.h"
#include "ModemService/IDataLinkShell.h"
#include "ModemService/ModemTypes.h"

// Waits of the driver: the poll time-out of one read round and the pauses
// between power-on and registration attempts. Tests shorten them.
struct SModemTiming {
    uint32_t pollTimeoutMs = 1000;
    void (*sleepMs)(uint32_t ms) = nullptr;  // null: PalThreadSleep
};

class CSim7100::CSim7100Impl {
public:
    // Result of one command exchange, also carried in errCode.
    enum ECmdStatus : int32_t {
        Ok = 0,
        NoResponse = -100,
        Error = -101,
        Incomplete = -102,
        BufferFull = -103,
    };
    // Looks at the text of one answer and tells Ok, Error or Incomplete.
    using ResponseChecker = ECmdStatus (*)(const char* text, unsigned length);

    enum EDebugLogKind { kLogInput = 0, kLogOutput = 1, kLogFlushedOutput = 2 };

    static constexpr const char* kDefaultDevicePath = "/dev/ttyUSB2";
    static constexpr const char* kDefaultDebugLogPath = "/tmp/SD0/LteDebug.txt";
    static constexpr unsigned kAnswerSize = 4096;
    static constexpr unsigned kReadRetries = 20;
    static constexpr unsigned kPowerOnAttempts = 60;
    static constexpr unsigned kRegistrationAttempts = 30;
    static constexpr uint32_t kAttemptPauseMs = 1000;

    // The one driver of the program, created on first use.
    static CSim7100Impl& GetInstance();

    CSim7100Impl();
    // Puts the modem in stand-by (data link down, port closed).
    ~CSim7100Impl();
    CSim7100Impl(const CSim7100Impl&) = delete;
    CSim7100Impl& operator=(const CSim7100Impl&) = delete;

    // Settings, made before the first request.
    void SetDevicePath(const std::string& path) { m_devicePath = path; }
    void SetDebugLogPath(const std::string& path) { m_debugLogPath = path; }
    void SetTiming(const SModemTiming& timing) { m_timing = timing; }
    // The shell of the data link; null restores the system shell.
    void SetShell(IDataLinkShell* shell) { m_shell = shell != nullptr ? shell : &m_systemShell; }

    // The process-wide debug-log switch ("DBG\r\n" toggles it).
    static bool DebugLogEnabled();
    static void SetDebugLogEnabled(bool on);

    // --- AT channel
    bool InitUart();
    ECmdStatus SendCommand(const char* command, unsigned expectedAnswers, ResponseChecker checker);
    ECmdStatus ReadResponse(unsigned pollTimeoutMs, unsigned retries, unsigned expectedAnswers,
                            ResponseChecker checker);
    // Up to `length` bytes from one read once input is there within
    // `timeout` ms; 0 when none came, negative on an error.
    static int ReadUart(int descriptor, char* buffer, unsigned length, int timeout);
    // Discards the port's input (0) or input and output (2); with the debug
    // log on, what was pending is logged first.
    void FlushUart(int descriptor, int queue);
    void DebugLog(EDebugLogKind kind, const char* text);
    const char* Answer() const { return m_answer; }
    bool IsInitialised() const { return m_initialised; }
    bool IsLinkUp() const { return m_connected; }
    int Descriptor() const { return m_descriptor; }

    // --- Result-code checkers
    static ECmdStatus CheckDefaultResponse(const char* text, unsigned length);
    static ECmdStatus CheckPromptResponse(const char* text, unsigned length);
    static ECmdStatus CheckGpsResponse(const char* text, unsigned length);
    static ECmdStatus CheckLbsResponse(const char* text, unsigned length);
    static ECmdStatus CheckNetStartResponse(const char* text, unsigned length);
    static ECmdStatus CheckGpsXdResponse(const char* text, unsigned length);
    static ECmdStatus CheckHtpUpdateResponse(const char* text, unsigned length);
    // Expected answers and checker of a raw command.
    static void SelectResponseChecker(const char* command, unsigned* expectedAnswers, ResponseChecker* checker);

    // --- Operations (payloads as received: data may be null, size its length)
    SCmdResponse DebugCommand(const char* command, unsigned size);
    SCmdResponse PowerOn();
    SCmdResponse PowerOff();
    SCmdResponse StandBy();
    SCmdResponse Connect();
    SCmdResponse Disconnect();
    SCmdResponse SetAuth(const void* data, unsigned size);
    SCmdResponse SetApn(const void* data, unsigned size);
    SCmdResponse EnterPin(const void* data, unsigned size);
    SCmdResponse GetPinRetries();
    SCmdResponse GetSimStatus();
    SCmdResponse IsConnected();
    SCmdResponse GetChipType();
    SCmdResponse GetSignalQuality();
    SCmdResponse GetFirmwareVersion();
    SCmdResponse SetErrorReport(const void* data, unsigned size);
    SCmdResponse GetServiceProvider();
    SCmdResponse GetNetworkMode();
    SCmdResponse SetClock(const void* data, unsigned size);

    SCmdResponse GpsStart();
    SCmdResponse GpsStop();
    SCmdResponse GpsInfoConfig();
    SCmdResponse GetGpsXtra();
    SCmdResponse EnableGpsXtra();
    SCmdResponse GpsAssistDownload();
    SCmdResponse SetHtpServer(const void* data, unsigned size);
    SCmdResponse HtpUpdate();
    SCmdResponse LbsStart();
    SCmdResponse LbsStop();
    SCmdResponse LbsGetLocation();
    SCmdResponse GetSmsMode();
    SCmdResponse SetSmsMode(const void* data, unsigned size);
    SCmdResponse ListSms(const void* data, unsigned size);
    SCmdResponse ReadSms(const void* data, unsigned size);
    SCmdResponse DeleteSms(const void* data, unsigned size);
    SCmdResponse WriteSms(const void* data, unsigned size);
    SCmdResponse WaitGprsRegistration();

private:
    void Sleep(uint32_t ms);
    void ClosePort();
    // The common shape of a simple query: refusal when not initialised, one
    // command (by default with one answer and the default checker), the
    // failure text on anything but Ok. Returns true when the command answered
    // Ok (the record then has its success status and still needs its text).
    bool SimpleCommand(SCmdResponse* response, const char* command, const char* failureFormat,
                       unsigned expectedAnswers = 1, ResponseChecker checker = CheckDefaultResponse);
    // The refusals before an operation: not initialised, or (with
    // `linkDown`) the data link up. Returns true when it may go on.
    bool CanRun(SCmdResponse* response, bool linkDown = false);
    // A setting made of one text of the request: how it is checked, the
    // command that carries it and the text of its answer.
    struct STextSetting {
        bool linkDown;                            // refused while the data link is up
        bool (*valid)(const std::string& text);   // the text's check
        const char* refusal;                      // the text when the check fails
        const char* clearCommand;                 // sent first, its answer ignored (may be null)
        const char* commandFormat;                // printf format of the command, one %s
        unsigned commandSize;                     // the command is cut to this size (with its NUL)
        const char* answerFormat;                 // printf format of the answer text, one %s
    };
    SCmdResponse SetFromText(const STextSetting& setting, const std::string& text);
    SCmdResponse SetSmsModeTo(unsigned mode);

    int m_descriptor = -1;
    char m_answer[kAnswerSize] = {};
    termios m_serialSettings{};
    bool m_initialised = false;
    bool m_connected = false;

    std::string m_devicePath = kDefaultDevicePath;
    std::string m_debugLogPath = kDefaultDebugLogPath;
    SModemTiming m_timing;
    CSystemDataLinkShell m_systemShell;
    IDataLinkShell* m_shell = &m_systemShell;
};

#endif
