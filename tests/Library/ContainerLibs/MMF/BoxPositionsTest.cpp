/*
 * Tests the box-position machinery through a test owner derived from
 * CBaseMediaBoxPositionHandlers. The owner records the value of every position dispatched to it.
 * Given a memory file, it also writes each position through ProcessBoxPosition. The cases cover
 * dispatch matching by placement mode, phase, track and operation; writing and in-place rewriting
 * of buffer and callback content; trailer sizing, release and reset guards; choosing registry
 * configurations as positions; the registry's own copying and lookup; and the server boxes that
 * write the file and segment type boxes.
 */
#include "Library/ContainerLibs/MMF/ContainerLibrary.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/CustomBoxes.h"

#include "BoxTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;

namespace {

// Keeps only the code of the last SetError call, so a test can check the most recent failure's
// code.
class CErrors : public CErrorReporting
{
public:
    void SetError(uint32_t code, uint32_t) override { this->code = code; }
    uint32_t code = 0;
};

// An owner that writes every matched position into its file and takes every
// custom box offered.
class CTestPositions : public CBaseMediaBoxPositionHandlers
{
public:
    // With no file the owner only records positions and returns `answer`; with a file it writes
    // them for real.
    CTestPositions(CErrorReporting* errors, uint32_t trackId, IO::CFileIO* io = nullptr)
        : CBaseMediaBoxPositionHandlers(errors, trackId), m_io(io)
    {
    }
    bool HandleBoxPosition(SBoxPosition& position) override
    {
        // Recorded before any write, so `handled` lists every dispatched position in order,
        // including the one that fails.
        handled.push_back(position.value);
        if (m_io == nullptr)
        {
            return answer;
        }
        SBoxPositionWriteContext context;
        // finalPass goes into the context: the first pass writes a buffer as given, the final pass
        // rewrites it after its update callback.
        InitBoxPositionWriteContext(context, finalPass, m_io, this);
        return ProcessBoxPosition(position, context);
    }
    // Only position id 3 counts as trailer: TrailerSizesAndRelease relies on this to leave its id
    // 4 buffer out of the sums.
    bool BoxPositionBelongsToTrailer(const SBoxPosition& position) override { return position.spec.positionId == 3; }
    void OnBoxPositionRemoved(uintptr_t value) override { removed.push_back(value); }
    // Id 99 is refused, which drops configuration 10 in SelectionRules.
    bool AcceptCustomBoxPosition(const SBoxPositionSpec& spec) override { return spec.positionId != 99; }
    bool AddCustomBoxPosition(const SBoxPositionSpec& spec, const SBoxPositionHandlerData& data,
                              uintptr_t value) override
    {
        // Custom positions are added with no initial state.
        return AddBoxPosition(spec, data, value, nullptr);
    }

