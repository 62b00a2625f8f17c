// The host's renaming of an opener that waits for its consent.
#include <cstring>

#include "Engine/MediaOpener/CMediaOpener.h"
#include "Engine/MemoryManagement/ServerElements.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Vod/CVodOpener.h"

namespace {

// Copies name with its terminator only when it fits. For example, a size of 8 holds at most 7
// characters, so an 8-character name is refused. On refusal the destination is left as it was.
bool CopyName(const char* name, char* destination, size_t size)
{
    size_t length = strlen(name);
    if (length >= size)
        return false;
    memcpy(destination, name, length + 1);
    return true;
}

}  // namespace

bool CMediaOpener::RenamePending(const char* application, const char* stream)
{
    // With neither name given there is nothing to rename, so nothing is scheduled.
    if (application == nullptr && stream == nullptr)
        return false;
    PalMutexLock(m_lock, PAL_WAIT_FOREVER);
    // Bit 1 marks a given application and bit 2 a given stream. The bits are ORed in, so a rename
    // not yet taken keeps its earlier names. The stream is not tried once the application copy
    // fails.
    bool copied = (application == nullptr || CopyName(application, m_renameApplication, sizeof(m_renameApplication))) &&
                  (stream == nullptr || CopyName(stream, m_renameStream, sizeof(m_renameStream)));
    if (copied)
        m_renameGiven |= (application != nullptr ? 1 : 0) | (stream != nullptr ? 2 : 0);
    PalMutexUnlock(m_lock);
    // The event is scheduled after unlocking, so TakePendingNames can take the lock when it runs.
    if (copied)
        Schedule(OPENER_EVENT_RENAME, nullptr);
    return copied;
}

bool CMediaOpener::GetPendingNames(char** application, char** stream, int32_t* direction)
{
    PalMutexLock(m_lock, PAL_WAIT_FOREVER);
    bool waiting = m_waiting;
    // Outputs are written only while waiting, each name with an added reference the caller must
    // release. Otherwise they are left untouched and false is returned.
    if (waiting) {
        *application = SharedBufferAddRef(m_application);
        *stream = SharedBufferAddRef(m_streamName);
        *direction = static_cast<int32_t>(m_reportedDirection);
    }
    PalMutexUnlock(m_lock);
    return waiting;
}

// On the opener's thread. While waiting, the given names replace the
// current ones (the container is configured again for a new application);
// otherwise they are dropped.
void CMediaOpener::TakePendingNames()
{
    PalMutexLock(m_lock, PAL_WAIT_FOREVER);
    // The flags are read and cleared together under the lock, so each rename is taken once even if
    // several were given before the event ran.
    uint8_t given = m_renameGiven;
    m_renameGiven = 0;
    char* application = m_waiting && (given & 1) != 0 ? SharedStringDup(m_renameApplication, TAVO_HERE) : nullptr;
    char* stream = m_waiting && (given & 2) != 0 ? SharedStringDup(m_renameStream, TAVO_HERE) : nullptr;
    // The container is configured again only for a different application. Renaming to the same
    // application, or renaming the stream alone, just swaps the names.
    bool newApplication = application != nullptr &&
                          (m_application == nullptr || strcmp(application, m_application) != 0);
    char* oldApplication = nullptr;
    char* oldStream = nullptr;
    if (application != nullptr) {
        oldApplication = m_application;
        m_application = application;
    }
    if (stream != nullptr) {
        oldStream = m_streamName;
        m_streamName = stream;
    }
    PalMutexUnlock(m_lock);
    // The replaced names are released outside the lock. A null old name is passed when that name
    // was not replaced.
    SharedBufferRelease(oldApplication);
    SharedBufferRelease(oldStream);
    if (newApplication)
        ConfigureContainer();
}

// ---- Play queue of a file playback ------------------------------------------

int CMediaOpener::QueueText(const char* fileName)
{
    // Caps the queue at one million names; further names are refused with -1.
    static const uint32_t kMaxQueued = 1000000;
    if (fileName == nullptr)
        return -1;
    const size_t length = strlen(fileName) + 1;
    // Both allocations happen before locking, so the lock is held only while linking. On a refusal
    // both are freed after unlocking.
    char* copy = static_cast<char*>(TrackedNewArrayNothrow(length, TAVO_HERE));
    SQueuedName* queued = TrackedConstruct<SQueuedName>(TAVO_HERE);
    if (copy == nullptr || queued == nullptr) {
        if (copy != nullptr)
            TrackedDeleteArray(copy, TAVO_HERE);
        TrackedDestroy(queued, TAVO_HERE);
        return -1;
    }
    memcpy(copy, fileName, length);
    queued->next = nullptr;
    queued->name = copy;
    PalMutexLock(m_lock, PAL_WAIT_FOREVER);
    // Names are refused once FlushQueued has handed the queue over, so each name reaches at most
    // one playback.
    const bool taken = !m_queueHandedOver && m_queuedCount < kMaxQueued;
    if (taken) {
        if (m_queuedLast != nullptr)
            m_queuedLast->next = queued;
        else
            m_queuedFirst = queued;
        m_queuedLast = queued;
        m_queuedCount++;
    }
    PalMutexUnlock(m_lock);
    if (!taken) {
        TrackedDeleteArray(copy, TAVO_HERE);
        TrackedDestroy(queued, TAVO_HERE);
        return -1;
    }
    return 0;
}

void CMediaOpener::FlushQueued(CStreamIO* playback)
{
    PalMutexLock(m_lock, PAL_WAIT_FOREVER);
    // Only the first call hands the queue over; later calls return at once.
    if (m_queueHandedOver) {
        PalMutexUnlock(m_lock);
        return;
    }
    m_queueHandedOver = true;
    // The list is detached under the lock and walked outside it. With a null playback the names
    // are only freed.
    SQueuedName* queued = m_queuedFirst;
    m_queuedFirst = m_queuedLast = nullptr;
    m_queuedCount = 0;
    PalMutexUnlock(m_lock);
    while (queued != nullptr) {
        SQueuedName* next = queued->next;
        if (playback != nullptr)
            CVodStreamIO::QueueFile(playback, queued->name);
        TrackedDeleteArray(queued->name, TAVO_HERE);
        TrackedDestroy(queued, TAVO_HERE);
        queued = next;
    }
}
