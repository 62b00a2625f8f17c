// The names a dialogue gives and the VOD path a player's file name stands for.
#include <gtest/gtest.h>

#include <string>

#include "Engine/MediaOpener/StreamNames.h"

namespace {

// Each case gives the verdict of OpenerMakeNames: 0 on success, 20 when the application part is
// unusable, 21 when the name is. The names are checked only on 0.
TEST(StreamNames, ApplicationInstanceAndStream)
{
    struct Case {
        const char* path;
        const char* stream;
        int verdict;
        const char* application;
        const char* name;
    } cases[] = {
        {"live", "cam", 0, "live", "cam"},
        {"live/inst", "cam", 0, "live", "inst/cam"},
        {"live/inst?token=1", "cam?x=2", 0, "live", "inst/cam"},
        {"live?token=1", "cam", 0, "live", "cam"},
        {"", "cam", 20, "", ""},
        {"?x", "cam", 20, "", ""},
        {"live", "", 21, "live", ""},
        {"live", "?x", 21, "live", ""},
        // Control bytes and DEL refuse a name like an empty one; what the
        // query cut away does not count.
        {"li\nve", "cam", 20, "", ""},
        {"live\x7f", "cam", 20, "", ""},
        {"live/in\x1bst", "cam", 21, "live", ""},
        {"live", "cam\r\n|  9999|", 21, "live", ""},
        {"live", "\x1f", 21, "live", ""},
        {"live?t=\x01", "cam?x=\x02", 0, "live", "cam"},
        {"live", "a|b \xc3\xa9~", 0, "live", "a|b \xc3\xa9~"},
    };
    for (const Case& c : cases) {
        char application[256];
        char name[256];
        // The first path segment becomes the application, and the rest of the path is put before
        // the stream with a slash. A query is cut from both, so "live/inst?token=1" with "cam?x=2"
        // gives "live" and "inst/cam".
        EXPECT_EQ(c.verdict, OpenerMakeNames(c.path, c.stream, application, sizeof(application), name, sizeof(name)))
            << c.path << " " << c.stream;
        if (c.verdict == 0) {
            EXPECT_STREQ(c.application, application) << c.path;
            EXPECT_STREQ(c.name, name) << c.path << " " << c.stream;
        }
    }
    // The instance and the stream share 255 characters.
    char application[256];
    char name[256];
    std::string instance(60, 'i');
    // 60 instance characters, the slash and 200 stream characters make 261, over the limit, so the
    // call returns -1. With 194 stream characters they make exactly 255, which passes.
    EXPECT_EQ(-1, OpenerMakeNames(("live/" + instance).c_str(), std::string(200, 's').c_str(), application,
                                  sizeof(application), name, sizeof(name)));
    EXPECT_EQ(0, OpenerMakeNames(("live/" + instance).c_str(), std::string(194, 's').c_str(), application,
                                 sizeof(application), name, sizeof(name)));
}

// Names with the mp4: prefix map to a file under the root, with the query cut off. These are
// refused: a whole ".." segment (also between backslashes), an absolute name and an empty name. A
// refusal leaves an empty string in the output.
TEST(StreamNames, FilePathsStayUnderTheVodRoot)
{
    struct Case {
        const char* name;
        const char* path;  // null: refused
    } cases[] = {
        {"mp4:movie.mp4", "/vod/movie.mp4"},
        {"mp4:dir/movie.mp4?t=5", "/vod/dir/movie.mp4"},
        {"mp4:a..b.mp4", "/vod/a..b.mp4"},
        {"mp4:../../etc/passwd", nullptr},
        {"mp4:dir/../../x.mp4", nullptr},
        {"mp4:dir\\..\\x.mp4", nullptr},
        {"mp4:/etc/passwd", nullptr},
        {"mp4:", nullptr},
        {"mp4:..", nullptr},
    };
    for (const Case& c : cases) {
        char path[64];
        bool ok = OpenerVodFilePath("/vod/", c.name, path, sizeof(path));
        EXPECT_EQ(c.path != nullptr, ok) << c.name;
        if (c.path != nullptr)
            EXPECT_STREQ(c.path, path) << c.name;
        else
            EXPECT_STREQ("", path) << c.name;
    }
    char small[8];
    // "/vod/movie.mp4" needs 15 bytes with its terminator, more than the 8 given.
    EXPECT_FALSE(OpenerVodFilePath("/vod/", "mp4:movie.mp4", small, sizeof(small)));
    EXPECT_TRUE(OpenerNameIsFile("mp4:movie.mp4"));
    EXPECT_FALSE(OpenerNameIsFile("cam"));
    // A dot alone does not make a file name. Of the names tested here, only the mp4: prefix does.
    EXPECT_FALSE(OpenerNameIsFile("cam.1"));
}

}  // namespace
