#pragma once
// CHlsFile: the virtual file of an HTTP sink that serves front-end clients.
// Reading it yields, one at a time, the requests the client connections
// routed to the sink; writing it hands the response to the connection whose
// request is being served. Requests of one connection are offered strictly
// in order: the next only once the previous response was fully sent there.
//
// Locks: m_mutex guards the tables, lists, states and the closed flag, and
// may be held while calling CHlsProxy::QueueResponse (never the reverse).
// Write lets it go before the answer it queued is written to the client
// from the caller's thread (CHlsProxy::SendFromSink), which calls
// OnResponseSent once it is out.
// References: each entry holds one on its client connection; the file is
// reference counted as every CFile. Its last release closes it when nobody
// did, so waiting requests are always answered.
#include <cstdint>

#include "Engine/Linux/FileIO/CFile.h"
#include "Engine/Linux/Pal/Pal.h"

class CHlsProxy;
class CRunnable;
struct SHlsProxyRequest;
struct SHlsFileListHead;

struct SHlsFileRequest
{
    SHlsFileListHead* entry;
    SHlsProxyRequest* slot;
    char* bytes;      // owned (tracked new[]) until read
    uint32_t length;
    SHlsFileRequest* next;
};

// One client connection with requests on the file.
struct SHlsFileListHead
{
    uint32_t state;   // 0 waiting, 1 being served, 2 answered (being sent)
    int64_t vfd;
    CHlsProxy* proxy; // with a reference
    SHlsFileRequest* first;
    SHlsFileRequest* last;
    SHlsFileListHead* allNext;
    SHlsFileListHead* readyNext;
};

class CHlsFile : public CFile
{
public:
    CHlsFile();
    ~CHlsFile() override;

    // socketNumber and vfd are the virtual connection's identities ("rfd:"
    // and "fd:" in the front end's answers). True.
    bool Init(int64_t socketNumber, int64_t vfd);
    void SetOwner(CRunnable* owner);

    // True when queued. False with failed set: the front end closes that
    // client connection; without it the file is closed already.
    bool QueueRequest(SHlsProxyRequest* slot, char* bytes, uint32_t length, CHlsProxy* proxy, bool& failed);
    void OnResponseSent(SHlsFileListHead* entry);

    void Close() override;
    CBuffer Read(uint32_t size) override;
    CBuffer Write(CBuffer buffer) override;
    int64_t IsDataAvailable() override;
    int IsStreamSocket() override { return 0; }
    int SetSocketOption(int, int) override { return -1; }

private:
    void Wake();  // under the mutex
    void FreeEntry(SHlsFileListHead* entry);
    void RemoveEntry(SHlsFileListHead* entry);

    CRunnable* m_owner;
    bool m_closed;
    SPalMutex m_mutexStorage;
    SPalMutex* m_mutex;
    SHlsFileListHead* m_all;
    SHlsFileListHead* m_readyFirst;
    SHlsFileListHead* m_readyLast;
    SHlsFileListHead* m_current;
};
