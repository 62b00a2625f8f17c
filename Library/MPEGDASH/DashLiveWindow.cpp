/*
 * Keeps a singly linked FIFO of segment nodes with head and tail pointers, and recycles dropped
 * nodes through a free list so a steady window stops allocating. Append adds at the tail and takes
 * a package reference. DropFirst, used by Expire and Clear, releases that reference and advances
 * the first number, so kept numbers stay contiguous.
 */
#include "Library/MPEGDASH/DashLiveWindow.h"

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/MPEGDASH/SegmentPackage.h"

CDashLiveWindow::CDashLiveWindow() : m_firstNumber(1), m_count(0), m_head(nullptr), m_tail(nullptr), m_free(nullptr)
{
}

CDashLiveWindow::~CDashLiveWindow()
{
    Clear();
    // Nodes on the free list hold no package; Clear has already released the kept ones.
    while (m_free != nullptr) {
        SDashLiveSegment* node = m_free;
        m_free = node->next;
        TrackedDestroy(node, TAVO_HERE);
    }
}

bool CDashLiveWindow::Append(SegmentPackage* package, int64_t start, int64_t duration, uint32_t size)
{
    SDashLiveSegment* node = m_free;
    if (node != nullptr)
        m_free = node->next;
    else
        node = TrackedConstruct<SDashLiveSegment>(TAVO_HERE);
    if (node == nullptr)
        return false;
    // The reference is taken only once a node exists, so a false return leaves the package count
    // unchanged.
    SegmentPackageAddRef(package);
    node->package = package;
    node->start = start;
    node->duration = duration;
    node->size = size;
    node->hasExpiry = false;
    node->expiry = 0;
    node->next = nullptr;
    if (m_tail != nullptr)
        m_tail->next = node;
    else
        m_head = node;
    m_tail = node;
    m_count++;
    return true;
}

void CDashLiveWindow::DropFirst()
{
    // Precondition: the window is not empty; both callers check m_head first.
    SDashLiveSegment* node = m_head;
    m_head = node->next;
    if (m_head == nullptr)
        m_tail = nullptr;
    SegmentPackageRelease(node->package);
    node->package = nullptr;
    node->next = m_free;
    m_free = node;
    m_count--;
    m_firstNumber++;
}

uint32_t CDashLiveWindow::Expire(int64_t now, int64_t newestEnd, int64_t slack)
{
    uint32_t dropped = 0;
    while (m_head != nullptr) {
        const SDashLiveSegment& s = *m_head;
        const bool byClock = s.hasExpiry && s.expiry <= now;
        // For example, with start 0, duration 2000 and slack 1000, the segment leaves once
        // newestEnd reaches 5000.
        const bool byMedia = newestEnd - s.start >= 2 * s.duration + slack;
        if (!byClock && !byMedia)
            break;
        DropFirst();
        dropped++;
    }
    return dropped;
}

void CDashLiveWindow::Clear()
{
    while (m_head != nullptr)
        DropFirst();
}

const SDashLiveSegment* CDashLiveWindow::Find(uint64_t number) const
{
    // Kept numbers run from m_firstNumber to m_firstNumber + m_count - 1; the sum is taken in 64
    // bits so it cannot wrap.
    if (number < m_firstNumber || number >= static_cast<uint64_t>(m_firstNumber) + m_count)
        return nullptr;
    const SDashLiveSegment* node = m_head;
    for (uint64_t n = m_firstNumber; n < number && node != nullptr; n++)
        node = node->next;
    return node;
}
