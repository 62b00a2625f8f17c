/*
 * Turns camera records (a fixed-size header followed by frame bytes) into media chunks for a
 * muxer. open() takes records until the video and audio that the header flags announce have each
 * been described, building codec configuration bytes along the way; CreateStreamInfo then builds a
 * stream table once, caches it and sets the track indices that every chunk carries. readDemux
 * converts each later record into a chunk, or gathers H.265 tiles into whole pictures, keeps the
 * chunks in two bounded ring queues and hands back at most one chunk per call. PickNextChunk
 * interleaves the two queues by timestamp after measuring a fixed audio-to-video offset at start.
 * Malformed records are counted and logged at most once per window.
 */
#include "Library/GenericCamera/CGenericCamera.h"

#include <cstring>

#include "Engine/EngineBaseClasses/CAllocator.h"
#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/CDataThreadObject.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Library/BitstreamUtils/BitstreamUtils.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"

namespace {

const uint32_t kConfigSlack = 64;
const uint32_t kVideoChunkSlack = 128;
// Length of the window in milliseconds over which bad records are counted before one combined log
// line.
const uint64_t kBadRecordWindowMs = 1000;

uint8_t* NewBytes(uint32_t size)
{
    return static_cast<uint8_t*>(TrackedNewArrayNothrow(size, TAVO_HERE));
}

void FreeBytes(uint8_t*& bytes)
{
    TrackedDeleteArray(bytes, TAVO_HERE);
    bytes = nullptr;
}

void GiveBack(SMediaChunk* chunk)
{
    ReleaseMediaChunk(chunk, GetMediaChunkAllocator());
}

void PutBe32(uint8_t* out, uint32_t value)
{
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

// An H.265 NAL header keeps the unit type in bits 1-6 of its first byte.
uint32_t H265Type(const uint8_t* nal)
{
    return (nal[0] >> 1) & 0x3f;
}

}  // namespace

CGenericCamera::CGenericCamera()
    : m_writeAllocator(nullptr), m_chunkAllocator(nullptr), m_table(nullptr), m_ready(false), m_videoConfig(nullptr),
      m_videoConfigLength(0), m_audioConfig(nullptr), m_audioConfigLength(0), m_openState(kStateNotStarted),
      m_audioOffsetMs(0), m_parameterSetBytes(nullptr), m_isH265(false), m_rawAudio(false), m_videoKnown(false),
      m_audioKnown(false), m_videoStreamId(0), m_audioStreamId(0), m_tiles(nullptr), m_tileUnit(nullptr),
      m_tileMode(false), m_picturePending(false), m_tooSmall(0), m_nullBuffer(0), m_audioEmpty(0), m_videoEmpty(0),
      m_windowStarted(false), m_windowStartMs(0), m_errorsPending(false), m_sourceOption(-1), m_videoTrack(0),
      m_audioTrack(0), m_lastVideoMs(0), m_lastAudioMs(0)
{
    memset(&m_video, 0, sizeof(m_video));
    memset(&m_audio, 0, sizeof(m_audio));
    memset(&m_muxerParams, 0, sizeof(m_muxerParams));
    // The parameters start zeroed except this field.
    m_muxerParams.sourceKind = 1;
    memset(&m_videoQueue, 0, sizeof(m_videoQueue));
    memset(&m_audioQueue, 0, sizeof(m_audioQueue));
    memset(m_pendingHeader, 0, sizeof(m_pendingHeader));
    // The record must be initialised before any path frees it, including the destructor.
    ParameterSetsRecordInit(&m_parameterSets);
}

CGenericCamera::~CGenericCamera()
{
    // Queued chunks still hold allocator buffers and are returned before the allocators are
    // released.
    Clear(m_videoQueue);
    Clear(m_audioQueue);
    if (m_table != nullptr)
        m_table->Release();
    FreeBytes(m_videoConfig);
    FreeBytes(m_audioConfig);
    if (m_tiles != nullptr) {
        // An open tile unit is cancelled before its storage is destroyed.
        m_tiles->CancelUnit();
        TrackedDestroy(m_tiles, TAVO_HERE);
    }
    if (m_writeAllocator != nullptr)
        m_writeAllocator->Release();
    if (m_chunkAllocator != nullptr)
        m_chunkAllocator->Release();
    ParameterSetsRecordFree(&m_parameterSets);
    FreeBytes(m_parameterSetBytes);
}

CResult CGenericCamera::SetSettings(const SMediaContainerSettings& settings)
{
    m_muxerParams.settings = settings;
    return CResult();
}

void CGenericCamera::GetMuxerParams(SMuxerParams& out)
{
    out = m_muxerParams;
}

void CGenericCamera::GetStreamNames(SStreamNames& out)
{
    memset(&out, 0, sizeof(out));
}

CResult CGenericCamera::SetSourceOption(uint32_t value)
{
    // The first call resets both track indices to unset and waits for both kinds of record.
    if (m_sourceOption == -1) {
        m_videoTrack = -1;
        m_audioTrack = -1;
        m_openState = kStateWaitBoth;
    }
    m_sourceOption = value;
    return CResult();
}

void CGenericCamera::SetAllocators(CBasicAllocator* writeAllocator, CBasicAllocator* chunkAllocator)
{
    // New references are taken before the old ones are dropped, so passing the allocator already
    // held cannot free it in between.
    if (writeAllocator != nullptr)
        writeAllocator->AddRef();
    if (chunkAllocator != nullptr)
        chunkAllocator->AddRef();
    if (m_writeAllocator != nullptr)
        m_writeAllocator->Release();
    if (m_chunkAllocator != nullptr)
        m_chunkAllocator->Release();
    m_writeAllocator = writeAllocator;
    m_chunkAllocator = chunkAllocator;
}

void CGenericCamera::ReportBadRecords(const char* where)
{
    if (!m_errorsPending)
        return;
    const uint64_t now = GetMonotonicTimeMs();
    // Unsigned subtraction of monotonic times; counts gathered within 1000 ms of the window start
    // wait for a later call.
    if (now - m_windowStartMs < kBadRecordWindowMs)
        return;
    LogPrint(g_errorLog,
             "GenericCamera::%s there was erroneous packets!  VideoZeroSize: %u AudioZeroSize: %u NullBuffer: %u "
             "TooSmallPacket: %u",
             where, m_videoEmpty, m_audioEmpty, m_nullBuffer, m_tooSmall);
    if (g_errorLog != nullptr)
        g_errorLog->Flush();
    // Counters and the pending flag restart with a new window that begins now.
    m_videoEmpty = m_audioEmpty = m_nullBuffer = m_tooSmall = 0;
    m_errorsPending = false;
    m_windowStartMs = now;
}

bool CGenericCamera::AccountRecord(const CBuffer& record, const char* where)
{
    bool bad = true;
    // Each bad record raises exactly one counter: missing or empty, shorter than a header, or a
    // header-only video or audio record.
    if (record.m_cursor == nullptr || record.m_size == 0)
        m_nullBuffer++;
    else if (record.m_size < kCameraRecordHeaderSize)
        m_tooSmall++;
    else if (record.m_size == kCameraRecordHeaderSize &&
             CameraRecordU32(record.m_cursor, kCameraRecordKind) == kCameraKindVideo)
        m_videoEmpty++;
    else if (record.m_size == kCameraRecordHeaderSize &&
             CameraRecordU32(record.m_cursor, kCameraRecordKind) == kCameraKindAudio)
        m_audioEmpty++;
    else
        bad = false;
    if (bad) {
        // The window start is taken only for the first bad record ever; after that
        // ReportBadRecords moves it each time it logs.
        if (!m_windowStarted || !m_errorsPending) {
            if (!m_windowStarted)
                m_windowStartMs = GetMonotonicTimeMs();
            m_windowStarted = true;
        }
        m_errorsPending = true;
    }
    // Runs for good records too, so counts pending from earlier get logged once the window has
    // passed.
    ReportBadRecords(where);
    return !bad;
}

int32_t CGenericCamera::ParseH265ParameterSets(const uint8_t* frame, uint32_t length)
{
    const uint8_t* end = frame + length;
    const uint8_t* found[3] = {nullptr, nullptr, nullptr};
    uint32_t lengths[3] = {0, 0, 0};
    for (const uint8_t* nal = NextStartCode(frame, end, nullptr); nal < end; nal = NextStartCode(nal, end, nullptr)) {
        const uint32_t nalLength = NalLength(nal, end);
        if (nalLength >= 2) {
            const uint32_t type = H265Type(nal);
            // Types 32, 33 and 34 map to slots 0, 1 and 2; only the first unit of each type is
            // kept.
            if (type >= 32 && type <= 34 && found[type - 32] == nullptr) {
                found[type - 32] = nal;
                lengths[type - 32] = nalLength;
            }
        }
        if (found[0] != nullptr && found[1] != nullptr && found[2] != nullptr)
            break;
    }
    // A stream without a VPS still gives a configuration.
    if (found[1] == nullptr || found[2] == nullptr)
        return 0;
    // The record points into bytes it does not own: keep copies that live
    // as long as the camera.
    ParameterSetsRecordFree(&m_parameterSets);
    ParameterSetsRecordInit(&m_parameterSets);
    FreeBytes(m_parameterSetBytes);
    // One buffer holds the kept units back to back: with lengths 20, 30 and 8 it is 58 bytes, the
    // second unit at +20 and the third at +50; a missing first unit takes no bytes.
    m_parameterSetBytes = NewBytes(lengths[0] + lengths[1] + lengths[2]);
    if (m_parameterSetBytes == nullptr)
        return 0;
    uint8_t* at = m_parameterSetBytes;
    const uint8_t* copies[3];
    for (int i = 0; i < 3; i++) {
        if (found[i] != nullptr)
            memcpy(at, found[i], lengths[i]);
        copies[i] = at;
        at += lengths[i];
    }
    m_parameterSets.vps = found[0] != nullptr ? copies[0] : nullptr;
    m_parameterSets.vpsLength = lengths[0];
    m_parameterSets.sps = copies[1];
    m_parameterSets.spsLength = lengths[1];
    m_parameterSets.pps = copies[2];
    m_parameterSets.ppsLength = lengths[2];
    if (!HevcConfigFromParameterSets(&m_parameterSets))
        return 0;
    return static_cast<int32_t>(HevcConfigSize(&m_parameterSets));
}

CResult CGenericCamera::OpenVideo(const uint8_t* record, uint32_t length)
{
    CResult result;
    // The header words are stored even when this record is later rejected.
    CameraRecordGetWords(record, kCameraRecordVideo, &m_video);
    const uint8_t* frame = record + kCameraRecordHeaderSize;
    const uint32_t frameLength = length - kCameraRecordHeaderSize;
    const uint32_t codec = m_video.codec;
    if (codec == kCameraVideoH264 || codec == kCameraVideoH265) {
        m_isH265 = codec == kCameraVideoH265;
        const int32_t size =
            m_isH265 ? ParseH265ParameterSets(frame, frameLength) : H264ParamSetsLength(frame, frameLength);
        // Below 1 means no parameter sets were found; kNothing lets a later video record try
        // again.
        if (size < 1) {
            result.InitCode(EResult::kNothing);
            return result;
        }
        // When tiles do not cover the whole picture in one record, pictures are assembled from
        // several records in tile storage.
        if (m_isH265 && m_parameterSets.tiles_enabled_flag) {
            bool complete = false;
            if (!HevcCheckTileCoverage(&m_parameterSets, frame, frameLength, &complete)) {
                LogPrint(g_errorLog, "GenericCamera::open Failed to parse first frame");
                result.InitCode(EResult::kFailed);
                return result;
            }
            if (!complete) {
                m_tileMode = true;
                if (m_tiles == nullptr)
                    m_tiles = TrackedConstruct<CDataThreadObject>(TAVO_HERE, 0u, static_cast<uint64_t>(kTileBlockSize),
                                                                  static_cast<CParentBlockAllocator*>(nullptr));
                if (m_tiles == nullptr) {
                    LogPrint(g_errorLog, "GenericCamera:: Failed to initialize storage for tiles");
                    result.InitCode(EResult::kFailed);
                    return result;
                }
            }
        }
        // The extra bytes give the configuration writers room beyond the measured size.
        const uint32_t arraySize = static_cast<uint32_t>(size) + kConfigSlack;
        uint8_t* config = NewBytes(arraySize);
        int32_t written = -1;
        if (config != nullptr)
            written = m_isH265 ? static_cast<int32_t>(HevcConfigWrite(&m_parameterSets, config))
                               : BuildAvcC(frame, frameLength, config, arraySize);
        if (written < 1) {
            LogPrint(g_errorLog, "GenericCamera:: Extra Data parse error: %i", written);
            FreeBytes(config);
            result.InitCode(EResult::kNothing);
            return result;
        }
        FreeBytes(m_videoConfig);
        m_videoConfig = config;
        m_videoConfigLength = static_cast<uint32_t>(written);
    } else if (codec != kCameraVideoMjpeg) {
        LogPrint(g_errorLog, "GenericCamera:: Unknown video codec %u", codec);
        result.InitCode(EResult::kFailed);
        return result;
    }
    m_videoKnown = true;
    const bool audioToCome = (CameraRecordU32(record, kCameraRecordFlags) & kCameraFlagHasAudio) != 0;
    // With audio flagged and state WaitBoth the camera waits for audio; in WaitVideo audio has
    // already been opened, so it becomes ready.
    m_openState = audioToCome && m_openState != kStateWaitVideo ? kStateWaitAudio : kStateReady;
    result.InitCode(m_openState == kStateReady ? 0 : 2);
    return result;
}

CResult CGenericCamera::OpenAudio(const uint8_t* record, uint32_t length)
{
    CResult result;
    CameraRecordGetWords(record, kCameraRecordAudio, &m_audio);
    const uint8_t* frame = record + kCameraRecordHeaderSize;
    const uint32_t frameLength = length - kCameraRecordHeaderSize;
    switch (m_audio.codec) {
    case kCameraAudioAac: {
        // Called first without a buffer to learn the size, then again to write into the allocated
        // array.
        const int32_t size = AdtsToAudioSpecificConfig(frame, frameLength, nullptr, 0);
        if (size < 1) {
            LogPrint(g_errorLog, "GenericCamera:: failed to parse AAC ADTS header");
            result.InitCode(EResult::kFailed);
            return result;
        }
        const uint32_t arraySize = static_cast<uint32_t>(size) + kConfigSlack;
        uint8_t* config = NewBytes(arraySize);
        const int32_t written = config != nullptr ? AdtsToAudioSpecificConfig(frame, frameLength, config, arraySize) : -1;
        if (written < 1) {
            LogPrint(g_errorLog, "GenericCamera:: Extra Data parse error: %i", written);
            FreeBytes(config);
            result.InitCode(EResult::kNothing);
            return result;
        }
        FreeBytes(m_audioConfig);
        m_audioConfig = config;
        m_audioConfigLength = static_cast<uint32_t>(written);
        break;
    }
    // Raw PCM carries no configuration; m_rawAudio makes decodeAudioFrame copy frames unchanged.
    case kCameraAudioPcmU8:
    case kCameraAudioPcmS16Le:
    case kCameraAudioPcmS16Be:
        m_rawAudio = true;
        break;
    default:
        LogPrint(g_errorLog, "GenericCamera:: Unknown audio codec %u", m_audio.codec);
        result.InitCode(EResult::kFailed);
        return result;
    }
    m_audioKnown = true;
    const bool videoToCome = (CameraRecordU32(record, kCameraRecordFlags) & kCameraFlagHasVideo) != 0;
    // Mirrors OpenVideo: in WaitAudio video is already done, so the camera becomes ready.
    m_openState = videoToCome && m_openState != kStateWaitAudio ? kStateWaitVideo : kStateReady;
    result.InitCode(m_openState == kStateReady ? 0 : 2);
    return result;
}

CResult CGenericCamera::open(CBuffer& bytes)
{
    CResult result;
    result.InitCode(EResult::kNothing);
    // Each record is taken whole: nothing of it is handed back.
    const CBuffer record = bytes;
    bytes.Consume(bytes.m_size);
    if (!AccountRecord(record, "open"))
        return result;
    if (m_openState == kStateNotStarted)
        m_openState = kStateWaitBoth;
    // Once ready, further records during open change nothing and report kOk.
    if (m_openState >= kStateReady) {
        result.InitCode(EResult::kOk);
        return result;
    }
    const uint32_t kind = CameraRecordU32(record.m_cursor, kCameraRecordKind);
    // A record of a kind not awaited leaves the kNothing result and is discarded.
    if (kind == kCameraKindVideo && (m_openState == kStateWaitBoth || m_openState == kStateWaitVideo))
        result = OpenVideo(record.m_cursor, record.m_size);
    else if (kind == kCameraKindAudio && (m_openState == kStateWaitBoth || m_openState == kStateWaitAudio))
        result = OpenAudio(record.m_cursor, record.m_size);
    // m_ready gates CreateStreamInfo and is set only when a code of kOk comes back.
    if (result.Code() == EResult::kOk)
        m_ready = true;
    return result;
}

CStreamInfo* CGenericCamera::CreateStreamInfo()
{
    if (!m_ready)
        return nullptr;
    // Each call after the first returns the cached table with an extra reference for the caller.
    if (m_table != nullptr) {
        m_table->AddRef();
        return m_table;
    }
    CMediaContentInfoSource* table = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
    if (table == nullptr)
        return nullptr;
    if (m_videoKnown) {
        SContentH264Stream h264;
        SContentH265Stream h265;
        memset(&h264, 0, sizeof(h264));
        memset(&h265, 0, sizeof(h265));
        // Both descriptions are zeroed and video refers to the one matching the codec, so the
        // codec fields filled next land in the description handed to AddStream.
        SContentVideoStream& video = m_video.codec == kCameraVideoH265 ? static_cast<SContentVideoStream&>(h265)
                                                                       : static_cast<SContentVideoStream&>(h264);
        video.mediaType = MEDIA_TYPE_VIDEO;
        video.codec = m_video.codec;
        video.width = m_video.width;
        video.height = m_video.height;
        video.bitRate = m_video.bitRate;
        video.frameRate = m_video.frameRate;
        if (m_video.codec == kCameraVideoH264 && m_videoConfigLength >= 4) {
            // Bytes 1 to 3 of an avcC record hold the profile, compatibility and level; the length
            // check keeps the reads inside the configuration.
            h264.profile = m_videoConfig[1];
            h264.compatibility = m_videoConfig[2];
            h264.level = m_videoConfig[3];
        }
        if (m_video.codec == kCameraVideoH265) {
            h265.values[0] = m_parameterSets.general_profile_idc;
            h265.values[1] = m_parameterSets.general_level_idc;
            h265.values[2] = m_parameterSets.general_profile_compatibility_flags;
            h265.values[3] = m_parameterSets.general_constraint_indicator_flags_low;
            h265.values[4] = m_parameterSets.general_constraint_indicator_flags_high;
        }
        if (m_video.codec != kCameraVideoMjpeg) {
            video.extradata = m_videoConfig;
            video.extradataSize = m_videoConfigLength;
        }
        if (!table->AddStream(video, true)) {
            table->Release();
            return nullptr;
        }
        // The stream just added is the last one in the table.
        m_videoStreamId = table->GetStreamsNumber() - 1;
    }
    if (m_audioKnown) {
        SContentAudioStream audio;
        memset(&audio, 0, sizeof(audio));
        audio.mediaType = MEDIA_TYPE_AUDIO;
        audio.codec = m_audio.codec;
        audio.sampleRate = m_audio.sampleRate;
        audio.sampleSize = m_audio.codec == kCameraAudioAac ? 16 : m_audio.bitsPerSample;
        audio.channels = m_audio.channels;
        audio.bitRate = m_audio.bitRate;
        audio.extradata = m_audioConfig;
        audio.extradataSize = m_audioConfigLength;
        if (!table->AddStream(audio, true)) {
            table->Release();
            return nullptr;
        }
        m_audioStreamId = table->GetStreamsNumber() - 1;
    }
    m_videoTrack = -1;
    m_audioTrack = -1;
    // The first video and first audio stream in table order become the track indices written into
    // chunks.
    for (uint32_t i = 0; i < table->GetStreamsNumber(); i++) {
        const uint32_t type = table->GetStreamType(i);
        if (type == MEDIA_TYPE_VIDEO && m_videoTrack < 0)
            m_videoTrack = static_cast<int32_t>(i);
        else if (type == MEDIA_TYPE_AUDIO && m_audioTrack < 0)
            m_audioTrack = static_cast<int32_t>(i);
    }
    m_table = table;
    // The camera keeps one reference for its cache and hands the one from construction to the
    // caller.
    m_table->AddRef();
    return m_table;
}

SMediaChunk* CGenericCamera::allocChunk(uint32_t size)
{
    SMediaChunk* chunk = AllocMediaChunkRecord();
    if (chunk == nullptr) {
        LogPrint(g_errorLog, "GenericCamera::allocChunk Failed to allocate chunk object");
        return nullptr;
    }
    // Without a chunk allocator the record is given back, as on a buffer allocation failure.
    if (m_chunkAllocator == nullptr || m_chunkAllocator->AllocBuffer(size, chunk->m_buffer) == 0) {
        LogPrint(g_errorLog, "GenericCamera::allocChunk Failed to allocate chunk");
        GiveBack(chunk);
        return nullptr;
    }
    return chunk;
}

void CGenericCamera::FillTimes(SMediaChunk* chunk, const uint8_t* record)
{
    const int64_t time = CameraRecordI64(record, kCameraRecordTime);
    const int64_t time2 = CameraRecordI64(record, kCameraRecordTime2);
    // Presentation time prefers the second time field when it is nonzero; both are divided by
    // 1000, so 5,000,000 becomes 5000.
    chunk->m_timestampMs = (time2 != 0 ? time2 : time) / 1000;
    chunk->m_decodeTimeMs = time / 1000;
}

CResult CGenericCamera::decodeVideoFrame(const uint8_t* record, uint32_t length, SMediaChunk** out)
{
    CResult result;
    *out = nullptr;
    uint8_t* frame = const_cast<uint8_t*>(record) + kCameraRecordHeaderSize;
    const uint32_t frameLength = length - kCameraRecordHeaderSize;
    int32_t offset = 0;
    // For MJPEG the offset stays 0 and the whole frame is copied.
    if (m_video.codec == kCameraVideoH264)
        offset = H264FirstPictureNalOffset(frame, frameLength);
    else if (m_video.codec == kCameraVideoH265)
        offset = FirstStartCodeOffset(frame, frameLength);
    // A negative offset means the parser found no picture data in the frame.
    if (offset < 0) {
        LogPrint(g_errorLog, "GenericCamera::decodeVideoFrame No frame data is found in the buffer");
        result.InitCode(EResult::kNothing);
        return result;
    }
    const bool mjpeg = m_video.codec == kCameraVideoMjpeg;
    const uint32_t payload = frameLength - static_cast<uint32_t>(offset);
    // The extra bytes give the length-prefixed rewrite room, since a 3-byte start code becomes a
    // 4-byte length.
    const uint32_t size = payload + (mjpeg ? 0 : kVideoChunkSlack);
    SMediaChunk* chunk = allocChunk(size);
    if (chunk == nullptr) {
        LogPrint(g_errorLog, "GenericCamera::decodeVideoFrame Failed to allocate chunk object");
        // kPending on allocation failure; the frame itself is lost.
        result.InitCode(EResult::kPending);
        return result;
    }
    int32_t written;
    if (m_video.codec == kCameraVideoH265)
        written = H265AnnexBToLengthPrefixed(frame + offset, payload, chunk->m_buffer.m_cursor, size);
    else if (m_video.codec == kCameraVideoH264)
        written = AnnexBToAvcc(frame + offset, payload, chunk->m_buffer.m_cursor, size);
    else {
        memcpy(chunk->m_buffer.m_cursor, frame, payload);
        written = static_cast<int32_t>(payload);
    }
    if (written < 1) {
        LogPrint(g_errorLog, "GenericCamera::decodeVideoFrame Error converting frame data to AVCC format");
        GiveBack(chunk);
        result.InitCode(EResult::kFailed);
        return result;
    }
    chunk->m_buffer.m_size = static_cast<uint32_t>(written);
    // Every MJPEG frame counts as a key frame; other codecs take the header flag.
    const bool key = mjpeg || (CameraRecordU32(record, kCameraRecordFlags) & kCameraFlagKeyFrame) != 0;
    chunk->m_flags = key ? SMediaChunk::kFlagKeyFrame : 0;
    FillTimes(chunk, record);
    chunk->m_trackIndex = static_cast<uint32_t>(m_videoTrack);
    chunk->m_mediaType = MEDIA_TYPE_VIDEO;
    chunk->m_kind = MEDIA_CHUNK_VIDEO;
    *out = chunk;
    return result;
}

CResult CGenericCamera::decodeAudioFrame(const uint8_t* record, uint32_t length, SMediaChunk** out)
{
    CResult result;
    *out = nullptr;
    const uint8_t* frame = record + kCameraRecordHeaderSize;
    const uint32_t frameLength = length - kCameraRecordHeaderSize;
    int32_t payload = -1;
    // For AAC the ADTS payload size is measured first; raw audio or a failed measure copies the
    // frame whole.
    if (!m_rawAudio && m_audio.codec == kCameraAudioAac)
        payload = AdtsPayload(frame, frameLength, nullptr, 0);
    const uint32_t size = payload >= 0 ? static_cast<uint32_t>(payload) : frameLength;
    // At least one byte is requested so that an empty frame still gets a buffer.
    SMediaChunk* chunk = allocChunk(size > 0 ? size : 1);
    if (chunk == nullptr) {
        LogPrint(g_errorLog, "GenericCamera::decodeAudioFrame Failed to allocate chunk object");
        result.InitCode(EResult::kPending);
        return result;
    }
    if (payload >= 0)
        AdtsPayload(frame, frameLength, chunk->m_buffer.m_cursor, size);
    else
        memcpy(chunk->m_buffer.m_cursor, frame, frameLength);
    chunk->m_buffer.m_size = size;
    chunk->m_flags = (CameraRecordU32(record, kCameraRecordFlags) & kCameraFlagKeyFrame) != 0 ? SMediaChunk::kFlagKeyFrame : 0;
    FillTimes(chunk, record);
    chunk->m_trackIndex = static_cast<uint32_t>(m_audioTrack);
    chunk->m_mediaType = MEDIA_TYPE_AUDIO;
    chunk->m_kind = MEDIA_CHUNK_AUDIO;
    *out = chunk;
    return result;
}

CResult CGenericCamera::TakeTilePicture(SMediaChunk** out)
{
    CResult result;
    *out = nullptr;
    m_picturePending = false;
    const uint64_t collected = m_tiles->OpenUnitLength();
    // An empty picture, or one too large for a 32-bit signed chunk size, is discarded.
    if (m_tileUnit == nullptr || collected == 0 || collected > 0x7FFFFFFFu) {
        m_tiles->CancelUnit();
        m_tileUnit = nullptr;
        result.InitCode(EResult::kNothing);
        return result;
    }
    SMediaChunk* chunk = allocChunk(static_cast<uint32_t>(collected));
    if (chunk == nullptr) {
        m_tiles->CancelUnit();
        m_tileUnit = nullptr;
        LogPrint(g_errorLog, "GenericCamera::decodeVideoFrame Failed to allocate chunk object");
        result.InitCode(EResult::kPending);
        return result;
    }
    CBlockReader reader;
    reader.Init(m_tiles, m_tileUnit);
    reader.Read(chunk->m_buffer.m_cursor, collected);
    chunk->m_buffer.m_size = static_cast<uint32_t>(collected);
    // The storage is rewound for the next picture.
    m_tiles->CancelUnit();
    m_tileUnit = nullptr;
    // Flags and times come from the header saved from the picture's first record.
    chunk->m_flags = (CameraRecordU32(m_pendingHeader, kCameraRecordFlags) & kCameraFlagKeyFrame) != 0
                         ? SMediaChunk::kFlagKeyFrame
                         : 0;
    FillTimes(chunk, m_pendingHeader);
    chunk->m_trackIndex = static_cast<uint32_t>(m_videoTrack);
    chunk->m_mediaType = MEDIA_TYPE_VIDEO;
    chunk->m_kind = MEDIA_CHUNK_VIDEO;
    *out = chunk;
    return result;
}

CResult CGenericCamera::AppendTilePicture(const uint8_t* record, uint32_t length, SMediaChunk** out)
{
    CResult result;
    result.InitCode(EResult::kNothing);
    *out = nullptr;
    // Records with the same time belong to one picture; a new time first finishes the pending
    // picture, and that is what this call returns.
    if (m_picturePending &&
        CameraRecordI64(record, kCameraRecordTime) != CameraRecordI64(m_pendingHeader, kCameraRecordTime))
        result = TakeTilePicture(out);
    if (!m_picturePending) {
        SDataUnit* unit = nullptr;
        uint8_t* data = nullptr;
        // A new storage unit starts the new picture, and its header is saved for TakeTilePicture.
        if (!m_tiles->NewBlock(0, &unit, &data)) {
            LogPrint(g_errorLog, "GenericCamera:: Failed to initialize storage for tiles");
            return result;
        }
        m_tileUnit = unit;
        memcpy(m_pendingHeader, record, kCameraRecordHeaderSize);
        m_picturePending = true;
    }
    const uint8_t* frame = record + kCameraRecordHeaderSize;
    const uint8_t* end = record + length;
    for (const uint8_t* nal = NextStartCode(frame, end, nullptr); nal < end; nal = NextStartCode(nal, end, nullptr)) {
        const uint32_t nalLength = NalLength(nal, end);
        if (nalLength == 0)
            continue;
        const uint32_t type = H265Type(nal);
        // Parameter sets are skipped because the stream configuration already holds them.
        if (type >= 32 && type <= 34)
            continue;
        uint8_t prefix[4];
        // Each unit is stored behind a 4-byte big-endian length: 300 is written as 00 00 01 2C.
        PutBe32(prefix, nalLength);
        if (!m_tiles->Write(prefix, 4) || !m_tiles->Write(nal, nalLength)) {
            // The picture cannot be kept whole: it is dropped.
            m_tiles->CancelUnit();
            m_tileUnit = nullptr;
            m_picturePending = false;
            break;
        }
    }
    return result;
}

CResult CGenericCamera::readDemux(CBuffer data)
{
    CResult result;
    // A bad record has been counted and yields the default result.
    if (!AccountRecord(data, "readDemux"))
        return result;
    const uint8_t* record = data.m_cursor;
    const uint32_t kind = CameraRecordU32(record, kCameraRecordKind);
    SMediaChunk* chunk = nullptr;
    if (kind == kCameraKindAudio) {
        result = decodeAudioFrame(record, data.m_size, &chunk);
        // A full queue drops the chunk and returns its buffer.
        if (chunk != nullptr && !Push(m_audioQueue, chunk)) {
            LogPrint(g_errorLog, "GenericCamera::readDemux Audio queue is overflown: ats=%llu, vts=%llu",
                     (unsigned long long)(chunk->m_timestampMs - m_audioOffsetMs), (unsigned long long)m_lastVideoMs);
            GiveBack(chunk);
        }
    } else if (kind == kCameraKindVideo) {
        if (m_tileMode && m_tiles != nullptr)
            result = AppendTilePicture(record, data.m_size, &chunk);
        else
            result = decodeVideoFrame(record, data.m_size, &chunk);
        if (chunk != nullptr && !Push(m_videoQueue, chunk)) {
            LogPrint(g_errorLog, "GenericCamera::readDemux Video queue is overflown: ats=%llu, vts=%llu",
                     (unsigned long long)m_lastAudioMs, (unsigned long long)chunk->m_timestampMs);
            GiveBack(chunk);
        }
    } else {
        LogPrint(g_errorLog, "GenericCamera::readDemux Unknown frame received");
        result.InitCode(EResult::kFailed);
        return result;
    }
    // Errors other than kOk and kNothing are returned without picking a chunk; the one just made
    // stays queued.
    if (result.Code() != EResult::kOk && result.Code() != EResult::kNothing)
        return result;
    SMediaChunk* next = PickNextChunk();
    if (next != nullptr)
        MediaChunkResultInit(result, 0, next);
    else
        result.InitCode(EResult::kNothing);
    return result;
}

SMediaChunk* CGenericCamera::PickNextChunk()
{
    const bool hasVideo = m_videoTrack >= 0 && m_videoKnown;
    const bool hasAudio = m_audioTrack >= 0 && m_audioKnown;
    // Start-up runs once: with a single stream the offset is 0.
    if (m_openState < kStateRunning) {
        if (!hasAudio || !hasVideo) {
            m_audioOffsetMs = 0;
            m_openState = kStateRunning;
        } else {
            // With both streams only the newest chunk of each queue is kept, and start-up waits
            // until both queues hold one.
            while (m_videoQueue.count > 1)
                GiveBack(Pop(m_videoQueue));
            while (m_audioQueue.count > 1)
                GiveBack(Pop(m_audioQueue));
            if (m_videoQueue.count == 0 || m_audioQueue.count == 0)
                return nullptr;
            // For example audio at 10500 and video at 10200 give an offset of 300, so later audio
            // at 10800 is emitted as 10500.
            m_audioOffsetMs = Head(m_audioQueue)->m_timestampMs - Head(m_videoQueue)->m_timestampMs;
            m_openState = kStateRunning;
        }
    }
    if (!hasAudio || !hasVideo) {
        SMediaChunk* chunk = Pop(hasVideo ? m_videoQueue : m_audioQueue);
        // With neither track known, whichever queue has chunks is drained, video first.
        if (chunk == nullptr && !hasVideo && !hasAudio)
            chunk = Pop(m_videoQueue.count != 0 ? m_videoQueue : m_audioQueue);
        if (chunk != nullptr)
            (chunk->m_kind == MEDIA_CHUNK_AUDIO ? m_lastAudioMs : m_lastVideoMs) = chunk->m_timestampMs;
        return chunk;
    }
    SMediaChunk* audio = Head(m_audioQueue);
    SMediaChunk* video = Head(m_videoQueue);
    if (audio == nullptr || video == nullptr)
        return nullptr;
    // Audio goes first when its shifted time is not later than the video head, so ties go to
    // audio; only audio times are shifted.
    if (video->m_timestampMs >= audio->m_timestampMs - m_audioOffsetMs) {
        Pop(m_audioQueue);
        audio->m_timestampMs -= m_audioOffsetMs;
        audio->m_decodeTimeMs -= m_audioOffsetMs;
        m_lastAudioMs = audio->m_timestampMs;
        return audio;
    }
    Pop(m_videoQueue);
    m_lastVideoMs = video->m_timestampMs;
    return video;
}

bool CGenericCamera::Push(SQueue& queue, SMediaChunk* chunk)
{
    if (queue.count >= kQueueLimit)
        return false;
    // The tail slot is head plus count modulo the limit; a full queue answers false and the caller
    // gives the chunk back.
    queue.items[(queue.head + queue.count) % kQueueLimit] = chunk;
    queue.count++;
    return true;
}

SMediaChunk* CGenericCamera::Pop(SQueue& queue)
{
    if (queue.count == 0)
        return nullptr;
    SMediaChunk* chunk = queue.items[queue.head];
    queue.head = (queue.head + 1) % kQueueLimit;
    queue.count--;
    return chunk;
}

SMediaChunk* CGenericCamera::Head(SQueue& queue)
{
    return queue.count != 0 ? queue.items[queue.head] : nullptr;
}

void CGenericCamera::Clear(SQueue& queue)
{
    while (SMediaChunk* chunk = Pop(queue))
        GiveBack(chunk);
}
