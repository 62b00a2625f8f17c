/*
 * Reads push targets from the environment and hands them to the server's weak push exports,
 * logging each attempt through the caller's log function. HostPushOnPublish scans the
 * space-separated TAVO_HOST_PUSH list and calls pushStreamByName once for every entry that starts
 * with "application/stream=". HostPushFileOnStart splits TAVO_HOST_PUSH_FILE at its first space
 * into a file and a URL for pushFile.
 */
#include "programs/libctavo/HostPush.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
int pushStreamByName(const char* application, const char* stream, const char* url, int32_t* outFd)
    __attribute__((weak));
int pushFile(const char* path, const char* url, int32_t* outFd) __attribute__((weak));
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
        // A zero length can only mean that nothing but whitespace is left, so the list has ended.
        if (length == 0)
            break;
        const std::string entry(p, length);
        p += length;
        // A bare "live/cam=" has no URL and is skipped. Repeated matching entries are each pushed.
        if (entry.compare(0, name.size(), name) != 0 || entry.size() == name.size())
            continue;
        const std::string url = entry.substr(name.size());
        if (pushStreamByName == nullptr) {
            log("pushStreamByName missing: %s/%s not pushed to %s", application, stream, url.c_str());
            continue;
        }
        // Starts at -1 so the log shows -1 when the export leaves it unset.
        int32_t fd = -1;
        const int result = pushStreamByName(application, stream, url.c_str(), &fd);
        log("pushStreamByName app:%s stream:%s url:%s -> %d fd:%d", application, stream, url.c_str(), result, (int)fd);
    }
}

void HostPushFileOnStart(HostLogFunction log)
{
    const char* given = getenv("TAVO_HOST_PUSH_FILE");
    if (given == nullptr)
        return;
    const std::string entry(given);
    const size_t blank = entry.find(' ');
    const size_t target = blank != std::string::npos ? entry.find_first_not_of(' ', blank) : std::string::npos;
    if (blank == 0 || target == std::string::npos || pushFile == nullptr) {
        log("pushFile: TAVO_HOST_PUSH_FILE must be \"file url\" (export present: %d)", pushFile != nullptr ? 1 : 0);
        return;
    }
    const std::string file = entry.substr(0, blank);
    const std::string url = entry.substr(target);
    int32_t fd = -1;
    const int result = pushFile(file.c_str(), url.c_str(), &fd);
    log("pushFile file:%s url:%s -> %d fd:%d", file.c_str(), url.c_str(), result, (int)fd);
}
