// CRTMP: the handshake of both roles (state 1). The server accepts the plain
// handshake and the digest handshake (HMAC-SHA256); the client sends the
// plain one.
#include "Library/RTMP/RTMP.h"

#include <openssl/evp.h>

#include <cstring>

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/RTMP/RTMPLog.h"
#include "Library/Util/MediaLog.h"

namespace
{
// Runs the handshake of both roles as a small state machine driven by incoming bytes.
// HandshakeTarget names where the next piece of input goes and which step follows; CopyInput fills
// it over as many calls as needed, and then the step acts: check the version, answer C1 (server)
// or S1 (client), or end on C2 or S2 and enter the connect state through HandshakeDone. m_hsStep
// 255 means not started. In digest mode the server finds the client's HMAC-SHA256 digest in C1,
// signs S1 with its own digest, and signs S2 with a key derived from the client's.
const uint32_t kDigestLength = 32;
const uint32_t kDigestPositions = 728;
// Where S2 carries its signature in digest mode.
const uint32_t kSignatureOffset = CRTMP::kHandshakeSize - kDigestLength;

// The public key strings of the digest handshake: a text and 32 more bytes.
// C1 digests are verified with the client text only; S1 is signed with the
// server text, and the challenge key is derived with all 68 server bytes.
const uint8_t kClientKey[62] = {
    'G', 'e', 'n', 'u', 'i', 'n', 'e', ' ', 'A', 'd', 'o', 'b', 'e', ' ', 'F', 'l', 'a', 's', 'h', ' ', 'P',
    'l', 'a', 'y', 'e', 'r', ' ', '0', '0', '1', 0xF0, 0xEE, 0xC2, 0x4A, 0x80, 0x68, 0xBE, 0xE8, 0x2E, 0x00,
    0xD0, 0xD1, 0x02, 0x9E, 0x7E, 0x57, 0x6E, 0xEC, 0x5D, 0x2D, 0x29, 0x80, 0x6F, 0xAB, 0x93, 0xB8, 0xE6,
    0x36, 0xCF, 0xEB, 0x31, 0xAE,
};
const uint32_t kClientKeyTextLength = 30;

const uint8_t kServerKey[68] = {
    'G', 'e', 'n', 'u', 'i', 'n', 'e', ' ', 'A', 'd', 'o', 'b', 'e', ' ', 'F', 'l', 'a', 's', 'h',
    ' ', 'M', 'e', 'd', 'i', 'a', ' ', 'S', 'e', 'r', 'v', 'e', 'r', ' ', '0', '0', '1',
    0xF0, 0xEE, 0xC2, 0x4A, 0x80, 0x68, 0xBE, 0xE8, 0x2E, 0x00, 0xD0, 0xD1, 0x02, 0x9E, 0x7E, 0x57,
    0x6E, 0xEC, 0x5D, 0x2D, 0x29, 0x80, 0x6F, 0xAB, 0x93, 0xB8, 0xE6, 0x36, 0xCF, 0xEB, 0x31, 0xAE,
};
const uint32_t kServerKeyTextLength = 36;

void PutU32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Bytes 8 on of our own C1 and S1 and the first part of S2: the peer gives
// them no meaning, so any content does.
void FillHandshakeBytes(uint8_t* p, uint32_t length, uint32_t seed)
{
    // An xorshift sequence seeded through a multiply; only the low byte of each state is written,
    // and the same seed gives the same bytes.
    uint32_t x = seed * 2654435761u + 0x9E3779B9u;
    for (uint32_t i = 0; i < length; ++i)
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        p[i] = static_cast<uint8_t>(x);
    }
}
} // namespace

bool CRTMP::ComputeHandshakeDigest(const uint8_t* block, uint32_t length, uint32_t digestOffset, const uint8_t* key,
                                   uint32_t keyLength, uint8_t* out)
{
    // Zeroed first so that any failure leaves 32 zero bytes.
    memset(out, 0, kDigestLength);
    if (m_hmac == nullptr)
        return false;
    // A fresh HMAC key is made for each call and freed before return, while the context m_hmac is
    // reset and reused.
    EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_HMAC, nullptr, key, keyLength);
    if (pkey == nullptr)
        return false;
    bool ok = EVP_MD_CTX_reset(m_hmac) == 1 && EVP_DigestSignInit(m_hmac, nullptr, EVP_sha256(), nullptr, pkey) == 1;
    if (ok)
    {
        // 0xFFFFFFFF, or an offset past the end, hashes the whole block; otherwise the 32 bytes at
        // digestOffset are left out, so a block can be hashed around the place its digest will
        // fill. Offset 100 hashes bytes 0 to 99, then 132 to the end.
        if (digestOffset == 0xFFFFFFFFu || digestOffset >= length)
        {
            ok = EVP_DigestSignUpdate(m_hmac, block, length) == 1;
        }
        else
        {
            ok = EVP_DigestSignUpdate(m_hmac, block, digestOffset) == 1;
            const uint32_t after = digestOffset + kDigestLength;
            if (ok && after < length)
                ok = EVP_DigestSignUpdate(m_hmac, block + after, length - after) == 1;
        }
    }
    size_t digestLength = kDigestLength;
    if (ok)
        ok = EVP_DigestSignFinal(m_hmac, out, &digestLength) == 1;
    EVP_PKEY_free(pkey);
    // HMAC-SHA256 yields 32 bytes; any other length trips a strong assert.
    if (ok && digestLength != kDigestLength)
        MediaStrongAssertFailed("digestLength == SHA256_DIGEST_LENGTH", kRtmpSourcePath, 784);
    if (!ok)
        memset(out, 0, kDigestLength);
    return ok;
}

