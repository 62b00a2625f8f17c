/*
 * Checks ConfigReadKeys, which fills one SConfigEntry for each requested key from a text file of
 * "key: value" lines. Each case writes a temporary file, puts stale content into the entries, and
 * reads the four tracker keys. It then compares each entry's name, text and integer list. A key
 * that is not found has an empty name and text, intCount 0 and -1 at ints[0]. The reader returns 1
 * when the file is read and 0 when it is missing, and the scratch entry may be null.
 */
#include "Engine/Modules/Config/ConfigReadKeys.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>
#include "Engine/Linux/Pal/TestTempDir.h"

namespace {

// The file is written in binary so that "\r\n" and blank lines reach the reader unchanged; the
// caller removes the file.
std::string WriteTemp(const std::string& content)
{
    const std::string path = MakeTestTempFile("tavo_readkeys");
    EXPECT_FALSE(path.empty());
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_NE(nullptr, f);
    if (f != nullptr) {
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
    return path;
}

const char* const kTrackerKeys[] = {"detectionMode", "memoryIssuesReportPath", "alwaysCreateReportFile",
                                    "listBlockSettings"};

// found means the key's name was copied into the entry; text and ints are what the reader should
// leave for that key.
struct Expect {
    bool found;
    const char* text;
    std::vector<int32_t> ints;
};

struct Case {
    const char* name;
    const char* file;
    Expect expect[4];
};

}  // namespace

TEST(ConfigReadKeys, ReadsRequestedKeys)
{
    // The expected text stops at the first blank ("/var/log/mem extra" gives "/var/log/mem"). A
    // numeric value fills ints and leaves text empty, while a lone -1 stays as text with no
    // integers.
    const Case cases[] = {
        {"empty file", "",
         {{false, "", {}}, {false, "", {}}, {false, "", {}}, {false, "", {}}}},
        {"all four keys",
         "# tracker\n"
         "detectionMode: standard\n"
         "memoryIssuesReportPath: /var/log/mem extra\r\n"
         "alwaysCreateReportFile: 1\n"
         "listBlockSettings: 4096 16 32\n",
         {{true, "standard", {}},
          {true, "/var/log/mem", {}},
          {true, "", {1}},
          {true, "", {4096, 16, 32}}}},
        {"first line of a key wins, others and comments ignored",
         "port: 1935 8080\n"
         "#detectionMode: disabled\n"
         "detectionMode: minimal\n"
         "detectionMode: disabled\n"
         "\n\r\n"
         "listBlockSettings 1 2 3\n",  // no ':' still names the key
         {{true, "minimal", {}}, {false, "", {}}, {false, "", {}}, {true, "", {1, 2, 3}}}},
        {"integers end at the first unfilled or -1 value",
         "listBlockSettings: 5 -1 7\n"
         "alwaysCreateReportFile: -1\n",
         {{false, "", {}}, {false, "", {}}, {true, "-1", {}}, {true, "", {5}}}},
        {"character codes; spaces around a code vanish",
         "detectionMode:  st0x61ndard\n"
         "alwaysCreateReportFile:   0x31\n"  // joins the key: "alwaysCreateReportFile:1"
         "memoryIssuesReportPath:\n",
         {{true, "standard", {}}, {true, "", {}}, {false, "", {}}, {false, "", {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = WriteTemp(c.file);
        SConfigEntry entries[4];
        SConfigEntry scratch;
        // Stale content must be reset by the reader.
        entries[0].intCount = 3;
        snprintf(entries[1].text, sizeof(entries[1].text), "stale");
        EXPECT_EQ(1, ConfigReadKeys(path.c_str(), kTrackerKeys, 4, entries, &scratch));
        for (int i = 0; i < 4; i++) {
            SCOPED_TRACE(kTrackerKeys[i]);
            const Expect& e = c.expect[i];
            // Whether a key was found is read from the entry's name being non-empty.
            EXPECT_EQ(e.found, entries[i].name[0] != 0);
            if (e.found) {
                EXPECT_STREQ(kTrackerKeys[i], entries[i].name);
            }
            EXPECT_STREQ(e.text, entries[i].text);
            ASSERT_EQ(static_cast<int>(e.ints.size()), entries[i].intCount);
            for (size_t k = 0; k < e.ints.size(); k++)
                EXPECT_EQ(e.ints[k], entries[i].ints[k]);
            if (e.ints.empty()) {
                // An entry without integers still holds -1 at ints[0], which ends the list.
                EXPECT_EQ(-1, entries[i].ints[0]);
            }
        }
        remove(path.c_str());
    }
}

TEST(ConfigReadKeys, MissingFileAndNullScratch)
{
    SConfigEntry entries[4];
    // A missing file returns 0, but every entry is still reset to the not-found state.
    EXPECT_EQ(0, ConfigReadKeys("/nonexistent/dir/tavo-streamer.conf", kTrackerKeys, 4, entries, nullptr));
    for (const SConfigEntry& e : entries) {
        EXPECT_EQ(0, e.name[0]);
        EXPECT_EQ(0, e.intCount);
        EXPECT_EQ(-1, e.ints[0]);
    }
    std::string path = WriteTemp("alwaysCreateReportFile: 0\n");
    // A null scratch entry does not stop the read: the single key gives one integer, 0.
    EXPECT_EQ(1, ConfigReadKeys(path.c_str(), kTrackerKeys, 4, entries, nullptr));
    EXPECT_EQ(1, entries[2].intCount);
    EXPECT_EQ(0, entries[2].ints[0]);
    remove(path.c_str());
}
