/*
 * Classifies a new connection from its first bytes without consuming them. A first byte 3 means
 * RTMP. On an HTTP port a "GE" or "OP" start is settled by the request path; elsewhere a "G" start
 * is settled by the MJPEG test, and anything else goes to the RTSP method test. Each branch's
 * answer is final, so an HTTP request that matches nothing answers 0 instead of reaching the RTSP
 * test.
 */
#include "Library/MediaContainer/ContainerDetection.h"
#include "Library/MediaContainer/MediaContainerTypes.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <new>

namespace
{
// A zero-terminated lower-case copy of the request. An embedded zero byte ends
// the text early, as it would for any C string search.
std::unique_ptr<char[]> LowerCaseCopy(const uint8_t* data, uint32_t len)
{
    // nothrow: a failed allocation yields null, which each caller turns into the answer 0.
    std::unique_ptr<char[]> text(new (std::nothrow) char[static_cast<size_t>(len) + 1]);
    if (!text)
        return text;
    for (uint32_t i = 0; i < len; ++i)
        text[i] = static_cast<char>(tolower(data[i]));
    text[len] = '\0';
    return text;
}

uint32_t DetectMjpeg(const uint8_t* data, uint32_t len)
{
    // Only "GE" passes, since the caller has already checked 'G' and len >= 4; e.g. "GET
    // /cam/mjpeg?fps=5" matches "/mjpeg?".
    if (data[1] != 'E')
        return 0;
    std::unique_ptr<char[]> text = LowerCaseCopy(data, len);
    if (!text)
        return 0;
    if (strstr(text.get(), "/mjpeg ") != nullptr || strstr(text.get(), "/mjpeg?") != nullptr)
        return CONTAINER_MJPEG_SINK;
    return 0;
}

uint32_t DetectHttp(const uint8_t* data, uint32_t len, Mp4ExtensionTest extensionTest)
{
    std::unique_ptr<char[]> text = LowerCaseCopy(data, len);
    if (!text)
        return 0;
    // The request target is what precedes " http/"; cutting there keeps later header lines out of
    // the matches below.
    char* protocol = strstr(text.get(), " http/");
    if (protocol == nullptr)
        return 0;
    *protocol = '\0';
    char* target = text.get();

    if (char* mpd = strstr(target, ".mpd"))
    {
        if (strstr(target, "manifest.mpd") == nullptr)
            return CONTAINER_DASH_SINK_LIVE;
        *mpd = '\0';
        // For "get /vod/a.mp4/manifest.mpd" cut at ".mpd", the last slash precedes "manifest", so
        // the test gets "get /vod/a.mp4"; a manifest right under the root ("get /manifest") has a
        // space before its slash and is live.
        char* slash = strrchr(target, '/');
        if (slash == nullptr || slash == target || slash[-1] == ' ')
            return CONTAINER_DASH_SINK_LIVE;
        *slash = '\0';
        if (extensionTest != nullptr && extensionTest(target) != nullptr)
            return CONTAINER_DASH_SINK_VOD;
        return CONTAINER_DASH_SINK_LIVE;
    }
    if (strstr(target, "_dv.mp4") != nullptr)
        return CONTAINER_DASH_SINK_VOD;
    if (strstr(target, "_hv.ts") != nullptr)
        return CONTAINER_HLS_SINK_VOD;
    return 0;
}

uint32_t DetectRtsp(const uint8_t* data, uint32_t len)
{
    if (data == nullptr || len < 8)
        return 0;
    static const char* const kMethods[] = {"ANN", "DES", "OPT", "TEA"};
    for (const char* method : kMethods)
    {
        if (memcmp(data, method, 3) == 0)
            return CONTAINER_RTSP_SERVER;
    }
    return 0;
}
} // namespace

uint32_t DetectContainerTypeInBytes(const uint8_t* data, uint32_t len, bool httpPort,
                                    Mp4ExtensionTest extensionTest)
{
    if (data == nullptr)
        return 0;
    if (len >= 1 && data[0] == 3)
        return CONTAINER_RTMP_SERVER;
    if (len >= 4)
    {
        if (httpPort)
        {
            if ((data[0] == 'G' && data[1] == 'E') || (data[0] == 'O' && data[1] == 'P'))
                return DetectHttp(data, len, extensionTest);
        }
        else if (data[0] == 'G')
        {
            return DetectMjpeg(data, len);
        }
    }
    return DetectRtsp(data, len);
}
