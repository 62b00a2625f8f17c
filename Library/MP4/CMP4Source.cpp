/*
 * Reads an MP4 file through the MMF reader API and delivers its samples as media chunks. OpenFile
 * opens the reader and describes each usable, selected track into a content table with a
 * track-to-table map. It refuses files whose content sits only in unsupported sample entries, then
 * starts reading in decoding order. ReadNextChunk pulls one packet at a time; the reader gets its
 * buffer through the AllocatePacket callback, and the chunk then takes that buffer over. SeekTo
 * repositions on a main track picked by ChooseTrack. Close resets all per-file state and runs
 * before each open, from Notify and from the destructor.
 */
#include "Library/MP4/CMP4Source.h"
#include "Library/MediaContainer/ContainerKinds.h"

#include <cstdio>
#include <cstring>

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaReaderInterfaceObject.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"
#include "Library/ContainerLibs/MMF/MMFStreamInfo.h"
#include "Library/MPEG2TS/TsStreamSupport.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"
#include "Library/Util/MediaLog.h"
#include "Library/MediaContainer/ContainerKinds.h"

using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;

namespace
{
// Tracks are read with their times converted to milliseconds.
const uint32_t kOutputTimeScaleMs = 1000;
// Raw PCM audio tracks are read in chunks and every other track sample by sample, as chosen in
// DescribeTrack.
const uint32_t kReadModeChunks = 1;
const uint32_t kReadModeSamples = 2;
// Value id passed to GetValue64 for a track's duration, which FixedSecondsToMs converts to
// milliseconds.
const uint32_t kValueDuration = 17;
// Order passed to StartReading: packets of all tracks interleaved by decoding time.
const uint32_t kOrderByDecodingTime = 1;
// SeekToTime: the sync sample at or before the time, reading forward after.
const uint32_t kSeekAtOrBeforeForward = 1 | 4;

enum : uint32_t
{
    // Table codec given to MMF_CODEC_VIDEO tracks; the sink's JPEG check uses the same value.
    kStreamCodecJpeg = 3,
};

// 32.32 fixed-point seconds to ms.
uint32_t FixedSecondsToMs(uint64_t value)
{
    // Whole seconds times 1000 plus the fraction scaled by 1000: 0x0000000280000000 (2.5 s) gives
    // 2000 + 500 = 2500. Results beyond 32 bits clamp to 0xFFFFFFFF.
    const uint64_t ms = (value >> 32) * 1000u + (((value & 0xFFFFFFFFu) * 1000u) >> 32);
    return ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(ms);
}

// The track's configuration buffers joined into one tracked array; null with
// size 0 when there are none. False without memory.
bool JoinBuffers(const SStreamInfo& stream, uint8_t** out, uint32_t* size)
{
    *out = nullptr;
    *size = 0;
    if (stream.buffers == nullptr || stream.buffers->GetCount() == 0)
        return true;
    uint64_t total = 0;
    for (uint32_t i = 0; i < stream.buffers->GetCount(); ++i)
        total += stream.buffers->GetBuffer(i).size;
    // An all-empty set succeeds with no array; a total over 0x7FFFFFFF is refused, which keeps the
    // 32-bit offsets below in range.
    if (total == 0 || total > 0x7FFFFFFF)
        return total == 0;
    uint8_t* joined = static_cast<uint8_t*>(TrackedNewArrayNothrow(static_cast<size_t>(total), TAVO_HERE));
    if (joined == nullptr)
        return false;
    uint32_t at = 0;
    for (uint32_t i = 0; i < stream.buffers->GetCount(); ++i)
    {
        SMMFBuffer b = stream.buffers->GetBuffer(i);
        // Buffers are laid back to back in index order: sizes 20 and 8 give a 28-byte array with
        // the second buffer at offset 20.
        if (b.size != 0 && b.data != nullptr)
            memcpy(joined + at, b.data, b.size);
        at += b.size;
    }
    *out = joined;
    *size = at;
    return true;
}

// A track counts as configured when it has any configuration buffer, whatever that buffer's size.
bool HasConfiguration(const SStreamInfo& stream)
{
    return stream.buffers != nullptr && stream.buffers->GetCount() != 0;
}

// Decides which tracks become table streams. Text tracks always do; H.264, H.265 and AAC only with
// a configuration; the generic video codec and the three PCM codecs without one. Every other codec
// or stream type is skipped.
bool IsUsableCodec(const SStreamInfo& stream)
{
    switch (stream.streamType)
    {
    case MMF_LIB_STREAM_TYPE_TEXT:
        return true;
    case MMF_LIB_STREAM_TYPE_VIDEO:
    case MMF_LIB_STREAM_TYPE_AUDIO:
        switch (stream.codec)
        {
        case MMF_CODEC_H264:
        case MMF_CODEC_AAC:
        case MMF_CODEC_H265:
            return HasConfiguration(stream);
        case MMF_CODEC_VIDEO:
        case MMF_CODEC_PCM_S16LE:
        case MMF_CODEC_PCM_S16BE:
        case MMF_CODEC_PCM_U8:
            return true;
        default:
            return false;
        }
    default:
        return false;
    }
}

// The frame rate the description gives; 0 when it gives none.
float FrameRate(const SVideoStreamInfo& video)
{
    // A zero in either half means no rate and avoids a division by zero.
    if (video.rateNumerator == 0 || video.rateDenominator == 0)
        return 0.0f;
    return static_cast<float>(video.rateNumerator) / static_cast<float>(video.rateDenominator);
}

// The PCM values match the sink's raw audio table; 0 marks any other codec.
uint32_t AudioCodec(uint32_t libraryCodec)
{
    switch (libraryCodec)
    {
    case MMF_CODEC_AAC: return 1;
    case MMF_CODEC_PCM_U8: return 3;
    case MMF_CODEC_PCM_S16LE: return 4;
    case MMF_CODEC_PCM_S16BE: return 5;
    default: return 0;
    }
}

// Video maps to kind 0, audio to 1 and text to 2; any other type trips the assert and is returned
// unchanged.
uint32_t ChunkKind(uint32_t mediaType)
{
    switch (mediaType)
    {
    case MEDIA_TYPE_VIDEO: return 0;
    case MEDIA_TYPE_AUDIO: return 1;
    case MEDIA_TYPE_TEXT: return 2;
    default:
        MEDIA_STRONG_ASSERT(0);
        return mediaType;
    }
}

// Creator registered for the source's container id; its argument is ignored.
CMediaContainer* CreateMp4Source(uint32_t)
{
    return TrackedConstruct<CMP4Source>(TAVO_HERE);
}

using S = EStreamObject;

// clang-format off
//  id                        name              stream object    live   vod    records pushes muxOutPre muxTakesPre keepsNewest
constexpr SContainerKind kKind =
    {CONTAINER_MP4_SOURCE,     "MP4 source",     S::kNone,        false, false, false,  false, true,     true,       false};
// clang-format on

}  // namespace

