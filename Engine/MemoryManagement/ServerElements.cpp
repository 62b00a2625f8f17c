/*
 * Provides reference-counted shared buffers, whose 32-bit count sits just before the data the
 * handle points at, and a word-sum hash that spreads names and keys over buckets. Records join
 * lists through embedded nodes that point back at their record and at the list holding them, so a
 * node can be unlinked without knowing its bucket. The stream and file tables keep each record in
 * one all-list, walked by a cursor, plus one of 16 bucket lists per key it has. Lookups scan one
 * bucket and move the cursor to the match.
 */
#include "Engine/MemoryManagement/ServerElements.h"

#include "Engine/MemoryManagement/Lists/CListElementsStorage.h"
#include "Engine/Multitasking/CRunnable.h"

#include <cstring>
#include <initializer_list>

namespace
{
const size_t kSharedHeader = sizeof(int32_t);

// The handle points just past the count, so the count is the 4 bytes before it.
volatile int32_t* SharedCount(char* handle)
{
    return reinterpret_cast<volatile int32_t*>(handle - kSharedHeader);
}

// Empties the node and points it back at its record, which lookups read through n->record.
void ResetNode(SServerListNode& node, void* record)
{
    node.prev = node.next = nullptr;
    node.list = nullptr;
    node.record = record;
}

// A node that was never appended has a null list and is ignored, so any index node may be passed.
void Unlink(SServerListNode& node)
{
    if (node.list != nullptr)
        node.list->Remove(&node);
}

// Takes the low 4 bits in two's complement: 37 falls in bucket 5, and a negated descriptor such as
// -3 in bucket 13.
uint32_t Bucket64(int64_t value)
{
    return static_cast<uint32_t>(value & 0xF);
}

// Example: address 4096 divided by 312 gives 13, and 13 & 0xF puts it in bucket 13.
uint32_t StreamBucket(const CMediaStream* stream)
{
    return static_cast<uint32_t>((reinterpret_cast<intptr_t>(stream) / 312) & 0xF);
}

uint32_t HashBucket(uint32_t hash)
{
    // Bits 14 to 17 of the hash choose one of the 16 buckets.
    return (hash >> 14) & 0xF;
}
} // namespace

// ---------------------------------------------------------------- shared strings

char* SharedBufferAlloc(uint32_t length, const SourceLocation& location)
{
    // A zero length allocates nothing and gives a null handle.
    if (length == 0)
        return nullptr;
    uint8_t* block = static_cast<uint8_t*>(TrackedNewArrayNothrow(kSharedHeader + length, location));
    if (block == nullptr)
        return nullptr;
    // The count starts at 1 for the caller; the data bytes are left uninitialised.
    const int32_t one = 1;
    memcpy(block, &one, sizeof(one));
    return reinterpret_cast<char*>(block + kSharedHeader);
}

char* SharedStringDup(const char* text, const SourceLocation& location)
{
    if (text == nullptr)
        return nullptr;
    const size_t length = strlen(text);
    // Rejects texts whose length, with terminator and header, would not fit the 32-bit length of
    // SharedBufferAlloc.
    if (length + 1 > UINT32_MAX - kSharedHeader)
        return nullptr;
    char* handle = SharedBufferAlloc(static_cast<uint32_t>(length + 1), location);
    if (handle != nullptr)
        memcpy(handle, text, length + 1);
    return handle;
}

char* SharedBufferAddRef(char* handle)
{
    if (handle != nullptr)
        PalAtomicIncrement(SharedCount(handle));
    return handle;
}

void SharedBufferRelease(char* handle)
{
    if (handle == nullptr)
        return;
    // Only the release that brings the count to zero frees the array, starting at its header.
    if (PalAtomicDecrement(SharedCount(handle)) == 0)
        TrackedDeleteArray(handle - kSharedHeader, SourceLocation{"Engine/MemoryManagement/ServerElements", __LINE__});
}

// Example: "abcde" adds the word 0x64636261 from "abcd" and 101 * 101 = 10201 for 'e'; the
// additions wrap modulo 2^32.
uint32_t StringWordSum(const void* bytes, uint32_t length)
{
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    uint32_t sum = 0;
    const uint32_t words = length / 4;
    for (uint32_t i = 0; i < words; ++i, p += 4)
        sum += uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
    for (uint32_t i = 0; i < length % 4; ++i)
        sum += uint32_t(p[i]) * uint32_t(p[i]);
    return sum;
}

