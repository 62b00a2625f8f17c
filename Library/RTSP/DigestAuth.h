#pragma once
// Digest authentication of RTSP players (the form without qop) and the users
// file behind it.
//
// One process-wide module: the realm, the users file path and the users list
// (a CConfig holding one entry "user@realm: HA1" per user, HA1 being the MD5
// hex of "user:realm:password"; passwords are never kept). Init and deinit run
// at server start and stop while nothing else uses the module; every access
// to the users list runs under the module lock.

#include <cstddef>
#include <cstdint>

// The nonce of one RTSP connection.
struct SDigestNonce {
    char m_nonce[33];    // 32 lower-case hex characters and NUL
    int64_t m_created;   // milliseconds since the epoch
    bool m_stale;
};

// Keeps copies of the path and the realm and reads the users file; a file
// that cannot be opened leaves the module without users (disabled). Does
// nothing when either argument is null.
void DigestAuthInit(const char* usersFilePath, const char* realm);
// Frees everything; the module is uninitialised again.
void DigestAuthDeinit();
// True when there is a users list and a realm.
bool DigestAuthIsEnabled();

// Stores HA1 of (user, realm, password) under "user@realm" (creating the
// users list when there is none). 0, or -1 (null argument, key or value too
// long).
int DigestAuthSetUser(const char* user, const char* realm, const char* password);
// 0 removed, -2 no such user, -1 no users list, null realm or key too long.
int DigestAuthRemoveUser(const char* user, const char* realm);
// Copies the stored HA1 into out (at least 33 bytes): 1, or 0 when absent.
int DigestAuthGetUser(const char* user, const char* realm, char* out);
// Writes the users list to the users file: 0, or -1 (no list, no path, empty
// list: the file is left as it was; or the file cannot be created).
int DigestAuthSaveUsers();

// New nonce from the current time; stale flag cleared.
void DigestAuthCreateNonce(SDigestNonce* nonce);
// Nonce text = MD5 hex of the decimal time followed by the module realm; sets
// the creation time and the stale flag.
void DigestAuthMakeNonce(SDigestNonce* nonce, int64_t timeMs);
// "WWW-Authenticate: Digest realm=..., nonce=...[, stale=TRUE]\r\n" as a
// tracked heap array (free with TrackedDeleteArray) and its length; null when
// the module has no realm or the nonce is empty.
char* DigestAuthChallenge(const SDigestNonce* nonce, uint32_t* length);
// Checks the "Authorization: Digest" header of one whole request against the
// connection's nonce text and the users list.
bool DigestAuthVerify(const char* nonceText, const char* request);
int64_t DigestAuthNonceAge(const SDigestNonce* nonce, int64_t nowMs);

// MD5 of size bytes written as 32 lower-case hex characters and a NUL.
void DigestAuthMd5Hex(const void* data, size_t size, char out[33]);