int32_t CRTMP::FindHandshakeDigest(const uint8_t* block, uint32_t length, uint32_t schemeBase, const uint8_t* key,
                                   uint32_t keyLength)
{
    if (schemeBase + 4 > length)
        return -1;
    const uint32_t sum = block[schemeBase] + block[schemeBase + 1] + block[schemeBase + 2] + block[schemeBase + 3];
    // Base 772 with offset bytes 10, 20, 30 and 40 sums to 100, which puts the digest at 772 + 4 +
    // 100 = 876.
    const uint32_t offset = schemeBase + 4 + sum % kDigestPositions;
    if (offset + kDigestLength > length)
        return -1;
    uint8_t digest[kDigestLength];
    if (!ComputeHandshakeDigest(block, length, offset, key, keyLength, digest))
        return -1;
    // The offset is returned only when the stored digest matches the HMAC of the rest of the
    // block; otherwise -1.
    return memcmp(digest, block + offset, kDigestLength) == 0 ? static_cast<int32_t>(offset) : -1;
}

void CRTMP::HandshakeTarget(uint8_t* target, uint32_t wanted, uint8_t step)
{
    m_hsTarget = target;
    m_hsWanted = wanted;
    m_hsCopied = 0;
    m_hsStep = step;
}

void CRTMP::HandshakeDone()
{
    m_hsTarget = nullptr;
    m_hsWanted = 0;
    m_hsCopied = 0;
    m_classRow = kRowCommands;
    m_state = RTMP_STATE_CONNECT;
}

// Server role --------------------------------------------------------------

void CRTMP::HandleServerHandshakingState()
{
    // A server that has not started waits first for the one-byte version.
    if (m_hsStep == 255)
        HandshakeTarget(&m_hsVersion, 1, 0);
    while (m_ok && m_inLeft > 0 && m_state == RTMP_STATE_HANDSHAKE)
    {
        // Returns until the current target is full; a later call goes on from m_hsCopied.
        if (!CopyInput(m_hsTarget, m_hsWanted, &m_hsCopied))
            return;
        switch (m_hsStep)
        {
        case 0:
            ServerReceivedVersion();
            break;
        case 1:
            ServerReceivedC1();
            break;
        default:
            // C2 is not checked.
            m_subState = RTMP_SUBSTATE_AWAIT_CONNECT;
            HandshakeDone();
            break;
        }
    }
}

void CRTMP::ServerReceivedVersion()
{
    // Versions 3 to 31 are accepted.
    if (m_hsVersion < 3 || m_hsVersion > 31)
    {
        RtmpError(6111, "wrong RTMP version from client %u\r\n", m_hsVersion);
        m_ok = false;
        return;
    }
    // Taken when the version arrives, so m_hsElapsed measures the time until C1 is complete.
    m_hsTime = Now();
    HandshakeTarget(m_commandArea, kHandshakeSize, 1);
}

void CRTMP::ServerReceivedC1()
{
    const uint8_t* c1 = m_commandArea;
    m_hsElapsed = Now() - m_hsTime;
    int32_t digestAt = -1;
    m_digestMode = false;
    // A C1 with bytes 4 to 7 all zero is taken as plain; otherwise the digest is searched for at
    // base 772, then at base 8.
    if (c1[4] != 0 || c1[5] != 0 || c1[6] != 0 || c1[7] != 0)
    {
        digestAt = FindHandshakeDigest(c1, kHandshakeSize, 772, kClientKey, kClientKeyTextLength);
        if (digestAt < 0)
            digestAt = FindHandshakeDigest(c1, kHandshakeSize, 8, kClientKey, kClientKeyTextLength);
    }
    if (digestAt >= 0)
    {
        // The challenge key is the HMAC of the client's 32 digest bytes under all 68 server key
        // bytes.
        if (!ComputeHandshakeDigest(c1 + digestAt, kDigestLength, 0xFFFFFFFFu, kServerKey, sizeof(kServerKey),
                                    m_challengeKey))
        {
            m_ok = false;
            return;
        }
        m_digestMode = true;
    }
    // S0 and S1 are queued before S2, and QueueServerS0S1 reads m_digestMode, so the mode must be
    // settled first.
    if (!QueueServerS0S1() || !QueueServerS2(c1, digestAt >= 0 ? c1 + digestAt : nullptr))
    {
        m_ok = false;
        return;
    }
    // C2 is read into the second half of m_commandArea, after C1.
    HandshakeTarget(m_commandArea + kHandshakeSize, kHandshakeSize, 2);
}

