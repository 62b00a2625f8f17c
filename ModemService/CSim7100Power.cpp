// Power, data link, SIM and status operations of the driver.
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ModemService/AtAnswerParsers.h"
#include "ModemService/CSim7100Impl.h"
#include "ModemService/ModemOperationText.h"

using Impl = CSim7100::CSim7100Impl;
using namespace ModemAnswer;

namespace {

// Only the DHCP client gets this name; the shell command texts in Connect and Disconnect spell the
// same interface out, so a change must be made in both places.
constexpr const char* kDataInterface = "wwan0";
// Room for the longest command of a text setting.
constexpr unsigned kTextSettingCommandSize = 512;

}  // namespace

bool Impl::SimpleCommand(SCmdResponse* response, const char* command, const char* failureFormat,
                         unsigned expectedAnswers, ResponseChecker checker)
{
    if (!CanRun(response))
        return false;
    ECmdStatus result = SendCommand(command, expectedAnswers, checker);
    if (result != Ok) {
        response->cmdStatus = kCmdFailure;
        response->errCode = result;
        // The failure text shows whatever the modem sent into the answer buffer before the command
        // failed.
        SetText(response, failureFormat, m_answer);
        return false;
    }
    response->cmdStatus = kCmdSuccess;
    response->errCode = 0;
    return true;
}

bool Impl::CanRun(SCmdResponse* response, bool linkDown)
{
    if (!m_initialised) {
        SetNotInitialised(response);
        return false;
    }
    if (linkDown && m_connected) {
        SetRefused(response, "LTE must be disconnected!");
        return false;
    }
    return true;
}

SCmdResponse Impl::SetFromText(const STextSetting& setting, const std::string& text)
{
    SCmdResponse response = Failed(0);
    if (!CanRun(&response, setting.linkDown))
        return response;
    if (!setting.valid(text)) {
        SetRefused(&response, setting.refusal);
        return response;
    }
    // The clear command's status is discarded, so a failed clear does not stop the setting itself.
    if (setting.clearCommand != nullptr)
        (void)SendCommand(setting.clearCommand, 1, CheckDefaultResponse);
    char command[kTextSettingCommandSize];
    // The size passed is min(512, commandSize), so the command keeps at most commandSize - 1
    // characters; with the error report's 257, anything beyond 256 formatted characters is cut
    // off.
    snprintf(command, std::min<size_t>(sizeof(command), setting.commandSize), setting.commandFormat, text.c_str());
    // On success the answer replaces the empty text SimpleCommand left, formatted with the
    // setting's answerFormat such as "MEE: %s".
    if (SimpleCommand(&response, command, "Chip internal fail! %s"))
        SetText(&response, setting.answerFormat, m_answer);
    return response;
}

SCmdResponse Impl::PowerOn()
{
    // PowerOn skips CanRun's checks, since it is the step that opens the port through InitUart.
    SCmdResponse response = Failed(kErrRefused);
    printf("Power on Sim7100\n");
    bool open = false;
    // Up to 60 opening attempts with a 1000 ms pause after each failure, so a modem that never
    // appears costs about a minute before the refusal.
    for (unsigned attempt = 0; attempt < kPowerOnAttempts && !open; ++attempt) {
        open = InitUart();
        if (!open)
            Sleep(kAttemptPauseMs);
    }
    if (!open) {
        SetText(&response, "Chip is not powered on!");
        return response;
    }
    if (SendCommand("AT\r\n", 1, CheckDefaultResponse) != Ok) {
        SetText(&response, "Modem is not responding to AT command!");
        printf("Failed basic AT command!\n");
        return response;
    }
    Sleep(kAttemptPauseMs);
    if (SendCommand("AT+CSCLK=1\r\n", 1, CheckDefaultResponse) != Ok) {
        SetText(&response, "Failed to allow UART sleep!");
        printf("Failed to allow UART sleep!\n");
        return response;
    }
    return Succeeded();
}

