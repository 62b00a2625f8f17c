#pragma once
// CHlsSegmentList: the live sink's sliding window of segments, newest first.
// A segment stays in the window while the segments newer than it sum to
// less than three target durations (the two newest always stay). A segment
// that leaves the window is dropped at once unless a playlist listed it; a
// listed one stays downloadable for its duration plus the length of the
// longest playlist that listed it (its grace). Nodes come from a pool that
// grows by blocks of 100.
//
// Each node holds one segment reference, released when the node is dropped.

#include <cstdint>

#include "Library/HLS/CHlsMuxerBase.h"

struct SHlsSegmentNode
{
    SHlsSegment* segment;
    uint32_t durationMs;
    bool inWindow;
    bool listed;
    bool discontinuity;
    uint32_t graceMs;
    int64_t leftMs;          // monotonic time it left the window, when listed
    SHlsSegmentNode* older;  // towards the oldest
    SHlsSegmentNode* newer;
};

class CHlsSegmentList
{
public:
    static const uint32_t kNodesPerBlock = 100;

    CHlsSegmentList();
    ~CHlsSegmentList();
    CHlsSegmentList(const CHlsSegmentList&) = delete;
    CHlsSegmentList& operator=(const CHlsSegmentList&) = delete;

    // Takes a reference on the segment and slides the window; false (no
    // reference taken) when no node could be had.
    bool AddSegment(SHlsSegment* segment, uint32_t targetMs, int64_t nowMs);
    // The stored segment of that number, or null.
    SHlsSegment* Find(uint64_t number) const;
    // The summed durations of the segments in the window.
    uint64_t WindowDurationMs() const;
    // Marks the window's segments listed and gives the oldest of them (null
    // when the window is empty); the listing's length becomes the grace of
    // every listed segment with a smaller one.
    SHlsSegmentNode* List();
    SHlsSegmentNode* Newest() const { return m_newest; }
    uint32_t GetCount() const { return m_count; }
    uint32_t GetDiscontinuitySequence() const { return m_discontinuitySequence; }
    void Clear();

private:
    SHlsSegmentNode* TakeNode();
    void GiveBack(SHlsSegmentNode* node);

    SHlsSegmentNode* m_newest;
    SHlsSegmentNode* m_oldest;
    SHlsSegmentNode* m_free;
    void** m_blocks;   // each block: its link word, then kNodesPerBlock nodes
    uint32_t m_count;
    uint32_t m_discontinuitySequence;
};
