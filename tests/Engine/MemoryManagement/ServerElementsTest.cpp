/*
 * Checks shared reference-counted strings, the StringWordSum hash, and stream and file records
 * that go back to their owner on the last Release. It also covers CServerStreamsList's lookups by
 * descriptor, rfd, id, name, key and stream; removal while iterating; CFileInfoList; and the
 * mapping from descriptors to custom sources. FakeServer collects handed-back records instead of
 * freeing them. The StreamsListTest fixture owns every record it makes and destroys them all in
 * TearDown, so lists only link records the test has already built.
 */
#include "Engine/MemoryManagement/ServerElements.h"
#include "Engine/MemoryManagement/Lists/CListElementsStorage.h"
#include "Engine/Multitasking/CRunnable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{
// Keeps the pointers handed back so a test can check that only the final Release hands a record to
// its owner.
class FakeServer : public IServerElementsOwner
{
public:
    void FreeServerStreamInfo(SServerStreamInfo* record) override { freedStreams.push_back(record); }
    void FreeFileInfo(SServerFileInfo* record) override { freedFiles.push_back(record); }
    std::vector<SServerStreamInfo*> freedStreams;
    std::vector<SServerFileInfo*> freedFiles;
};

class StreamsListTest : public ::testing::Test
{
protected:
    // Each record is Init'ed and then given its descriptors, kind and duplicated name strings; the
    // fixture's vector keeps the memory alive for the whole test.
    SServerStreamInfo* Make(int64_t vfd, int64_t rfd, int32_t kind = 0, const char* app = nullptr,
                            const char* stream = nullptr)
    {
        m_records.emplace_back(new SServerStreamInfo);
        SServerStreamInfo* r = m_records.back().get();
        r->Init();
        r->vfd = vfd;
        r->rfd = rfd;
        r->kind = kind;
        r->application = SharedStringDup(app, TAVO_HERE);
        r->streamName = SharedStringDup(stream, TAVO_HERE);
        return r;
    }
    void TearDown() override
    {
        // Every record made is destroyed, whether it is still listed or not, so that its
        // SharedStringDup strings are released.
        for (auto& r : m_records)
            r->Destroy();
    }

    CServerStreamsList m_list;
    std::vector<std::unique_ptr<SServerStreamInfo>> m_records;
};
} // namespace

TEST(ServerElementsTest, StringWordSum)
{
    struct Case
    {
        const char* text;
        uint32_t expected;
    };
    // Whole 4-byte groups add as little-endian words ("abcd" gives 0x64636261) and each leftover
    // byte adds its square ("e", 101, adds 10201); the sum wraps modulo 2^32.
    const Case cases[] = {
        {"", 0},
        {"abc", 97 * 97 + 98 * 98 + 99 * 99},
        {"abcd", 0x64636261u},
        {"abcde", 0x64636261u + 101 * 101},
        {"\xff\xff\xff\xff\xff\xff\xff\xff\xff", 0xFFFFFFFEu + 255 * 255},  // wraps modulo 2^32
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, StringWordSum(c.text)) << c.text;
    // With an explicit length of 3, only the squares are summed: 9409 + 9604 + 9801 = 28814.
    EXPECT_EQ(28814u, StringWordSum("abc", 3));
}

TEST(ServerElementsTest, SharedStrings)
{
    // Zero-size allocation and null inputs give null or do nothing, so callers need not check
    // before calling.
    EXPECT_EQ(nullptr, SharedBufferAlloc(0, TAVO_HERE));
    EXPECT_EQ(nullptr, SharedStringDup(nullptr, TAVO_HERE));
    SharedBufferRelease(nullptr);
    EXPECT_EQ(nullptr, SharedBufferAddRef(nullptr));

    char* text = SharedStringDup("live", TAVO_HERE);
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("live", text);
    // AddRef returns the same pointer and raises the count to two, so the first Release leaves the
    // text readable.
    EXPECT_EQ(text, SharedBufferAddRef(text));
    SharedBufferRelease(text);
    EXPECT_STREQ("live", text);  // still held once
    SharedBufferRelease(text);   // freed: the sanitizer build reports a leak otherwise
}

