/*
 * Holds the process-wide OpenSSL client and server contexts and runs TLS sessions over CFile
 * descriptors. SslInit prepares the library and the lock; SslCreateContexts and SslReloadContexts
 * build contexts from the settings into a side record, and Install puts them in force under
 * g_ssl.mutex and frees the ones they replace. A CSslFile takes a session from the context of its
 * role in Attach (client when m_role is non-zero) and runs the handshake through Connect or
 * Accept. After that, Read, Write, IsDataAvailable and Close go through the session while the
 * counters and dump come from CFile. Session creation and SSL_free hold the same lock as Install.
 */
#include "Engine/Linux/FileIO/CSslFile.h"

#include "Engine/EngineBaseClasses/GatheredBuffer.h"
#include "Engine/Linux/FileIO/FileIODeps.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace {
// The paths and contexts in force; only Install replaces them, under mutex.
struct SSslState {
    SPalMutex* mutex;
    char* privateKeyPath;
    char* certificatePath;
    SSL_CTX* clientContext;
    SSL_CTX* serverContext;
    int32_t verify;
};

SSslState g_ssl = {};
// Created in SslInit and destroyed on its failure path or in SslCleanup; the flag keeps it to one
// destroy per creation.
pthread_mutex_t g_sslPthreadMutex;
bool g_sslPthreadMutexCreated = false;

// Scoped lock on g_ssl.mutex; before SslInit or after SslCleanup there is no mutex and it locks
// nothing.
class CSslLock {
public:
    CSslLock() { if (g_ssl.mutex != nullptr) PalMutexLock(g_ssl.mutex, PAL_WAIT_FOREVER); }
    ~CSslLock() { if (g_ssl.mutex != nullptr) PalMutexUnlock(g_ssl.mutex); }
};

// Prints only when report is non-zero; arg fills at most one %s in format.
void Report(int report, const char* format, const char* arg = nullptr)
{
    if (!report)
        return;
    FileIoCliLine(format, arg);
}

// The method names of the settings. The fixed-version names pin the protocol
// version on the flexible method (the version-specific methods are
// deprecated in current libraries).
struct SSslMethodName {
    const char* name;
    const SSL_METHOD* (*client)();
    const SSL_METHOD* (*server)();
    int version;
};

// Version 0 leaves the range to the library ("SSLv23" takes any allowed TLS version); a non-zero
// version is set as both the minimum and the maximum; "DTLSv1" uses the datagram methods.
const SSslMethodName kSslMethods[] = {
    {"SSLv23", TLS_client_method, TLS_server_method, 0},
    {"TLSv1.1", TLS_client_method, TLS_server_method, TLS1_1_VERSION},
    {"TLSv1.2", TLS_client_method, TLS_server_method, TLS1_2_VERSION},
    {"TLSv1", TLS_client_method, TLS_server_method, TLS1_VERSION},
    {"DTLSv1", DTLS_client_method, DTLS_server_method, 0},
};

// Exact, case-sensitive match; null for an unknown name.
const SSslMethodName* FindMethod(const char* name)
{
    for (const SSslMethodName& method : kSslMethods)
        if (strcmp(name, method.name) == 0)
            return &method;
    return nullptr;
}

const SSL_METHOD* ClientMethod(const char* name)
{
    const SSslMethodName* method = FindMethod(name);
    return method != nullptr ? method->client() : nullptr;
}

const SSL_METHOD* ServerMethod(const char* name)
{
    const SSslMethodName* method = FindMethod(name);
    return method != nullptr ? method->server() : nullptr;
}

int FixedVersion(const char* name)
{
    const SSslMethodName* method = FindMethod(name);
    return method != nullptr ? method->version : 0;
}

