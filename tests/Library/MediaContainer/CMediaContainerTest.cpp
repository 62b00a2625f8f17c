/*
 * Exercises the container and muxer base layer through small test subclasses. It covers the
 * id-keyed factories and their creator tables, the lazily created stream table and the base
 * defaults. It also covers muxer reference counting, container-event move and free ownership, and
 * request detection with and without the MP4 extension test. Destructor counters and CountFree let
 * each test show that objects and external buffers are freed exactly once. Tests that install
 * creators, a log writer or the extension test put those globals back before ending.
 */
#include "Library/MediaContainer/CMediaContainer.h"
#include "Library/MediaContainer/ContainerDetection.h"
#include "Library/MediaContainer/ContainerKinds.h"
#include "Library/Util/MediaLog.h"
#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// Answers NotSupported or empty for everything except CreateStreamInfo, whose calls it counts.
class FakeContainer : public CMediaContainer
{
public:
    // withTable chooses between a real CMediaContentInfoSource and null from CreateStreamInfo.
    // destroyed, when given, counts destructor runs.
    explicit FakeContainer(bool withTable, int* destroyed = nullptr) : m_withTable(withTable), m_destroyed(destroyed) {}
    ~FakeContainer() override
    {
        if (m_destroyed)
            ++*m_destroyed;
    }

    CStreamInfo* CreateStreamInfo() override
    {
        // Counts every call, including those that return null. The no-table case can then show the
        // base does not ask again.
        ++created;
        return m_withTable ? TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE) : nullptr;
    }
    uint32_t GetContainerType() override { return 0; }
    CResult SetSettings(const SMediaContainerSettings&) override { return NotSupported(); }
    CResult GetUrl(char*, uint32_t) override { return NotSupported(); }
    CResult SetUrl(const char*, uint32_t) override { return NotSupported(); }
    void GetStreamNames(SStreamNames& out) override { memset(&out, 0, sizeof(out)); }
    CResult SetSourceOption(uint32_t) override { return NotSupported(); }
    CResult open(CBuffer&) override { return NotSupported(); }
    CResult StartPush(const SStreamNames&) override { return NotSupported(); }
    CResult OpenFile(const char*) override { return NotSupported(); }
    CResult SetContentInfo(CStreamInfo*) override { return NotSupported(); }
    CResult PrepareStreams(IMediaContentInfo*, int32_t*, uint32_t) override { return NotSupported(); }
    CResult SetPlayParameters(uint32_t, uint32_t) override { return NotSupported(); }
    uint32_t GetReadSize() override { return 0; }
    void SetAllocators(CBasicAllocator*, CBasicAllocator*) override {}
    CResult ReadNextChunk() override { return NotSupported(); }
    CResult readDemux(CBuffer) override { return NotSupported(); }
    CResult write(SMediaChunk&) override { return NotSupported(); }
    CResult HandleContainerEvent(SContainerEvent&) override { return NotSupported(); }
    CResult Notify(int32_t) override { return NotSupported(); }
    CResult OnControlEvent() override { return NotSupported(); }

    int created = 0;

private:
    bool m_withTable;
    int* m_destroyed;
};

// Counts its destruction so MuxerRelease can be shown to destroy only at zero references.
class FakeMuxer : public IMuxer
{
public:
    explicit FakeMuxer(int* destroyed) : m_destroyed(destroyed) {}
    ~FakeMuxer() override { ++*m_destroyed; }
    bool Mux(SMediaChunk&, CResult&) override { return false; }

private:
    int* m_destroyed;
};

// An event object whose destruction is counted, to show which event owns it.
class OwnedObject : public IContainerEventObject
{
public:
    explicit OwnedObject(int* destroyed) : m_destroyed(destroyed) {}
    ~OwnedObject() override { ++*m_destroyed; }

private:
    int* m_destroyed;
};

int g_freed = 0;
// The free callback given to InitExternal: it counts the release and deletes the array from
// ExternalBuffer. The context argument is the 0 passed there.
void CountFree(void* data, uintptr_t)
{
    ++g_freed;
    delete[] static_cast<uint8_t*>(data);
}

CBuffer ExternalBuffer()
{
    CBuffer buffer;
    // Releasing this 4-byte buffer runs CountFree once, so g_freed counts buffer releases.
    buffer.InitExternal(new uint8_t[4], 4, CountFree, 0);
    return buffer;
}
} // namespace