TEST(ServerElementsTest, RecordsHandBackOnTheLastRelease)
{
    FakeServer server;
    SServerStreamInfo record;
    record.Init();
    // Init leaves the record pending, with kind 0 and one reference, as the 2 returned by AddRef
    // below shows.
    EXPECT_TRUE(record.pending);
    EXPECT_EQ(0, record.kind);
    record.server = &server;
    EXPECT_TRUE(record.CreateMutex());
    record.Lock();
    record.Unlock();
    EXPECT_EQ(2, record.AddRef());
    EXPECT_EQ(1, record.Release());
    EXPECT_TRUE(server.freedStreams.empty());
    // Only the Release that reaches 0 calls FreeServerStreamInfo, and it does so exactly once.
    EXPECT_EQ(0, record.Release());
    ASSERT_EQ(1u, server.freedStreams.size());
    record.typeLabel = SharedStringDup("CustomSource", TAVO_HERE);
    // Destroy releases the type label and sets it to null, so a second Destroy has nothing left to
    // release.
    record.Destroy();
    EXPECT_EQ(nullptr, record.typeLabel);

    SServerFileInfo file;
    file.Init();
    file.server = &server;
    file.CreateMutex();
    file.path = SharedStringDup("/tmp/a.mp4", TAVO_HERE);
    // A fresh file record holds one reference, so a single Release hands it to FreeFileInfo.
    EXPECT_EQ(0, file.Release());
    EXPECT_EQ(1u, server.freedFiles.size());
    file.Destroy();
}

