// The CLI listings of connections, sources, a stream's members and files,
// and the listAll block handed to the host. Records are snapshotted under
// their own locks into listing records, then printed with no lock held.
#include <cstring>

#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/MemoryManagement/Lists/CListElementsStorage.h"
#include "Engine/Server/CServer.h"
#include "Engine/Server/ServerCli.h"
#include "Engine/Server/StreamInfoListingRecord.h"

namespace {

// The dash runs match the column widths of PrintRow's format (10, 9, 15, 6, 22, 22, 12 and 6
// characters), so a column that changes in one must change in the other and in the header below.
const char kConnectionBorder[] =
    "+----------+---------+---------------+------+----------------------+----------------------+------------+------+";
const char kConnectionHeader[] =
    "|        fd|Direction|             IP|  Port|           Application|                Stream|        User|Active|";
// The runs match PrintFiles' row format: 10, 9 and 88 characters.
const char kFileBorder[] =
    "+----------+---------+----------------------------------------------------------------------------------------+";
const char kFileHeader[] =
    "| client fd|Direction|                                                                                   Path |";

// Record kinds as the tables print them: 1, 2 and 3 are named, and any other value prints as
// "unknown". ListAll maps the same kinds to its own direction numbers.
const char* DirectionText(int32_t kind)
{
    switch (kind) {
    case 1:
        return "source";
    case 2:
        return "sink";
    case 3:
        return "both";
    default:
        return "unknown";
    }
}

const char* OrEmpty(const char* text, const char* fallback)
{
    return text != nullptr ? text : fallback;
}

void PrintTableTop()
{
    ServerCliLine("%s", kConnectionBorder);
    ServerCliLine("%s", kConnectionHeader);
    ServerCliLine("%s", kConnectionBorder);
}

// Each text column gets its own fallback, so printf never receives a null for a %s.
void PrintRow(const SStreamInfoListingRecord& r)
{
    ServerCliLine("|%10lld|%9s|%15s|%6d|%22s|%22s|%12s|%6s|", (long long)r.vfd, DirectionText(r.kind),
                  OrEmpty(r.peerAddress, ""), r.peerPort, OrEmpty(r.application, "undefined"),
                  OrEmpty(r.streamName, "undefined"), OrEmpty(r.typeLabel, "anonymous"),
                  r.openCompleted != 0 ? "yes" : "no");
}

uint32_t TextSize(const char* text)
{
    return text != nullptr ? static_cast<uint32_t>(strlen(text)) + 1 : 0;
}

// Appends the string at cursor and moves cursor past its terminator. The caller must have sized
// the block with TextSize over the same strings.
const char* CopyText(const char* text, char*& cursor)
{
    if (text == nullptr)
        return nullptr;
    size_t length = strlen(text) + 1;
    memcpy(cursor, text, length);
    const char* copy = cursor;
    cursor += length;
    return copy;
}

}  // namespace

namespace {

// Snapshots of every registry record not being removed, in registry order.
struct SListingSnapshot {
    // Owns the listing records taken from storage. Each one must go back through FreeSnapshot.
    SListHead records;
    // The number of records linked in records.
    uint32_t count;
    // False once storage ran out during the walk.
    bool complete;
};

}  // namespace

// Each link is unlinked before its record is destroyed and returned to the storage it came from.
// An empty list, such as one left by a failed TakeSnapshot, leaves nothing to do.
static void FreeSnapshot(CListElementsStorage* storage, SListingSnapshot& snapshot)
{
    while (SListLink* link = snapshot.records.m_first) {
        ListUnlink(link, &snapshot.records);
        SStreamInfoListingRecord* record = static_cast<SStreamInfoListingRecord*>(link->m_data);
        StreamInfoListingRecordDestroy(record);
        storage->Free(record, __FILE__, __LINE__);
    }
    snapshot.count = 0;
}

