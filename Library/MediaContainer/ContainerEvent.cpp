/*
 * Helpers for the container event record. They pack a segment request into its four value words,
 * and they initialise, destroy and move events under the rule that only kind 7 owns its object.
 * They also carry a heap record inside a command result's buffer, where the record is recognised
 * by its free function, which lets Take hand ownership back to the caller.
 */
#include "Library/MediaContainer/MediaContainerTypes.h"
#include "Engine/EngineBaseClasses/CResult.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"

#include <cstring>

SSegmentRequest SegmentRequestOf(const SContainerEvent& event)
{
    SSegmentRequest request;
    request.windowStart = event.values[0];
    request.windowEnd = event.values[1];
    // The stream travels as a raw word, so -1 (every stream) is stored as 0xFFFFFFFF and casts
    // back to -1.
    request.stream = static_cast<int32_t>(event.values[2]);
    request.segment = event.values[3];
    return request;
}

void SetSegmentRequest(SContainerEvent& event, const SSegmentRequest& request)
{
    event.values[0] = request.windowStart;
    event.values[1] = request.windowEnd;
    event.values[2] = static_cast<uint32_t>(request.stream);
    event.values[3] = request.segment;
}

void ContainerEventInit(SContainerEvent& event)
{
    event.kind = KindWord(EContainerEvent::kEmpty);
    memset(event.values, 0, sizeof(event.values));
    event.object = nullptr;
    event.buffers[0] = CBuffer();
    event.buffers[1] = CBuffer();
}

void ContainerEventDestroy(SContainerEvent& event)
{
    // Any other kind never owns object, so its pointer is left alone.
    if (event.kind == KindWord(EContainerEvent::kOwnsObject) && event.object != nullptr)
    {
        TrackedDestroy(event.object, TAVO_HERE);
        event.object = nullptr;
    }
    event.buffers[0].Release();
    event.buffers[1].Release();
}

void ContainerEventMove(SContainerEvent& from, SContainerEvent& to)
{
    to.kind = from.kind;
    memcpy(to.values, from.values, sizeof(to.values));
    to.object = nullptr;
    // An owned object goes with the event: the source becomes kind 9, which
    // owns nothing, so left there the object would never be deleted.
    if (from.kind == KindWord(EContainerEvent::kOwnsObject)) {
        to.object = from.object;
        from.object = nullptr;
    }
    to.buffers[0] = CBuffer();
    to.buffers[1] = CBuffer();
    from.kind = KindWord(EContainerEvent::kEmpty);
    memset(from.values, 0, sizeof(from.values));
}

void ContainerEventFree(SContainerEvent* event)
{
    if (event == nullptr)
        return;
    ContainerEventDestroy(*event);
    TrackedDestroy(event, TAVO_HERE);
}

namespace {

void FreeCarriedEvent(void* data, uintptr_t)
{
    ContainerEventFree(static_cast<SContainerEvent*>(data));
}

}  // namespace

void ContainerCommandResultInit(CResult& result, SContainerEvent* event)
{
    result.InitCode(EResult::kCommand);
    if (event != nullptr)
        result.m_buffer.InitExternal(event, static_cast<uint32_t>(sizeof(SContainerEvent)), &FreeCarriedEvent, 0);
}

SContainerEvent* ContainerCommandResultTake(CResult& result)
{
    if (result.m_buffer.m_freeFunction != &FreeCarriedEvent || result.m_buffer.m_data == nullptr)
        return nullptr;
    SContainerEvent* event = reinterpret_cast<SContainerEvent*>(result.m_buffer.m_data);
    // Emptying the buffer drops its free function, so releasing the result afterwards no longer
    // frees the record, which the caller now owns.
    result.m_buffer = CBuffer();
    return event;
}
