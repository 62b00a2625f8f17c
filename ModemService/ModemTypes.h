// Message types, frame header and response record shared by the modem
// service and its peer. Every frame (both directions) is an 8-byte header
// {u32 size, u32 type}, little-endian, then `size` payload bytes; each request
// of types 3 to 38 is answered by one SCmdResponse record of the same type.
#ifndef TAVO_MODEMSERVICE_MODEMTYPES_H
#define TAVO_MODEMSERVICE_MODEMTYPES_H

#include <cstdint>

namespace Ipc {

enum EIpcMsgType : int32_t {
    Hello = 1,
    Quit = 2,
    PowerOn = 3,
    PowerOff = 4,
    StandBy = 5,
    Connect = 6,
    Disconnect = 7,
    SetAuth = 8,
    SetApn = 9,
    EnterPin = 10,
    GetPinRetries = 11,
    GetSimStatus = 12,
    IsConnected = 13,
    GetChipType = 14,
    GpsStart = 15,
    GpsStop = 16,
    GpsInfoConfig = 17,
    GetGpsXtra = 18,
    EnableGpsXtra = 19,
    GetSignalQuality = 20,
    LbsStart = 21,
    LbsStop = 22,
    LbsGetLocation = 23,
    GetFirmwareVersion = 24,
    DebugCommand = 25,
    SetErrorReport = 26,
    GetServiceProvider = 27,
    GetNetworkMode = 28,
    SetClock = 29,
    GpsAssistDownload = 30,
    SetHtpServer = 31,
    HtpUpdate = 32,
    GetSmsMode = 33,
    SetSmsMode = 34,
    ListSms = 35,
    ReadSms = 36,
    DeleteSms = 37,
    WriteSms = 38,
};

constexpr int32_t kFirstRequestType = PowerOn;
constexpr int32_t kLastRequestType = WriteSms;

}  // namespace Ipc

// Header of every frame; the payload follows directly.
struct SIpcFrameHeader {
    uint32_t size;
    uint32_t type;
};
static_assert(sizeof(SIpcFrameHeader) == 8, "frame header is 8 bytes");

// Largest payload a frame may announce; a larger one ends the connection
// before anything is allocated for it.
constexpr uint32_t kMaxIpcFramePayload = 64 * 1024;

// Values of SCmdResponse::cmdStatus.
enum ECmdResult : int32_t {
    kCmdSuccess = 1,
    kCmdFailure = 2,
    kCmdLinkConnected = 3,
    kCmdLinkDisconnected = 4,
    kCmdSimPin = 5,
    kCmdSimPuk = 6,
    kCmdSimPin2 = 7,
    kCmdSimPuk2 = 8,
    kCmdChipType = 9,
    kCmdLbsNotSupported = 10,
};

// errCode of a refusal decided without asking the modem.
constexpr int32_t kErrRefused = -2;

constexpr unsigned kCmdResponseTextSize = 1024;

// The response record, sent as it lies in memory. Every operation starts from
// an all-zero record, so unused text bytes are zero.
struct SCmdResponse {
    int32_t cmdStatus;
    int32_t errCode;
    char text[kCmdResponseTextSize];
};
static_assert(sizeof(SCmdResponse) == 1032, "response record is 1032 bytes");

#endif
