/*
 * Exercises the digest-authentication module through its C-style functions: the users file it
 * loads and saves, the arguments it refuses, the nonces and WWW-Authenticate challenges it builds,
 * and how it checks Authorization headers. Each test gets a fresh temporary directory and ends
 * with DigestAuthDeinit, so state set by DigestAuthInit never reaches the next test. Expected
 * hashes come from OpenSSL's MD5, computed here, so a wrong hash in the module cannot also make
 * the expectation wrong.
 */
#include "Library/RTSP/DigestAuth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Linux/Pal/TestTempDir.h"

namespace {

// MD5 hex computed here, apart from the module.
std::string Md5(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest stores the digest size in length, 16 for MD5. Each byte becomes two lower-case
    // hex digits, 32 characters in all.
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    // Two hex digits plus the terminating null.
    char two[3];
    for (unsigned int i = 0; i < length; i++) {
        snprintf(two, sizeof(two), "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

std::string ReadAll(const std::string& path)
{
    // Binary mode keeps the CRLF line ends as written. A missing file yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class DigestAuthTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = MakeTestTempDir("digest_auth");
        ASSERT_FALSE(m_dir.empty());
        // The file is only named here; each test decides whether it exists.
        m_file = m_dir + "/passwords.txt";
    }
    void TearDown() override
    {
        // Deinit runs before the directory is removed, whatever the test left initialised.
        DigestAuthDeinit();
        RemoveTestTempPath(m_dir);
    }
    void WriteFile(const std::string& text)
    {
        std::ofstream(m_file, std::ios::binary) << text;
    }
    std::string m_dir;
    std::string m_file;
};

// The first line expected in every saved users file.
const char kHeaderLine[] = "# This file is created by Tavo-streamer\r\n";

TEST_F(DigestAuthTest, UsersFileLifecycle)
{
    DigestAuthInit(m_file.c_str(), "tavo");
    // With no file and no users, authentication is off and both removing and saving fail with -1.
    EXPECT_FALSE(DigestAuthIsEnabled());
    EXPECT_EQ(DigestAuthRemoveUser("bob", "tavo"), -1);
    EXPECT_EQ(DigestAuthSaveUsers(), -1);
    // A failed save must not create the file.
    EXPECT_EQ(access(m_file.c_str(), F_OK), -1);

    ASSERT_EQ(DigestAuthSetUser("bob", "tavo", "secret"), 0);
    EXPECT_TRUE(DigestAuthIsEnabled());
    ASSERT_EQ(DigestAuthSaveUsers(), 0);
    // Each entry is "user@realm: " followed by the MD5 hex of "user:realm:password" and a CRLF.
    EXPECT_EQ(ReadAll(m_file), std::string(kHeaderLine) + "bob@tavo: " + Md5("bob:tavo:secret") + "\r\n");

    // Same user and realm again: one entry, newer hash. Another realm: a second entry.
    ASSERT_EQ(DigestAuthSetUser("bob", "tavo", "other"), 0);
    ASSERT_EQ(DigestAuthSetUser("bob", "elsewhere", "x"), 0);
    // 32 hex characters plus the terminator.
    char ha1[33];
    // GetUser returns 1 and fills ha1 when the user exists in that realm, and 0 when absent, as
    // for alice below.
    ASSERT_EQ(DigestAuthGetUser("bob", "tavo", ha1), 1);
    EXPECT_EQ(std::string(ha1), Md5("bob:tavo:other"));
    ASSERT_EQ(DigestAuthSaveUsers(), 0);
    EXPECT_EQ(ReadAll(m_file), std::string(kHeaderLine) + "bob@tavo: " + Md5("bob:tavo:other") + "\r\n" +
                                   "bob@elsewhere: " + Md5("bob:elsewhere:x") + "\r\n");

    // Reading the file back restores the users.
    DigestAuthDeinit();
    DigestAuthInit(m_file.c_str(), "tavo");
    EXPECT_TRUE(DigestAuthIsEnabled());
    ASSERT_EQ(DigestAuthGetUser("bob", "elsewhere", ha1), 1);
    EXPECT_EQ(std::string(ha1), Md5("bob:elsewhere:x"));
    EXPECT_EQ(DigestAuthGetUser("alice", "tavo", ha1), 0);

    // Removing: absent user -2; removing every user leaves the old file on save.
    std::string before = ReadAll(m_file);
    EXPECT_EQ(DigestAuthRemoveUser("alice", "tavo"), -2);
    EXPECT_EQ(DigestAuthRemoveUser("bob", "tavo"), 0);
    EXPECT_EQ(DigestAuthRemoveUser("bob", "elsewhere"), 0);
    // Saving with every user removed fails as with none at all, so the last saved contents stay on
    // disk.
    EXPECT_EQ(DigestAuthSaveUsers(), -1);
    EXPECT_EQ(ReadAll(m_file), before);
}

TEST_F(DigestAuthTest, RefusedArguments)
{
    DigestAuthInit(m_file.c_str(), "tavo");
    // A null realm is refused for setting and removing.
    EXPECT_EQ(DigestAuthSetUser("bob", nullptr, "pw"), -1);
    EXPECT_EQ(DigestAuthRemoveUser("bob", nullptr), -1);
    std::string longUser(300, 'u');
    // A 300-character user name is refused.
    EXPECT_EQ(DigestAuthSetUser(longUser.c_str(), "tavo", "pw"), -1);
    // A stored value longer than a hash is cut to the 33-byte output.
    WriteFile(std::string(kHeaderLine) + "eve@tavo: " + std::string(200, 'f') + "\r\n");
    DigestAuthDeinit();
    DigestAuthInit(m_file.c_str(), "tavo");
    // Eight guard bytes past the 33-byte output, pre-filled with 'X', show any write beyond it.
    char out[33 + 8];
    memset(out, 'X', sizeof(out));
    ASSERT_EQ(DigestAuthGetUser("eve", "tavo", out), 1);
    // 32 'f' characters plus the terminator fill exactly the 33 bytes, so out[33] is the first
    // guard byte.
    EXPECT_EQ(std::string(out), std::string(32, 'f'));
    EXPECT_EQ(out[33], 'X');
    // Null arguments of init leave the module untouched.
    DigestAuthDeinit();
    // After Deinit, an init with a null path or a null realm leaves authentication off.
    DigestAuthInit(nullptr, "tavo");
    EXPECT_FALSE(DigestAuthIsEnabled());
    DigestAuthInit(m_file.c_str(), nullptr);
    EXPECT_FALSE(DigestAuthIsEnabled());
}

TEST_F(DigestAuthTest, NonceAndChallenge)
{
    DigestAuthInit(m_file.c_str(), "tavo-streamer");
    SDigestNonce nonce;
    // MakeNonce takes the creation time in milliseconds. The nonce is the MD5 of those decimal
    // digits followed by the realm, and a nonce made this way is marked stale.
    DigestAuthMakeNonce(&nonce, 1700000000123LL);
    EXPECT_EQ(std::string(nonce.m_nonce), Md5("1700000000123tavo-streamer"));
    EXPECT_TRUE(nonce.m_stale);
    // The age is the difference of the times: 1700000001123 - 1700000000123 = 1000 ms.
    EXPECT_EQ(DigestAuthNonceAge(&nonce, 1700000001123LL), 1000);

    uint32_t length = 0;
    // The text is tracked-allocated and must be freed with TrackedDeleteArray. length receives its
    // size without the terminator.
    char* text = DigestAuthChallenge(&nonce, &length);
    ASSERT_NE(text, nullptr);
    // The stale nonce adds ", stale=TRUE"; the header ends in CRLF.
    std::string expected = "WWW-Authenticate: Digest realm=\"tavo-streamer\", nonce=\"" + std::string(nonce.m_nonce) +
                           "\", stale=TRUE\r\n";
    EXPECT_EQ(std::string(text), expected);
    EXPECT_EQ(length, expected.size());
    TrackedDeleteArray(text, TAVO_HERE);

    // CreateNonce stores the current time in m_created and clears stale, so the hash is checked
    // against that stored time.
    DigestAuthCreateNonce(&nonce);
    EXPECT_FALSE(nonce.m_stale);
    EXPECT_EQ(std::string(nonce.m_nonce), Md5(std::to_string(nonce.m_created) + "tavo-streamer"));

    // A realm far longer than the fixed text must not overrun the challenge.
    std::string realm(400, 'r');
    DigestAuthDeinit();
    DigestAuthInit(m_file.c_str(), realm.c_str());
    DigestAuthCreateNonce(&nonce);
    text = DigestAuthChallenge(&nonce, &length);
    ASSERT_NE(text, nullptr);
    // The fresh nonce is not stale, so no stale part appears.
    expected = "WWW-Authenticate: Digest realm=\"" + realm + "\", nonce=\"" + nonce.m_nonce + "\"\r\n";
    EXPECT_EQ(std::string(text), expected);
    EXPECT_EQ(length, expected.size());
    TrackedDeleteArray(text, TAVO_HERE);

    // An empty nonce gives no challenge; after Deinit neither does a valid one.
    nonce.m_nonce[0] = 0;
    EXPECT_EQ(DigestAuthChallenge(&nonce, &length), nullptr);
    DigestAuthDeinit();
    DigestAuthCreateNonce(&nonce);
    EXPECT_EQ(DigestAuthChallenge(&nonce, &length), nullptr);
}

struct SVerifyCase {
    const char* name;
    std::string request;
    bool accepted;
};

// Builds a request whose Authorization: Digest header takes params and then tail. The default tail
// ends the header block; another tail can add headers or leave the request unterminated.
std::string Request(const std::string& method, const std::string& params, const std::string& tail = "\r\n\r\n")
{
    return method + " rtsp://127.0.0.1/live/cam RTSP/1.0\r\nCSeq: 3\r\nAuthorization: Digest " + params + tail;
}

// Quoted parameters in the order username, realm, nonce, uri, response.
std::string Params(const std::string& user, const std::string& realm, const std::string& nonce, const std::string& uri,
                   const std::string& response)
{
    return "username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" + uri +
           "\", response=\"" + response + "\"";
}

TEST_F(DigestAuthTest, VerifyAcceptsExactlyTheRightResponses)
{
    // The published example of the digest scheme without qop.
    const std::string realm = "testrealm@host.com";
    const std::string nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
    DigestAuthInit(m_file.c_str(), realm.c_str());
    ASSERT_EQ(DigestAuthSetUser("Mufasa", realm.c_str(), "CircleOfLife"), 0);
    ASSERT_EQ(DigestAuthSetUser("Mufasa", "otherrealm", "CircleOfLife"), 0);
    const std::string good = "1949323746fe6a43ef61f9606e7febea";
    std::string upper = good;
    for (char& c : upper)
        c = static_cast<char>(toupper(c));

    // Response of user u with password pw over method and uri, for the module's nonce.
    auto response = [&](const std::string& u, const std::string& r, const std::string& pw, const std::string& method,
                        const std::string& uri) {
        // The response is MD5(HA1:nonce:HA2), with HA1 = MD5(user:realm:password) and HA2 =
        // MD5(method:uri), all in lower-case hex; no qop or cnonce enters.
        return Md5(Md5(u + ":" + r + ":" + pw) + ":" + nonce + ":" + Md5(method + ":" + uri));
    };
    // Checks that this computation reproduces the example's expected response before the cases
    // rely on it.
    ASSERT_EQ(response("Mufasa", realm, "CircleOfLife", "GET", "/dir/index.html"), good);
    // The uri keeps its query part, which the module must hash exactly as sent.
    std::string describe = response("Mufasa", realm, "CircleOfLife", "DESCRIBE", "rtsp://127.0.0.1/live/cam?x=1");

    // Every refused case changes exactly one input against the first case. "unterminated uri" puts
    // the uri last, with spaces and no closing quote. "unterminated response" passes an empty
    // tail, so the text ends inside the quoted value.
    const SVerifyCase cases[] = {
        {"published example", Request("GET", Params("Mufasa", realm, nonce, "/dir/index.html", good)), true},
        {"uri taken as sent", Request("DESCRIBE", Params("Mufasa", realm, nonce, "rtsp://127.0.0.1/live/cam?x=1", describe)), true},
        {"upper-case hex", Request("GET", Params("Mufasa", realm, nonce, "/dir/index.html", upper)), false},
        {"other method", Request("PLAY", Params("Mufasa", realm, nonce, "/dir/index.html", good)), false},
        {"other uri", Request("GET", Params("Mufasa", realm, nonce, "/dir/index.htm", good)), false},
        {"wrong password", Request("GET", Params("Mufasa", realm, nonce, "/dir/index.html",
                                                 response("Mufasa", realm, "circleoflife", "GET", "/dir/index.html"))), false},
        {"unknown user", Request("GET", Params("Simba", realm, nonce, "/dir/index.html", good)), false},
        {"other nonce", Request("GET", Params("Mufasa", realm, "0cd98b7102dd2f0e8b11d0f600bfb0c093", "/dir/index.html", good)), false},
        {"realm with a suffix", Request("GET", Params("Mufasa", realm + ".example", nonce, "/dir/index.html", good)), true},
        {"other realm named", Request("GET", Params("Mufasa", "otherrealm", nonce, "/dir/index.html", good)), false},
        {"user of another realm", Request("GET", Params("Mufasa", realm, nonce, "/dir/index.html",
                                                        response("Mufasa", "otherrealm", "CircleOfLife", "GET", "/dir/index.html"))), false},
        {"no authorization", "GET /dir/index.html RTSP/1.0\r\nCSeq: 3\r\n" + std::string(200, ' '), false},
        {"unterminated uri", Request("GET", "username=\"Mufasa\", realm=\"" + realm + "\", nonce=\"" + nonce +
                                                "\", response=\"" + good + "\", uri=\"/dir/index.html" + std::string(80, ' ')), false},
        {"unterminated response", Request("GET", "username=\"Mufasa\", realm=\"" + realm + "\", nonce=\"" + nonce +
                                                     "\", uri=\"/dir/index.html\", response=\"" + good.substr(0, 20), ""), false},
    };
    // Every case is checked against the same expected nonce; the case name is printed with any
    // failure.
    for (const SVerifyCase& c : cases)
        EXPECT_EQ(DigestAuthVerify(nonce.c_str(), c.request.c_str()), c.accepted) << c.name;
    // An empty expected nonce and a null request are both refused.
    EXPECT_FALSE(DigestAuthVerify("", cases[0].request.c_str()));
    EXPECT_FALSE(DigestAuthVerify(nonce.c_str(), nullptr));
}

TEST_F(DigestAuthTest, VerifyNeedsALongEnoughHeader)
{
    // Right values, but fewer than 125 characters after "Authorization: Digest".
    const std::string nonce = "0123456789abcdef0123456789abcdef";
    DigestAuthInit(m_file.c_str(), "r");
    ASSERT_EQ(DigestAuthSetUser("a", "r", "p"), 0);
    std::string params = Params("a", "r", nonce, "/", Md5(Md5("a:r:p") + ":" + nonce + ":" + Md5("GET:/")));
    std::string shortRequest = Request("GET", params);
    // 21 is the length of "Authorization: Digest", so the difference counts the characters after
    // it up to the end of the request.
    ASSERT_LT(shortRequest.size() - shortRequest.find("Authorization: Digest") - 21, 125u);
    EXPECT_FALSE(DigestAuthVerify(nonce.c_str(), shortRequest.c_str()));
    // The User-Agent line of 40 x's pushes that count past 125 with the same parameters.
    std::string padded = Request("GET", params, "\r\nUser-Agent: " + std::string(40, 'x') + "\r\n\r\n");
    EXPECT_TRUE(DigestAuthVerify(nonce.c_str(), padded.c_str()));
}

}  // namespace
