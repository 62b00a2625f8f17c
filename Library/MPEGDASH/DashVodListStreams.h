#pragma once
// The streams of a DASH VOD plan: the selected file tracks whose stream
// records exist, numbered 0..N-1 in track order, with their maximum frame
// durations, whether all their samples are sync samples, the main stream
// (the largest H.264 or H.265 picture) and the streams that keep their own
// segment timing.

#include <cstdint>

#include "Library/MPEGDASH/DashVodListRules.h"

class IMediaContentInfo;

struct SDashVodListStream
{
    uint32_t sourceTrack;     // file track index
    uint32_t contentStream;   // stream index in the content info
    uint32_t mediaType;
    uint32_t maxFrameDuration;  // ms
    bool allSamplesSync;
    bool ownTiming;
};

class CDashVodListStreams
{
public:
    static const uint32_t kMaxStreams = 32;

    CDashVodListStreams();
    // The selection gives per file track the content-info stream index, or
    // -1 for a track not to serve. false when no track is selected.
    bool Choose(IMediaContentInfo& content, const uint32_t* selection, uint32_t tracks,
                const SMediaContainerSettings& settings);
    bool HasMainStream() const { return m_main >= 0; }
    int32_t MainStream() const { return m_main; }
    // Applies the rules: the frame-duration limit of simple mux and the
    // streams with their own timing. Answers whether any stream has it.
    bool ApplyRules(const SDashVodListRules& rules);

    uint32_t Count() const { return m_count; }
    const SDashVodListStream& Stream(uint32_t index) const { return m_streams[index]; }
    // The list stream of a file track, -1 for none.
    int32_t ListIndexOfTrack(uint32_t track) const;

private:
    SDashVodListStream m_streams[kMaxStreams];
    uint32_t m_count;
    int32_t m_main;
};
