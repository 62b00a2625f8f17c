// The modem operations as the main loop calls them: one static operation per
// request type, each forwarding to the one driver object and returning the
// response record to send.
#ifndef TAVO_MODEMSERVICE_CSIM7100_H
#define TAVO_MODEMSERVICE_CSIM7100_H

#include "ModemService/ModemTypes.h"

class CSim7100 {
public:
    class CSim7100Impl;

    // Runs the operation of a request type (3 to 38) and fills `response`;
    // false for any other type (nothing is run).
    static bool Handle(Ipc::EIpcMsgType type, const void* data, unsigned size, SCmdResponse* response);
    // The program's one driver behind the operations.
    static CSim7100Impl& Driver();

    // One operation per request type, run by the driver; payloads as received.
    static SCmdResponse PowerOn();
    static SCmdResponse PowerOff();
    static SCmdResponse StandBy();
    static SCmdResponse Connect();
    static SCmdResponse Disconnect();
    static SCmdResponse GetPinRetries();
    static SCmdResponse GetSimStatus();
    static SCmdResponse IsConnected();
    static SCmdResponse GetChipType();
    static SCmdResponse GpsStart();
    static SCmdResponse GpsStop();
    static SCmdResponse GpsInfoConfig();
    static SCmdResponse GetGpsXtra();
    static SCmdResponse EnableGpsXtra();
    static SCmdResponse GetSignalQuality();
    static SCmdResponse LbsStart();
    static SCmdResponse LbsStop();
    static SCmdResponse LbsGetLocation();
    static SCmdResponse GetFirmwareVersion();
    static SCmdResponse GetServiceProvider();
    static SCmdResponse GetNetworkMode();
    static SCmdResponse GpsAssistDownload();
    static SCmdResponse HtpUpdate();
    static SCmdResponse GetSmsMode();
    static SCmdResponse SetAuth(const void* data, unsigned size);
    static SCmdResponse SetApn(const void* data, unsigned size);
    static SCmdResponse EnterPin(const void* data, unsigned size);
    static SCmdResponse SetErrorReport(const void* data, unsigned size);
    static SCmdResponse SetClock(const void* data, unsigned size);
    static SCmdResponse SetHtpServer(const void* data, unsigned size);
    static SCmdResponse SetSmsMode(const void* data, unsigned size);
    static SCmdResponse ListSms(const void* data, unsigned size);
    static SCmdResponse ReadSms(const void* data, unsigned size);
    static SCmdResponse DeleteSms(const void* data, unsigned size);
    static SCmdResponse WriteSms(const void* data, unsigned size);
    static SCmdResponse DebugCommand(const char* command, unsigned size);
};

#endif
