#pragma once
// CMediaOpener: opens an incoming connection and hands it to the stream
// object that serves it. This build opens only the virtual connections of
// the HTTP front end, and has no HTTP sink to hand them to: the opener reads
// the first request, reports that no sink serves it and closes, so the
// virtual file answers what waits on it.
//
// References: the creator's, the server record's (record->opener) and one
// per queued event.
#include <cstdint>

#include "Engine/Linux/Pal/Pal.h"
#include "Engine/Multitasking/CRunnable.h"

class CServer;
class CFile;
class CHlsFile;
struct SServerStreamInfo;

class CMediaOpener : public CRunnable
{
public:
    explicit CMediaOpener(CServer* server);
    ~CMediaOpener() override;

    // For the front end's ports (-10000, -10001): creates the connection's
    // virtual file. True on success.
    bool OpenIncoming(SServerStreamInfo* record, int64_t socket, int64_t vfd, const char* peer, int32_t port,
                      const char* key, uint32_t hash);
    // Its file with a reference, or null once closed.
    CFile* GetFile();

    CResult Run(int eventKind) override;
    void Destroy() override;

private:
    void Close();

    CServer* m_server;
    SServerStreamInfo* m_record;
    CHlsFile* m_file;
    SPalMutex m_mutexStorage;
    SPalMutex* m_mutex;
    bool m_closed;
};