SCmdResponse Impl::PowerOff()
{
    SCmdResponse response = Succeeded();
    printf("Power off Sim7100\n");
    // With no open port there is nothing to switch off, and the call reports success.
    if (m_descriptor < 0)
        return response;
    (void)Disconnect();
    ECmdStatus result = SendCommand("AT+CPOF\r\n", 1, CheckDefaultResponse);
    if (result != Ok) {
        response = Failed(result);
        SetText(&response, "Chip internal fail! %s", m_answer);
    } else {
        SetText(&response, "%s", m_answer);
    }
    ClosePort();
    return response;
}

SCmdResponse Impl::StandBy()
{
    printf("Stand by Sim7100\n");
    // Unlike PowerOff no power-off command is sent: the link goes down, the port closes, and the
    // result is always success.
    if (m_descriptor >= 0) {
        (void)Disconnect();
        ClosePort();
    }
    return Succeeded();
}

SCmdResponse Impl::Connect()
{
    SCmdResponse response = Succeeded();
    printf("Sim7100 Connect\n");
    if (!CanRun(&response))
        return response;
    // A second connect is not an error: it returns success with this text and sends nothing to the
    // modem.
    if (m_connected) {
        SetText(&response, "Modem already connected");
        return response;
    }
    // The chip type decides the extra set-up below; its errCode holds ChipTypeOf's code, and code
    // 3 is refused before any call is started.
    SCmdResponse chip = GetChipType();
    if (chip.errCode == 3) {
        response = Failed(kErrRefused);
        SetText(&response, "Unknown chip type! %s", m_answer);
        return response;
    }
    // The flag is set only once the modem accepted the call, and before the interface set-up,
    // whose outcome does not change the result.
    if (!SimpleCommand(&response, "AT$QCRMCALL=1,1\r\n", "Chip internal fail! %s"))
        return response;
    m_connected = true;
    SetText(&response, "%s", m_answer);
    // Only chip code 2 gets the raw-IP read and the MTU of 1430 before the interface comes up.
    if (chip.cmdStatus == kCmdChipType && chip.errCode == 2) {
        m_shell->Run("cat /sys/class/net/wwan0/qmi/raw_ip");
        m_shell->Run("ifconfig wwan0 mtu 1430");
    }
    m_shell->Run("ifconfig wwan0 up");
    // Blocks until an IPv4 address appears, the client ends, or its wait runs out.
    m_shell->StartDhcpClient(kDataInterface);
    m_shell->Run("ifconfig wwan0");
    return response;
}

SCmdResponse Impl::Disconnect()
{
    SCmdResponse response = Succeeded();
    if (!CanRun(&response))
        return response;
    if (!m_connected) {
        SetText(&response, "Modem already disconnected");
        return response;
    }
    // The flag and the interface go down before the modem command, so even when AT$QCRMCALL=0,1
    // fails the driver treats the link as down.
    m_connected = false;
    m_shell->Run("ifconfig wwan0 down");
    m_shell->StopDhcpClient();
    if (SimpleCommand(&response, "AT$QCRMCALL=0,1\r\n", "Chip internal fail! %s"))
        SetText(&response, "%s", m_answer);
    return response;
}

SCmdResponse Impl::SetAuth(const void* data, unsigned size)
{
    SCmdResponse response = Succeeded();
    if (!CanRun(&response, true))
        return response;
    // The user name is the first 256 bytes of the payload and the password the next 256.
    std::string user = RequestPayload::Text(data, size, 0, 256);
    std::string password = RequestPayload::Text(data, size, 256, 256);
    // Both texts end up between quotes of the AT command, so quotes, semicolons and control
    // characters are refused before anything is sent.
    if (!IsSafeQuotedText(user) || !IsSafeQuotedText(password)) {
        SetRefused(&response, "Refused: user name or password holds a quote, a semicolon or a control character");
        return response;
    }
    char command[768];
    snprintf(command, sizeof(command), "AT+CGAUTH=1,3,\"%s\",\"%s\"\r\n", password.c_str(), user.c_str());
    if (SimpleCommand(&response, command, "Chip internal fail! %s"))
        SetText(&response, "%s", m_answer);
    return response;
}

