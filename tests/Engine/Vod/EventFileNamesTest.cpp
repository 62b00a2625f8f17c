// The name of an event's further file (a change of configuration within the
// event): the first free one from the wall-clock ms on, and none at all when
// every name it may take is in use, so that no earlier file is overwritten.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "Engine/Linux/Pal/TestTempDir.h"
#include "Engine/Vod/CEventStreamIO.h"

TEST(EventFileNamesTest, FurtherFileTakesAFreeNameOrNone)
{
    CTestTempDir dir("event_names");
    ASSERT_FALSE(dir.Path().empty());
    const std::string prefix = dir.File("event-cam");
    const auto name = [&](uint64_t ms, int32_t id) {
        return CEventStreamIO::MakeEventFilePath(prefix.c_str(), ms, 5, id);
    };
    // In use: 1000 and 1001 of event 7, and the 1000 names from 5000 on of
    // event 0.
    for (uint64_t ms : {1000, 1001})
        std::ofstream(name(ms, 7)) << "kept";
    for (uint64_t ms = 5000; ms < 6000; ms++)
        std::ofstream(name(ms, 0)) << "kept";
    struct Case {
        uint64_t ms;
        int32_t id;
        std::string path;  // empty: the event gives up
    } cases[] = {
        {999, 7, name(999, 7)},
        {1000, 7, name(1002, 7)},
        {1000, 0, name(1000, 0)},
        {5001, 0, name(6000, 0)},
        {5000, 0, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.path, CEventStreamIO::FreeEventFilePath(prefix.c_str(), c.ms, 5, c.id))
            << c.ms << " event " << c.id;
    // Nothing was opened over the names in use.
    std::ifstream kept(name(5999, 0));
    EXPECT_EQ("kept", std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()));
}
