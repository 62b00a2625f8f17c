// CDASHSinkLive: the dynamic MPD, written line by line (CR LF) from the
// settings, the stream table and the kept segments.
#include <cstdio>
#include <cstring>

#include "Engine/EngineBaseClasses/ThreadScratch.h"
#include "Engine/Linux/TimeFunctions.h"
#include "Library/MPEGDASH/CDASHSinkLive.h"
#include "Library/MPEGDASH/DashMpdRepresentation.h"
#include "Library/MPEGDASH/SegmentPackage.h"
#include "Library/MediaContentInfo/CStreamInfo.h"

namespace {

void WriteLine(CContentWriter& w, const char* text)
{
    WriteDashLine(w, text);
}

void WriteDate(CContentWriter& w, const char* name, uint64_t ms)
{
    SDateTime t;
    MsToDateTime(t, ms);
    w.WriteFormatted("  %s=\"%04u-%02u-%02uT%02u:%02u:%02u.%03uZ\"\r\n", name, t.m_year, t.m_month, t.m_day, t.m_hour,
                     t.m_minute, t.m_second, t.m_millisecond);
}

// This thread's scratch for the MPD text, of at least size bytes (and at
// least a few pages); null without memory. Each worker keeps one, so the
// sinks hold no MPD memory between their runs.
char* MpdScratch(uint32_t size, uint32_t& capacity)
{
    thread_local SThreadScratch scratch;
    const uint32_t kFirstSize = 16384;
    char* data = reinterpret_cast<char*>(scratch.Reserve(size > kFirstSize ? size : kFirstSize));
    capacity = data != nullptr ? scratch.size : 0;
    return data;
}

}  // namespace

void CDASHSinkLive::WriteTimeline(const SDashLiveSegment* first, const CMpegDashStreamsHeaders* period)
{
    WriteLine(m_writer, "      <SegmentTimeline>");
    const SDashLiveSegment* s = first;
    while (s != nullptr && s->package->period == period) {
        const int64_t t = s->start;
        const int64_t d = s->duration;
        uint32_t repeat = 0;
        const SDashLiveSegment* previous = s;
        s = s->next;
        while (s != nullptr && s->package->period == period && s->start == previous->start + previous->duration &&
               s->duration == d) {
            repeat++;
            previous = s;
            s = s->next;
        }
        WriteDashTimelineEntry(m_writer, static_cast<uint64_t>(t), static_cast<uint64_t>(d), repeat);
    }
    WriteLine(m_writer, "      </SegmentTimeline>");
}

// The stream's representation in a period (null: the first), from that
// period's description, with the segment template of its kept segments in
// that period, the first of which is first, numbered number.
void CDASHSinkLive::WriteRepresentation(uint32_t id, uint32_t slot, const SPeriod* period,
                                        const SDashLiveSegment* first, uint32_t number,
                                        const SHttpRequestContext& request)
{
    CContentWriter& w = m_writer;
    const CMpegDashStreamsHeaders* headers = period != nullptr ? period->headers : nullptr;
    IMediaContentInfo* info = headers != nullptr && headers->GetContent() != nullptr ? headers->GetContent() : m_info;
    WriteDashRepresentationHead(w, info, id, id, m_settings.dashLiveBandwidthAudio, m_settings.dashLiveBandwidthVideo,
                                "\r\n");
    WriteLine(w, "  >");
    // A later period's media times go on from the first's: its start is
    // where its media begins.
    char suffix[16] = "";
    if (headers != nullptr)
        snprintf(suffix, sizeof(suffix), "_p%u", headers->GetPeriod());
    const int64_t offset = headers != nullptr ? headers->GetStart() : m_timeOffset;
    WriteDashSegmentTemplateOpening(w, static_cast<uint64_t>(offset), id, suffix, Simple(), request);
    if (Simple()) {
        if (headers != nullptr)
            w.WriteFormatted("      startNumber=\"%u\"\r\n", period->firstNumbers[slot]);
        w.WriteFormatted("      duration=\"%u\"\r\n", m_settings.dashLiveSegmentMaxLengthMs);
    } else {
        w.WriteFormatted("      startNumber=\"%u\"\r\n", number);
    }
    WriteLine(w, "    >");
    if (!Simple())
        WriteTimeline(first, headers);
    WriteDashRepresentationTail(w, true);
}

