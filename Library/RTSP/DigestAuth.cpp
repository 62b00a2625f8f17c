/*
 * Implements RTSP digest authentication without qop: it makes per-connection nonces, builds the
 * WWW-Authenticate challenge and checks a request's Authorization header against a users list of
 * stored HA1 hashes. All state lives in the anonymous-namespace globals: a lock, copies of the
 * realm and users file path, and a CConfig keyed "user@realm". DigestAuthInit must run first,
 * because the set, remove, get, save and verify calls return failure while the lock is null.
 * Verification parses the header parameters, looks up HA1 under the lock, then computes
 * MD5(HA1:nonce:MD5(method:uri)) and compares it with the client's response.
 */
#include "Library/RTSP/DigestAuth.h"

#include <openssl/evp.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "Engine/API/CConfig.h"
#include "Engine/EngineBaseClasses/CLockable.h"
#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"

namespace {

// Null until DigestAuthInit creates it and reset to null by DigestAuthDeinit, so the null checks
// in the other functions tell whether the module is initialised.
CLockable* g_lock = nullptr;
char* g_realm = nullptr;
char* g_usersFilePath = nullptr;
CConfig* g_users = nullptr;

const char kAuthorizationHeader[] = "Authorization: Digest";
const size_t kMinimumHeaderRest = 125;
const size_t kKeySize = 256;

// Returns a tracked heap copy including the NUL; DigestAuthDeinit frees these with
// TrackedDeleteArray.
char* CopyText(const char* text)
{
    size_t n = strlen(text);
    char* copy = static_cast<char*>(TrackedNewArray(n + 1, TAVO_HERE));
    memcpy(copy, text, n + 1);
    return copy;
}

// Writes each byte high nibble first, so byte 0x3c becomes "3c"; out always ends with a NUL at
// index 32.
void WriteHex(const unsigned char* digest, char out[33])
{
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 15];
    }
    out[32] = 0;
}

// MD5 over pieces joined by ':' (pieces given with their lengths).
struct SPiece {
    const char* text;
    size_t length;
};

// Pieces {"alice",5},{"home",4},{"pw",2} hash the text "alice:home:pw". An empty piece still gets
// its separator. On any OpenSSL failure the digest is zeroed, so out becomes 32 '0' characters
// rather than being left unset.
void Md5HexJoined(const SPiece* pieces, int count, char out[33])
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_md5(), nullptr) == 1;
    for (int i = 0; ok && i < count; i++) {
        if (i > 0)
            ok = EVP_DigestUpdate(context, ":", 1) == 1;
        if (ok && pieces[i].length > 0)
            ok = EVP_DigestUpdate(context, pieces[i].text, pieces[i].length) == 1;
    }
    ok = ok && EVP_DigestFinal_ex(context, digest, &digestLength) == 1 && digestLength == 16;
    EVP_MD_CTX_free(context);
    if (!ok)
        memset(digest, 0, sizeof(digest));
    WriteHex(digest, out);
}

// "user@realm" into key; false when it does not fit a configuration key.
bool MakeKey(char (&key)[kKeySize], const char* user, size_t userLength, const char* realm)
{
    // "%.*s" lets user be an unterminated slice, as DigestAuthVerify passes a pointer into the
    // request. A return of n >= sizeof(key) means snprintf truncated, which is reported as false.
    int n = snprintf(key, sizeof(key), "%.*s@%s", static_cast<int>(userLength), user, realm);
    return n > 0 && static_cast<size_t>(n) < sizeof(key);
}

// Finds `name="` in text and returns the character after the quote, or null.
const char* FindParameter(const char* text, const char* name)
{
    // The returned pointer is into text and is not terminated at the closing quote; callers find
    // the quote themselves.
    const char* p = strstr(text, name);
    return p == nullptr ? nullptr : p + strlen(name);
}

}  // namespace

void DigestAuthMd5Hex(const void* data, size_t size, char out[33])
{
    SPiece piece = {static_cast<const char*>(data), size};
    Md5HexJoined(&piece, 1, out);
}

void DigestAuthInit(const char* usersFilePath, const char* realm)
{
    if (usersFilePath == nullptr || realm == nullptr)
        return;
    // Clears any earlier state first, so a second Init does not leak the previous allocations.
    DigestAuthDeinit();
    g_lock = TrackedConstruct<CLockable>(TAVO_HERE);
    g_realm = CopyText(realm);
    g_usersFilePath = CopyText(usersFilePath);
    g_users = TrackedConstruct<CConfig>(TAVO_HERE);
    // A nonzero ReadFile result drops the list, leaving the module disabled. The lock and copies
    // are kept, so DigestAuthSetUser can still create a list later.
    if (g_users != nullptr && g_users->ReadFile(usersFilePath) != 0) {
        TrackedDestroy(g_users, TAVO_HERE);
        g_users = nullptr;
    }
}

