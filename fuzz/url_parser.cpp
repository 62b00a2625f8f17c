// URL parser and the on-demand media name builder.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Engine/API/CUrlApi.h"
#include "Engine/API/StreamConfigs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int server;
    if (size > 0 && (data[0] & 1)) {
        SetIPv6Enabled();
        SettingsSetGlobal(reinterpret_cast<CServer*>(&server));
    }
    // Copying into a std::string adds a terminating NUL, so c_str() is bounded even though the
    // fuzz data is not, and any zero byte ends the URL text early.
    std::string text(reinterpret_cast<const char*>(data), size);
    CUrlApi url(text.c_str());
    if (url.ParseResult == 3) {
        if (url.Port > 65535)
            abort();
        // No parameter name from a successful parse may be longer than the input.
        for (int32_t i = 0; i < url.ParameterNum; i++) {
            if (url.parameters[i].name != nullptr && strlen(url.parameters[i].name) > size)
                abort();
        }
    }

    // Name and prefix split at the first NUL (or the middle).
    size_t split = text.find('\0');
    // Without a NUL the middle byte is dropped: "abcdefgh" gives split 4, name "abcd" and prefix
    // "fgh".
    if (split == std::string::npos)
        split = size / 2;
    std::string name = text.substr(0, split);
    std::string prefix = split < size ? text.substr(split + 1) : std::string();
    char out[96];
    // A zero return must leave a string that fits in out with its terminator.
    if (MakeMp4Path(out, sizeof(out), name.c_str(), prefix.c_str()) == 0 && strlen(out) >= sizeof(out))
        abort();
    char big[1024];
    // The swapped arguments go into a larger buffer, and the result is not checked.
    MakeMp4Path(big, sizeof(big), prefix.c_str(), name.c_str());
    std::string strip = text;
    StripQuery(&strip[0]);
    return 0;
}
