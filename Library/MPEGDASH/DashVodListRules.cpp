/*
 * Turns the signed DASH VOD settings into one rule set, then applies it to one deciding stream at
 * a time. MakeDashVodListRules picks one of three modes (simple mux, length-bounded segments,
 * GOP-counted segments) and checks only the settings that mode needs. CDashVodSegmentCutter takes
 * packets in placement order, reports where each segment ends, and opens its first segment on the
 * first packet it sees. CDashVodMarkClock is restarted by BeginSegment and decides where fragments
 * and samples runs begin inside the segment; the clock and the cutter share no state.
 */
#include "Library/MPEGDASH/DashVodListRules.h"

#include "Library/MediaContainer/MediaContainerTypes.h"

namespace
{
// Reads the word as two's complement, so a word that holds a negative configured value fails the
// range checks below instead of passing as a huge length.
int32_t Signed(uint32_t word)
{
    return static_cast<int32_t>(word);
}
} // namespace

bool MakeDashVodListRules(const SMediaContainerSettings& settings, bool hasMainStream, SDashVodListRules& out)
{
    const int32_t simpleMux = Signed(settings.dashVodSimpleMux);
    const int32_t gopsPerSamplesRun = Signed(settings.dashVodGopsPerSamplesRun);
    const int32_t gopsPerFragment = Signed(settings.dashVodGopsPerFragment);
    const int32_t gopsPerSegment = Signed(settings.dashVodGopsPerSegment);
    const int32_t minLength = Signed(settings.dashVodSegmentMinLengthMs);
    const int32_t maxLength = Signed(settings.dashVodSegmentMaxLengthMs);
    const int32_t samplesRunInterval = Signed(settings.dashVodSamplesRunIntervalLengthMs);
    const int32_t fragmentInterval = Signed(settings.dashVodFragmentIntervalLengthMs);

    // Starting from all-zero rules means every field the chosen mode leaves unset reads as 0,
    // which the cutter and clock take as no limit or no mark.
    out = SDashVodListRules{};
    // Simple mux needs a positive maximum, which becomes the grid L. With a main stream, a GOP
    // count for fragments or samples runs switches the marks to GOP counting.
    if (simpleMux > 0)
    {
        if (maxLength < 1 || samplesRunInterval < 0 || fragmentInterval < 0 || gopsPerSamplesRun < 0 ||
            gopsPerFragment < 0)
            return false;
        out.simpleMux = true;
        out.segmentLength = static_cast<uint64_t>(maxLength);
        out.gopMarks = hasMainStream && (gopsPerFragment > 0 || gopsPerSamplesRun > 0);
    }
    else if (gopsPerSegment < 1)
    {
        // Length-bounded segments need a minimum, and a nonzero maximum must exceed it. For
        // example, min 2000 with max 2000 fails, while max 0 (no maximum) passes.
        if (minLength < 1 || (maxLength != 0 && maxLength <= minLength) || samplesRunInterval < 0 ||
            fragmentInterval < 0)
            return false;
        out.segmentLength = static_cast<uint64_t>(maxLength);
    }
    else
    {
        // GOP-counted segments count only with a main stream. Without one, gopSegments stays false
        // and the length rules below apply instead.
        if (gopsPerFragment < 0 || gopsPerSamplesRun < 0 || maxLength < 0) return false;
        out.segmentLength = static_cast<uint64_t>(maxLength);
        out.gopSegments = hasMainStream;
    }
    // Only the two segmented modes reach this. For example, GOP mode with gopsPerSegment 3, no
    // main stream and min 4000 sets L to 4000, replacing the maximum, and fails when the minimum
    // is below 1.
    if (!out.simpleMux && !hasMainStream)
    {
        // Segments by length alone: the minimum is what they aim at.
        if (minLength < 1) return false;
        out.segmentLength = static_cast<uint64_t>(minLength);
    }
    out.minLength = minLength > 0 ? static_cast<uint64_t>(minLength) : 0;
    // A maximum bounds every segment; without one, segments of a list with
    // no main stream end L after their start.
    if (maxLength > 0)
        out.maxLength = static_cast<uint64_t>(maxLength);
    else if (!out.simpleMux && !hasMainStream)
        out.maxLength = out.segmentLength;
    // Negative counts and intervals clamp to 0, and 0 places no mark of that kind.
    out.gopsPerSegment = gopsPerSegment > 0 ? static_cast<uint32_t>(gopsPerSegment) : 0;
    out.gopsPerFragment = gopsPerFragment > 0 ? static_cast<uint32_t>(gopsPerFragment) : 0;
    out.gopsPerSamplesRun = gopsPerSamplesRun > 0 ? static_cast<uint32_t>(gopsPerSamplesRun) : 0;
    out.fragmentInterval = fragmentInterval > 0 ? static_cast<uint64_t>(fragmentInterval) : 0;
    out.samplesRunInterval = samplesRunInterval > 0 ? static_cast<uint64_t>(samplesRunInterval) : 0;
    return true;
}

// The rules are copied. The cutter starts with no open segment, so the first Place only opens one
// and never cuts.
CDashVodSegmentCutter::CDashVodSegmentCutter(const SDashVodListRules& rules)
    : m_rules(rules), m_open(false), m_start(0), m_minEnd(0), m_maxEnd(0), m_gops(0), m_beganWithSync(false),
      m_ownSeen(false)
{
}

// Opens a segment with its minimum and maximum ends. With maxLength 0 the maximum end equals
// start, but Place ignores it. A packet of another stream leaves the GOP state unset until the
// deciding stream's first packet arrives.
void CDashVodSegmentCutter::Begin(uint64_t start, bool sync, bool own)
{
    m_open = true;
    m_start = start;
    m_minEnd = start + m_rules.minLength;
    m_maxEnd = start + m_rules.maxLength;
    m_gops = 0;
    m_ownSeen = false;
    m_beganWithSync = false;
    if (own)
    {
        m_ownSeen = true;
        m_beganWithSync = sync;
        m_gops = sync ? 1 : 0;
    }
}

