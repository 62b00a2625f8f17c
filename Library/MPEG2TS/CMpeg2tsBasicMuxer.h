#pragma once
// CMpeg2tsBasicMuxer: one program (at most one H.264 video and one AAC audio
// stream) as an MPEG-2 transport stream of 188-byte packets written in place
// into an output area that a subclass provides. After every packet the muxer
// calls PacketWritten, which answers whether 188 more bytes fit (the
// subclass may move the output area to a new block there).
//
// Frames are packetised the moment they are pushed, straight from their
// bytes through the stream's converter into the packet payload: a chunk's
// bytes (PushChunk; the muxer keeps no reference on a chunk), or those of a
// frame stored in a frames buffer (PushFrame, after CreateStreamPayloads),
// which is released to the buffer once written. Packets sit on a 27 MHz packet clock
// whose rate comes from the video stream's H.264 level, so PCRs on their own
// PID stay at most 100 ms apart and idle time is bridged by PCR packets.
//
// Single-threaded: one owner drives it.

#include <cstdint>

#include "Library/FramesBuffer/CFramesBuffer.h"

class CBitStreamFormatConverter;
class IMediaContentInfo;
struct SMediaChunk;

namespace Mpeg2ts
{
const uint32_t kPacketSize = 188;
const uint16_t kPatPid = 0x0000;
const uint16_t kPmtPid = 0x0010;
const uint16_t kPcrPid = 0x0011;
const uint16_t kVideoPid = 0x0012;
const uint16_t kAudioPid = 0x0013;
const uint16_t kNullPid = 0x1FFF;
const uint64_t kTicksPerMs = 27000;
// The longest PCR gap: 100 ms of the 27 MHz clock.
const int64_t kMaxPcrGapTicks = 2700000;

// CRC-32/MPEG-2 of a PSI section.
uint32_t Crc32(const uint8_t* data, uint32_t size);
// The six bytes of a PCR field for a 27 MHz time.
void WritePcrField(uint8_t* out, uint64_t ticks);
// A 33-bit 90 kHz time stamp with its 4-bit prefix and marker bits.
void WriteTimestamp(uint8_t* out, uint8_t prefix, uint64_t ticks90k);

// One row of the level table.
struct SLevelRow
{
    uint32_t key;           // level_idc, 200 for level 1b
    uint32_t maxByteRate;   // of the video decoder buffer model
    uint32_t tsByteRate;
    uint32_t granularity;   // G, bytes per second step
};
// The row of a level (constraint byte: bit 0x10 with level_idc 11 is 1b),
// or null for a level outside the table.
const SLevelRow* FindLevelRow(uint8_t levelIdc, uint8_t constraintFlags);
} // namespace Mpeg2ts

class CMpeg2tsBasicMuxer
{
public:
    // Option flags of Initialize.
    static const uint32_t kFlagAudioAdts = 1;  // else LOAS/LATM

    CMpeg2tsBasicMuxer();
    // Not virtual: the muxer is destroyed as the subclass that owns it.
    ~CMpeg2tsBasicMuxer();
    CMpeg2tsBasicMuxer(const CMpeg2tsBasicMuxer&) = delete;
    CMpeg2tsBasicMuxer& operator=(const CMpeg2tsBasicMuxer&) = delete;

    // Chooses the streams, the rates and the converters. False when no
    // stream can be carried, the video is H.265 (not carried), its level is
    // not in the table, or a converter refuses the stream's configuration.
    bool Initialize(IMediaContentInfo* info, uint32_t flags);

    // Restarts the packet clock at a media time (ms) and resets the buffer
    // models; with writeTables, writes PAT (with a PCR), PMT and a PCR
    // packet. False when writing fails.
    bool Start(int64_t timeMs, bool writeTables);
    // Packetises one frame of a carried stream (a chunk that is not of the
    // video stream is taken as audio). False when writing failed.
    bool PushChunk(const SMediaChunk& chunk);
    // Ends with a PCR packet when more than one packet followed the last PCR.
    bool Flush();