// Collects the snapshots; false (nothing kept) when no listing record could be taken.
static bool TakeSnapshot(CServer& server, CListElementsStorage* storage, bool withStream,
                         bool (*closing)(CServer&, const SServerStreamInfo*), SListingSnapshot& snapshot)
{
    // Set up before anything can fail, so that FreeSnapshot works on every path.
    ListHeadInit(&snapshot.records);
    snapshot.count = 0;
    snapshot.complete = true;
    // The walker is entered before the registry lock and left after it is released, in reverse
    // order.
    server.EnterStreamWalker();
    server.LockStreams();
    CServerStreamsList& list = server.GetStreamsList();
    for (SServerStreamInfo* info = list.First(); info != nullptr; info = list.Next()) {
        // Records the callback reports as closing are left out of the listing.
        if (closing(server, info))
            continue;
        void* element = storage->Alloc();
        // When storage runs out, the walk stops. The partial snapshot is freed after the locks are
        // dropped, so a listing shows all records or none.
        if (element == nullptr) {
            snapshot.complete = false;
            break;
        }
        SStreamInfoListingRecord* record = static_cast<SStreamInfoListingRecord*>(element);
        StreamInfoListingRecordInit(record);
        // The record's lock is held only while its fields are copied, so each row is consistent in
        // itself.
        info->Lock();
        StreamInfoListingRecordFill(record, info, withStream);
        info->Unlock();
        ListPushBack(&record->link, &snapshot.records, record);
        snapshot.count++;
    }
    server.UnlockStreams();
    server.LeaveStreamWalker();
    if (!snapshot.complete) {
        FreeSnapshot(storage, snapshot);
        return false;
    }
    return true;
}

// A record whose first server node is on a list counts as closing. Every listing here leaves such
// records out.
static bool RecordIsClosing(CServer& server, const SServerStreamInfo* info)
{
    (void)server;
    return info->serverNodes[0].list != nullptr;
}

// Kinds 1 and 2 list connections, where 2 keeps only sources. Kind 3 lists the members of vfd's
// stream, and kind 4 lists the files. Any other kind prints nothing.
void CServer::PrintList(int32_t kind, int64_t vfd)
{
    switch (kind) {
    case 1:
    case 2:
        PrintConnections(kind);
        break;
    case 3:
        PrintStreams(vfd);
        break;
    case 4:
        PrintFiles();
        break;
    default:
        break;
    }
}

// The table top is printed only with the first matching row, so an empty result prints a single
// message line. When the snapshot fails, nothing is printed.
void CServer::PrintConnections(int32_t kind)
{
    CListElementsStorage* storage = m_storages[STORAGE_LISTING_RECORDS];
    SListingSnapshot snapshot;
    if (!TakeSnapshot(*this, storage, false, &RecordIsClosing, snapshot))
        return;
    uint32_t rows = 0;
    for (SListLink* link = snapshot.records.m_first; link != nullptr; link = link->m_next) {
        const SStreamInfoListingRecord& record = *static_cast<SStreamInfoListingRecord*>(link->m_data);
        // Kind 2 keeps only records of kind 1, so records of kind 3 ("both") are not shown as
        // sources.
        if (kind == 2 && record.kind != 1)
            continue;
        if (rows++ == 0)
            PrintTableTop();
        PrintRow(record);
    }
    if (rows != 0)
        ServerCliLine("%s", kConnectionBorder);
    else
        ServerCliLine("%s", kind == 1 ? "No connections" : "No sources found");
    FreeSnapshot(storage, snapshot);
}

// The stream reference taken under the record's lock keeps the pointer valid while snapshot
// records are matched against it by identity, with no lock held.
void CServer::PrintStreams(int64_t vfd)
{
    CMediaStream* stream = nullptr;
    if (SServerStreamInfo* info = FindByVirtualFd(vfd)) {
        info->Lock();
        stream = info->stream;
        if (stream != nullptr)
            stream->AddRef();
        info->Unlock();
        // Drops the reference that FindByVirtualFd returned.
        info->Release();
    }
    if (stream == nullptr) {
        ServerCliLine("media stream for fd: %lld not found", (long long)vfd);
        return;
    }
    CListElementsStorage* storage = m_storages[STORAGE_LISTING_RECORDS];
    SListingSnapshot snapshot;
    if (TakeSnapshot(*this, storage, true, &RecordIsClosing, snapshot)) {
        // Each pass number equals the record kind it prints: pass 1 prints kind 1 under
        // "Sources:", and pass 2 prints kind 2 under "Sinks:". Records of kind 3 appear in neither
        // pass.
        for (int32_t pass = 1; pass <= 2; pass++) {
            uint32_t rows = 0;
            for (SListLink* link = snapshot.records.m_first; link != nullptr; link = link->m_next) {
                const SStreamInfoListingRecord& record = *static_cast<SStreamInfoListingRecord*>(link->m_data);
                if (record.stream != stream || record.kind != pass)
                    continue;
                if (rows++ == 0) {
                    ServerCliLine("%s", pass == 1 ? "Sources:" : "Sinks:");
                    PrintTableTop();
                }
                PrintRow(record);
            }
            if (rows != 0)
                ServerCliLine("%s", kConnectionBorder);
        }
        FreeSnapshot(storage, snapshot);
    }
    // Balances the AddRef above, even when the snapshot failed.
    stream->Release();
}

