/*
 * Adapts the server to the transcoder-service manager. Describing a session's input checks that
 * the output name is free and that the source is published. It then picks the source's first
 * usable video track and first audio track. Starting an output builds a new server record and a
 * transcoding stream bound to the session link, and names the record after the output. It
 * registers the record only if no live record holds that name, then schedules the stream's start.
 */
#include "Engine/Server/ServerTranscoderHost.h"

#include <cstring>

#include "Engine/Linux/FileIO/VirtualFd.h"
#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/MemoryManagement/Prebuffer/CPrebuffer.h"
#include "Engine/MemoryManagement/ServerElements.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/Server/CServer.h"
#include "Engine/Server/ServerCli.h"
#include "Engine/Transcoder/ITranscoderHost.h"
#include "Engine/Transcoder/TranscoderRequest.h"
#include "Engine/TranscoderStream/CStreamTranscoding.h"
#include "Library/MediaContentInfo/CStreamInfo.h"

namespace {

const char kTypeLabel[] = "Transcoder";

class CServerTranscoderHost : public ITranscoderHost {
public:
    CServer* m_server = nullptr;

    CSettings* GetTranscoderSettings() override { return m_server->GetConfig(); }
    CThreadPool* GetTranscoderThreadPool() override { return m_server->GetThreadPool(); }
    CCallbackDispatcher* GetTranscoderDispatcher() override { return m_server->GetDispatcher(); }
    const char* GetTranscoderHostName() override { return m_server->GetHostName(); }

    int DescribeTranscodingInput(const char* application, const char* stream, const char* outApplication,
                                 const char* outStream, STranscodingInput* input) override
    {
        // An existing record under the output name refuses the request. The lookup's reference is
        // dropped at once, since only its presence matters.
        SServerStreamInfo* existing = m_server->FindByName(outApplication, outStream);
        if (existing != nullptr) {
            existing->Release();
            return -20;
        }
        CMediaStream* published = m_server->FindPublishedStream(application, stream);
        if (published == nullptr)
            return -5;
        // The stream info is taken before the published stream's reference goes, and is released
        // itself at the end.
        CStreamInfo* info = published->GetStreamInfo();
        published->Release();
        IMediaContentInfo* content = info != nullptr ? ContentInfoOf(info) : nullptr;
        int result = -6;
        if (content != nullptr) {
            for (uint32_t i = 0; i < content->GetStreamsNumber(); i++) {
                uint32_t type = content->GetStreamType(i);
                // Selection happens only for indexes that come in negative. Video tracks without a
                // size or codec configuration are skipped, so a later one can still be chosen.
                // Example: tracks audio, video without configuration, then video 1280x720 with
                // configuration give audioIndex 0 and videoIndex 2.
                if (type == MEDIA_TYPE_VIDEO && input->videoIndex < 0) {
                    SContentVideoStream* video = content->GetVideoStream(i);
                    if (video == nullptr || video->width == 0 || video->height == 0 || video->extradata == nullptr ||
                        video->extradataSize == 0)
                        continue;
                    input->videoIndex = static_cast<int32_t>(i);
                    input->width = video->width;
                    input->height = video->height;
                    input->frameRate = video->frameRate;
                    input->bitrate = video->bitRate;
                    input->config.assign(video->extradata, video->extradata + video->extradataSize);
                } else if (type == MEDIA_TYPE_AUDIO && input->audioIndex < 0) {
                    input->audioIndex = static_cast<int32_t>(i);
                }
            }
            // Without a usable video track the failure result stands, even when an audio track was
            // found.
            if (input->videoIndex >= 0)
                result = 0;
        }
        if (info != nullptr)
            info->Release();
        return result;
    }

