// The RTMP handshake of both roles: version bytes, the plain echo, the
// digest handshake checked with OpenSSL against the public keys, and the
// client's packets. Every case runs fed whole and one byte per call.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "RtmpTestUtil.h"

namespace {

// The key C1 is signed with in the digest test.
const Bytes kClientKeyText = Hex("47 65 6E 75 69 6E 65 20 41 64 6F 62 65 20 46 6C 61 73 68 20 50 6C 61 79 65 72 20 30 30 31");
const Bytes kServerKeyText =
    Hex("47 65 6E 75 69 6E 65 20 41 64 6F 62 65 20 46 6C 61 73 68 20 4D 65 64 69 61 20 53 65 72 76 65 72 20 30 30 31");
const Bytes kKeyTail = Hex("F0 EE C2 4A 80 68 BE E8 2E 00 D0 D1 02 9E 7E 57 6E EC 5D 2D 29 80 6F AB 93 B8 E6 36 CF EB 31 AE");

// One-shot HMAC-SHA256 through OpenSSL; n comes back as the digest length, 32 for SHA-256, so the
// result always fills out.
Bytes Hmac(const Bytes& key, const Bytes& data)
{
    unsigned char out[32];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &n);
    return Bytes(out, out + n);
}

// The block without the 32 bytes at offset.
Bytes Without(const Bytes& block, size_t offset)
{
    // Caller keeps offset + 32 within the block; a 1536-byte block gives the 1504 bytes a
    // handshake digest is computed over.
    Bytes b(block.begin(), block.begin() + offset);
    b.insert(b.end(), block.begin() + offset + 32, block.end());
    return b;
}

// The four bytes at base, summed modulo 728, place the digest right after them. Example: in
// VersionedC1 the bytes at 8..11 are 59, 66, 73, 80, so the sum is 278 and the digest sits at 8 +
// 4 + 278 = 290. The largest offset, base + 731, still leaves room for 32 bytes: with base 772 the
// digest ends by byte 1535.
size_t DigestOffset(const Bytes& block, size_t base)
{
    return base + 4 + (block[base] + block[base + 1] + block[base + 2] + block[base + 3]) % 728;
}

// No bounds check; callers keep from + n within b.
Bytes Slice(const Bytes& b, size_t from, size_t n)
{
    return Bytes(b.begin() + from, b.begin() + from + n);
}

// A C1 with a version field and bytes that vary.
Bytes VersionedC1()
{
    Bytes c1(1536);
    // Every byte is i*7+3 truncated to 8 bits, so the pattern carries no valid digest at either
    // base.
    for (size_t i = 0; i < c1.size(); ++i)
        c1[i] = static_cast<uint8_t>(i * 7 + 3);
    // Bytes 0-3 are the time, zeroed; bytes 4-7 are a nonzero version field.
    c1[0] = c1[1] = c1[2] = c1[3] = 0;
    c1[4] = 0x09;
    c1[5] = 0x00;
    c1[6] = 0x7C;
    c1[7] = 0x02;
    return c1;
}

TEST(RtmpServerHandshake, VersionByte)
{
    const struct {
        uint8_t version;
        bool accepted;
    } cases[] = {{3, true}, {31, true}, {2, false}, {32, false}};
    for (const auto& c : cases) {
        const std::string name = "C0 " + std::to_string(c.version);
        // C0 followed by an all-zero C1, whose zero version field asks for no digest.
        Bytes input(1 + 1536, 0);
        input[0] = c.version;
        Transcript t = RunBothWays(CONTAINER_RTMP_SERVER, false, input, name);
        EXPECT_EQ(t.failed, !c.accepted) << name;
        if (c.accepted) {
            // S0 and S1 go out in one 1537-byte send, and S2 follows as a separate 1536-byte send.
            ASSERT_EQ(t.sent.size(), 2u) << name;
            EXPECT_EQ(t.sent[0].size(), 1537u) << name;
            EXPECT_EQ(t.sent[1].size(), 1536u) << name;
            EXPECT_TRUE(t.log.empty()) << name;
        } else {
            EXPECT_TRUE(t.sent.empty()) << name;
            // A refused C0 sends nothing and logs one error line, code 6111, naming the version.
            EXPECT_EQ(t.log, std::vector<std::string>{ErrorLine(
                                 6111, "wrong RTMP version from client " + std::to_string(c.version))})
                << name;
        }
    }
}