    // Frames of a frames buffer: each carried stream gets a reader of the
    // buffer's frames (made once, here); the muxer holds a reference on the
    // buffer. False when called twice, without a buffer or without memory.
    bool CreateStreamPayloads(CFramesBuffer* framesBuffer);
    // Packetises one frame of the frames buffer. The frame header carries
    // the track index (streamValue), the DTS (firstTime) and PTS (secondTime)
    // in ms, and in furtherValue the key-frame bit kFrameKey (the other bits
    // are the caller's). A frame written completely is released to the
    // buffer and the video or audio counter (when given) goes up; when
    // writing fails, the frame stays in the buffer and false is answered.
    bool PushFrame(SFrameHeader* frame, uint32_t* videoFrames, uint32_t* audioFrames);
    static constexpr uint32_t kFrameKey = 1;

    int32_t GetVideoStreamIndex() const { return m_streams[0].index; }
    int32_t GetAudioStreamIndex() const { return m_streams[1].index; }
    bool HasVideo() const { return m_streams[0].index >= 0; }
    bool HasAudio() const { return m_streams[1].index >= 0; }
    uint32_t GetTsByteRate() const { return m_tsByteRate; }
    uint32_t GetTicksPerPacket() const { return m_ticksPerPacket; }

protected:
    // Called after every packet: true while 188 more bytes fit at
    // m_out + m_outPosition. The base cannot write.
    virtual bool PacketWritten();

    uint8_t* m_out;
    uint32_t m_outPosition;
    uint32_t m_outCapacity;

private:
    struct SStreamState
    {
        int32_t index;          // -1 when not carried
        bool audio;
        uint32_t pesHeaderSize; // 19 video (PTS, DTS), 14 audio (PTS)
        uint16_t pid;
        uint8_t streamId;
        uint8_t counter;        // index into m_counters
        CBitStreamFormatConverter* converter;
        int64_t due;            // ticks
        // Decoder buffer model: room left, refilled by 512 bytes per leak.
        uint32_t leakTicks;
        uint32_t bufferSize;
        uint32_t bufferRoom;
        int64_t lastLeak;
    };
    enum { kCounterPat = 0, kCounterPmt = 1, kCounterVideo = 2, kCounterAudio = 3 };

    bool ChooseStreams(IMediaContentInfo* info, uint32_t flags);
    bool SetVideo(IMediaContentInfo* info);
    bool SetAudio(IMediaContentInfo* info, uint32_t flags);
    void ResetBufferModels();
    void Leak(SStreamState& s);
    uint32_t Ticks(uint32_t bytes) const;  // ceil, at the TS rate

    uint8_t* BeginPacket(uint16_t pid, bool unitStart, uint8_t adaptationControl, uint8_t counter);
    bool EndPacket();
    bool WritePcrPacket(int64_t time);
    bool WriteNullPacket();
    bool WritePat(bool withPcr);
    bool WritePmt();
    uint32_t WritePmtSection(uint8_t* out) const;
    bool WriteFramePacket(SStreamState& s, int64_t ptsMs, int64_t dtsMs, uint32_t frameSize, uint32_t& sent);
    // Places the frame's packets on the clock (nulls, a jump or bridging
    // PCRs first when needed).
    bool WriteFrame(SStreamState& s, int64_t ptsMs, int64_t dtsMs, uint32_t frameSize);
    SStreamState& StreamOf(uint32_t trackIndex);
    // The converter's flags for a frame: key frames carry the parameter sets.
    static uint32_t ConverterFlags(const SStreamState& s, bool key);

    uint32_t m_flags;
    SStreamState m_streams[2];  // video, audio
    uint8_t m_counters[4];
    uint8_t m_profile;
    uint8_t m_constraints;
    uint8_t m_level;
    uint8_t m_audioConfig[32];
    uint32_t m_audioConfigSize;
    // Rates.
    uint32_t m_maxByteRate;
    uint32_t m_tsByteRate;
    uint32_t m_granularity;
    uint32_t m_ticksPerPacket;
    uint32_t m_t11;
    uint32_t m_startDelayMs;
    // Clock.
    int64_t m_clock;            // slot of the next packet
    int64_t m_lastPcr;
    uint32_t m_packetsSincePcr; // the PCR packet counts as the first
    // Frames from a frames buffer: the buffer and a reader per stream.
    CFramesBuffer* m_framesBuffer;
    CFramesBuffer::CFramesBufferSourcePayload* m_payloads[2];
};
