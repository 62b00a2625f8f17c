// Bytes of an RTSP connection in reads of varying size through the server
// container: framing, the methods, the digest check, the publishing
// handshake and then the RTP receiver. Input: byte 0 gives the read size
// (bits 0-6, times 8, plus 1) and whether the stream is attached when a
// DESCRIBE waits (bit 7); the rest is what the peer sends.
#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"
#include "Library/RTSP/CRTSP.h"
#include "rtsp_fuzz_common.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

rtspfuzz::Storage g_storage;

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 300000)
        return 0;
    SetMediaChunkAllocator(&g_storage);
    const uint32_t step = (data[0] & 0x7F) * 8u + 1;
    const bool attach = (data[0] & 0x80) != 0;
    CBasicAllocator* allocator = CBasicAllocator::Create(nullptr);
    CMediaContentInfoSource* stream = rtspfuzz::Stream(true);
    CRTSP* rtsp = TrackedConstruct<CRTSP>(TAVO_HERE, static_cast<uint32_t>(CONTAINER_RTSP_SERVER));
    rtsp->SetAllocators(allocator, allocator);
    const SMediaContainerSettings settings = rtspfuzz::PlayerSettings();

    bool settingsGiven = false;
    bool open = false;
    bool failed = false;
    size_t at = 1;
    while (at < size && !failed)
    {
        const size_t n = size - at < step ? size - at : step;
        CBuffer in;
        in.InitArray(const_cast<uint8_t*>(data + at), static_cast<uint32_t>(n));
        at += n;
        for (int call = 0; call < 64; ++call)
        {
            CResult r = open ? rtsp->readDemux(in) : rtsp->open(in);
            in = CBuffer();
            if (!settingsGiven && rtsp->GetSession() != nullptr)
            {
                settingsGiven = true;
                rtsp->SetSettings(settings);
            }
            const int32_t code = r.m_code;
            r.m_buffer.Release();  // answers, chunks and events alike
            if (code == 1)
            {
                failed = true;
                break;
            }
            if (!open && code == 0)
                open = true;
            if (code == 3 && attach && rtsp->GetSession() != nullptr && rtsp->GetSession()->m_describePending)
                rtsp->SetContentInfo(stream);
            if (code != 3)
                break;
        }
    }
    CResult closing = rtsp->ReportError(2);
    closing.m_buffer.Release();
    TrackedDestroy(rtsp, TAVO_HERE);
    stream->Release();
    allocator->Release();
    return 0;
}
