/*
 * Builds the ISO base media writers that turn streams into DASH segments. Describe fills one of
 * three caller-owned holders with a stream's description. CDashWriterSet keeps references to the
 * inputs, the data-threads object and the shared headers object, and releases each one it holds
 * when destroyed. OpenDashStreamWriter opens one writer per stream on a data-threads object,
 * writes its header and takes the initialization segment package.
 */
#include "Library/MPEGDASH/DashWriterSetup.h"

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaWriterInterfaceObject.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Params/BaseMediaParams.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"
#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Library/MPEGDASH/DashDataThreads.h"
#include "Library/MPEGDASH/SegmentPackage.h"
#include "Library/MediaContentInfo/CStreamInfo.h"

using MMF::IsoBaseMediaObjects::CBaseMediaWriterInterfaceObject;

namespace
{
// The writer's segment header source, and the movie, track and packet time
// scales: times are milliseconds.
constexpr uintptr_t kSegmentHeaderSource = 24;
constexpr uint32_t kTimeScale = 1000;

// The stream's description in one of the holders; null for a stream the
// writers do not take.
MMF::SStreamInfo* Describe(IMediaContentInfo& content, uint32_t index, MMF::SH264StreamInfo& h264,
                           MMF::SH265StreamInfo& h265, MMF::SAudioStreamInfo& aac)
{
    // A stream without codec configuration data gets no description, because that data becomes the
    // description's buffer in OpenDashStreamWriter.
    const SContentStream* stream = content.GetStream(index);
    if (stream == nullptr || stream->extradata == nullptr || stream->extradataSize == 0)
        return nullptr;
    if (stream->mediaType == MEDIA_TYPE_VIDEO) {
        const SContentVideoStream* video = content.GetVideoStream(index);
        MMF::SVideoStreamInfo* v = nullptr;
        if (stream->codec == VIDEO_CODEC_H264) {
            // This cast relies on the video record of an H.264 stream being an SContentH264Stream.
            const SContentH264Stream* record = static_cast<const SContentH264Stream*>(video);
            h264.codec = MMF::MMF_CODEC_H264;
            h264.profile = record->profile;
            h264.compatibility = record->compatibility;
            h264.level = record->level;
            v = &h264;
        } else if (stream->codec == VIDEO_CODEC_H265) {
            // H.265 takes no profile fields from the record, only codec, type and picture size.
            h265.codec = MMF::MMF_CODEC_H265;
            v = &h265;
        } else {
            return nullptr;
        }
        v->streamType = MMF::MMF_LIB_STREAM_TYPE_VIDEO;
        v->width = video->width;
        v->height = video->height;
        return v;
    }
    if (stream->mediaType != MEDIA_TYPE_AUDIO || stream->codec != AUDIO_CODEC_AAC)
        return nullptr;
    const SContentAudioStream* audio = content.GetAudioStream(index);
    aac.streamType = MMF::MMF_LIB_STREAM_TYPE_AUDIO;
    aac.codec = MMF::MMF_CODEC_AAC;
    aac.channels = audio->channels;
    aac.sampleSize = audio->sampleSize;
    aac.sampleRate = audio->sampleRate;
    aac.bitRate = audio->bitRate;
    // AAC frames are taken as 1024 samples each.
    aac.samplesPerFrame = 1024;
    return &aac;
}
} // namespace

CDashWriterSet::CDashWriterSet()
    : m_info(nullptr), m_content(nullptr), m_allocator(nullptr), m_params(), m_threads(nullptr), m_headers(nullptr)
{
}

// Null members are skipped, so a set whose setup stopped early can still be destroyed.
CDashWriterSet::~CDashWriterSet()
{
    if (m_headers != nullptr)
        m_headers->Release();
    if (m_threads != nullptr)
        m_threads->Destroy();
    if (m_content != nullptr)
        m_content->Release();
    if (m_info != nullptr)
        m_info->Release();
    if (m_allocator != nullptr)
        m_allocator->Release();
}

// A reference is added to info and the allocator before they are stored, and the destructor drops
// both. The params are copied by assignment.
void CDashWriterSet::HoldInputs(CStreamInfo& info, CBasicAllocator& allocator, const SMuxerParams& params)
{
    info.AddRef();
    m_info = &info;
    allocator.AddRef();
    m_allocator = &allocator;
    m_params = params;
}

