#pragma once
// The rules by which an MP4 file is planned into DASH VOD segments: the
// settings turned into one rule set, and where the segments of one deciding
// stream (the main stream, or a stream with its own timing) are cut. All
// times are milliseconds.

#include <cstdint>

struct SMediaContainerSettings;

struct SDashVodListRules
{
    bool simpleMux;
    bool gopSegments;          // segments counted in GOPs of the deciding stream
    bool gopMarks;             // simple mux: fragments and samples runs counted in GOPs
    uint64_t segmentLength;    // L: the grid of simple mux, else the length a segment aims at (0: none)
    uint64_t minLength;
    uint64_t maxLength;        // a segment's maximum length, 0 for none
    uint32_t gopsPerSegment;
    uint32_t gopsPerFragment;
    uint32_t gopsPerSamplesRun;
    uint64_t fragmentInterval;
    uint64_t samplesRunInterval;
};

// false when the settings cannot plan a list. The settings words are read as
// the signed values the configuration holds.
bool MakeDashVodListRules(const SMediaContainerSettings& settings, bool hasMainStream, SDashVodListRules& out);

// Where the segments of one deciding stream end (segmented mode).
class CDashVodSegmentCutter
{
public:
    explicit CDashVodSegmentCutter(const SDashVodListRules& rules);

    // One packet in placement order; `own` is true for the deciding stream's
    // own packets, whose sync samples may cut. Answers true when the current
    // segment ends before this packet, with the end time in cutTime; the
    // packet then belongs to the next segment.
    bool Place(uint64_t dts, bool sync, bool own, uint64_t& cutTime);

    bool HasSegment() const { return m_open; }
    uint64_t SegmentStart() const { return m_start; }

private:
    void Begin(uint64_t start, bool sync, bool own);

    SDashVodListRules m_rules;
    bool m_open;
    uint64_t m_start;
    uint64_t m_minEnd;
    uint64_t m_maxEnd;
    uint32_t m_gops;           // sync samples of the deciding stream in the segment
    bool m_beganWithSync;
    bool m_ownSeen;            // a packet of the deciding stream is in the segment
};

enum : uint32_t
{
    DASH_VOD_MARK_SAMPLES_RUN = 0,
    DASH_VOD_MARK_FRAGMENT = 1,
    DASH_VOD_MARK_NONE = 0xFFFFFFFFu,
};

// Where fragments and samples runs begin inside the segments of one
// deciding stream: counted in its GOPs, or at the first packet at or after
// each deadline of a grid from the segment start (samples runs: from the
// fragment start). A setting of 0 places no mark of its kind; a fragment
// also begins a samples run.
class CDashVodMarkClock
{
public:
    CDashVodMarkClock(const SDashVodListRules& rules, bool countGops);
    void BeginSegment(uint64_t start, bool sync, bool own);
    // The mark that goes before this packet of the segment, or
    // DASH_VOD_MARK_NONE.
    uint32_t Decide(uint64_t time, bool sync, bool own);

private:
    static uint64_t NextGridPoint(uint64_t origin, uint64_t interval, uint64_t time);
    void BeginFragment(uint64_t time);

    bool m_countGops;
    uint32_t m_gopsPerFragment;
    uint32_t m_gopsPerSamplesRun;
    uint64_t m_fragmentInterval;
    uint64_t m_samplesRunInterval;
    uint64_t m_segmentStart;
    uint64_t m_fragmentStart;
    uint64_t m_fragmentDeadline;
    uint64_t m_samplesRunDeadline;
    uint32_t m_fragmentGops;    // GOPs begun in the fragment
    uint32_t m_samplesRunGops;  // GOPs begun in the samples run
};