// Rows are printed while the files lock is held, with no snapshot. Each file is locked only for
// its own row.
void CServer::PrintFiles()
{
    uint32_t rows = 0;
    LockFiles();
    for (SServerFileInfo* file = m_files.First(); file != nullptr; file = m_files.Next()) {
        if (rows++ == 0) {
            ServerCliLine("%s", kFileBorder);
            ServerCliLine("%s", kFileHeader);
            ServerCliLine("%s", kFileBorder);
        }
        file->Lock();
        int64_t id = file->fd;
        const char* text = "unknown";
        if (file->kind == kFileKindPlayback) {
            text = "playback";
        } else if (file->kind == kFileKindRecording) {
            // A recording with a negative fd is labelled "event" and shown without the sign. For
            // example, fd -7 prints as 7.
            text = id < 0 ? "event" : "record";
            if (id < 0)
                id = -id;
        }
        ServerCliLine("|%10lld|%9s|%88s|", (long long)id, text, file->path != nullptr ? file->path : "");
        file->Unlock();
    }
    UnlockFiles();
    ServerCliLine("%s", rows != 0 ? kFileBorder : "No files found");
}

// Builds one block from the host's allocator: count entries, followed by their strings. Each
// entry's pointers point into the same block. Answers 1 on success, and 0 with *block null and
// *count 0 otherwise.
int CServer::ListAll(ListAllAllocateFunction allocate, void** block, int32_t* count)
{
    // The outputs are cleared first, so that every failure below leaves them empty.
    if (block != nullptr)
        *block = nullptr;
    if (count != nullptr)
        *count = 0;
    if (allocate == nullptr || block == nullptr || count == nullptr)
        return 0;
    CListElementsStorage* storage = m_storages[STORAGE_LISTING_RECORDS];
    SListingSnapshot snapshot;
    // An empty registry answers 0 as well. After a failed snapshot, FreeSnapshot finds an empty
    // list.
    if (!TakeSnapshot(*this, storage, false, &RecordIsClosing, snapshot) || snapshot.count == 0) {
        FreeSnapshot(storage, snapshot);
        return 0;
    }
    // For example, two records that each have an 8-byte address and a 5-byte application, with
    // null stream and user, need 2 * sizeof(SListAllEntry) + 26 bytes.
    uint32_t size = snapshot.count * static_cast<uint32_t>(sizeof(SListAllEntry));
    for (SListLink* link = snapshot.records.m_first; link != nullptr; link = link->m_next) {
        const SStreamInfoListingRecord& r = *static_cast<SStreamInfoListingRecord*>(link->m_data);
        size += TextSize(r.peerAddress) + TextSize(r.application) + TextSize(r.streamName) + TextSize(r.typeLabel);
    }
    void* memory = allocate(size);
    if (memory == nullptr) {
        FreeSnapshot(storage, snapshot);
        return 0;
    }
    SListAllEntry* entries = static_cast<SListAllEntry*>(memory);
    // The text area starts right after the entry array, and CopyText advances through it in the
    // same order in which the sizes were summed.
    char* texts = static_cast<char*>(memory) + snapshot.count * sizeof(SListAllEntry);
    uint32_t i = 0;
    for (SListLink* link = snapshot.records.m_first; link != nullptr; link = link->m_next, i++) {
        const SStreamInfoListingRecord& r = *static_cast<SStreamInfoListingRecord*>(link->m_data);
        SListAllEntry& entry = entries[i];
        // Zeroed, so that any field not set below reads as zero.
        memset(&entry, 0, sizeof(entry));
        entry.fd = r.vfd;
        // Kind 2 (sink) becomes 0, kind 1 (source) becomes 1, kind 3 (both) becomes 2, and any
        // other kind becomes 3.
        entry.direction = r.kind == 2 ? 0 : r.kind == 1 ? 1 : r.kind == 3 ? 2 : 3;
        entry.address = CopyText(r.peerAddress, texts);
        entry.port = r.peerPort;
        entry.application = CopyText(r.application, texts);
        entry.stream = CopyText(r.streamName, texts);
        entry.user = CopyText(r.typeLabel, texts);
        entry.active = r.openCompleted;
    }
    *block = memory;
    *count = static_cast<int32_t>(snapshot.count);
    FreeSnapshot(storage, snapshot);
    return 1;
}
