/*
 * Serves one MP4 file over HLS on demand. TakeRequest routes each request by the last component of
 * its path and refuses unknown names or out-of-range segment numbers with 404; the first request
 * may be held and run later, and any other runs at once through Execute. A playlist is answered
 * straight from the VOD list. A segment request becomes a forward control event that readDemux
 * hands out once through TakeEvent. write then keeps the first segment chunk that arrives while
 * m_current marks a segment as awaited, and moves it to m_answerSegment for HandOut; DropPending
 * clears all of this state.
 */
#include "Library/HLS/CHLSSinkVod.h"

#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/HLS/CHlsMuxer.h"
#include "Library/HLS/HlsVodList.h"
#include "Library/MediaContentInfo/CStreamInfo.h"

namespace
{
const char* const kUnknownPath = "unknown path in URI or resource expired";
const char* const kWrongSegment = "wrong request for media segment";
} // namespace

CHLSSinkVod::CHLSSinkVod()
    : CHlsSinkBase("Hls Sink vod internal error: readDemux called before writing previous request response"),
      m_list(nullptr), m_heldNumber(0), m_heldKind(HLS_REQUEST_NONE), m_current(HLS_REQUEST_NONE),
      m_event(nullptr), m_segment(nullptr)
{
}

CHLSSinkVod::~CHLSSinkVod()
{
    // Notify(0) releases any held answer, segment and event and forgets the list before the base
    // class tears down.
    Notify(0);
}

CResult CHLSSinkVod::SetContentInfo(CStreamInfo* info)
{
    CResult result = CHlsSinkBase::SetContentInfo(info);
    if (result.Code() != EResult::kOk)
        return result;
    // The list is borrowed from the stream info: Notify only clears the pointer and nothing here
    // frees it.
    m_list = m_info->GetHlsVodList();
    if (m_list == nullptr)
    {
        // Without a VOD list no playlist or segment can be served, so the sink is marked failed
        // and kFailed is returned.
        m_failed = true;
        result.InitCode(EResult::kFailed);
    }
    return result;
}

CResult CHLSSinkVod::Notify(int32_t code)
{
    DropPending();
    m_list = nullptr;
    return CHlsSinkBase::Notify(code);
}

void CHLSSinkVod::DropPending()
{
    DropAnswer();
    HlsSegmentRelease(m_segment);
    m_segment = nullptr;
    ContainerEventFree(m_event);
    m_event = nullptr;
    m_current = HLS_REQUEST_NONE;
    m_held = nullptr;
}

bool CHLSSinkVod::IsBusy() const
{
    // Busy while an answer still has bytes, a segment is awaited, or a first request is held.
    return m_answer.m_size != 0 || m_current != HLS_REQUEST_NONE || m_held != nullptr;
}

void CHLSSinkVod::TakeRequest(SHttpRequestContext* request)
{
    // Only paths of 3 to 5 components are routed, by their last component; HlsRouteName also
    // yields the segment number.
    const uint32_t count = request->GetComponentCount();
    uint64_t number = 0;
    const EHlsRequestKind kind =
        count >= 3 && count <= 5 ? HlsRouteName(request->GetComponent(count - 1), true, number) : HLS_REQUEST_NONE;
    // While no list is held (the first request), any number is routed; it
    // is checked when the request runs.
    if (kind == HLS_REQUEST_NONE ||
        (kind == HLS_REQUEST_SEGMENT && m_list != nullptr && number >= m_list->GetCount()))
    {
        Refuse(request, 404, kUnknownPath);
        return;
    }
    // When the base class holds the request, its kind and number are kept so that readDemux
    // (segment) or write (playlist) can run it later.
    if (HoldFirstRequest(request))
    {
        m_heldKind = kind;
        m_heldNumber = number;
        return;
    }
    m_heldNumber = number;
    Execute(request);
}

void CHLSSinkVod::WritePlaylist(CContentWriter& w, const SHttpRequestContext* request) const
{
    // The target duration comes from the settings, not from the longest entry.
    w.WriteString("#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:");
    w.WriteUInt32(m_settings.hlsVodMaxSegmentLengthSec);
    w.WriteString("\r\n#EXT-X-PLAYLIST-TYPE:VOD\r\n");
    const uint32_t count = m_list != nullptr ? m_list->GetCount() : 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        const SHlsVodListEntry* e = m_list->GetEntry(i);
        // Milliseconds are printed as seconds with three decimals, e.g. 6045 gives
        // "#EXTINF:6.045,".
        w.WriteFormatted("#EXTINF:%u.%.3u,\r\n", e->duration / 1000, e->duration % 1000);
        // The second name is encoded piece by piece: a blank in it must not
        // give a line that no client can request.
        WriteSegmentPrefix(w, true);
        w.WriteUInt32(i);
        w.WriteString("_hv.ts");
        WriteQuery(w, request);
        w.WriteEndOfLine();
        const SHlsVodListEntry* next = i + 1 < count ? m_list->GetEntry(i + 1) : nullptr;
        // A gap between entries marks a discontinuity, e.g. start 0 with duration 6000 followed by
        // start 6500.
        if (next != nullptr && next->start != e->start + e->duration)
            w.WriteString("#EXT-X-DISCONTINUITY\r\n");
    }
    w.WriteString("#EXT-X-ENDLIST\r\n");
}