// Null when the library cannot make the context.
SSL_CTX* NewContext(const SSL_METHOD* method, const char* name)
{
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (ctx == nullptr)
        return nullptr;
    int version = FixedVersion(name);
    if (version != 0) {
        SSL_CTX_set_min_proto_version(ctx, version);
        SSL_CTX_set_max_proto_version(ctx, version);
    }
    // A quiet shutdown sends no close_notify alert, so SSL_shutdown never waits on the peer.
    SSL_CTX_set_quiet_shutdown(ctx, 1);
    // A retried SSL_write may pass the same bytes from a new address, as Write's flattened buffer
    // may after it moves.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ctx;
}

void FreeText(char* text)
{
    if (text != nullptr)
        FIO_DELETE_ARRAY(text);
}

bool IsWant(int error)
{
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}
}  // namespace

// Returns the bitmask of BuildContexts; a partial result (whole false) is still put in force. Only
// -1 undoes the lock set up here.
int SslInit(const char* certificatePath, const char* privateKeyPath, const char* serverMethod,
            const char* clientMethod, int verify)
{
    // The library actually linked, not the one built against.
    FileIoCliLine("%s", OpenSSL_version(OPENSSL_VERSION));
    memset(&g_ssl, 0, sizeof(g_ssl));
    g_ssl.mutex = PalMutexCreate(nullptr, "SslMutex");
    pthread_mutex_init(&g_sslPthreadMutex, nullptr);
    g_sslPthreadMutexCreated = true;
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    int result = SslCreateContexts(certificatePath, privateKeyPath, serverMethod, clientMethod, verify, 1);
    if (result == -1) {
        PalMutexDelete(g_ssl.mutex);
        g_ssl.mutex = nullptr;
        pthread_mutex_destroy(&g_sslPthreadMutex);
        g_sslPthreadMutexCreated = false;
        return -1;
    }
    return result;
}