uint32_t StringWordSum(const char* text)
{
    // A null text sums to 0.
    return text ? StringWordSum(text, static_cast<uint32_t>(strlen(text))) : 0;
}

// ---------------------------------------------------------------- node lists

void SServerNodeList::Append(SServerListNode* node)
{
    // The node must not already be in a list, or its former neighbours would keep pointing at it.
    // Storing the list here lets Unlink find it later.
    node->list = this;
    node->next = nullptr;
    node->prev = last;
    if (last != nullptr)
        last->next = node;
    else
        first = node;
    last = node;
}

// Assumes the node is in this list; afterwards the node reads as being in no list.
void SServerNodeList::Remove(SServerListNode* node)
{
    if (node->prev != nullptr)
        node->prev->next = node->next;
    else
        first = node->next;
    if (node->next != nullptr)
        node->next->prev = node->prev;
    else
        last = node->prev;
    node->prev = node->next = nullptr;
    node->list = nullptr;
}

void* SServerListCursor::Set(SServerListNode* to)
{
    node = to;
    removed = false;
    return node ? node->record : nullptr;
}

// After TakeCurrent the node has already moved to the successor, so the first Next answers that
// successor without stepping again.
void* SServerListCursor::Next()
{
    if (removed)
        removed = false;
    else if (node != nullptr)
        node = node->next;
    return node ? node->record : nullptr;
}

// The successor is read before the caller unlinks the current node, because unlinking clears its
// next pointer. A second call before Next answers null.
SServerListNode* SServerListCursor::TakeCurrent()
{
    if (node == nullptr || removed)
        return nullptr;
    SServerListNode* current = node;
    node = current->next;
    removed = true;
    return current;
}

// ---------------------------------------------------------------- records

void SServerStreamInfo::Init()
{
    // Zeroing also clears mutexCreated; the mutex is created only by CreateMutex, and Destroy
    // deletes it only after that.
    memset(static_cast<void*>(this), 0, sizeof(*this));
    refCount = 1;
    pending = true;
    // Every node, the server's two included, points back at this record.
    for (SServerListNode& node : serverNodes)
        ResetNode(node, this);
    for (SServerListNode* node : {&allNode, &rfdNode, &vfdNode, &idNode, &keyNode, &nameNode, &streamNode})
        ResetNode(*node, this);
}

bool SServerStreamInfo::CreateMutex()
{
    PalMutexCreate(&mutex, "SServerStreamInfo::mutex");
    mutexCreated = true;
    return true;
}

int32_t SServerStreamInfo::AddRef()
{
    return PalAtomicIncrement(&refCount);
}

int32_t SServerStreamInfo::Release()
{
    // At zero the record goes to its server; without a server, nothing is freed here.
    const int32_t count = PalAtomicDecrement(&refCount);
    if (count == 0 && server != nullptr)
        server->FreeServerStreamInfo(this);
    return count;
}

void SServerStreamInfo::Lock()
{
    PalMutexLock(&mutex, PAL_WAIT_FOREVER);
}

void SServerStreamInfo::Unlock()
{
    PalMutexUnlock(&mutex);
}

void SServerStreamInfo::Destroy()
{
    // Each string is released and nulled, and mutexCreated is cleared, so a second Destroy does
    // nothing more.
    for (char** text : {&peerAddress, &typeLabel, &key, &application, &streamName})
    {
        SharedBufferRelease(*text);
        *text = nullptr;
    }
    if (mutexCreated)
    {
        PalMutexDelete(&mutex);
        mutexCreated = false;
    }
}

void SServerFileInfo::Init()
{
    memset(static_cast<void*>(this), 0, sizeof(*this));
    refCount = 1;
    ResetNode(allNode, this);
    ResetNode(fdNode, this);
}

// Drops the path and the owner reference and zeroes fd, keeping the reference count, mutex and
// nodes.
void SServerFileInfo::Clear()
{
    SharedBufferRelease(path);
    path = nullptr;
    fd = 0;
    if (owner != nullptr)
        owner->Release();
    owner = nullptr;
}

