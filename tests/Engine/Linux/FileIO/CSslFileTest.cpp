#include "Engine/Linux/FileIO/CSslFile.h"
#include "Engine/Linux/FileIO/FileIODeps.h"

#include "FileIOTestUtil.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

using namespace fiotest;

namespace {

// A self-signed certificate for localhost and 127.0.0.1, made once.
class SslFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        signal(SIGPIPE, SIG_IGN);
        s_dir = new TempDir();
        s_cert = s_dir->File("cert.pem");
        s_key = s_dir->File("key.pem");
        std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
                              " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                              s_key + "' -out '" + s_cert + "' >/dev/null 2>&1";
        // If the openssl tool is missing or fails, every test stops in SetUp with that message.
        s_ready = system(command.c_str()) == 0;
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(s_ready) << "openssl could not make a certificate";
    }
    // The contexts are global, so each test ends by releasing them before the next one builds its
    // own.
    void TearDown() override { SslCleanup(); }

    // Drives both handshakes over a loopback pair until both end.
    static void Handshake(CSslFile* server, CSslFile* client, int* accept, int* connect)
    {
        *accept = 0;
        *connect = SSL_CONNECT_IN_PROGRESS;
        // Calls Accept and Connect alternately, each only while its side is unfinished, with 1 ms
        // pauses for up to 2000 rounds; it returns early once the server has succeeded or failed
        // and the client is no longer in progress.
        for (int i = 0; i < 2000; i++) {
            if (*accept != SSL_ACCEPT_DONE && *accept != SSL_ACCEPT_FAILED)
                *accept = server->Accept();
            if (*connect == SSL_CONNECT_IN_PROGRESS)
                *connect = client->Connect();
            bool serverDone = *accept == SSL_ACCEPT_DONE || *accept == SSL_ACCEPT_FAILED;
            if (serverDone && *connect != SSL_CONNECT_IN_PROGRESS)
                return;
            usleep(1000);
        }
    }

    struct Session {
        TcpPair pair;
        CSslFile* server;
        CSslFile* client;
        int accept = 0;
        int connect = 0;
        explicit Session(const char* host)
        {
            SetNonBlock(pair.server);
            SetNonBlock(pair.client);
            server = FileIoCreate<CSslFile>(0);
            client = FileIoCreate<CSslFile>(1);
            EXPECT_EQ(0, server->Attach(pair.TakeServer(), 11, "127.0.0.1", 40000).m_code);
            // The client is given the name it checks the server's certificate against when
            // verification is on.
            EXPECT_EQ(0, client->Attach(pair.TakeClient(), 12, host, 443).m_code);
        }
        ~Session()
        {
            server->Release();
            client->Release();
        }
    };

    static CBuffer Bytes(const std::string& text)
    {
        CBuffer b;
        char* data = FIO_NEW_ARRAY(text.size());
        memcpy(data, text.data(), text.size());
        b.InitArray((uint8_t*)data, (uint32_t)text.size());
        return b;
    }

    static TempDir* s_dir;
    static std::string s_cert;
    static std::string s_key;
    static bool s_ready;
};

TempDir* SslFileTest::s_dir = nullptr;
std::string SslFileTest::s_cert;
std::string SslFileTest::s_key;
bool SslFileTest::s_ready = false;

struct ContextCase {
    const char* name;
    bool cert;
    bool key;
    const char* server;
    const char* client;
    int verify;
    int expected;
};

TEST_F(SslFileTest, ContextsFromSettings)
{
    // Going by the table, the result is 3 with both contexts, 2 with only a client context, 0 with
    // none and -1 for an unknown method name; names are matched by case, so tlsv1.2 fails.
    const ContextCase cases[] = {
        {"both contexts", true, true, "SSLv23", "SSLv23", 1, 3},
        {"fixed versions", true, true, "TLSv1.2", "TLSv1.2", 0, 3},
        {"client only, no key", true, false, nullptr, "SSLv23", 0, 2},
        {"nothing", false, false, nullptr, nullptr, 0, 0},
        {"client method in lower case", true, true, "SSLv23", "tlsv1.2", 0, -1},
        {"unknown server method", true, true, "TLS", "SSLv23", 0, -1},
    };
    for (const ContextCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, SslCreateContexts(c.cert ? s_cert.c_str() : nullptr, c.key ? s_key.c_str() : nullptr,
                                                c.server, c.client, c.verify, 0));
    }
    // A key file that is not a key leaves only the client context.
    EXPECT_EQ(2, SslCreateContexts(s_cert.c_str(), s_cert.c_str(), "SSLv23", "SSLv23", 0, 0));
}

