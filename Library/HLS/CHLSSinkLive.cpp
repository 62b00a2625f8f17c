/*
 * Serves a live HLS stream over HTTP: incoming media chunks carry segments into a sliding window,
 * and requests for the playlist or for a numbered .ts segment are answered from that window. Only
 * one request is outstanding at a time. It is parked in m_held until the stream first runs, or in
 * m_playlist while the window is too short. Each write, and the first empty readDemux, retries the
 * parked request, and Notify drops both parked requests together with the window.
 */
#include "Library/HLS/CHLSSinkLive.h"

#include "Engine/Linux/Pal/Pal.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Library/HLS/CHlsMuxer.h"

namespace
{
const char* const kInvalidPath = "invalid path in URI or resource expired";

int64_t SystemClock()
{
    return static_cast<int64_t>(PalGetMonotonicMs());
}
} // namespace

CHLSSinkLive::CHLSSinkLive() : CHlsSinkBase(nullptr), m_targetMs(0), m_clock(SystemClock), m_playlist(nullptr)
{
}

CHLSSinkLive::~CHLSSinkLive()
{
    m_segments.Clear();
}

int64_t CHLSSinkLive::Now() const
{
    return m_clock();
}

CResult CHLSSinkLive::SetSettings(const SMediaContainerSettings& settings)
{
    m_settings = settings;
    // Holds the segment length target in milliseconds. The playlist's TARGETDURATION is this value
    // in whole seconds, so 6 s becomes 6000 and is written as 6.
    m_targetMs = settings.hlsLiveMaxSegmentLengthSec * 1000;
    return CResult();
}

CResult CHLSSinkLive::Notify(int32_t code)
{
    m_segments.Clear();
    DropPending();
    return CHlsSinkBase::Notify(code);
}

void CHLSSinkLive::DropPending()
{
    DropAnswer();
    m_held = nullptr;
    m_playlist = nullptr;
}

// One request at a time: a client that does not wait is not served.
bool CHLSSinkLive::IsBusy() const
{
    return HasAnswer() || m_held != nullptr || m_playlist != nullptr;
}

void CHLSSinkLive::TakeRequest(SHttpRequestContext* request)
{
    const uint32_t count = request->GetComponentCount();
    uint64_t number = 0;
    const EHlsRequestKind kind =
        count >= 3 && count <= 5 ? HlsRouteName(request->GetComponent(count - 1), false, number) : HLS_REQUEST_NONE;
    if (kind == HLS_REQUEST_NONE)
    {
        Refuse(request, 404, kInvalidPath);
        return;
    }
    if (!HoldFirstRequest(request))
        Execute(request);
}

void CHLSSinkLive::Execute(SHttpRequestContext* request)
{
    const uint32_t count = request->GetComponentCount();
    uint64_t number = 0;
    const EHlsRequestKind kind = HlsRouteName(request->GetComponent(count - 1), false, number);
    if (kind == HLS_REQUEST_PLAYLIST)
    {
        // A playlist requested before any segment exists is parked, and write answers it once the
        // window holds enough media.
        if (m_segments.GetCount() == 0)
            m_playlist = request;
        else
            AnswerPlaylist(request);
        return;
    }
    SHlsSegment* segment = m_segments.Find(number);
    if (segment == nullptr)
        Refuse(request, 404, kInvalidPath);
    else
        AnswerSegment(request, segment);
}

void CHLSSinkLive::WritePlaylist(CContentWriter& w, const SHlsSegmentNode* oldest, const SHttpRequestContext* request)
{
    w.WriteString("#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:");
    w.WriteUInt32(m_targetMs / 1000);
    w.WriteString("\r\n#EXT-X-MEDIA-SEQUENCE:");
    // The media sequence number is the number of the oldest segment still in the window.
    w.WriteUInt32(oldest->segment->number);
    w.WriteString("\r\n#EXT-X-DISCONTINUITY-SEQUENCE:");
    w.WriteUInt32(m_segments.GetDiscontinuitySequence());
    w.WriteEndOfLine();
    for (const SHlsSegmentNode* n = oldest; n != nullptr; n = n->newer)
    {
        if (n->discontinuity)
            w.WriteString("#EXT-X-DISCONTINUITY\r\n");
        // Writes the duration as seconds and three-digit milliseconds, so 6033 ms appears as
        // 6.033.
        w.WriteFormatted("#EXTINF:%u.%.3u,\r\n", n->durationMs / 1000, n->durationMs % 1000);
        WriteSegmentPrefix(w, false);
        w.WriteUInt32(n->segment->number);
        w.WriteString(".ts");
        WriteQuery(w, request);
        w.WriteEndOfLine();
    }
}

void CHLSSinkLive::AnswerPlaylist(SHttpRequestContext* request)
{
    const SHlsSegmentNode* oldest = m_segments.List();
    if (oldest == nullptr)
    {
        m_playlist = request;
        return;
    }
    AnswerText(request, "application/x-mpegURL",
               [&](CContentWriter& w) { WritePlaylist(w, oldest, request); });
}

CResult CHLSSinkLive::readDemux(CBuffer data)
{
    if (data.m_size == 0)
    {
        // The stream object's first run: the request that open held.
        if (m_held != nullptr)
        {
            SHttpRequestContext* held = m_held;
            m_held = nullptr;
            Execute(held);
        }
        return CResult();
    }
    TakeBytes(data.m_cursor, data.m_size);
    return CResult();
}

CResult CHLSSinkLive::write(SMediaChunk& chunk)
{
    if (chunk.m_kind != MEDIA_CHUNK_FLUSH)
    {
        SHlsSegment* segment = HlsSegmentOfChunk(chunk);
        // If adding the segment fails while a playlist request waits, that request is given up and
        // the sink reports 500.
        if (segment != nullptr && !m_segments.AddSegment(segment, m_targetMs, Now()) && m_playlist != nullptr)
        {
            m_playlist = nullptr;
            SetError(500, kInternalError);
        }
    }
    // The chunk's buffer is released whatever its kind, including flush chunks.
    chunk.m_buffer.Release();
    if (m_held != nullptr)
    {
        SHttpRequestContext* held = m_held;
        m_held = nullptr;
        Execute(held);
    }
    // A parked playlist is answered only once the window spans three target durations, for example
    // 18 s for a 6 s target.
    if (m_playlist != nullptr && m_segments.WindowDurationMs() >= uint64_t(m_targetMs) * 3)
    {
        SHttpRequestContext* request = m_playlist;
        m_playlist = nullptr;
        AnswerPlaylist(request);
    }
    return HandOut();
}