void CHLSSinkVod::Execute(SHttpRequestContext* request)
{
    const uint32_t count = request->GetComponentCount();
    uint64_t number = 0;
    // The name is parsed again because a held request's routing is not reused; TakeRequest has
    // already ensured at least 3 components.
    const EHlsRequestKind kind = HlsRouteName(request->GetComponent(count - 1), true, number);
    if (kind == HLS_REQUEST_PLAYLIST)
    {
        AnswerText(request, "application/x-mpegURL", [&](CContentWriter& w) { WritePlaylist(w, request); });
        return;
    }
    // A held request was routed while no list was known, so its number is checked only here.
    if (m_list == nullptr || number >= m_list->GetCount())
    {
        Refuse(request, 404, kWrongSegment);
        return;
    }
    const SHlsVodListEntry* e = m_list->GetEntry(static_cast<uint32_t>(number));
    SContainerEvent* event = TrackedConstruct<SContainerEvent>(TAVO_HERE);
    if (event == nullptr)
    {
        SetError(500, "memory allocation error");
        return;
    }
    ContainerEventInit(*event);
    // The event asks the source to forward the range from the entry's start to its end, both cut
    // to 32 bits; 0xFFFFFFFF covers all streams.
    event->kind = KindWord(EControlEvent::kForward);
    event->values[0] = static_cast<uint32_t>(e->start);
    event->values[1] = static_cast<uint32_t>(e->start + e->duration);
    event->values[2] = 0xFFFFFFFFu;
    // Any event not yet taken is replaced.
    ContainerEventFree(m_event);
    m_event = event;
    // From here on, write keeps the next segment chunk for this request.
    m_current = HLS_REQUEST_SEGMENT;
    m_answerHead = request->method == HTTP_REQUEST_HEAD;
}

CResult CHLSSinkVod::TakeEvent()
{
    CResult result;
    // The event's ownership moves to the result, and clearing m_event hands it out only once.
    SContainerEvent* event = m_event;
    m_event = nullptr;
    ContainerCommandResultInit(result, event);
    return result;
}

CResult CHLSSinkVod::readDemux(CBuffer data)
{
    CResult result;
    // A call without bytes is a poll: it runs a held segment request and gives out its event at
    // once.
    if (data.m_size == 0)
    {
        // Without bytes: a held segment request runs now (a held playlist
        // waits for the first write).
        if (m_held != nullptr && m_heldKind == HLS_REQUEST_SEGMENT)
        {
            SHttpRequestContext* held = m_held;
            m_held = nullptr;
            Execute(held);
        }
        if (m_event != nullptr)
            return TakeEvent();
        // kNothing tells the caller that no event is waiting.
        result.InitCode(EResult::kNothing);
        return result;
    }
    // The bytes go to the base request parser, which may route a request and so set m_event.
    TakeBytes(data.m_cursor, data.m_size);
    if (m_event != nullptr)
        return TakeEvent();
    return result;
}

CResult CHLSSinkVod::write(SMediaChunk& chunk)
{
    if (chunk.m_kind != MEDIA_CHUNK_FLUSH)
    {
        SHlsSegment* segment = HlsSegmentOfChunk(chunk);
        // Only the first segment chunk after a segment request is kept; other chunks are ignored.
        if (segment != nullptr && m_current == HLS_REQUEST_SEGMENT && m_segment == nullptr)
        {
            // The sink takes its own reference because the chunk's buffer is released just below.
            HlsSegmentAddRef(segment);
            m_segment = segment;
        }
    }
    chunk.m_buffer.Release();
    if (m_held != nullptr && m_heldKind == HLS_REQUEST_PLAYLIST)
    {
        SHttpRequestContext* held = m_held;
        m_held = nullptr;
        Execute(held);
    }
    // A pending error discards the segment and ends the wait for it.
    if (m_errorPending)
    {
        HlsSegmentRelease(m_segment);
        m_segment = nullptr;
        m_current = HLS_REQUEST_NONE;
    }
    else if (m_segment != nullptr && m_answer.m_size == 0)
    {
        // The segment's reference moves to the answer.
        m_answerSegment = m_segment;
        m_segment = nullptr;
        m_current = HLS_REQUEST_NONE;
    }
    CResult result = HandOut();
    return result;
}
