#pragma once

#include "Library/ContainerLibs/MMF/MMFObject.h"
#include "Library/ContainerLibs/MMF/IO/CFileIO.h"

#include <cstdint>

namespace MMF {
namespace IsoBaseMediaObjects {

// Decoding times of a track's samples, or of its sync samples when a
// sync-sample table is given, from the big-endian entries of its
// time-to-sample table ({count, delta}) and sync-sample table (1-based
// sample numbers). The table files stand at their first entries and stay the
// caller's. Times are start time + the running time, taken from the source
// time scale to the target one. Answers: 0; 58 past the last sample (its
// time is still given); 59 an empty table; 29 a table read failed, which
// every later call answers too.
class CBaseMediaEnumerateSamples : public CMMFObject
{
public:
    CBaseMediaEnumerateSamples(uint64_t startTime, uint32_t targetTimeScale, uint32_t sourceTimeScale,
                               uint32_t timeToSampleCount, IO::CFileIO* timeToSample, uint32_t syncSampleCount,
                               IO::CFileIO* syncSamples);
    bool IsKindOf(uint32_t kind) const override { return kind == MMF_ENUMERATE_SAMPLES || CMMFObject::IsKindOf(kind); }
    uint32_t GetObjectType() const override { return MMF_OBJECT_TYPE_HELPER; }
    virtual void Release();
    virtual uint32_t GetFirstSampleTime(uint64_t& out);
    virtual uint32_t GetNextSampleTimeAfter(uint64_t time, uint64_t& out);
    virtual uint32_t GetEndTime(uint64_t& out);
    // Without a sync sample table, once a sample was given: moves on to the
    // last sample whose time is at or before `time` (staying put when the
    // next one is already past it) and gives its time, by a search within
    // each entry, so that an entry of 2^32 - 1 samples costs as much as one.
    // 0, or 29 on a failed read or when the walk has no samples to skip.
    uint32_t SkipSamplesUpTo(uint64_t time, uint64_t& out);
    bool HasSyncSamples() const { return m_syncSamples != nullptr; }

private:
    struct SEntry
    {
        uint64_t firstSample;  // 0-based number of the entry's first sample
        uint64_t count;
        uint32_t delta;
        uint64_t startTime;    // running time of its first sample
    };

    uint64_t ToTarget(uint64_t running) const;
    uint64_t SampleTime(uint64_t sample) const;
    uint64_t EntryEnd() const { return m_entry.firstSample + m_entry.count; }
    uint32_t Fail();
    uint32_t Start();
    // Reads the next entry with samples; false at the table's end or on a failed read.
    bool LoadNextEntry();
    // Moves to `sample`; false when the table ends before it.
    bool SeekToSample(uint64_t sample);
    uint32_t NextSample(uint64_t time, uint64_t& out);
    uint32_t NextSyncSample(const uint64_t* time, uint64_t& out);

    uint64_t m_startTime;
    bool m_convert;
    uint32_t m_targetTimeScale;
    uint32_t m_sourceTimeScale;
    uint32_t m_timeToSampleCount;
    IO::CFileIO* m_timeToSample;
    uint32_t m_syncSampleCount;
    IO::CFileIO* m_syncSamples;
    uint32_t m_syncIndex;
    SEntry m_entry;
    uint32_t m_entriesRead;
    uint64_t m_timeToSampleStart;
    uint64_t m_syncSamplesStart;
    uint64_t m_sample;       // the current sample
    uint64_t m_currentTime;  // its running time
    bool m_haveSample;
    bool m_started;
    bool m_end;
    bool m_failed;
};

} // namespace IsoBaseMediaObjects
} // namespace MMF
