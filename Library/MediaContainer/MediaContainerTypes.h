#pragma once

#include "Engine/EngineBaseClasses/CBuffer.h"

#include <cstdint>

// Container ids.
enum : uint32_t
{
    CONTAINER_UNKNOWN = 0,
    CONTAINER_MP4_SOURCE = 1,
    CONTAINER_MP4_SINK = 2,
    CONTAINER_RTMP_SERVER = 3,
    CONTAINER_RTMP_CLIENT = 4,
    CONTAINER_MJPEG_SINK = 5,
    CONTAINER_V4L2_SOURCE = 6,
    CONTAINER_HLS_SINK_LIVE = 7,
    CONTAINER_HLS_SINK_VOD = 8,
    CONTAINER_DASH_SINK_LIVE = 9,
    CONTAINER_DASH_SINK_VOD = 10,
    CONTAINER_RTP_SINK = 11,
    CONTAINER_RTSP_SERVER = 12,
    CONTAINER_RTSP_CLIENT = 13,
};

// What the opener fills for every container it configures: 52 words.
struct SMediaContainerSettings
{
    uint32_t secureConnection;
    uint32_t hlsMuxAacAudioInToAdts;
    uint32_t hlsLiveMaxSegmentLengthSec;
    uint32_t hlsLiveGopsPerSegment;
    uint32_t hlsVodGopsPerSegment;
    uint32_t hlsVodMaxSegmentLengthSec;
    uint32_t dashLiveSimpleMux;
    uint32_t dashLiveGopsPerSamplesRun;
    uint32_t dashLiveGopsPerFragment;
    uint32_t dashLiveGopsPerSegment;
    uint32_t dashLiveSegmentMinLengthMs;
    uint32_t dashLiveSegmentMaxLengthMs;
    uint32_t dashLiveSamplesRunIntervalLengthMs;
    uint32_t dashLiveFragmentIntervalLengthMs;
    uint32_t dashLiveBufferingLengthMs;
    uint32_t dashSuggestedPresentationDelayMs;
    uint32_t dashMinUpdatePeriodMs;
    uint32_t dashShiftBufferLengthMs;
    uint32_t dashLiveBandwidthVideo;
    uint32_t dashLiveBandwidthAudio;
    uint32_t dashShiftSegmentAvailabilityTimeMs;
    uint32_t dashAccumulateStreamBeforeFirstMpdMs;
    uint32_t dashLiveVideoFrameMaxDurationMs;
    uint32_t dashVodSimpleMux;
    uint32_t dashVodGopsPerSamplesRun;
    uint32_t dashVodGopsPerFragment;
    uint32_t dashVodGopsPerSegment;
    uint32_t dashVodSegmentMinLengthMs;
    uint32_t dashVodSegmentMaxLengthMs;
    uint32_t dashVodSamplesRunIntervalLengthMs;
    uint32_t dashVodFragmentIntervalLengthMs;
    uint32_t dashVodBufferingLengthMs;
    uint32_t dashVodBandwidthVideo;
    uint32_t dashVodBandwidthAudio;
    uint32_t dashVodVideoFrameMaxDurationMs;
    uint32_t udpMaxPacketSize;
    char hostName[16];         // zero-terminated, cut to 15 characters
    char peerAddress[16];      // zero-terminated
    uint32_t peerPort;
    uint32_t rtspUdpPortBase;
    uint32_t rtspTransport[4]; // the RTP sink's transport request words, else 0
    uint32_t rtspAuthEnabled;
    uint32_t fileOption;       // 0 from the opener; the file configuration may set it
};
static_assert(sizeof(SMediaContainerSettings) == 208, "52 words");

// A word set by the source container (1 cameras, 0 MP4 files) and the
// source's settings; handed to the muxer factory.
struct SMuxerParams
{
    uint32_t sourceKind;
    SMediaContainerSettings settings;
};
static_assert(sizeof(SMuxerParams) == 212, "a word and the settings");

enum : uint32_t
{
    STREAM_DIRECTION_NONE = 0,
    STREAM_DIRECTION_PUBLISH = 1,
    STREAM_DIRECTION_PLAY = 2,
};

struct SStreamNames
{
    char appName[256];
    char streamName[256];
    uint32_t direction;
    uint32_t reserved;
};

// The kind word of an SContainerEvent holds one of the enums below, by the
// road the event travels: a sink's control event to its stream
// (EControlEvent), the stream's command to a file playback
// (EPlaybackCommand), the playback's event to its container
// (EContainerEvent), a container's opening-dialogue command
// (EContainerCommand) or a player's command out of a sink (EControlCommand).
// KindWord spells one for the record.
template <typename TKind>
constexpr uint32_t KindWord(TKind kind)
{
    return static_cast<uint32_t>(kind);
}

