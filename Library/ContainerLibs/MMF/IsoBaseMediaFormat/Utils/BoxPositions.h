#pragma once

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxTypes.h"
#include "Library/ContainerLibs/MMF/IO/CFileIO.h"

#include <cstdint>

namespace MMF {
class CAllocator;
class CBaseMediaReaderInterfaceObject;

namespace IsoBaseMediaObjects {

class CCustomBoxConfigurations;
struct SBoxPosition;

// Where extra content goes: the open (0) or close (1) of a position id, or
// the start or end (2) of a box inside it.
struct SBoxPositionSpec
{
    uint32_t positionId;
    uint32_t trackId;        // the owner's track id, -1 at file level
    uint32_t placementMode;  // 0, 1 or 2: in which phases of the owner it takes part
    uint32_t operation;
    uint32_t boxId;          // operation 2
    uint32_t value;          // operation 2
    uint32_t boxEnd;         // operation 2: 0 start, 1 end
};

enum EBoxPositionOperation : uint32_t
{
    BOX_POSITION_OPEN = 0,
    BOX_POSITION_CLOSE = 1,
    BOX_POSITION_BOX = 2,
};

// Content callbacks answer 1 when they gave what was asked.
typedef uint32_t (*BoxSizeCallback)(SBoxPosition* position, void* existingContent, uint32_t* sizeOut);
// contentOut is null when only the size is asked for.
typedef uint32_t (*BoxContentCallback)(SBoxPosition* position, const void* existingData, uint32_t existingSize,
                                       void* existingContent, uint32_t* sizeOut, const void** contentOut);
// May change the bytes in place at the end of the file; 1 has them written again.
typedef uint32_t (*BoxUpdateCallback)(void* userData, SBoxPosition* position, uintptr_t userWord1,
                                      uintptr_t userWord2, uint32_t size, void* bytes);

enum EBoxPositionHandlerType : uint32_t
{
    BOX_HANDLER_BUFFER = 0,
    BOX_HANDLER_CALLBACK = 1,
};

constexpr uint32_t kBoxBufferOwned = 0x00000001;

struct SBoxBufferData
{
    uint32_t size;
    void* buffer;
    BoxUpdateCallback update;
    uintptr_t userWord1;
    uintptr_t userWord2;
    uint32_t bufferFlags;  // kBoxBufferOwned: freed with the position
    uint32_t spare;
};

struct SBoxCallbackData
{
    BoxSizeCallback size;
    BoxContentCallback content;
    BoxUpdateCallback update;
    void* existingData;  // the box found in a file reopened for writing, freed with the position
    uint32_t existingSize;
    void* existingContent;
    uintptr_t lastWord;
};

struct SBoxPositionHandlerData
{
    uint32_t type;
    union
    {
        SBoxBufferData boxBuffer;
        SBoxCallbackData boxCallback;
    } data;
};

struct SBoxPositionState
{
    struct
    {
        bool written;
        uint64_t position;
    } boxBuffer;
    struct
    {
        bool estimateSizeWasCalled;
        uint32_t estimatedSize;
        const void* content;
        uint32_t contentSize;
        bool written;
        uint64_t position;
    } boxCallback;
};

struct SBoxPosition
{
    SBoxPositionSpec spec;
    SBoxPositionHandlerData handlerData;
    SBoxPositionState internalState;
    uintptr_t value;  // handed back to the owner when the position goes
    SBoxPosition* next;
};

// What ProcessBoxPosition writes with.
struct SBoxPositionWriteContext
{
    bool finalPass;
    IO::CFileIO* writer;
    void* userData;
};

// Registered box positions of a writer or track writer and their dispatch.
class CBaseMediaBoxPositionHandlers
{
public:
    explicit CBaseMediaBoxPositionHandlers(CErrorReporting* errors, uint32_t trackId = 0xFFFFFFFF);
    virtual ~CBaseMediaBoxPositionHandlers();

