/*
 * Checks how CConfig turns a text file into an ordered list of entries, each with a name, a text,
 * integers and port items, and how the lookup, set, remove and write functions act on that list.
 * Each test writes its input to a temporary file and calls ReadFile, then inspects the result in
 * one of two ways: by walking First/Next through the Entries helper, or through the Config* lookup
 * functions. ReadFile returns 0 on success and -1 when the file cannot be opened. A second
 * ReadFile on the same object appends to the entries already stored.
 */
#include "Engine/API/CConfig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Engine/API/ConfigTestFile.h"
#include "Engine/Modules/Log/LogCapture.h"
#include "Engine/Linux/Pal/TestTempDir.h"

namespace {

struct ExpectedEntry {
    std::string name;
    std::string text;
    std::vector<int32_t> ints;
    std::vector<int32_t> items;
};

// Copies the stored entries in file order by walking First, then Next, until null comes back;
// intCount and itemCount bound the copies, so an entry with no numbers gives empty vectors.
std::vector<ExpectedEntry> Entries(CConfig& config)
{
    std::vector<ExpectedEntry> out;
    for (SConfigEntry* e = config.First(); e != nullptr; e = config.Next()) {
        ExpectedEntry x{e->name, e->text, {}, {}};
        for (int i = 0; i < e->intCount; i++)
            x.ints.push_back(e->ints[i]);
        for (int i = 0; i < e->itemCount; i++)
            x.items.push_back(e->items[i]);
        out.push_back(x);
    }
    return out;
}

struct Case {
    const char* name;
    std::string file;
    std::vector<ExpectedEntry> entries;
};

}  // namespace

TEST(CConfig, ReadFileStoresLinesAsThePartsOfTheFormatSay)
{
    // Lines without a colon or with an empty name produce no entry, as do values with nothing
    // usable such as "empty:", "port:", "port: x1" and "httpPort: 70000", yet "allowedProtocols:"
    // keeps an empty-text entry. One integer is kept both as text and as ints; several integers
    // leave the text empty; a negative number stays text only; only ten integers are kept. Port
    // keys fill items instead, stop at a comma, and a six-digit port keeps five digits and drops
    // the rest of its line. In the code cases four lines give three entries, and a third hex digit
    // stays literal.
    const Case cases[] = {
        {"comments and blank lines only", "# one\n\n\r\n#two\n", {}},
        {"path text, first word only",
         "vodRootPath: /srv/vod/\nrecRootPath: /srv/my records/\n",
         {{"vodRootPath", "/srv/vod/", {}, {}}, {"recRootPath", "/srv/my", {}, {}}}},
        {"whole-line text keys keep spaces",
         "sourceViewersConfig: AnyApplication  AnyStream 10 RTMP\r\n"
         "allowedProtocols:\n"
         "stream0_audio: aac 44100 2\n"
         "streamaudio: x y\n",
         {{"sourceViewersConfig", "AnyApplication  AnyStream 10 RTMP", {}, {}},
          {"allowedProtocols", "", {}, {}},
          {"stream0_audio", "aac 44100 2", {}, {}},
          {"streamaudio", "x", {}, {}}}},
        {"integers",
         "one: 7\nthree: 1 2 3\nminus: -1\nnokey 5\n:\nempty:\nlistBlockSettings: 1 2 3 4 5 6 7 8 9 10 11\n",
         {{"one", "7", {7}, {}},
          {"three", "", {1, 2, 3}, {}},
          {"minus", "-1", {}, {}},
          {"listBlockSettings", "", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {}}}},
        {"repeated keys stay separate entries", "a: x\na: y\n",
         {{"a", "x", {}, {}}, {"a", "y", {}, {}}}},
        {"port lists",
         "port: 1935 8080\nsslPort: 443,8443\nhttpPort: 70000\nport: 123456 80\nport:\nport: x1\nhttpPort:\t80\t 81 \r\n",
         {{"port", "", {}, {1935, 8080}},
          {"sslPort", "", {}, {443}},
          {"port", "", {}, {12345}},
          {"httpPort", "", {}, {80, 81}}}},
        {"character codes; spaces around a code vanish, tabs stay, a code of 0 ends the line",
         "tavoName: a 0x41 b\nkey: 0x35\nkey:\t0x35\nx:\t0x31 0x0 ignored\n",
         {{"tavoName", "aAb", {}, {}}, {"key", "5", {5}, {}}, {"x", "1", {1}, {}}}},
        {"codes: third digit, no digit after 0x, 0 without x",
         "a:\t0x100\nb: 0xg 01\n",
         {{"a", "\x10" "0", {}, {}}, {"b", "0xg", {0}, {}}}},
    };
    // Every case gets a fresh file and a fresh CConfig, because ReadFile appends to whatever a
    // store already holds.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTempConfigFile file(c.file);
        CConfig config;
        ASSERT_EQ(0, config.ReadFile(file.Path()));
        std::vector<ExpectedEntry> got = Entries(config);
        // An ASSERT rather than an EXPECT, so the loop below never indexes past the expected list.
        ASSERT_EQ(c.entries.size(), got.size());
        for (size_t i = 0; i < got.size(); i++) {
            SCOPED_TRACE(c.entries[i].name);
            EXPECT_EQ(c.entries[i].name, got[i].name);
            EXPECT_EQ(c.entries[i].text, got[i].text);
            EXPECT_EQ(c.entries[i].ints, got[i].ints);
            EXPECT_EQ(c.entries[i].items, got[i].items);
        }
    }
}

