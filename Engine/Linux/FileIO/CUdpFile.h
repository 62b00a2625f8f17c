// CUdpFile: a CFile over an IPv4 datagram socket, either connected to a
// remote address (sending) or bound to a local one (receiving). Reads and
// writes move whole datagrams.
#pragma once

#include "Engine/Linux/FileIO/CFile.h"

enum { UDP_MODE_CONNECT = 1, UDP_MODE_BIND = 0 };

class CUdpFile : public CFile {
public:
    CUdpFile();
    ~CUdpFile() override;

    CBuffer Read(uint32_t size) override;
    CBuffer Write(CBuffer buffer) override;
    int IsStreamSocket() override { return 0; }

    // Code 0, or 1 when no socket could be opened (a port above 65535 among
    // the causes).
    virtual CResult OpenUrlConnect(const char* url);
    virtual CResult OpenUrl(const char* url, int mode);
    virtual CResult Open(const char* host, int port, int mode);

private:
    int32_t m_unused = 0;
    char* m_url = nullptr;
};

// The host and port of a URL as the URL parser reads them. The parser lives
// above the engine and installs itself with SetUrlHostPortParser at start-up.
struct SUrlHostPort {
    char host[256];
    uint32_t port;  // 0 when the URL names none
    bool rtp;       // the scheme is "rtp"
};
// Fills out from url; false when the URL has no host (or a longer one than
// host holds) or names a port that is not a number up to 65535.
typedef bool (*UrlHostPortParser)(const char* url, SUrlHostPort* out);
// Installs parser; null removes it. OpenUrl without a parser fails with an
// error log line.
void SetUrlHostPortParser(UrlHostPortParser parser);

// Socket descriptor or -1 (also for a port outside 0..kPortMax, with an error
// log line).
int OpenUdpSocket(const char* host, int port, int mode);