// Unlike the sink's kind, this one is registered as not recording.
void Mp4SourceLibraryInit()
{
    SetMediaContainerCreator(CONTAINER_MP4_SOURCE, CreateMp4Source);
    RegisterContainerKind(kKind);
}

// Starts with no file and no allocators. Selections of -1 count as no choice, which DescribeTrack
// treats as every track of that type.
CMP4Source::CMP4Source()
    : m_reader(nullptr),
      m_streams(nullptr),
      m_info(nullptr),
      m_trackCount(0),
      m_writeAllocator(nullptr),
      m_chunkAllocator(nullptr),
      m_useWriteAllocator(true),
      m_settings(),
      m_selectedVideo(-1),
      m_selectedAudio(-1),
      m_mainTrack(-1),
      m_endOfFile(false),
      m_fileSize(0),
      m_packet(),
      m_dashList(nullptr),
      m_packagesNumber(0),
      m_segmentMinLength(0),
      m_groups(),
      m_groupHead(0),
      m_groupCount(0),
      m_segmentActive(false),
      m_segmentGroup(nullptr),
      m_segmentCursor(0),
      m_segmentTrack(0),
      m_segmentEnd(0)
{
    // Every track starts unmapped.
    for (int32_t& entry : m_trackMap)
        entry = -1;
}

// Close drops the file first; the allocators outlive files and are released only here.
CMP4Source::~CMP4Source()
{
    Close();
    if (m_writeAllocator != nullptr)
        m_writeAllocator->Release();
    if (m_chunkAllocator != nullptr)
        m_chunkAllocator->Release();
}