TEST(CConfig, LongLinesAreCutAfter254FilteredCharacters)
{
    std::string longValue(600, 'v');
    // The 700-character comment line checks that a cut line does not spill its remainder into the
    // lines after it: next and last must still read as 5 and 6.
    CTempConfigFile file("text: " + longValue + "\nnext: 5\n# " + std::string(700, 'c') + "\nlast: 6\n");
    CConfig config;
    ASSERT_EQ(0, config.ReadFile(file.Path()));
    const char* text = ConfigGetString(&config, "text");
    ASSERT_NE(nullptr, text);
    // The limit counts the whole line, so after the 6 characters of "text: " the stored value
    // keeps 248 of its 600.
    EXPECT_EQ(254u - 6u, strlen(text));
    EXPECT_EQ(5, ConfigGetInt(&config, "next"));
    EXPECT_EQ(6, ConfigGetInt(&config, "last"));
}

TEST(CConfig, Lookups)
{
    CTempConfigFile file("port: 1935 8080\nints: 4 5 6\nword: abc\nrule: r1\nrule: r2 x\nother: 1\nrule: r3\n");
    CConfig config;
    ASSERT_EQ(0, config.ReadFile(file.Path()));
    // For a port key the integer lookups read the items, so the first port comes back and the
    // count is the length of the port list.
    EXPECT_EQ(1935, ConfigGetInt(&config, "port"));
    EXPECT_EQ(2, ConfigGetIntCount(&config, "port"));
    EXPECT_EQ(4, ConfigGetInt(&config, "ints"));
    EXPECT_EQ(3, ConfigGetIntCount(&config, "ints"));
    // -1 is the answer both for a value holding no integers and for a missing key.
    EXPECT_EQ(-1, ConfigGetInt(&config, "word"));
    EXPECT_EQ(-1, ConfigGetInt(&config, "absent"));
    EXPECT_EQ(0, ConfigGetIntCount(&config, "absent"));
    EXPECT_EQ(nullptr, ConfigGetString(&config, "absent"));

    int32_t out[3] = {0, 0, 0};
    // The last argument caps how many values are copied; the return value is the number copied,
    // and slots past it are left untouched, as out[2] shows.
    EXPECT_EQ(2, ConfigGetIntArray(&config, "ints", out, 2));
    EXPECT_EQ(4, out[0]);
    EXPECT_EQ(5, out[1]);
    EXPECT_EQ(0, out[2]);
    EXPECT_EQ(2, ConfigGetIntArray(&config, "port", out, 3));
    EXPECT_EQ(8080, out[1]);
    EXPECT_EQ(-1, ConfigGetIntArray(&config, "word", out, 3));
    EXPECT_EQ(-1, ConfigGetIntArray(&config, "absent", out, 3));

    std::vector<std::string> rules;
    // ConfigGetString finds the first entry with the key and ConfigGetNextString resumes after it,
    // skipping entries with other keys; "r2 x" yields only its first word.
    for (const char* s = ConfigGetString(&config, "rule"); s != nullptr; s = ConfigGetNextString(&config))
        rules.push_back(s);
    EXPECT_EQ((std::vector<std::string>{"r1", "r2", "r3"}), rules);
}

