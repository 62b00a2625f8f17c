#pragma once

#include "Library/ContainerLibs/MMF/MMFErrors.h"
#include "Library/ContainerLibs/MMF/MMFStreamInfo.h"
#include "Library/ContainerLibs/MMF/MMFValues.h"

#include <cstdint>

namespace MMF {
class CBaseMediaReaderInterfaceObject;

// No time stamp: the library generates it.
constexpr uint64_t MMF_INVALID_TIME_STAMP = 0xFFFFFFFFFFFFFFFFull;

// A packet as the caller hands it over.
struct SMediaPacketInfo
{
    uint32_t streamIndex;
    uint64_t dts;
    uint64_t pts;
    uint32_t dataWords[3];  // flags (bit 0 key frame), unused, data size in bytes
    int32_t pictureDisplayNumberOffset;
    uint32_t packetUncompressedSize;  // AAC: samples in the frame
    uint8_t* data = nullptr;  // the packet's bytes (a 32-bit word cannot hold a pointer on every target)
};

// The data words of a packet record.
enum : uint32_t
{
    PACKET_WORD_FLAGS = 0,
    PACKET_WORD_SIZE = 2,
};
constexpr uint32_t MMF_PACKET_FLAG_KEY_FRAME = 1;

namespace IsoBaseMediaObjects {

// A packet with its times in the track time scale, as the track writer takes it.
struct SBaseMediaPacketInfo
{
    uint32_t streamIndex;
    uint64_t dts;
    uint64_t pts;
    uint32_t dataWords[3];  // as in SMediaPacketInfo
    uint32_t reserved;
    uint32_t uncompressedSize;
    // Where the sample goes in the file; the chunk alignment may raise it.
    uint64_t fileOffset;
    uint32_t samplesCount;
    uint8_t* data = nullptr;  // the sample's bytes; the NAL conversion may move it forward
    // Filled by the tables: the file offset of the chunk that holds the sample.
    uint64_t chunkOffset = 0;

    uint32_t GetSize() const { return dataWords[PACKET_WORD_SIZE]; }
    void SetSize(uint32_t size) { dataWords[PACKET_WORD_SIZE] = size; }
    bool IsKeyFrame() const { return (dataWords[PACKET_WORD_FLAGS] & MMF_PACKET_FLAG_KEY_FRAME) != 0; }
};

// What a track knows of its end after it deleted samples.
struct SBaseMediaLastDtsInfo
{
    uint64_t lastDts;
    uint32_t samplesInLastPacket;
    uint32_t lastDtsOriginalDelta;
};

// A parameter set by number (samples per chunk, chunk alignment, packet time
// scale, last-sample duration) for one stream.
struct SBaseMediaParamValue
{
    uint32_t value;
    uint32_t streamIndex;
};

enum EBaseMediaParamId : uint32_t
{
    PARAM_SAMPLES_PER_CHUNK = 4,
    PARAM_CHUNK_ALIGNMENT = 5,
    PARAM_PACKET_TIME_SCALE = 8,
    PARAM_MOVIE_TIME_SCALE = 12,
    PARAM_TRACK_TIME_SCALE = 13,
    PARAM_NO_COMPOSITION_OFFSETS = 14,
    PARAM_LAST_SAMPLE_DURATION = 19,
};

// What GetVideoTimingParameter answers.
enum EVideoTimingParameter : uint32_t
{
    VIDEO_TIMING_TIME_SCALE = 13,
    VIDEO_TIMING_FRAME_DURATION = 14,
};

// Error code of a packet whose time stamps break the stream's rules; the
// detail is the stream index.
constexpr uint32_t MMF_ERROR_PACKET_TIME_STAMPS = 68;

// The timing authority of one file being written: time scales, chunking, and
// the completion and conversion of every packet's time stamps.
class CBaseMediaParams
{
public:
    CBaseMediaParams(uint32_t mediaFileType, CStreamsInfo& streams, bool editListDisabled, CErrorReporting& errors);

    virtual uint32_t MillisecondsToSamples(const SAudioStreamInfo& stream, uint32_t ms);
    virtual ~CBaseMediaParams();
    virtual bool ApplyParameters(CParamsContainer* params);
    // The states of a file reopened for writing, from the reader of that
    // file: the movie and track time scales, and per stream how many samples
    // it holds, where its last one starts and how long it lasts, and its
    // first times in the movie scale. False with edit lists disabled.
    virtual bool LoadFromExistingFile(CBaseMediaReaderInterfaceObject& reader);
    virtual uint32_t GetMovieTimeScale();
    virtual uint32_t GetTrackTimeScale(uint32_t stream);
    virtual uint32_t GetPacketTimeScale(uint32_t stream);
    virtual bool GetPacketTimeScaleChecked(uint32_t stream, uint32_t& out);
    virtual uint32_t GetSamplesPerChunk(uint32_t stream);
    virtual uint32_t GetChunkAlignment(uint32_t stream);
    virtual uint32_t GetPcmFrameSize(uint32_t stream);
    virtual uint32_t GetDefaultValue() { return 4096; }
    // False with error 68 (detail the stream index) for a packet whose stamps
    // break the stream's rules; the stream's state is then as before.
    virtual bool GetBaseMediaPacketInfo(const MMF::SMediaPacketInfo& in, SBaseMediaPacketInfo& out);
    virtual uint32_t GetSampleOffset(uint32_t stream, uint32_t sampleIndex);
    virtual bool SetParameter(uint32_t id, const SBaseMediaParamValue& value);
    virtual bool GetVideoTimingParameter(uint32_t id, uint32_t stream, uint64_t& out);
    virtual bool UpdateAfterDeletingLastSamples(uint32_t stream, uint64_t deletedCount, const SBaseMediaLastDtsInfo& info);
    // A state for the stream that was added last.
    virtual bool AddStreamState();
    virtual void GetTextBoxSize(uint32_t& width, uint32_t& height);
    virtual bool NeedsCompositionOffsets(uint32_t stream);
    virtual bool AllSamplesAreSync(uint32_t stream);

    uint64_t GetLastDts(uint32_t stream);
    uint64_t GetLastPts(uint32_t stream, const uint32_t* maxDuration);
    uint64_t PacketTimeStampToTrackTimeStamp(uint32_t stream, uint64_t t);
    uint64_t TrackTimeStampToPacketTimeStamp(uint32_t stream, uint64_t t);
    uint64_t GetFirstDtsInMovieScale(uint32_t stream) const;
    uint64_t GetFirstPtsInMovieScale(uint32_t stream) const;
    void SetMaxPts(uint32_t stream, uint64_t pts);

    CBaseMediaParams(const CBaseMediaParams&) = delete;
    CBaseMediaParams& operator=(const CBaseMediaParams&) = delete;

private:
    struct SStreamState;
    enum ERefusal : uint32_t;

    SStreamInfo& Stream(uint32_t s);
    uint32_t StreamCount();
    SStreamState& State(uint32_t s);
    bool CreateState(uint32_t s);
    bool CheckStreamTimeScales(uint32_t s);
    bool Refuse(uint32_t s, ERefusal why);
    uint64_t AutomaticVideoTime(uint32_t s, uint64_t frames);
    uint64_t AverageDuration(const SStreamState& state);

    uint32_t m_mediaFileType;
    uint32_t m_movieTimeScale;
    CStreamsInfo& m_streamsInfo;
    CErrorReporting& m_errors;
    SStreamState** m_states;
    uint32_t m_statesCount;
    uint32_t m_referenceVideoStream;
    bool m_editListDisabled;
};

} // namespace IsoBaseMediaObjects
} // namespace MMF
