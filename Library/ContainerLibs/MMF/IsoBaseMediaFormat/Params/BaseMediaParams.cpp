/*
 * Keeps the timing state of each stream of a file being written and turns the timestamps of
 * incoming packets into decoding and presentation times in the track time scale. States are
 * created one per stream, in stream order, by ApplyParameters, AddStreamState or
 * LoadFromExistingFile, which fills them from a reader so an existing file can be continued. Time
 * scales come from parameters where set and otherwise from the stream info. GetBaseMediaPacketInfo
 * checks each packet against its stream's mode, either automatic (times generated from counts) or
 * manual (times given), before it changes any state. GetLastDts, GetLastPts and
 * UpdateAfterDeletingLastSamples then read or rewind that state.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Params/BaseMediaParams.h"

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaReaderInterfaceObject.h"

#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"

#include <cstring>

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {

constexpr uint32_t kStreamVideo = MMF_LIB_STREAM_TYPE_VIDEO;
constexpr uint32_t kStreamAudio = MMF_LIB_STREAM_TYPE_AUDIO;
constexpr uint32_t kStreamText = MMF_LIB_STREAM_TYPE_TEXT;
constexpr uint32_t kCodecH264 = MMF_CODEC_H264;
constexpr uint32_t kCodecH265 = MMF_CODEC_H265;
constexpr uint32_t kCodecAac = MMF_CODEC_AAC;
// Marks a time scale that is not yet set, and the absence of a reference video stream.
constexpr uint32_t kNone = 0xFFFFFFFF;

// The code treats codec ids 3 to 8, inclusive, as PCM.
bool IsPcm(uint32_t codec)
{
    return codec >= 3 && codec <= 8;
}

// t from time scale `from` to time scale `to`, to the nearest unit; a scale
// of 0 leaves t as it is.
uint64_t Convert(uint64_t t, uint64_t from, uint64_t to)
{
    if (from == to || from == 0)
    {
        return t;
    }
    // For example, 1001 from 30000 to 1000 gives (1001000 + 15000) / 30000 = 33.
    return (t * to + from / 2) / from;
}

uint64_t CeilDiv(uint64_t a, uint64_t b)
{
    // A divisor of 0 gives 0 instead of dividing. For example, a = 10 and b = 4 give 3.
    return b == 0 ? 0 : (a + b - 1) / b;
}

// Indexed by ERefusal values, so the order of the messages must match the order of the enum.
const char* const kRefusalMessages[] = {
    "PTS/DTS both must be set to valid values OR both must be set to MMF_INVALID_TIME_STAMP!",
    "For stream, which uses automatic PTS/DTS generation, PTS/DTS of all packets (except the first one) must be "
    "MMF_INVALID_TIME_STAMP!",
    "packet PTS/DTS for stream, where automatic PTS/DTS generation disabled, must NOT be MMF_INVALID_TIME_STAMP!",
    "Automatic PTS/DTS generation is not supported for text stream - PTS/DTS must not be set to "
    "MMF_INVALID_TIME_STAMP!",
    "For audio AAC packet, non-zero packetUncompressedSize must be specified in the SAudioStreamInfo or in the "
    "packet!",
    "packet PTS/DTS must not be below the first DTS of the stream!",
    "Automatic PTS/DTS generation needs a non-zero video time scale!",
    "pictureDisplayNumberOffset must not be below -1!",
};

} // namespace

// Each value is an index into kRefusalMessages, and Refuse reads the message there.
enum CBaseMediaParams::ERefusal : uint32_t
{
    REFUSE_MIXED_STAMPS,
    REFUSE_STAMPS_ON_AUTOMATIC,
    REFUSE_NO_STAMPS_ON_MANUAL,
    REFUSE_AUTOMATIC_TEXT,
    REFUSE_AAC_WITHOUT_FRAME_SIZE,
    REFUSE_BELOW_FIRST_DTS,
    REFUSE_VIDEO_WITHOUT_TIME_SCALE,
    REFUSE_DISPLAY_OFFSET,
};

struct CBaseMediaParams::SStreamState
{
    // 0 means unset, and GetSamplesPerChunk then uses the stream-type default.
    uint32_t samplesPerChunk;
    uint32_t chunkAlignment;
    // kNone until a parameter or the reader sets it. GetTrackTimeScale falls back on the stream
    // info while it is kNone.
    uint32_t trackTimeScale;
    // 1000000 at creation. A value of 0 makes GetPacketTimeScale use the track time scale.
    uint32_t packetTimeScale;
    // Set by the composition-offsets parameter. It turns off composition offsets for H.264 and
    // H.265 video only.
    bool noCompositionOffsets;
    // The stream's mode as last committed. True when its packets carry no timestamps and times are
    // generated.
    bool automatic;
    // Kept in the track time scale. Once it is non-zero, the packet time scale can no longer be
    // changed.
    uint32_t lastSampleDuration;
    // Set at creation and cleared by the first packet taken. A stream loaded from a file with
    // samples still has it set, so its next packet is handled as a reopened stream.
    bool movieScaleFlag;
    // Set by a first manual packet and cleared by the next packet. It lets the second packet,
    // once, switch the stream to automatic timing.
    bool switchToAutomatic;
    uint64_t firstDts;
    uint64_t firstPts;
    // First decoding time in the movie time scale. GetWalkStart reads it through
    // GetFirstDtsInMovieScale.
    uint64_t firstDtsMovie;
    uint64_t firstPtsMovie;
    // Used only with edit lists disabled: the first decoding time in the track time scale, added
    // to generated times.
    uint64_t startOffset;
    // Samples taken so far, where PCM counts sample frames and every other codec counts packets.
    uint64_t samplesCount;
    // AAC position in audio samples (sampleRate units), advanced by each packet's frame size.
    uint64_t aacSamplePosition;
    uint64_t lastDts;
    uint32_t samplesInLastPacket;
    uint32_t aacSamplesInLastPacket;
    // Known duration of the last sample, from the reader or from a deletion. A value of 0 makes
    // GetLastDts compute the duration.
    uint32_t lastDtsOriginalDelta;
    uint64_t maxPts;
    // Only the first refusal of a stream is logged. Later refusals still set the error.
    bool refusalLogged;
};

CBaseMediaParams::CBaseMediaParams(uint32_t mediaFileType, CStreamsInfo& streams, bool editListDisabled,
                                   CErrorReporting& errors)
    : m_mediaFileType(mediaFileType),
      m_movieTimeScale(kNone),
      m_streamsInfo(streams),
      m_errors(errors),
      m_states(nullptr),
      m_statesCount(0),
      m_referenceVideoStream(kNone),
      m_editListDisabled(editListDisabled)
{
    // The reference video stream is the first video stream.
    for (uint32_t s = 0; s < StreamCount(); ++s)
    {
        if (Stream(s).streamType == kStreamVideo)
        {
            m_referenceVideoStream = s;
            break;
        }
    }
}

CBaseMediaParams::~CBaseMediaParams()
{
    // Each state is freed before the array that holds their pointers.
    for (uint32_t s = 0; s < m_statesCount; ++s)
    {
        MMF_FREE(m_states[s]);
    }
    MMF_FREE(m_states);
}

SStreamInfo& CBaseMediaParams::Stream(uint32_t s)
{
    return m_streamsInfo[s];
}

uint32_t CBaseMediaParams::StreamCount()
{
    return m_streamsInfo.GetCount();
}

CBaseMediaParams::SStreamState& CBaseMediaParams::State(uint32_t s)
{
    // Only the assert guards the index. Callers must have created the state for `s`.
    MMF_ASSERT(s < m_statesCount);
    return *m_states[s];
}

uint32_t CBaseMediaParams::MillisecondsToSamples(const SAudioStreamInfo& stream, uint32_t ms)
{
    // Rounds up to whole samples. For example, 1 ms at 44100 gives (44100 + 999) / 1000 = 45
    // samples.
    return static_cast<uint32_t>((static_cast<uint64_t>(ms) * stream.sampleRate + 999) / 1000);
}

// Audio times are counted in samples: a stream without a sample rate, or PCM
// without a frame size, would divide by zero at its first packet or at close.
bool CBaseMediaParams::CheckStreamTimeScales(uint32_t s)
{
    SStreamInfo& info = Stream(s);
    if (info.streamType != kStreamAudio)
    {
        return true;
    }
    const SAudioStreamInfo& audio = static_cast<const SAudioStreamInfo&>(info);
    if (audio.sampleRate == 0 || (IsPcm(audio.codec) && GetPcmFrameSize(s) == 0))
    {
        MMFLogPrintf("Audio stream %u has no sample rate or no PCM frame size\n", s);
        m_errors.SetError(MMF_ERROR_TRACK_TIME_SCALE, s);
        return false;
    }
    return true;
}

bool CBaseMediaParams::CreateState(uint32_t s)
{
    if (!CheckStreamTimeScales(s))
    {
        return false;
    }
    // Grows the array by one slot and copies the old pointers. If either allocation fails, the
    // existing states are left as they were.
    SStreamState** states =
        static_cast<SStreamState**>(MMF_ALLOC(sizeof(SStreamState*) * (m_statesCount + 1), MMF_TAG_WRITER_OBJECT));
    SStreamState* state = static_cast<SStreamState*>(MMF_ALLOC(sizeof(SStreamState), MMF_TAG_WRITER_OBJECT));
    if (states == nullptr || state == nullptr)
    {
        MMF_FREE(states);
        MMF_FREE(state);
        m_errors.SetError(MMF_ERROR_NO_MEMORY, 0);
        return false;
    }
    // Zeroes every field before the few non-zero defaults are set below.
    std::memset(state, 0, sizeof(*state));
    state->trackTimeScale = kNone;
    state->packetTimeScale = 1000000;
    state->movieScaleFlag = true;
    for (uint32_t i = 0; i < m_statesCount; ++i)
    {
        states[i] = m_states[i];
    }
    states[m_statesCount] = state;
    MMF_FREE(m_states);
    m_states = states;
    ++m_statesCount;
    return true;
}

bool CBaseMediaParams::AddStreamState()
{
    // Returns false without setting an error once every stream has a state.
    if (m_statesCount >= StreamCount())
    {
        return false;
    }
    return CreateState(m_statesCount);
}

bool CBaseMediaParams::LoadFromExistingFile(CBaseMediaReaderInterfaceObject& reader)
{
    // Refuses, without setting an error, when edit lists are disabled.
    if (m_editListDisabled)
    {
        return false;
    }
    const uint32_t movieScale = reader.GetMovieTimeScale();
    if (movieScale == 0)
    {
        m_errors.SetError(MMF_ERROR_MOVIE_TIME_SCALE, 0);
        return false;
    }
    m_movieTimeScale = movieScale;
    // Fills a state for every stream that has none yet, reading each track in stream order. The
    // first failure stops the loop, leaving later streams without states.
    while (m_statesCount < StreamCount())
    {
        const uint32_t s = m_statesCount;
        if (!CreateState(s))
        {
            return false;
        }
        SStreamState& state = State(s);
        const uint32_t trackScale = reader.GetTrackMediaTimeScale(s);
        if (trackScale == 0)
        {
            // A track the reader lists but cannot read: nothing of it can
            // be continued.
            m_errors.SetError(MMF_ERROR_UNSUPPORTED_STREAM, s);
            return false;
        }
        state.trackTimeScale = trackScale;
        uint64_t count = 0;
        const uint32_t code = reader.GetTrackSamplesCount(s, &count);
        if (code != MMF_OK)
        {
            m_errors.SetError(code, s);
            return false;
        }
        state.samplesCount = count;
        if (count == 0)
        {
            // An empty track keeps the creation defaults apart from its time scale. Its next
            // packet is therefore handled as a first packet.
            continue;
        }
        uint64_t lastDts = 0;
        uint32_t lastDelta = 0;
        const uint32_t timed = reader.GetTrackDurationBeforeLastSample(s, &lastDts, &lastDelta);
        if (timed != MMF_OK)
        {
            m_errors.SetError(timed, s);
            return false;
        }
        state.lastDts = lastDts;
        state.lastDtsOriginalDelta = lastDelta;
        // One sample is taken as the last packet. Its duration is lastDelta.
        state.samplesInLastPacket = 1;
        // The edit offset gives the first decoding time and the empty-edit total gives the first
        // presentation time, both in the movie scale.
        state.firstDtsMovie = reader.GetTrackEditOffset(s);
        state.firstPtsMovie = reader.GetTrackEmptyEditTotal(s);
        SStreamInfo& info = Stream(s);
        if (info.streamType == kStreamAudio && info.codec == kCodecAac)
        {
            // The end of the last sample, converted to audio samples. For example, lastDts 89000
            // plus delta 1000 at 90000 becomes 44100 at 44100.
            state.aacSamplePosition =
                Convert(lastDts + lastDelta, trackScale, static_cast<SAudioStreamInfo&>(info).sampleRate);
        }
    }
    return true;
}

bool CBaseMediaParams::ApplyParameters(CParamsContainer* params)
{
    // Missing states are created first, so parameters may name any stream.
    while (m_statesCount < StreamCount())
    {
        if (!CreateState(m_statesCount))
        {
            return false;
        }
    }
    if (params == nullptr)
    {
        return true;
    }
    // Every movie scale, track scale and composition-offsets parameter is
    // taken wherever it stands in the container.
    for (uint32_t i = 0; i < params->GetCount(); ++i)
    {
        uint32_t id = 0;
        uintptr_t value = 0;
        params->Get(i, &id, &value);
        if (id == PARAM_MOVIE_TIME_SCALE)
        {
            if (value == 0)
            {
                m_errors.SetError(MMF_ERROR_MOVIE_TIME_SCALE, 0);
                return false;
            }
            m_movieTimeScale = static_cast<uint32_t>(value);
        }
        else if (id == PARAM_TRACK_TIME_SCALE || id == PARAM_NO_COMPOSITION_OFFSETS)
        {
            // For these parameters the value is the address of a pair, holding the stream index
            // and then the value.
            const uint32_t* pair = reinterpret_cast<const uint32_t*>(value);
            if (pair == nullptr || pair[0] >= StreamCount())
            {
                m_errors.SetError(MMF_ERROR_BAD_STREAM_INDEX, 0);
                return false;
            }
            if (id == PARAM_TRACK_TIME_SCALE)
            {
                if (pair[1] == 0)
                {
                    m_errors.SetError(MMF_ERROR_TRACK_TIME_SCALE, pair[0]);
                    return false;
                }
                State(pair[0]).trackTimeScale = pair[1];
            }
            else
            {
                State(pair[0]).noCompositionOffsets = pair[1] != 0;
            }
        }
        else
        {
            // Parameters with other ids are left unmarked. A later entry with the same id
            // overrides an earlier one.
            continue;
        }
        params->SetUsed(i, 1);
    }
    return true;
}

uint32_t CBaseMediaParams::GetMovieTimeScale()
{
    if (m_movieTimeScale != kNone)
    {
        return m_movieTimeScale;
    }
    // File type 2 gets 90000, and a file without streams gets 600. Neither value is stored, so a
    // later call may still choose another.
    if (m_mediaFileType == 2)
    {
        return 90000;
    }
    if (StreamCount() == 0)
    {
        return 600;
    }
    // Otherwise the rate numerator of the first video stream that has one is used, or 600 when
    // none has. The choice is stored, so it stays fixed for later calls.
    m_movieTimeScale = 600;
    for (uint32_t s = 0; s < StreamCount(); ++s)
    {
        SStreamInfo& info = Stream(s);
        if (info.streamType == kStreamVideo && static_cast<SVideoStreamInfo&>(info).rateNumerator != 0)
        {
            m_movieTimeScale = static_cast<SVideoStreamInfo&>(info).rateNumerator;
            break;
        }
    }
    return m_movieTimeScale;
}

uint32_t CBaseMediaParams::GetTrackTimeScale(uint32_t s)
{
    if (s < m_statesCount && m_states[s]->trackTimeScale != kNone)
    {
        return m_states[s]->trackTimeScale;
    }
    SStreamInfo& info = Stream(s);
    switch (info.streamType)
    {
    case kStreamAudio:
        return static_cast<SAudioStreamInfo&>(info).sampleRate;
    case kStreamText:
        // Text follows the reference video's track scale, or the movie scale when there is no
        // video. The reference is a video stream, so the recursion is at most one level deep.
        return m_referenceVideoStream != kNone ? GetTrackTimeScale(m_referenceVideoStream) : GetMovieTimeScale();
    case kStreamVideo:
    {
        uint32_t t = static_cast<SVideoStreamInfo&>(info).rateNumerator;
        // Video with a rate numerator of 0 gets 90000.
        return t != 0 ? t : 90000;
    }
    default:
        return GetMovieTimeScale();
    }
}

uint32_t CBaseMediaParams::GetPacketTimeScale(uint32_t s)
{
    // A packet time scale of 0 falls through to the track time scale, as does a stream without a
    // state.
    if (s < m_statesCount && m_states[s]->packetTimeScale != 0)
    {
        return m_states[s]->packetTimeScale;
    }
    return GetTrackTimeScale(s);
}

bool CBaseMediaParams::GetPacketTimeScaleChecked(uint32_t s, uint32_t& out)
{
    if (s >= StreamCount())
    {
        m_errors.SetError(MMF_ERROR_BAD_STREAM_INDEX, 0);
        return false;
    }
    out = GetPacketTimeScale(s);
    return true;
}

uint32_t CBaseMediaParams::GetSamplesPerChunk(uint32_t s)
{
    if (s < m_statesCount && m_states[s]->samplesPerChunk != 0)
    {
        return m_states[s]->samplesPerChunk;
    }
    SStreamInfo& info = Stream(s);
    if (info.streamType == kStreamVideo)
    {
        // Video gets 1 sample per chunk when it is the file's only stream and 1024 otherwise. PCM
        // and AAC get 1024, and any other stream gets 1.
        return StreamCount() == 1 ? 1 : 1024;
    }
    if (info.streamType == kStreamAudio && (IsPcm(info.codec) || info.codec == kCodecAac))
    {
        return 1024;
    }
    return 1;
}

uint32_t CBaseMediaParams::GetChunkAlignment(uint32_t s)
{
    // A stream without a state, or with no alignment set, gets 0.
    return s < m_statesCount ? m_states[s]->chunkAlignment : 0;
}

uint32_t CBaseMediaParams::GetPcmFrameSize(uint32_t s)
{
    SStreamInfo& info = Stream(s);
    if (info.streamType != kStreamAudio || !IsPcm(info.codec))
    {
        return 0;
    }
    const SAudioStreamInfo& audio = static_cast<const SAudioStreamInfo&>(info);
    // Bytes per sample frame. For example, 2 channels of 16 bits give 4.
    return audio.channels * audio.sampleSize / 8;
}

// For PCM this is the byte offset of frame sampleIndex within the packet. Other non-AAC audio
// gives 0, and every other stream expects index 0.
uint32_t CBaseMediaParams::GetSampleOffset(uint32_t s, uint32_t sampleIndex)
{
    SStreamInfo& info = Stream(s);
    if (info.streamType == kStreamAudio && IsPcm(info.codec))
    {
        const SAudioStreamInfo& audio = static_cast<const SAudioStreamInfo&>(info);
        return sampleIndex * audio.channels * (audio.sampleSize / 8);
    }
    if (info.streamType == kStreamAudio && info.codec != kCodecAac)
    {
        return 0;
    }
    MMF_ASSERT(sampleIndex == 0);
    return 0;
}

bool CBaseMediaParams::NeedsCompositionOffsets(uint32_t s)
{
    SStreamInfo& info = Stream(s);
    if (info.streamType != kStreamVideo || (info.codec != kCodecH264 && info.codec != kCodecH265))
    {
        return false;
    }
    // H.264 and H.265 video need composition offsets unless the parameter turned them off for the
    // stream.
    return !(s < m_statesCount && m_states[s]->noCompositionOffsets);
}

bool CBaseMediaParams::AllSamplesAreSync(uint32_t s)
{
    SStreamInfo& info = Stream(s);
    // Only H.264 and H.265 video may hold samples that are not sync samples.
    return !(info.streamType == kStreamVideo && (info.codec == kCodecH264 || info.codec == kCodecH265));
}

void CBaseMediaParams::GetTextBoxSize(uint32_t& width, uint32_t& height)
{
    if (m_referenceVideoStream == kNone)
    {
        width = 0;
        height = 0;
        return;
    }
    const SVideoStreamInfo& video = static_cast<const SVideoStreamInfo&>(Stream(m_referenceVideoStream));
    // Half the width and a tenth of the height of the reference video. Both are 0 when there is no
    // video.
    width = video.width / 2;
    height = video.height / 10;
}

bool CBaseMediaParams::GetVideoTimingParameter(uint32_t id, uint32_t s, uint64_t& out)
{
    if (id != VIDEO_TIMING_TIME_SCALE && id != VIDEO_TIMING_FRAME_DURATION)
    {
        m_errors.SetError(MMF_ERROR_UNKNOWN_VALUE_ID, 0);
        return false;
    }
    if (s >= StreamCount())
    {
        m_errors.SetError(MMF_ERROR_BAD_STREAM_INDEX, 0);
        return false;
    }
    if (Stream(s).streamType != kStreamVideo)
    {
        m_errors.SetError(MMF_ERROR_NOT_VIDEO, 0);
        return false;
    }
    const SVideoStreamInfo& video = static_cast<const SVideoStreamInfo&>(Stream(s));
    // The time scale is the rate numerator and the frame duration is the rate denominator.
    out = id == VIDEO_TIMING_TIME_SCALE ? video.rateNumerator : video.rateDenominator;
    return true;
}

bool CBaseMediaParams::SetParameter(uint32_t id, const SBaseMediaParamValue& value)
{
    // The stream must already have a state, not only exist.
    if (value.streamIndex >= StreamCount() || value.streamIndex >= m_statesCount)
    {
        m_errors.SetError(MMF_ERROR_BAD_STREAM_INDEX, 0);
        return false;
    }
    SStreamState& state = State(value.streamIndex);
    switch (id)
    {
    case PARAM_SAMPLES_PER_CHUNK:
        state.samplesPerChunk = value.value;
        return true;
    case PARAM_CHUNK_ALIGNMENT:
        state.chunkAlignment = value.value;
        return true;
    case PARAM_PACKET_TIME_SCALE:
        // The packet time scale is locked once a last sample duration has been set, because that
        // duration was converted with the old scale.
        if (state.lastSampleDuration != 0)
        {
            m_errors.SetError(MMF_ERROR_PACKET_TIME_SCALE, 0);
            return false;
        }
        state.packetTimeScale = value.value;
        return true;
    case PARAM_LAST_SAMPLE_DURATION:
        // Converted from the packet scale to the track scale, using the scales as they stand at
        // this call.
        state.lastSampleDuration = static_cast<uint32_t>(
            Convert(value.value, GetPacketTimeScale(value.streamIndex), GetTrackTimeScale(value.streamIndex)));
        return true;
    default:
        m_errors.SetError(MMF_ERROR_UNKNOWN_PARAMETER, 0);
        return false;
    }
}

uint64_t CBaseMediaParams::PacketTimeStampToTrackTimeStamp(uint32_t s, uint64_t t)
{
    MMF_ASSERT(m_editListDisabled == true);
    return Convert(t, GetPacketTimeScale(s), GetTrackTimeScale(s));
}

uint64_t CBaseMediaParams::TrackTimeStampToPacketTimeStamp(uint32_t s, uint64_t t)
{
    MMF_ASSERT(m_editListDisabled == true);
    return Convert(t, GetTrackTimeScale(s), GetPacketTimeScale(s));
}

uint64_t CBaseMediaParams::GetFirstDtsInMovieScale(uint32_t s) const
{
    return s < m_statesCount ? m_states[s]->firstDtsMovie : 0;
}

uint64_t CBaseMediaParams::GetFirstPtsInMovieScale(uint32_t s) const
{
    return s < m_statesCount ? m_states[s]->firstPtsMovie : 0;
}

void CBaseMediaParams::SetMaxPts(uint32_t s, uint64_t pts)
{
    State(s).maxPts = pts;
}

// Always returns false so callers can return its result. The error is set on every refusal, but
// only the first refusal of a stream is logged.
bool CBaseMediaParams::Refuse(uint32_t s, ERefusal why)
{
    SStreamState& state = State(s);
    if (!state.refusalLogged)
    {
        state.refusalLogged = true;
        MMFLogPrintf("Stream %u: %s\n", s, kRefusalMessages[why]);
    }
    m_errors.SetError(MMF_ERROR_PACKET_TIME_STAMPS, s);
    return false;
}

// Time of frame n of an automatic video stream in the track time scale, to
// the nearest unit.
uint64_t CBaseMediaParams::AutomaticVideoTime(uint32_t s, uint64_t frames)
{
    const SVideoStreamInfo& video = static_cast<const SVideoStreamInfo&>(Stream(s));
    uint64_t perFrame = static_cast<uint64_t>(video.rateDenominator) * GetTrackTimeScale(s);
    // When one frame lasts exactly one unit, or there is no rate, the frame count is the time.
    if (perFrame == video.rateNumerator || video.rateNumerator == 0)
    {
        return frames;
    }
    // For example, rate 30000/1001 at track scale 30000 gives frame 3 at (3 × 30030000 + 15000) /
    // 30000 = 3003.
    return (frames * perFrame + video.rateNumerator / 2) / video.rateNumerator;
}

// Callers call this only when samplesCount is above 1. For example, lastDts 9000, start 0 and 4
// samples give 3000.
uint64_t CBaseMediaParams::AverageDuration(const SStreamState& state)
{
    uint64_t start = m_editListDisabled ? state.startOffset : 0;
    return (state.lastDts - start) / (state.samplesCount - 1);
}

bool CBaseMediaParams::GetBaseMediaPacketInfo(const MMF::SMediaPacketInfo& in, SBaseMediaPacketInfo& out)
{
    const uint32_t s = in.streamIndex;
    MMF_ASSERT((in.streamIndex < m_streamsInfo.GetCount()) && (in.streamIndex < m_statesCount));
    SStreamState& state = State(s);
    SStreamInfo& info = Stream(s);
    const bool dtsValid = in.dts != MMF_INVALID_TIME_STAMP;
    const bool ptsValid = in.pts != MMF_INVALID_TIME_STAMP;
    const bool otherAudio =
        info.streamType == kStreamAudio && !IsPcm(info.codec) && info.codec != kCodecAac;
    MMF_ASSERT(info.streamType == kStreamVideo || info.streamType == kStreamAudio ||
                  info.streamType == kStreamText);

    // Everything is checked before anything changes: a refused packet leaves
    // the stream as if it never came.
    if (dtsValid != ptsValid)
    {
        return Refuse(s, REFUSE_MIXED_STAMPS);
    }
    // The first packet of a stream chooses its mode by whether it carries timestamps.
    const bool first = state.samplesCount == 0;
    bool automatic = state.automatic;
    bool reopened = false;
    if (first)
    {
        automatic = !dtsValid;
    }
    else if (state.movieScaleFlag)
    {
        // A stream loaded from a file chooses its mode anew from this packet.
        reopened = true;
        automatic = !dtsValid;
        MMF_ASSERT(!m_editListDisabled);
    }
    else if (state.switchToAutomatic && !dtsValid)
    {
        automatic = true;
    }
    else if (automatic && dtsValid)
    {
        return Refuse(s, REFUSE_STAMPS_ON_AUTOMATIC);
    }
    else if (!automatic && !dtsValid)
    {
        return Refuse(s, REFUSE_NO_STAMPS_ON_MANUAL);
    }

    uint32_t aacFrame = 0;
    uint32_t pcmFrames = 0;
    if (info.streamType == kStreamText && automatic)
    {
        return Refuse(s, REFUSE_AUTOMATIC_TEXT);
    }
    if (info.streamType == kStreamAudio && info.codec == kCodecAac)
    {
        aacFrame = in.packetUncompressedSize != 0 ? in.packetUncompressedSize
                                                  : static_cast<SAudioStreamInfo&>(info).samplesPerFrame;
        if (aacFrame == 0)
        {
            return Refuse(s, REFUSE_AAC_WITHOUT_FRAME_SIZE);
        }
    }
    if (info.streamType == kStreamAudio && IsPcm(info.codec))
    {
        // dataWords[2] divided by the frame size gives the frame count. CheckStreamTimeScales
        // refused a zero frame size when the state was created.
        pcmFrames = in.dataWords[2] / GetPcmFrameSize(s);
    }
    if (info.streamType == kStreamVideo && automatic)
    {
        const SVideoStreamInfo& video = static_cast<const SVideoStreamInfo&>(info);
        if (video.rateNumerator == 0)
        {
            return Refuse(s, REFUSE_VIDEO_WITHOUT_TIME_SCALE);
        }
        if ((info.codec == kCodecH264 || info.codec == kCodecH265) && in.pictureDisplayNumberOffset < -1)
        {
            return Refuse(s, REFUSE_DISPLAY_OFFSET);
        }
    }
    uint64_t firstDts = state.firstDts;
    uint64_t firstPts = state.firstPts;
    if (reopened)
    {
        // A reopened stream's first times come from the reader's movie-scale values, converted to
        // the packet scale.
        const uint32_t packetScale = GetPacketTimeScale(s);
        const uint32_t movieScale = GetMovieTimeScale();
        firstDts = Convert(state.firstDtsMovie, movieScale, packetScale);
        firstPts = Convert(state.firstPtsMovie, movieScale, packetScale);
    }
    else if (first && dtsValid)
    {
        firstDts = in.dts;
        firstPts = in.pts;
    }
    if (!automatic && !otherAudio)
    {
        // The presentation time is also checked against the first decoding time, not against the
        // first presentation time.
        if (!m_editListDisabled && (in.dts < firstDts || in.pts < firstDts))
        {
            return Refuse(s, REFUSE_BELOW_FIRST_DTS);
        }
    }

    // The packet is taken.
    out.streamIndex = s;
    out.dataWords[0] = in.dataWords[0];
    out.dataWords[1] = in.dataWords[1];
    out.dataWords[2] = in.dataWords[2];
    out.uncompressedSize = in.packetUncompressedSize;
    out.dts = in.dts;
    out.pts = in.pts;
    out.reserved = 0;
    out.fileOffset = 0;
    out.samplesCount = 0;
    out.data = in.data;
    out.chunkOffset = 0;

    // From here on the packet is accepted, and the stream's mode and first times are committed.
    if (first)
    {
        state.automatic = automatic;
        state.movieScaleFlag = false;
        state.switchToAutomatic = !automatic;
        if (automatic)
        {
            state.firstDts = 0;
            state.firstPts = 0;
            state.firstDtsMovie = 0;
            state.firstPtsMovie = 0;
            if (m_editListDisabled)
            {
                // samplesCount is still 0 here, so an automatic stream starts at offset 0.
                state.startOffset = state.samplesCount;
            }
        }
        else if (!m_editListDisabled)
        {
            const uint32_t packetScale = GetPacketTimeScale(s);
            state.firstDts = firstDts;
            state.firstPts = firstPts;
            state.firstDtsMovie = Convert(firstDts, packetScale, GetMovieTimeScale());
            state.firstPtsMovie = Convert(firstPts, packetScale, GetMovieTimeScale());
        }
        else
        {
            // With edit lists disabled, the first decoding time becomes the track-scale offset.
            // firstDts stays 0, so given times are not made relative to it.
            state.startOffset = Convert(firstDts, GetPacketTimeScale(s), GetTrackTimeScale(s));
        }
    }
    else
    {
        if (reopened)
        {
            state.firstDts = firstDts;
            state.firstPts = firstPts;
            state.movieScaleFlag = false;
        }
        state.automatic = automatic;
        state.switchToAutomatic = false;
    }
    // Where the stream's previous sample was placed (track time scale).
    const uint64_t previousDts = state.lastDts;
    // With edit lists, given times become relative to the first decoding time. Without them, times
    // are kept and the offset is added to generated times.
    const uint64_t relativeBase = m_editListDisabled ? 0 : state.firstDts;
    const uint64_t offset = m_editListDisabled ? state.startOffset : 0;
    // Audio other than PCM and AAC keeps the packet's own timestamps, and no count or position of
    // the stream advances.
    if (otherAudio)
    {
        return true;
    }
    if (!automatic)
    {
        out.dts = in.dts - relativeBase;
        out.pts = in.pts - relativeBase;
        // This is still in the packet scale. It is replaced by the track-scale value below when
        // the two scales differ.
        state.lastDts = out.dts;
        state.samplesInLastPacket = 1;
        // A duration kept from a deletion described the sample before this
        // one: the new last sample's duration follows the usual rule.
        if (info.streamType != kStreamText)
        {
            // Text needs no reset here, because it sets the delta to 1 below.
            state.lastDtsOriginalDelta = 0;
        }
    }
    if (info.streamType == kStreamVideo)
    {
        out.samplesCount = 1;
        if (automatic)
        {
            const uint64_t n = state.samplesCount;
            out.dts = AutomaticVideoTime(s, n) + offset;
            out.pts = out.dts;
            if (info.codec == kCodecH264 || info.codec == kCodecH265)
            {
                // A display offset of -1 presents the frame at its decoding time, and 0 at the
                // next frame's time. For example, frame 5 with offset 1 is presented at frame 7's
                // time.
                out.pts = AutomaticVideoTime(s, n + static_cast<int64_t>(in.pictureDisplayNumberOffset) + 1) + offset;
            }
        }
        ++state.samplesCount;
    }
    else if (info.streamType == kStreamText)
    {
        out.samplesCount = 1;
        state.lastDtsOriginalDelta = 1;
        ++state.samplesCount;
    }
    else
    {
        // PCM counts sample frames; AAC counts frames and keeps its position
        // in samples apart.
        const bool pcm = IsPcm(info.codec);
        const SAudioStreamInfo& audio = static_cast<const SAudioStreamInfo&>(info);
        // A reference to the counter this packet advances: sample frames for PCM, audio samples
        // for AAC.
        uint64_t& position = pcm ? state.samplesCount : state.aacSamplePosition;
        out.samplesCount = pcm ? pcmFrames : 1;
        if (automatic)
        {
            // For example, position 2048 at rate 48000 and track scale 48000 gives decoding time
            // 2048 plus the offset.
            out.dts = Convert(position, audio.sampleRate, GetTrackTimeScale(s)) + offset;
            out.pts = out.dts;
        }
        else if (pcm)
        {
            state.samplesInLastPacket = pcmFrames;
        }
        else
        {
            state.aacSamplesInLastPacket = aacFrame;
        }
        // AAC frames of 1024 move the position 0, 1024, 2048, while samplesCount counts packets.
        position += pcm ? pcmFrames : aacFrame;
        if (!pcm)
        {
            ++state.samplesCount;
        }
    }

    if (!automatic)
    {
        const uint32_t packetScale = GetPacketTimeScale(s);
        const uint32_t trackScale = GetTrackTimeScale(s);
        if (packetScale != trackScale && packetScale != 0)
        {
            out.dts = Convert(out.dts, packetScale, trackScale);
            out.pts = Convert(out.pts, packetScale, trackScale);
            state.lastDts = out.dts;
        }
        if (m_editListDisabled)
        {
            // Decoding times that go back or repeat are taken in their order,
            // neither refused nor reordered. A fragment's decoding times are
            // only the sum of its samples' durations, so a late sample is
            // placed where the one before it starts: that one is left without
            // a duration, as a file's time-to-sample table does. A presentation
            // time before the decoding time would wrap the unsigned
            // composition offset: the sample is presented when it is decoded.
            if (!first && out.dts < previousDts)
            {
                out.dts = previousDts;
                state.lastDts = previousDts;
            }
            if (out.pts < out.dts)
            {
                out.pts = out.dts;
            }
        }
        // Records the largest presentation time, which GetLastPts adds a frame duration to.
        if (m_editListDisabled && out.pts > state.maxPts)
        {
            state.maxPts = out.pts;
        }
    }
    return true;
}

// Gives the time just after the stream's last sample, in the track time scale.
uint64_t CBaseMediaParams::GetLastDts(uint32_t s)
{
    SStreamState& state = State(s);
    SStreamInfo& info = Stream(s);
    const uint64_t trackScale = GetTrackTimeScale(s);
    switch (info.streamType)
    {
    case kStreamAudio:
    {
        const SAudioStreamInfo& audio = static_cast<const SAudioStreamInfo&>(info);
        const bool pcm = IsPcm(info.codec);
        if (!pcm && info.codec != kCodecAac)
        {
            return 0;
        }
        if (state.automatic)
        {
            return Convert(pcm ? state.samplesCount : state.aacSamplePosition, audio.sampleRate, trackScale);
        }
        // A duration kept from the reader or from a deletion wins over the computed one.
        if (state.lastDtsOriginalDelta != 0)
        {
            return state.lastDts + state.lastDtsOriginalDelta;
        }
        uint64_t samples = pcm ? state.samplesInLastPacket : state.aacSamplesInLastPacket;
        if (!pcm && samples == 0)
        {
            // AAC whose frame size is unknown is taken as 1024 samples.
            samples = 1024;
        }
        // Rounds up. For example, 1024 samples at 44100 with track scale 90000 give ceil(92160000
        // / 44100) = 2090.
        return state.lastDts + CeilDiv(trackScale * samples, audio.sampleRate);
    }
    case kStreamText:
        return state.lastDts + (state.lastDtsOriginalDelta != 0 ? state.lastDtsOriginalDelta : 1);
    case kStreamVideo:
    {
        const SVideoStreamInfo& video = static_cast<const SVideoStreamInfo&>(info);
        if (state.automatic)
        {
            return AutomaticVideoTime(s, state.samplesCount);
        }
        if (state.lastDtsOriginalDelta != 0)
        {
            return state.lastDts + state.lastDtsOriginalDelta;
        }
        if (video.rateNumerator != 0)
        {
            // Rounds up. For example, one frame at 30000/1001 with track scale 30000 adds 1001.
            return state.lastDts +
                   CeilDiv(trackScale * state.samplesInLastPacket * video.rateDenominator, video.rateNumerator);
        }
        // Without a rate, the duration falls back on the set last-sample duration, then the
        // average duration, then 1.
        if (state.lastSampleDuration != 0)
        {
            return state.lastDts + state.lastSampleDuration;
        }
        if (state.samplesCount > 1)
        {
            return state.lastDts + AverageDuration(state);
        }
        return state.lastDts + 1;
    }
    default:
        MMF_ASSERT(0);
        return 0;
    }
}

// Gives the end of presentation: the largest presentation time plus one frame duration, capped at
// *maxDuration when it is given.
uint64_t CBaseMediaParams::GetLastPts(uint32_t s, const uint32_t* maxDuration)
{
    MMF_ASSERT(m_editListDisabled == true);
    SStreamInfo& info = Stream(s);
    if (info.streamType == kStreamAudio || info.streamType == kStreamText)
    {
        return GetLastDts(s);
    }
    MMF_ASSERT(info.streamType == kStreamVideo);
    SStreamState& state = State(s);
    const SVideoStreamInfo& video = static_cast<const SVideoStreamInfo&>(info);
    uint64_t duration = 1;
    if (video.rateNumerator != 0)
    {
        // Truncates, unlike GetLastDts. For example, scale 90000 at 30000/1001 gives 3003.
        duration = static_cast<uint64_t>(GetTrackTimeScale(s)) * video.rateDenominator / video.rateNumerator;
    }
    else if (state.lastSampleDuration != 0)
    {
        duration = state.lastSampleDuration;
    }
    else if (state.samplesCount > 1)
    {
        duration = AverageDuration(state);
    }
    if (maxDuration != nullptr && duration > *maxDuration)
    {
        duration = *maxDuration;
    }
    return state.maxPts + duration;
}

bool CBaseMediaParams::UpdateAfterDeletingLastSamples(uint32_t s, uint64_t deletedCount,
                                                      const SBaseMediaLastDtsInfo& info)
{
    SStreamState& state = State(s);
    state.lastDts = info.lastDts;
    state.samplesInLastPacket = info.samplesInLastPacket;
    state.lastDtsOriginalDelta = info.lastDtsOriginalDelta;
    // The count clamps at 0 when more samples were deleted than the state recorded. The call
    // always returns true.
    state.samplesCount = deletedCount > state.samplesCount ? 0 : state.samplesCount - deletedCount;
    SStreamInfo& stream = Stream(s);
    if (stream.streamType == kStreamAudio && stream.codec == kCodecAac)
    {
        // A deleted sample that had the time of the one kept before it (two
        // packets of one time, then a full disk) leaves no duration: the
        // kept sample takes one tick, as when the next time is computed.
        const uint64_t delta =
            state.lastDtsOriginalDelta != 0 || state.samplesCount == 0 ? state.lastDtsOriginalDelta : 1;
        // The AAC position is recomputed as the end of the kept last sample, converted to audio
        // samples.
        state.aacSamplePosition = Convert(state.lastDts + delta, GetTrackTimeScale(s),
                                          static_cast<SAudioStreamInfo&>(stream).sampleRate);
    }
    return true;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF
