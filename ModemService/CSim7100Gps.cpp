// GPS, HTP time, location and SMS operations of the driver.
#include <cstdio>
#include <cstring>
#include <string>

#include "ModemService/AtAnswerParsers.h"
#include "ModemService/CSim7100Impl.h"
#include "ModemService/ModemOperationText.h"

using Impl = CSim7100::CSim7100Impl;
using namespace ModemAnswer;

namespace {

// WaitGprsRegistration keeps at most 1023 characters of the answers it collects.
constexpr unsigned kRegistrationLogSize = 1024;
constexpr unsigned kSmsCommandSize = 433;  // 432 characters and the NUL
// In the WriteSms payload the phone field is bytes 1 to 16, and the message starts at byte 17.
constexpr unsigned kPhoneFieldSize = 16;
constexpr const char* kPayloadTooShort = "Request payload too short!";

}  // namespace

// The response text is replaced with the answer only when SimpleCommand returns true; on false,
// the record that SimpleCommand filled is returned as is.
SCmdResponse Impl::GpsStart()
{
    SCmdResponse response = Succeeded();
    if (SimpleCommand(&response, "AT+CGPSCOLD\r\n", "Chip did not answer correctly! '%s'"))
        SetText(&response, "GPS Start: %s", m_answer);
    return response;
}

SCmdResponse Impl::GpsStop()
{
    SCmdResponse response = Succeeded();
    if (SimpleCommand(&response, "AT+CGPS=0\r\n", "Chip internal fail! %s"))
        SetText(&response, "GPS Stop: %s", m_answer);
    return response;
}

SCmdResponse Impl::GpsInfoConfig()
{
    SCmdResponse response = Succeeded();
    if (!CanRun(&response))
        return response;
    // Expects two answers checked by CheckGpsResponse; the text is formatted before the closing
    // command overwrites m_answer.
    ECmdStatus result = SendCommand("AT+CGPSINFOCFG=2,3\r\n", 2, CheckGpsResponse);
    if (result != Ok) {
        response = Failed(result);
        SetText(&response, "Chip internal fail! %s", m_answer);
    } else {
        SetText(&response, "GPS: %s", m_answer);
    }
    (void)SendCommand("AT+CGPSINFOCFG=0\r\n", 1, CheckDefaultResponse);
    return response;
}

// On success errCode carries the value read after "+CGPSXE:" rather than an error code; an
// unreadable answer gives a failure with errCode 0.
SCmdResponse Impl::GetGpsXtra()
{
    SCmdResponse response = Succeeded();
    if (!SimpleCommand(&response, "AT+CGPSXE?\r\n", "Chip internal fail! %s"))
        return response;
    unsigned enabled = 0;
    if (ReadNumberAfter(m_answer, "+CGPSXE:", &enabled)) {
        response.errCode = (int32_t)enabled;
    } else {
        response = Failed(0);
        SetText(&response, "AT+CGPSXE: Incorrect response! %s", m_answer);
    }
    return response;
}

SCmdResponse Impl::EnableGpsXtra()
{
    SCmdResponse response = Succeeded();
    if (!SimpleCommand(&response, "AT+CGPSXE=1\r\n", "Chip internal fail! %s"))
        return response;
    // The state is read back so the response reports what the modem holds after the change.
    return GetGpsXtra();
}

