// The library's interface object: start and stop, OpenFile's arguments and
// device code, the value builders and the kinds of what it hands out.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "Library/ContainerLibs/MMF/CSharedFileCache.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaReaderInterfaceObject.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Fragments/SegmentsInfo.h"
#include "MMFTestSupport.h"

using namespace MMF;

namespace
{
// Asks IsKindOf for every kind from 0 through 11 and returns those answered true in ascending
// order, so a test can compare the whole set at once; a kind above 11 would not be seen.
std::vector<uint32_t> KindsOf(const CMMFObject& object)
{
    std::vector<uint32_t> kinds;
    for (uint32_t kind = 0; kind <= 11; ++kind)
        if (object.IsKindOf(kind)) kinds.push_back(kind);
    return kinds;
}

// A reader whose open answers what the test says.
class CScriptedReader : public CMMFBaseMediaFileReaderObject, public CFsFileOpenObject
{
public:
    // Stores the result Open will return and the device code GetDeviceSpecificCode reports, so a
    // test can script a failure or a success with any device code.
    CScriptedReader(uint32_t code, uint32_t device) : m_code(code), m_device(device) {}
    uint32_t GetObjectType() const override { return 0; }
    uint32_t Close(uint32_t) override { return 0; }
    uint32_t GetDeviceSpecificCode() const override { return m_device; }
    // Ignores the name and the other arguments, keeps the file type the api passed so the test can
    // check which type OpenFile chose, and answers the scripted code.
    uint32_t Open(const char*, uint32_t fileType, uint32_t, CStreamsInfo*, CParamsContainer*) override
    {
        m_fileType = fileType;
        return m_code;
    }
    uint32_t m_code, m_device, m_fileType = 0;
};

class CScriptedApi : public CBasicMMFApi
{
public:
    // Read when each reader is created, so changing them between calls affects only later opens.
    uint32_t m_code = 0, m_device = 0;

protected:
    // Replaces the real reader with a scripted one; the same object goes out both through opener
    // and as the result, which works because CScriptedReader derives from both types.
    CMMFFileAccessObject* NewReaderObject(CFsFileOpenObject** opener) override
    {
        CScriptedReader* reader = MMF_NEW(CScriptedReader, 0, m_code, m_device);
        *opener = reader;
        return reader;
    }
};
} // namespace

// Expects stopping before any start, and stopping twice, to do nothing, and a started library to
// hand out an instance, a shared file cache, version 2 and two stream settings.
TEST(MMFApiTest, StartAndStopAreHarmlessInAnyOrder)
{
    MMFApiDeinitialize();  // never started
    MMFApiDeinitialize();
    EXPECT_EQ(nullptr, MMFApiGetInstance());
    ASSERT_EQ(0u, MMFApiInitialize());
    CMMFApi* api = MMFApiGetInstance();
    ASSERT_NE(nullptr, api);
    EXPECT_NE(nullptr, MMFApiGetSharedFileCache());
    EXPECT_EQ(2u, MMFApiGetVersion());
    EXPECT_EQ(2u, api->GetStreamSettings()->GetCount());
    // Each settings object answers kind 0 plus one kind of its own: 8, 9 and 10.
    EXPECT_EQ((std::vector<uint32_t>{0, 8}), KindsOf(*api->GetCustomBoxConfigurations()));
    EXPECT_EQ((std::vector<uint32_t>{0, 9}), KindsOf(*api->GetBoxFieldsValues()));
    EXPECT_EQ((std::vector<uint32_t>{0, 10}), KindsOf(*api->GetStreamSettings()));
    EXPECT_EQ(200u, api->GetCustomBoxConfigurations()->GetObjectType());
    EXPECT_EQ(200u, api->GetBoxFieldsValues()->GetObjectType());
    int user = 0;
    // The user pointer comes back unchanged and is reset to null before the stop, so the api holds
    // nothing that points into this stack frame.
    EXPECT_EQ(0u, api->SetUserPointer(&user));
    EXPECT_EQ(&user, api->GetUserPointer());
    api->SetUserPointer(nullptr);
    MMFApiDeinitialize();
    // A second stop after a real one must also be a no-op, and both the instance and the cache
    // must read null afterwards.
    MMFApiDeinitialize();
    EXPECT_EQ(nullptr, MMFApiGetInstance());
    EXPECT_EQ(nullptr, MMFApiGetSharedFileCache());
}

TEST(MMFApiTest, EveryFailedStartUpAllocationLeavesTheLibraryStopped)
{
    // For each pass that reports an injected allocation failure, the start must answer 1 and leave
    // neither an instance nor a cache behind; a pass without a failure must start normally.
    uint32_t walked = MMFTest::WalkAllocationFailures([](MMFTest::CFailingAllocations& hook) {
        hook.Arm();
        uint32_t code = MMFApiInitialize();
        if (hook.Failed())
        {
            EXPECT_EQ(1u, code);
            EXPECT_EQ(nullptr, MMFApiGetInstance());
            EXPECT_EQ(nullptr, MMFApiGetSharedFileCache());
        }
        else
        {
            EXPECT_EQ(0u, code);
        }
        // Stops after every pass, started or not, so the next pass begins from a stopped library.
        MMFApiDeinitialize();
    });
    EXPECT_GE(walked, 5u);  // the object, two frame rates, the cache, its buckets
}