// Returns the table view of info even when the queried interface is missing; in that case
// m_content stays null.
IMediaContentInfo* CDashWriterSet::HoldContent(CStreamInfo& info)
{
    IMediaContentInfo* table = dynamic_cast<IMediaContentInfo*>(&info);
    m_content = table != nullptr ? table->QueryInterface(1) : nullptr;
    if (m_content != nullptr)
        m_content->AddRef();
    return table;
}

// Both objects are kept for the destructor even when creation or allocation fails.
bool CDashWriterSet::CreateWriterSet(uint32_t count)
{
    m_threads = CMMFDataThreadsObjectImlp::Create();
    m_headers = CMpegDashStreamsHeaders::Create(count);
    return m_threads != nullptr && m_headers != nullptr && m_headers->Allocate();
}

bool CDashWriterSet::AttachHeaders(IMediaContentInfo* table)
{
    // Tries the content interface first and falls back to the table. m_content is dereferenced
    // here, so HoldContent must have found it.
    return m_content->SetAttachedObject(0, m_headers) || table->SetAttachedObject(0, m_headers);
}

bool OpenDashStreamWriter(IMediaContentInfo& content, uint32_t index, CMMFDataThreadsObjectImlp& threads,
                          CBaseMediaWriterInterfaceObject*& writer, SegmentPackage*& header)
{
    // Both outputs are cleared first, so an early failure leaves them null.
    writer = nullptr;
    header = nullptr;
    MMF::SH264StreamInfo h264;
    MMF::SH265StreamInfo h265;
    MMF::SAudioStreamInfo aac;
    MMF::SStreamInfo* description = Describe(content, index, h264, h265, aac);
    MMF::CMMFApi* api = MMFApiGetInstance();
    if (description == nullptr || api == nullptr)
        return false;
    const SContentStream* stream = content.GetStream(index);
    MMF::CStreamsInfo* streams = api->CreateStreamsInfo();
    MMF::CParamsContainer* params = api->CreateParamsContainer();
    // Each step runs only after the ones before it succeed, and the stream's extradata becomes the
    // description's buffer.
    bool ok = streams != nullptr && params != nullptr && description->CreateBuffers() == 0 &&
              description->buffers->Add(stream->extradata, stream->extradataSize) == 0 &&
              streams->AddStream(*description) == 0;
    // The track scale sits in the array's second slot and the packet scale in the first. Both
    // arrays are passed by address through the uintptr_t parameter.
    const uint32_t trackScale[2] = {0, kTimeScale};
    if (ok) {
        params->Add(MMF::IsoBaseMediaObjects::PARAM_SEGMENT_HEADER_SOURCE, kSegmentHeaderSource);
        params->Add(MMF::IsoBaseMediaObjects::PARAM_MOVIE_TIME_SCALE, kTimeScale);
        params->Add(MMF::IsoBaseMediaObjects::PARAM_TRACK_TIME_SCALE, reinterpret_cast<uintptr_t>(trackScale));
    }
    MMF::CMMFFileAccessObject* object = nullptr;
    ok = ok && api->OpenDataThreadsWriter(0, streams, &threads, params, &object) == 0;
    writer = ok ? static_cast<CBaseMediaWriterInterfaceObject*>(object) : nullptr;
    const uint32_t packetScale[2] = {kTimeScale, 0};
    uint32_t first = 0;
    ok = ok &&
         writer->SetParameter(MMF::IsoBaseMediaObjects::PARAM_PACKET_TIME_SCALE,
                              reinterpret_cast<uintptr_t>(packetScale)) == 0 &&
         writer->WriteHeader() == 0 && writer->GetInitializationData(&first) == 0 && first != 0;
    // The number from GetInitializationData is exchanged for its package. If none is taken, the
    // number is handed back with Release.
    header = ok ? threads.TakePackage(first) : nullptr;
    if (ok && header == nullptr)
        threads.Release(first);
    // The streams info and params container are released on every path. The writer, once opened,
    // stays in writer even when a later step fails.
    if (streams != nullptr)
        streams->Release();
    if (params != nullptr)
        params->Release();
    // Success is judged by the header package alone.
    return header != nullptr;
}
