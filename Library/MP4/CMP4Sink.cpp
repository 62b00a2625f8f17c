/*
 * Records media chunks into MP4 files through the MMF writer API. At the first OpenFile,
 * BuildStreams turns the stream table given by SetContentInfo into writer tracks, a
 * stream-to-track map, per-track time scales and a file type box. Later files reuse these until
 * ReplaceContentInfo swaps the table between files. OpenFile hands them to the writer and writes
 * the header. Each write turns one chunk into a packet whose times count from the file's first
 * decode time, and Notify finalises the file. A non-null m_writer is what marks a file as open.
 */
#include "Library/MP4/CMP4Sink.h"
#include "Library/MediaContainer/ContainerKinds.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaWriterInterfaceObject.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Params/BaseMediaParams.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxTypes.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/CustomBoxes.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"
#include "Library/ContainerLibs/MMF/MMFStreamInfo.h"
#include "Library/MediaContentInfo/CStreamInfo.h"

using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;

namespace
{
// Movie and packet times are counted in milliseconds; every track that is not raw audio also uses
// this scale.
const uint32_t kMsTimeScale = 1000;
// Audio codecs of the stream table recorded without configuration, with the
// library codec each maps to; their tracks count in 1/576000 s.
const uint32_t kRawAudioTimeScale = 576000;
struct SRawAudioCodec
{
    uint32_t tableCodec;
    uint32_t libraryCodec;
};
// Both IsRawAudioScale and AddAudioStream search this table; apart from AAC, an audio codec
// missing from it is not recorded.
const SRawAudioCodec kRawAudioCodecs[] = {{3, MMF_CODEC_PCM_U8}, {4, MMF_CODEC_PCM_S16LE}, {5, MMF_CODEC_PCM_S16BE}};
// Table video codec value checked by CarriesVideo and AddVideoStream; the writer is given
// kLibraryCodecJpeg in its place.
const uint32_t kVideoCodecJpeg = 3;
const uint32_t kLibraryCodecJpeg = 1;
// AAC tracks are described to the writer with this many samples per frame.
const uint32_t kAacSamplesPerFrame = 1024;
const uint32_t kParamFileCustomBox = 1;
const uint32_t kFileTypeBoxId = 39;
const uint32_t kWriterCloseKeepFile = 0;  // neither delete nor leave unfinished

// Printed at most once per sink, guarded by m_outOfOrderLogged, which nothing resets after
// construction.
const char kOutOfOrderLine[] =
    "Detected out of order timestamps in the stream: stream of video/audio packets, coming to MP4, must be ordered "
    "by decoding time stamp - stream is invalid or video and audio is unsynchronized (if stream contains both video "
    "and audio data) !";

// Wraps a bare numeric code; 0 is the success value returned by OpenFile, write and Notify.
CResult Code(int32_t code)
{
    CResult result;
    result.InitCode(code);
    return result;
}

// True for the writer codecs of the raw audio table, whose tracks get kRawAudioTimeScale instead
// of milliseconds.
bool IsRawAudioScale(uint32_t libraryCodec)
{
    for (const SRawAudioCodec& c : kRawAudioCodecs)
        if (c.libraryCodec == libraryCodec)
            return true;
    return false;
}

// The object opened by OpenFile is used through the ISO writer interface for parameters, the
// header and packets.
CBaseMediaWriterInterfaceObject* Writer(CMMFFileAccessObject* object)
{
    return static_cast<CBaseMediaWriterInterfaceObject*>(object);
}

// Creator registered for the sink's container id; its argument is ignored.
CMediaContainer* CreateMp4Sink(uint32_t)
{
    return TrackedConstruct<CMP4Sink>(TAVO_HERE);
}

using S = EStreamObject;

// The recorder of a stream.
// clang-format off
//  id                        name              stream object    live   vod    records pushes muxOutPre muxTakesPre keepsNewest
constexpr SContainerKind kKind =
    {CONTAINER_MP4_SINK,       "MP4 sink",       S::kNone,        false, false, true,   false, true,     true,       false};
// clang-format on

}  // namespace

