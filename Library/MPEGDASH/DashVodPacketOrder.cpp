/*
 * Reorders packets ahead of the placement. Add either places a packet at once or holds it in one
 * slot per stream under a single held time. Release empties the slots in stream order. Flush is
 * needed at the end of the file, or the last held packets are never placed.
 */
#include "Library/MPEGDASH/DashVodPacketOrder.h"

CDashVodPacketOrder::CDashVodPacketOrder(uint32_t streams, int32_t mainStream, IDashVodPacketPlacement& placement)
    : m_streams(streams < kMaxStreams ? streams : kMaxStreams), m_main(mainStream), m_placement(placement),
      m_holding(false), m_heldTime(0), m_held(), m_packets()
{
}

bool CDashVodPacketOrder::Release()
{
    m_holding = false;
    for (uint32_t s = 0; s < m_streams; ++s)
    {
        if (!m_held[s]) continue;
        m_held[s] = false;
        if (!m_placement.Place(m_packets[s])) return false;
    }
    return true;
}

bool CDashVodPacketOrder::Add(const SDashVodListPacket& packet)
{
    // A stream at or past the clamped count is refused, and what is held stays untouched.
    if (packet.stream >= m_streams) return false;
    const bool main = m_main >= 0 && packet.stream == static_cast<uint32_t>(m_main);
    if (!m_holding)
    {
        // With nothing held, a main packet passes straight through, and any other packet opens a
        // hold at its dts.
        if (main) return m_placement.Place(packet);
        m_holding = true;
        m_heldTime = packet.dts;
        m_held[packet.stream] = true;
        m_packets[packet.stream] = packet;
        return true;
    }
    if (packet.dts == m_heldTime)
    {
        // For example, with streams 1 and 2 held at 40 and main stream 0 arriving at 40, placement
        // order is 0, 1, 2.
        if (main) return m_placement.Place(packet) && Release();
        if (!m_held[packet.stream])
        {
            m_held[packet.stream] = true;
            m_packets[packet.stream] = packet;
            return true;
        }
        // A second packet of a held stream at the held time: it cannot be
        // held beside the first, so what is held goes now and it follows.
    }
    // A packet at another time, or a repeat, releases the hold first. A failed release stops
    // before this packet is placed, though the hold is already cleared.
    return Release() && m_placement.Place(packet);
}

bool CDashVodPacketOrder::Flush()
{
    return Release();
}
