/*
 * Manages listing snapshots. Fill first resets the record, then copies the plain fields, takes a
 * shared-string reference on each text and, when asked, a reference on the stream. Reset drops
 * those references and zeroes the record except for its list link. Destroy is just Reset.
 */
#include "Engine/Server/StreamInfoListingRecord.h"

#include <cstring>

#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/MemoryManagement/ServerElements.h"
#include "Engine/StreamIO/CStreamIO.h"

void StreamInfoListingRecordInit(SStreamInfoListingRecord* record)
{
    memset(static_cast<void*>(record), 0, sizeof(*record));
}

void StreamInfoListingRecordFill(SStreamInfoListingRecord* record, SServerStreamInfo* info, bool withStream)
{
    // Resetting first releases whatever an earlier fill left, so filling the same record twice
    // keeps no stale references.
    StreamInfoListingRecordReset(record);
    record->vfd = info->vfd;
    record->rfd = info->rfd;
    record->peerAddress = SharedBufferAddRef(info->peerAddress);
    record->peerPort = info->peerPort;
    record->application = SharedBufferAddRef(info->application);
    record->streamName = SharedBufferAddRef(info->streamName);
    record->typeLabel = SharedBufferAddRef(info->typeLabel);
    record->kind = info->kind;
    record->key = SharedBufferAddRef(info->key);
    record->keyOwner = info->keyOwner;
    // Set to 1 only when the record has a stream I/O that reports its open as completed.
    record->openCompleted = info->streamIO != nullptr && info->streamIO->IsOpenCompleted() ? 1 : 0;
    if (withStream && info->stream != nullptr) {
        info->stream->AddRef();
        record->stream = info->stream;
    }
}

void StreamInfoListingRecordReset(SStreamInfoListingRecord* record)
{
    SharedBufferRelease(record->peerAddress);
    SharedBufferRelease(record->application);
    SharedBufferRelease(record->streamName);
    SharedBufferRelease(record->typeLabel);
    SharedBufferRelease(record->key);
    if (record->stream != nullptr)
        record->stream->Release();
    // The link is saved across the zeroing, so a record still chained in a listing stays linked
    // while it is cleared or refilled.
    SListLink link = record->link;
    StreamInfoListingRecordInit(record);
    record->link = link;
}

void StreamInfoListingRecordDestroy(SStreamInfoListingRecord* record)
{
    StreamInfoListingRecordReset(record);
}
