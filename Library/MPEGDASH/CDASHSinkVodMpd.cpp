// CDASHSinkVod: the static MPD, written line by line (CR LF) from the
// settings, the stream table and the file's DASH VOD list.
#include <cstring>

#include "Library/MPEGDASH/CDASHSinkVod.h"
#include "Library/MPEGDASH/CDASHVodList.h"
#include "Library/MPEGDASH/DashMpdRepresentation.h"
#include "Library/MediaContentInfo/CStreamInfo.h"

namespace {

// Every MPD line goes through WriteDashLine, which keeps the CR LF line form described above.
void WriteLine(CContentWriter& w, const char* text)
{
    WriteDashLine(w, text);
}

}  // namespace

// One period starting at 0, with one representation per list stream in list order. FormMpd has
// already checked that m_list and m_info exist.
void CDASHSinkVod::WriteMpd(const SHttpRequestContext& request)
{
    CContentWriter& w = m_writer;
    WriteDashMpdOpening(w, "static");
    // m_duration is the span SetContentInfo found across the streams that have segments.
    WriteDashSeconds(w, "mediaPresentationDuration", m_duration);
    WriteDashSeconds(w, "minBufferTime", m_settings.dashVodBufferingLengthMs);
    WriteLine(w, ">");
    WriteLine(w, "<Period id=\"1\" start=\"PT0S\">");
    for (uint32_t i = 0; i < m_list->GetStreamsNumber(); i++)
        WriteRepresentation(i, request);
    WriteLine(w, "</Period>");
    WriteLine(w, "</MPD>");
}

// Segments that follow each other without a gap and with one duration share
// one S element.
void CDASHSinkVod::WriteTimeline(uint32_t listStream)
{
    WriteLine(m_writer, "      <SegmentTimeline>");
    const uint32_t count = m_list->GetSegmentsNumber(listStream);
    uint32_t i = 0;
    while (i < count) {
        const SDashVodSegment* first = m_list->GetSegment(listStream, i);
        const SDashVodSegment* previous = first;
        uint32_t repeat = 0;
        // Example: segments 0/2000, 2000/2000, 4000/2000 and 6000/1500 give two S entries, t=0
        // d=2000 r=2 and t=6000 d=1500 r=0.
        for (i++; i < count; i++) {
            const SDashVodSegment* s = m_list->GetSegment(listStream, i);
            if (s->timelineStart != previous->timelineStart + previous->timelineDuration ||
                s->timelineDuration != previous->timelineDuration)
                break;
            repeat++;
            previous = s;
        }
        // The repeat count is the number of segments after the first that continue the run.
        WriteDashTimelineEntry(m_writer, first->timelineStart, first->timelineDuration, repeat);
    }
    WriteLine(m_writer, "      </SegmentTimeline>");
}

void CDASHSinkVod::WriteRepresentation(uint32_t i, const SHttpRequestContext& request)
{
    CContentWriter& w = m_writer;
    const int32_t track = m_list->GetTrackOfStream(i);
    // A stream unknown to the list falls back to content-table index 0, the same rule as
    // SegmentTableIndex.
    const uint32_t index = track >= 0 ? static_cast<uint32_t>(track) : 0;
    WriteDashRepresentationHead(w, m_info, i, index, m_settings.dashVodBandwidthAudio, m_settings.dashVodBandwidthVideo, "");
    WriteLine(w, "  >");
    // A stream without segments gets no segment template, and the tail is told so.
    const bool templated = m_list->GetSegmentsNumber(i) != 0;
    if (templated) {
        // In simple mode the template gives a fixed duration instead of a timeline.
        WriteDashSegmentTemplateOpening(w, m_timeOffset, i, "_dv", Simple(), request);
        // Numbers count from 1, DASH's default; some players assume 0
        // unless told.
        WriteLine(w, "      startNumber=\"1\"");
        if (Simple())
            w.WriteFormatted("      duration=\"%u\"\r\n", m_settings.dashVodSegmentMaxLengthMs);
        WriteLine(w, "    >");
        if (!Simple())
            WriteTimeline(i);
    }
    WriteDashRepresentationTail(w, templated);
}

// With a null buffer the writer only measures, which is what AnswerMpd's first pass relies on.
// Otherwise length is the capacity on entry and the written length on return.
bool CDASHSinkVod::FormMpd(const SHttpRequestContext& request, uint8_t* buffer, uint32_t& length)
{
    if (m_info == nullptr || m_list == nullptr) {
        SetError(500, nullptr);
        return false;
    }
    m_writer.Reset(reinterpret_cast<char*>(buffer), buffer != nullptr ? length : 0);
    WriteMpd(request);
    if (m_writer.BufferOverflow()) {
        // A buffer that is too short shows up as an overflow and fails the answer with a 500.
        SetError(500, nullptr);
        return false;
    }
    length = m_writer.GetLength();
    return true;
}