CStreamInfo* CMP4Source::CreateStreamInfo()
{
    if (m_info != nullptr)
        m_info->AddRef();
    return m_info;
}

// Only stored, and reported back through GetMuxerParams.
CResult CMP4Source::SetSettings(const SMediaContainerSettings& settings)
{
    m_settings = settings;
    return CResult();
}

void CMP4Source::GetMuxerParams(SMuxerParams& out)
{
    out.sourceKind = 0;
    out.settings = m_settings;
}

// File track numbers, not table indexes; 0 or less selects every track of that type. They affect
// the next OpenFile through DescribeTrack and affect main-track choice in ChooseTrack.
CResult CMP4Source::SetPlayParameters(uint32_t video, uint32_t audio)
{
    m_selectedVideo = static_cast<int32_t>(video);
    m_selectedAudio = static_cast<int32_t>(audio);
    return CResult();
}

void CMP4Source::SetAllocators(::CBasicAllocator* writeAllocator, ::CBasicAllocator* chunkAllocator)
{
    MEDIA_STRONG_ASSERT(((writeAllocator != NULL) && (chunkAllocator != NULL)));
    // Keep what was given before rather than packet buffers without an
    // allocator.
    if (writeAllocator == nullptr || chunkAllocator == nullptr)
        return;
    // The new allocators are referenced before the old ones are released, so passing the same pair
    // again keeps them alive.
    writeAllocator->AddRef();
    chunkAllocator->AddRef();
    if (m_writeAllocator != nullptr)
        m_writeAllocator->Release();
    if (m_chunkAllocator != nullptr)
        m_chunkAllocator->Release();
    m_writeAllocator = writeAllocator;
    m_chunkAllocator = chunkAllocator;
}

// Table stream index of a file track; -1 when the track is unmapped or past the mapped count.
int32_t CMP4Source::GetStreamIndexOfTrack(uint32_t track) const
{
    return track < m_trackCount ? m_trackMap[track] : -1;
}

// Undoes, in order, segment mode, segment groups, the pending packet, the reader, the stream list,
// the content table and the per-file fields. It runs on every failure path of OpenFile, so each
// step tolerates state that was only partly built.
void CMP4Source::Close()
{
    EndSegmentMode();
    for (SSegmentGroup& group : m_groups)
        FreeGroup(group);
    m_groupHead = 0;
    m_groupCount = 0;
    // The list belongs to the stream table it is attached to.
    m_dashList = nullptr;
    m_packagesNumber = 0;
    m_segmentMinLength = 0;
    // The pending packet buffer is freed before the reader that filled it is closed.
    m_packet.Release();
    if (m_reader != nullptr)
    {
        m_reader->Close(0);
        MMF_DELETE(m_reader);
        m_reader = nullptr;
    }
    if (m_streams != nullptr)
    {
        MMF_DELETE(m_streams);
        m_streams = nullptr;
    }
    if (m_info != nullptr)
    {
        m_info->Release();
        m_info = nullptr;
    }
    for (int32_t& entry : m_trackMap)
        entry = -1;
    m_trackCount = 0;
    m_mainTrack = -1;
    m_endOfFile = false;
    m_fileSize = 0;
    // The next file again reads into write-allocator buffers.
    m_useWriteAllocator = true;
}

// Any notification ends the file; the code is ignored.
CResult CMP4Source::Notify(int32_t)
{
    Close();
    return CResult();
}

// Reader callback that gives each packet its buffer. The previous pending buffer is freed first,
// then a new one comes from the write allocator when in use, else from a tracked array. The buffer
// stays in m_packet until ReadNextChunk moves it into a chunk.
int CMP4Source::AllocatePacket(void* user, uint32_t size, void** data)
{
    CMP4Source* self = static_cast<CMP4Source*>(user);
    self->m_packet.Release();
    if (self->m_useWriteAllocator && self->m_writeAllocator != nullptr)
    {
        // AllocBuffer returning 0 is taken as no buffer.
        if (self->m_writeAllocator->AllocBuffer(size, self->m_packet) == 0)
            return MMF_ERROR_NO_MEMORY;
    }
    else
    {
        // A zero-size packet still gets a one-byte array so the pointer is non-null, while
        // m_packet records size 0.
        void* array = TrackedNewArrayNothrow(size != 0 ? size : 1, TAVO_HERE);
        if (array == nullptr)
            return MMF_ERROR_NO_MEMORY;
        self->m_packet.InitArray(array, size);
    }
    *data = self->m_packet.m_cursor;
    return 0;
}

