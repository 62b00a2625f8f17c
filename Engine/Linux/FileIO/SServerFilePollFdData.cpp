/*
 * Init resets a pooled record while keeping its owner, points its timers and poll entry back at
 * it, and picks its reference and event callbacks. The default callbacks count references
 * atomically and hand the record to its owner at zero. DefaultEvent schedules a fixed event on the
 * record's runnable, and ReleaseFdContext drops the attached fd context.
 */
#include "Engine/Linux/FileIO/SServerFilePollFdData.h"

#include "Engine/Linux/Pal/Pal.h"
#include "Engine/Multitasking/CRunnable.h"

#include <string.h>

namespace {
const int kLeftEpollSetEvent = 24;
}

void SServerFilePollFdData::Init(SServerFilePollFdData* record, CRunnable* runnable, FilePollFdDataRefFunction addRef,
                                 FilePollFdDataRefFunction release, FilePollFdDataEventFunction event)
{
    IFilePollFdDataOwner* owner = record->m_owner;
    // m_owner is saved before the memset and restored after it, so a reused element keeps its
    // owner.
    memset(record, 0, sizeof(*record));
    record->m_owner = owner;
    TimerEntryInit(record->m_readDelay);
    TimerEntryInit(record->m_writeDelay);
    FilePollEntryInit(&record->m_entry);
    record->m_entry.userData = record;
    if (addRef != nullptr && release != nullptr) {
        record->m_addRef = addRef;
        record->m_release = release;
        record->m_callbackContext = event != nullptr ? (void*)runnable : (void*)record;
    } else {
        record->m_callbackContext = record;
        // When only one ref function is supplied it is still used, and the missing one falls back
        // to its default; the context is then the record.
        record->m_addRef = addRef != nullptr ? addRef : AddRef;
        record->m_release = release != nullptr ? release : DefaultRelease;
    }
    record->m_event = event != nullptr ? event : DefaultEvent;
    record->m_readDelay.m_context = record;
    record->m_writeDelay.m_context = record;
    record->m_descriptor = -1;
    // The count starts at 1, so one Release without a matching AddRef returns the record to its
    // owner.
    record->m_refCount = 1;
    record->m_fdContext = nullptr;
    record->m_active = 1;
    record->m_readable = 1;
    record->m_runnable = runnable;
}

int32_t SServerFilePollFdData::AddRef(void* record)
{
    return PalAtomicIncrement(&((SServerFilePollFdData*)record)->m_refCount);
}

int32_t SServerFilePollFdData::DefaultRelease(void* context)
{
    SServerFilePollFdData* record = (SServerFilePollFdData*)context;
    int32_t count = PalAtomicDecrement(&record->m_refCount);
    // Only the call that brings the count to exactly 0 frees the record; with no owner the record
    // is left as it is.
    if (count == 0 && record->m_owner != nullptr)
        record->m_owner->FreeFilePollFdData(record);
    return count;
}

void SServerFilePollFdData::DefaultEvent(void*, SServerFilePollFdData* record)
{
    if (record != nullptr && record->m_runnable != nullptr)
        record->m_runnable->Schedule(kLeftEpollSetEvent, nullptr);
}

void SServerFilePollFdData::ReleaseFdContext(SServerFilePollFdData* record)
{
    SRunnableFdContext* context = record->m_fdContext;
    // The field is cleared before the release, so a second call, or re-entry from Release, finds
    // null and does nothing.
    record->m_fdContext = nullptr;
    if (context != nullptr)
        context->Release();
}