TEST(RtmpServerHandshake, PlainEchoAndBytesAfterC2)
{
    // C1 with a zero version field, and C1 with a version but no digest at
    // either offset: both get the plain echo.
    Bytes zeroVersion(1536);
    for (size_t i = 0; i < zeroVersion.size(); ++i)
        zeroVersion[i] = static_cast<uint8_t>(i * 13 + 1);
    zeroVersion[0] = 0x01;
    zeroVersion[1] = 0x02;
    zeroVersion[2] = 0x03;
    zeroVersion[3] = 0x04;
    // A nonzero time in bytes 0-3 and a zero version field in bytes 4-7.
    zeroVersion[4] = zeroVersion[5] = zeroVersion[6] = zeroVersion[7] = 0;
    const struct {
        const char* name;
        Bytes c1;
    } cases[] = {{"zero version", zeroVersion}, {"version without digest", VersionedC1()}};
    // A Set Chunk Size to 4096 right behind C2.
    const Bytes setChunkSize = Hex("02 00 00 00 00 00 04 01 00 00 00 00 00 00 10 00");
    for (const auto& c : cases) {
        // C2 of 0x55 bytes, with the chunk after it in the same input, so bytes that arrive behind
        // C2 must not be lost.
        Bytes input = Concat({Hex("03"), c.c1, Bytes(1536, 0x55), setChunkSize});
        Transcript t = RunBothWays(CONTAINER_RTMP_SERVER, false, input, c.name);
        EXPECT_FALSE(t.failed) << c.name;
        ASSERT_EQ(t.sent.size(), 2u) << c.name;
        EXPECT_EQ(ToHex(Slice(t.sent[0], 0, 9)), "03 00 00 00 00 00 00 00 00") << c.name;
        // S2: C1 with bytes 4-7 = the 7 ms between C0 and C1.
        Bytes expectedS2 = c.c1;
        expectedS2[4] = 0;
        expectedS2[5] = 0;
        expectedS2[6] = 0;
        expectedS2[7] = 7;
        EXPECT_EQ(ToHex(t.sent[1]), ToHex(expectedS2)) << c.name;
        EXPECT_EQ(t.state, uint32_t(RTMP_STATE_CONNECT)) << c.name;
        EXPECT_EQ(t.subState, 7u) << c.name;
        // 4096 is the 00 00 10 00 body of the Set Chunk Size, which shows the chunk right after C2
        // was read.
        EXPECT_EQ(t.inChunkSize, 4096u) << c.name;
        EXPECT_EQ(t.lastCode, 2) << c.name;
    }
}

TEST(RtmpServerHandshake, DigestModeSignsS1AndS2)
{
    Bytes clientKey = kClientKeyText;
    Bytes serverKey68 = Concat({kServerKeyText, kKeyTail});
    // The two places the server looks for a C1 digest.
    for (size_t base : {size_t(8), size_t(772)}) {
        const std::string name = "C1 signed at base " + std::to_string(base);
        Bytes c1 = VersionedC1();
        const size_t at = DigestOffset(c1, base);
        // The HMAC is taken over the pattern with the slot cut out, and only then written into
        // that slot.
        const Bytes digest = Hmac(clientKey, Without(c1, at));
        std::copy(digest.begin(), digest.end(), c1.begin() + at);

        // C2 is all zeros; its content is not checked here.
        Transcript t = RunBothWays(CONTAINER_RTMP_SERVER, false, Concat({Hex("03"), c1, Bytes(1536, 0)}), name);
        ASSERT_FALSE(t.failed) << name;
        ASSERT_EQ(t.sent.size(), 2u) << name;
        EXPECT_EQ(t.state, uint32_t(RTMP_STATE_CONNECT)) << name;
        EXPECT_EQ(t.subState, 7u) << name;

        const Bytes s1(t.sent[0].begin() + 1, t.sent[0].end());
        EXPECT_EQ(t.sent[0][0], 3) << name;
        EXPECT_EQ(ToHex(Slice(s1, 0, 8)), "00 00 00 00 0D 0E 0A 0D") << name;
        // 12 is base 8 plus the four offset bytes. S1 is signed with the server key text alone,
        // without kKeyTail.
        const size_t s1At = 12 + (s1[8] + s1[9] + s1[10] + s1[11]) % 728;
        EXPECT_EQ(ToHex(Slice(s1, s1At, 32)), ToHex(Hmac(kServerKeyText, Without(s1, s1At)))) << name;

        const Bytes& s2 = t.sent[1];
        // S2's key is C1's digest signed with the 68-byte server key. S2's last 32 bytes, 1504 to
        // 1535, sign its first 1504 under that key.
        const Bytes challenge = Hmac(serverKey68, digest);
        EXPECT_EQ(ToHex(Slice(s2, 1504, 32)), ToHex(Hmac(challenge, Slice(s2, 0, 1504)))) << name;
    }
}