int CMP4Source::ReleasePacket(void* user, const char* data)
{
    // A packet whose buffer a chunk took over is already gone from here.
    CMP4Source* self = static_cast<CMP4Source*>(user);
    // Only the buffer this source still holds is freed; any other pointer is ignored.
    if (data != nullptr && reinterpret_cast<const uint8_t*>(data) == self->m_packet.m_cursor)
        self->m_packet.Release();
    return 0;
}

// Adds one file track to the content table when it is usable, has a supported codec and is
// selected, and gives the reader its reading parameters. Every other track gets null parameters
// and is not read. False only on memory, table or reader failure; tableIndex counts the streams
// added so far.
bool CMP4Source::DescribeTrack(uint32_t track, uint32_t* tableIndex)
{
    CBaseMediaReaderFileContext& context = m_reader->GetFileContext()->m_reader;
    // Descriptions come in the order of the tracks that gave one.
    int32_t streamIndex = -1;
    // With tracks 0 and 2 usable and track 1 not, track 2 takes description 1.
    if (context.IsTrackUsable(track))
    {
        streamIndex = 0;
        for (uint32_t t = 0; t < track; ++t)
            streamIndex += context.IsTrackUsable(t) ? 1 : 0;
    }
    if (streamIndex < 0 || static_cast<uint32_t>(streamIndex) >= m_streams->GetCount() ||
        !IsUsableCodec((*m_streams)[static_cast<uint32_t>(streamIndex)]))
    {
        m_reader->SetTrackReadingParams(track, nullptr);
        return true;
    }
    const SStreamInfo& stream = (*m_streams)[static_cast<uint32_t>(streamIndex)];
    // A track is selected when no track of its type was chosen or when it is the chosen one.
    const bool selectedVideo = m_selectedVideo < 1 || m_selectedVideo == static_cast<int32_t>(track);
    const bool selectedAudio = m_selectedAudio < 1 || m_selectedAudio == static_cast<int32_t>(track);

    SContentH265Stream record;  // the largest record kind
    // Zeroing leaves every field that a branch below does not set at 0.
    memset(&record, 0, sizeof(record));
    bool described = true;
    if (stream.streamType == MMF_LIB_STREAM_TYPE_VIDEO)
    {
        if (!selectedVideo)
            described = false;
        record.mediaType = MEDIA_TYPE_VIDEO;
        const SVideoStreamInfo* video = nullptr;
        if (stream.GetStreamInfoType() == MMF_H264_STREAM_INFO)
        {
            const SH264StreamInfo& h264 = static_cast<const SH264StreamInfo&>(stream);
            video = &h264;
            record.codec = VIDEO_CODEC_H264;
            SContentH264Stream* h = reinterpret_cast<SContentH264Stream*>(&record);
            h->profile = h264.profile;
            h->compatibility = h264.compatibility;
            h->level = h264.level;
        }
        else if (stream.GetStreamInfoType() == MMF_H265_STREAM_INFO)
        {
            const SH265StreamInfo& h265 = static_cast<const SH265StreamInfo&>(stream);
            video = &h265;
            record.codec = VIDEO_CODEC_H265;
            // H.265 header values go into the generic value slots, with the 64-bit constraint
            // field split low word first.
            record.values[0] = h265.profile;
            record.values[1] = h265.compatibilityFlags;
            record.values[2] = h265.level;
            record.values[3] = static_cast<uint32_t>(h265.constraintFlags);
            record.values[4] = static_cast<uint32_t>(h265.constraintFlags >> 32);
        }
        else if (stream.codec == MMF_CODEC_VIDEO)
        {
            // The generic video codec gets the JPEG table code; dimensions and rate are filled
            // only when its description is the plain video kind.
            record.codec = kStreamCodecJpeg;
            if (stream.GetStreamInfoType() == MMF_VIDEO_STREAM_INFO)
                video = static_cast<const SVideoStreamInfo*>(&stream);
        }
        else
        {
            described = false;
        }
        if (video != nullptr)
        {
            record.width = video->width;
            record.height = video->height;
            record.frameRate = FrameRate(*video);
        }
    }
    else if (stream.streamType == MMF_LIB_STREAM_TYPE_AUDIO)
    {
        if (!selectedAudio)
            described = false;
        SContentAudioStream* audio = reinterpret_cast<SContentAudioStream*>(&record);
        audio->mediaType = MEDIA_TYPE_AUDIO;
        audio->codec = AudioCodec(stream.codec);
        if (stream.GetStreamInfoType() == MMF_AUDIO_STREAM_INFO)
        {
            const SAudioStreamInfo& a = static_cast<const SAudioStreamInfo&>(stream);
            audio->sampleRate = a.sampleRate;
            audio->channels = a.channels;
            audio->sampleSize = a.sampleSize;
            audio->bitRate = a.bitRate;
        }
    }
    else
    {
        // Text tracks carry nothing beyond the joined configuration.
        record.mediaType = MEDIA_TYPE_TEXT;
    }
    // Tracks left out here, whether unselected or of an unhandled video kind, are still inspected
    // but are never mapped or read.
    if (!described)
    {
        m_reader->SetTrackReadingParams(track, nullptr);
        return true;
    }

    uint8_t* extradata = nullptr;
    uint32_t extradataSize = 0;
    // The joined configuration becomes the table stream's extradata.
    if (!JoinBuffers(stream, &extradata, &extradataSize))
        return false;
    record.extradata = extradata;
    record.extradataSize = extradataSize;
    // The joined array is freed here only when the table refuses the record.
    if (!m_info->AddStream(record, false))
    {
        TrackedDeleteArray(extradata, TAVO_HERE);
        return false;
    }
    STrackReadingParams params{};
    params.outputTimeScale = kOutputTimeScaleMs;
    params.streamId = 0xFFFFFFFFu;
    // PCM audio is read in chunks; every other track, PCM video included, is read sample by
    // sample.
    params.readMode = (stream.streamType == MMF_LIB_STREAM_TYPE_AUDIO &&
                       (stream.codec == MMF_CODEC_PCM_U8 || stream.codec == MMF_CODEC_PCM_S16LE ||
                        stream.codec == MMF_CODEC_PCM_S16BE))
                          ? kReadModeChunks
                          : kReadModeSamples;
    // The callbacks receive this source as user data, which is how AllocatePacket and
    // ReleasePacket reach m_packet.
    params.user = this;
    params.allocate = AllocatePacket;
    params.release = ReleasePacket;
    if (m_reader->SetTrackReadingParams(track, &params) != 0)
        return false;
    // Mapping happens only after the reader accepted the parameters, so every mapped track has
    // reading parameters set.
    m_trackMap[track] = static_cast<int32_t>(*tableIndex);
    ++*tableIndex;
    return true;
}

