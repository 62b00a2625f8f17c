/*
 * Keeps a newest-first, doubly linked list of stored segments, with one segment reference per
 * node. Nodes come from a free list that is fed by pooled blocks of kNodesPerBlock. AddSegment
 * links the new segment and marks older ones out of the window once three target durations are
 * covered. It then unlinks, from the oldest end, the nodes not kept for download. List marks what
 * a playlist shows and sets their grace, which AddSegment later reads when deciding what to keep.
 */
#include "Library/HLS/CHlsSegmentList.h"

#include "Engine/MemoryManagement/TrackedAllocation.h"

#include <cstring>

namespace
{
struct SNodeBlock
{
    SNodeBlock* next;
    SHlsSegmentNode nodes[CHlsSegmentList::kNodesPerBlock];
};
} // namespace

CHlsSegmentList::CHlsSegmentList()
    : m_newest(nullptr), m_oldest(nullptr), m_free(nullptr), m_blocks(nullptr), m_count(0),
      m_discontinuitySequence(0)
{
}

CHlsSegmentList::~CHlsSegmentList()
{
    Clear();
    SNodeBlock* block = reinterpret_cast<SNodeBlock*>(m_blocks);
    while (block != nullptr)
    {
        SNodeBlock* next = block->next;
        TrackedDestroy(block, TAVO_HERE);
        block = next;
    }
}

SHlsSegmentNode* CHlsSegmentList::TakeNode()
{
    if (m_free == nullptr)
    {
        SNodeBlock* block = TrackedConstruct<SNodeBlock>(TAVO_HERE);
        if (block == nullptr)
            return nullptr;
        block->next = reinterpret_cast<SNodeBlock*>(m_blocks);
        m_blocks = reinterpret_cast<void**>(block);
        // Each node of a fresh block is pushed onto the free list through its older link.
        for (SHlsSegmentNode& node : block->nodes)
        {
            node.older = m_free;
            m_free = &node;
        }
    }
    SHlsSegmentNode* node = m_free;
    m_free = node->older;
    // Zeroing clears the flags, the grace and both links, so a reused node carries nothing of its
    // last segment.
    memset(node, 0, sizeof(*node));
    return node;
}

void CHlsSegmentList::GiveBack(SHlsSegmentNode* node)
{
    HlsSegmentRelease(node->segment);
    node->segment = nullptr;
    node->older = m_free;
    m_free = node;
}

void CHlsSegmentList::Clear()
{
    while (m_newest != nullptr)
    {
        SHlsSegmentNode* node = m_newest;
        m_newest = node->older;
        GiveBack(node);
    }
    m_oldest = nullptr;
    m_count = 0;
}

bool CHlsSegmentList::AddSegment(SHlsSegment* segment, uint32_t targetMs, int64_t nowMs)
{
    SHlsSegmentNode* node = TakeNode();
    if (node == nullptr)
        return false;
    HlsSegmentAddRef(segment);
    node->segment = segment;
    node->durationMs = segment->durationMs;
    node->inWindow = true;
    if (m_newest != nullptr)
    {
        const SHlsSegment* previous = m_newest->segment;
        // A gap or an overlap against the previous segment's end marks a discontinuity; a previous
        // segment at 10000 ms lasting 6000 needs a start of 16000.
        node->discontinuity = segment->startMs != previous->startMs + int64_t(previous->durationMs);
        m_newest->newer = node;
    }
    node->older = m_newest;
    m_newest = node;
    if (m_oldest == nullptr)
        m_oldest = node;
    ++m_count;

    // Slide the window: the segment that makes three targets stays.
    const uint64_t limit = uint64_t(targetMs) * 3;
    uint64_t sum = node->durationMs;
    bool full = false;
    // With a target of 6000 the limit is 18000: newest, second and third at 6000 each reach it at
    // the third, so the third stays and every older node still in the window leaves.
    for (SHlsSegmentNode* n = node->older; n != nullptr; n = n->older)
    {
        if (!n->inWindow)
            continue;
        if (full)
        {
            n->inWindow = false;
            if (n->listed)
                n->leftMs = nowMs;
            // Each discontinuity that leaves the window raises the playlist's discontinuity
            // sequence.
            if (n->discontinuity)
                ++m_discontinuitySequence;
            continue;
        }
        sum += n->durationMs;
        if (sum >= limit)
            full = true;
    }
    // Drop from the oldest what has no reason to stay.
    SHlsSegmentNode* n = m_oldest;
    // Stops at the oldest node still in the window; kept nodes are stepped over, not a stop.
    while (n != nullptr && !n->inWindow)
    {
        SHlsSegmentNode* newer = n->newer;
        // A listed node stays while no more than its duration plus grace has passed since it left;
        // an unlisted one goes at once.
        const bool keep = n->listed && nowMs - n->leftMs <= int64_t(n->durationMs) + int64_t(n->graceMs);
        if (!keep)
        {
            if (newer != nullptr)
                newer->older = n->older;
            if (n->older != nullptr)
                n->older->newer = newer;
            if (m_oldest == n)
                m_oldest = newer;
            if (m_newest == n)
                m_newest = n->older;
            --m_count;
            GiveBack(n);
        }
        n = newer;
    }
    return true;
}

SHlsSegment* CHlsSegmentList::Find(uint64_t number) const
{
    for (SHlsSegmentNode* n = m_newest; n != nullptr; n = n->older)
        if (n->segment->number == number)
            return n->segment;
    return nullptr;
}

uint64_t CHlsSegmentList::WindowDurationMs() const
{
    uint64_t sum = 0;
    for (SHlsSegmentNode* n = m_newest; n != nullptr && n->inWindow; n = n->older)
        sum += n->durationMs;
    return sum;
}

SHlsSegmentNode* CHlsSegmentList::List()
{
    SHlsSegmentNode* oldest = nullptr;
    uint64_t total = 0;
    for (SHlsSegmentNode* n = m_newest; n != nullptr && n->inWindow; n = n->older)
    {
        n->listed = true;
        total += n->durationMs;
        oldest = n;
    }
    // The listing's total is clamped to 32 bits, and a node's grace only grows.
    const uint32_t grace = total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
    for (SHlsSegmentNode* n = m_newest; n != nullptr && n->inWindow; n = n->older)
        if (n->graceMs < grace)
            n->graceMs = grace;
    return oldest;
}