// Client role: C0+C1 first, then C2 as the echo of S1.
TEST(RtmpClientHandshake, PacketsAndServerVersion)
{
    {
        RtmpLogCapture capture;
        CRTMP r(CONTAINER_RTMP_CLIENT);
        Transcript t;
        // With no input, the first call returns 2 and sends C0+C1 together, then waits in the
        // handshake state.
        EXPECT_EQ(Call(r, nullptr, 0, t), 2);
        ASSERT_EQ(t.sent.size(), 1u);
        ASSERT_EQ(t.sent[0].size(), 1537u);
        EXPECT_EQ(ToHex(Slice(t.sent[0], 0, 9)), "03 00 00 00 00 00 00 00 00");
        EXPECT_EQ(CRTMPTestAccess::State(r), uint32_t(RTMP_STATE_HANDSHAKE));
    }
    // Puts the client past C0+C1 before the server's answer is fed; that first transcript is
    // thrown away.
    const auto sendC0C1 = [](CRTMP& r) {
        Transcript first;
        Call(r, nullptr, 0, first);
    };
    const struct {
        uint8_t version;
        bool accepted;
    } cases[] = {{3, true}, {4, false}, {31, false}};
    for (const auto& c : cases) {
        const std::string name = "S0 " + std::to_string(c.version);
        Bytes answer = ServerHandshakeAnswer();
        answer[0] = c.version;
        Transcript t = RunBothWays(CONTAINER_RTMP_CLIENT, false, answer, name, sendC0C1);
        EXPECT_EQ(t.failed, !c.accepted) << name;
        if (!c.accepted) {
            EXPECT_TRUE(t.sent.empty()) << name;
            EXPECT_EQ(t.log, std::vector<std::string>{ErrorLine(
                                 4828, "unsupported RTMP version from server " + std::to_string(c.version))})
                << name;
            continue;
        }
        // C2, then connect at once.
        ASSERT_EQ(t.sent.size(), 2u) << name;
        // The second send begins with the byte 03: format 0 on chunk stream 3, the start of the
        // connect message.
        EXPECT_EQ(ToHex(Slice(t.sent[1], 0, 1)), "03") << name;
        // C2 echoes S1, bytes 1-1536 of the answer, with its bytes 4-7 replaced.
        Bytes expectedC2(answer.begin() + 1, answer.begin() + 1537);
        expectedC2[4] = 0;
        expectedC2[5] = 0;
        expectedC2[6] = 0;
        expectedC2[7] = 7; // ms from C0+C1 to S1
        EXPECT_EQ(ToHex(t.sent[0]), ToHex(expectedC2)) << name;
        EXPECT_EQ(t.state, uint32_t(RTMP_STATE_CONNECT)) << name;
        EXPECT_EQ(t.subState, 1u) << name;
        EXPECT_TRUE(t.log.empty()) << name;
    }
}

TEST(RtmpClientHandshake, DataBeforeC0C1IsRefused)
{
    RtmpLogCapture capture;
    CRTMP r(CONTAINER_RTMP_CLIENT);
    Transcript t;
    const Bytes early = Hex("03");
    // Input before C0+C1 has gone out gets 1, nothing sent, and error 4808, which is read from the
    // log capture rather than a transcript.
    EXPECT_EQ(Call(r, early.data(), early.size(), t), 1);
    EXPECT_TRUE(t.sent.empty());
    EXPECT_EQ(RtmpLogCapture::Lines(),
              std::vector<std::string>{
                  ErrorLine(4808, "CRTMP::HandleOpenHandshakingState unexpected data from the RTMP server")});
}

}  // namespace