TEST(MediaContainerTest, FactoryAndMuxerKinds)
{
    // No container is built in this library yet: every id answers null,
    // 0, 7, 8 and ids above 13 for good.
    for (uint32_t id : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 0xFFFFFFFFu})
        EXPECT_EQ(nullptr, CreateMediaContainer(id)) << id;
    // Deleting null must be harmless.
    DeleteMediaContainer(nullptr);

    struct Case
    {
        uint32_t id;
        uint32_t expected;
    };
    // With no creator installed, the answer depends on the id alone: 5 and 7 to 10 give 1, 11 to
    // 13 give 2, and the rest give 0.
    const Case cases[] = {{0, 0},  {1, 0},  {2, 0},  {3, 0},  {4, 0},  {5, 1},  {6, 0},  {7, 1},
                          {8, 1},  {9, 1},  {10, 1}, {11, 2}, {12, 2}, {13, 2}, {14, 0}, {0xFFFFFFFFu, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, IsMuxerTypeSupported(c.id)) << c.id;
}

namespace {
// Records the last id handed to either recording creator. Tests preset it to 99, so an unchanged
// value shows no creator ran.
uint32_t g_createdId = 0;
CMediaContainer* RecordingCreator(uint32_t id)
{
    g_createdId = id;
    return nullptr;
}
IMuxer* RecordingMuxerCreator(uint32_t id, CStreamInfo&, CBasicAllocator&, SMuxerParams&)
{
    g_createdId = id;
    return nullptr;
}
} // namespace

TEST(MediaContainerTest, InstalledCreatorsServeTheirIdsOnly)
{
    // A creator serves exactly the id it was installed for; the unknown id
    // and ids past the table can never get one; removing it restores null.
    EXPECT_FALSE(SetMediaContainerCreator(kMaxMediaContainerId + 1, RecordingCreator));
    EXPECT_FALSE(SetMuxerCreator(0xFFFFFFFFu, RecordingMuxerCreator));
    ASSERT_TRUE(SetMediaContainerCreator(3, RecordingCreator));
    // Id 0 accepts a creator, yet CreateMediaContainer(0) below still leaves g_createdId at 99, as
    // does id 4, which has none.
    ASSERT_TRUE(SetMediaContainerCreator(0, RecordingCreator));
    ASSERT_TRUE(SetMuxerCreator(11, RecordingMuxerCreator));

    g_createdId = 99;
    CreateMediaContainer(4);
    CreateMediaContainer(0);
    EXPECT_EQ(99u, g_createdId);
    CreateMediaContainer(3);
    EXPECT_EQ(3u, g_createdId);

    // The creators never look at the stream table or allocator: storage stands in.
    alignas(CStreamInfo) unsigned char infoBytes[sizeof(CStreamInfo)] = {};
    alignas(CBasicAllocator) unsigned char allocatorBytes[sizeof(CBasicAllocator)] = {};
    CStreamInfo* info = reinterpret_cast<CStreamInfo*>(infoBytes);
    CBasicAllocator* allocator = reinterpret_cast<CBasicAllocator*>(allocatorBytes);
    SMuxerParams params = {};
    g_createdId = 99;
    // Id 12 has no muxer creator, so the call returns null and leaves the recorder alone.
    EXPECT_EQ(nullptr, CreateMuxer(12, *info, *allocator, params));
    EXPECT_EQ(99u, g_createdId);
    CreateMuxer(11, *info, *allocator, params);
    EXPECT_EQ(11u, g_createdId);

    SetMediaContainerCreator(3, nullptr);
    SetMediaContainerCreator(0, nullptr);
    SetMuxerCreator(11, nullptr);
    g_createdId = 99;
    CreateMediaContainer(3);
    CreateMuxer(11, *info, *allocator, params);
    EXPECT_EQ(99u, g_createdId);
}

TEST(MediaContainerTest, StreamTableIsCreatedOnceAndShared)
{
    int destroyed = 0;
    FakeContainer* container = TrackedConstruct<FakeContainer>(TAVO_HERE, true, &destroyed);
    // A new container starts at zero references, so this first AddRef returns 1. DecRef later
    // brings it back to 0, and DeleteMediaContainer is what counts destroyed to 1.
    EXPECT_EQ(1, container->AddRef());
    CStreamInfo* first = container->GetStreamInfo();
    CStreamInfo* second = container->GetStreamInfo();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(first, second);
    // The base keeps the first table, so two calls create it once.
    EXPECT_EQ(1, container->created);
    // Two references for the callers and one kept by the container.
    EXPECT_EQ(4, first->AddRef());
    EXPECT_EQ(3, first->Release());
    // Each GetStreamInfo handed out a reference, and the caller releases both.
    first->Release();
    second->Release();
    EXPECT_EQ(0, container->DecRef());
    DeleteMediaContainer(container);  // releases the kept reference
    EXPECT_EQ(1, destroyed);

    // With no table, null is kept as the answer too: a second call returns null without creating
    // again.
    FakeContainer without(false);
    EXPECT_EQ(nullptr, without.GetStreamInfo());
    EXPECT_EQ(nullptr, without.GetStreamInfo());
    EXPECT_EQ(1, without.created);
}