    std::vector<uintptr_t> handled;
    std::vector<uintptr_t> removed;
    bool answer = true;
    bool finalPass = false;

private:
    IO::CFileIO* m_io;
};

// User words are fixed at 5 and 6, which the update callback in
// BufferIsWrittenThenRewrittenInPlace checks; flags carry kBoxBufferOwned when the position must
// free the bytes.
SBoxPositionHandlerData Buffer(const void* bytes, uint32_t size, BoxUpdateCallback update = nullptr,
                               uint32_t flags = 0)
{
    SBoxPositionHandlerData data{};
    data.type = BOX_HANDLER_BUFFER;
    data.data.boxBuffer = SBoxBufferData{size, const_cast<void*>(bytes), update, 5, 6, flags, 0};
    return data;
}

TEST(BoxPositionsTest, DispatchByPlacementModePhaseAndOperation)
{
    // The owner's track in every case; the "other track" case shows that a position on track 2 is
    // not handed to this owner.
    const uint32_t kFile = 0xFFFFFFFF;
    struct Case
    {
        const char* name;
        // Fields in the order the case names use them: position id, track, placement mode,
        // operation, box id, value, end flag.
        SBoxPositionSpec position;
        int32_t phase;
        // The event carries track and mode 0, so only id, operation, box id, value and end flag
        // are compared against the position.
        SBoxPositionSpec dispatched;
        bool called;
    } cases[] = {
        {"mode 0 in phase 1", {7, kFile, 0, 0, 0, 0, 0}, 1, {7, 0, 0, 0, 0, 0, 0}, true},
        {"mode 0 in phase -1", {7, kFile, 0, 0, 0, 0, 0}, -1, {7, 0, 0, 0, 0, 0, 0}, false},
        {"mode 0 in phase 2", {7, kFile, 0, 0, 0, 0, 0}, 2, {7, 0, 0, 0, 0, 0, 0}, false},
        {"mode 1 in phase 0", {7, kFile, 1, 0, 0, 0, 0}, 0, {7, 0, 0, 0, 0, 0, 0}, true},
        {"mode 1 in phase -1", {7, kFile, 1, 0, 0, 0, 0}, -1, {7, 0, 0, 0, 0, 0, 0}, false},
        {"mode 2 in phase -1", {39, kFile, 2, 0, 0, 0, 0}, -1, {39, 0, 0, 0, 0, 0, 0}, true},
        {"mode 2, file start, phase 1", {39, kFile, 2, 0, 0, 0, 0}, 1, {39, 0, 0, 0, 0, 0, 0}, false},
        {"mode 2, segment start, phase 1", {40, kFile, 2, 0, 0, 0, 0}, 1, {40, 0, 0, 0, 0, 0, 0}, true},
        {"mode 2, box 40 at file level", {0, kFile, 2, 2, 40, 0, 0}, 1, {0, 0, 0, 2, 40, 0, 0}, true},
        {"mode 2, box 41 at file level", {0, kFile, 2, 2, 41, 0, 0}, 1, {0, 0, 0, 2, 41, 0, 0}, false},
        {"mode 3 never", {7, kFile, 3, 0, 0, 0, 0}, -1, {7, 0, 0, 0, 0, 0, 0}, false},
        {"other position id", {8, kFile, 1, 0, 0, 0, 0}, 1, {7, 0, 0, 0, 0, 0, 0}, false},
        {"other track", {7, 2, 1, 0, 0, 0, 0}, 1, {7, 0, 0, 0, 0, 0, 0}, false},
        {"other operation", {7, kFile, 1, 1, 0, 0, 0}, 1, {7, 0, 0, 0, 0, 0, 0}, false},
        {"box start matches", {7, kFile, 1, 2, 12, 3, 0}, 1, {7, 0, 0, 2, 12, 3, 0}, true},
        {"box end differs", {7, kFile, 1, 2, 12, 3, 0}, 1, {7, 0, 0, 2, 12, 3, 1}, false},
        {"box value differs", {7, kFile, 1, 2, 12, 3, 0}, 1, {7, 0, 0, 2, 12, 4, 0}, false},
        {"box id differs", {7, kFile, 1, 2, 12, 3, 0}, 1, {7, 0, 0, 2, 13, 3, 0}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CTestPositions owner(nullptr, kFile);
        // A fresh owner per case, so `handled` counts just this case's single position.
        ASSERT_TRUE(owner.AddBoxPosition(c.position, Buffer("x", 1), 11, nullptr));
        owner.SetPhase(c.phase);
        // Dispatch returns true even when nothing matches: an unmatched event is not a failure.
        EXPECT_TRUE(owner.DispatchPositionEvent(c.dispatched));
        EXPECT_EQ(c.called ? 1u : 0u, owner.handled.size());
    }
}

TEST(BoxPositionsTest, DispatchStopsAtTheFirstFailureAndBracketsFollowTheCurrentId)
{
    CTestPositions owner(nullptr, 4);
    for (uintptr_t v : {1, 2})
    {
        // Values 1 and 2 share id 9 and operation 0, so both would match the begin event.
        ASSERT_TRUE(owner.AddBoxPosition({9, 4, 1, 0, 0, 0, 0}, Buffer("x", 1), v, nullptr));
    }
    // Operation 2 for box 12 with end flag 1, so it fires on the box end, not its start.
    ASSERT_TRUE(owner.AddBoxPosition({9, 4, 1, 2, 12, 0, 1}, Buffer("x", 1), 3, nullptr));
    // Operation 1 fires on EndBoxPosition.
    ASSERT_TRUE(owner.AddBoxPosition({9, 4, 1, 1, 0, 0, 0}, Buffer("x", 1), 4, nullptr));
    owner.SetPhase(0);
    // Makes the first handler fail, so dispatch must stop there.
    owner.answer = false;
    uint32_t previous = 77;
    // Dispatch stops after value 1, so value 2 never runs. `previous` receives the former current
    // id 0 in place of 77. Id 9 still becomes current despite the failure.
    EXPECT_FALSE(owner.BeginBoxPosition(9, &previous));
    EXPECT_EQ(0u, previous);
    EXPECT_EQ((std::vector<uintptr_t>{1}), owner.handled);
    owner.answer = true;
    // Value 3 is not fired at the start because its end flag is 1; it fires at the end, since the
    // current id is still 9.
    EXPECT_TRUE(owner.NotifyBoxStart(12, 0));
    EXPECT_TRUE(owner.NotifyBoxEnd(12, 0));
    const uint32_t restore = 0;
    // Fires value 4, then restores the current id to the 0 passed in.
    EXPECT_TRUE(owner.EndBoxPosition(&restore));
    EXPECT_EQ((std::vector<uintptr_t>{1, 3, 4}), owner.handled);
    EXPECT_EQ(0u, owner.GetCurrentPositionId());
}

TEST(BoxPositionsTest, BufferIsWrittenThenRewrittenInPlace)
{
    MMFTest::CTestFile io;
    uint8_t box[8] = {0, 0, 0, 8, 'u', 'd', 't', 'a'};
    // Changes only the last byte, so the rewrite can be seen as 'a' becoming 'A' at file offset
    // 11.
    BoxUpdateCallback update = [](void*, SBoxPosition*, uintptr_t w1, uintptr_t w2, uint32_t size, void* bytes) {
        EXPECT_EQ(5u, w1);
        EXPECT_EQ(6u, w2);
        static_cast<uint8_t*>(bytes)[size - 1] = 'A';
        return 1u;
    };
    CTestPositions owner(nullptr, 0xFFFFFFFF, &io);
    // Mode 2 fires in HandleAllBoxPositions; the bytes land at the writer's current position, here
    // right after "head".
    ASSERT_TRUE(owner.AddBoxPosition({0, 0xFFFFFFFF, 2, 0, 0, 0, 0}, Buffer(box, 8, update), 1, nullptr));
    io.Write("head", 4);
    ASSERT_TRUE(owner.HandleAllBoxPositions());
    io.Write("tail", 4);
    EXPECT_EQ(std::string("head\0\0\0\x08" "udtatail", 16), io.Text());
    owner.finalPass = true;
    ASSERT_TRUE(owner.HandleAllBoxPositions());
    EXPECT_EQ(std::string("head\0\0\0\x08" "udtAtail", 16), io.Text());
    uint64_t position = 0;
    io.GetPosition(position);
    EXPECT_EQ(16u, position);  // the writer goes on where it was
}

TEST(BoxPositionsTest, CallbackContentAgainstItsEstimate)
{
    static const char kContent[] = "0123456789";
    struct Case
    {
        const char* name;
        uint32_t size;
        bool estimate;
        uint32_t estimated;
        bool written;
    } cases[] = {
        {"no estimate", 10, false, 0, true},
        {"within the estimate", 10, true, 10, true},
        {"larger than the estimate", 10, true, 9, false},
        {"empty content", 0, false, 0, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MMFTest::CTestFile io;
        CTestPositions owner(nullptr, 0xFFFFFFFF, &io);
        SBoxPositionHandlerData data{};
        data.type = BOX_HANDLER_CALLBACK;
        data.data.boxCallback.content = [](SBoxPosition* p, const void*, uint32_t, void*, uint32_t* size,
                                           const void** content) {
            *size = static_cast<uint32_t>(p->value);
            if (content != nullptr)
            {
                *content = kContent;
            }
            return 1u;
        };
        SBoxPositionState state{};
        state.boxCallback.estimateSizeWasCalled = c.estimate;
        state.boxCallback.estimatedSize = c.estimated;
        // The estimate state is given up front. Content is written only if its size is non-zero
        // and not above any estimate, so 10 bytes against an estimate of 9 writes nothing.
        ASSERT_TRUE(owner.AddBoxPosition({3, 0xFFFFFFFF, 2, 0, 0, 0, 0}, data, c.size, &state));
        ASSERT_TRUE(owner.HandleAllBoxPositions());
        EXPECT_EQ(c.written ? c.size : 0u, io.Bytes().size());
        // The written flag follows what actually reached the file.
        EXPECT_EQ(c.written, owner.GetFirstBoxPosition()->internalState.boxCallback.written);
    }
}

TEST(BoxPositionsTest, TrailerSizesAndRelease)
{
    CTestPositions owner(nullptr, 0xFFFFFFFF);
    ASSERT_TRUE(owner.AddBoxPosition({3, 0xFFFFFFFF, 2, 0, 0, 0, 0}, Buffer("abc", 3), 1, nullptr));
    ASSERT_TRUE(owner.AddBoxPosition({4, 0xFFFFFFFF, 2, 0, 0, 0, 0}, Buffer("abcd", 4), 2, nullptr));
    // Flagged as owned below, so releasing the positions frees it.
    void* owned = MMF_ALLOC(16, MMF_TAG_WRITER_OBJECT);
    ASSERT_TRUE(owner.AddBoxPosition({3, 0xFFFFFFFF, 2, 0, 0, 0, 0}, Buffer(owned, 16, nullptr, kBoxBufferOwned), 3,
                                     nullptr));
    SBoxPositionHandlerData callback{};
    callback.type = BOX_HANDLER_CALLBACK;
    callback.data.boxCallback.size = [](SBoxPosition*, void*, uint32_t* size) {
        *size = 40;
        return 1u;
    };
    // Callback sizes are counted apart from buffer sizes.
    ASSERT_TRUE(owner.AddBoxPosition({3, 0xFFFFFFFF, 2, 0, 0, 0, 0}, callback, 4, nullptr));
    // The id 3 buffers give 3 + 16 = 19; the 4-byte buffer is excluded because id 4 is not
    // trailer.
    EXPECT_EQ(19u, owner.GetTrailerBuffersSize());
    EXPECT_EQ(40u, owner.EstimateTrailerCallbacksSize());
    owner.ReleaseBoxPositions();  // frees the owned buffer: the leak check sees it
    // The removal hook runs once per position, in the order they were added.
    EXPECT_EQ((std::vector<uintptr_t>{1, 2, 3, 4}), owner.removed);
}

TEST(BoxPositionsTest, ResetClearsWhatWasWrittenAndGuardsWhatMustNotBeThere)
{
    MMFTest::CTestFile io;
    CTestPositions owner(nullptr, 0xFFFFFFFF, &io);
    ASSERT_TRUE(owner.AddBoxPosition({3, 0xFFFFFFFF, 2, 0, 0, 0, 0}, Buffer("abc", 3), 1, nullptr));
    ASSERT_TRUE(owner.HandleAllBoxPositions());
    EXPECT_TRUE(owner.GetFirstBoxPosition()->internalState.boxBuffer.written);
    // Reset keeps the position first in the list, clears its written flag and reports value 1
    // through the removal hook.
    owner.Reset();
    EXPECT_FALSE(owner.GetFirstBoxPosition()->internalState.boxBuffer.written);
    EXPECT_EQ((std::vector<uintptr_t>{1}), owner.removed);

    uint8_t owned[4] = {};
    CTestPositions withOwned(nullptr, 0xFFFFFFFF);
    withOwned.AddBoxPosition({3, 0xFFFFFFFF, 2, 0, 0, 0, 0}, Buffer(owned, 4, nullptr, kBoxBufferOwned), 1, nullptr);
    // Reset asserts that no kept position owns its buffer, has existing content or has an estimate
    // made; each death test breaks one of these.
    EXPECT_DEATH(withOwned.Reset(), "bufferFlags & 0x00000001\\) == 0");

    SBoxPositionHandlerData callback{};
    callback.type = BOX_HANDLER_CALLBACK;
    callback.data.boxCallback.existingContent = owned;
    CTestPositions withExisting(nullptr, 0xFFFFFFFF);
    withExisting.AddBoxPosition({3, 0xFFFFFFFF, 2, 0, 0, 0, 0}, callback, 1, nullptr);
    EXPECT_DEATH(withExisting.Reset(), "existingContent == __null");

    callback.data.boxCallback.existingContent = nullptr;
    SBoxPositionState estimated{};
    estimated.boxCallback.estimateSizeWasCalled = true;
    CTestPositions withEstimate(nullptr, 0xFFFFFFFF);
    withEstimate.AddBoxPosition({3, 0xFFFFFFFF, 2, 0, 0, 0, 0}, callback, 1, &estimated);
    EXPECT_DEATH(withEstimate.Reset(), "internalState.estimateSizeWasCalled == false");
}

// Writing-side configuration with mode 2 for new files. The default buffer "box" is sent as its 3
// characters without the terminator; a null buffer gives size 0.
CCustomBoxConfiguration Configuration(uint32_t id, uint32_t position, uint32_t selection, const void* buffer = "box")
{
    CCustomBoxConfiguration c{};
    c.configurationId = id;
    c.usageFlags = CUSTOM_BOX_FOR_WRITING;
    c.placementMode = 2;
    c.positionId = position;
    c.selectionValue = selection;
    c.contentFlags = CUSTOM_BOX_CONTENT_NEW_FILES;
    c.buffer = buffer;
    c.bufferSize = buffer != nullptr ? 3 : 0;
    return c;
}

TEST(CustomBoxPositionsTest, SelectionRules)
{
    CCustomBoxConfigurations registry;
    CErrors errors;
    CTestPositions none(&errors, 5);
    // An empty registry adds nothing and succeeds.
    EXPECT_TRUE(none.AddCustomBoxPositions(registry, true, nullptr, nullptr, 0));  // empty registry

    CCustomBoxConfiguration reading = Configuration(2, 10, 0);
    reading.usageFlags = CUSTOM_BOX_FOR_READING;
    CCustomBoxConfiguration reopenedOnly = Configuration(3, 10, 0);
    reopenedOnly.contentFlags = CUSTOM_BOX_CONTENT_REOPENED;
    CCustomBoxConfiguration callback = Configuration(9, 10, 0, nullptr);
    callback.contentCallback = [](SBoxPosition*, const void*, uint32_t, void*, uint32_t*, const void**) { return 0u; };
    callback.userWord1 = 0x1234;
    const CCustomBoxConfiguration all[] = {
        Configuration(1, 10, 0),         // file level: taken
        reading,                          // reading side only
        reopenedOnly,                     // content only for reopened files
        Configuration(4, 10, 0, nullptr), // neither buffer nor callback
        Configuration(5, 10, 0),         // already handled by the caller
        Configuration(6, 10, 1),         // the callback refuses it
        Configuration(7, 10, 2),         // another track
        Configuration(8, 10, 3),         // this track: taken
        Configuration(10, 99, 0),        // the owner does not accept the place
        callback,                         // taken as a callback position
    };
    for (const auto& c : all)
    {
        ASSERT_EQ(0u, registry.Add(c));
    }
    CTestPositions owner(&errors, 5);
    // Without a track select callback the call fails and reports code 31.
    EXPECT_FALSE(owner.AddCustomBoxPositions(registry, true, nullptr, nullptr, 0));
    EXPECT_EQ(31u, errors.code);

    // Maps selection 0 to file level, 2 to track 6 and 3 to track 5 (the owner's track); returning
    // 0 for selection 1 refuses it.
    registry.SetTrackSelectCallback([](void* context, uint32_t selection, uint32_t* track) {
        EXPECT_EQ(nullptr, context);
        const uint32_t tracks[] = {0xFFFFFFFF, 0xFFFFFFFF, 6, 5};
        *track = tracks[selection];
        return selection == 1 ? 0u : 1u;
    });
    // Configuration 5 is listed as already handled, so it is skipped.
    const uint32_t handled[] = {5};
    ASSERT_TRUE(owner.AddCustomBoxPositions(registry, true, nullptr, handled, 1));
    std::vector<uintptr_t> taken;
    for (SBoxPosition* p = owner.GetFirstBoxPosition(); p != nullptr; p = p->next)
    {
        taken.push_back(p->value);
    }
    // Positions are taken in registry order: the file-level one (1), this track's (8) and the
    // callback one (9).
    EXPECT_EQ((std::vector<uintptr_t>{1, 8, 9}), taken);
    SBoxPosition* first = owner.GetFirstBoxPosition();
    EXPECT_EQ(BOX_HANDLER_BUFFER, first->handlerData.type);
    EXPECT_EQ(0xFFFFFFFFu, first->spec.trackId);
    EXPECT_EQ(3u, first->handlerData.data.boxBuffer.size);
    // The configuration's buffer is referenced with flags 0, so releasing the position does not
    // free it.
    EXPECT_EQ(0u, first->handlerData.data.boxBuffer.bufferFlags);  // not owned
    SBoxPosition* last = first->next->next;
    EXPECT_EQ(BOX_HANDLER_CALLBACK, last->handlerData.type);
    EXPECT_EQ(reinterpret_cast<void*>(0x1234), last->handlerData.data.boxCallback.existingContent);
}

TEST(CustomBoxConfigurationsTest, FirstOfAnIdAndDeepCopiedPaths)
{
    CCustomBoxConfigurations registry;
    EXPECT_TRUE(registry.IsKindOf(8));
    EXPECT_TRUE(registry.IsKindOf(0));
    EXPECT_FALSE(registry.IsKindOf(9));
    EXPECT_EQ(200u, registry.GetObjectType());
    char code[5] = "trak";
    const char* codes[] = {"moov", code};
    CCustomBoxConfiguration c = Configuration(1, 10, 0);
    c.boxPath = SBaseMediaBoxPath{codes, 2, 7};
    ASSERT_EQ(0u, registry.Add(c));
    ASSERT_EQ(0u, registry.Add(Configuration(1, 11, 0)));
    ASSERT_EQ(0u, registry.Add(Configuration(2, 12, 0)));
    std::strcpy(code, "mdia");
    const char* expected[] = {"moov", "trak"};
    EXPECT_TRUE(CCustomBoxPath::Equal(SBaseMediaBoxPath{expected, 2, 7}, registry[0].boxPath));
    // Equal also compares the path flags, 7 against 0 here.
    EXPECT_FALSE(CCustomBoxPath::Equal(SBaseMediaBoxPath{expected, 2, 0}, registry[0].boxPath));
    EXPECT_NE(codes, registry[0].boxPath.path);

    // With two configurations of id 1, setters change only the first, so registry[1] keeps its
    // 3-byte buffer.
    EXPECT_EQ(0u, registry.SetBuffer(1, "abcd", 4));
    EXPECT_EQ(0u, registry.SetUserWords(1, 8, 9));
    EXPECT_EQ(4u, registry[0].bufferSize);
    EXPECT_EQ(3u, registry[1].bufferSize);
    EXPECT_EQ(8u, registry[0].userWord1);
    // Remove also takes only the first of id 1, so the id is still present through the entry with
    // position 11.
    EXPECT_EQ(0u, registry.Remove(1));
    ASSERT_EQ(2u, registry.GetCount());
    EXPECT_EQ(11u, registry[0].positionId);
    EXPECT_TRUE(registry.Contains(1));
    EXPECT_FALSE(registry.Contains(3));
    // Every call on an id that is not present returns 32.
    for (uint32_t code32 : {registry.Remove(3), registry.SetBuffer(3, "a", 1), registry.SetUpdateCallback(3, nullptr),
                            registry.SetUserWords(3, 0, 0)})
    {
        EXPECT_EQ(32u, code32);
    }
    for (uint32_t i = 0; i < 20; ++i)
    {
        // Order is kept as the registry grows, so the last added id 119 sits at index 21.
        ASSERT_EQ(0u, registry.Add(Configuration(100 + i, 1, 0)));  // grows past its first ten
    }
    EXPECT_EQ(22u, registry.GetCount());
    EXPECT_EQ(119u, registry[21].configurationId);
    // Indexing is checked by assertion, not clamped.
    EXPECT_DEATH(registry[22], "index < m_configurations.GetCount\\(\\)");
}

TEST(ServerCustomBoxesTest, FileStartWritesTheFileTypeBox)
{
    CCustomBoxConfigurations registry;
    // Adds two configurations sharing id 1, one per type box.
    ASSERT_TRUE(AddServerCustomBoxes(registry));
    ASSERT_EQ(2u, registry.GetCount());
    for (uint32_t i = 0; i < 2; ++i)
    {
        const CCustomBoxConfiguration& c = registry[i];
        EXPECT_EQ(1u, c.configurationId);
        EXPECT_EQ(2u, c.usageFlags);
        EXPECT_EQ(2u, c.placementMode);
        EXPECT_EQ(0u, c.operation);
        EXPECT_EQ(2u, c.contentFlags);
    }
    uint32_t track = 0;
    // Selection 0 maps to file level, which lets an owner on track 0xFFFFFFFF take both boxes.
    EXPECT_EQ(1u, registry.GetTrackSelectCallback()(nullptr, 0, &track));
    EXPECT_EQ(0xFFFFFFFFu, track);

    MMFTest::CTestFile io;
    CTestPositions owner(nullptr, 0xFFFFFFFF, &io);
    ASSERT_TRUE(owner.AddCustomBoxPositions(registry, true, nullptr, nullptr, 0));
    // The file start writes the 20-byte box whose size field reads 0x14.
    ASSERT_TRUE(owner.BeginBoxPosition(BOX_ID_FILE_START, nullptr));
    const std::string ftyp("\0\0\0\x14" "ftypiso6\0\0\0\0iso6", 20);
    EXPECT_EQ(ftyp, io.Text());
    // The segment start appends the 28-byte box after it, size field 0x1C.
    ASSERT_TRUE(owner.BeginBoxPosition(BOX_ID_SEGMENT_START, nullptr));
    const std::string styp("\0\0\0\x1C" "stypmsix\0\0\0\0msixiso6msdh", 28);
    EXPECT_EQ(ftyp + styp, io.Text());
}

} // namespace