void DigestAuthDeinit()
{
    TrackedDestroy(g_users, TAVO_HERE);
    g_users = nullptr;
    TrackedDeleteArray(g_realm, TAVO_HERE);
    g_realm = nullptr;
    TrackedDeleteArray(g_usersFilePath, TAVO_HERE);
    g_usersFilePath = nullptr;
    TrackedDestroy(g_lock, TAVO_HERE);
    g_lock = nullptr;
}

bool DigestAuthIsEnabled()
{
    return g_users != nullptr && g_realm != nullptr;
}

int DigestAuthSetUser(const char* user, const char* realm, const char* password)
{
    if (realm == nullptr || user == nullptr || password == nullptr || g_lock == nullptr)
        return -1;
    char key[kKeySize];
    // The key uses the caller's realm, but DigestAuthVerify looks users up under g_realm. Only
    // entries whose realm equals the module realm can ever authenticate.
    if (!MakeKey(key, user, strlen(user), realm))
        return -1;
    SPiece pieces[3] = {{user, strlen(user)}, {realm, strlen(realm)}, {password, strlen(password)}};
    char ha1[33];
    // HA1 is hashed before taking the lock, so the lock covers only the list update.
    Md5HexJoined(pieces, 3, ha1);

    g_lock->Lock();
    if (g_users == nullptr)
        g_users = TrackedConstruct<CConfig>(TAVO_HERE);
    int result = g_users == nullptr ? -1 : ConfigSetString(g_users, key, ha1);
    g_lock->Unlock();
    return result;
}

int DigestAuthRemoveUser(const char* user, const char* realm)
{
    if (realm == nullptr || user == nullptr || g_lock == nullptr)
        return -1;
    char key[kKeySize];
    if (!MakeKey(key, user, strlen(user), realm))
        return -1;
    g_lock->Lock();
    int result = g_users == nullptr ? -1 : ConfigRemove(g_users, key);
    g_lock->Unlock();
    return result;
}

int DigestAuthGetUser(const char* user, const char* realm, char* out)
{
    if (user == nullptr || realm == nullptr || out == nullptr || g_lock == nullptr || g_realm == nullptr)
        return 0;
    char key[kKeySize];
    if (!MakeKey(key, user, strlen(user), realm))
        return 0;
    int result = 0;
    g_lock->Lock();
    const char* ha1 = g_users == nullptr ? nullptr : ConfigGetString(g_users, key);
    if (ha1 != nullptr) {
        // Copies at most 32 characters plus a NUL, which matches the required 33-byte out buffer.
        snprintf(out, 33, "%s", ha1);
        result = 1;
    }
    g_lock->Unlock();
    return result;
}

int DigestAuthSaveUsers()
{
    if (g_lock == nullptr || g_usersFilePath == nullptr)
        return -1;
    g_lock->Lock();
    int result = g_users == nullptr ? -1 : g_users->Write(g_usersFilePath);
    g_lock->Unlock();
    return result;
}

void DigestAuthMakeNonce(SDigestNonce* nonce, int64_t timeMs)
{
    if (nonce == nullptr)
        return;
    nonce->m_created = timeMs;
    char time[24];
    // Twenty-four bytes hold any int64 in decimal, which is at most 20 characters with its sign,
    // plus the NUL.
    int n = snprintf(time, sizeof(time), "%" PRId64, timeMs);
    const char* realm = g_realm != nullptr ? g_realm : "";
    // The time and the realm follow each other without a separator.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_md5(), nullptr) == 1 &&
              EVP_DigestUpdate(context, time, static_cast<size_t>(n)) == 1 &&
              EVP_DigestUpdate(context, realm, strlen(realm)) == 1 &&
              EVP_DigestFinal_ex(context, digest, &digestLength) == 1 && digestLength == 16;
    EVP_MD_CTX_free(context);
    if (!ok)
        memset(digest, 0, sizeof(digest));
    WriteHex(digest, nonce->m_nonce);
    // Marked stale here; DigestAuthCreateNonce clears the flag after calling this.
    nonce->m_stale = true;
}

