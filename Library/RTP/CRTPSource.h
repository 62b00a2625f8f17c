#pragma once
// CRTPSource: the RTP receiver of a publishing RTSP connection. Cuts the
// interleaved byte stream ('$' frames) into RTP and RTCP packets, rebuilds
// video frames (H.264, H.265, JPEG) and audio units, gives each a time in
// milliseconds (sender reports line the two tracks up; each track's time
// stamps are counted on past their 32-bit wrap) and hands out one media
// chunk per call, in time order between the tracks.
//
// The first decoder configuration comes from the announced description or
// from the first parameter sets received. Parameter sets that differ from
// the ones in use later on make a new configuration from the key frame that
// carries them: that frame goes out with kFlagNewConfig, the new sets in
// front of its units, and a new description of its own attached; the old
// description is left as it is for whoever holds it. Repeated sets equal to
// the ones in use change nothing.
//
// Driven by the stream object of its connection; takes no lock of its own.

#include "Engine/EngineBaseClasses/CResult.h"
#include "Engine/MemoryManagement/Lists/CQueue.h"
#include "Library/Util/SerialTime.h"

#include <cstdint>

class CBasicAllocator;
class IMediaContentInfo;
struct SVideoConfigSets;

class CRTPSource
{
public:
    // Queued items per queue.
    static const uint32_t kQueueCapacity = 1000;
    // Input buffers are made at least this large.
    static const uint32_t kInputBlock = 1048576;
    // Bytes held at most; a single input of this size or more is refused.
    static const uint32_t kInputLimit = 20971520;
    // H.265 frames of one time stamp kept for joining.
    static const uint32_t kPartSlots = 10;

    // The streams as announced: video codec (1 H.264, 2 H.265, 3 JPEG),
    // audio codec (0 none, 1 AAC, else PCM), audio sample rate and whether
    // the video stream already carries its decoder configuration. The
    // receiver keeps a reference to info.
    CRTPSource(IMediaContentInfo* info, uint32_t videoCodec, uint32_t audioCodec, uint32_t audioRate,
               uint32_t decoderConfigPresent);
    ~CRTPSource();
    CRTPSource(const CRTPSource&) = delete;
    CRTPSource& operator=(const CRTPSource&) = delete;

    // Keeps the first non-null allocator (chunk data comes from it).
    void SetAllocator(CBasicAllocator* allocator);
    bool HasDecoderConfig() const { return m_configPresent; }
    // The description of the stream as of the last chunk handed out: the
    // one given at construction until a new configuration went out (not
    // referenced for the caller).
    IMediaContentInfo* GetDescription() const { return m_info; }

    // Takes received bytes (may be empty). Code 3: a chunk was made or more
    // is buffered (call again without bytes); 0: a chunk and nothing more
    // ready; 2: nothing to hand out; 1: input overflow. A chunk is carried as
    // a media chunk record (MediaChunkResultInit).
    CResult Input(const CBuffer& bytes);
    // The peer's connection closed without a BYE or TEARDOWN: the held
    // pictures are let go as at those; Input without bytes hands them out.
    void EndOfInput() { ReleaseHeldPictures(); }

private:
    struct SChange;
    struct SReport;

    struct Flags
    {
        bool senderReport;
        bool video;
        bool audio;
        bool endOfFrame;
        bool continues;
    };