TEST(MediaContainerTest, BaseOperations)
{
    FakeContainer container(false);
    SMuxerParams params;
    // With params filled with 0xAB bytes, a base GetMuxerParams that wrote nothing leaves
    // sourceKind at 0xABABABAB.
    memset(&params, 0xAB, sizeof(params));
    container.GetMuxerParams(params);
    EXPECT_EQ(0xABABABABu, params.sourceKind);
    EXPECT_FALSE(container.SetOutputBuffer(&params, sizeof(params)));
    // NotSupported() gives code 1 with an empty buffer.
    const CResult result = container.Notify(0);
    EXPECT_EQ(1, result.m_code);
    EXPECT_EQ(nullptr, result.m_buffer.m_data);
    EXPECT_EQ(0u, result.m_buffer.m_size);
}

TEST(MediaContainerTest, MuxerReferences)
{
    int destroyed = 0;
    FakeMuxer* muxer = TrackedConstruct<FakeMuxer>(TAVO_HERE, &destroyed);
    // TrackedConstruct leaves a muxer at one reference, so AddRef returns 2. MuxerRelease returns
    // what remains, destroys at 0 and returns 0 for null.
    EXPECT_EQ(2, muxer->AddRef());
    EXPECT_EQ(1, MuxerRelease(muxer));
    EXPECT_EQ(0, destroyed);
    EXPECT_EQ(0, MuxerRelease(muxer));
    EXPECT_EQ(1, destroyed);
    EXPECT_EQ(0, MuxerRelease(nullptr));
}

TEST(MediaContainerTest, ContainerEvents)
{
    g_freed = 0;
    int destroyed = 0;
    SContainerEvent* event = TrackedConstruct<SContainerEvent>(TAVO_HERE);
    ContainerEventInit(*event);
    // 9 is both the initial kind and the kind a moved-from event returns to.
    EXPECT_EQ(9u, event->kind);
    event->kind = 7;
    event->values[2] = 5;
    event->object = TrackedConstruct<OwnedObject>(TAVO_HERE, &destroyed);
    event->buffers[0] = ExternalBuffer();

    SContainerEvent moved;
    ContainerEventInit(moved);
    // The kind, values and object go to moved while the source falls back to its initial kind and
    // zeroed values. The buffers stay where they were.
    ContainerEventMove(*event, moved);
    EXPECT_EQ(7u, moved.kind);
    EXPECT_EQ(5u, moved.values[2]);
    EXPECT_EQ(nullptr, moved.buffers[0].m_data);
    EXPECT_EQ(9u, event->kind);
    EXPECT_EQ(0u, event->values[2]);
    EXPECT_NE(nullptr, event->buffers[0].m_data);
    // The owned object moves with the event and is deleted once, by the
    // destination; the source keeps its buffers.
    EXPECT_NE(nullptr, moved.object);
    EXPECT_EQ(nullptr, event->object);
    ContainerEventDestroy(moved);
    EXPECT_EQ(1, destroyed);

    // Kind 7 owns its object: destroying deletes it and releases the buffers.
    event->kind = 7;
    event->object = TrackedConstruct<OwnedObject>(TAVO_HERE, &destroyed);
    event->buffers[1] = ExternalBuffer();
    // g_freed reaches 2: buffers[0], kept by the source through the move, plus buffers[1].
    ContainerEventFree(event);
    EXPECT_EQ(2, destroyed);
    EXPECT_EQ(2, g_freed);
    // Freeing null is accepted.
    ContainerEventFree(nullptr);
}

