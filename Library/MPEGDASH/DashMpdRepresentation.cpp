/*
 * Writes the parts of a DASH MPD that the live and VOD manifests share straight into a
 * CContentWriter. The opening leaves the MPD start tag open for more attributes. The
 * representation head opens an AdaptationSet and a Representation that WriteDashRepresentationTail
 * closes. The segment template opening leaves the SegmentTemplate start tag open; timeline entries
 * come before the tail closes that element.
 */
#include "Library/MPEGDASH/DashMpdRepresentation.h"

namespace {

void WriteLine(CContentWriter& w, const char* text)
{
    w.WriteString(text);
    w.WriteEndOfLine();
}

} // namespace

void WriteDashLine(CContentWriter& w, const char* text)
{
    WriteLine(w, text);
}

void WriteDashSeconds(CContentWriter& w, const char* name, uint64_t ms)
{
    // The value is in seconds with three decimals: 2500 ms gives PT2.500S.
    w.WriteFormatted("  %s=\"PT%.3fS\"\r\n", name, static_cast<double>(ms) * 0.001);
}

void WriteDashMpdOpening(CContentWriter& w, const char* type, bool schemaLocation)
{
    WriteLine(w, "<?xml version=\"1.0\" encoding=\"UTF-8\"?> ");
    WriteLine(w, "<MPD id=\"1\"");
    WriteLine(w, "  xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"");
    WriteLine(w, "  xmlns=\"urn:mpeg:dash:schema:mpd:2011\"");
    if (schemaLocation)
        WriteLine(w, "  xsi:schemaLocation=\"urn:mpeg:dash:schema:mpd:2011 DASH-MPD.xsd\"");
    WriteLine(w, "  profiles=\"urn:mpeg:dash:profile:full:2011\"");
    // The type is the last line written, so the caller can still add attributes and the closing
    // ">".
    w.WriteFormatted("  type=\"%s\"\r\n", type);
}

void WriteDashQuery(CContentWriter& w, const SHttpRequestContext& request)
{
    // Without a query nothing is written, so the template URLs carry no "?".
    if (request.query == nullptr)
        return;
    w.WriteChar('?');
    // Escaped because the query sits inside an XML attribute value, where a bare "&" is not
    // allowed.
    w.WriteStringWithXmlEscaping(request.query);
}

void WriteDashSegmentTemplateOpening(CContentWriter& w, uint64_t timeOffset, uint32_t id, const char* suffix,
                                     bool simple, const SHttpRequestContext& request)
{
    WriteLine(w, "    <SegmentTemplate");
    WriteLine(w, "      timescale=\"1000\"");
    // Written only when nonzero, in the template's timescale of 1000 per second, so the value is
    // in milliseconds.
    if (timeOffset != 0)
        w.WriteFormatted("      presentationTimeOffset=\"%llu\"\r\n", static_cast<unsigned long long>(timeOffset));
    // The attribute value is left open so the query can follow before the closing quote; id 2 with
    // suffix "_p3" gives "header_2_p3.mp4".
    w.WriteFormatted("      initialization=\"header_%u%s.mp4", id, suffix);
    WriteDashQuery(w, request);
    WriteLine(w, "\"");
    // $Number$ and $Time$ are DASH template identifiers that the player fills in, which yields the
    // names DashLiveParseName reads.
    w.WriteFormatted(simple ? "      media=\"%u_$Number$%s.mp4" : "      media=\"%u_$Number$_$Time$%s.mp4", id, suffix);
    WriteDashQuery(w, request);
    WriteLine(w, "\"");
}

void WriteDashTimelineEntry(CContentWriter& w, uint64_t start, uint64_t duration, uint32_t repeat)
{
    w.WriteFormatted("        <S t=\"%llu\" d=\"%llu\" r=\"%u\" />\r\n", static_cast<unsigned long long>(start),
                     static_cast<unsigned long long>(duration), repeat);
}

void WriteDashRepresentationTail(CContentWriter& w, bool templated)
{
    if (templated)
        WriteLine(w, "    </SegmentTemplate>");
    WriteLine(w, "  </Representation>");
    WriteLine(w, "  </AdaptationSet>");
}

void WriteDashRepresentationHead(CContentWriter& w, IMediaContentInfo* info, uint32_t id, uint32_t index,
                                 uint32_t bandwidthAudio, uint32_t bandwidthVideo, const char* codecsEnd)
{
    const uint32_t type = info->GetStreamType(index);
    w.WriteFormatted("  <AdaptationSet id=\"%u\">\r\n", id);
    w.WriteFormatted("  <Representation id=\"R%u\"\r\n", id);
    WriteLine(w, "    segmentProfiles=\"msix,msdh\"");
    if (type == MEDIA_TYPE_AUDIO) {
        const SContentAudioStream* audio = info->GetAudioStream(index);
        // A bandwidth setting of 0 falls back to 1000000 for audio; video below uses 30000000.
        if (bandwidthAudio < 1)
            WriteLine(w, "    bandwidth=\"1000000\"");
        else
            w.WriteFormatted("    bandwidth=\"%u\"\r\n", bandwidthAudio);
        WriteLine(w, "    mimeType=\"audio/mp4\"");
        // When the table has no audio record, 0 is written as the rate.
        w.WriteFormatted("    audioSamplingRate=\"%u\"\r\n", audio != nullptr ? audio->sampleRate : 0);
        // The codec string is fixed here, and codecsEnd, not CR LF, ends the line.
        w.WriteString("    codecs=\"mp4a.40.2\"");
        w.WriteString(codecsEnd);
    } else {
        const SContentVideoStream* video = info->GetVideoStream(index);
        if (bandwidthVideo < 1)
            WriteLine(w, "    bandwidth=\"30000000\"");
        else
            w.WriteFormatted("    bandwidth=\"%u\"\r\n", bandwidthVideo);
        WriteLine(w, "    mimeType=\"video/mp4\"");
        w.WriteFormatted("    width=\"%u\"\r\n", video != nullptr ? video->width : 0);
        w.WriteFormatted("    height=\"%u\"\r\n", video != nullptr ? video->height : 0);
        WriteLine(w, "    scanType=\"unknown\"");
        if (video != nullptr && video->codec == VIDEO_CODEC_H264) {
            const SContentH264Stream* h264 = static_cast<const SContentH264Stream*>(video);
            // Each value is printed as two hex digits: profile 100, compatibility 0 and level 40
            // give "avc1.640028".
            w.WriteFormatted("    codecs=\"avc1.%02X%02X%02X\"", h264->profile, h264->compatibility, h264->level);
            w.WriteString(codecsEnd);
        } else if (video != nullptr && video->codec == VIDEO_CODEC_H265) {
            // As the H.265 producers fill them: profile idc, level idc,
            // compatibility flags, constraint flags (low word).
            const SContentH265Stream* h265 = static_cast<const SContentH265Stream*>(video);
            // The fourth value is shifted right by 20 bits before it is printed; codecs other than
            // H.264 and H.265 get no codecs line and no codecsEnd.
            w.WriteFormatted("    codecs=\"hvc1.%X.%X.L%d.%0X\"", h265->values[0], h265->values[2],
                             static_cast<int>(h265->values[1]), h265->values[3] >> 20);
            w.WriteString(codecsEnd);
        }
    }
}

const char* DashSegmentContentType(IMediaContentInfo* info, uint32_t index)
{
    // A null table or an index past the stream count also yields "video/mp4".
    if (info != nullptr && index < info->GetStreamsNumber() && info->GetStreamType(index) == MEDIA_TYPE_AUDIO)
        return "audio/mp4";
    return "video/mp4";
}
