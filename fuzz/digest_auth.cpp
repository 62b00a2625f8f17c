// Digest authentication: the users file as read at start, and the
// Authorization header of a request. The input is the users file, a NUL byte,
// then the request text.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Library/RTSP/DigestAuth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int fd = memfd_create("digest_users", 0);
    static char path[64];
    if (fd < 0)
        return 0;
    if (path[0] == 0)
        snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);

    const uint8_t* split = static_cast<const uint8_t*>(memchr(data, 0, size));
    size_t fileSize = split != nullptr ? static_cast<size_t>(split - data) : size;
    std::string request = split != nullptr ? std::string(reinterpret_cast<const char*>(split + 1), size - fileSize - 1)
                                            : std::string();
    if (ftruncate(fd, 0) != 0 || (fileSize > 0 && pwrite(fd, data, fileSize, 0) != static_cast<ssize_t>(fileSize)))
        return 0;

    DigestAuthInit(path, "tavo");
    static const char kNonce[] = "0123456789abcdef0123456789abcdef";
    DigestAuthVerify(kNonce, request.c_str());
    char ha1[33];
    if (DigestAuthGetUser("user", "tavo", ha1) == 1 && strlen(ha1) > 32)
        abort();
    DigestAuthSetUser("user", "tavo", request.c_str());
    if (!DigestAuthIsEnabled())
        abort();
    DigestAuthVerify(kNonce, request.c_str());
    DigestAuthDeinit();
    return 0;
}