TEST_F(SslFileTest, InitReportsTheLinkedLibraryVersion)
{
    ClearCliLines();
    EXPECT_EQ(3, SslInit(s_cert.c_str(), s_key.c_str(), "SSLv23", "SSLv23", 1));
    auto lines = CliLines();
    ASSERT_FALSE(lines.empty());
    // The first report line is the linked library's version string exactly as OpenSSL_version
    // returns it.
    EXPECT_EQ(OpenSSL_version(OPENSSL_VERSION), lines[0]);
    EXPECT_TRUE(CliHas("Certificate location OK"));
}

TEST_F(SslFileTest, AcceptConnectAndExchange)
{
    ASSERT_EQ(3, SslInit(s_cert.c_str(), s_key.c_str(), "SSLv23", "SSLv23", 1));
    Session s("localhost");
    // No client hello yet: the server wants to read and can try again.
    EXPECT_EQ(SSL_ACCEPT_WANT_READ, s.server->Accept());
    Handshake(s.server, s.client, &s.accept, &s.connect);
    ASSERT_EQ(SSL_ACCEPT_DONE, s.accept);
    ASSERT_EQ(SSL_CONNECT_DONE, s.connect);

    CBuffer rest = s.client->Write(Bytes(std::string(100, 'm')));
    EXPECT_EQ(0u, rest.m_size);
    usleep(10000);
    // Read a part of the record: the rest is decrypted inside the session
    // and must still count as readable.
    CBuffer got = s.server->Read(4);
    EXPECT_EQ(4u, got.m_size);
    got.Release();
    // The buffered plaintext counts, 100 - 4 = 96 bytes here, even though nothing is left waiting
    // on the socket.
    EXPECT_EQ(96, s.server->IsDataAvailable());
    got = s.server->Read(200);
    EXPECT_EQ(96u, got.m_size);
    got.Release();
    EXPECT_EQ(0, s.server->IsDataAvailable());
    got = s.server->Read(200);  // would block: no error
    EXPECT_EQ(0u, got.m_size);
    SFileStatistics stats;
    s.server->GetStatistics(&stats);
    EXPECT_EQ(100u, stats.bytesRead);
    EXPECT_EQ(0u, stats.readErrors);
}

TEST_F(SslFileTest, VerificationChecksTheHostName)
{
    ASSERT_EQ(3, SslInit(s_cert.c_str(), s_key.c_str(), "SSLv23", "SSLv23", 1));
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        Session s(host);
        Handshake(s.server, s.client, &s.accept, &s.connect);
        EXPECT_EQ(SSL_CONNECT_DONE, s.connect);
    }
    // A name the certificate does not cover makes the client's Connect fail while verification is
    // on.
    Session wrong("other.example");
    Handshake(wrong.server, wrong.client, &wrong.accept, &wrong.connect);
    EXPECT_EQ(SSL_CONNECT_FAILED, wrong.connect);

    // Without verification the name is not checked.
    ASSERT_EQ(3, SslCreateContexts(s_cert.c_str(), s_key.c_str(), "SSLv23", "SSLv23", 0, 0));
    Session unchecked("other.example");
    Handshake(unchecked.server, unchecked.client, &unchecked.accept, &unchecked.connect);
    EXPECT_EQ(SSL_CONNECT_DONE, unchecked.connect);
}

TEST_F(SslFileTest, FullSocketOnWriteIsNoError)
{
    ASSERT_EQ(3, SslInit(s_cert.c_str(), s_key.c_str(), "SSLv23", "SSLv23", 0));
    Session s("localhost");
    Handshake(s.server, s.client, &s.accept, &s.connect);
    ASSERT_EQ(SSL_CONNECT_DONE, s.connect);
    // The server never reads: the client's socket fills up.
    CBuffer pending = Bytes(std::string(64 * 1024, 'z'));
    bool stuck = false;
    // Keeps writing 64 KiB buffers, taking a fresh one whenever one goes out whole, until a Write
    // returns its input unchanged, which means the socket is full.
    for (int i = 0; i < 2000 && !stuck; i++) {
        uint32_t before = pending.m_size;
        pending = s.client->Write(pending);
        if (pending.m_size == 0)
            pending = Bytes(std::string(64 * 1024, 'z'));
        else if (pending.m_size == before)
            stuck = true;
    }
    EXPECT_TRUE(stuck);
    SFileStatistics stats;
    s.client->GetStatistics(&stats);
    EXPECT_EQ(0u, stats.writeErrors);
    pending.Release();
}