// The registered kind marks the sink as a recorder that is neither live nor on demand and does not
// push.
void Mp4SinkLibraryInit()
{
    SetMediaContainerCreator(CONTAINER_MP4_SINK, CreateMp4Sink);
    RegisterContainerKind(kKind);
}

// Starts with no table, no tracks and no file; m_firstPacket is true so the first write of a file
// sets the base time.
CMP4Sink::CMP4Sink()
    : m_writer(nullptr), m_streams(nullptr), m_trackMap{}, m_trackCount(0), m_trackScales{}, m_packetScales{},
      m_video(false), m_aac(false), m_ftyp{}, m_ftypSize(0), m_error(false), m_firstPacket(true), m_baseTime(0),
      m_outOfOrderLogged(false), m_info(nullptr), m_moovReserve(0)
{
}

// The open file is finalised before the table references are dropped.
CMP4Sink::~CMP4Sink()
{
    CloseWriter();
    if (m_streams != nullptr)
        m_streams->Release();
    if (m_info != nullptr)
        m_info->Release();
}

// Hands out the content table with one added reference for the caller to release; null before
// SetContentInfo.
CStreamInfo* CMP4Sink::CreateStreamInfo()
{
    if (m_info != nullptr)
        m_info->AddRef();
    return m_info;
}

CResult CMP4Sink::SetSettings(const SMediaContainerSettings& settings)
{
    // Kept signed: 0 or less leaves no reserve, since OpenFile passes the reserve only when it is
    // at least 1.
    m_moovReserve = static_cast<int32_t>(settings.fileOption);
    return CResult();
}

CResult CMP4Sink::SetContentInfo(CStreamInfo* info)
{
    // Only a table exposing the content interface is accepted, and the sink holds its own
    // reference on the queried interface.
    IMediaContentInfo* table = dynamic_cast<IMediaContentInfo*>(info);
    IMediaContentInfo* content = table != nullptr ? table->QueryInterface(1) : nullptr;
    // A second table is refused here; ReplaceContentInfo is the way to change it between files.
    if (m_info != nullptr || content == nullptr)
        return Code(1);
    content->AddRef();
    m_info = content;
    return CResult();
}

CResult CMP4Sink::ReplaceContentInfo(CStreamInfo* info)
{
    IMediaContentInfo* table = dynamic_cast<IMediaContentInfo*>(info);
    IMediaContentInfo* content = table != nullptr ? table->QueryInterface(1) : nullptr;
    // Refused while a writer is open, so the tracks of a file never change mid-file.
    if (m_writer != nullptr || content == nullptr)
        return Code(1);
    // The new table is referenced before the old one is released, so passing the table already in
    // use does not drop it.
    content->AddRef();
    if (m_info != nullptr)
        m_info->Release();
    m_info = content;
    // With the writer stream list gone, the next OpenFile calls BuildStreams again from the new
    // table.
    if (m_streams != nullptr)
        m_streams->Release();
    m_streams = nullptr;
    m_video = m_aac = false;
    return CResult();
}

bool CMP4Sink::UsesContentInfo(CStreamInfo* info) const
{
    IMediaContentInfo* table = dynamic_cast<IMediaContentInfo*>(info);
    // Compares against the queried interface, which is the pointer SetContentInfo stored, not
    // against the passed object.
    return table != nullptr && m_info != nullptr && table->QueryInterface(1) == m_info;
}

// ---------------------------------------------------------------- tracks

bool CMP4Sink::CarriesVideo(const SContentVideoStream& stream)
{
    // H.264 and H.265 need a non-empty configuration record; the JPEG code is recorded without
    // one.
    const bool withConfig = stream.extradata != nullptr && stream.extradataSize != 0;
    return ((stream.codec == VIDEO_CODEC_H264 || stream.codec == VIDEO_CODEC_H265) && withConfig) ||
           stream.codec == kVideoCodecJpeg;
}

