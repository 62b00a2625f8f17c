#pragma once
// The objects a server record names (its stream I/O, opener and media
// stream), each with a reference of the holder's own for as long as it
// lives, so that they can be used without the record's lock.
#include "Engine/MediaOpener/CMediaOpener.h"
#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/MemoryManagement/ServerElements.h"
#include "Engine/StreamIO/CStreamIO.h"

struct SRecordObjects {
    CStreamIO* io = nullptr;
    CMediaOpener* opener = nullptr;
    CMediaStream* stream = nullptr;

    explicit SRecordObjects(SServerStreamInfo* record)
    {
        record->Lock();
        io = record->streamIO;
        if (io != nullptr)
            io->AddRef();
        opener = record->opener;
        if (opener != nullptr)
            opener->AddRef();
        stream = record->stream;
        if (stream != nullptr)
            stream->AddRef();
        record->Unlock();
    }
    ~SRecordObjects()
    {
        if (io != nullptr)
            io->Release();
        if (opener != nullptr)
            opener->Release();
        if (stream != nullptr)
            stream->Release();
    }
    SRecordObjects(const SRecordObjects&) = delete;
    SRecordObjects& operator=(const SRecordObjects&) = delete;
};