bool CRTMP::QueueServerS0S1()
{
    uint8_t* packet = nullptr;
    if (!QueueRaw(nullptr, 1 + kHandshakeSize, &packet))
        return false;
    m_hsTime = Now();
    uint8_t* s1 = packet + 1;
    packet[0] = 3;
    PutU32(s1, 0);
    PutU32(s1 + 4, 0);
    // The seed mixes the time with the byte count received so far.
    FillHandshakeBytes(s1 + 8, kHandshakeSize - 8, m_hsTime ^ m_bytesReceived);
    if (m_digestMode)
    {
        // Nonzero bytes 4 to 7 mark S1 as carrying a digest, the same test the server applies to
        // C1.
        s1[4] = 0x0D;
        s1[5] = 0x0E;
        s1[6] = 0x0A;
        s1[7] = 0x0D;
        // S1's offset comes from its bytes 8 to 11 with base 8, so it is 12 + sum mod 728; the
        // digest is computed around the 32 bytes it then fills.
        const uint32_t offset = 12 + (s1[8] + s1[9] + s1[10] + s1[11]) % kDigestPositions;
        uint8_t digest[kDigestLength];
        if (!ComputeHandshakeDigest(s1, kHandshakeSize, offset, kServerKey, kServerKeyTextLength, digest))
            return false;
        memcpy(s1 + offset, digest, kDigestLength);
    }
    return true;
}

bool CRTMP::QueueServerS2(const uint8_t* c1, const uint8_t* clientDigest)
{
    uint8_t* s2 = nullptr;
    if (!QueueRaw(nullptr, kHandshakeSize, &s2))
        return false;
    if (clientDigest == nullptr)
    {
        // Plain mode echoes C1 with bytes 4 to 7 replaced by the time C1 took to arrive.
        memcpy(s2, c1, kHandshakeSize);
        PutU32(s2 + 4, m_hsElapsed);
        return true;
    }
    // Digest mode fills all but the last 32 bytes and signs them with the challenge key.
    FillHandshakeBytes(s2, kSignatureOffset, m_hsTime + 1);
    uint8_t signature[kDigestLength];
    if (!ComputeHandshakeDigest(s2, kSignatureOffset, 0xFFFFFFFFu, m_challengeKey, kDigestLength, signature))
        return false;
    memcpy(s2 + kSignatureOffset, signature, kDigestLength);
    return true;
}

// Client role --------------------------------------------------------------

void CRTMP::HandleOpenHandshakingState()
{
    if (m_hsStep == 255)
    {
        // The client sends first, so input before C0 and C1 have been queued fails the connection.
        if (m_inLeft > 0)
        {
            RtmpError(4808, "CRTMP::HandleOpenHandshakingState unexpected data from the RTMP server\r\n");
            m_ok = false;
            return;
        }
        uint8_t* packet = nullptr;
        if (!QueueRaw(nullptr, 1 + kHandshakeSize, &packet))
        {
            m_ok = false;
            return;
        }
        packet[0] = 3;
        // Zero time and zero bytes 4 to 7 mark C1 as plain, the case the server side treats as
        // having no digest.
        memset(packet + 1, 0, 8);
        m_hsTime = Now();
        FillHandshakeBytes(packet + 9, kHandshakeSize - 8, m_hsTime);
        HandshakeTarget(&m_hsVersion, 1, 0);
        return;
    }
    while (m_ok && m_inLeft > 0 && m_state == RTMP_STATE_HANDSHAKE)
    {
        if (!CopyInput(m_hsTarget, m_hsWanted, &m_hsCopied))
            return;
        switch (m_hsStep)
        {
        case 0:
            // The client accepts only version 3.
            if (m_hsVersion != 3)
            {
                RtmpError(4828, "unsupported RTMP version from server %u\r\n", m_hsVersion);
                m_ok = false;
                return;
            }
            HandshakeTarget(m_commandArea, kHandshakeSize, 1);
            break;
        case 1:
        {
            m_hsElapsed = Now() - m_hsTime;
            uint8_t* c2 = nullptr;
            // C2 echoes S1, with bytes 4 to 7 replaced by the time since C0 and C1 were queued.
            if (!QueueRaw(m_commandArea, kHandshakeSize, &c2))
            {
                m_ok = false;
                return;
            }
            PutU32(c2 + 4, m_hsElapsed);
            HandshakeTarget(m_commandArea + kHandshakeSize, kHandshakeSize, 2);
            break;
        }
        default:
            // S2 is not checked; the sub-state stays as it was.
            HandshakeDone();
            break;
        }
    }
}