bool CMP4Sink::AddVideoStream(uint32_t index)
{
    SContentVideoStream* stream = m_info->GetVideoStream(index);
    if (stream == nullptr || !CarriesVideo(*stream))
        return true;  // not recorded
    const bool withConfig = stream->extradata != nullptr && stream->extradataSize != 0;
    // Only the description matching the codec is filled; video points at it afterwards.
    SH264StreamInfo h264;
    SH265StreamInfo h265;
    SVideoStreamInfo jpeg;
    SVideoStreamInfo* video = nullptr;
    if (stream->codec == VIDEO_CODEC_H264 && withConfig)
    {
        // A table entry whose codec is H.264 is read as the H.264 record kind to get profile,
        // compatibility and level.
        const SContentH264Stream* h = static_cast<const SContentH264Stream*>(stream);
        h264.codec = MMF_CODEC_H264;
        h264.profile = h->profile;
        h264.compatibility = h->compatibility;
        h264.level = h->level;
        video = &h264;
    }
    else if (stream->codec == VIDEO_CODEC_H265 && withConfig)
    {
        // The header fields as the configuration record carries them.
        const uint8_t* record = stream->extradata;
        h265.codec = MMF_CODEC_H265;
        // The fields are read only from a record of at least 13 bytes whose first byte is 1;
        // otherwise the H.265 description keeps its defaults.
        if (stream->extradataSize >= 13 && record[0] == 1)
        {
            h265.profile = record[1] & 0x1F;
            // Bytes 2 to 5 form a big-endian 32-bit value; for example, 60 00 00 00 gives
            // 0x60000000.
            h265.compatibilityFlags = static_cast<uint32_t>(record[2]) << 24 | record[3] << 16 | record[4] << 8 | record[5];
            h265.constraintFlags = 0;
            // Bytes 6 to 11 are folded in big-endian order into a 48-bit value.
            for (int i = 6; i < 12; ++i)
                h265.constraintFlags = h265.constraintFlags << 8 | record[i];
            h265.level = record[12];
        }
        video = &h265;
    }
    else if (stream->codec == kVideoCodecJpeg)
    {
        jpeg.codec = kLibraryCodecJpeg;
        video = &jpeg;
    }
    if (video == nullptr)
        return true;  // not recorded
    // The buffer list must exist before the configuration record can be attached to it.
    if (video->CreateBuffers() != 0)
        return false;
    video->streamType = MMF_LIB_STREAM_TYPE_VIDEO;
    video->width = stream->width;
    video->height = stream->height;
    // Only H.264 and H.265 tracks carry the configuration record; JPEG tracks get none.
    if (video != &jpeg && video->buffers->Add(stream->extradata, stream->extradataSize) != 0)
        return false;
    // m_video selects the avc1 brand in BuildFtyp, and it is set for H.265 as well.
    if (video != &jpeg)
        m_video = true;
    // The map entry is the writer index the stream is about to get, read before AddStream appends
    // it; if AddStream fails, BuildStreams clears the whole map.
    m_trackMap[index] = static_cast<int32_t>(m_streams->GetCount());
    return m_streams->AddStream(*video) == 0;
}

