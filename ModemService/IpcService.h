// Connection of the modem service to its peer: a TCP client on a local port
// that announces itself with a Hello frame, receives request frames on its
// own thread "ReceiveThread" and hands each to a callback, and sends frames on
// the caller's thread.
#ifndef TAVO_MODEMSERVICE_IPCSERVICE_H
#define TAVO_MODEMSERVICE_IPCSERVICE_H

#include <functional>

#include "ModemService/ModemTypes.h"

class IpcServiceImpl;

class IpcService {
public:
    // Called on "ReceiveThread" for each frame; the payload (null when the
    // size is 0) belongs to the service and is gone when the callback returns.
    using Callback = std::function<void(Ipc::EIpcMsgType type, const void* data, unsigned size, void* user)>;

    explicit IpcService(unsigned short port);
    ~IpcService();
    IpcService(const IpcService&) = delete;
    IpcService& operator=(const IpcService&) = delete;

    // Watched while connecting and by the receive loop: when `fd` becomes
    // readable `onReadable` is called (it is expected not to return).
    void WatchSignalFd(int fd, void (*onReadable)());
    // Called on "ReceiveThread" when the connection fails; the receive loop
    // ends after it. Without one the process ends with exit code 1.
    void SetLostHandler(std::function<void()> onLost);

    // Connects (retried each second without limit), starts "ReceiveThread"
    // and sends Hello. Returns only on success; a failure ends the process
    // with exit code 1.
    void Start(Callback callback, void* user);
    // One frame; true when header and payload were written whole.
    bool Send(Ipc::EIpcMsgType type, const void* data, unsigned size);
    // Ends the receive thread and closes the connection; idempotent.
    void Stop();

private:
    IpcServiceImpl* m_impl;
};

#endif
