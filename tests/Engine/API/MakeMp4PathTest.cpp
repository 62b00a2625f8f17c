/*
 * Table tests for MakeMp4Path, which joins an optional prefix and a media name into a path and
 * marks names with an mp4-list extension or an "mp4:" start with a leading "mp4:". The file also
 * tests MatchMp4ExtensionList, which finds the offset of the extension dot in a name against a
 * comma-separated list.
 */
#include <gtest/gtest.h>

#include <string>

#include "Engine/API/CUrlApi.h"
#include "Engine/API/StreamConfigs.h"

namespace {

// The extension test works once a server is set; the tests never call into it.
class MakeMp4PathTest : public ::testing::Test {
protected:
    // The address of an int is stored as the global server and cleared again in TearDown, so no
    // test leaks a global into the next.
    void SetUp() override { SettingsSetGlobal(reinterpret_cast<CServer*>(&m_server)); }
    void TearDown() override { SettingsSetGlobal(nullptr); }
    int m_server = 0;
};

}  // namespace

TEST_F(MakeMp4PathTest, MediaNames)
{
    struct Case {
        const char* name;
        const char* prefix;
        const char* out;
    } cases[] = {
        {"movie.mp4", "vod", "mp4:vod/movie.mp4"},
        {"mp4:movie", "vod", "mp4:vod/movie.mp4"},
        {"movie", "vod", "vod/movie"},
        {"movie", nullptr, "movie"},
        {"a.mp4", nullptr, "mp4:a.mp4"},
        {"mp4:a.mp4", nullptr, "mp4:a.mp4"},
        {"mp4:a.mp4", "vod", "mp4:vod/a.mp4"},
        {"my movie.MOV?t=1 2", nullptr, "mp4:mymovie.MOV?t=1 2"},
        {"clips/mp4:x mp4:y", nullptr, "mp4:clips/xy.mp4"},
        {"x.mp4", "", "mp4:x.mp4"},
        {"a", "b", "b/a"},
        {"mp4:", nullptr, "mp4:"},
        {"file.avi", "vod", "vod/file.avi"},
        {"film", "mp4:dir", "mp4:mp4:dir/film.mp4"},
    };
    // Each case writes into 64 bytes, room for every expected result, so only the composition is
    // checked; for example "film" with prefix "mp4:dir" keeps both markers and gains ".mp4".
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + (c.prefix ? c.prefix : "(null)"));
        char out[64];
        EXPECT_EQ(0, MakeMp4Path(out, sizeof(out), c.name, c.prefix));
        EXPECT_STREQ(c.out, out);
    }
}

TEST_F(MakeMp4PathTest, FailsWhenTheResultDoesNotFit)
{
    char out[18];
    EXPECT_EQ(0, MakeMp4Path(out, 18, "movie.mp4", "vod"));  // 17 characters and the terminator
    EXPECT_STREQ("mp4:vod/movie.mp4", out);
    // One byte short of the 18 needed fails with -1 and leaves out as an empty string rather than
    // a cut path.
    EXPECT_EQ(-1, MakeMp4Path(out, 17, "movie.mp4", "vod"));
    EXPECT_STREQ("", out);
    EXPECT_EQ(-1, MakeMp4Path(out, 9, "movie", "vod"));
    // A size of zero fails as well.
    EXPECT_EQ(-1, MakeMp4Path(out, 0, "movie", nullptr));
}

TEST(SettingsLookup, Mp4Extensions)
{
    // With no global server SettingsLookup gives null, so the extension list is passed straight to
    // MatchMp4ExtensionList below.
    SettingsSetGlobal(nullptr);
    EXPECT_EQ(nullptr, SettingsLookup("a.mp4"));
    struct Case {
        const char* name;
        int dot;  // -1: no match
    } cases[] = {
        {"a.mp4", 1}, {"dir.x/b.MOV", 7}, {"a.mp4?x=y.z", 1}, {"a.mp4/rest", 1}, {"a.mp", -1},
        {"a.mp44", -1}, {"noext", -1}, {"a.", -1}, {"a.avi", -1}, {"x.lrv", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The extension must end the name or be followed by "?" or "/", so "a.mp44" and "a.mp"
        // miss; the result is the dot's offset, 7 for "dir.x/b.MOV".
        const char* dot = MatchMp4ExtensionList("mp4,MP4,mov,MOV,lrv,LRV", c.name);
        EXPECT_EQ(c.dot, dot ? static_cast<int>(dot - c.name) : -1);
    }
}