bool CMP4Sink::AddAudioStream(uint32_t index)
{
    SContentAudioStream* stream = m_info->GetAudioStream(index);
    if (stream == nullptr)
        return true;
    SAudioStreamInfo audio;
    if (stream->codec == AUDIO_CODEC_AAC)
    {
        // AAC without its configuration is skipped rather than failed.
        if (stream->extradata == nullptr || stream->extradataSize == 0)
            return true;
        audio.codec = MMF_CODEC_AAC;
        audio.samplesPerFrame = kAacSamplesPerFrame;
    }
    else
    {
        // audio.codec keeps its initial value when no entry matches, and the check below treats 0
        // as not recorded.
        for (const SRawAudioCodec& c : kRawAudioCodecs)
            if (c.tableCodec == stream->codec)
                audio.codec = c.libraryCodec;
        if (audio.codec == 0)
            return true;  // not recorded
    }
    if (audio.CreateBuffers() != 0)
        return false;
    audio.streamType = MMF_LIB_STREAM_TYPE_AUDIO;
    audio.sampleRate = stream->sampleRate;
    audio.channels = stream->channels;
    audio.sampleSize = stream->sampleSize;
    audio.bitRate = stream->bitRate;
    // Only AAC carries a configuration; raw audio is described by rate, channels and sample size
    // alone.
    if (audio.codec == MMF_CODEC_AAC)
    {
        if (audio.buffers->Add(stream->extradata, stream->extradataSize) != 0)
            return false;
        // m_aac adds the mp41 brand in BuildFtyp.
        m_aac = true;
    }
    m_trackMap[index] = static_cast<int32_t>(m_streams->GetCount());
    return m_streams->AddStream(audio) == 0;
}

bool CMP4Sink::AddOtherStream(uint32_t index)
{
    // Every stream type other than video, audio and none becomes a text track, with its extradata
    // attached when present.
    SContentStream* stream = m_info->GetStream(index);
    if (stream == nullptr)
        return true;
    SStreamInfo other;
    if (other.CreateBuffers() != 0)
        return false;
    other.streamType = MMF_LIB_STREAM_TYPE_TEXT;
    if (stream->extradata != nullptr && stream->extradataSize != 0 &&
        other.buffers->Add(stream->extradata, stream->extradataSize) != 0)
        return false;
    m_trackMap[index] = static_cast<int32_t>(m_streams->GetCount());
    return m_streams->AddStream(other) == 0;
}

bool CMP4Sink::BuildStreams()
{
    if (m_info == nullptr)
        return false;
    m_streams = MMFApiGetInstance() != nullptr ? MMFApiGetInstance()->CreateStreamsInfo() : nullptr;
    if (m_streams == nullptr)
        return false;
    const uint32_t count = m_info->GetStreamsNumber();
    // Streams past kMaxStreams are never mapped. For example, a table of 12 streams records at
    // most streams 0 to 9, and GetTrackOfStream returns -1 for the rest.
    m_trackCount = count < kMaxStreams ? count : static_cast<uint32_t>(kMaxStreams);
    // The whole map is cleared, not only the counted part, so skipped streams read -1.
    for (uint32_t i = 0; i < kMaxStreams; ++i)
        m_trackMap[i] = -1;
    bool ok = true;
    for (uint32_t i = 0; ok && i < m_trackCount; ++i)
    {
        const uint32_t type = m_info->GetStreamType(i);
        if (type == MEDIA_TYPE_VIDEO)
            ok = AddVideoStream(i);
        else if (type == MEDIA_TYPE_AUDIO)
            ok = AddAudioStream(i);
        else if (type != MEDIA_TYPE_NONE)
            ok = AddOtherStream(i);
    }
    // An empty writer list also counts as failure, so a file without tracks is never opened and a
    // later OpenFile tries again.
    if (!ok || m_streams->GetCount() == 0)
    {
        m_streams->Release();
        m_streams = nullptr;
        m_video = m_aac = false;
        for (uint32_t i = 0; i < kMaxStreams; ++i)
            m_trackMap[i] = -1;
        return false;
    }
    // Writer track t gets {t, 576000} for raw audio or {t, 1000} otherwise as its track scale, and
    // {1000, t} as its packet scale. OpenFile passes these member arrays to the writer by pointer.
    for (uint32_t t = 0; t < m_streams->GetCount(); ++t)
    {
        m_trackScales[t][0] = t;
        m_trackScales[t][1] = IsRawAudioScale((*m_streams)[t].codec) ? kRawAudioTimeScale : kMsTimeScale;
        m_packetScales[t][0] = kMsTimeScale;
        m_packetScales[t][1] = t;
    }
    BuildFtyp();
    return true;
}