// Polls registration up to kRegistrationAttempts times, pausing kAttemptPauseMs between polls.
// Mode 0 with state 1 or 5 is success, mode 0 with state 2 means keep waiting, and anything else
// fails at once. For example, the answers "+CGREG: 0,2" and then "+CGREG: 0,5" succeed after one
// pause. The text carries every answer seen.
SCmdResponse Impl::WaitGprsRegistration()
{
    SCmdResponse response = Failed(0);
    std::string log;
    for (unsigned attempt = 1; attempt <= kRegistrationAttempts; ++attempt) {
        ECmdStatus result = SendCommand("AT+CGREG?\r\n", 1, CheckDefaultResponse);
        // room never goes below zero because log never grows past 1023 characters; once it is
        // full, later answers add nothing.
        size_t room = kRegistrationLogSize - 1 - log.size();
        log.append(m_answer, std::min(room, strlen(m_answer)));
        if (result != Ok) {
            SetText(&response, "Chip internal fail! %s", log.c_str());
            return response;
        }
        unsigned mode = 0;
        unsigned state = 0;
        if (!ReadTwoNumbersAfter(m_answer, "+CGREG:", &mode, &state)) {
            SetText(&response, "AT+CGREG: Incorrect response!\r\n%s", log.c_str());
            return response;
        }
        if (mode == 0 && (state == 1 || state == 5)) {
            response.cmdStatus = kCmdSuccess;
            SetText(&response, "Waiting for GPRS registration - success:\r\n%s", log.c_str());
            return response;
        }
        if (mode != 0 || state != 2) {
            SetText(&response, "Waiting for GPRS registration - fail!\r\n%s", log.c_str());
            return response;
        }
        // The last attempt returns without a pause.
        if (attempt == kRegistrationAttempts) {
            SetText(&response, "Waiting for GPRS registration - maximum retries count reached:\r\n%s", log.c_str());
            return response;
        }
        Sleep(kAttemptPauseMs);
    }
    return response;
}

SCmdResponse Impl::GpsAssistDownload()
{
    SCmdResponse response = Failed(0);
    if (!CanRun(&response))
        return response;
    // Registration must succeed before the download command, which expects two answers checked by
    // CheckGpsXdResponse; every result text includes the registration log.
    SCmdResponse registration = WaitGprsRegistration();
    if (registration.cmdStatus != kCmdSuccess) {
        SetText(&response, "GPRS registration fail!\r\n%s", registration.text);
        return response;
    }
    ECmdStatus result = SendCommand("AT+CGPSXD=0\r\n", 2, CheckGpsXdResponse);
    if (result != Ok) {
        response.errCode = result;
        SetText(&response, "Chip internal fail!\r\n%s\r\n%s", registration.text, m_answer);
        return response;
    }
    response = Succeeded();
    SetText(&response, "GPS assistance file download:\r\n%s\r\n%s", registration.text, m_answer);
    return response;
}

SCmdResponse Impl::SetHtpServer(const void* data, unsigned size)
{
    // Built once. The host is the payload from byte 0 up to its first NUL or the payload's end,
    // and the setting pairs it with IsSafeQuotedText, its refusal text, and the DEL and ADD
    // commands.
    static const STextSetting kHost{false, IsSafeQuotedText,
                                    "Refused: the host name holds a quote, a semicolon or a control character",
                                    "AT+CHTPSERV=\"DEL\",0\r\n", "AT+CHTPSERV=\"ADD\",\"%s\",80,1\r\n", 512,
                                    "HTP SERV: %s"};
    return SetFromText(kHost, RequestPayload::Text(data, size, 0, 0));
}

SCmdResponse Impl::HtpUpdate()
{
    SCmdResponse response = Failed(0);
    // The update expects two answers checked by CheckHtpUpdateResponse.
    if (SimpleCommand(&response, "AT+CHTPUPDATE\r\n", "Chip internal fail! %s", 2, CheckHtpUpdateResponse))
        SetText(&response, "HTP UPDATE: %s", m_answer);
    return response;
}

