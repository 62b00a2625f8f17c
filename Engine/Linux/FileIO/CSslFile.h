// TLS: the process-wide client and server contexts built from the
// configuration, and CSslFile, the CFile that carries one TLS session over
// a TCP socket in the client role (Connect) or the server role (Accept).
#pragma once

#include "Engine/Linux/FileIO/CFile.h"

typedef struct ssl_st SSL;

// Returns the SslCreateContexts result, or -1.
int SslInit(const char* certificatePath, const char* privateKeyPath, const char* serverMethod,
            const char* clientMethod, int verify);
// Builds the contexts anew and puts them in force: -1 for an unknown method
// or a context that cannot be made (those in force stay), else bit 1 server
// context ready, bit 2 client context ready; a certificate, key or verify
// location that does not load leaves out the context that needed it.
int SslCreateContexts(const char* certificatePath, const char* privateKeyPath, const char* serverMethod,
                      const char* clientMethod, int verify, int report);
// As SslCreateContexts, but all or nothing: the new contexts are put in
// force only when every step succeeded; on any failure -1, and the running
// contexts keep serving.
int SslReloadContexts(const char* certificatePath, const char* privateKeyPath, const char* serverMethod,
                      const char* clientMethod, int verify, int report);
int SslCleanup();

enum { SSL_CONNECT_DONE = 1, SSL_CONNECT_FAILED = 2, SSL_CONNECT_IN_PROGRESS = 3 };
enum { SSL_ACCEPT_WANT_READ = 1, SSL_ACCEPT_WANT_WRITE = 2, SSL_ACCEPT_DONE = 3, SSL_ACCEPT_FAILED = 4 };

class CSslFile : public CFile {
public:
    // role: non-zero client, 0 server.
    explicit CSslFile(int role);
    ~CSslFile() override;

    // The peer name of a client file is the host whose certificate is
    // checked when verification is on.
    CResult Attach(int64_t rfd, int64_t fd, const char* name, int port) override;
    void Close() override;
    CBuffer Read(uint32_t size) override;
    CBuffer Write(CBuffer buffer) override;
    int64_t IsDataAvailable() override;

    int Connect();
    int Accept();
    void Shutdown(int closeSocket);

private:
    void FreeSession();

    SSL* m_session = nullptr;
    int32_t m_acceptState = 0;
    int32_t m_verify = 0;
    int32_t m_role = 0;
};
