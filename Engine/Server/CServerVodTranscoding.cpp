// VOD transcoding: the server between a file client's opener and the
// transcoder-service client. The opener asks for a session of its file's
// tracks; the manager hands the created session's link back to the opener
// of the client's descriptor, which has the transcoding stream built here.
#include "Engine/MediaOpener/CMediaOpener.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Server/CServer.h"
#include "Engine/Transcoder/CTranscoder2.h"
#include "Engine/Transcoder/Transcoder.h"
#include "Engine/TranscoderStream/CStreamTranscoding.h"
#include "Library/MediaContentInfo/CStreamInfo.h"

bool CServer::RequestVodTranscoding(const int32_t* words, int64_t vfd, const char* application, const char* stream,
                                    IMediaContentInfo* file, int32_t video, int32_t audio, uint32_t containerId)
{
    CTranscoder2* client = TranscoderServiceClient();
    if (client == nullptr || file == nullptr || video < 0 || static_cast<uint32_t>(video) >= file->GetStreamsNumber())
        return false;
    const SContentVideoStream* v = file->GetVideoStream(static_cast<uint32_t>(video));
    if (v == nullptr || v->width == 0 || v->height == 0 || v->extradata == nullptr || v->extradataSize == 0)
        return false;
    STranscodingInput input;
    input.width = v->width;
    input.height = v->height;
    input.frameRate = v->frameRate;
    input.bitrate = v->bitRate;
    input.config.assign(v->extradata, v->extradata + v->extradataSize);
    input.videoIndex = video;
    input.audioIndex = audio;
    return client->CreateSession(words, vfd, application, stream, input, containerId);
}

CStreamIO* CServer::CreateVodTranscodingStream(CTranscoderSessionLink* link, IMediaContentInfo* file, int32_t video,
                                               int32_t audio, uint32_t containerId)
{
    std::vector<uint8_t> config;
    uint32_t width = 0;
    uint32_t height = 0;
    link->GetOutputDescription(&config, &width, &height);
    CStreamTranscoding* io = TrackedConstruct<CStreamTranscoding>(TAVO_HERE, this);
    if (io == nullptr)
        return nullptr;
    if (!io->SetupVod(link, file, video, audio, config.data(), static_cast<uint32_t>(config.size()), width, height,
                      containerId)) {
        io->Release();
        return nullptr;
    }
    // The first reference runs the stream; the caller holds the second.
    io->AddRef();
    return io;
}

bool CServer::HandVodSessionLink(int64_t vfd, CTranscoderSessionLink* link)
{
    SServerStreamInfo* record = vfd > 0 ? FindByVirtualFd(vfd) : nullptr;
    if (record == nullptr)
        return false;
    record->Lock();
    CMediaOpener* opener = record->opener;
    if (opener != nullptr)
        opener->AddRef();
    record->Unlock();
    record->Release();
    if (opener == nullptr)
        return false;
    const bool taken = opener->SetTranscoderSessionLink(link);
    opener->Release();
    return taken;
}