SCmdResponse Impl::LbsStart()
{
    SCmdResponse response = Failed(0);
    if (!CanRun(&response))
        return response;
    // The firmware revision is read first. A missing token, or a revision that IsLbsSupported
    // rejects, gives kCmdLbsNotSupported with errCode 0, and the network start is not attempted.
    // errCode holds the latest command status until a code is parsed.
    ECmdStatus result = SendCommand("AT+CGMR\r\n", 1, CheckDefaultResponse);
    response.errCode = result;
    if (result != Ok) {
        SetText(&response, "AT+CGMR: Chip internal fail! %s", m_answer);
        return response;
    }
    char revision[64];
    if (!ReadTokenAfter(m_answer, "+CGMR:", revision) || !IsLbsSupported(revision)) {
        response.cmdStatus = kCmdLbsNotSupported;
        response.errCode = 0;
        SetText(&response, "AT+CGMR: '%s'\nThis version does not support LBS", m_answer);
        return response;
    }
    result = SendCommand("AT+CNETSTART\r\n", 1, CheckNetStartResponse);
    response.errCode = result;
    if (result != Ok) {
        SetText(&response, "Chip internal fail! %s", m_answer);
        return response;
    }
    const char* at = strstr(m_answer, "+CNETSTART:");
    if (at == nullptr) {
        response.errCode = kErrRefused;
        SetText(&response, "\"+CNETSTART:\" is not found in response! %s", m_answer);
        return response;
    }
    int code = 0;
    // Only "+CNETSTART: 0" succeeds. An unreadable code stays 0 and still reports "LBS Start error
    // 0", with errCode 0.
    if (sscanf(at, "+CNETSTART: %d", &code) == 1 && code == 0) {
        response = Succeeded();
        SetText(&response, "%s", m_answer);
        return response;
    }
    response.errCode = code;
    SetText(&response, "LBS Start error %d: %s", code, m_answer);
    return response;
}

SCmdResponse Impl::LbsStop()
{
    SCmdResponse response = Failed(0);
    if (SimpleCommand(&response, "AT+CNETSTOP\r\n", "Chip internal fail! %s"))
        SetText(&response, "%s", m_answer);
    return response;
}

SCmdResponse Impl::LbsGetLocation()
{
    SCmdResponse response = Failed(0);
    if (!CanRun(&response))
        return response;
    // Needs two answers, then all four fields after "+CLBS:" with code 0; the success text starts
    // at "+CLBS:".
    ECmdStatus result = SendCommand("AT+CLBS=1\r\n", 2, CheckLbsResponse);
    response.errCode = result;
    if (result != Ok) {
        SetText(&response, "Chip internal fail! %s", m_answer);
        return response;
    }
    const char* at = strstr(m_answer, "+CLBS:");
    if (at == nullptr) {
        response.errCode = kErrRefused;
        SetText(&response, "Chip responsed with invalid answer! %s", m_answer);
        return response;
    }
    unsigned code = 0;
    float latitude = 0, longitude = 0, accuracy = 0;
    if (ReadLbs(at, &code, &latitude, &longitude, &accuracy) == 4 && code == 0) {
        response = Succeeded();
        SetText(&response, "%s", at);
        return response;
    }
    // A non-zero code is returned in errCode; when fewer fields were read, errCode holds whatever
    // code was parsed, which is 0 when none was.
    response.errCode = (int32_t)code;
    SetText(&response, "LBS Error: %s", m_answer);
    return response;
}

SCmdResponse Impl::GetSmsMode()
{
    SCmdResponse response = Failed(0);
    if (!SimpleCommand(&response, "AT+CMGF?\r\n", "Chip internal fail!\r\n%s"))
        return response;
    unsigned mode = 0;
    // On success errCode carries the mode, 0 for PDU and any other value for TEXT; ListSms chooses
    // its selector form from this value.
    if (ReadNumberAfter(m_answer, "+CMGF:", &mode)) {
        response.errCode = (int32_t)mode;
        SetText(&response, "SMS mode: %s\r\n", mode != 0 ? "TEXT" : "PDU");
    } else {
        response = Failed(0);
        SetText(&response, "AT+CMGF: Incorrect response!\r\n%s", m_answer);
    }
    return response;
}

SCmdResponse Impl::SetSmsModeTo(unsigned mode)
{
    SCmdResponse response = Failed(0);
    char command[32];
    // Any value is formatted as given; a payload byte of 5 sends "AT+CMGF=5\r\n".
    snprintf(command, sizeof(command), "AT+CMGF=%u\r\n", mode);
    if (SimpleCommand(&response, command, "Chip internal fail!\r\n%s"))
        SetText(&response, "SMS mode set: %s", mode != 0 ? "TEXT" : "PDU");
    return response;
}