    bool StartTranscodingOutput(const STranscoderRequest& request, CTranscoderSessionLink* link) override
    {
        if (m_server->IsStopRequested())
            return false;
        CMediaStream* source = m_server->FindPublishedStream(request.application.c_str(), request.stream.c_str());
        if (source == nullptr)
            return false;
        CStreamInfo* info = source->GetStreamInfo();
        IMediaContentInfo* content = info != nullptr ? ContentInfoOf(info) : nullptr;
        // Each step runs only if the previous one succeeded. ok carries that state, so the shared
        // cleanup below releases whatever was created.
        SServerStreamInfo* record = content != nullptr ? m_server->AllocServerStreamInfo() : nullptr;
        CStreamTranscoding* io = nullptr;
        bool ok = record != nullptr && record->CreateMutex();
        // The descriptor is generated before Setup, so the stream and the record carry the same
        // value.
        const int64_t vfd = ok ? GenerateVirtualFd() : 0;
        if (ok) {
            io = TrackedConstruct<CStreamTranscoding>(TAVO_HERE, m_server);
            ok = io != nullptr &&
                 io->Setup(request.requestId, record, vfd, link, source, content, request.videoIndex,
                           request.audioIndex, request.outConfig.data(),
                           static_cast<uint32_t>(request.outConfig.size()), request.params.width,
                           request.params.height, request.outApplication.c_str(), request.outStream.c_str());
        }
        // The source and its info are released on every path once Setup has used them.
        if (info != nullptr)
            info->Release();
        source->Release();
        if (ok) {
            record->vfd = vfd;
            record->application = SharedStringDup(request.outApplication.c_str(), TAVO_HERE);
            record->streamName = SharedStringDup(request.outStream.c_str(), TAVO_HERE);
            record->typeLabel = SharedStringDup(kTypeLabel, TAVO_HERE);
            record->peerAddress = SharedStringDup("", TAVO_HERE);
            // The four shared strings are checked together after all have been attempted.
            ok = record->application != nullptr && record->streamName != nullptr && record->typeLabel != nullptr &&
                 record->peerAddress != nullptr;
        }
        if (ok) {
            record->kind = 1;
            // streamIO is set before registration, so the record never appears in the registry
            // without its stream.
            record->streamIO = io;
            m_server->LockStreams();
            // The name check and the Add happen under one hold of the streams lock, so two
            // sessions cannot both register the same output name. A holder that is already closing
            // does not block the name.
            SServerStreamInfo* holder =
                m_server->GetStreamsList().FindByName(request.outApplication.c_str(), request.outStream.c_str());
            ok = holder == nullptr || m_server->IsClosingRecord(holder);
            if (ok) {
                record->AddRef();
                m_server->GetStreamsList().Add(record);
            }
            m_server->UnlockStreams();
            // When the name is taken, the record drops its stream pointer before the record and
            // the stream are released below.
            if (!ok) {
                record->Lock();
                record->streamIO = nullptr;
                record->Unlock();
            }
        }
        if (!ok) {
            // The stream never ran: the link goes back with the stream's
            // reference taken by Setup, the session stays the caller's.
            if (io != nullptr)
                io->Release();
            if (record != nullptr)
                record->Release();
            return false;
        }
        LogPrint(g_accessLog, "Transcoding stream created fd:%lld, %s/%s -> %s/%s", (long long)vfd,
                 request.application.c_str(), request.stream.c_str(), request.outApplication.c_str(),
                 request.outStream.c_str());
        // The stream is scheduled only after registration. The local record reference is then
        // dropped, leaving the registry's reference.
        io->Schedule(STREAM_IO_EVENT_START, nullptr);
        record->Release();
        return true;
    }

    bool HandVodSessionLink(int64_t vfd, CTranscoderSessionLink* link) override
    {
        // Refuses once the server is stopping, before any descriptor lookup.
        return !m_server->IsStopRequested() && m_server->HandVodSessionLink(vfd, link);
    }

    void OnConfiguredServiceConnected(const char* host, uint32_t port, bool connected, int32_t serviceId) override
    {
        m_server->OnTranscoderServiceConnected(host, port, connected, serviceId);
    }
};

CServerTranscoderHost g_host;

}  // namespace

ITranscoderHost* ServerTranscoderHost(CServer* server)
{
    g_host.m_server = server;
    return &g_host;
}
