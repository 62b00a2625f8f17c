#pragma once

#include <cstdint>

namespace MMF {
namespace IsoBaseMediaObjects {

// Stream index to track id and back; -1 (all bits set) when there is none.
class CBaseMediaTrackIdMapping
{
public:
    virtual ~CBaseMediaTrackIdMapping() = default;
    virtual uint32_t StreamIndexToTrackId(uint32_t streamIndex) = 0;
    virtual uint32_t TrackIdToStreamIndex(uint32_t trackId) = 0;
    virtual bool AddPair(uint32_t streamIndex, uint32_t trackId) = 0;
};

// New files: track id = stream index + 1.
class CBaseMediaOneToOneMapping : public CBaseMediaTrackIdMapping
{
public:
    uint32_t StreamIndexToTrackId(uint32_t streamIndex) override { return streamIndex + 1; }
    uint32_t TrackIdToStreamIndex(uint32_t trackId) override { return trackId - 1; }
    bool AddPair(uint32_t, uint32_t) override { return true; }
};

// Files continued after reopening: the pairs found in the file.
class CBaseMediaCustomMapping : public CBaseMediaTrackIdMapping
{
public:
    CBaseMediaCustomMapping() : m_head(nullptr), m_tail(nullptr) {}
    ~CBaseMediaCustomMapping() override;
    uint32_t StreamIndexToTrackId(uint32_t streamIndex) override;
    uint32_t TrackIdToStreamIndex(uint32_t trackId) override;
    // False when no memory could be had.
    bool AddPair(uint32_t streamIndex, uint32_t trackId) override;

    CBaseMediaCustomMapping(const CBaseMediaCustomMapping&) = delete;
    CBaseMediaCustomMapping& operator=(const CBaseMediaCustomMapping&) = delete;

private:
    struct SPair
    {
        SPair* next;
        uint32_t streamIndex;
        uint32_t trackId;
    };
    SPair* m_head;
    SPair* m_tail;
};

} // namespace IsoBaseMediaObjects
} // namespace MMF
