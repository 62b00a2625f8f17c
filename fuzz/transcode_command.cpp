// Names and a profile from bytes into the external transcoder's command
// line: each URL must be one argument equal to its text, the fixed words
// unchanged, and a refused profile must add nothing. Input: 20 bytes of
// profile (five 32-bit little-endian words), then the preset and the four
// names separated by zero bytes.
#include "Engine/Linux/FileIO/CExternalProcess.h"
#include "Engine/Transcoder/TranscodeCommand.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int32_t Word(const uint8_t* p)
{
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

void Check(bool condition)
{
    if (!condition)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 20 || size > 4096)
        return 0;
    STranscodingProfile profile = {Word(data), Word(data + 4), Word(data + 8), Word(data + 12), Word(data + 16)};
    std::vector<std::string> texts;
    std::string current;
    for (size_t i = 20; i < size; i++) {
        if (data[i] == 0) {
            texts.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    texts.push_back(current);
    while (texts.size() < 5)
        texts.push_back("x");
    const std::string& preset = texts[0];

    CExternalProcess process("ffmpeg", "/");
    const bool added = AddTranscodeArguments(process, 1935, texts[1].c_str(), texts[2].c_str(), texts[3].c_str(),
                                             texts[4].c_str(), profile, preset.c_str());
    char options[kTranscodeOptionsMax + 1];
    const bool formed = FormTranscodeOptions(profile, preset.c_str(), options, sizeof(options));
    Check(added == formed);
    if (!added) {
        Check(process.GetArgumentCount() == 0);
        Check(options[0] == 0);
        return 0;
    }
    Check(profile.frameRate > 0 && strlen(options) <= kTranscodeOptionsMax);
    // The fixed words, the input URL, the option words, the output URL.
    static const char* const kFixed[] = {"-analyzeduration", "0", "-probesize", "1000", "-nostats",
                                         "-loglevel",        "0", "-hide_banner", "-i"};
    const size_t fixed = sizeof(kFixed) / sizeof(kFixed[0]);
    const size_t count = process.GetArgumentCount();
    Check(count >= fixed + 3);
    for (size_t i = 0; i < fixed; i++)
        Check(strcmp(process.GetArgument(i), kFixed[i]) == 0);
    Check(std::string(process.GetArgument(fixed)) == "rtmp://localhost:1935/" + texts[1] + "/" + texts[2]);
    Check(std::string(process.GetArgument(count - 1)) == "rtmp://localhost:1935/" + texts[3] + "/" + texts[4]);
    Check(strcmp(process.GetArgument(fixed + 1), "-threads") == 0);
    Check(strcmp(process.GetArgument(count - 2), "flv") == 0);
    return 0;
}