bool SServerFileInfo::CreateMutex()
{
    PalMutexCreate(&mutex, "SServerStreamInfo::mutex");
    mutexCreated = true;
    return true;
}

int32_t SServerFileInfo::AddRef()
{
    return PalAtomicIncrement(&refCount);
}

int32_t SServerFileInfo::Release()
{
    const int32_t count = PalAtomicDecrement(&refCount);
    if (count == 0 && server != nullptr)
        server->FreeFileInfo(this);
    return count;
}

void SServerFileInfo::Lock()
{
    PalMutexLock(&mutex, PAL_WAIT_FOREVER);
}

void SServerFileInfo::Unlock()
{
    PalMutexUnlock(&mutex);
}

void SServerFileInfo::Destroy()
{
    // Like Clear, except that fd is kept and the mutex is deleted.
    SharedBufferRelease(path);
    path = nullptr;
    if (owner != nullptr)
        owner->Release();
    owner = nullptr;
    if (mutexCreated)
    {
        PalMutexDelete(&mutex);
        mutexCreated = false;
    }
}

// ---------------------------------------------------------------- streams list

CServerStreamsList::CServerStreamsList() : m_count(0)
{
    m_cursor.Clear();
    for (uint32_t i = 0; i < kBuckets; ++i)
    {
        m_rfd[i].Clear();
        m_vfd[i].Clear();
        m_id[i].Clear();
        m_key[i].Clear();
        m_name[i].Clear();
        m_stream[i].Clear();
    }
    m_all.Clear();
}

uint32_t CServerStreamsList::NameHash(const char* application, const char* streamName)
{
    // Addition makes the hash ignore order: ("a", "b") and ("b", "a") hash alike, and FindByName
    // tells them apart by comparing the strings.
    return StringWordSum(application) + StringWordSum(streamName);
}

void CServerStreamsList::Add(SServerStreamInfo* r)
{
    // Every record joins the all-list and the count. It joins an index only when that key is
    // present: a positive rfd, vfd or id; a stream for kind 1; a key with keyOwner for kind 2;
    // names for kind 1 unless noNameIndex is set.
    m_all.Append(&r->allNode);
    r->unindexed = false;
    if (r->rfd > 0)
        m_rfd[Bucket64(r->rfd)].Append(&r->rfdNode);
    if (r->vfd > 0)
        m_vfd[Bucket64(r->vfd)].Append(&r->vfdNode);
    if (r->id > 0)
        m_id[r->id & 0xF].Append(&r->idNode);
    if (r->kind == 1 && r->stream != nullptr)
        m_stream[StreamBucket(r->stream)].Append(&r->streamNode);
    if (r->kind == 2 && r->keyOwner != nullptr && r->key != nullptr)
        m_key[HashBucket(static_cast<uint32_t>(r->keyHash))].Append(&r->keyNode);
    if (r->kind == 1 && r->application != nullptr && r->streamName != nullptr && !r->noNameIndex)
    {
        // Stored so that FindByName can compare hashes before strings.
        r->nameHash = NameHash(r->application, r->streamName);
        m_name[HashBucket(r->nameHash)].Append(&r->nameNode);
    }
    ++m_count;
}

void CServerStreamsList::Unindex(SServerStreamInfo* r)
{
    // A record marked unindexed is unlinked from the all-list only.
    if (!r->unindexed)
    {
        for (SServerListNode* node : {&r->rfdNode, &r->vfdNode, &r->idNode, &r->keyNode, &r->nameNode, &r->streamNode})
            Unlink(*node);
    }
    Unlink(r->allNode);
}

void CServerStreamsList::Remove(SServerStreamInfo* r)
{
    // Records not in this table's all-list are ignored, so a second Remove leaves the count
    // unchanged.
    if (r == nullptr || r->allNode.list != &m_all)
        return;
    // When the record is current, the cursor is emptied and a walk ends at the next Next;
    // RemoveCurrent is the removal that keeps a walk going.
    m_cursor.Forget(&r->allNode);
    Unindex(r);
    --m_count;
}

SServerStreamInfo* CServerStreamsList::SetCursor(SServerListNode* node)
{
    if (node == nullptr)
        return nullptr;
    SServerStreamInfo* r = static_cast<SServerStreamInfo*>(node->record);
    // The cursor is set on the all-node, not on the index node found, so Next continues in
    // all-list order.
    m_cursor.Set(&r->allNode);
    return r;
}