namespace {
// Contexts built from one set of settings, aside from those in force.
struct SSslContexts {
    char* certificatePath = nullptr;
    char* privateKeyPath = nullptr;
    SSL_CTX* client = nullptr;
    SSL_CTX* server = nullptr;
    int32_t verify = 0;
    // Every step that the settings asked for succeeded.
    bool whole = true;
};

// Frees what the record owns and resets it to defaults, whole true again.
void FreeContexts(SSslContexts& contexts)
{
    FreeText(contexts.certificatePath);
    FreeText(contexts.privateKeyPath);
    if (contexts.server != nullptr)
        SSL_CTX_free(contexts.server);
    if (contexts.client != nullptr)
        SSL_CTX_free(contexts.client);
    contexts = SSslContexts();
}

// Builds the contexts that the settings ask for into out; nothing in force
// changes. -1 (out empty) for an unknown method or a context that cannot
// be made; else bit 1 server context, bit 2 client context, and out->whole
// false when a certificate, key or verify location did not load (the
// context that needed it is left out).
int BuildContexts(const char* certificatePath, const char* privateKeyPath, const char* serverMethod,
                  const char* clientMethod, int verify, int report, SSslContexts* out)
{
    SSslContexts built;
    // The copies belong to the record and, once Install runs, to g_ssl.
    built.privateKeyPath = privateKeyPath != nullptr ? FIO_STRDUP(privateKeyPath) : nullptr;
    built.certificatePath = certificatePath != nullptr ? FIO_STRDUP(certificatePath) : nullptr;

    // Nothing asked for: result 0 with no contexts (the key path copy is kept), and installing it
    // takes both contexts out of force.
    if (certificatePath == nullptr && clientMethod == nullptr) {
        FreeText(built.certificatePath);
        built.certificatePath = nullptr;
        *out = built;
        return 0;
    }

    if (clientMethod != nullptr) {
        const SSL_METHOD* method = ClientMethod(clientMethod);
        if (method == nullptr) {
            Report(report, "Unknown SSL client method %s", clientMethod);
            FreeContexts(built);
            return -1;
        }
        built.client = NewContext(method, clientMethod);
        if (built.client == nullptr) {
            Report(report, "SSL_CTX_new() returned NULL");
            FreeContexts(built);
            return -1;
        }
        // With verify and a certificate path, that file becomes the trust store for server
        // certificates; if it will not load the client context is dropped and whole is false, but
        // the server part is still built.
        if (certificatePath != nullptr && verify) {
            if (SSL_CTX_load_verify_locations(built.client, certificatePath, nullptr) != 1) {
                Report(report, "Certificate location verification failed");
                SSL_CTX_free(built.client);
                built.client = nullptr;
                built.whole = false;
            } else {
                Report(report, "Certificate location OK");
            }
            // Clears the thread's error queue so a later SSL_get_error does not read this stale
            // failure.
            ERR_clear_error();
        }
    }

    built.verify = verify;
    // A server context needs the certificate, the key and a method; without them only the client
    // part counts, e.g. a certificate and a client method give 2 when the client context exists.
    if (certificatePath == nullptr || privateKeyPath == nullptr || serverMethod == nullptr) {
        *out = built;
        return built.client != nullptr ? 2 : 0;
    }

    const SSL_METHOD* method = ServerMethod(serverMethod);
    if (method == nullptr) {
        Report(report, "Unknown SSL server method %s", serverMethod);
        FreeContexts(built);
        return -1;
    }
    SSL_CTX* server = NewContext(method, serverMethod);
    if (server == nullptr) {
        Report(report, "SSL_CTX_new() returned NULL");
        FreeContexts(built);
        return -1;
    }
    bool ok = true;
    // Checked in order: the chain, then the key, then that the key matches the certificate; the
    // first failure stops.
    if (SSL_CTX_use_certificate_chain_file(server, certificatePath) != 1) {
        Report(report, "Bad certificate file %s", certificatePath);
        ok = false;
    } else if (SSL_CTX_use_PrivateKey_file(server, privateKeyPath, SSL_FILETYPE_PEM) != 1) {
        Report(report, "Bad private key file %s", privateKeyPath);
        ok = false;
    } else if (SSL_CTX_check_private_key(server) != 1) {
        Report(report, "Private key does not match the public certificate\n");
        ok = false;
    }
    ERR_clear_error();
    // A server that fails keeps the client: a bad key with a good client returns 2 and whole
    // false, which SslCreateContexts installs and SslReloadContexts refuses.
    if (!ok) {
        SSL_CTX_free(server);
        built.whole = false;
        *out = built;
        return built.client != nullptr ? 2 : 0;
    }
    built.server = server;
    // Stored as 0 or 1 here; the client-only returns keep the value as given.
    built.verify = verify != 0;
    *out = built;
    return 1 | (built.client != nullptr ? 2 : 0);
}

// Puts contexts in force (taking them over) and frees those they replace.
// Sessions made before keep their own references to the old contexts, which
// the library keeps alive until the last of them is freed; new sessions are
// made under the same lock, so none can meet a context being freed.
void Install(SSslContexts& contexts)
{
    // Swaps under the lock and frees the old contexts after it, so the lock is not held during the
    // frees.
    SSslContexts old;
    {
        CSslLock lock;
        old.certificatePath = g_ssl.certificatePath;
        old.privateKeyPath = g_ssl.privateKeyPath;
        old.client = g_ssl.clientContext;
        old.server = g_ssl.serverContext;
        g_ssl.certificatePath = contexts.certificatePath;
        g_ssl.privateKeyPath = contexts.privateKeyPath;
        g_ssl.clientContext = contexts.client;
        g_ssl.serverContext = contexts.server;
        g_ssl.verify = contexts.verify;
    }
    contexts = SSslContexts();
    FreeContexts(old);
}
}  // namespace

// Puts in force any result but -1, partial ones too; on -1 the contexts in force stay.
int SslCreateContexts(const char* certificatePath, const char* privateKeyPath, const char* serverMethod,
                      const char* clientMethod, int verify, int report)
{
    SSslContexts built;
    int result = BuildContexts(certificatePath, privateKeyPath, serverMethod, clientMethod, verify, report, &built);
    if (result != -1)
        Install(built);
    return result;
}

