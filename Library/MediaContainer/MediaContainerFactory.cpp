/*
 * Holds the process-wide tables the container libraries fill: container and muxer creators per id,
 * the MP4 extension test and a detection hook. Each sits in an atomic slot, so libraries install
 * them at start-up and any thread reads them. Creation looks up the id's creator and answers null
 * when none is installed. DetectContainerType combines the byte detection with the installed
 * extension test and, for an unknown answer, the hook.
 */
#include "Library/MediaContainer/CMediaContainer.h"
#include "Library/MediaContainer/ContainerDetection.h"
#include "Library/MediaContainer/ContainerKinds.h"
#include "Library/Util/MediaLog.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"

#include "Engine/Linux/Pal/Pal.h"

#include <atomic>

namespace {
// Installed by the libraries that own the containers and muxers:
// 1 CMP4Source, 2 CMP4Sink, 3 and 4 CRTMP, 5 CMJPEGSink, 6 CV4L2,
// 9 CDASHSinkLive, 10 CDASHSinkVod, 11 CRTP, 12 and 13 CRTSP; muxers 5, 7 to 13.
// HLS (7 and 8) has no container.
std::atomic<MediaContainerCreator> g_containerCreators[kMaxMediaContainerId + 1];
std::atomic<MuxerCreator> g_muxerCreators[kMaxMediaContainerId + 1];
std::atomic<Mp4ExtensionTest> g_mp4ExtensionTest(nullptr);
std::atomic<ContainerDetectionHook> g_detectionHook(nullptr);

const char* NoMp4ExtensionTest(const char* name)
{
    // Returning null makes a manifest request fall back to DASH live in the byte detection.
    MediaLogPrint("No MP4 extension test installed: \"%s\" is not taken for an MP4 file", name);
    return nullptr;
}
}

void SetMp4ExtensionTest(Mp4ExtensionTest test)
{
    g_mp4ExtensionTest.store(test, std::memory_order_release);
}

void SetContainerDetectionHook(ContainerDetectionHook hook)
{
    g_detectionHook.store(hook, std::memory_order_release);
}

bool SetMediaContainerCreator(uint32_t id, MediaContainerCreator creator)
{
    // Id 0 can be stored here, but CreateMediaContainer and HasMediaContainerCreator never use
    // slot 0.
    if (id > kMaxMediaContainerId)
        return false;
    g_containerCreators[id].store(creator, std::memory_order_release);
    return true;
}

bool HasMediaContainerCreator(uint32_t id)
{
    return id != CONTAINER_UNKNOWN && id <= kMaxMediaContainerId &&
           g_containerCreators[id].load(std::memory_order_acquire) != nullptr;
}

bool SetMuxerCreator(uint32_t id, MuxerCreator creator)
{
    if (id > kMaxMediaContainerId)
        return false;
    g_muxerCreators[id].store(creator, std::memory_order_release);
    return true;
}

CMediaContainer* CreateMediaContainer(uint32_t id)
{
    if (id == CONTAINER_UNKNOWN || id > kMaxMediaContainerId)
        return nullptr;
    const MediaContainerCreator creator = g_containerCreators[id].load(std::memory_order_acquire);
    return creator != nullptr ? creator(id) : nullptr;
}

void DeleteMediaContainer(CMediaContainer* container)
{
    TrackedDestroy(container, TAVO_HERE);
}

uint32_t DetectContainerType(CBuffer firstBytes, bool httpPort)
{
    const Mp4ExtensionTest test = g_mp4ExtensionTest.load(std::memory_order_acquire);
    // Substituting NoMp4ExtensionTest means the byte detection always receives a test, and each
    // name tested without an installed one is logged.
    const uint32_t id = DetectContainerTypeInBytes(firstBytes.m_cursor, firstBytes.m_size, httpPort,
                                                   test != nullptr ? test : NoMp4ExtensionTest);
    const ContainerDetectionHook hook = g_detectionHook.load(std::memory_order_acquire);
    // The hook only sees connections the built-in rules left at 0; it cannot override a recognised
    // id.
    if (id != CONTAINER_UNKNOWN || hook == nullptr)
        return id;
    return hook(firstBytes.m_cursor, firstBytes.m_size, httpPort);
}

uint32_t IsMuxerTypeSupported(uint32_t id)
{
    // The numeric EMuxerSharing: 0 none, 1 a muxer per sink, 2 shared; e.g. id 12 answers 2.
    return static_cast<uint32_t>(MuxerSharingOf(id));
}

IMuxer* CreateMuxer(uint32_t id, CStreamInfo& info, CBasicAllocator& allocator, SMuxerParams& params)
{
    if (id > kMaxMediaContainerId)
        return nullptr;
    const MuxerCreator creator = g_muxerCreators[id].load(std::memory_order_acquire);
    return creator != nullptr ? creator(id, info, allocator, params) : nullptr;
}

int32_t IMuxer::Release()
{
    const int32_t count = PalAtomicDecrement(&m_refCount);
    // The muxer deletes itself when the decrement leaves no reference; the count is returned
    // either way.
    if (count == 0)
        TrackedDestroy(this, TAVO_HERE);
    return count;
}

int32_t MuxerRelease(IMuxer* muxer)
{
    return muxer ? muxer->Release() : 0;
}
