#pragma once
// Walks the sync samples of one track of an open file, forward only, through
// the reader's sample enumerator. Times are in the track's output time scale
// (the caller sets the track's reading parameters first).
//
// Answers: 0, MMF_ERROR_ENUMERATION_END (58) when the data ends, else the
// reader's or the enumerator's code.

#include <cstdint>

namespace MMF
{
class CBaseMediaReaderInterfaceObject;
namespace IsoBaseMediaObjects
{
class CBaseMediaEnumerateSamples;
}
} // namespace MMF

class CHlsSampleNavigator
{
public:
    CHlsSampleNavigator();
    ~CHlsSampleNavigator();
    CHlsSampleNavigator(const CHlsSampleNavigator&) = delete;
    CHlsSampleNavigator& operator=(const CHlsSampleNavigator&) = delete;

    uint32_t Open(MMF::CBaseMediaReaderInterfaceObject& reader, uint32_t track);
    // The track's first sync sample; with 58 (no sync sample at all) out is
    // the track's start.
    uint32_t GetFirstSyncTime(uint64_t& out);
    // The sync sample that a segment reaching `target` begins the next one
    // at: the last one at or before target; when that is the current one,
    // the next one after it. 58 when no later sync sample exists.
    uint32_t GetSyncSampleFor(uint64_t target, uint64_t& out);
    // The end of the track (the time after its last sample). Asked last:
    // searches after it answer 58.
    uint32_t GetEndTime(uint64_t& out);
    void Close();

private:
    // Learns the sync sample after the last one taken from the enumerator.
    uint32_t Peek();

    MMF::IsoBaseMediaObjects::CBaseMediaEnumerateSamples* m_enumerator;
    uint64_t m_current;  // the sync sample the last answer gave
    uint64_t m_last;     // the latest sync sample taken from the enumerator
    uint64_t m_next;
    bool m_started;
    bool m_nextKnown;
    bool m_hasNext;
};