// The head holds the box size, ftyp, the isom major brand, a zero version and isom again as a
// compatible brand. avc1 and mp41 follow when flagged, and the size is patched into its low byte
// last. With both brands: 20 + 4 + 4 = 28 bytes, within kMaxFtypSize.
void CMP4Sink::BuildFtyp()
{
    static const uint8_t kHead[] = {0, 0, 0, 0, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 0, 0, 'i', 's', 'o', 'm'};
    memcpy(m_ftyp, kHead, sizeof(kHead));
    uint32_t size = sizeof(kHead);
    if (m_video)
    {
        memcpy(m_ftyp + size, "avc1", 4);
        size += 4;
    }
    if (m_aac)
    {
        memcpy(m_ftyp + size, "mp41", 4);
        size += 4;
    }
    m_ftyp[3] = static_cast<uint8_t>(size);
    m_ftypSize = size;
}

// ---------------------------------------------------------------- files

CResult CMP4Sink::OpenFile(const char* path)
{
    // Any file still open is finalised first, so each OpenFile starts a new file.
    CloseWriter();
    // The writer stream list is built only once per table; later opens reuse it.
    if (path == nullptr || (m_streams == nullptr && !BuildStreams()))
        return Code(1);
    CMMFApi* api = MMFApiGetInstance();
    CParamsContainer* params = api->CreateParamsContainer();
    // One track time scale parameter is added per writer track, in track order, after the
    // millisecond movie scale.
    bool ok = params != nullptr && params->Add(PARAM_MOVIE_TIME_SCALE, kMsTimeScale) == 0;
    for (uint32_t t = 0; ok && t < m_streams->GetCount(); ++t)
        ok = params->Add(PARAM_TRACK_TIME_SCALE, reinterpret_cast<uintptr_t>(m_trackScales[t])) == 0;
    // The movie reserve is passed only for values of 1 or more.
    if (ok && m_moovReserve >= 1)
        ok = params->Add(PARAM_MOVIE_RESERVE, static_cast<uintptr_t>(m_moovReserve)) == 0;
    // A file that this open creates and cannot begin (a full disk) is taken
    // away again: nobody is told of it, so nobody would remove it.
    struct stat before;
    // Noted before creation, so that on failure only a file this call created is unlinked.
    const bool existed = stat(path, &before) == 0;
    if (ok)
        ok = api->OpenFile(path, MMF_OPEN_CREATE, m_streams, params, &m_writer) == 0 && m_writer != nullptr;
    // Packet time scales are set on the opened writer, one per track.
    for (uint32_t t = 0; ok && t < m_streams->GetCount(); ++t)
        ok = Writer(m_writer)->SetParameter(PARAM_PACKET_TIME_SCALE, reinterpret_cast<uintptr_t>(m_packetScales[t])) ==
             0;
    if (ok)
    {
        // The prebuilt file type box is given to the writer as a custom box for new files at the
        // file start, and it must be set before WriteHeader.
        CCustomBoxConfiguration box{};
        box.configurationId = kFileTypeBoxId;
        box.usageFlags = CUSTOM_BOX_FOR_WRITING;
        box.placementMode = 2;
        box.positionId = BOX_ID_FILE_START;
        box.operation = BOX_POSITION_OPEN;
        box.contentFlags = CUSTOM_BOX_CONTENT_NEW_FILES;
        box.bufferSize = m_ftypSize;
        box.buffer = m_ftyp;
        ok = Writer(m_writer)->SetParameter(kParamFileCustomBox, reinterpret_cast<uintptr_t>(&box)) == 0 &&
             Writer(m_writer)->WriteHeader() == 0;
    }
    // The parameter container is released on both the success and the failure path.
    if (params != nullptr)
        params->Release();
    if (!ok)
    {
        // The partly opened writer is finalised and destroyed before the new file is unlinked; a
        // file that existed before the open is left in place.
        m_error = true;
        CloseWriter();
        if (!existed)
            unlink(path);
        return Code(1);
    }
    // A successful open clears the error flag and makes the file's first packet set the base time
    // again.
    m_error = false;
    m_firstPacket = true;
    return CResult();
}

