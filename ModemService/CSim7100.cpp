/*
 * Links the IPC loop's request types to the single modem driver. Handle switches on the type and
 * calls the matching static operation, and each operation forwards to CSim7100Impl through
 * Driver(). The driver reference is bound during static initialisation from GetInstance, so the
 * object is built before main and shared by every call. The operations keep no state of their own.
 * Requests without a payload ignore data and size, payload requests hand them on exactly as
 * received, and all parsing happens in the driver.
 */
#include "ModemService/CSim7100.h"

#include "ModemService/CSim7100Impl.h"

namespace {

// The program's driver exists before main runs.
CSim7100::CSim7100Impl& g_programDriver = CSim7100::CSim7100Impl::GetInstance();

}  // namespace

// Returns the reference bound at start-up, which is the object GetInstance holds, so every
// operation works on one serial port and one answer buffer.
CSim7100::CSim7100Impl& CSim7100::Driver()
{
    return g_programDriver;
}

// Every handled case writes response and returns true. An unknown type returns false and leaves
// response as it was, so the caller must not send it in that case.
bool CSim7100::Handle(Ipc::EIpcMsgType type, const void* data, unsigned size, SCmdResponse* response)
{
    switch (type) {
    case Ipc::PowerOn: *response = PowerOn(); return true;
    case Ipc::PowerOff: *response = PowerOff(); return true;
    case Ipc::StandBy: *response = StandBy(); return true;
    case Ipc::Connect: *response = Connect(); return true;
    case Ipc::Disconnect: *response = Disconnect(); return true;
    case Ipc::GetPinRetries: *response = GetPinRetries(); return true;
    case Ipc::GetSimStatus: *response = GetSimStatus(); return true;
    case Ipc::IsConnected: *response = IsConnected(); return true;
    case Ipc::GetChipType: *response = GetChipType(); return true;
    case Ipc::GpsStart: *response = GpsStart(); return true;
    case Ipc::GpsStop: *response = GpsStop(); return true;
    case Ipc::GpsInfoConfig: *response = GpsInfoConfig(); return true;
    case Ipc::GetGpsXtra: *response = GetGpsXtra(); return true;
    case Ipc::EnableGpsXtra: *response = EnableGpsXtra(); return true;
    case Ipc::GetSignalQuality: *response = GetSignalQuality(); return true;
    case Ipc::LbsStart: *response = LbsStart(); return true;
    case Ipc::LbsStop: *response = LbsStop(); return true;
    case Ipc::LbsGetLocation: *response = LbsGetLocation(); return true;
    case Ipc::GetFirmwareVersion: *response = GetFirmwareVersion(); return true;
    case Ipc::GetServiceProvider: *response = GetServiceProvider(); return true;
    case Ipc::GetNetworkMode: *response = GetNetworkMode(); return true;
    case Ipc::GpsAssistDownload: *response = GpsAssistDownload(); return true;
    case Ipc::HtpUpdate: *response = HtpUpdate(); return true;
    case Ipc::GetSmsMode: *response = GetSmsMode(); return true;
    case Ipc::SetAuth: *response = SetAuth(data, size); return true;
    case Ipc::SetApn: *response = SetApn(data, size); return true;
    case Ipc::EnterPin: *response = EnterPin(data, size); return true;
    case Ipc::SetErrorReport: *response = SetErrorReport(data, size); return true;
    case Ipc::SetClock: *response = SetClock(data, size); return true;
    case Ipc::SetHtpServer: *response = SetHtpServer(data, size); return true;
    case Ipc::SetSmsMode: *response = SetSmsMode(data, size); return true;
    case Ipc::ListSms: *response = ListSms(data, size); return true;
    case Ipc::ReadSms: *response = ReadSms(data, size); return true;
    case Ipc::DeleteSms: *response = DeleteSms(data, size); return true;
    case Ipc::WriteSms: *response = WriteSms(data, size); return true;
    // Only DebugCommand reads the payload as characters; the driver cuts the text at size or at
    // its first NUL, so the text needs no terminator of its own.
    case Ipc::DebugCommand: *response = DebugCommand(static_cast<const char*>(data), size); return true;
    default: return false;
    }
}

