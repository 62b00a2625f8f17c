#pragma once
// A snapshot of one SServerStreamInfo for the listings, taken under the
// record's lock; the texts are shared-string references of its own and the
// stream record, when asked for, one reference. Records are elements of the
// server's listing-record storage, chained through link while a listing
// collects them.
#include <cstdint>

#include "Engine/MemoryManagement/Lists/IntrusiveList.h"

class CMediaStream;
struct SServerStreamInfo;

struct SStreamInfoListingRecord {
    int64_t vfd;
    int64_t rfd;
    char* peerAddress;
    int32_t peerPort;
    char* application;
    char* streamName;
    char* typeLabel;   // the user name shown by the listings
    int32_t kind;      // 1 source, 2 sink, 3 both
    char* key;
    void* keyOwner;
    uint8_t openCompleted;
    CMediaStream* stream;
    SListLink link;
};

void StreamInfoListingRecordInit(SStreamInfoListingRecord* record);
// Snapshot of info (the caller holds info's lock); withStream adds the
// stream record with a reference.
void StreamInfoListingRecordFill(SStreamInfoListingRecord* record, SServerStreamInfo* info, bool withStream);
// Releases what the record holds and clears it.
void StreamInfoListingRecordReset(SStreamInfoListingRecord* record);
void StreamInfoListingRecordDestroy(SStreamInfoListingRecord* record);
