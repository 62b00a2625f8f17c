// The URL parser installed as the descriptor layer's parser: UDP files opened
// by URL, with the scheme's default port.
#include <gtest/gtest.h>

#include "Engine/API/CUrlApi.h"
#include "Engine/Modules/Log/LogCapture.h"
#include "Engine/Linux/FileIO/CUdpFile.h"
#include "Engine/Linux/FileIO/FileIODeps.h"
#include "Engine/Linux/FileIO/VirtualFd.h"

namespace {

// One OpenUrl case: the URL, the mode passed, the expected result code (0 opened, 1 refused) and
// the port expected after a successful open.
struct UrlCase {
    const char* url;
    int mode;
    int code;
    int port;
};

TEST(UdpFileTest, OpenByUrl)
{
    InitVirtualFdGenerator();
    // The virtual descriptor generator and the URL hooks are set up before any CUdpFile opens by
    // URL; the closing SetUrlHostPortParser(nullptr) removes the installed parser again.
    UrlApiInstallHooks();
    CLogCapture logs;
    const UrlCase cases[] = {
        {"rtp://127.0.0.1", UDP_MODE_CONNECT, 0, 5004},
        {"rtp://127.0.0.1:6000", UDP_MODE_CONNECT, 0, 6000},
        // A port the parser refuses is no port: not the default one.
        {"rtp://127.0.0.1:65536", UDP_MODE_CONNECT, 1, -1},
        {"rtp://127.0.0.1:60x0", UDP_MODE_BIND, 1, -1},
        {"http://127.0.0.1/app", UDP_MODE_BIND, 0, 0},
        {"not a url", UDP_MODE_CONNECT, 1, -1},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.url);
        CUdpFile* file = FileIoCreate<CUdpFile>();
        // An rtp URL without a port gets 5004, an explicit one keeps its own, and an http URL
        // without a port opens with port 0.
        EXPECT_EQ(c.code, file->OpenUrl(c.url, c.mode).m_code);
        if (c.code == 0) {
            EXPECT_EQ(c.port, file->GetPort());
        }
        file->Release();
        // Error lines accumulate across cases, so each case checks only whether its own URL's line
        // appears, expected for refused URLs alone.
        const std::string line = std::string("UDP ERROR, no host or no valid port in \"") + c.url + "\"";
        EXPECT_EQ(c.code != 0, logs.Error().find(line) != std::string::npos) << logs.Error();
    }
    CUdpFile* file = FileIoCreate<CUdpFile>();
    EXPECT_EQ(1, file->OpenUrl(nullptr, UDP_MODE_CONNECT).m_code);
    EXPECT_EQ(0, file->OpenUrlConnect("rtp://127.0.0.1:6001").m_code);
    file->Release();
    SetUrlHostPortParser(nullptr);
}

TEST(UrlApiHostPort, HostPortAndScheme)
{
    struct {
        const char* url;
        bool ok;
        const char* host;
        uint32_t port;
        bool rtp;
    } cases[] = {
        {"rtp://10.0.0.1:5006/x", true, "10.0.0.1", 5006, true},
        {"rtmp://example.org/app/s", true, "example.org", 0, false},
        {"rtp://10.0.0.1:65535", true, "10.0.0.1", 65535, true},
        {"rtp://10.0.0.1:65536/x", false, "", 0, false},
        {"no url", false, "", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        SUrlHostPort out{};
        ASSERT_EQ(c.ok, UrlApiHostPort(c.url, &out));
        if (!c.ok)
            continue;
        EXPECT_STREQ(c.host, out.host);
        EXPECT_EQ(c.port, out.port);
        EXPECT_EQ(c.rtp, out.rtp);
    }
    // A host that the record cannot hold is refused rather than cut.
    std::string longUrl = "rtp://" + std::string(300, 'h') + ":5004";
    SUrlHostPort out{};
    EXPECT_FALSE(UrlApiHostPort(longUrl.c_str(), &out));
}

}  // namespace