TEST(MMFApiTest, OpenFileArguments)
{
    // Marks a case whose expected result is whatever a plain read open of the same missing file
    // answers, not a fixed code.
    constexpr uint32_t kAsReading = 0xFFFFFFFF;
    CBasicMMFApi api;
    CBasicStreamsInfo streams;
    ASSERT_TRUE(streams.Reset());
    MMFTest::CTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    // The name lies in a fresh temporary directory and is never created, so every read open of it
    // fails.
    const std::string missing = dir.File("missing.mp4");
    struct Case
    {
        const char* what;
        CStreamsInfo* streams;
        uint32_t mode;
        uint32_t code;
    } cases[] = {
        {"no streams", nullptr, 1, 3},
        {"mode 0", &streams, 0, 25},
        {"mode 4", &streams, 4, 25},
        {"mode 0x100", &streams, 0x100, 25},
        // Continuing a file reads it first: a file that cannot be read is
        // refused as reading refuses it, with the reader's device code.
        {"mode 3", &streams, 3, kAsReading},
    };
    CMMFFileAccessObject* read = nullptr;
    // The baseline: reading the missing file fails, and the device code left behind is expected to
    // be ENOENT.
    const uint32_t reading = api.OpenFile(missing.c_str(), 1, &streams, nullptr, &read);
    ASSERT_NE(0u, reading);
    const uint32_t readingDevice = api.GetLastDeviceSpecificCode();
    EXPECT_EQ(static_cast<uint32_t>(ENOENT), readingDevice);
    for (const Case& c : cases)
    {
        // Starts each case with a non-null pointer, the api's own address, so the check below
        // proves OpenFile writes null on every refusal.
        CMMFFileAccessObject* out = reinterpret_cast<CMMFFileAccessObject*>(&api);
        // The live block count before and after shows that no refused open leaves an allocation
        // behind.
        uint32_t before = MMFGetLiveBlockCount();
        const bool asReading = c.code == kAsReading;
        EXPECT_EQ(asReading ? reading : c.code, api.OpenFile(missing.c_str(), c.mode, c.streams, nullptr, &out))
            << c.what;
        EXPECT_EQ(nullptr, out) << c.what;
        // An open refused before an object exists clears the code; a failed
        // object leaves its own.
        EXPECT_EQ(asReading ? readingDevice : 0u, api.GetLastDeviceSpecificCode()) << c.what;
        EXPECT_EQ(before, MMFGetLiveBlockCount()) << c.what;
    }
    CMMFFileAccessObject* out = nullptr;
    {
        // With the hook armed for one allocation, a read open is expected to answer 1 and hand out
        // no object.
        MMFTest::CFailingAllocations hook(1);
        EXPECT_EQ(1u, api.OpenFile(missing.c_str(), 1, &streams, nullptr, &out));
    }
    EXPECT_EQ(nullptr, out);
}

TEST(MMFApiTest, DeviceCodeOfAFailedObjectStaysUntilAnOpenFailsEarly)
{
    CScriptedApi api;
    CBasicStreamsInfo streams;
    ASSERT_TRUE(streams.Reset());
    CMMFFileAccessObject* out = nullptr;
    // The scripted reader fails with 300 and device code 2: OpenFile passes the reader's code
    // through, hands out nothing, and keeps the reader's device code.
    api.m_code = 300;
    api.m_device = 2;
    EXPECT_EQ(300u, api.OpenFile("a.mp4", 1, &streams, nullptr, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(2u, api.GetLastDeviceSpecificCode());

    api.m_code = 0;
    api.m_device = 9;
    // Mode 0x8001 is accepted; the reader opens with device code 9, yet the stored code stays 2
    // because only a failed object replaces it.
    ASSERT_EQ(0u, api.OpenFile("a.mp4", 0x8001, &streams, nullptr, &out));
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(2u, static_cast<CScriptedReader*>(out)->m_fileType);  // every name is type 2
    EXPECT_EQ(2u, api.GetLastDeviceSpecificCode());  // a success leaves it
    // The opened object belongs to the caller and is freed with MMF_DELETE.
    MMF_DELETE(out);

    // Mode 7 is refused with 25 before any reader is created, which clears the device code to 0.
    EXPECT_EQ(25u, api.OpenFile("a.mp4", 7, &streams, nullptr, &out));
    EXPECT_EQ(0u, api.GetLastDeviceSpecificCode());

    api.m_code = 400;
    // Now the reader fails with 400 and device code 9, so the stored code becomes 9; the returned
    // code is not checked here.
    api.OpenFile("a.mp4", 1, &streams, nullptr, &out);
    EXPECT_EQ(9u, api.GetLastDeviceSpecificCode());
    // Without data threads there is nothing to write into.
    EXPECT_EQ(29u, api.OpenDataThreadsWriter(0, &streams, nullptr, nullptr, &out));
    EXPECT_EQ(nullptr, out);
    // OpenDataThreadsWriter's early refusal clears the device code just as OpenFile's does.
    EXPECT_EQ(0u, api.GetLastDeviceSpecificCode());
    CBaseMediaSegmentsInfo* segments = nullptr;
    // Segments info is created through the api and freed through its own Release rather than
    // MMF_DELETE.
    EXPECT_EQ(0u, api.CreateSegmentsInfo(2000, 40, 90000, 1000, &segments));
    ASSERT_NE(nullptr, segments);
    segments->Release();
}

TEST(MMFApiTest, ReaderObjectAnswersItsKinds)
{
    CBaseMediaReaderInterfaceObject reader;
    // A reader interface object answers kinds 0, 1, 3 and 4.
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 3, 4}), KindsOf(reader));
    MMFTest::CTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    // The parent directory does not exist, so the open is expected to fail with 300.
    const std::string name = dir.File("no-such-dir/file.mp4");
    EXPECT_EQ(300u, reader.Open(name.c_str(), 2, 1, nullptr, nullptr));
    EXPECT_EQ(2u, reader.GetInterfaceVersion());
    const char* key = nullptr;
    uint32_t length = 0;
    // Even after the failed open the context key is the exact name given; it is compared by length
    // and bytes, so no terminator is assumed.
    reader.GetFileContextKey(&key, &length);
    ASSERT_EQ(name.size(), length);
    EXPECT_EQ(0, memcmp(key, name.data(), name.size()));
}

