#pragma once
// The HTTP front end as the server sees it. This build has no HTTP front
// end: the globals exist, no proxy is ever created (Create answers null, so
// the server closes the connection) and none remains at stop.
#include <cstdint>

class CServer;

class CHlsProxy {
public:
    explicit CHlsProxy(CServer* server) : m_server(server) {}
    ~CHlsProxy() {}

    static void GlobalInit();
    static void GlobalFree();
    // Non-null when the proxy took the connection.
    static CHlsProxy* Create(CHlsProxy* proxy, int64_t socket, int64_t vfd, const char* peerAddress, int32_t localPort);
    // The number of proxies still registered; true when none remains.
    static bool GetProxyList(uint32_t* count);

    // Sizes of the records the front end keeps in the server's storages.
    static const uint32_t kRequestSize = 64;
    static const uint32_t kAliveStreamSize = 64;
    static const uint32_t kFileListHeadSize = 32;
    static const uint32_t kFileRequestSize = 64;

private:
    CServer* m_server;
};