SServerStreamInfo* CServerStreamsList::FindByFd(int64_t vfd)
{
    // Searches the virtual descriptors; non-positive values match nothing.
    if (vfd <= 0)
        return nullptr;
    for (SServerListNode* n = m_vfd[Bucket64(vfd)].first; n; n = n->next)
    {
        if (static_cast<SServerStreamInfo*>(n->record)->vfd == vfd)
            return SetCursor(n);
    }
    return nullptr;
}

SServerStreamInfo* CServerStreamsList::FindByRfd(int64_t rfd)
{
    if (rfd <= 0)
        return nullptr;
    for (SServerListNode* n = m_rfd[Bucket64(rfd)].first; n; n = n->next)
    {
        if (static_cast<SServerStreamInfo*>(n->record)->rfd == rfd)
            return SetCursor(n);
    }
    return nullptr;
}

SServerStreamInfo* CServerStreamsList::FindById(int32_t id)
{
    if (id <= 0)
        return nullptr;
    for (SServerListNode* n = m_id[id & 0xF].first; n; n = n->next)
    {
        if (static_cast<SServerStreamInfo*>(n->record)->id == id)
            return SetCursor(n);
    }
    return nullptr;
}

SServerStreamInfo* CServerStreamsList::FindByKey(const char* key, int32_t keyHash, uint32_t length)
{
    if (key == nullptr)
        return nullptr;
    for (SServerListNode* n = m_key[HashBucket(static_cast<uint32_t>(keyHash))].first; n; n = n->next)
    {
        const SServerStreamInfo* r = static_cast<SServerStreamInfo*>(n->record);
        // Hashes are compared first, then only the first length bytes, so a length of 0 matches
        // any key with the same hash.
        if (r->keyHash == keyHash && strncmp(r->key, key, length) == 0)
            return SetCursor(n);
    }
    return nullptr;
}

SServerStreamInfo* CServerStreamsList::FindByName(const char* application, const char* streamName)
{
    if (application == nullptr || streamName == nullptr)
        return nullptr;
    const uint32_t hash = NameHash(application, streamName);
    for (SServerListNode* n = m_name[HashBucket(hash)].first; n; n = n->next)
    {
        const SServerStreamInfo* r = static_cast<SServerStreamInfo*>(n->record);
        if (r->nameHash == hash && strcmp(r->application, application) == 0 && strcmp(r->streamName, streamName) == 0)
            return SetCursor(n);
    }
    return nullptr;
}

SServerStreamInfo* CServerStreamsList::FindByStream(const CMediaStream* stream)
{
    if (stream == nullptr)
        return nullptr;
    for (SServerListNode* n = m_stream[StreamBucket(stream)].first; n; n = n->next)
    {
        if (static_cast<SServerStreamInfo*>(n->record)->stream == stream)
            return SetCursor(n);
    }
    return nullptr;
}

SServerStreamInfo* CServerStreamsList::First()
{
    return static_cast<SServerStreamInfo*>(m_cursor.Set(m_all.first));
}

SServerStreamInfo* CServerStreamsList::Next()
{
    return static_cast<SServerStreamInfo*>(m_cursor.Next());
}

SServerStreamInfo* CServerStreamsList::RemoveCurrent()
{
    // The cursor already stands on the successor, so a walk with Next continues; the record keeps
    // its references and goes to the caller.
    SServerListNode* node = m_cursor.TakeCurrent();
    if (node == nullptr)
        return nullptr;
    SServerStreamInfo* r = static_cast<SServerStreamInfo*>(node->record);
    Unindex(r);
    --m_count;
    return r;
}

SServerStreamInfo* CServerStreamsList::RemoveByRfd(int64_t rfd)
{
    // The find moves the cursor to the record, and Remove then empties the cursor, so any walk in
    // progress ends.
    SServerStreamInfo* r = FindByRfd(rfd);
    if (r != nullptr)
        Remove(r);
    return r;
}

// ---------------------------------------------------------------- files list

CFileInfoList::CFileInfoList() : m_count(0)
{
    m_cursor.Clear();
    for (uint32_t i = 0; i < kBuckets; ++i)
        m_fd[i].Clear();
    m_all.Clear();
}