TEST(MMFApiTest, ValueBuildersKeepTheirWidth)
{
    CBasicMMFApi api;
    // Each builder keeps only the low bytes of its width: MakeUInt16Value(0x12345) gives 0x2345
    // and MakeInt16Value(0x18000) gives 0x8000, while negatives show as two's-complement bytes,
    // such as 0xFF for -1 in one byte.
    struct Case
    {
        SMMFValue value;
        uint32_t type;
        uint64_t bits;  // the value's bytes read in its width
        uint32_t width;
    } cases[] = {
        {api.MakeUInt8Value(0x1234), 0, 0x34, 1},
        {api.MakeUInt16Value(0x12345), 1, 0x2345, 2},
        {api.MakeUInt32Value(0x89ABCDEF), 2, 0x89ABCDEF, 4},
        {api.MakeUInt64Value(0x0123456789ABCDEFull), 3, 0x0123456789ABCDEFull, 8},
        {api.MakeInt8Value(-1), 4, 0xFF, 1},
        {api.MakeInt16Value(0x18000), 5, 0x8000, 2},
        {api.MakeInt32Value(-2), 6, 0xFFFFFFFE, 4},
        {api.MakeInt64Value(-3), 7, 0xFFFFFFFFFFFFFFFDull, 8},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.type, c.value.type);
        uint64_t bits = 0;
        // Copies only the value's first width bytes into a zeroed integer, read as a little-endian
        // host reads them.
        memcpy(&bits, &c.value.value, c.width);
        EXPECT_EQ(c.bits, bits) << "type " << c.type;
        // The bytes past the width must be zero, so a narrow builder leaves no stale bytes in the
        // eight-byte value.
        uint8_t rest[8] = {};
        EXPECT_EQ(0, memcmp(reinterpret_cast<const uint8_t*>(&c.value.value) + c.width, rest, 8 - c.width))
            << "type " << c.type;
    }
    // The triple keeps each member at 16 bits too: 0x10002 becomes 2.
    SMMFValue triple = api.MakeUInt16TripleValue(1, 0x10002, 3);
    EXPECT_EQ(8u, triple.type);
    EXPECT_EQ(2, triple.value.triple[1]);
    int record = 0;
    // Record, string and word values carry the pointer or word they were given.
    EXPECT_EQ(&record, api.MakeRecordValue(&record).value.record);
    EXPECT_STREQ("avc1", api.MakeStringValue("avc1").value.string);
    EXPECT_EQ(UINTPTR_MAX, api.MakeWordValue(UINTPTR_MAX).value.word);
}

TEST(MMFApiTest, CreatedContainersAreReadyOrNull)
{
    CBasicMMFApi api;
    // Each pass creates both containers; under an injected failure either may come back null, so
    // each is released only when present.
    uint32_t walked = MMFTest::WalkAllocationFailures([&](MMFTest::CFailingAllocations& hook) {
        hook.Arm();
        CStreamsInfo* streams = api.CreateStreamsInfo();
        CParamsContainer* params = api.CreateParamsContainer();
        if (streams != nullptr) streams->Release();
        if (params != nullptr)
        {
            // A params container from the api starts with a capacity of 10.
            EXPECT_EQ(10u, static_cast<CBasicParamsContainer*>(params)->GetCapacity());
            params->Release();
        }
    });
    // The walk is expected to report exactly 4 for creating the two containers.
    EXPECT_EQ(4u, walked);
}