// Cuts are checked in order. The maximum end applies to any stream's packet. After that, only a
// deciding-stream sync sample can cut: at once when the segment did not begin with a sync sample,
// otherwise by GOP count or once the minimum end is reached.
bool CDashVodSegmentCutter::Place(uint64_t dts, bool sync, bool own, uint64_t& cutTime)
{
    if (!m_open)
    {
        Begin(dts, sync, own);
        return false;
    }
    if (m_rules.maxLength != 0 && dts >= m_maxEnd)
    {
        cutTime = m_maxEnd;
        // A packet far past the maximum end starts the next segment itself.
        const uint64_t next = dts - m_maxEnd > m_rules.maxLength / 2 ? dts : m_maxEnd;
        Begin(next, sync, own);
        return true;
    }
    if (own && !m_ownSeen)
    {
        // The deciding stream's first packet in a segment that other streams
        // opened: the segment begins with it as far as cuts go.
        m_ownSeen = true;
        m_beganWithSync = sync;
        m_gops = sync ? 1 : 0;
        return false;
    }
    if (!own || !sync) return false;
    // For example, with gopsPerSegment 2 and a segment that began on a sync sample (m_gops 1), the
    // next sync raises the count to 2 and the third sync cuts, so each segment holds two GOPs.
    bool cut = !m_beganWithSync;
    if (m_rules.gopSegments)
        cut = cut || m_gops >= m_rules.gopsPerSegment;
    else
        cut = cut || dts >= m_minEnd;
    if (!cut)
    {
        ++m_gops;
        return false;
    }
    // The cutting packet opens the next segment, so segments follow one another without gaps.
    cutTime = dts;
    Begin(dts, sync, own);
    return true;
}

CDashVodMarkClock::CDashVodMarkClock(const SDashVodListRules& rules, bool countGops)
    : m_countGops(countGops), m_gopsPerFragment(rules.gopsPerFragment), m_gopsPerSamplesRun(rules.gopsPerSamplesRun),
      m_fragmentInterval(rules.fragmentInterval), m_samplesRunInterval(rules.samplesRunInterval), m_segmentStart(0),
      m_fragmentStart(0), m_fragmentDeadline(0), m_samplesRunDeadline(0), m_fragmentGops(0), m_samplesRunGops(0)
{
}

// Returns the first grid point strictly after time. For example, origin 1000, interval 500 and
// time 2200 give 1000 + (1200/500 + 1) * 500 = 2500. A time before origin gives origin + interval.
// Both calls guard against an interval of 0.
uint64_t CDashVodMarkClock::NextGridPoint(uint64_t origin, uint64_t interval, uint64_t time)
{
    if (time < origin) return origin + interval;
    return origin + ((time - origin) / interval + 1) * interval;
}

// Restarts the samples-run deadline from the fragment's own start.
void CDashVodMarkClock::BeginFragment(uint64_t time)
{
    m_fragmentStart = time;
    if (m_samplesRunInterval != 0) m_samplesRunDeadline = time + m_samplesRunInterval;
}

// The GOP counters start at 1 when the segment opens on a deciding-stream sync sample, matching
// how the cutter counts.
void CDashVodMarkClock::BeginSegment(uint64_t start, bool sync, bool own)
{
    m_segmentStart = start;
    if (m_fragmentInterval != 0) m_fragmentDeadline = start + m_fragmentInterval;
    BeginFragment(start);
    const uint32_t gops = own && sync ? 1 : 0;
    m_fragmentGops = gops;
    m_samplesRunGops = gops;
}

// In GOP mode, a fragment mark restarts both counters at 1 for the GOP it begins. For example,
// with gopsPerFragment 2 from a sync start, the second sync brings the count to 2 and the third
// gets the fragment mark.
uint32_t CDashVodMarkClock::Decide(uint64_t time, bool sync, bool own)
{
    if (m_countGops)
    {
        if (!own || !sync) return DASH_VOD_MARK_NONE;
        if (m_gopsPerFragment != 0 && m_fragmentGops >= m_gopsPerFragment)
        {
            m_fragmentGops = 1;
            m_samplesRunGops = 1;
            return DASH_VOD_MARK_FRAGMENT;
        }
        if (m_gopsPerSamplesRun != 0 && m_samplesRunGops >= m_gopsPerSamplesRun)
        {
            ++m_fragmentGops;
            m_samplesRunGops = 1;
            return DASH_VOD_MARK_SAMPLES_RUN;
        }
        ++m_fragmentGops;
        ++m_samplesRunGops;
        return DASH_VOD_MARK_NONE;
    }
    // The deadline jumps to the next grid point after this packet, so a gap spanning several
    // intervals yields one mark. For example, an interval of 2000 from segment start 0 and a
    // packet at 5100 mark a fragment and set the next deadline to 6000.
    if (m_fragmentInterval != 0 && time >= m_fragmentDeadline)
    {
        m_fragmentDeadline = NextGridPoint(m_segmentStart, m_fragmentInterval, time);
        BeginFragment(time);
        return DASH_VOD_MARK_FRAGMENT;
    }
    if (m_samplesRunInterval != 0 && time >= m_samplesRunDeadline)
    {
        // The samples-run grid is anchored at the packet time where the last fragment mark fell,
        // not at a fragment grid point.
        m_samplesRunDeadline = NextGridPoint(m_fragmentStart, m_samplesRunInterval, time);
        return DASH_VOD_MARK_SAMPLES_RUN;
    }
    return DASH_VOD_MARK_NONE;
}