void CFileInfoList::Add(SServerFileInfo* r)
{
    m_all.Append(&r->allNode);
    // Any non-zero fd is indexed, including negated ones, which Bucket64 spreads by their low
    // bits.
    if (r->fd != 0)
        m_fd[Bucket64(r->fd)].Append(&r->fdNode);
    ++m_count;
}

void CFileInfoList::Remove(SServerFileInfo* r)
{
    if (r == nullptr || r->allNode.list != &m_all)
        return;
    m_cursor.Forget(&r->allNode);
    // Ignored when the record has no fd.
    Unlink(r->fdNode);
    Unlink(r->allNode);
    --m_count;
}

SServerFileInfo* CFileInfoList::FindByFd(int64_t fd)
{
    // Negative descriptors are found as well; 0 matches nothing.
    if (fd == 0)
        return nullptr;
    for (SServerListNode* n = m_fd[Bucket64(fd)].first; n; n = n->next)
    {
        SServerFileInfo* r = static_cast<SServerFileInfo*>(n->record);
        if (r->fd == fd)
        {
            m_cursor.Set(&r->allNode);
            return r;
        }
    }
    return nullptr;
}

SServerFileInfo* CFileInfoList::First()
{
    return static_cast<SServerFileInfo*>(m_cursor.Set(m_all.first));
}

SServerFileInfo* CFileInfoList::Next()
{
    return static_cast<SServerFileInfo*>(m_cursor.Next());
}

SServerFileInfo* CFileInfoList::RemoveCurrent()
{
    SServerListNode* node = m_cursor.TakeCurrent();
    if (node == nullptr)
        return nullptr;
    SServerFileInfo* r = static_cast<SServerFileInfo*>(node->record);
    Unlink(r->fdNode);
    Unlink(r->allNode);
    --m_count;
    return r;
}

SServerFileInfo* CFileInfoList::RemoveByFd(int64_t fd)
{
    // As with the streams table, this ends any walk in progress.
    SServerFileInfo* r = FindByFd(fd);
    if (r != nullptr)
        Remove(r);
    return r;
}

// ---------------------------------------------------------------- custom sources

CFdToCustomSourceMappings::CFdToCustomSourceMappings(CListElementsStorage* storage) : m_storage(storage)
{
    for (uint32_t i = 0; i < kBuckets; ++i)
        m_buckets[i].Clear();
}

bool CFdToCustomSourceMappings::Add(int64_t fd, CRunnable* source)
{
    // There is no duplicate check: a second Add for an fd appends another element, and Lookup
    // reaches the earliest one first.
    if (fd <= 0 || m_storage == nullptr)
        return false;
    SFdToCustomSourceMapping* mapping = static_cast<SFdToCustomSourceMapping*>(m_storage->Alloc());
    if (mapping == nullptr)
        return false;
    mapping->fd = fd;
    // Stored without taking a reference; Find takes one on each call.
    mapping->source = source;
    ResetNode(mapping->node, mapping);
    m_buckets[Bucket64(fd)].Append(&mapping->node);
    return true;
}

SFdToCustomSourceMapping* CFdToCustomSourceMappings::Lookup(int64_t fd)
{
    for (SServerListNode* n = m_buckets[Bucket64(fd)].first; n; n = n->next)
    {
        SFdToCustomSourceMapping* mapping = static_cast<SFdToCustomSourceMapping*>(n->record);
        if (mapping->fd == fd)
            return mapping;
    }
    return nullptr;
}

bool CFdToCustomSourceMappings::Remove(int64_t fd)
{
    SFdToCustomSourceMapping* mapping = Lookup(fd);
    if (mapping == nullptr)
        return false;
    Unlink(mapping->node);
    // The element goes back to the storage it was drawn from.
    m_storage->Free(mapping, "Engine/MemoryManagement/ServerElements", __LINE__);
    return true;
}

CRunnable* CFdToCustomSourceMappings::Find(int64_t fd)
{
    SFdToCustomSourceMapping* mapping = Lookup(fd);
    if (mapping == nullptr || mapping->source == nullptr)
        return nullptr;
    // The caller owns this reference and must release it.
    mapping->source->AddRef();
    return mapping->source;
}