void DigestAuthCreateNonce(SDigestNonce* nonce)
{
    if (nonce == nullptr)
        return;
    DigestAuthMakeNonce(nonce, static_cast<int64_t>(GetTimeMs()));
    nonce->m_stale = false;
}

char* DigestAuthChallenge(const SDigestNonce* nonce, uint32_t* length)
{
    if (length != nullptr)
        *length = 0;
    if (g_realm == nullptr || nonce == nullptr || nonce->m_nonce[0] == 0)
        return nullptr;
    static const char kFormat[] = "WWW-Authenticate: Digest realm=\"%s\", nonce=\"%.32s\"%s\r\n";
    const char* stale = nonce->m_stale ? ", stale=TRUE" : "";
    // Sized from the realm: a long realm must not overrun the text.
    size_t size = sizeof(kFormat) + strlen(g_realm) + 32 + strlen(stale) + 1;
    char* text = static_cast<char*>(TrackedNewArray(size, TAVO_HERE));
    int n = snprintf(text, size, kFormat, g_realm, nonce->m_nonce, stale);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        TrackedDeleteArray(text, TAVO_HERE);
        return nullptr;
    }
    if (length != nullptr)
        *length = static_cast<uint32_t>(n);
    return text;
}

bool DigestAuthVerify(const char* nonceText, const char* request)
{
    if (nonceText == nullptr || nonceText[0] == 0 || request == nullptr || g_realm == nullptr || g_lock == nullptr)
        return false;
    const char* header = strstr(request, kAuthorizationHeader);
    if (header == nullptr)
        return false;
    char method[20] = {0};
    // The method is the request's first whitespace-delimited token, up to 19 characters, such as
    // "DESCRIBE".
    if (sscanf(request, "%19s", method) != 1 || method[0] == 0)
        return false;
    const char* rest = header + sizeof(kAuthorizationHeader) - 1;
    if (strlen(rest) < kMinimumHeaderRest)
        return false;

    const char* user = FindParameter(rest, "username=\"");
    if (user == nullptr)
        return false;
    const char* realm = FindParameter(rest, "realm=\"");
    if (realm == nullptr || strlen(realm) <= 32 || strncmp(realm, g_realm, strlen(g_realm)) != 0)
        return false;
    const char* nonce = FindParameter(rest, "nonce=\"");
    if (nonce == nullptr || strlen(nonce) <= 32 || strncmp(nonce, nonceText, strlen(nonceText)) != 0)
        return false;
    const char* response = FindParameter(rest, "response=\"");
    if (response == nullptr || strlen(response) <= 32)
        return false;
    const char* uri = FindParameter(rest, "uri=\"");
    if (uri == nullptr)
        return false;
    const char* uriEnd = strchr(uri, '"');
    const char* userEnd = strchr(user, '"');
    if (uriEnd == nullptr || userEnd == nullptr)
        return false;

    char key[kKeySize];
    // The user name runs from after its opening quote to the first following quote.
    if (!MakeKey(key, user, static_cast<size_t>(userEnd - user), g_realm))
        return false;
    char ha1[kKeySize];
    g_lock->Lock();
    const char* stored = g_users == nullptr ? nullptr : ConfigGetString(g_users, key);
    // HA1 is copied while the lock is held, so the config's string is not touched after unlocking.
    if (stored != nullptr)
        snprintf(ha1, sizeof(ha1), "%s", stored);
    g_lock->Unlock();
    if (stored == nullptr)
        return false;

    char ha2[33];
    SPiece a2[2] = {{method, strlen(method)}, {uri, static_cast<size_t>(uriEnd - uri)}};
    // Computes HA2 = MD5(method:uri), using the uri exactly as it appears between its quotes.
    Md5HexJoined(a2, 2, ha2);
    char expected[33];
    // Uses the server's nonceText, not the nonce sent by the client, so the response must have
    // been computed over the connection's own nonce.
    SPiece a3[3] = {{ha1, strlen(ha1)}, {nonceText, strlen(nonceText)}, {ha2, 32}};
    Md5HexJoined(a3, 3, expected);
    // Only the first 32 characters after response=" are compared; anything after them is not
    // examined.
    return memcmp(expected, response, 32) == 0;
}

int64_t DigestAuthNonceAge(const SDigestNonce* nonce, int64_t nowMs)
{
    // Returns 0 for a null nonce. The result is negative when nowMs is earlier than the creation
    // time.
    return nonce == nullptr ? 0 : nowMs - nonce->m_created;
}
