/*
 * Adds and removes a stream I/O object's descriptor in the process-wide file poll; an
 * unregistration holds a reference on the owner until the poll's completion callback drops it.
 */
#include "Engine/StreamIO/RealTimePoll.h"

#include <cstring>

#include "Engine/Multitasking/CRunnable.h"

namespace {

// Runs when the poll finishes an unregistration: clears the completion pointer and releases the
// reference RealTimePollUnregister took.
void UnregisterDone(void* userData, SFilePollEntry*)
{
    SServerFilePollFdData* record = static_cast<SServerFilePollFdData*>(userData);
    record->m_entry.completion = nullptr;
    if (record->m_runnable != nullptr)
        record->m_runnable->Release();
}

}  // namespace

int RealTimePollRegister(SServerFilePollFdData& data, int64_t descriptor, SConnectionError* error)
{
    CFilePoll* poll = CFilePoll::Get();
    if (poll == nullptr) {
        if (error != nullptr) {
            memset(error, 0, sizeof(*error));
            error->callName = "epoll_ctl";
        }
        return -1;
    }
    data.m_descriptor = descriptor;
    data.m_entry.completion = nullptr;
    return poll->Register(descriptor, &data.m_entry, error) == 0 ? 0 : -1;
}

void RealTimePollUnregister(CRunnable* owner, SServerFilePollFdData& data)
{
    CFilePoll* poll = CFilePoll::Get();
    if (poll == nullptr || data.m_entry.state != FILE_POLL_REGISTERED)
        return;
    // The reference is taken before Unregister, so the owner and its record stay alive until
    // UnregisterDone runs.
    owner->AddRef();
    data.m_entry.completion = &UnregisterDone;
    poll->Unregister(data.m_descriptor, &data.m_entry, 0);
}