// Describes the tracks in order and records durations of the added ones only: property 0 gets the
// longest and property 1 the shortest nonzero one, in ms. Durations of 10.5 s and 4 s give 10500
// and 4000.
bool CMP4Source::DescribeTracks()
{
    uint32_t tableIndex = 0;
    uint64_t longest = 0;
    uint64_t shortest = 0;
    for (uint32_t track = 0; track < m_trackCount; ++track)
    {
        if (!DescribeTrack(track, &tableIndex))
            return false;
        if (m_trackMap[track] < 0)
            continue;
        const uint64_t duration = m_reader->GetValue64(kValueDuration, track);
        if (duration > longest)
            longest = duration;
        if (duration != 0 && (shortest == 0 || duration < shortest))
            shortest = duration;
    }
    m_info->m_properties[0] = FixedSecondsToMs(longest);
    m_info->m_properties[1] = FixedSecondsToMs(shortest);
    return true;
}

// The steps run in order: the previous file is closed, the stream list and table are created, and
// the reader opens and fills the stream list. The tracks are described, CheckPlayable reads the
// map that step built, and reading starts. Any failure calls Close and returns kFailed with
// nothing left open.
CResult CMP4Source::OpenFile(const char* path)
{
    CResult result;
    result.InitCode(EResult::kFailed);
    Close();
    // The refusal text of an earlier file is cleared; CheckPlayable sets it again when it refuses.
    m_refusal.clear();
    CMMFApi* api = MMFApiGetInstance();
    if (path == nullptr || api == nullptr)
        return result;
    m_streams = MMF_NEW(CBasicStreamsInfo, 0);
    m_info = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
    if (m_streams == nullptr || m_info == nullptr || !m_streams->Reset())
    {
        Close();
        return result;
    }
    CMMFFileAccessObject* file = nullptr;
    if (api->OpenFile(path, 1, m_streams, nullptr, &file) != 0 || file == nullptr)
    {
        Close();
        return result;
    }
    m_reader = static_cast<CBaseMediaReaderInterfaceObject*>(file);
    m_trackCount = m_reader->GetFileContext()->m_reader.GetTrackCount();
    // Tracks past kMaxTracks are never mapped; the loop after the size check gives them null
    // parameters so they are not read.
    if (m_trackCount > kMaxTracks)
        m_trackCount = kMaxTracks;
    uint64_t size = 0;
    if (!DescribeTracks() || !CheckPlayable(path) || m_reader->GetFileSize(&size) != 0)
    {
        Close();
        return result;
    }
    m_fileSize = size;
    // Property 2 is the file size, clamped to 32 bits.
    m_info->m_properties[2] = static_cast<uint32_t>(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size);
    // Tracks past the ones this source maps are not read.
    for (uint32_t t = m_trackCount; t < m_reader->GetFileContext()->m_reader.GetTrackCount(); ++t)
        m_reader->SetTrackReadingParams(t, nullptr);
    if (m_reader->StartReading(0, kOrderByDecodingTime) != 0)
    {
        Close();
        return result;
    }
    // A file with no packets is at its end from the start, so ReadNextChunk reports the end at
    // once.
    m_endOfFile = m_reader->GetPacketCount32() == 0;
    result.InitCode(EResult::kOk);
    return result;
}