SCmdResponse Impl::SetApn(const void* data, unsigned size)
{
    // Refused while the data link is up; the APN goes between quotes of AT+CGDCONT for context 1.
    static const STextSetting kApn{true, IsSafeQuotedText,
                                   "Refused: APN holds a quote, a semicolon or a control character", nullptr,
                                   "AT+CGDCONT=1,\"IP\",\"%s\"\r\n", 512, "%s"};
    return SetFromText(kApn, RequestPayload::Text(data, size, 0, 0));
}

SCmdResponse Impl::GetSimStatus()
{
    SCmdResponse response = Succeeded();
    if (!CanRun(&response))
        return response;
    ECmdStatus result = SendCommand("AT+CPIN?\r\n", 1, CheckDefaultResponse);
    // An ERROR answer is not a failure here: SimStatusOf maps the answer, OK or ERROR, into the
    // record's status.
    if (result != Ok && result != Error) {
        response = Failed(result);
        SetText(&response, "Chip internal fail! %s", m_answer);
        return response;
    }
    response.cmdStatus = SimStatusOf(m_answer);
    SetText(&response, "%s", m_answer);
    return response;
}

SCmdResponse Impl::EnterPin(const void* data, unsigned size)
{
    SCmdResponse response = Succeeded();
    if (!CanRun(&response, true))
        return response;
    std::string code = RequestPayload::Text(data, size, 0, 32);
    std::string newPin = RequestPayload::Text(data, size, 32, 0);
    // The PIN is the first 32 bytes and an optional new PIN follows from byte 32; both must be
    // digits, and an empty new PIN means none.
    if (!IsDigits(code) || (!newPin.empty() && !IsDigits(newPin))) {
        SetRefused(&response, "Refused: a PIN must be digits only");
        return response;
    }
    SCmdResponse status = GetSimStatus();
    // When the SIM status maps to success no PIN is sent, and that status record is returned
    // unchanged.
    if (status.cmdStatus == kCmdSuccess)
        return status;
    char command[320];
    if (!newPin.empty())
        snprintf(command, sizeof(command), "AT+CPIN=%s,%s\r\n", code.c_str(), newPin.c_str());
    else
        snprintf(command, sizeof(command), "AT+CPIN=%s\r\n", code.c_str());
    if (SimpleCommand(&response, command, "Chip internal fail! %s"))
        SetText(&response, "%s", m_answer);
    return response;
}

SCmdResponse Impl::GetPinRetries()
{
    SCmdResponse response = Succeeded();
    if (!CanRun(&response))
        return response;
    SCmdResponse status = GetSimStatus();
    // Only a failure status stops here; any other SIM state still goes on to query the retry
    // count.
    if (status.cmdStatus == kCmdFailure) {
        SetRefused(&response, "SIM not inserted or chip fail");
        return response;
    }
    if (SimpleCommand(&response, "AT+SPIC\r\n", "Chip internal fail! %s")) {
        SetText(&response, "%s", m_answer);
    } else {
        // A failed query keeps SimpleCommand's failure text but reports kErrRefused instead of the
        // command status.
        response.errCode = kErrRefused;
    }
    return response;
}

SCmdResponse Impl::IsConnected()
{
    SCmdResponse response = Succeeded();
    if (!CanRun(&response))
        return response;
    ECmdStatus result = SendCommand("AT$QCRMCALL?\r\n", 1, CheckDefaultResponse);
    // Only an Ok answer holding "$QCRMCALL: 1, V4" counts as up; a time-out or error is reported
    // as disconnected rather than as a failure, and m_connected is left as it is.
    bool up = result == Ok && strstr(m_answer, "$QCRMCALL: 1, V4") != nullptr;
    response.cmdStatus = up ? kCmdLinkConnected : kCmdLinkDisconnected;
    SetText(&response, "%s", m_answer);
    return response;
}

