#pragma once

#include "Engine/Linux/Pal/Pal.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"

#include <cstdint>

// Shared strings and buffers: one array holding a 32-bit reference count (1 at
// creation) followed by the data; the handle is the address of the data. A
// null handle is accepted everywhere and does nothing.
char* SharedBufferAlloc(uint32_t length, const SourceLocation& location);
char* SharedStringDup(const char* text, const SourceLocation& location);
char* SharedBufferAddRef(char* handle);
void SharedBufferRelease(char* handle);

// Sum modulo 2^32 of the little-endian 32-bit words of the first
// 4 * (length / 4) bytes, plus the square of each remaining byte.
uint32_t StringWordSum(const void* bytes, uint32_t length);
uint32_t StringWordSum(const char* text);

class CStreamIO;
class CRunnable;
class CListElementsStorage;
class CMediaOpener;
class CMediaStream;
struct SServerStreamInfo;
struct SServerFileInfo;

// The owner of the records' storages (the server): the last Release of a
// record hands it back here.
class IServerElementsOwner
{
public:
    virtual void FreeServerStreamInfo(SServerStreamInfo* record) = 0;
    virtual void FreeFileInfo(SServerFileInfo* record) = 0;

protected:
    ~IServerElementsOwner() {}
};

// Membership of a record in one list of the lookup tables.
struct SServerListNode
{
    SServerListNode* prev;
    SServerListNode* next;
    struct SServerNodeList* list;  // the list it is in, or null
    void* record;
};

struct SServerNodeList
{
    SServerListNode* first;
    SServerListNode* last;

    void Clear() { first = last = nullptr; }
    void Append(SServerListNode* node);
    void Remove(SServerListNode* node);
};

// A walk over an all-list that survives removing the current record: after
// Remove the next Next answers the record that followed it.
struct SServerListCursor
{
    SServerListNode* node;
    bool removed;

    void Clear() { node = nullptr; removed = false; }
    // The record of the node (null for none), which becomes the current one.
    void* Set(SServerListNode* to);
    void* Next();
    // Steps past the current node, which the caller unlinks; null when there
    // is none or it was removed already.
    SServerListNode* TakeCurrent();
    // A record leaving the list must not stay current.
    void Forget(const SServerListNode* leaving)
    {
        if (node == leaving)
            node = nullptr;
    }
};

// The server's record of one client connection or internal stream.
struct SServerStreamInfo
{
    volatile int32_t refCount;
    bool mutexCreated;
    SPalMutex mutex;
    int64_t vfd;              // virtual descriptor (<= 0: none)
    int64_t rfd;              // OS descriptor (<= 0: none)
    char* peerAddress;        // shared string
    int32_t peerPort;
    char* typeLabel;          // shared string: what created the record
    CStreamIO* streamIO;      // a reference, once the stream I/O exists
    CMediaStream* stream;     // stored by the stream I/O when it starts
    CMediaOpener* opener;     // a reference, for incoming connections
    bool pending;
    bool secondFlag;
    int32_t kind;             // 1 publishing, 2 playing, 0 not yet known
    char* key;                // shared string: key of an HTTP sink
    int32_t keyHash;
    SServerListNode serverNodes[2];  // used by the server
    IServerElementsOwner* server;
    char* application;        // shared string
    char* streamName;         // shared string
    uint32_t nameHash;        // stored when the record is indexed by name
    bool noNameIndex;
    void* keyOwner;           // required for the key index
    int32_t id;
    SServerListNode allNode;
    SServerListNode rfdNode;
    SServerListNode vfdNode;
    SServerListNode idNode;
    SServerListNode keyNode;
    SServerListNode nameNode;
    SServerListNode streamNode;
    bool unindexed;           // only in the all-list
    bool replaced;            // a newer publisher took the names
    uint8_t closeAsked;       // stop: bit 0 the stream I/O, bit 1 the opener was asked to close

    // Reference count 1, every field 0 or null, pending set, nodes empty.
    void Init();
    // The same for a record freshly taken from its element storage.
    static void InitElement(SServerStreamInfo* element) { element->Init(); }
    bool CreateMutex();
    int32_t AddRef();
    // The last Release hands the record back to its server.
    int32_t Release();
    void Lock();
    void Unlock();
    // Releases the shared strings and deletes the mutex when it was created.
    void Destroy();
};