// Refuses the file when an unusable, unclaimed track with a read sample entry would hold content
// that no mapped track covers. That means any such track when nothing is mapped, or a video one
// when no mapped track is video. The first such track's entry code, kind and number are kept in
// m_refusal and logged.
bool CMP4Source::CheckPlayable(const char* path)
{
    bool anyRead = false;
    bool videoRead = false;
    for (uint32_t track = 0; track < m_trackCount; ++track)
    {
        if (m_trackMap[track] < 0)
            continue;
        anyRead = true;
        videoRead = videoRead || m_info->GetStreamType(static_cast<uint32_t>(m_trackMap[track])) == MEDIA_TYPE_VIDEO;
    }
    const CBaseMediaReaderFileContext& context = m_reader->GetFileContext()->m_reader;
    for (uint32_t track = 0; track < context.GetTrackCount(); ++track)
    {
        const CBaseMediaReaderTrackFileContext* trackContext = context.GetTrackContext(track);
        if (trackContext == nullptr || context.IsTrackUsable(track) || trackContext->m_entryClaimed != 0)
            continue;
        // A track that failed before its sample entry was read has no type.
        char entry[5] = {};
        bool typed = false;
        for (size_t i = 0; i < 4; ++i)
        {
            const char c = trackContext->m_entryType[i];
            typed = typed || c != 0;
            // Non-printable bytes show as '?' so the entry code can be logged.
            entry[i] = c >= 0x20 && c < 0x7F ? c : '?';
        }
        const bool video = trackContext->m_mediaKind == MMF_LIB_STREAM_TYPE_VIDEO;
        if (!typed || (anyRead && (!video || videoRead)))
            continue;
        const char* kind = video ? "video"
                           : trackContext->m_mediaKind == MMF_LIB_STREAM_TYPE_AUDIO ? "audio"
                                                                                    : "other";
        char line[96];
        snprintf(line, sizeof(line), "sample entry '%s' of its %s track %u is not supported", entry, kind,
                 static_cast<unsigned>(track));
        m_refusal = line;
        LogPrint(g_errorLog, "Can't play file %s: %s", path, line);
        return false;
    }
    return true;
}

void CMP4Source::ChooseMainTrack()
{
    m_mainTrack = ChooseTrack(false);
}

