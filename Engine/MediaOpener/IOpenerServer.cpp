/*
 * Tells whether a URL is secure by its scheme, requiring at least ten characters.
 */
#include "Engine/MediaOpener/IOpenerServer.h"

#include <cstring>

bool IOpenerServer::IsSecureUrl(const char* url)
{
    if (url == nullptr || strlen(url) < 10)
        return false;
    return strncmp(url, "rtmps:", 6) == 0 || strncmp(url, "https:", 6) == 0 || strncmp(url, "rtsps:", 6) == 0;
}
