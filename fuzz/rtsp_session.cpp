// Request sequences of one RTSP player connection against the server
// container, with a fake opener of the RTP sinks that its PLAY over UDP
// asks for. The sinks complete their opening out of order, as the openers
// of the server do; each lives only as long as its session: a TEARDOWN, a
// new PLAY or the end of the connection ends it, and one still opening is
// closed when its open completes. At the end every sink opened is closed,
// and the container's last word on a closing connection is never a 200.
//
// Input: byte 0 gives the read size (bits 0-6, times 8, plus 1); after each
// read, byte values of the input also pick which opening sink completes.
#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/MediaContainer/CMediaContainer.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"
#include "Library/RTSP/CRTSP.h"
#include "rtsp_fuzz_common.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

rtspfuzz::Storage g_storage;

// One RTP sink as the server opens it: opening, then started; the session's
// end closes it, at once when started, else when its open completes.
struct FakeSink
{
    bool started = false;
    bool sessionEnded = false;
    bool closed = false;

    void EndWithSession()
    {
        sessionEnded = true;
        if (started)
            closed = true;
    }
    void CompleteOpen()
    {
        if (closed || started)
            return;
        if (sessionEnded)
            closed = true;  // never starts
        else
            started = true;
    }
};

struct Session
{
    std::vector<FakeSink> sinks;
    int current = -1;  // the sink of the session's last PLAY

    void Stop()
    {
        if (current >= 0)
            sinks[current].EndWithSession();
        current = -1;
    }
    void Start()
    {
        Stop();
        sinks.emplace_back();
        current = static_cast<int>(sinks.size()) - 1;
    }
    // Completes the open of one of the sinks still opening, picked by pick.
    void CompleteOne(uint8_t pick)
    {
        std::vector<size_t> opening;
        for (size_t i = 0; i < sinks.size(); i++)
            if (!sinks[i].started && !sinks[i].closed)
                opening.push_back(i);
        if (!opening.empty())
            sinks[opening[pick % opening.size()]].CompleteOpen();
    }
};

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 200000)
        return 0;
    SetMediaChunkAllocator(&g_storage);
    const uint32_t step = (data[0] & 0x7F) * 8u + 1;
    CBasicAllocator* allocator = CBasicAllocator::Create(nullptr);
    CMediaContentInfoSource* stream = rtspfuzz::Stream(false);
    CRTSP* rtsp = TrackedConstruct<CRTSP>(TAVO_HERE, static_cast<uint32_t>(CONTAINER_RTSP_SERVER));
    rtsp->SetAllocators(allocator, allocator);
    const SMediaContainerSettings settings = rtspfuzz::PlayerSettings();

    Session session;
    bool settingsGiven = false;
    bool refused = false;
    size_t at = 1;
    while (at < size && !refused)
    {
        const size_t n = size - at < step ? size - at : step;
        CBuffer in;
        in.InitArray(const_cast<uint8_t*>(data + at), static_cast<uint32_t>(n));
        at += n;
        for (int call = 0; call < 64; ++call)
        {
            CResult r = rtsp->open(in);
            in = CBuffer();
            if (!settingsGiven && rtsp->GetSession() != nullptr)
            {
                settingsGiven = true;
                rtsp->SetSettings(settings);
            }
            const int32_t code = r.m_code;
            if (code == static_cast<int32_t>(EResult::kCommand))
            {
                SContainerEvent* command = ContainerCommandResultTake(r);
                if (command != nullptr && command->kind == KindWord(EContainerCommand::kRtpOverUdp))
                    session.Start();
                else if (command != nullptr && command->kind == KindWord(EContainerCommand::kRtpRelease))
                    session.Stop();
                ContainerEventFree(command);
            }
            r.m_buffer.Release();
            // An interleaved PLAY opens the connection for sending: the
            // dialogue ends here as the server hands it over.
            if (code == 1 || code == 0)
            {
                refused = code == 1;
                break;
            }
            if (code == 3 && rtsp->GetSession() != nullptr && rtsp->GetSession()->m_describePending)
                rtsp->SetContentInfo(stream);
            if (code != 3 && code != 4 && code != static_cast<int32_t>(EResult::kCommand))
                break;
        }
        session.CompleteOne(data[at - 1]);
    }
    // The connection ends: its sink with it; the rest complete later.
    CResult last = rtsp->ReportError(19);
    if (last.m_buffer.m_cursor != nullptr && last.m_buffer.m_size >= 12 &&
        memcmp(last.m_buffer.m_cursor, "RTSP/1.0 200", 12) == 0)
        abort();  // a closing connection accepts nothing
    last.m_buffer.Release();
    session.Stop();
    for (size_t i = 0; i < session.sinks.size(); i++)
        session.CompleteOne(static_cast<uint8_t>(i));
    for (const FakeSink& sink : session.sinks)
        if (!sink.closed)
            abort();  // a sender outlived its session
    TrackedDestroy(rtsp, TAVO_HERE);
    stream->Release();
    allocator->Release();
    return 0;
}