    bool Append(const CBuffer& bytes, CResult& result);
    CResult ProcessPacket(const uint8_t* packet, uint32_t size);
    Flags ParseHeader(const uint8_t* packet, uint32_t size);
    void RecordSenderReport(const uint8_t* packet, uint32_t size);
    void QueueAudio(const uint8_t* packet, uint32_t size);
    void Push(CQueue& queue, const CBuffer& item, const char* what);
    CBuffer BuildVideoFrame(const uint8_t* packet, uint32_t size);
    CBuffer BuildJpegFrame(const uint8_t* packet, uint32_t size);
    CBuffer GroupH265(CBuffer frame);
    void JoinH264(CBuffer frame);
    void ReleasePendingFrame();
    // The bytes of the parameter sets in front of a new configuration's
    // frame (behind its header); 0 when they do not hold together.
    uint32_t FrontSetsSize(const CBuffer& frame) const;
    // H.265: the frames of the last time stamp joined (empty when there is
    // nothing to join); the part slots are emptied.
    CBuffer JoinParts();
    // At the end of the stream (a BYE of the peer or its TEARDOWN) the
    // pictures held for later slices of their time stamp go to the frame
    // queue.
    void ReleaseHeldPictures();
    static bool HasBye(const uint8_t* packet, uint32_t size);
    void MakeDecoderConfig();
    // The description of the last configuration made: the newest change
    // still waiting for its key frame to leave, else the one in use.
    IMediaContentInfo* LatestDescription() const;
    // The description of a new configuration when the picture's parameter
    // sets (its queued packets and current) differ from the last one made
    // and can be read (one reference for the caller), with all its sets in
    // front (they point into its record); else null.
    IMediaContentInfo* NewConfiguration(const CBuffer& current, SVideoConfigSets& front);
    // A change made waits, in order, for its key frame (numbered in the
    // frame's SSRC bytes). False without memory.
    bool AddChange(uint32_t number, IMediaContentInfo* info);
    // Unlinks the change after previous (the first with null); its
    // description's reference goes to the caller.
    IMediaContentInfo* RemoveChange(SChange* previous);
    // The description of change number as its key frame leaves (one
    // reference for the caller), or null; changes made before it whose
    // frames were lost are released.
    IMediaContentInfo* TakeChange(uint32_t number);
    // A frame dropped on its way out takes its change with it, so that the
    // next picture with those sets makes it again.
    void ForgetChange(const CBuffer& frame);
    void DropFrame(CBuffer& frame);
    CResult Emit();
    // Gives the track its origin: the time stamp that is 0 ms.
    void StartTiming(bool video, uint32_t timeStamp);
    // Two tracks, sender reports of two sources or more: once one track's
    // source has matched its report, the first report of another source is
    // taken for the other track until that track's own packets name its
    // source (NameSource).
    void MatchTheOtherReport();
    // A track's packet names its source: the track's timing follows that
    // source's report, or waits for it when none has come yet.
    void NameSource(bool video, uint32_t ssrc);
    // The first report of a source, or null.
    const SReport* FindReport(uint32_t ssrc) const;
    // Keeps the first report of a new source (see m_reports).
    void KeepReport(uint32_t ssrc, uint32_t time);
    // Milliseconds of a tick count at rate, rounded down.
    static int64_t TicksToMs(int64_t ticks, uint32_t rate);
    int64_t PacketTime(const CBuffer& item, bool video);
    bool MakeChunk(CBuffer item, bool video, int64_t time, CResult& result);
    void DrainVideoPackets();

    bool m_hasAudio;
    bool m_audioIsAac;
    uint8_t* m_inputBlock;       // heap block behind the held bytes
    uint32_t m_inputCapacity;
    uint32_t m_inputStart;       // offset of the held bytes in the block
    uint32_t m_inputHeld;
    int64_t m_videoOrigin;       // ms of the video clock that are 0 ms
    int64_t m_audioOrigin;
    // Each track's RTP time stamps counted on past their wrap, from the
    // value that gave the track its origin.
    SSerialTime32 m_videoClock;
    SSerialTime32 m_audioClock;
    uint32_t m_videoSsrc;
    uint32_t m_audioSsrc;
    bool m_videoTimingKnown;
    bool m_audioTimingKnown;
    bool m_configPresent;
    uint32_t m_previousTimeStamp;
    uint32_t m_partsThisTimeStamp;
    uint32_t m_mostParts;
    uint32_t m_framesBuilt;
    CBuffer m_parts[kPartSlots];
    // H.264: the frame of the picture being received (its slices joined),
    // handed out at the picture's marker bit or at the next time stamp.
    CBuffer m_pendingFrame;
    int64_t m_lastEmitted;
    // The first sender report of each source, in arrival order: the
    // reports a sender leads its first key frame with, one per track, and
    // those of other sources (stray or forged) beside them. When the table
    // is full a new source's report takes the place of the oldest one that
    // no track's packets have named, the connection's first report apart:
    // a burst of strays pushes out older strays, never a report a track
    // follows, and a track's own report is kept unless kReportSources - 1
    // reports of other sources come between it and the track's first
    // packet.
    struct SReport
    {
        uint32_t ssrc;
        uint32_t time;
    };
    static const uint32_t kReportSources = 32;
    SReport m_reports[kReportSources];
    uint32_t m_reportCount;
    // A track's source taken from the other track's report, not yet named
    // by its own packets.
    bool m_videoSsrcGuessed;
    bool m_audioSsrcGuessed;
    bool m_h264;
    bool m_h265;
    bool m_jpeg;
    bool m_jpegSizeSet;
    CQueue m_videoPackets;
    CQueue m_videoFrames;
    CQueue m_audioPackets;
    IMediaContentInfo* m_info;  // referenced; replaced at a new configuration
    CBasicAllocator* m_allocator;
    uint32_t m_audioClockRate;
    uint32_t m_videoTrack;
    uint32_t m_audioTrack;
    // Unreadable parameter sets are reported once per connection.
    bool m_unreadableReported;
    struct SChange
    {
        uint32_t number;
        IMediaContentInfo* info;  // referenced
        SChange* next;
    };
    SChange* m_changes;  // made, oldest first, each waiting for its key frame
    SChange* m_lastChange;
    uint32_t m_changeNumber;
};
