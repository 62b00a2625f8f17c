#pragma once
// The order in which the packets of a file are placed into a DASH VOD plan.
// Packets of streams other than the main stream that share one decoding
// time are held back (one per stream) so that a main-stream packet of that
// time goes first; any other packet releases them, in stream order, before
// it is placed itself.

#include <cstdint>

struct SDashVodListPacket
{
    uint32_t stream;  // list stream index
    uint64_t index;   // packet index in the file
    uint64_t dts;
    uint64_t pts;
    bool sync;
};

class IDashVodPacketPlacement
{
public:
    virtual ~IDashVodPacketPlacement() {}
    // false ends the pass.
    virtual bool Place(const SDashVodListPacket& packet) = 0;
};

class CDashVodPacketOrder
{
public:
    static const uint32_t kMaxStreams = 32;

    // mainStream -1 for none; streams at most kMaxStreams.
    CDashVodPacketOrder(uint32_t streams, int32_t mainStream, IDashVodPacketPlacement& placement);
    // false when a placement failed or the stream is out of range.
    bool Add(const SDashVodListPacket& packet);
    // Places what is still held (the end of the file).
    bool Flush();

private:
    bool Release();

    uint32_t m_streams;
    int32_t m_main;
    IDashVodPacketPlacement& m_placement;
    bool m_holding;
    uint64_t m_heldTime;
    bool m_held[kMaxStreams];
    SDashVodListPacket m_packets[kMaxStreams];
};
