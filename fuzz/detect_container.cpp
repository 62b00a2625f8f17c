// Container detection on the first bytes of a connection, on HTTP ports and
// other ports alike: any bytes give an id that detection may answer.
#include "Library/MediaContainer/CMediaContainer.h"
#include "Library/MediaContainer/ContainerDetection.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{
const char* MatchMp4(const char* name)
{
    const char* dot = strrchr(name, '.');
    return (dot != nullptr && strncmp(dot, ".mp4", 4) == 0) ? dot : nullptr;
}

void Check(uint32_t id)
{
    // Only these ids come out of detection.
    if (id != 0 && id != 3 && id != 5 && id != 8 && id != 9 && id != 10 && id != 12)
        abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint32_t len = static_cast<uint32_t>(size);
    Check(DetectContainerTypeInBytes(data, len, true, MatchMp4));
    Check(DetectContainerTypeInBytes(data, len, false, MatchMp4));
    Check(DetectContainerTypeInBytes(data, len, true, nullptr));

    CBuffer buffer;
    buffer.m_data = buffer.m_cursor = const_cast<uint8_t*>(data);
    buffer.m_size = len;
    Check(DetectContainerType(buffer, true));
    Check(DetectContainerType(buffer, false));
    return 0;
}