// Kinds of container events.
enum class EContainerEvent : uint32_t
{
    kSeek = 1,
    kPause = 2,
    kResume = 3,
    kDashSegment = 6,  // a header or segment request (SSegmentRequest)
    kOwnsObject = 7,
    kEmpty = 9,
};

// Kinds of control events a sink posts to its stream. The stream hands a
// resync, pause or resume on to its source unchanged, where it is the
// playback's seek, pause or resume; a forwarded event goes to the source at
// once, where it is the playback's segment request.
enum class EControlEvent : uint32_t
{
    kResync = 1,
    kPause = 2,
    kResume = 3,
    kForward = 4,
    kNone = 9,
};

// Commands of a file playback (the kind of the event the stream posts to
// its source): play carries the position (ms) in values[0] and values[1]
// (low, high word), seek in values[0]; a segment request is an
// SSegmentRequest.
enum class EPlaybackCommand : uint32_t
{
    kPlay = 0,
    kSeek = 1,
    kPause = 2,
    kResume = 3,
    kSegment = 4,
};
static_assert(KindWord(EControlEvent::kResync) == KindWord(EPlaybackCommand::kSeek) &&
                  KindWord(EControlEvent::kPause) == KindWord(EPlaybackCommand::kPause) &&
                  KindWord(EControlEvent::kResume) == KindWord(EPlaybackCommand::kResume) &&
                  KindWord(EControlEvent::kForward) == KindWord(EPlaybackCommand::kSegment),
              "the stream hands control events to the playback unchanged");

// An object owned by a container event of kind 7.
class IContainerEventObject
{
public:
    virtual ~IContainerEventObject() {}
};

// A stream control event passed between stream objects and containers.
struct SContainerEvent
{
    uint32_t kind;
    uint32_t values[4];
    IContainerEventObject* object;  // owned for kind 7
    CBuffer buffers[2];
};

// A header or segment request of an HTTP VOD viewer, as the four words of
// its control event carry it: the window the source reads (ms), the list
// stream (-1: every stream, as the HLS VOD sink's ranges give it) and the
// segment index (the stream's segment count asks for its header).
struct SSegmentRequest
{
    uint32_t windowStart;
    uint32_t windowEnd;
    int32_t stream;
    uint32_t segment;
};
SSegmentRequest SegmentRequestOf(const SContainerEvent& event);
// Writes the request into the event's four words (the kind is left as is).
void SetSegmentRequest(SContainerEvent& event, const SSegmentRequest& request);

void ContainerEventInit(SContainerEvent& event);
// Deletes the owned object of kind 7, then releases both buffers.
void ContainerEventDestroy(SContainerEvent& event);
// The destination receives the kind and values, the owned object of kind 7
// (any other kind: no object) and empty buffers; the source becomes kind 9
// with zero values, keeps its buffers and no longer holds an owned object.
void ContainerEventMove(SContainerEvent& from, SContainerEvent& to);
// Destroys a tracked event record and frees it; null is ignored.
void ContainerEventFree(SContainerEvent* event);

// Commands of a container's opening dialogue, answered by open with result
// code EResult::kCommand and the event record in the result (the
// command is the event's kind, an EContainerCommand):
//  1 the playback start position (values[0]);
//  7 an RTSP client asks for RTP over UDP (the owned object: its request,
//    SRtpUdpSinkRequest of the RTSP library; buffers[0] the answer when the
//    RTP sink starts, buffers[1] the answer when it cannot);
//  8 the RTP-over-UDP sink of the session id in values[0] stops and the
//    port pair from values[1] is given back (buffers[0] the answer).
enum class EContainerCommand : uint32_t
{
    kStartPosition = 1,
    kRtpOverUdp = 7,
    kRtpRelease = 8,
};
// readDemux of a sink answers EResult::kCommand with a player's
// command; this kind ends the session once its reply (buffers[0]) is out,
// any other is answered with buffers[1].
enum class EControlCommand : uint32_t
{
    kClose = 5,
};

struct CResult;
// The result carries the tracked event record (taken over); releasing the
// result's buffer frees it.
void ContainerCommandResultInit(CResult& result, SContainerEvent* event);
// The carried record (owned by the caller: ContainerEventFree), or null.
SContainerEvent* ContainerCommandResultTake(CResult& result);