SCmdResponse Impl::GetChipType()
{
    SCmdResponse response = Failed(0);
    // On success cmdStatus becomes kCmdChipType and errCode carries the chip code instead of 0.
    if (SimpleCommand(&response, "AT+CGMM\r\n", "Chip internal fail! %s")) {
        response.cmdStatus = kCmdChipType;
        response.errCode = ChipTypeOf(m_answer);
        SetText(&response, "%s", m_answer);
    }
    return response;
}

SCmdResponse Impl::GetSignalQuality()
{
    SCmdResponse response = Failed(0);
    if (!SimpleCommand(&response, "AT+CSQ\r\n", "Chip internal fail! %s"))
        return response;
    unsigned level = 0;
    unsigned errorRate = 0;
    // Levels 99 and 199 count as no usable reading: "+CSQ: 21,99" gives errCode 21, while "+CSQ:
    // 99,99" gives a failure that still shows the answer.
    if (ReadTwoNumbersAfter(m_answer, "+CSQ:", &level, &errorRate) && level != 99 && level != 199) {
        response.cmdStatus = kCmdSuccess;
        response.errCode = (int32_t)level;
    } else {
        response = Failed(0);
    }
    SetText(&response, "CSQ: %s", m_answer);
    return response;
}

SCmdResponse Impl::GetFirmwareVersion()
{
    SCmdResponse response = Failed(0);
    if (!SimpleCommand(&response, "AT+CGMR\r\n", "AT+CGMR: Chip internal fail! %s"))
        return response;
    char revision[64];
    // Only the token after "+CGMR:" becomes the text; an answer without it is reported as an
    // incorrect response.
    if (ReadTokenAfter(m_answer, "+CGMR:", revision)) {
        SetText(&response, "%s", revision);
    } else {
        response = Failed(0);
        SetText(&response, "AT+CGMR: Incorrect response! %s", m_answer);
    }
    return response;
}

SCmdResponse Impl::SetErrorReport(const void* data, unsigned size)
{
    static const STextSetting kMode{false, IsDigits, "Refused: the error report mode must be digits only", nullptr,
                                    "AT+CMEE=%s\r\n", 257, "MEE: %s"};
    return SetFromText(kMode, RequestPayload::Text(data, size, 0, 0));
}

SCmdResponse Impl::GetServiceProvider()
{
    SCmdResponse response = Failed(0);
    if (!SimpleCommand(&response, "AT+CSPN?\r\n", "Chip internal fail! %s"))
        return response;
    std::string name;
    unsigned mode = 0;
    // The mode read from the answer goes to errCode and the provider name to the text.
    if (ReadServiceProvider(m_answer, &name, &mode)) {
        response.errCode = (int32_t)mode;
        SetText(&response, "SPN: %s", name.c_str());
    } else {
        response = Failed(0);
        SetText(&response, "SPN: %s", m_answer);
    }
    return response;
}

SCmdResponse Impl::GetNetworkMode()
{
    SCmdResponse response = Failed(0);
    if (!SimpleCommand(&response, "AT+CNSMOD?\r\n", "Chip internal fail! %s"))
        return response;
    unsigned reporting = 0;
    unsigned mode = 0;
    // Of the two numbers after "+CNSMOD:", the second is returned in errCode and the first is
    // dropped.
    if (ReadTwoNumbersAfter(m_answer, "+CNSMOD:", &reporting, &mode))
        response.errCode = (int32_t)mode;
    else
        response = Failed(0);
    SetText(&response, "NSMOD: %s", m_answer);
    return response;
}

SCmdResponse Impl::SetClock(const void* data, unsigned size)
{
    // The clock text goes between quotes unchanged; only quotes, semicolons and control characters
    // are refused, and its layout is not checked.
    static const STextSetting kClock{false, IsSafeQuotedText,
                                     "Refused: the clock text holds a quote, a semicolon or a control character",
                                     nullptr, "AT+CCLK=\"%s\"\r\n", 296, "CLOCK: %s"};
    return SetFromText(kClock, RequestPayload::Text(data, size, 0, 0));
}