TEST(MediaContainerTest, DetectionReadsFromTheCursorWithoutConsuming)
{
    static const char request[] = "xxGET /a/1_hv.ts HTTP/1.1\r\n\r\n";
    CBuffer buffer;
    buffer.m_data = reinterpret_cast<uint8_t*>(const_cast<char*>(request));
    buffer.m_cursor = buffer.m_data + 2;
    // sizeof minus 3 drops the terminator and the two skipped "xx" bytes, so m_size counts the
    // bytes from the cursor on.
    buffer.m_size = sizeof(request) - 3;
    EXPECT_EQ(8u, DetectContainerType(buffer, true));
    // Detection reads at the cursor but leaves it in place.
    EXPECT_EQ(buffer.m_data + 2, buffer.m_cursor);
    EXPECT_EQ(0u, DetectContainerType(CBuffer(), true));
    // Without a running server no extension is an MP4 extension.
    static const char manifest[] = "GET /vod/clip.mp4/manifest.mpd HTTP/1.1\r\n\r\n";
    buffer.m_data = buffer.m_cursor = reinterpret_cast<uint8_t*>(const_cast<char*>(manifest));
    buffer.m_size = sizeof(manifest) - 1;
    EXPECT_EQ(9u, DetectContainerType(buffer, true));
}

// Collects the lines MediaLog writes while CollectMediaLine is the installed writer.
std::vector<std::string> g_mediaLines;
void CollectMediaLine(const char* line)
{
    g_mediaLines.push_back(line);
}

// Returns the last dot only when the name ends in exactly ".mp4".
const char* MatchMp4(const char* name)
{
    const char* dot = strrchr(name, '.');
    return dot != nullptr && strcmp(dot, ".mp4") == 0 ? dot : nullptr;
}

// The server installs the MP4 extension test at start-up; without it a
// manifest request on an MP4 file is taken for a live one and says why.
TEST(MediaContainerTest, DetectionUsesTheInstalledMp4ExtensionTest)
{
    static const char manifest[] = "GET /vod/clip.mp4/manifest.mpd HTTP/1.1\r\n\r\n";
    CBuffer buffer;
    buffer.m_data = buffer.m_cursor = reinterpret_cast<uint8_t*>(const_cast<char*>(manifest));
    buffer.m_size = sizeof(manifest) - 1;

    // With the test installed, the same request moves from 9 to 10. Removing it right after keeps
    // the next call on the no-test path.
    SetMp4ExtensionTest(MatchMp4);
    EXPECT_EQ(10u, DetectContainerType(buffer, true));
    SetMp4ExtensionTest(nullptr);

    g_mediaLines.clear();
    // The previous writer is saved and restored, so only this one call's lines are collected:
    // exactly one.
    MediaLogWriter previous = MediaLogSetWriter(CollectMediaLine);
    EXPECT_EQ(9u, DetectContainerType(buffer, true));
    MediaLogSetWriter(previous);
    ASSERT_EQ(1u, g_mediaLines.size());
    EXPECT_NE(std::string::npos, g_mediaLines[0].find("No MP4 extension test installed")) << g_mediaLines[0];
}

TEST(MediaContainerTest, RegisteredKindRowsServeTheirIdsOnly)
{
    // An id past the known ones stands in for a library's container: its
    // row is the one registered, while the answers fixed by id stay as
    // they are; the unknown id and ids past the table can never get a row.
    static constexpr SContainerKind kRow = {20, "test sink", EStreamObject::kSink, false, false, true,
                                            true, false, false, true};
    // Rows for id 0 and for kMaxMediaContainerId + 1 must both be refused.
    static constexpr SContainerKind kUnknownRow = {0, "unknown", EStreamObject::kSink, true, true, true,
                                                   true, false, false, true};
    static constexpr SContainerKind kPastRow = {kMaxMediaContainerId + 1, "past", EStreamObject::kSink, true,
                                                true, true, true, false, false, true};
    EXPECT_EQ(EStreamObject::kNone, ContainerKindOf(20).streamObject);
    EXPECT_FALSE(RegisterContainerKind(kUnknownRow));
    EXPECT_FALSE(RegisterContainerKind(kPastRow));
    ASSERT_TRUE(RegisterContainerKind(kRow));

    // The registry returns the very row given, by address, so the row is static to outlive the
    // call.
    EXPECT_EQ(&kRow, &ContainerKindOf(20));
    // Registering a row does not change the muxer or protocol answers for id 20.
    EXPECT_EQ(0u, IsMuxerTypeSupported(20));
    EXPECT_EQ(EContainerProtocol::kNone, ContainerProtocolOf(20));
    // Unregistered and out-of-range ids all get an empty row with every flag false.
    for (uint32_t id : {0u, 21u, uint32_t(kMaxMediaContainerId + 1), 0xFFFFFFFFu}) {
        const SContainerKind& empty = ContainerKindOf(id);
        EXPECT_EQ(EStreamObject::kNone, empty.streamObject) << id;
        EXPECT_FALSE(empty.records || empty.pushes || empty.keepsNewest || empty.live || empty.vod) << id;
    }
}