// Only the streams with kept segments in the period: a representation
// without segments is one that players cannot play.
void CDASHSinkLive::WritePeriod(const SPeriod* period, const SHttpRequestContext& request)
{
    CContentWriter& w = m_writer;
    if (period == nullptr) {
        WriteLine(w, "<Period id=\"1\" start=\"PT0S\">");
    } else {
        const int64_t start = period->headers->GetStart() - m_timeOffset;
        w.WriteFormatted("<Period id=\"%u\" start=\"PT%.3fS\">\r\n", period->headers->GetPeriod(),
                         static_cast<double>(start > 0 ? start : 0) * 0.001);
    }
    const CMpegDashStreamsHeaders* headers = period != nullptr ? period->headers : nullptr;
    for (uint32_t id = 0; id < m_streamCount; id++) {
        // Streams the muxer does not serve have no slot.
        if (m_streamMap[id] < 0 || static_cast<uint32_t>(m_streamMap[id]) >= m_servedCount)
            continue;
        const uint32_t slot = static_cast<uint32_t>(m_streamMap[id]);
        uint32_t number = 0;
        const SDashLiveSegment* first = FirstInPeriod(slot, headers, number);
        if (first != nullptr)
            WriteRepresentation(id, slot, period, first, number, request);
    }
    WriteLine(w, "</Period>");
}

void CDASHSinkLive::WriteMpd(const SHttpRequestContext& request)
{
    CContentWriter& w = m_writer;
    // Simple mode too tells players to read the MPD again: a new decoder
    // configuration adds a period to it. Its MPD leaves out the schema
    // location so that the root element's start tag still ends within the
    // first 512 bytes, all that GStreamer's type finder reads to know an MPD.
    WriteDashMpdOpening(w, "dynamic", !Simple());
    WriteDashSeconds(w, "minimumUpdatePeriod", m_settings.dashMinUpdatePeriodMs);
    WriteDashSeconds(w, "timeShiftBufferDepth", m_settings.dashShiftBufferLengthMs);
    WriteDashSeconds(w, "minBufferTime", m_settings.dashLiveBufferingLengthMs);
    WriteDate(w, "availabilityStartTime", m_anchor);
    WriteDate(w, "publishTime", m_publishTime);
    WriteDashSeconds(w, "suggestedPresentationDelay", m_settings.dashSuggestedPresentationDelayMs);
    WriteLine(w, ">");
    w.WriteString("<UTCTiming  schemeIdUri=\"urn:mpeg:dash:utc:http-xsdate:2014\" value=\"");
    const char* scheme = request.absoluteUrl != nullptr && request.scheme[0] != '\0'
                             ? request.scheme
                             : (m_settings.secureConnection < 1 ? "http" : "https");
    w.WriteStringWithXmlEscaping(scheme);
    w.WriteString("://");
    const char* host = request.host != nullptr ? request.host : request.authority;
    w.WriteStringWithXmlEscaping(host != nullptr ? host : "");
    WriteLine(w, "/mpegDashTimeSyncRequest\" />");
    // Each period that is listed, oldest first; without any, the newest.
    bool written = false;
    if (m_periods == nullptr || IsListed(nullptr)) {
        WritePeriod(nullptr, request);
        written = true;
    }
    const SPeriod* newest = nullptr;
    for (const SPeriod* p = m_periods; p != nullptr; p = p->next) {
        newest = p;
        if (IsListed(p)) {
            WritePeriod(p, request);
            written = true;
        }
    }
    if (!written)
        WritePeriod(newest, request);
    WriteLine(w, "</MPD>");
}

bool CDASHSinkLive::FormMpd(const SHttpRequestContext& request, const char*& text, uint32_t& length)
{
    bool consistent = m_info != nullptr && m_streams != nullptr;
    for (uint32_t slot = 0; consistent && slot < m_servedCount; slot++)
        consistent = m_streams[slot].GetCount() == 0 || m_streams[slot].First() != nullptr;
    if (!consistent) {
        SetError(500, "internal error");
        return false;
    }
    // Written once into the worker thread's scratch, which the answer copies;
    // measured first only when it outgrows the scratch.
    uint32_t capacity = 0;
    char* scratch = MpdScratch(0, capacity);
    m_writer.Reset(scratch, scratch != nullptr ? capacity : 0);
    if (scratch != nullptr)
        WriteMpd(request);
    if (scratch == nullptr || m_writer.BufferOverflow()) {
        m_writer.Reset(nullptr, 0);
        WriteMpd(request);
        scratch = MpdScratch(m_writer.GetLength(), capacity);
        m_writer.Reset(scratch, scratch != nullptr ? capacity : 0);
        if (scratch != nullptr)
            WriteMpd(request);
    }
    if (scratch == nullptr || m_writer.BufferOverflow()) {
        SetError(500, "internal error");
        return false;
    }
    text = scratch;
    length = m_writer.GetLength();
    return true;
}