// All or nothing: a partial build is freed and the contexts in force stay.
int SslReloadContexts(const char* certificatePath, const char* privateKeyPath, const char* serverMethod,
                      const char* clientMethod, int verify, int report)
{
    SSslContexts built;
    int result = BuildContexts(certificatePath, privateKeyPath, serverMethod, clientMethod, verify, report, &built);
    if (result == -1)
        return -1;
    if (!built.whole) {
        FreeContexts(built);
        return -1;
    }
    Install(built);
    return result;
}

// Installing an empty record frees the contexts in force; after the mutex is gone CSslLock locks
// nothing.
int SslCleanup()
{
    SSslContexts none;
    Install(none);
    if (g_ssl.mutex != nullptr) {
        PalMutexDelete(g_ssl.mutex);
        g_ssl.mutex = nullptr;
    }
    if (g_sslPthreadMutexCreated) {
        pthread_mutex_destroy(&g_sslPthreadMutex);
        g_sslPthreadMutexCreated = false;
    }
    return 0;
}

// The CFile base is built attached; m_role picks client (non-zero) or server (0).
CSslFile::CSslFile(int role) : CFile(1), m_role(role) {}

CSslFile::~CSslFile()
{
    FreeSession();
}

void CSslFile::FreeSession()
{
    if (m_session == nullptr)
        return;
    // The same lock as Install, so SSL_free never runs while contexts are being swapped.
    CSslLock lock;
    SSL_free(m_session);
    m_session = nullptr;
}

CResult CSslFile::Attach(int64_t rfd, int64_t fd, const char* name, int port)
{
    // The client role clears an earlier session and the descriptor fields (without closing the
    // descriptor) so the object can be attached again; the server role does not.
    if (m_role != 0) {
        if (m_session != nullptr) {
            SSL_shutdown(m_session);
            FreeSession();
        }
        m_rfd = 0;
        m_fd = 0;
        m_port = 0;
        FreeName();
    }
    CResult result = CFile::Attach(rfd, fd, name, port);
    if (result.Code() != EResult::kOk)
        return result;
    // The lock spans reading the context and SSL_new, so the context cannot be freed by a
    // concurrent Install in between. A failure leaves CFile attached with kFailed.
    CSslLock lock;
    if (m_role != 0) {
        if (g_ssl.clientContext == nullptr) {
            FIO_LOG_ERROR("SSL client not initialized");
            result.InitCode(EResult::kFailed);
            return result;
        }
        m_session = SSL_new(g_ssl.clientContext);
        if (m_session == nullptr) {
            result.InitCode(EResult::kFailed);
            return result;
        }
        // Copied from the settings in force now, so a later reload does not change this session's
        // check.
        m_verify = g_ssl.verify;
        if (SSL_set_fd(m_session, (int)rfd) != 1) {
            SSL_free(m_session);
            m_session = nullptr;
            result.InitCode(EResult::kFailed);
            return result;
        }
        if (m_verify && m_name != nullptr && m_name[0] != 0) {
            // The chain alone proves nothing about whom we talk to: the
            // certificate must also name the host we connect to.
            X509_VERIFY_PARAM* param = SSL_get0_param(m_session);
            unsigned char address[16];
            // 16 bytes hold either address family; a literal address is matched as an IP, anything
            // else as a host name.
            bool isAddress = inet_pton(AF_INET, m_name, address) == 1 || inet_pton(AF_INET6, m_name, address) == 1;
            if (isAddress)
                X509_VERIFY_PARAM_set1_ip_asc(param, m_name);
            else
                X509_VERIFY_PARAM_set1_host(param, m_name, 0);
        }
        // Client mode, so the handshake that Connect drives starts from this side.
        SSL_set_connect_state(m_session);
    } else {
        if (g_ssl.serverContext == nullptr) {
            FIO_LOG_ERROR("SSL server not initialized");
            result.InitCode(EResult::kFailed);
            return result;
        }
        // A server session gets its descriptor only in Accept.
        m_session = SSL_new(g_ssl.serverContext);
        if (m_session == nullptr) {
            result.InitCode(EResult::kFailed);
            return result;
        }
    }
    result.InitCode(EResult::kOk);
    return result;
}

