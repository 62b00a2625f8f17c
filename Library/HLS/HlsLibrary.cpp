/*
 * Registers the two HLS sink container kinds and their shared muxer creator, and builds the
 * matching sink object for a container id.
 */
#include "Library/HLS/HlsLibrary.h"
#include "Library/MediaContainer/ContainerKinds.h"

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/HLS/CHLSSinkLive.h"
#include "Library/HLS/CHLSSinkVod.h"
#include "Library/HLS/CHlsMuxer.h"

namespace {

using S = EStreamObject;

// clang-format off
//  id                        name              stream object    live   vod    records pushes muxOutPre muxTakesPre keepsNewest
constexpr SContainerKind kKinds[] = {
    {CONTAINER_HLS_SINK_LIVE,  "HLS live sink",  S::kHttpSink,    true,  false, false,  false, false,    true,       false},
    {CONTAINER_HLS_SINK_VOD,   "HLS VOD sink",   S::kHttpSink,    false, true,  false,  false, true,     true,       false},
};
// clang-format on

}  // namespace

void HlsLibraryInit()
{
    // Both ids use the same muxer creator; the kind table is what tells them apart.
    SetMuxerCreator(CONTAINER_HLS_SINK_LIVE, CreateHlsMuxer);
    SetMuxerCreator(CONTAINER_HLS_SINK_VOD, CreateHlsMuxer);
    for (const SContainerKind& kind : kKinds)
        RegisterContainerKind(kind);
}

CMediaContainer* HlsSinkContainerCreator(uint32_t id)
{
    // Each id maps to its own sink class; any other id gives null.
    if (id == CONTAINER_HLS_SINK_LIVE)
        return TrackedConstruct<CHLSSinkLive>(TAVO_HERE);
    if (id == CONTAINER_HLS_SINK_VOD)
        return TrackedConstruct<CHLSSinkVod>(TAVO_HERE);
    return nullptr;
}
