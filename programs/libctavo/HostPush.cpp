#include "programs/libctavo/HostPush.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
int pushStreamByName(const char* application, const char* stream, const char* url, int32_t* outFd)
    __attribute__((weak));
}

void HostPushOnPublish(const char* application, const char* stream, HostLogFunction log)
{
    const char* list = getenv("TAVO_HOST_PUSH");
    if (list == nullptr || application == nullptr || stream == nullptr)
        return;
    const std::string name = std::string(application) + "/" + stream + "=";
    for (const char* p = list; *p != 0;) {
        p += strspn(p, " \t\n");
        const size_t length = strcspn(p, " \t\n");
        if (length == 0)
            break;
        const std::string entry(p, length);
        p += length;
        if (entry.compare(0, name.size(), name) != 0 || entry.size() == name.size())
            continue;
        const std::string url = entry.substr(name.size());
        if (pushStreamByName == nullptr) {
            log("pushStreamByName missing: %s/%s not pushed to %s", application, stream, url.c_str());
            continue;
        }
        int32_t fd = -1;
        const int result = pushStreamByName(application, stream, url.c_str(), &fd);
        log("pushStreamByName app:%s stream:%s url:%s -> %d fd:%d", application, stream, url.c_str(), result, (int)fd);
    }
}