TEST(CConfig, SetStringRemoveAndWrite)
{
    CConfig config;
    CTestTempFile file("tavo_write");
    ASSERT_FALSE(file.Path().empty());
    const char* tmp = file.Path().c_str();
    EXPECT_EQ(-1, config.Write(tmp));  // empty store

    EXPECT_EQ(0, ConfigSetString(&config, "user", "a b"));
    EXPECT_EQ(0, ConfigSetString(&config, "gone", "x"));
    // A 256-character name or value is rejected with -1 and stores nothing.
    EXPECT_EQ(-1, ConfigSetString(&config, std::string(256, 'n').c_str(), "v"));
    EXPECT_EQ(-1, ConfigSetString(&config, "n", std::string(256, 'v').c_str()));
    EXPECT_EQ(0, ConfigSetString(&config, "user", "a b"));  // overwrite, no new entry
    EXPECT_EQ(0, ConfigRemove(&config, "gone"));
    // A key that is not stored gives -2, apart from the -1 for an over-long name.
    EXPECT_EQ(-2, ConfigRemove(&config, "gone"));
    EXPECT_EQ(-1, ConfigRemove(&config, std::string(256, 'n').c_str()));
    EXPECT_EQ(1, config.GetCount());

    CTempConfigFile ints("pair: 1 2\nport: 80\n");
    ASSERT_EQ(0, config.ReadFile(ints.Path()));  // appends
    ASSERT_EQ(0, config.Write(tmp));
    std::ifstream in(tmp, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // Write emits a fixed header line and then one CRLF line per entry: text as stored, each
    // integer followed by a space, and port items not written at all, which is why "port: 80"
    // comes back as "port: ".
    EXPECT_EQ(std::string("# This file is created by Tavo-streamer\r\n"
                          "user: a b\r\n"
                          "pair: 1 2 \r\n"
                          "port: \r\n"),
              ss.str());
    // An output file that cannot be created gives -1.
    EXPECT_EQ(-1, config.Write("/nonexistent-dir/x.conf"));
}

TEST(CConfig, MissingFile)
{
    CConfig config;
    EXPECT_EQ(-1, config.ReadFile("/nonexistent-dir/tavo-streamer.conf"));
    // A failed read leaves the store empty.
    EXPECT_EQ(0, config.GetCount());
}

TEST(CConfig, PortOfMoreThanFiveDigitsIsCutAndLogged)
{
    CLogCapture logs;
    CTempConfigFile file("sslPort: 443 123456 80\nport: 1935\n");
    CConfig config;
    ASSERT_EQ(0, config.ReadFile(file.Path()));
    int32_t ports[4];
    ASSERT_EQ(2, ConfigGetIntArray(&config, "sslPort", ports, 4));
    EXPECT_EQ(443, ports[0]);
    EXPECT_EQ(12345, ports[1]);
    std::string error = logs.Error();
    EXPECT_NE(std::string::npos,
              error.find("Port value of more than five digits in the \"sslPort\" setting, stored as 12345"))
        << error;
    // One newline in the error log means the oversized port is reported once; the 80 after it is
    // dropped without a message of its own, as the count of 2 above shows.
    EXPECT_EQ(1u, std::count(error.begin(), error.end(), '\n'));
}