TEST_F(StreamsListTest, DescriptorsAndIds)
{
    // a and b have descriptors 1 and 17, which fall in the same bucket; none has descriptor 0 and
    // a negative rfd, which the cases below show are never indexed.
    SServerStreamInfo* a = Make(1, 17);
    SServerStreamInfo* b = Make(17, 33);
    SServerStreamInfo* none = Make(0, -5);
    a->id = 3;
    b->id = 19;
    m_list.Add(a);
    m_list.Add(b);
    m_list.Add(none);
    EXPECT_EQ(3, m_list.Count());

    struct Case
    {
        const char* name;
        SServerStreamInfo* found;
        SServerStreamInfo* expected;
    };
    // Lookups by descriptor, rfd and id are checked side by side; 0 and negative values find
    // nothing even though a record holding them is listed.
    const Case cases[] = {
        {"vfd 1", m_list.FindByFd(1), a},
        {"vfd 17 same bucket", m_list.FindByFd(17), b},
        {"vfd 0", m_list.FindByFd(0), nullptr},
        {"vfd missing", m_list.FindByFd(33), nullptr},
        {"rfd 33", m_list.FindByRfd(33), b},
        {"rfd negative never indexed", m_list.FindByRfd(-5), nullptr},
        {"id 19", m_list.FindById(19), b},
        {"id 0", m_list.FindById(0), nullptr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, c.found) << c.name;

    EXPECT_EQ(b, m_list.RemoveByRfd(33));
    // Removing by rfd also takes b out of the descriptor index, and the count drops from 3 to 2.
    EXPECT_EQ(nullptr, m_list.FindByFd(17));
    EXPECT_EQ(2, m_list.Count());
}

TEST_F(StreamsListTest, NamesSharingABucketAreToldApart)
{
    // Find two names whose hashes differ but share bits 14-17.
    const uint32_t first = CServerStreamsList::NameHash("live", "cam0");
    std::string other;
    for (int i = 1; i < 100000 && other.empty(); ++i)
    {
        const std::string candidate = "cam" + std::to_string(i);
        const uint32_t h = CServerStreamsList::NameHash("live", candidate.c_str());
        // The name bucket comes from bits 14 to 17 of NameHash, so this picks a name in a's bucket
        // with a different full hash; FindByName must then tell them apart beyond the bucket.
        if (h != first && ((h >> 14) & 0xF) == ((first >> 14) & 0xF))
            other = candidate;
    }
    ASSERT_FALSE(other.empty());
    SServerStreamInfo* a = Make(1, 1, 1, "live", "cam0");
    SServerStreamInfo* b = Make(2, 2, 1, "live", other.c_str());
    SServerStreamInfo* hidden = Make(3, 3, 1, "live", "hidden");
    // noNameIndex keeps this record out of the name index; the kind-2 player below is not found by
    // name either.
    hidden->noNameIndex = true;
    SServerStreamInfo* player = Make(4, 4, 2, "live", "player");
    m_list.Add(a);
    m_list.Add(b);
    m_list.Add(hidden);
    m_list.Add(player);
    EXPECT_EQ(a, m_list.FindByName("live", "cam0"));
    EXPECT_EQ(b, m_list.FindByName("live", other.c_str()));
    EXPECT_EQ(nullptr, m_list.FindByName("live", "hidden"));
    EXPECT_EQ(nullptr, m_list.FindByName("live", "player"));
    EXPECT_EQ(nullptr, m_list.FindByName(nullptr, "cam0"));
    // Add stores the NameHash value in the record's nameHash.
    EXPECT_EQ(first, a->nameHash);

    m_list.Remove(a);
    EXPECT_EQ(nullptr, m_list.FindByName("live", "cam0"));
    // Removing a from the shared bucket leaves b findable.
    EXPECT_EQ(b, m_list.FindByName("live", other.c_str()));
}

TEST_F(StreamsListTest, KeysAndStreams)
{
    int owner = 0;
    SServerStreamInfo* sink = Make(1, 1, 2);
    sink->key = SharedStringDup("abc/manifest.mpd", TAVO_HERE);
    // keyHash is the StringWordSum of the whole key; FindByKey below matches on the hash and on
    // the first three characters given.
    sink->keyHash = static_cast<int32_t>(StringWordSum(sink->key));
    sink->keyOwner = &owner;
    SServerStreamInfo* noOwner = Make(2, 2, 2);
    noOwner->key = SharedStringDup("xyz", TAVO_HERE);
    noOwner->keyHash = static_cast<int32_t>(StringWordSum(noOwner->key));
    SServerStreamInfo* source = Make(3, 3, 1);
    // The address of owner is used only as an identity for FindByStream.
    source->stream = reinterpret_cast<CMediaStream*>(&owner);
    m_list.Add(sink);
    m_list.Add(noOwner);
    m_list.Add(source);
    // "abd" has the right hash but different characters, and noOwner matches in both text and hash
    // but has no keyOwner; neither is found.
    EXPECT_EQ(sink, m_list.FindByKey("abc", sink->keyHash, 3));
    EXPECT_EQ(nullptr, m_list.FindByKey("abd", sink->keyHash, 3));
    EXPECT_EQ(nullptr, m_list.FindByKey("xyz", noOwner->keyHash, 3));
    EXPECT_EQ(source, m_list.FindByStream(reinterpret_cast<CMediaStream*>(&owner)));
    EXPECT_EQ(nullptr, m_list.FindByStream(nullptr));
}

TEST_F(StreamsListTest, RemovingTheCurrentRecordDuringIteration)
{
    SServerStreamInfo* r[4];
    for (int i = 0; i < 4; ++i)
    {
        r[i] = Make(i + 1, i + 1);
        m_list.Add(r[i]);
    }
    EXPECT_EQ(r[0], m_list.First());
    EXPECT_EQ(r[1], m_list.Next());
    // RemoveCurrent returns the current record, and the next Next continues with the record after
    // it.
    EXPECT_EQ(r[1], m_list.RemoveCurrent());
    EXPECT_EQ(r[2], m_list.Next());
    EXPECT_EQ(r[3], m_list.Next());
    EXPECT_EQ(r[3], m_list.RemoveCurrent());
    // After the last record is removed, Next returns null and the walk ends.
    EXPECT_EQ(nullptr, m_list.Next());
    EXPECT_EQ(2, m_list.Count());
    EXPECT_EQ(nullptr, m_list.FindByFd(2));

    std::vector<SServerStreamInfo*> left;
    for (SServerStreamInfo* it = m_list.First(); it; it = m_list.Next())
        left.push_back(it);
    EXPECT_EQ((std::vector<SServerStreamInfo*>{r[0], r[2]}), left);

    // Removing everything while walking.
    for (SServerStreamInfo* it = m_list.First(); it; it = m_list.Next())
        m_list.RemoveCurrent();
    // Calling RemoveCurrent on every record during one walk leaves the list empty.
    EXPECT_EQ(0, m_list.Count());
    EXPECT_EQ(nullptr, m_list.First());
}

TEST(FileInfoListTest, ByDescriptor)
{
    SServerFileInfo files[3];
    CFileInfoList list;
    for (int i = 0; i < 3; ++i)
    {
        files[i].Init();
        // Descriptors 5 and 21 are 16 apart, like 1 and 17 above; the third has descriptor 0,
        // which is counted but never found by descriptor.
        files[i].fd = (i == 2) ? 0 : 5 + 16 * i;
        list.Add(&files[i]);
    }
    EXPECT_EQ(3, list.Count());
    EXPECT_EQ(&files[1], list.FindByFd(21));
    EXPECT_EQ(nullptr, list.FindByFd(0));
    EXPECT_EQ(&files[0], list.RemoveByFd(5));
    EXPECT_EQ(2, list.Count());
    EXPECT_EQ(&files[1], list.First());
    // RemoveCurrent returns files[1], and Next then carries on from files[2].
    EXPECT_EQ(&files[1], list.RemoveCurrent());
    EXPECT_EQ(&files[2], list.Next());
    EXPECT_EQ(nullptr, list.Next());
    EXPECT_EQ(1, list.Count());
}

namespace
{
// Gives the storage 4096-byte blocks from the heap, matching the block size passed to it.
class HeapBlocks : public CListElementsStorage::IBlockAllocator
{
public:
    void* AllocBlock(void*) override { return new uint8_t[4096]; }
    void FreeBlock(void* block, void*) override { delete[] static_cast<uint8_t*>(block); }
};

// Runs nothing; only its reference count is looked at.
class FakeSource : public CRunnable
{
public:
    CResult Run(int) override { return CResult(); }
    void Destroy() override {}
};
} // namespace

TEST(CustomSourceMappingsTest, AddFindRemove)
{
    HeapBlocks blocks;
    // Init sizes the storage's elements to one mapping record and returns 1 on success.
    CListElementsStorage storage(4096, &blocks, nullptr, 4);
    ASSERT_EQ(1, storage.Init(sizeof(SFdToCustomSourceMapping)));
    CFdToCustomSourceMappings mappings(&storage);
    FakeSource a;
    FakeSource b;
    const int32_t start = a.GetRefCount();

    // Descriptors 0 and below are refused and take no storage element.
    EXPECT_FALSE(mappings.Add(0, &a));
    EXPECT_FALSE(mappings.Add(-3, &a));
    EXPECT_TRUE(mappings.Add(5, &a));
    EXPECT_TRUE(mappings.Add(21, &b));  // same bucket
    // Each accepted mapping takes exactly one element of the storage.
    EXPECT_EQ(2u, storage.GetUsedCount());

    // Find adds a reference that the caller drops.
    EXPECT_EQ(&a, mappings.Find(5));
    EXPECT_EQ(start + 1, a.GetRefCount());
    a.Release();
    EXPECT_EQ(&b, mappings.Find(21));
    b.Release();
    EXPECT_EQ(nullptr, mappings.Find(37));
    // Once the reference added by Find is dropped, the count is back where it began.
    EXPECT_EQ(start, a.GetRefCount());

    EXPECT_TRUE(mappings.Remove(5));
    // A second Remove of the same descriptor finds nothing and returns false.
    EXPECT_FALSE(mappings.Remove(5));
    EXPECT_EQ(nullptr, mappings.Find(5));
    EXPECT_EQ(&b, mappings.Find(21));
    b.Release();
    EXPECT_TRUE(mappings.Remove(21));
    // Removing both mappings gives every storage element back.
    EXPECT_EQ(0u, storage.GetUsedCount());
}
