#pragma once
// The kept segments of one served stream of a live DASH sink: a FIFO of the
// muxer's packages, oldest first, numbered from the first kept number.
//
// Each kept segment holds one package reference, dropped when it leaves the
// window. Expiry times are monotonic milliseconds, so a step of the wall
// clock neither keeps segments for ever nor empties the window; a segment
// also leaves once the newest media lies far enough past it, which bounds
// the window when input comes faster than real time.
#include <cstdint>

struct SegmentPackage;

struct SDashLiveSegment
{
    SegmentPackage* package;  // one reference held
    int64_t start;            // ms, in the muxer's time base
    int64_t duration;         // ms
    uint32_t size;            // served bytes
    bool hasExpiry;
    int64_t expiry;           // monotonic ms
    SDashLiveSegment* next;
};

class CDashLiveWindow
{
public:
    CDashLiveWindow();
    ~CDashLiveWindow();
    CDashLiveWindow(const CDashLiveWindow&) = delete;
    CDashLiveWindow& operator=(const CDashLiveWindow&) = delete;

    // Keeps the package (a reference is added); false without memory.
    bool Append(SegmentPackage* package, int64_t start, int64_t duration, uint32_t size);
    // Drops, from the oldest, every segment whose expiry time is not later
    // than now, or whose start lies at least 2 x its duration + slack before
    // newestEnd; stops at the first that stays. Answers how many left.
    uint32_t Expire(int64_t now, int64_t newestEnd, int64_t slack);
    // Drops every segment (the numbering goes on).
    void Clear();

    // The kept segment of that number, or null.
    const SDashLiveSegment* Find(uint64_t number) const;
    SDashLiveSegment* First() { return m_head; }
    const SDashLiveSegment* First() const { return m_head; }
    uint32_t GetFirstNumber() const { return m_firstNumber; }
    uint32_t GetCount() const { return m_count; }

private:
    void DropFirst();

    uint32_t m_firstNumber;
    uint32_t m_count;
    SDashLiveSegment* m_head;
    SDashLiveSegment* m_tail;
    SDashLiveSegment* m_free;  // nodes kept for reuse
};