// Picks the track that leads seeking: video beats audio, and audio beats text. The first video
// track is taken, a larger width times height replaces it, and the selected video track replaces
// whatever came before. Audio wins only without video, first or selected. With tsOnly, streams the
// TS checks reject are skipped and text is never chosen. Video 640x360 on track 0 and 1280x720 on
// track 2 choose track 2.
int32_t CMP4Source::ChooseTrack(bool tsOnly) const
{
    int32_t chosen = -1;
    uint64_t largestArea = 0;
    uint32_t mainType = MEDIA_TYPE_NONE;
    for (uint32_t track = 0; track < m_trackCount; ++track)
    {
        const int32_t index = m_trackMap[track];
        if (index < 0)
            continue;
        const uint32_t type = m_info->GetStreamType(static_cast<uint32_t>(index));
        if (type == MEDIA_TYPE_VIDEO)
        {
            SContentVideoStream* video = m_info->GetVideoStream(static_cast<uint32_t>(index));
            if (tsOnly && !IsTsVideoStreamSupported(video))
                continue;
            const uint64_t area = video != nullptr ? static_cast<uint64_t>(video->width) * video->height : 0;
            if (mainType != MEDIA_TYPE_VIDEO || area > largestArea ||
                m_selectedVideo == static_cast<int32_t>(track))
            {
                chosen = static_cast<int32_t>(track);
                largestArea = area;
                mainType = MEDIA_TYPE_VIDEO;
            }
        }
        else if (type == MEDIA_TYPE_AUDIO)
        {
            if (tsOnly && !IsTsAudioStreamSupported(m_info->GetStream(static_cast<uint32_t>(index))))
                continue;
            if (mainType == MEDIA_TYPE_NONE || mainType == MEDIA_TYPE_TEXT ||
                (mainType == MEDIA_TYPE_AUDIO && m_selectedAudio == static_cast<int32_t>(track)))
            {
                chosen = static_cast<int32_t>(track);
                mainType = MEDIA_TYPE_AUDIO;
            }
        }
        else if (type == MEDIA_TYPE_TEXT && mainType == MEDIA_TYPE_NONE && !tsOnly)
        {
            chosen = static_cast<int32_t>(track);
            mainType = MEDIA_TYPE_TEXT;
        }
    }
    return chosen;
}

// Copies the duration properties into a caller's selection and prepares HLS or DASH output when
// the target kind is on demand. It then rewinds the reader. selection and streamIndexes must be
// both null or both set.
CResult CMP4Source::PrepareStreams(IMediaContentInfo* selection, int32_t* streamIndexes, uint32_t targetId)
{
    CResult result;
    result.InitCode(EResult::kFailed);
    if (m_reader == nullptr || (selection == nullptr) != (streamIndexes == nullptr))
        return result;
    ChooseMainTrack();
    if (selection != nullptr)
    {
        selection->m_properties[0] = m_info->m_properties[0];
        selection->m_properties[1] = m_info->m_properties[1];
    }
    const SContainerKind& target = ContainerKindOf(targetId);
    if (target.vod)
    {
        // Without a selection the file's own table is used; a selection that is not a
        // CMediaContentInfoSource fails.
        CMediaContentInfoSource* info =
            selection != nullptr ? dynamic_cast<CMediaContentInfoSource*>(selection) : m_info;
        if (info == nullptr)
            return result;
        if (ContainerProtocolOf(targetId) == EContainerProtocol::kHls ? !PrepareHls(*info) : !PrepareDash(*info, streamIndexes))
            return result;
    }
    // The rewind is skipped for a file already at its end.
    if (!m_endOfFile && m_reader->SetPosition(0) != 0)
        return result;
    result.InitCode(EResult::kOk);
    return result;
}

