// The external ffmpeg transcoder's command line: the exact argument list,
// names that stay one argument each, and the profiles that are refused.
#include "Engine/Transcoder/TranscodeCommand.h"

#include "Engine/Linux/FileIO/CExternalProcess.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Reads every argument back in order, so a test compares the whole list.
std::vector<std::string> Arguments(const CExternalProcess& process)
{
    std::vector<std::string> words;
    for (size_t i = 0; i < process.GetArgumentCount(); i++)
        words.push_back(process.GetArgument(i));
    return words;
}

std::vector<std::string> Words(const std::string& text)
{
    std::vector<std::string> words;
    size_t at = 0;
    // At the last word find gives npos. substr then takes the rest, and a search from npos ends
    // the loop.
    while ((at = text.find_first_not_of(' ', at)) != std::string::npos) {
        const size_t end = text.find(' ', at);
        words.push_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

TEST(TranscodeCommand, ArgumentsOfTheWorkedExample)
{
    CExternalProcess process("ffmpeg", "/");
    // Traced: the profile gives keyint 50, -b:v 800k, -s 640x360 and -r 25, and bufsize is 800 ×
    // 50 / 25 = 1600k. The input URL joins port 9700, "live" and "cam".
    ASSERT_TRUE(AddTranscodeArguments(process, 9700, "live", "cam", "live", "cam_low", {640, 360, 25, 800, 50},
                                      "veryfast"));
    std::vector<std::string> expected = Words("-analyzeduration 0 -probesize 1000 -nostats -loglevel 0 -hide_banner -i");
    // The URLs are pushed whole, so each must come back as one argument.
    expected.push_back("rtmp://localhost:9700/live/cam");
    for (const std::string& w :
         Words("-threads 1 -x264opts min-keyint=50:keyint=50:bframes=0:scenecut=0 -vcodec libx264 -preset veryfast "
               "-coder 0 -b:v 800k -maxrate 800k -bufsize 1600k -s 640x360 -sws_flags lanczos -r 25 -acodec copy -f flv"))
        expected.push_back(w);
    expected.push_back("rtmp://localhost:9700/live/cam_low");
    EXPECT_EQ(expected, Arguments(process));
}

// The buffer size is bit rate x key interval / frame rate, in 64 bits.
TEST(TranscodeCommand, BufferSize)
{
    struct Case {
        STranscodingProfile profile;
        const char* bufsize;
    };
    // At 7 frames, 1000 × 10 / 7 = 1428.57, which is cut to 1428. The product 2000000 × 3000 =
    // 6000000000 is past 32 bits. The trailing space keeps a longer number from matching by its
    // start.
    const Case cases[] = {
        {{640, 360, 30, 1000, 60}, "-bufsize 2000k "},
        {{640, 360, 7, 1000, 10}, "-bufsize 1428k "},
        {{1920, 1080, 1, 2000000, 3000}, "-bufsize 6000000000k "},
    };
    for (const Case& c : cases) {
        // One more than the maximum, for the NUL.
        char options[kTranscodeOptionsMax + 1];
        ASSERT_TRUE(FormTranscodeOptions(c.profile, "veryfast", options, sizeof(options))) << c.bufsize;
        EXPECT_NE(nullptr, strstr(options, c.bufsize)) << options;
    }
}

// A frame rate not above 0 and an option string past 255 characters are
// refused: no argument is added.
TEST(TranscodeCommand, RefusedProfiles)
{
    struct Case {
        const char* name;
        STranscodingProfile profile;
        std::string preset;
    };
    // A 200-character preset takes the option string past the maximum.
    const Case cases[] = {
        {"frame rate 0", {640, 360, 0, 800, 50}, "veryfast"},
        {"frame rate -25", {640, 360, -25, 800, 50}, "veryfast"},
        {"long preset", {640, 360, 25, 800, 50}, std::string(200, 'p')},
    };
    for (const Case& c : cases) {
        CExternalProcess process("ffmpeg", "/");
        EXPECT_FALSE(AddTranscodeArguments(process, 9700, "live", "cam", "live", "low", c.profile, c.preset.c_str()))
            << c.name;
        // A refusal adds no argument at all, not even part of the list.
        EXPECT_EQ(0u, process.GetArgumentCount()) << c.name;
    }
    // The longest preset that fits still passes, whole.
    char options[kTranscodeOptionsMax + 1];
    std::string preset = "p";
    // The preset grows one character at a time until the options are refused. That leaves the
    // longest accepted preset, whose options fill exactly kTranscodeOptionsMax characters.
    while (FormTranscodeOptions({640, 360, 25, 800, 50}, (preset + "p").c_str(), options, sizeof(options)))
        preset += "p";
    ASSERT_TRUE(FormTranscodeOptions({640, 360, 25, 800, 50}, preset.c_str(), options, sizeof(options)));
    EXPECT_EQ(kTranscodeOptionsMax, strlen(options));
    EXPECT_NE(nullptr, strstr(options, ("-preset " + preset + " ").c_str()));
}

// Whatever a name holds, each URL is one argument equal to its text, and the
// fixed words stay as they are.
TEST(TranscodeCommand, HostileNamesStayInsideTheirUrl)
{
    const char* names[] = {"cam -y /etc/x", "a\"b'c", "x;reboot", "$(touch y)", "a&b|c`d`", "tab\there", ""};
    for (const char* name : names) {
        CExternalProcess process("ffmpeg", "/");
        ASSERT_TRUE(AddTranscodeArguments(process, 1935, "live", name, "out app", name, {320, 240, 25, 300, 25},
                                          "veryfast"));
        const std::vector<std::string> args = Arguments(process);
        // 37 = 9 leading words, the input URL, 26 option words and the output URL. A name split
        // into words would change the count or move -i, -x264opts or flv from positions 8, 12 and
        // 35.
        ASSERT_EQ(37u, args.size()) << name;
        EXPECT_EQ("-i", args[8]);
        EXPECT_EQ(std::string("rtmp://localhost:1935/live/") + name, args[9]);
        EXPECT_EQ("-x264opts", args[12]);
        EXPECT_EQ("flv", args[35]);
        // The output app "out app" holds a space and still stays inside its URL.
        EXPECT_EQ(std::string("rtmp://localhost:1935/out app/") + name, args[36]);
    }
}

}  // namespace