SCmdResponse Impl::SetSmsMode(const void* data, unsigned size)
{
    uint8_t mode = 0;
    // At least one payload byte is needed; an empty payload is refused without touching the modem.
    if (!RequestPayload::Byte(data, size, 0, &mode)) {
        SCmdResponse response{};
        SetRefused(&response, kPayloadTooShort);
        return response;
    }
    return SetSmsModeTo(mode);
}

SCmdResponse Impl::ListSms(const void* data, unsigned size)
{
    uint8_t status = 0;
    uint8_t entryLines = 0;
    SCmdResponse response{};
    // Payload byte 0 is the status selector and byte 1 chooses the output: 1 keeps only the
    // "+CMGL:" header lines, and any other value keeps the whole answer up to its OK.
    if (!RequestPayload::Byte(data, size, 0, &status) || !RequestPayload::Byte(data, size, 1, &entryLines)) {
        SetRefused(&response, kPayloadTooShort);
        return response;
    }
    // A failed mode query is returned as is. In text mode the selector is sent as its name, so
    // status 1 gives AT+CMGL="REC READ"; in PDU mode the number is sent, as in AT+CMGL=1.
    SCmdResponse mode = GetSmsMode();
    if (mode.cmdStatus != kCmdSuccess)
        return mode;
    response = Failed(0);
    char command[64];
    if (mode.errCode != 0)
        snprintf(command, sizeof(command), "AT+CMGL=\"%s\"\r\n", SmsStatusName(status));
    else
        snprintf(command, sizeof(command), "AT+CMGL=%u\r\n", (unsigned)status);
    ECmdStatus result = SendCommand(command, 1, CheckDefaultResponse);
    if (result != Ok) {
        response.errCode = result;
        SetText(&response, "Chip internal fail!\r\n%s", m_answer);
        return response;
    }
    std::string text;
    if (entryLines != 1) {
        if (TextUpToOk(m_answer, &text)) {
            response.cmdStatus = kCmdSuccess;
            SetText(&response, "%s", text.c_str());
        } else {
            SetText(&response, "AT+CMGL: Too big response!\r\n%s", m_answer);
        }
        return response;
    }
    switch (CollectCmglLines(m_answer, &text)) {
    case kCmglOk:
        response.cmdStatus = kCmdSuccess;
        SetText(&response, "%s", text.c_str());
        break;
    case kCmglTooBig:
        SetText(&response, "AT+CMGL: Too big response!\r\n%s", m_answer);
        break;
    case kCmglIncorrect:
        SetText(&response, "AT+CMGL: Incorrect response!\r\n%s", m_answer);
        break;
    }
    return response;
}

SCmdResponse Impl::ReadSms(const void* data, unsigned size)
{
    SCmdResponse response = Failed(0);
    uint8_t index = 0;
    if (!RequestPayload::Byte(data, size, 0, &index)) {
        SetRefused(&response, kPayloadTooShort);
        return response;
    }
    char command[32];
    // The index is one payload byte, so 0 to 255; the answer is returned up to its first OK.
    snprintf(command, sizeof(command), "AT+CMGR=%u\r\n", (unsigned)index);
    ECmdStatus result = SendCommand(command, 1, CheckDefaultResponse);
    if (result != Ok) {
        response.errCode = result;
        SetText(&response, "Chip internal fail! %s", m_answer);
        return response;
    }
    std::string text;
    if (TextUpToOk(m_answer, &text)) {
        response.cmdStatus = kCmdSuccess;
        SetText(&response, "%s", text.c_str());
    } else {
        SetText(&response, "AT+CMGR: Too big response!\r\n%s", m_answer);
    }
    return response;
}