TEST_F(SslFileTest, ServesTheOpensslClient)
{
    ASSERT_EQ(3, SslInit(s_cert.c_str(), s_key.c_str(), "SSLv23", "SSLv23", 0));
    int port = 0;
    int listener = ListenLoopback(&port);
    struct timeval limit = {10, 0};  // accept gives up if the client never comes
    setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    // -no_ign_eof lets the client quit when its input ends after sending the line, and timeout
    // limits it to ten seconds.
    std::string command = "echo hello-tls | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                          " -quiet -no_ign_eof >/dev/null 2>&1";
    FILE* client = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, client);
    int fd = accept(listener, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    SetNonBlock(fd);
    CSslFile* server = FileIoCreate<CSslFile>(0);
    ASSERT_EQ(0, server->Attach(fd, 21, "127.0.0.1", port).m_code);
    int accepted = 0;
    // Accept is retried up to 5000 times, 1 ms apart, until it either finishes or fails.
    for (int i = 0; i < 5000 && accepted != SSL_ACCEPT_DONE && accepted != SSL_ACCEPT_FAILED; i++) {
        accepted = server->Accept();
        usleep(1000);
    }
    ASSERT_EQ(SSL_ACCEPT_DONE, accepted);
    std::string received;
    // Reads until a newline arrives; an empty read only means nothing has been decrypted yet.
    for (int i = 0; i < 5000 && received.find('\n') == std::string::npos; i++) {
        CBuffer got = server->Read(256);
        received.append((const char*)got.m_cursor, got.m_size);
        got.Release();
        if (got.m_size == 0)
            usleep(1000);
    }
    EXPECT_EQ("hello-tls\n", received);
    server->Close();
    server->Release();
    pclose(client);
    close(listener);
}

// A reload is all or nothing: whatever step fails, the running contexts
// keep serving the handshakes that go on on another thread all along (each
// session holds its own reference to the context it was made from), and the
// SSL layer says why; a good pair is put in force.
TEST_F(SslFileTest, AFailedReloadLeavesTheRunningContextsServing)
{
    const std::string otherCert = s_dir->File("other.pem");
    const std::string otherKey = s_dir->File("other.key");
    const std::string missing = s_dir->File("missing.pem");
    ASSERT_EQ(0, system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other -keyout '" + otherKey +
                         "' -out '" + otherCert + "' >/dev/null 2>&1")
                            .c_str()));
    ASSERT_EQ(3, SslInit(s_cert.c_str(), s_key.c_str(), "SSLv23", "SSLv23", 0));

    std::atomic<bool> done{false};
    std::atomic<int> served{0};
    std::atomic<int> refused{0};
    // The background thread runs handshakes back to back for the whole test, counting those where
    // both sides succeed and those where either fails.
    std::thread worker([&] {
        while (!done) {
            Session s("localhost");
            Handshake(s.server, s.client, &s.accept, &s.connect);
            (s.accept == SSL_ACCEPT_DONE && s.connect == SSL_CONNECT_DONE ? served : refused)++;
        }
    });
    struct Case {
        const char* what;
        const char* cert;
        const char* key;
        const char* serverMethod;
        int verify;
        int result;
        std::string line;  // what the SSL layer reports
    };
    // Each failing case returns -1 and reports its reason; the last, good pair returns 3.
    const Case cases[] = {
        {"missing certificate", missing.c_str(), s_key.c_str(), "SSLv23", 0, -1, "Bad certificate file " + missing},
        {"key of another certificate", otherCert.c_str(), s_key.c_str(), "SSLv23", 0, -1,
         "Bad private key file " + s_key},
        {"missing key", s_cert.c_str(), missing.c_str(), "SSLv23", 0, -1, "Bad private key file " + missing},
        {"missing verify location", missing.c_str(), nullptr, nullptr, 1, -1,
         "Certificate location verification failed"},
        {"unknown server method", s_cert.c_str(), s_key.c_str(), "TLS", 0, -1, "Unknown SSL server method TLS"},
        {"another good pair", otherCert.c_str(), otherKey.c_str(), "SSLv23", 0, 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearCliLines();
        EXPECT_EQ(c.result, SslReloadContexts(c.cert, c.key, c.serverMethod, "SSLv23", c.verify, 1));
        if (!c.line.empty()) {
            EXPECT_TRUE(CliHas(c.line));
        }
        // Handshakes begun after the reload are served.
        const int before = served;
        for (int waited = 0; waited < 20000 && served < before + 2; waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_GE(served, before + 2);
    }
    done = true;
    worker.join();
    // No handshake failed at any point, not even while a reload was being attempted.
    EXPECT_EQ(0, refused);
}

TEST_F(SslFileTest, AttachWithoutContextsFails)
{
    // With nothing configured Attach fails with code 1 on both sides, and each handshake call
    // reports failure at once.
    EXPECT_EQ(0, SslCreateContexts(nullptr, nullptr, nullptr, nullptr, 0, 0));
    TcpPair pair;
    CSslFile* client = FileIoCreate<CSslFile>(1);
    EXPECT_EQ(1, client->Attach(pair.TakeClient(), 3, "localhost", 443).m_code);
    EXPECT_EQ(SSL_CONNECT_FAILED, client->Connect());
    client->Release();
    CSslFile* server = FileIoCreate<CSslFile>(0);
    EXPECT_EQ(1, server->Attach(pair.TakeServer(), 4, "127.0.0.1", 1).m_code);
    EXPECT_EQ(SSL_ACCEPT_FAILED, server->Accept());
    server->Release();
}

}  // namespace