// Segment mode comes first; outside it, an attached DASH list or the end of file reports kReadEnd.
// Otherwise one packet is read, the position advanced and a chunk filled with its track, times and
// key flag.
CResult CMP4Source::ReadNextChunk()
{
    CResult result;
    result.InitCode(kReadError);
    if (m_reader == nullptr)
        return result;
    if (m_segmentActive)
        return ReadSegmentChunk();
    if (m_endOfFile || m_dashList != nullptr)
    {
        result.InitCode(kReadEnd);
        return result;
    }
    SMediaPacketInfo packet{};
    if (m_reader->ReadPacket(&packet) != 0)
    {
        m_packet.Release();
        return result;
    }
    SMediaChunk* chunk = AllocMediaChunkRecord();
    // The position moves only once a chunk record exists. Running past the last packet is not an
    // error: it marks the end of file, and this packet is still delivered.
    const uint32_t moved = chunk != nullptr ? m_reader->MovePosition(1) : 0;
    if (chunk == nullptr || (moved != 0 && moved != MMF_ERROR_POSITION_OUT_OF_RANGE))
    {
        // On failure the reader releases its packet, and with it the pending buffer, along with
        // the chunk record.
        m_reader->ReleasePacket(&packet);
        ReleaseMediaChunk(chunk, GetMediaChunkAllocator());
        return result;
    }
    if (moved == MMF_ERROR_POSITION_OUT_OF_RANGE)
        m_endOfFile = true;
    FillChunk(*chunk, packet.track, packet.unit.decodingTime, packet.unit.presentationTime,
              (packet.unit.flags & 1u) != 0);
    // The chunk takes the packet's buffer over; the reader's release then
    // finds nothing left to free.
    if (packet.unit.data != nullptr && packet.unit.data == m_packet.m_cursor)
    {
        chunk->m_buffer = m_packet;
        chunk->m_buffer.m_size = packet.unit.size;
        // Emptying m_packet stops the reader's release and the next allocation from freeing the
        // buffer the chunk now owns.
        m_packet = CBuffer();
    }
    m_reader->ReleasePacket(&packet);
    MediaChunkResultInit(result, kReadChunk, chunk);
    return result;
}

// Times are already in milliseconds because of the outputTimeScale set in DescribeTrack; the key
// flag comes from bit 0 of the packet flags.
void CMP4Source::FillChunk(SMediaChunk& chunk, uint32_t track, uint64_t dts, uint64_t pts, bool key)
{
    const int32_t index = track < m_trackCount ? m_trackMap[track] : -1;
    chunk.m_flags = key ? static_cast<uint32_t>(SMediaChunk::kFlagKeyFrame) : 0u;
    chunk.m_timestampMs = static_cast<int64_t>(pts);
    chunk.m_decodeTimeMs = static_cast<int64_t>(dts);
    chunk.m_trackIndex = index >= 0 ? static_cast<uint32_t>(index) : 0u;
    const uint32_t type =
        index >= 0 ? m_info->GetStreamType(static_cast<uint32_t>(index)) : static_cast<uint32_t>(MEDIA_TYPE_NONE);
    chunk.m_mediaType = type;
    chunk.m_kind = ChunkKind(type);
    chunk.m_timeOffsetMs = 0;
}

CResult CMP4Source::readDemux(CBuffer data)
{
    // The passed buffer is released so it is not left held by an unsupported call.
    data.Release();
    return NotSupported();
}

// Seeks on the main track, choosing it on first use; negative times and files with no mapped track
// fail. A successful seek clears end of file so reading resumes.
CResult CMP4Source::SeekTo(int32_t timeMs)
{
    CResult result;
    result.InitCode(EResult::kFailed);
    if (m_reader == nullptr || timeMs < 0)
        return result;
    if (m_mainTrack < 0)
        ChooseMainTrack();
    if (m_mainTrack < 0)
        return result;
    if (m_reader->SeekToTime(static_cast<uint32_t>(m_mainTrack), static_cast<uint64_t>(timeMs),
                             kSeekAtOrBeforeForward) != 0)
        return result;
    m_endOfFile = false;
    result.InitCode(EResult::kOk);
    return result;
}

// Seek events carry the time in ms in value 0, pause and resume need no action, and DASH segment
// requests go to RequestSegment; any other event fails.
CResult CMP4Source::HandleContainerEvent(SContainerEvent& event)
{
    CResult result;
    result.InitCode(EResult::kFailed);
    switch (static_cast<EContainerEvent>(event.kind))
    {
    case EContainerEvent::kSeek:
        return SeekTo(static_cast<int32_t>(event.values[0]));
    case EContainerEvent::kPause:
    case EContainerEvent::kResume:
        result.InitCode(EResult::kOk);
        return result;
    case EContainerEvent::kDashSegment:
        return RequestSegment(event);
    default:
        return result;
    }
}