// Called again while it returns SSL_CONNECT_IN_PROGRESS, each time the socket is ready. Done
// requires a peer certificate and, with verify, a chain and name that checked out.
int CSslFile::Connect()
{
    if (m_rfd <= 0 || m_fd <= 0) {
        FIO_LOG_ERROR("fd or rfd is not set  fd:%lld rfd:%lld", (long long)m_fd, (long long)m_rfd);
        return SSL_CONNECT_FAILED;
    }
    if (m_session == nullptr) {
        FIO_LOG_ERROR("SSL context is not set  fd:%lld rfd:%lld", (long long)m_fd, (long long)m_rfd);
        return SSL_CONNECT_FAILED;
    }
    ERR_clear_error();
    int r = SSL_connect(m_session);
    if (r == 1) {
        FIO_LOG_ACCESS("SSL connected fd:%lld rfd:%lld", (long long)m_fd, (long long)m_rfd);
        X509* certificate = SSL_get_peer_certificate(m_session);
        if (certificate == nullptr) {
            FIO_LOG_ERROR("Server certificate unavailable");
            return SSL_CONNECT_FAILED;
        }
        X509_free(certificate);
        if (m_verify) {
            long verifyResult = SSL_get_verify_result(m_session);
            if (verifyResult != X509_V_OK) {
                FIO_LOG_ERROR("Server certificate verification error %d", (int)verifyResult);
                return SSL_CONNECT_FAILED;
            }
        }
        return SSL_CONNECT_DONE;
    }
    int error = SSL_get_error(m_session, r);
    // Only a negative return asking for I/O means in progress; 0 and other errors fail.
    if (r < 0 && IsWant(error))
        return SSL_CONNECT_IN_PROGRESS;
    FIO_LOG_ERROR("SSL connect error fd:%lld rfd:%lld %d %d", (long long)m_fd, (long long)m_rfd, r, error);
    return SSL_CONNECT_FAILED;
}

// The result is kept in m_acceptState and returned; the WANT states tell the caller which
// readiness to wait for before calling again.
int CSslFile::Accept()
{
    char name[256];
    if (m_session == nullptr) {
        FIO_LOG_ERROR("SSL context is not set  fd:%lld rfd:%lld", (long long)m_fd, (long long)m_rfd);
        m_acceptState = SSL_ACCEPT_FAILED;
        return m_acceptState;
    }
    m_acceptState = 0;
    // Binds the session to m_rfd on the first call; later calls find it set.
    if (SSL_get_fd(m_session) != (int)m_rfd)
        SSL_set_fd(m_session, (int)m_rfd);
    ERR_clear_error();
    int r = SSL_accept(m_session);
    if (r == 1) {
        GetName(name, sizeof(name));
        FIO_LOG_ACCESS("SSL accepted on fd:%lld  rfd:%lld for client %s", (long long)m_fd, (long long)m_rfd, name);
        m_acceptState = SSL_ACCEPT_DONE;
        return m_acceptState;
    }
    int error = SSL_get_error(m_session, r);
    if (error == SSL_ERROR_WANT_READ) {
        m_acceptState = SSL_ACCEPT_WANT_READ;
    } else if (error == SSL_ERROR_WANT_WRITE) {
        m_acceptState = SSL_ACCEPT_WANT_WRITE;
    } else {
        GetName(name, sizeof(name));
        FIO_LOG_ERROR("SSL denied on fd:%lld  rfd:%lld for client %s (%d)", (long long)m_fd, (long long)m_rfd, name,
                      error);
        m_acceptState = SSL_ACCEPT_FAILED;
    }
    return m_acceptState;
}