// The operations from here through GetSmsMode take no request data; each one returns the driver's
// record unchanged.
SCmdResponse CSim7100::PowerOn()
{
    return Driver().PowerOn();
}

SCmdResponse CSim7100::PowerOff()
{
    return Driver().PowerOff();
}

SCmdResponse CSim7100::StandBy()
{
    return Driver().StandBy();
}

SCmdResponse CSim7100::Connect()
{
    return Driver().Connect();
}

SCmdResponse CSim7100::Disconnect()
{
    return Driver().Disconnect();
}

SCmdResponse CSim7100::GetPinRetries()
{
    return Driver().GetPinRetries();
}

SCmdResponse CSim7100::GetSimStatus()
{
    return Driver().GetSimStatus();
}

SCmdResponse CSim7100::IsConnected()
{
    return Driver().IsConnected();
}

SCmdResponse CSim7100::GetChipType()
{
    return Driver().GetChipType();
}

SCmdResponse CSim7100::GpsStart()
{
    return Driver().GpsStart();
}

SCmdResponse CSim7100::GpsStop()
{
    return Driver().GpsStop();
}

SCmdResponse CSim7100::GpsInfoConfig()
{
    return Driver().GpsInfoConfig();
}

SCmdResponse CSim7100::GetGpsXtra()
{
    return Driver().GetGpsXtra();
}

SCmdResponse CSim7100::EnableGpsXtra()
{
    return Driver().EnableGpsXtra();
}

SCmdResponse CSim7100::GetSignalQuality()
{
    return Driver().GetSignalQuality();
}

SCmdResponse CSim7100::LbsStart()
{
    return Driver().LbsStart();
}

SCmdResponse CSim7100::LbsStop()
{
    return Driver().LbsStop();
}

SCmdResponse CSim7100::LbsGetLocation()
{
    return Driver().LbsGetLocation();
}

SCmdResponse CSim7100::GetFirmwareVersion()
{
    return Driver().GetFirmwareVersion();
}

SCmdResponse CSim7100::GetServiceProvider()
{
    return Driver().GetServiceProvider();
}

SCmdResponse CSim7100::GetNetworkMode()
{
    return Driver().GetNetworkMode();
}

SCmdResponse CSim7100::GpsAssistDownload()
{
    return Driver().GpsAssistDownload();
}

SCmdResponse CSim7100::HtpUpdate()
{
    return Driver().HtpUpdate();
}

SCmdResponse CSim7100::GetSmsMode()
{
    return Driver().GetSmsMode();
}

// The payload operations start here; data and size pass through untouched, so the payload must
// stay valid until the call returns.
SCmdResponse CSim7100::SetAuth(const void* data, unsigned size)
{
    return Driver().SetAuth(data, size);
}

SCmdResponse CSim7100::SetApn(const void* data, unsigned size)
{
    return Driver().SetApn(data, size);
}

SCmdResponse CSim7100::EnterPin(const void* data, unsigned size)
{
    return Driver().EnterPin(data, size);
}

SCmdResponse CSim7100::SetErrorReport(const void* data, unsigned size)
{
    return Driver().SetErrorReport(data, size);
}

SCmdResponse CSim7100::SetClock(const void* data, unsigned size)
{
    return Driver().SetClock(data, size);
}

SCmdResponse CSim7100::SetHtpServer(const void* data, unsigned size)
{
    return Driver().SetHtpServer(data, size);
}

SCmdResponse CSim7100::SetSmsMode(const void* data, unsigned size)
{
    return Driver().SetSmsMode(data, size);
}

SCmdResponse CSim7100::ListSms(const void* data, unsigned size)
{
    return Driver().ListSms(data, size);
}

SCmdResponse CSim7100::ReadSms(const void* data, unsigned size)
{
    return Driver().ReadSms(data, size);
}

SCmdResponse CSim7100::DeleteSms(const void* data, unsigned size)
{
    return Driver().DeleteSms(data, size);
}

SCmdResponse CSim7100::WriteSms(const void* data, unsigned size)
{
    return Driver().WriteSms(data, size);
}

// size bounds the command text; the DBG and FLUSH switches and raw pass-through are decided inside
// the driver.
SCmdResponse CSim7100::DebugCommand(const char* command, unsigned size)
{
    return Driver().DebugCommand(command, size);
}
