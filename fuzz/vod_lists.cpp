// The input as a whole MP4/MOV file opened by the reader; the HLS VOD list of
// every track is built with several segment lengths. Every entry must last
// more than 0 ms and begin at or after the end of the one before it, and
// nothing may stay allocated once the reader is closed. Seeds: ffmpeg's
// files of the reader's corpus, and writer_h264_uneven_keys.mp4 from our own
// writer (3 s of H.264 at 25 fps with key frames at 0, 1000 and 2600 ms, the
// fixture of the HLS list's tests).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaReaderInterfaceObject.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"
#include "Library/HLS/HlsVodList.h"
#include "Library/MediaContainer/MediaContainerTypes.h"
#include "FuzzTempFile.h"

using namespace MMF;

namespace
{
void Check(bool condition)
{
    if (!condition) abort();
}

const std::string& InputPath()
{
    return FuzzInputPath("vod_lists_fuzz", ".mp4");
}

void CheckHlsList(const SHlsVodList& list)
{
    uint64_t end = 0;
    for (uint32_t i = 0; i < list.GetCount(); ++i)
    {
        const SHlsVodListEntry* entry = list.GetEntry(i);
        Check(entry != nullptr);
        Check(entry->duration > 0);
        Check(i == 0 || entry->start >= end);
        end = entry->start + entry->duration;
    }
    Check(list.GetEntry(list.GetCount()) == nullptr);
}

void BuildLists(CBaseMediaReaderInterfaceObject& reader)
{
    const uint32_t tracks = reader.GetReader()->GetTrackCount();
    for (uint32_t t = 0; t < tracks && t < 16; ++t)
    {
        STrackReadingParams params{1000, 0xFFFFFFFFu, 0, nullptr, nullptr, nullptr};
        if (reader.SetTrackReadingParams(t, &params) != 0) continue;
        for (uint32_t seconds : {1u, 2u, 10u})
        {
            SMediaContainerSettings settings{};
            settings.hlsVodMaxSegmentLengthSec = seconds;
            SHlsVodList* list = GenerateHlsVodList(reader, t, settings);
            if (list == nullptr) continue;
            CheckHlsList(*list);
            FreeHlsVodList(list);
        }
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20)) return 0;
    static bool started = MMFApiInitialize() == 0;
    Check(started);
    FILE* f = fopen(InputPath().c_str(), "wb");
    Check(f != nullptr);
    Check(size == 0 || fwrite(data, 1, size, f) == size);
    fclose(f);

    const uint32_t before = MMFGetLiveBlockCount();
    {
        CBasicStreamsInfo streams;
        Check(streams.Reset());
        CBaseMediaReaderInterfaceObject reader;
        if (reader.Open(InputPath().c_str(), 2, 1, &streams, nullptr) == 0) BuildLists(reader);
    }
    Check(MMFApiGetSharedFileCache()->GetEntryCount() == 0);
    Check(MMFGetLiveBlockCount() == before);
    unlink(InputPath().c_str());
    return 0;
}