SCmdResponse Impl::DeleteSms(const void* data, unsigned size)
{
    SCmdResponse response = Failed(0);
    uint8_t index = 0;
    uint8_t flag = 0;
    if (!RequestPayload::Byte(data, size, 0, &index) || !RequestPayload::Byte(data, size, 1, &flag)) {
        SetRefused(&response, kPayloadTooShort);
        return response;
    }
    char command[32];
    // A zero flag is left out: index 3 with flag 0 sends "AT+CMGD=3", and with flag 4 sends
    // "AT+CMGD=3,4".
    if (flag != 0)
        snprintf(command, sizeof(command), "AT+CMGD=%u,%u\r\n", (unsigned)index, (unsigned)flag);
    else
        snprintf(command, sizeof(command), "AT+CMGD=%u\r\n", (unsigned)index);
    ECmdStatus result = SendCommand(command, 1, CheckDefaultResponse);
    if (result != Ok) {
        response.errCode = result;
        SetText(&response, "Chip internal fail!\r\n%s", m_answer);
        return response;
    }
    response = Succeeded();
    SetText(&response, "Deleted SMS #%d, flag %d", (int)index, (int)flag);
    return response;
}

SCmdResponse Impl::WriteSms(const void* data, unsigned size)
{
    SCmdResponse response = Failed(0);
    uint8_t status = 0;
    if (!RequestPayload::Byte(data, size, 0, &status)) {
        SetRefused(&response, kPayloadTooShort);
        return response;
    }
    // Payload layout: byte 0 is the status, bytes 1 to 16 are the phone digits ending at a NUL or
    // at the field's end, and the message runs from byte 17 to its NUL or the payload's end. A
    // payload of 17 bytes or fewer gives an empty message.
    std::string phone = RequestPayload::Text(data, size, 1, kPhoneFieldSize);
    std::string message = RequestPayload::Text(data, size, 1 + kPhoneFieldSize, 0);
    // Both checks run before the modem is touched; an empty phone number is refused because
    // IsDigits rejects empty text.
    if (!IsDigits(phone)) {
        SetRefused(&response, "Refused: the phone number must be digits only");
        return response;
    }
    if (!IsSafeSmsText(message)) {
        SetRefused(&response, "Refused: the message holds Ctrl-Z or ESC");
        return response;
    }
    // Switches to text mode for the quoted AT+CMGW form below; a failed switch is returned as is.
    SCmdResponse mode = SetSmsModeTo(1);
    if (mode.cmdStatus != kCmdSuccess)
        return mode;
    char command[kSmsCommandSize];
    // The number gets a leading '+'; with at most 16 digits the command stays well inside the
    // 433-byte buffer.
    snprintf(command, sizeof(command), "AT+CMGW=\"+%s\",,\"%s\"\r\n", phone.c_str(), SmsStatusName(status));
    // CheckPromptResponse decides when the modem's prompt for the message text has arrived.
    ECmdStatus result = SendCommand(command, 1, CheckPromptResponse);
    if (result != Ok) {
        response.errCode = result;
        SetText(&response, "Chip internal fail!\r\n%s", m_answer);
        return response;
    }
    // The text is cut so that its Ctrl-Z always goes out: without it the
    // modem would take the following commands as message text.
    if (message.size() > kSmsCommandSize - 2)
        message.resize(kSmsCommandSize - 2);
    // 431 characters, the Ctrl-Z and the NUL fill the 433-byte buffer exactly, so snprintf never
    // cuts off the Ctrl-Z.
    snprintf(command, sizeof(command), "%s\x1a", message.c_str());
    result = SendCommand(command, 1, CheckDefaultResponse);
    if (result != Ok) {
        response.errCode = result;
        SetText(&response, "Chip internal fail!\r\n%s", m_answer);
        return response;
    }
    unsigned index = 0;
    // Success needs the storage index after "+CMGW:", which is returned in errCode.
    if (!ReadNumberAfter(m_answer, "+CMGW:", &index)) {
        SetText(&response, "AT+CMGW: Incorrect response!\r\n%s", m_answer);
        return response;
    }
    response = Succeeded();
    response.errCode = (int32_t)index;
    SetText(&response, "SMS stored at index %u, phone +%s, status %s", index, phone.c_str(), SmsStatusName(status));
    return response;
}
