// The one seam through which the modem driver runs the shell commands of the
// data link (interface set-up and the DHCP client). The program uses
// CSystemDataLinkShell; tests put a recorder here.
#ifndef TAVO_MODEMSERVICE_IDATALINKSHELL_H
#define TAVO_MODEMSERVICE_IDATALINKSHELL_H

#include <sys/types.h>

class IDataLinkShell {
public:
    virtual ~IDataLinkShell() = default;
    // Runs a shell command line and waits for it; its status is not used.
    virtual void Run(const char* command) = 0;
    // Starts our DHCP client on the interface and returns within a bounded
    // time, whether a lease came or not.
    virtual void StartDhcpClient(const char* interfaceName) = 0;
    // Ends the DHCP client this shell started, if any, and reaps it.
    virtual void StopDhcpClient() = 0;
};

// Runs commands through /bin/sh and the DHCP client as a foreground child
// ("udhcpc -f -i <interface>"), whose pid it keeps: stopping it signals that
// pid alone, never another DHCP client of the device.
class CSystemDataLinkShell : public IDataLinkShell {
public:
    // How long StartDhcpClient waits for the interface to get an address.
    static constexpr unsigned kDhcpLeaseWaitMs = 3000;

    ~CSystemDataLinkShell() override;
    void Run(const char* command) override;
    void StartDhcpClient(const char* interfaceName) override;
    void StopDhcpClient() override;

private:
    pid_t m_dhcpPid = -1;
};

#endif