// One SSL_read of up to size bytes (capped at INT_MAX) into a new buffer of size bytes; asking for
// 4096 and getting 100 returns a 4096-byte allocation with m_size 100. Empty on no data, closure
// or error.
CBuffer CSslFile::Read(uint32_t size)
{
    CBuffer buffer;
    if (m_rfd == 0 || m_session == nullptr || size == 0)
        return buffer;
    char* data = FIO_NEW_ARRAY(size);
    if (data == nullptr)
        return buffer;
    buffer.InitArray((uint8_t*)data, size);
    ERR_clear_error();
    int r = SSL_read(m_session, data, size > (uint32_t)INT_MAX ? INT_MAX : (int)size);
    if (r > 0) {
        buffer.m_size = (uint32_t)r;
        m_bytesRead += (uint64_t)r;
        if (m_dumpFile != nullptr && (m_dumpFlags & FILE_DUMP_READS))
            DumpRead((const uint8_t*)data, (uint32_t)r);
        return buffer;
    }
    // Want errors only mean try later and are not counted; r 0 counts nothing either.
    if (r < 0) {
        int error = SSL_get_error(m_session, r);
        if (!IsWant(error))
            CountReadError(error);
    }
    buffer.Release();
    return buffer;
}

// Returns what is left to write; a buffer written in full is released, and without a session the
// buffer comes back untouched.
CBuffer CSslFile::Write(CBuffer buffer)
{
    if (m_rfd <= 0 || m_session == nullptr)
        return buffer;
    if (buffer.m_cursor == nullptr || buffer.m_size == 0) {
        buffer.Release();
        return buffer;
    }
    // A session writes from one flat buffer (a retried write must offer the
    // same bytes): gathered bytes are put together once.
    if (!GatheredBufferFlatten(buffer))
        return buffer;
    ERR_clear_error();
    // One SSL_write of at most INT_MAX bytes; the written count is dumped and consumed, so a retry
    // starts at the first byte not yet written.
    int r = SSL_write(m_session, buffer.m_cursor, buffer.m_size > (uint32_t)INT_MAX ? INT_MAX : (int)buffer.m_size);
    if (r > 0) {
        m_bytesWritten += (uint64_t)r;
        if (m_dumpFile != nullptr && (m_dumpFlags & FILE_DUMP_WRITES))
            DumpWrite((const uint8_t*)buffer.m_cursor, (uint32_t)r);
        buffer.Consume((uint32_t)r);
        if (buffer.m_size == 0)
            buffer.Release();
    } else if (r < 0) {
        // As in Read, want errors are a retry and are not counted.
        int error = SSL_get_error(m_session, r);
        if (!IsWant(error))
            CountWriteError(error);
    }
    return buffer;
}

int64_t CSslFile::IsDataAvailable()
{
    // Records already decrypted inside the session count too: no new
    // socket edge will announce them.
    int64_t count = CFile::IsDataAvailable();
    if (m_session != nullptr)
        count += SSL_pending(m_session);
    return count;
}

void CSslFile::Close()
{
    // Sends the session shutdown before CFile closes the descriptor; the session itself is freed
    // only by the destructor or the next client Attach.
    if (m_session != nullptr)
        SSL_shutdown(m_session);
    CFile::Close();
}

// Client role only: frees the session, closes the descriptor when asked, and clears the fields so
// Attach can reuse the object.
void CSslFile::Shutdown(int closeSocket)
{
    if (m_role == 0)
        return;
    if (m_session != nullptr) {
        SSL_shutdown(m_session);
        FreeSession();
    }
    if (closeSocket && m_rfd > 0)
        close((int)m_rfd);
    m_rfd = 0;
    m_fd = 0;
    m_port = 0;
    FreeName();
}
