#include "ModemService/CSim7100.h"

#include "ModemService/CSim7100Impl.h"

namespace {

CSim7100::CSim7100Impl* g_driver = nullptr;

// The program's driver exists before main runs.
CSim7100::CSim7100Impl& g_programDriver = CSim7100::CSim7100Impl::GetInstance();

}  // namespace

CSim7100::CSim7100Impl& CSim7100::Driver()
{
    return g_driver != nullptr ? *g_driver : g_programDriver;
}

void CSim7100::SetDriver(CSim7100Impl* driver)
{
    g_driver = driver;
}

bool CSim7100::Handle(Ipc::EIpcMsgType type, const void* data, unsigned size, SCmdResponse* response)
{
    CSim7100Impl& d = Driver();
    switch (type) {
    case Ipc::PowerOn: *response = d.PowerOn(); return true;
    case Ipc::PowerOff: *response = d.PowerOff(); return true;
    case Ipc::StandBy: *response = d.StandBy(); return true;
    case Ipc::Connect: *response = d.Connect(); return true;
    case Ipc::Disconnect: *response = d.Disconnect(); return true;
    case Ipc::SetAuth: *response = d.SetAuth(data, size); return true;
    case Ipc::SetApn: *response = d.SetApn(data, size); return true;
    case Ipc::EnterPin: *response = d.EnterPin(data, size); return true;
    case Ipc::GetPinRetries: *response = d.GetPinRetries(); return true;
    case Ipc::GetSimStatus: *response = d.GetSimStatus(); return true;
    case Ipc::IsConnected: *response = d.IsConnected(); return true;
    case Ipc::GetChipType: *response = d.GetChipType(); return true;
    case Ipc::GpsStart: *response = d.GpsStart(); return true;
    case Ipc::GpsStop: *response = d.GpsStop(); return true;
    case Ipc::GpsInfoConfig: *response = d.GpsInfoConfig(); return true;
    case Ipc::GetGpsXtra: *response = d.GetGpsXtra(); return true;
    case Ipc::EnableGpsXtra: *response = d.EnableGpsXtra(); return true;
    case Ipc::GetSignalQuality: *response = d.GetSignalQuality(); return true;
    case Ipc::LbsStart: *response = d.LbsStart(); return true;
    case Ipc::LbsStop: *response = d.LbsStop(); return true;
    case Ipc::LbsGetLocation: *response = d.LbsGetLocation(); return true;
    case Ipc::GetFirmwareVersion: *response = d.GetFirmwareVersion(); return true;
    case Ipc::DebugCommand: *response = d.DebugCommand(static_cast<const char*>(data), size); return true;
    case Ipc::SetErrorReport: *response = d.SetErrorReport(data, size); return true;
    case Ipc::GetServiceProvider: *response = d.GetServiceProvider(); return true;
    case Ipc::GetNetworkMode: *response = d.GetNetworkMode(); return true;
    case Ipc::SetClock: *response = d.SetClock(data, size); return true;
    case Ipc::GpsAssistDownload: *response = d.GpsAssistDownload(); return true;
    case Ipc::SetHtpServer: *response = d.SetHtpServer(data, size); return true;
    case Ipc::HtpUpdate: *response = d.HtpUpdate(); return true;
    case Ipc::GetSmsMode: *response = d.GetSmsMode(); return true;
    case Ipc::SetSmsMode: *response = d.SetSmsMode(data, size); return true;
    case Ipc::ListSms: *response = d.ListSms(data, size); return true;
    case Ipc::ReadSms: *response = d.ReadSms(data, size); return true;
    case Ipc::DeleteSms: *response = d.DeleteSms(data, size); return true;
    case Ipc::WriteSms: *response = d.WriteSms(data, size); return true;
    default: return false;
    }
}
