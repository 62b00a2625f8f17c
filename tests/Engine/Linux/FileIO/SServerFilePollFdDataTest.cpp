/*
 * Checks SServerFilePollFdData::Init's defaults and overrides. With no callbacks, the record is
 * its own callback context and keeps a reference count starting at 1. Dropping that count to 0
 * hands the record to its owner, and the default event callback schedules on the runnable. In the
 * cases tested, the context becomes the runnable only when all three callbacks are given.
 */
#include "Engine/Linux/FileIO/SServerFilePollFdData.h"
#include "Engine/Multitasking/CRunnable.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Records each scheduled event kind, so a test can see what the default event callback scheduled.
class EventRunnable : public CRunnable {
public:
    CResult Run(int) override { return CResult(); }
    void Destroy() override {}
    CResult Schedule(int eventKind, const SEventData*) override
    {
        events.push_back(eventKind);
        return CResult();
    }
    std::vector<int> events;
};

// Collects the records handed back instead of freeing them, so the test can check which record
// came back and how often.
struct Owner : IFilePollFdDataOwner {
    std::vector<SServerFilePollFdData*> freed;
    void FreeFilePollFdData(SServerFilePollFdData* record) override { freed.push_back(record); }
};

// The distinct return values show which add-ref or release function actually ran.
int32_t CustomAddRef(void*) { return 100; }
int32_t CustomRelease(void*) { return 200; }
void CustomEvent(void*, SServerFilePollFdData*) {}

TEST(ServerFilePollFdDataTest, DefaultsReferenceAndHandBackTheRecord)
{
    Owner owner;
    EventRunnable runnable;
    SServerFilePollFdData record;
    record.m_owner = &owner;
    SServerFilePollFdData::Init(&record, &runnable, nullptr, nullptr, nullptr);
    EXPECT_EQ(&record, record.m_entry.userData);
    EXPECT_EQ(-1, record.m_entry.portTag);
    EXPECT_EQ(-1, record.m_descriptor);
    EXPECT_EQ(1, record.m_refCount);
    EXPECT_EQ(&record, record.m_callbackContext);
    EXPECT_EQ(&record, record.m_readDelay.m_context);
    EXPECT_EQ(&record, record.m_writeDelay.m_context);
    EXPECT_EQ(&owner, record.m_owner);

    // The count starts at 1: add-ref gives 2, release gives 1, and Release to 0 passes the record
    // to the owner exactly once.
    EXPECT_EQ(2, record.m_addRef(record.m_callbackContext));
    EXPECT_EQ(1, record.m_release(record.m_callbackContext));
    EXPECT_TRUE(owner.freed.empty());
    EXPECT_EQ(0, SServerFilePollFdData::Release(&record));
    ASSERT_EQ(1u, owner.freed.size());
    EXPECT_EQ(&record, owner.freed[0]);

    // The default event callback schedules kind 24 on the runnable given to Init.
    record.m_event(record.m_callbackContext, &record);
    EXPECT_EQ(std::vector<int>{24}, runnable.events);
}

TEST(ServerFilePollFdDataTest, GivenCallbacksAndTheirContext)
{
    EventRunnable runnable;
    SServerFilePollFdData record;
    record.m_owner = nullptr;
    SServerFilePollFdData::Init(&record, &runnable, CustomAddRef, CustomRelease, CustomEvent);
    EXPECT_EQ(&runnable, record.m_callbackContext);
    EXPECT_EQ(100, record.m_addRef(record.m_callbackContext));
    EXPECT_EQ(200, record.m_release(record.m_callbackContext));

    // With the event callback left out, the context falls back to the record even though add-ref
    // and release are given.
    SServerFilePollFdData::Init(&record, &runnable, CustomAddRef, CustomRelease, nullptr);
    EXPECT_EQ(&record, record.m_callbackContext);
    record.m_event(record.m_callbackContext, &record);
    EXPECT_EQ(std::vector<int>{24}, runnable.events);

    // Only one of the pair: the context is the record, the other defaults.
    SServerFilePollFdData::Init(&record, &runnable, CustomAddRef, nullptr, CustomEvent);
    EXPECT_EQ(&record, record.m_callbackContext);
    EXPECT_EQ(100, record.m_addRef(record.m_callbackContext));
    EXPECT_EQ(0, record.m_release(record.m_callbackContext));
}

}  // namespace
