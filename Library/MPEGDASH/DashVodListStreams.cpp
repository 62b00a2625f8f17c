/*
 * Picks the served streams from the per-track selection, then fits them to the rules. Choose fills
 * list entries in track order, sets each stream's frame-duration bound and sync flag, and picks
 * the main stream. ApplyRules reads that main stream, so it comes after Choose; it either caps
 * frame durations for simple mux or marks the streams with their own timing. ListIndexOfTrack maps
 * a file track back to its list entry.
 */
#include "Library/MPEGDASH/DashVodListStreams.h"

#include "Library/MediaContainer/MediaContainerTypes.h"
#include "Library/MediaContentInfo/CStreamInfo.h"

namespace
{
const uint32_t kAacFrameMaxDurationMs = 30;
const uint32_t kOtherFrameMaxDurationMs = 1000;
const uint32_t kNotSelected = 0xFFFFFFFFu;
} // namespace

CDashVodListStreams::CDashVodListStreams() : m_streams(), m_count(0), m_main(-1) {}

bool CDashVodListStreams::Choose(IMediaContentInfo& content, const uint32_t* selection, uint32_t tracks,
                                 const SMediaContainerSettings& settings)
{
    m_count = 0;
    m_main = -1;
    uint64_t mainArea = 0;
    const int32_t videoMax = static_cast<int32_t>(settings.dashVodVideoFrameMaxDurationMs);
    // Stops at kMaxStreams entries. A null selection selects nothing, so Choose answers false.
    for (uint32_t t = 0; selection != nullptr && t < tracks && m_count < kMaxStreams; ++t)
    {
        if (selection[t] == kNotSelected) continue;
        SContentStream* record = content.GetStream(selection[t]);
        if (record == nullptr) continue;
        SDashVodListStream& stream = m_streams[m_count];
        // Every stream starts with the 1000 ms bound, all samples sync, and no timing of its own.
        stream = SDashVodListStream{t, selection[t], record->mediaType, kOtherFrameMaxDurationMs, true, false};
        if (record->mediaType == MEDIA_TYPE_VIDEO)
        {
            stream.maxFrameDuration = videoMax < 1 ? kOtherFrameMaxDurationMs : static_cast<uint32_t>(videoMax);
            // Only H.264 video is treated as having samples that are not sync samples.
            stream.allSamplesSync = record->codec != VIDEO_CODEC_H264;
            if (record->codec == VIDEO_CODEC_H264 || record->codec == VIDEO_CODEC_H265)
            {
                const SContentVideoStream* video = content.GetVideoStream(selection[t]);
                const uint64_t area =
                    video != nullptr ? static_cast<uint64_t>(video->width) * video->height : 0;
                // The first H.264 or H.265 stream wins ties, and a missing video record counts as
                // area 0. For example, a later 1280x720 stream (921600) replaces an earlier
                // 640x480 one (307200).
                if (m_main < 0 || area > mainArea)
                {
                    m_main = static_cast<int32_t>(m_count);
                    mainArea = area;
                }
            }
        }
        else if (record->mediaType == MEDIA_TYPE_AUDIO && record->codec == AUDIO_CODEC_AAC)
        {
            stream.maxFrameDuration = kAacFrameMaxDurationMs;
        }
        ++m_count;
    }
    return m_count != 0;
}

bool CDashVodListStreams::ApplyRules(const SDashVodListRules& rules)
{
    bool subset = false;
    for (uint32_t s = 0; s < m_count; ++s)
    {
        SDashVodListStream& stream = m_streams[s];
        if (rules.simpleMux)
        {
            // The bound is capped at half the grid L. For example, L 1000 lowers a 1000 ms video
            // bound to 500 and leaves AAC's 30 alone.
            const uint64_t half = rules.segmentLength / 2;
            if (stream.maxFrameDuration > half) stream.maxFrameDuration = static_cast<uint32_t>(half);
            stream.ownTiming = false;
            continue;
        }
        // Without a main stream (m_main -1), every stream that is not audio keeps its own timing.
        stream.ownTiming = static_cast<int32_t>(s) != m_main && stream.mediaType != MEDIA_TYPE_AUDIO;
        subset = subset || stream.ownTiming;
    }
    return subset;
}

int32_t CDashVodListStreams::ListIndexOfTrack(uint32_t track) const
{
    for (uint32_t s = 0; s < m_count; ++s)
    {
        if (m_streams[s].sourceTrack == track) return static_cast<int32_t>(s);
    }
    return -1;
}
