/*
 * Checks the table that maps event numbers to handler chains. Every handler of an event runs in
 * the order added, and the result is true only when all of them answer true. Events with no
 * handler pass, and the table deletes its handlers when it goes away. Numbers at or past
 * BASE_MEDIA_EVENT_COUNT are refused both when adding and when raising, and a refused handler is
 * not taken over.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BaseMediaEvents.h"

#include "Library/ContainerLibs/MMF/MMFAlloc.h"

#include <gtest/gtest.h>

#include <vector>

using namespace MMF::IsoBaseMediaObjects;

namespace {

// Outlives the handlers and the table, so their calls and destructor runs can be read after the
// table is gone.
struct SLog
{
    std::vector<int> calls;
    int destroyed = 0;
};

class CRecordingHandler : public CBaseMediaEventHandler
{
public:
    CRecordingHandler(SLog& log, int id, bool answer) : m_log(log), m_id(id), m_answer(answer) {}
    ~CRecordingHandler() override { ++m_log.destroyed; }
    bool Handle(void*) override
    {
        m_log.calls.push_back(m_id);
        return m_answer;
    }

private:
    SLog& m_log;
    int m_id;
    bool m_answer;
};

// Handlers come from the library allocation, as the tables make them.
CBaseMediaEventHandler* NewHandler(SLog& log, int id, bool answer)
{
    // Made with MMF_NEW, so the table's deletion brings the live block count back to where the
    // tests expect it.
    return MMF_NEW(CRecordingHandler, MMF::MMF_TAG_WRITER_OBJECT, log, id, answer);
}

TEST(BaseMediaEventsTest, HandlersRunInOrderAndAllAnswersCount)
{
    struct Case
    {
        bool first, second, result;
    } cases[] = {{true, true, true}, {false, true, false}, {true, false, false}};
    for (const Case& c : cases)
    {
        SLog log;
        // Taken before the table exists; equal again after its scope means every allocation was
        // freed.
        const uint32_t blocksBefore = MMFGetLiveBlockCount();
        {
            CBaseMediaEvents bus;
            ASSERT_TRUE(bus.AddHandler(EVENT_SAMPLE_COUNT, NewHandler(log, 1, c.first)));
            ASSERT_TRUE(bus.AddHandler(EVENT_SAMPLE_COUNT, NewHandler(log, 2, c.second)));
            ASSERT_TRUE(bus.AddHandler(EVENT_CAPS_SAMPLES_PER_CHUNK, NewHandler(log, 3, true)));
            // Handler 3 is on another event and is never called.
            EXPECT_EQ(c.result, bus.HandleEvent(EVENT_SAMPLE_COUNT, nullptr, false));
            EXPECT_EQ((std::vector<int>{1, 2}), log.calls);  // a false answer stops no one
        }
        EXPECT_EQ(3, log.destroyed);  // also the handler of the event never raised
        EXPECT_EQ(blocksBefore, MMFGetLiveBlockCount());
    }
}

TEST(BaseMediaEventsTest, EventWithoutHandlers)
{
    CBaseMediaEvents bus;
    int record = 42;
    EXPECT_TRUE(bus.HandleEvent(EVENT_NEW_CHUNK, &record, false));
    EXPECT_EQ(42, record);
    // A must-be-handled event with no handler aborts on the assertion whose text the pattern
    // matches, with NULL appearing as __null.
    EXPECT_DEATH(bus.HandleEvent(EVENT_MUST_BE_HANDLED_SYNC, &record, true),
                 "!\\(\\(p == __null\\) && \\(mustBeHandled == true\\)\\)");
}

TEST(BaseMediaEventsTest, EventNumbersOutsideTheTableAreRefused)
{
    SLog log;
    CBaseMediaEventHandler* handler = NewHandler(log, 1, true);
    {
        CBaseMediaEvents bus;
        EXPECT_FALSE(bus.AddHandler(BASE_MEDIA_EVENT_COUNT, handler));
        EXPECT_FALSE(bus.AddHandler(0xFFFFFFFF, handler));
        EXPECT_FALSE(bus.HandleEvent(BASE_MEDIA_EVENT_COUNT, nullptr, true));
        EXPECT_FALSE(bus.HandleEvent(1000, nullptr, false));
    }
    EXPECT_EQ(0, log.destroyed);  // a refused handler stays the caller's
    // The caller frees it with the matching macro.
    MMF_DELETE(handler);
}

} // namespace