    // False when no memory could be had (error 1).
    virtual bool AddBoxPosition(const SBoxPositionSpec& spec, const SBoxPositionHandlerData& handlerData,
                                uintptr_t value, const SBoxPositionState* existingState);
    // Hands every matching position to HandleBoxPosition while they succeed.
    virtual bool DispatchPositionEvent(const SBoxPositionSpec& spec);
    virtual bool HandleBoxPosition(SBoxPosition& position) = 0;
    virtual void OnBoxPositionRemoved(uintptr_t) {}
    virtual uint32_t GetTrailerBuffersSize();
    virtual uint32_t EstimateTrailerCallbacksSize();
    virtual bool BoxPositionBelongsToTrailer(const SBoxPosition& position) = 0;
    virtual bool HandleAllBoxPositions();
    virtual bool FreeBoxContent(void* content);
    virtual void ReleaseBoxPositions();
    // Removes the positions at the same place as `spec` (position id,
    // operation and box); answers how many went.
    uint32_t RemoveBoxPositionsAt(const SBoxPositionSpec& spec);
    virtual bool AcceptCustomBoxPosition(const SBoxPositionSpec&) { return false; }
    virtual bool AddCustomBoxPosition(const SBoxPositionSpec&, const SBoxPositionHandlerData&, uintptr_t)
    {
        return false;
    }
    virtual bool BeginBoxPosition(uint32_t positionId, uint32_t* previousOut);
    virtual bool EndBoxPosition(const uint32_t* restore);
    virtual bool NotifyBoxStart(uint32_t boxId, uint32_t value);
    virtual bool NotifyBoxEnd(uint32_t boxId, uint32_t value);

    // Prepares every position for a new file.
    void Reset();
    // A position for every configuration of `configurations` that this
    // writer takes; error 31 when there are configurations but no
    // track-select callback. handledIds: configuration ids to leave out.
    bool AddCustomBoxPositions(CCustomBoxConfigurations& configurations, bool writerFlag, void* tracksContext,
                               const uint32_t* handledIds, uint32_t handledCount);
    // For a file reopened for writing: a position for every configuration of
    // the writing side that asks for its stored box (content flag bit 2, or
    // bit 3 with an update callback) and that this writer takes. The box is
    // looked up by the configuration's path in `readerTrack` of the existing
    // file (-1: file level); an absent box is left out, a failed lookup fails
    // the call. Bit 2: the stored box is the position's content (a callback
    // gets it as its existing data, else it is written as it was); bit 3
    // alone: the box stays where it is, written already, so that the final
    // pass may rewrite it in place. The bytes come from `allocator` and go
    // back through FreeBoxContent.
    bool AddCustomBoxPositionsForExistingFile(CCustomBoxConfigurations& configurations, void* tracksContext,
                                              CBaseMediaReaderInterfaceObject& reader, int32_t readerTrack,
                                              CAllocator& allocator);
    static void InitBoxPositionWriteContext(SBoxPositionWriteContext& context, bool finalPass, IO::CFileIO* writer,
                                            void* userData);
    // Writes the position's content (first pass) or lets its update callback
    // rewrite it in place (final pass).
    bool ProcessBoxPosition(SBoxPosition& position, const SBoxPositionWriteContext& context);

    void SetPhase(int32_t phase) { m_phase = phase; }
    int32_t GetPhase() const { return m_phase; }
    uint32_t GetTrackId() const { return m_trackId; }
    uint32_t GetCurrentPositionId() const { return m_currentPositionId; }
    SBoxPosition* GetFirstBoxPosition() const { return m_first; }

    CBaseMediaBoxPositionHandlers(const CBaseMediaBoxPositionHandlers&) = delete;
    CBaseMediaBoxPositionHandlers& operator=(const CBaseMediaBoxPositionHandlers&) = delete;

protected:
    int32_t m_phase;
    uint32_t m_trackId;
    uint32_t m_currentPositionId;
    SBoxPosition* m_first;
    SBoxPosition* m_last;
    CErrorReporting* m_errors;

private:
    bool DispatchBox(uint32_t boxId, uint32_t value, uint32_t boxEnd);
    bool Rewrite(IO::CFileIO& io, uint64_t position, const void* bytes, uint32_t size);
};

} // namespace IsoBaseMediaObjects
} // namespace MMF
