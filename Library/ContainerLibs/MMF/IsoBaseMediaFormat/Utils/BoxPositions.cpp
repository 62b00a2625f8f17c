/*
 * Keeps an ordered, singly linked list of box positions and hands the matching ones to
 * HandleBoxPosition, which a subclass supplies. Each position says where extra box content goes in
 * the written file and whether it comes from a buffer or from callbacks. Positions come in through
 * AddBoxPosition or the two custom-box loaders, which first ask the subclass through
 * AcceptCustomBoxPosition and AddCustomBoxPosition. Callers drive dispatch with
 * BeginBoxPosition/EndBoxPosition around each position id and NotifyBoxStart/NotifyBoxEnd for
 * boxes inside it, filtered by the current phase and this handler's track id. ProcessBoxPosition
 * writes content in a first pass and records offsets, and a final pass lets update callbacks
 * rewrite those same bytes in place.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxPositions.h"

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/CustomBoxes.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaReaderInterfaceObject.h"
#include "Library/ContainerLibs/MMF/MMFErrors.h"

#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"

#include <cstring>

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {

// Values compared with m_phase, which starts at kPhaseNone and changes only through SetPhase.
constexpr int32_t kPhaseNone = -1;
constexpr int32_t kPhaseFinal = 1;

// Whether a position of this placement mode takes part in a dispatch of
// `operation` while the owner is in `phase`.
bool TakesPart(const SBoxPositionSpec& position, int32_t phase, uint32_t operation)
{
    // Mode 0 takes part only in phase 1, and mode 1 in every phase but -1. Mode 2 takes part in
    // phase -1, or under position id BOX_ID_SEGMENT_START, or, when the position is a file-level
    // box position for box BOX_ID_SEGMENT_START, in a box event. Any other mode never takes part.
    switch (position.placementMode)
    {
    case 0:
        return phase == kPhaseFinal;
    case 1:
        return phase != kPhaseNone;
    case 2:
        if (phase == kPhaseNone || position.positionId == BOX_ID_SEGMENT_START)
        {
            return true;
        }
        return position.positionId == BOX_ID_FILE_LEVEL && position.operation == BOX_POSITION_BOX &&
               position.boxId == BOX_ID_SEGMENT_START && operation == BOX_POSITION_BOX;
    default:
        return false;
    }
}

} // namespace

// Starts with no phase (-1), no current position id and an empty list; the declaration defaults
// trackId to 0xFFFFFFFF.
CBaseMediaBoxPositionHandlers::CBaseMediaBoxPositionHandlers(CErrorReporting* errors, uint32_t trackId)
    : m_phase(kPhaseNone), m_trackId(trackId), m_currentPositionId(0), m_first(nullptr), m_last(nullptr),
      m_errors(errors)
{
}

// Frees only the list nodes. Buffers and existing data owned by positions are freed only by
// ReleaseBoxPositions or RemoveBoxPositionsAt, not here.
CBaseMediaBoxPositionHandlers::~CBaseMediaBoxPositionHandlers()
{
    while (m_first != nullptr)
    {
        SBoxPosition* next = m_first->next;
        MMF_FREE(m_first);
        m_first = next;
    }
}

bool CBaseMediaBoxPositionHandlers::AddBoxPosition(const SBoxPositionSpec& spec,
                                                   const SBoxPositionHandlerData& handlerData, uintptr_t value,
                                                   const SBoxPositionState* existingState)
{
    auto* position = static_cast<SBoxPosition*>(MMF_ALLOC(sizeof(SBoxPosition), MMF_TAG_WRITER_OBJECT));
    // On allocation failure, error 1 is reported when an error sink exists and nothing is added.
    if (position == nullptr)
    {
        if (m_errors != nullptr)
        {
            m_errors->SetError(1, 0);
        }
        return false;
    }
    // Zeroing leaves next null and the whole internal state unwritten, at offset 0, with no
    // estimate taken. An existing state then overwrites only the half that matches the handler
    // type.
    std::memset(position, 0, sizeof(*position));
    position->spec = spec;
    position->handlerData = handlerData;
    position->value = value;
    if (existingState != nullptr)
    {
        if (handlerData.type == BOX_HANDLER_BUFFER)
        {
            position->internalState.boxBuffer = existingState->boxBuffer;
        }
        else
        {
            position->internalState.boxCallback = existingState->boxCallback;
        }
    }
    // Appending at the tail keeps registration order, which is the order that dispatch,
    // HandleAllBoxPositions and the size sums follow.
    if (m_last != nullptr)
    {
        m_last->next = position;
    }
    else
    {
        m_first = position;
    }
    m_last = position;
    return true;
}

bool CBaseMediaBoxPositionHandlers::DispatchPositionEvent(const SBoxPositionSpec& spec)
{
    bool result = true;
    // The loop stops at the first position whose handler fails, so later matches are not handled
    // and false is returned.
    for (SBoxPosition* p = m_first; p != nullptr && result; p = p->next)
    {
        // A position's own track id is compared with this handler's track, not with spec.trackId;
        // the dispatchers here fill spec.trackId with m_trackId anyway.
        if (p->spec.positionId != spec.positionId || p->spec.trackId != m_trackId)
        {
            continue;
        }
        if (!TakesPart(p->spec, m_phase, spec.operation) || p->spec.operation != spec.operation)
        {
            continue;
        }
        // Box events must also match box id, value and the start/end flag, while open and close
        // events compare only position id and operation. For example, NotifyBoxEnd(7, 0) reaches a
        // position registered with boxId 7, value 0 and boxEnd 1, but not one with boxEnd 0.
        if (spec.operation == BOX_POSITION_BOX &&
            (p->spec.boxId != spec.boxId || p->spec.value != spec.value || p->spec.boxEnd != spec.boxEnd))
        {
            continue;
        }
        result = HandleBoxPosition(*p);
    }
    return result;
}

uint32_t CBaseMediaBoxPositionHandlers::GetTrailerBuffersSize()
{
    uint32_t sum = 0;
    for (SBoxPosition* p = m_first; p != nullptr; p = p->next)
    {
        // Only buffer positions that the subclass places in the trailer count; callback positions
        // are estimated separately by EstimateTrailerCallbacksSize.
        if (p->handlerData.type == BOX_HANDLER_BUFFER && BoxPositionBelongsToTrailer(*p))
        {
            sum += p->handlerData.data.boxBuffer.size;
        }
    }
    return sum;
}

uint32_t CBaseMediaBoxPositionHandlers::EstimateTrailerCallbacksSize()
{
    uint32_t sum = 0;
    for (SBoxPosition* p = m_first; p != nullptr; p = p->next)
    {
        if (p->handlerData.type != BOX_HANDLER_CALLBACK || !BoxPositionBelongsToTrailer(*p))
        {
            continue;
        }
        SBoxCallbackData& callback = p->handlerData.data.boxCallback;
        uint32_t size = 0;
        uint32_t answer = 0;
        // The size callback is asked first. The content callback, with a null contentOut so that
        // only the size is asked for, is the fallback when there is no size callback or it did not
        // answer 1.
        if (callback.size != nullptr)
        {
            answer = callback.size(p, callback.existingContent, &size);
        }
        if (answer != 1 && callback.content != nullptr)
        {
            answer = callback.content(p, callback.existingData, callback.existingSize, callback.existingContent,
                                      &size, nullptr);
        }
        // The estimate is kept so that ProcessBoxPosition skips larger content: an estimate of 40
        // followed by content of 48 means nothing is written. A position that neither callback
        // answers for adds nothing and records no estimate.
        if (answer == 1)
        {
            p->internalState.boxCallback.estimateSizeWasCalled = true;
            p->internalState.boxCallback.estimatedSize = size;
            sum += size;
        }
    }
    return sum;
}

bool CBaseMediaBoxPositionHandlers::HandleAllBoxPositions()
{
    // Handles every position in list order regardless of phase, track or spec, stopping at the
    // first failure.
    for (SBoxPosition* p = m_first; p != nullptr; p = p->next)
    {
        if (!HandleBoxPosition(*p))
        {
            return false;
        }
    }
    return true;
}

bool CBaseMediaBoxPositionHandlers::FreeBoxContent(void* content)
{
    // The base class frees with MMF_FREE; an override can release content another way.
    MMF_FREE(content);
    return true;
}

void CBaseMediaBoxPositionHandlers::ReleaseBoxPositions()
{
    for (SBoxPosition* p = m_first; p != nullptr; p = p->next)
    {
        // Callback positions always own their existing data, while buffer positions own their
        // bytes only when kBoxBufferOwned is set.
        if (p->handlerData.type == BOX_HANDLER_CALLBACK)
        {
            FreeBoxContent(p->handlerData.data.boxCallback.existingData);
            p->handlerData.data.boxCallback.existingData = nullptr;
        }
        else if ((p->handlerData.data.boxBuffer.bufferFlags & kBoxBufferOwned) != 0)
        {
            FreeBoxContent(p->handlerData.data.boxBuffer.buffer);
            p->handlerData.data.boxBuffer.buffer = nullptr;
            // Clearing the pointer and the flag keeps a later RemoveBoxPositionsAt from freeing
            // the same block again. The nodes themselves stay in the list.
            p->handlerData.data.boxBuffer.bufferFlags &= ~kBoxBufferOwned;
        }
        // The owner is told about each position even though its node stays in the list.
        OnBoxPositionRemoved(p->value);
    }
}

uint32_t CBaseMediaBoxPositionHandlers::RemoveBoxPositionsAt(const SBoxPositionSpec& spec)
{
    uint32_t removed = 0;
    SBoxPosition* previous = nullptr;
    for (SBoxPosition* p = m_first; p != nullptr;)
    {
        SBoxPosition* next = p->next;
        const SBoxPositionSpec& at = p->spec;
        // Same place means the same position id and operation and, for box positions, the same box
        // id and start/end flag. Track id and value are ignored, so positions of every value at
        // that box are removed.
        const bool same = at.positionId == spec.positionId && at.operation == spec.operation &&
                          (spec.operation != BOX_POSITION_BOX || (at.boxId == spec.boxId && at.boxEnd == spec.boxEnd));
        if (!same)
        {
            previous = p;
            p = next;
            continue;
        }
        if (p->handlerData.type == BOX_HANDLER_CALLBACK)
        {
            FreeBoxContent(p->handlerData.data.boxCallback.existingData);
        }
        else if ((p->handlerData.data.boxBuffer.bufferFlags & kBoxBufferOwned) != 0)
        {
            FreeBoxContent(p->handlerData.data.boxBuffer.buffer);
        }
        // The owner is told before the node is unlinked, by pointing its predecessor, or m_first
        // for the head, at its successor.
        OnBoxPositionRemoved(p->value);
        (previous != nullptr ? previous->next : m_first) = next;
        // When the tail goes, m_last falls back to the predecessor, or to null if the list is now
        // empty, so that AddBoxPosition keeps appending correctly.
        if (m_last == p)
        {
            m_last = previous;
        }
        MMF_FREE(p);
        ++removed;
        p = next;
    }
    return removed;
}

void CBaseMediaBoxPositionHandlers::Reset()
{
    for (SBoxPosition* p = m_first; p != nullptr; p = p->next)
    {
        SBoxPosition& entry = *p;
        SBoxPositionState& state = entry.internalState;
        if (entry.handlerData.type == BOX_HANDLER_BUFFER)
        {
            // A buffer position must no longer own its bytes (the asserted bit has the value of
            // kBoxBufferOwned). Only whether and where it was written is cleared.
            MMF_ASSERT((entry.handlerData.data.boxBuffer.bufferFlags & 0x00000001) == 0);
            state.boxBuffer.written = false;
            state.boxBuffer.position = 0;
        }
        else
        {
            auto& internalState = state.boxCallback;
            // A callback position must carry no existing content and no size estimate. The content
            // pointer kept from a first pass is dropped, not freed.
            MMF_ASSERT(entry.handlerData.data.boxCallback.existingContent == __null);
            MMF_ASSERT(internalState.estimateSizeWasCalled == false);
            internalState.content = nullptr;
            internalState.contentSize = 0;
            internalState.written = false;
            internalState.position = 0;
        }
        // OnBoxPositionRemoved is called for each position, although none leaves the list.
        OnBoxPositionRemoved(entry.value);
    }
}

bool CBaseMediaBoxPositionHandlers::BeginBoxPosition(uint32_t positionId, uint32_t* previousOut)
{
    // The replaced id is saved so EndBoxPosition can restore it. With current id 5,
    // BeginBoxPosition(7, &prev) sets prev to 5 and dispatches the open of 7;
    // EndBoxPosition(&prev) then dispatches the close of 7 and restores 5. The id switches even
    // when dispatch fails.
    if (previousOut != nullptr)
    {
        *previousOut = m_currentPositionId;
    }
    m_currentPositionId = positionId;
    return DispatchPositionEvent(SBoxPositionSpec{positionId, m_trackId, 0, BOX_POSITION_OPEN, 0, 0, 0});
}

bool CBaseMediaBoxPositionHandlers::EndBoxPosition(const uint32_t* restore)
{
    // The close is dispatched for the current id before it is restored; a null restore leaves the
    // id unchanged.
    bool result = DispatchPositionEvent(SBoxPositionSpec{m_currentPositionId, m_trackId, 0, BOX_POSITION_CLOSE, 0, 0, 0});
    if (restore != nullptr)
    {
        m_currentPositionId = *restore;
    }
    return result;
}

bool CBaseMediaBoxPositionHandlers::DispatchBox(uint32_t boxId, uint32_t value, uint32_t boxEnd)
{
    // Box events fall under whichever position id is current.
    return DispatchPositionEvent(
        SBoxPositionSpec{m_currentPositionId, m_trackId, 0, BOX_POSITION_BOX, boxId, value, boxEnd});
}

bool CBaseMediaBoxPositionHandlers::NotifyBoxStart(uint32_t boxId, uint32_t value)
{
    return DispatchBox(boxId, value, 0);
}

bool CBaseMediaBoxPositionHandlers::NotifyBoxEnd(uint32_t boxId, uint32_t value)
{
    return DispatchBox(boxId, value, 1);
}

bool CBaseMediaBoxPositionHandlers::AddCustomBoxPositions(CCustomBoxConfigurations& configurations,
                                                          bool writerFlag, void* tracksContext,
                                                          const uint32_t* handledIds, uint32_t handledCount)
{
    const uint32_t count = configurations.GetCount();
    CustomBoxTrackSelectCallback select = configurations.GetTrackSelectCallback();
    if (count != 0 && select == nullptr)
    {
        if (m_errors != nullptr)
        {
            m_errors->SetError(31, 0);
        }
        return false;
    }
    const uint32_t usage = writerFlag ? CUSTOM_BOX_FOR_WRITING : CUSTOM_BOX_FOR_READING;
    for (uint32_t i = 0; i < count; ++i)
    {
        const CCustomBoxConfiguration& c = configurations[i];
        // A configuration is skipped when it is not for this side, lacks the new-files content
        // flag, or has neither a buffer nor a content callback.
        if ((c.usageFlags & usage) == 0 || (c.contentFlags & CUSTOM_BOX_CONTENT_NEW_FILES) == 0 ||
            (c.buffer == nullptr && c.contentCallback == nullptr))
        {
            continue;
        }
        bool handled = false;
        // Linear scan of handledIds for this configuration id.
        for (uint32_t h = 0; h < handledCount && !handled; ++h)
        {
            handled = handledIds[h] == c.configurationId;
        }
        uint32_t trackId = 0;
        // The select callback must answer 1 and yield either 0xFFFFFFFF (file level) or this
        // handler's own track.
        if (handled || select(tracksContext, c.selectionValue, &trackId) != 1 ||
            (trackId != 0xFFFFFFFF && trackId != m_trackId))
        {
            continue;
        }
        const SBoxPositionSpec spec{c.positionId, trackId, c.placementMode, c.operation, c.boxId, c.value, c.boxEnd};
        // The subclass decides. The base AcceptCustomBoxPosition refuses every spec, so the base
        // class alone adds nothing here.
        if (!AcceptCustomBoxPosition(spec))
        {
            continue;
        }
        SBoxPositionHandlerData data{};
        // A buffer is used only when it is non-empty. A zero-size buffer falls to the callback
        // form, which writes nothing in ProcessBoxPosition when there is no content callback.
        // Flags are 0, so this class never frees the configuration's buffer.
        if (c.buffer != nullptr && c.bufferSize != 0)
        {
            data.type = BOX_HANDLER_BUFFER;
            data.data.boxBuffer = SBoxBufferData{c.bufferSize, const_cast<void*>(c.buffer), c.updateCallback,
                                                 c.userWord1, c.userWord2, 0, 0};
        }
        else
        {
            data.type = BOX_HANDLER_CALLBACK;
            data.data.boxCallback = SBoxCallbackData{nullptr, c.contentCallback, c.updateCallback, nullptr, 0,
                                                     reinterpret_cast<void*>(c.userWord1), c.userWord2};
        }
        // A failed add ends the call, and positions added before it stay.
        if (!AddCustomBoxPosition(spec, data, c.configurationId))
        {
            return false;
        }
    }
    return true;
}

bool CBaseMediaBoxPositionHandlers::AddCustomBoxPositionsForExistingFile(CCustomBoxConfigurations& configurations,
                                                                         void* tracksContext,
                                                                         CBaseMediaReaderInterfaceObject& reader,
                                                                         int32_t readerTrack, CAllocator& allocator)
{
    const uint32_t count = configurations.GetCount();
    CustomBoxTrackSelectCallback select = configurations.GetTrackSelectCallback();
    if (count != 0 && select == nullptr)
    {
        if (m_errors != nullptr)
        {
            m_errors->SetError(31, 0);
        }
        return false;
    }
    for (uint32_t i = 0; i < count; ++i)
    {
        const CCustomBoxConfiguration& c = configurations[i];
        const bool asContent = (c.contentFlags & CUSTOM_BOX_CONTENT_REOPENED) != 0;
        // Update-in-place applies only when bit 2 is clear, bit 3 is set and an update callback
        // exists.
        const bool inPlace =
            !asContent && (c.contentFlags & CUSTOM_BOX_CONTENT_REOPENED_UPDATE) != 0 && c.updateCallback != nullptr;
        if ((c.usageFlags & CUSTOM_BOX_FOR_WRITING) == 0 || (!asContent && !inPlace))
        {
            continue;
        }
        uint32_t trackId = 0;
        if (select(tracksContext, c.selectionValue, &trackId) != 1 || (trackId != 0xFFFFFFFF && trackId != m_trackId))
        {
            continue;
        }
        const SBoxPositionSpec spec{c.positionId, trackId, c.placementMode, c.operation, c.boxId, c.value, c.boxEnd};
        if (!AcceptCustomBoxPosition(spec))
        {
            continue;
        }

        // The box as the file holds it, header included.
        SBaseMediaBoxInfo info{};
        IO::CFileIO* io = nullptr;
        const uint32_t code = reader.GetBoxReader(&c.boxPath, readerTrack, 0, &info, &io);
        // A missing box just skips this configuration; any other failure code reaches the error
        // report below.
        if (code == MMF_ERROR_BOX_NOT_FOUND)
        {
            continue;
        }
        // The header counts because the bytes are read from the box's first byte.
        const uint64_t size64 = info.headerSize + info.payloadSize;
        if (code == MMF_OK && inPlace)
        {
            // Only what lies before the media data stays where it is: the
            // old movie box and anything after it give way to new samples.
            const char* kMdat[] = {"mdat"};
            // The box must end at or before the start of the media data's header. For example, a
            // payload at 40 of size 100 ends at 140; media data with an 8-byte header and payload
            // at 200 starts at 192, so 140 passes. Without media data the configuration is
            // skipped.
            const SBaseMediaBoxPath mdatPath{kMdat, 1, 0};
            SBaseMediaBoxInfo mdat{};
            if (reader.GetBoxInfo(&mdatPath, -1, 0, &mdat) != MMF_OK ||
                info.payloadPosition + info.payloadSize > mdat.payloadPosition - mdat.headerSize)
            {
                // io is deleted before skipping, as on every path that got one.
                MMF_DELETE(io);
                continue;
            }
        }
        void* bytes = nullptr;
        bool ok = code == MMF_OK && io != nullptr;
        // The error reported is the lookup code, or no memory when the lookup succeeded without a
        // reader. A box over 0xFFFFFFFF bytes, or a payload offset below its header size, is
        // reported as malformed.
        if (!ok || size64 > 0xFFFFFFFFu || info.payloadPosition < info.headerSize)
        {
            if (m_errors != nullptr)
            {
                m_errors->SetError(ok ? MMF_ERROR_BOX_MALFORMED : (code != MMF_OK ? code : MMF_ERROR_NO_MEMORY),
                                   reader.GetDeviceSpecificCode());
            }
            ok = false;
        }
        // The narrowed size is used only when ok, so size64 fits.
        const uint32_t size = static_cast<uint32_t>(size64);
        // An empty box counts as an allocation failure, and the error carries the size.
        if (ok && (size == 0 || allocator.Alloc(size, &bytes, __FILE__, __LINE__) != 1))
        {
            if (m_errors != nullptr)
            {
                m_errors->SetError(MMF_ERROR_NO_MEMORY, size);
            }
            ok = false;
        }
        // Reading starts at payloadPosition minus headerSize, so the header is included.
        if (ok && (!io->SetPosition(info.payloadPosition - info.headerSize) || !io->Read(bytes, size)))
        {
            if (m_errors != nullptr)
            {
                m_errors->SetError(MMF_ERROR_IO, 0);
            }
            ok = false;
        }
        if (io != nullptr)
        {
            MMF_DELETE(io);
        }
        // Any failure frees the bytes and fails the whole call; positions added earlier stay.
        if (!ok)
        {
            if (bytes != nullptr)
            {
                FreeBoxContent(bytes);
            }
            return false;
        }

        SBoxPositionHandlerData data{};
        SBoxPositionState state{};
        // With a content callback, the bytes become its existing data, freed with the position.
        // Otherwise they form an owned buffer, written as they were or left in the file for
        // in-place updates.
        if (asContent && c.contentCallback != nullptr)
        {
            data.type = BOX_HANDLER_CALLBACK;
            data.data.boxCallback = SBoxCallbackData{nullptr, c.contentCallback, c.updateCallback, bytes, size,
                                                     reinterpret_cast<void*>(c.userWord1), c.userWord2};
        }
        else
        {
            data.type = BOX_HANDLER_BUFFER;
            data.data.boxBuffer = SBoxBufferData{size, bytes, c.updateCallback, c.userWord1, c.userWord2,
                                                 kBoxBufferOwned, 0};
            if (inPlace)
            {
                // Marked written at the box's first byte, so the final pass of ProcessBoxPosition
                // can rewrite it there through the update callback.
                state.boxBuffer.written = true;
                state.boxBuffer.position = info.payloadPosition - info.headerSize;
            }
        }
        // Only in-place positions get a state; the others start zeroed.
        if (!AddBoxPosition(spec, data, c.configurationId, inPlace ? &state : nullptr))
        {
            // After a failed add, nothing else holds the bytes.
            FreeBoxContent(bytes);
            return false;
        }
    }
    return true;
}

void CBaseMediaBoxPositionHandlers::InitBoxPositionWriteContext(SBoxPositionWriteContext& context, bool finalPass,
                                                                IO::CFileIO* writer, void* userData)
{
    context.finalPass = finalPass;
    context.writer = writer;
    context.userData = userData;
}

bool CBaseMediaBoxPositionHandlers::Rewrite(IO::CFileIO& io, uint64_t position, const void* bytes, uint32_t size)
{
    uint64_t back = 0;
    // The steps short-circuit, so the write position is restored only when every step succeeds.
    return io.GetPosition(back) && io.SetPosition(position) && io.Write(bytes, size) && io.SetPosition(back);
}

bool CBaseMediaBoxPositionHandlers::ProcessBoxPosition(SBoxPosition& position, const SBoxPositionWriteContext& context)
{
    IO::CFileIO& io = *context.writer;
    if (position.handlerData.type == BOX_HANDLER_BUFFER)
    {
        SBoxBufferData& buffer = position.handlerData.data.boxBuffer;
        auto& state = position.internalState.boxBuffer;
        if (!context.finalPass)
        {
            // The offset is recorded only when an update callback exists, since only the final
            // pass reads it.
            if (buffer.update != nullptr && !io.GetPosition(state.position))
            {
                return false;
            }
            // written mirrors the write result, and the final pass rewrites only written content.
            state.written = io.Write(buffer.buffer, buffer.size);
            return state.written;
        }
        if (buffer.update != nullptr && state.written &&
            buffer.update(context.userData, &position, buffer.userWord1, buffer.userWord2, buffer.size,
                          buffer.buffer) == 1)
        {
            // The same size is written at the recorded offset, so an update may change the bytes
            // but not their length.
            return Rewrite(io, state.position, buffer.buffer, buffer.size);
        }
        return true;
    }

    SBoxCallbackData& callback = position.handlerData.data.boxCallback;
    auto& state = position.internalState.boxCallback;
    if (!context.finalPass)
    {
        if (callback.content == nullptr)
        {
            // Without a content callback, nothing is written and the step succeeds.
            return true;
        }
        uint32_t size = 0;
        const void* content = nullptr;
        if (callback.content(&position, callback.existingData, callback.existingSize, callback.existingContent,
                             &size, &content) != 1 ||
            content == nullptr || size == 0)
        {
            // A callback that does not answer 1, or gives null or empty content, writes nothing
            // and still succeeds.
            return true;
        }
        // The content pointer is kept for the final pass; this class never frees it.
        state.content = content;
        state.contentSize = size;
        if (state.estimateSizeWasCalled && size > state.estimatedSize)
        {
            // Example: an estimate of 40 and content of 48 leave the position unwritten, so the
            // final pass skips it too.
            return true;  // no room was kept for more
        }
        if (callback.update != nullptr && !io.GetPosition(state.position))
        {
            return false;
        }
        state.written = io.Write(content, size);
        return state.written;
    }
    // The update callback gets existingContent as its first user word and lastWord as its second.
    if (callback.update != nullptr && state.written &&
        callback.update(context.userData, &position, reinterpret_cast<uintptr_t>(callback.existingContent),
                        callback.lastWord, state.contentSize, const_cast<void*>(state.content)) == 1)
    {
        return Rewrite(io, state.position, state.content, state.contentSize);
    }
    return true;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF
