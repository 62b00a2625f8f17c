// SServerFilePollFdData: the server's record of one registered descriptor
// (taken from an element storage), with the routine that puts a fresh
// element into its initial state and the default callbacks used when its
// owner supplies none.
//
// Reference counted: the registering object and every timer or event that
// refers to the record hold a reference; the last Release hands it back to
// its owner (the server), which drops the runnable and frees the element.
#pragma once

#include "Engine/Linux/FileIO/CFilePoll.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Multitasking/CTimerEvents.h"

#include <stdint.h>

// Stores a source path and line in a pair (as SourceLocationInit).
inline void SourceLocationSet(SourceLocation& pair, const char* file, uint32_t line)
{
    SourceLocationInit(pair, file, line);
}

class CRunnable;
struct SRunnableFdContext;
struct SServerFilePollFdData;

typedef int32_t (*FilePollFdDataRefFunction)(void* context);
typedef void (*FilePollFdDataEventFunction)(void* context, SServerFilePollFdData* record);

// The server: takes back a record whose last reference went.
class IFilePollFdDataOwner {
public:
    virtual void FreeFilePollFdData(SServerFilePollFdData* record) = 0;

protected:
    ~IFilePollFdDataOwner() = default;
};

struct SServerFilePollFdData {
    SFilePollEntry m_entry;  // userData points at the record
    void* m_callbackContext;
    FilePollFdDataRefFunction m_addRef;
    FilePollFdDataRefFunction m_release;
    FilePollFdDataEventFunction m_event;
    volatile int32_t m_refCount;
    int64_t m_descriptor;  // -1: none
    SRunnableFdContext* m_fdContext;
    uintptr_t m_fdContextWord;
    STimerEntry m_readDelay;
    STimerEntry m_writeDelay;
    uint32_t m_pendingRead;
    uint32_t m_pendingWrite;
    // Set (to 1, atomically) before a readable event is posted to the
    // runnable, whatever becomes of that event in the pool; the runnable
    // takes it back when it reads. 1 at Init.
    volatile int32_t m_readable;
    uint8_t m_active;  // starts at 1
    void* m_listFirst;
    void* m_listLast;
    CRunnable* m_runnable;
    IFilePollFdDataOwner* m_owner;

    // addRef and release are used only when both are given; the context is
    // then the runnable when an event function is given too, else the record.
    static void Init(SServerFilePollFdData* record, CRunnable* runnable, FilePollFdDataRefFunction addRef,
                     FilePollFdDataRefFunction release, FilePollFdDataEventFunction event);
    static int32_t AddRef(void* record);
    static int32_t DefaultRelease(void* record);
    static int32_t Release(SServerFilePollFdData* record) { return DefaultRelease(record); }
    static void DefaultEvent(void* context, SServerFilePollFdData* record);
    static void ReleaseFdContext(SServerFilePollFdData* record);
};