// Turns one chunk into one writer packet. A chunk with no data, zero size or a negative track
// index, or any chunk while no writer is open, gives 1. Metadata kinds and unmapped streams are
// dropped with 0. Times are shifted by the file's first decode time: a first dts of 5000 makes a
// packet at dts 5040 and pts 5080 go out as 40 and 80.
CResult CMP4Sink::write(SMediaChunk& chunk)
{
    const uint8_t* data = chunk.m_buffer.m_cursor;
    const uint32_t size = chunk.m_buffer.m_size;
    int32_t code = 0;
    // Casting to signed catches track indexes of 0x80000000 and above.
    if (data == nullptr || size == 0 || static_cast<int32_t>(chunk.m_trackIndex) < 0)
    {
        code = 1;
    }
    else if (chunk.m_kind > MEDIA_CHUNK_DATA_TRACK2 || GetTrackOfStream(chunk.m_trackIndex) < 0)
    {
        code = 0;  // metadata and streams that are not recorded
    }
    else if (m_writer == nullptr)
    {
        code = 1;
    }
    else
    {
        const uint64_t dts = static_cast<uint64_t>(chunk.m_decodeTimeMs);
        const uint64_t pts = static_cast<uint64_t>(chunk.m_timestampMs);
        if (m_firstPacket)
        {
            m_firstPacket = false;
            // The first packet of each file, whatever its track, fixes the base time for every
            // track.
            m_baseTime = dts;
        }
        // A decode time below the base is refused and the warning is printed once per sink.
        if (dts < m_baseTime)
        {
            if (!m_outOfOrderLogged)
            {
                m_outOfOrderLogged = true;
                LogPrint(g_errorLog, "%s", kOutOfOrderLine);
            }
            code = 1;
        }
        else if (pts < m_baseTime)
        {
            // A presentation time below the base would wrap below zero after the shift, so the
            // packet is refused without a log line.
            code = 1;
        }
        else
        {
            MMF::SMediaPacketInfo packet{};
            packet.streamIndex = static_cast<uint32_t>(GetTrackOfStream(chunk.m_trackIndex));
            packet.dts = dts - m_baseTime;
            packet.pts = pts - m_baseTime;
            packet.dataWords[PACKET_WORD_FLAGS] = (chunk.m_flags & SMediaChunk::kFlagKeyFrame) ? MMF_PACKET_FLAG_KEY_FRAME : 0;
            packet.dataWords[PACKET_WORD_SIZE] = size;
            // The writer reads the chunk's own buffer, which is released only after WritePacket
            // returns.
            packet.data = const_cast<uint8_t*>(data);
            if (Writer(m_writer)->WritePacket(&packet) != 0)
            {
                // A writer failure marks the error but keeps the file open; the close still
                // finalises what was written.
                m_error = true;
                code = 1;
            }
        }
    }
    // Released on every path, including refused and dropped chunks.
    chunk.m_buffer.Release();
    return Code(code);
}

bool CMP4Sink::CloseWriter()
{
    // With nothing open, closing counts as success.
    if (m_writer == nullptr)
        return true;
    // A refused sample leaves the file as it is: what was written before it
    // stays playable, so the file is neither deleted nor left unfinished.
    const bool finished = m_writer->Close(kWriterCloseKeepFile) == 0;
    // The writer is destroyed even when Close failed, so no writer is left open after this call.
    MMF_DELETE(m_writer);
    m_writer = nullptr;
    return finished;
}

// The caller's code only sets m_error; the result reflects finalising alone. Notify(0) returns 1
// when the writer's Close fails, and Notify(5) returns 0 when it succeeds.
CResult CMP4Sink::Notify(int32_t code)
{
    if (code != 0)
        m_error = true;
    // A file that could not be finished is a failed file, whatever the
    // caller knew before: it must not be reported as stored.
    return Code(CloseWriter() ? 0 : 1);
}