// Values of SServerFileInfo::kind.
const int32_t kFileKindPlayback = 1;
const int32_t kFileKindRecording = 2;

// The server's record of one open file.
struct SServerFileInfo
{
    volatile int32_t refCount;
    bool mutexCreated;
    SPalMutex mutex;
    int32_t kind;             // kFileKindPlayback, kFileKindRecording (set by their owners)
    int64_t fd;               // 0: none (negated for event recordings)
    char* path;               // shared string
    CRunnable* owner;         // a reference: the recording opener or the playback stream I/O
    IServerElementsOwner* server;
    SServerListNode allNode;
    SServerListNode fdNode;

    void Init();
    void Clear();
    bool CreateMutex();
    int32_t AddRef();
    int32_t Release();
    void Lock();
    void Unlock();
    void Destroy();
};

// All client and internal stream records, indexed by descriptor, id, key,
// names and stream record. Used under the server's streams mutex; it never
// holds a reference on a record.
class CServerStreamsList
{
public:
    static const uint32_t kBuckets = 16;

    CServerStreamsList();
    virtual ~CServerStreamsList() {}

    void Add(SServerStreamInfo* record);
    void Remove(SServerStreamInfo* record);
    // Each Find answers the first match (null when none) and sets the cursor to it.
    SServerStreamInfo* FindByFd(int64_t vfd);
    SServerStreamInfo* FindByRfd(int64_t rfd);
    SServerStreamInfo* FindById(int32_t id);
    SServerStreamInfo* FindByKey(const char* key, int32_t keyHash, uint32_t length);
    SServerStreamInfo* FindByName(const char* application, const char* streamName);
    SServerStreamInfo* FindByStream(const CMediaStream* stream);
    SServerStreamInfo* First();
    SServerStreamInfo* Next();
    SServerStreamInfo* RemoveCurrent();
    SServerStreamInfo* RemoveByRfd(int64_t rfd);
    int32_t Count() const { return m_count; }

    static uint32_t NameHash(const char* application, const char* streamName);

private:
    void Unindex(SServerStreamInfo* record);
    SServerStreamInfo* SetCursor(SServerListNode* node);

    SServerListCursor m_cursor;
    SServerNodeList m_rfd[kBuckets];
    SServerNodeList m_vfd[kBuckets];
    SServerNodeList m_id[kBuckets];
    SServerNodeList m_key[kBuckets];
    SServerNodeList m_name[kBuckets];
    SServerNodeList m_stream[kBuckets];
    int32_t m_count;
    SServerNodeList m_all;
};

// Open files by descriptor. Used under the server's files mutex.
class CFileInfoList
{
public:
    static const uint32_t kBuckets = 16;

    CFileInfoList();
    virtual ~CFileInfoList() {}

    void Add(SServerFileInfo* record);
    void Remove(SServerFileInfo* record);
    SServerFileInfo* FindByFd(int64_t fd);
    SServerFileInfo* First();
    SServerFileInfo* Next();
    SServerFileInfo* RemoveCurrent();
    SServerFileInfo* RemoveByFd(int64_t fd);
    int32_t Count() const { return m_count; }

private:
    SServerListCursor m_cursor;
    SServerNodeList m_fd[kBuckets];
    int32_t m_count;
    SServerNodeList m_all;
};

// Custom sources by descriptor. The elements come from the server's mapping
// storage (initialised for sizeof(SFdToCustomSourceMapping)); a custom source
// is a runnable, and Find answers it with a reference for the caller. Used
// under the mappings mutex.
struct SFdToCustomSourceMapping
{
    int64_t fd;
    CRunnable* source;
    SServerListNode node;
};

class CFdToCustomSourceMappings
{
public:
    static const uint32_t kBuckets = 16;

    explicit CFdToCustomSourceMappings(CListElementsStorage* storage);
    virtual ~CFdToCustomSourceMappings() {}

    // False for fd <= 0 or when the storage has no free element.
    bool Add(int64_t fd, CRunnable* source);
    // False when fd is not mapped; the element goes back to the storage.
    bool Remove(int64_t fd);
    // The source with a reference taken, or null.
    CRunnable* Find(int64_t fd);

private:
    SFdToCustomSourceMapping* Lookup(int64_t fd);

    SServerNodeList m_buckets[kBuckets];
    CListElementsStorage* m_storage;
};
