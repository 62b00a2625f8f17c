// VOD names resolved under the VOD root: what follows the first ':' goes
// behind the root; an empty remainder and any path with ".." give none.
#include <gtest/gtest.h>

#include <string>

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Vod/CVodOpener.h"

TEST(VodPathTest, NamesResolveUnderTheRoot)
{
    struct Case {
        const char* root;
        const char* name;
        const char* path;  // null: no path
    } cases[] = {
        {"VOD/", "mp4:clips/a.mp4", "VOD/clips/a.mp4"},
        {"VOD/", "mp4:a.mp4", "VOD/a.mp4"},
        {"VOD/", "mp4:", nullptr},
        {"VOD/", "mp4:../x.mp4", nullptr},
        {"VOD/", "mp4:clips/../../x.mp4", nullptr},
        {"VOD/", "mp4:a..mp4", nullptr},
        {"/srv/", "https://host/a.mp4", "/srv///host/a.mp4"},
        {"VOD/", "mp4:a:b.mp4", "VOD/a:b.mp4"},
        {nullptr, "mp4:a.mp4", "VOD/a.mp4"},
        {"../", "mp4:a.mp4", nullptr},
    };
    for (const Case& c : cases) {
        char* path = CVodOpener::CheckPath(c.root, c.name);
        if (c.path == nullptr) {
            EXPECT_EQ(nullptr, path) << c.name;
        } else {
            ASSERT_NE(nullptr, path) << c.name;
            EXPECT_EQ(std::string(c.path), path) << c.name;
        }
        if (path != nullptr)
            TrackedDeleteArray(path, TAVO_HERE);
    }
}
