// CVodStreamIO in recording mode: writes the chunks of one live source
// through its MP4 sink into files split at key frames, and reports every
// file to the host.
#include <unistd.h>

#include <cstdio>

#include "Engine/API/CCallbackDispatcher.h"
#include "Engine/API/CSettings.h"
#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MediaOpener/IOpenerServer.h"
#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/MemoryManagement/ServerElements.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/Vod/CVodStreamIO.h"
#include "Library/MP4/CMP4Sink.h"
#include "Library/MediaContainer/CMediaContainer.h"
#include "Library/MediaContentInfo/CStreamInfo.h"
#include "Library/MediaContentInfo/ChunkStreamInfo.h"

namespace {
const char kFileExtension[] = ".mp4";
// Names tried after a taken one before the recording gives up.
const uint32_t kNameTries = 10000;
}  // namespace

bool CVodStreamIO::SetupRecording(IOpenerServer* server, SServerFileInfo* record, int64_t vfd, int64_t rfd,
                                  CMediaContainer* sink)
{
    if (server == nullptr || record == nullptr || sink == nullptr || m_mode == kModeRecording)
        return false;
    m_mode = kModeRecording;
    m_recordServer = server;
    record->AddRef();
    m_fileRecord = record;
    m_sourceVfd = vfd;
    m_sourceRfd = rfd;
    SetVirtualFd(vfd);
    Bind(nullptr, sink, nullptr, CONTAINER_MP4_SINK);
    // Runs as an output from its start on, before it joins its stream.
    SetGroup(OUTPUT_GROUP);
    CSettings* settings = m_server->GetConfig();
    if (settings != nullptr && settings->vodReadCycles > 0)
        m_recordCycles = settings->vodReadCycles;
    return true;
}

void CVodStreamIO::SetRecordNames(const char* prefix, const char* firstPath, int64_t splitMs)
{
    m_recordPrefix = prefix != nullptr ? prefix : "";
    m_recordPath = firstPath != nullptr ? firstPath : "";
    // Without a length a recording is not a file per GOP: the default.
    m_splitMs = splitMs > 0 ? splitMs : kDefaultSplitMs;
}

void CVodStreamIO::SetRecordStreamTable(CStreamInfo* info)
{
    m_mainVideo = MainVideoStream(info);
}

int32_t CVodStreamIO::MainVideoStream(CStreamInfo* info)
{
    IMediaContentInfo* table = dynamic_cast<IMediaContentInfo*>(info);
    IMediaContentInfo* content = table != nullptr ? table->QueryInterface(1) : nullptr;
    if (content == nullptr)
        return -1;
    int32_t main = -1;
    uint64_t largest = 0;
    const uint32_t count = content->GetStreamsNumber();
    for (uint32_t i = 0; i < count; i++) {
        if (content->GetStreamType(i) != MEDIA_TYPE_VIDEO)
            continue;
        SContentVideoStream* video = content->GetVideoStream(i);
        // A stream the file does not carry cannot begin one.
        if (video == nullptr || !CMP4Sink::CarriesVideo(*video))
            continue;
        const uint64_t area = static_cast<uint64_t>(video->width) * video->height;
        if (main < 0 || area > largest) {
            main = static_cast<int32_t>(i);
            largest = area;
        }
    }
    return main;
}

std::string CVodStreamIO::MakeRecordFilePath(const char* prefix, uint64_t ms)
{
    if (prefix == nullptr)
        return std::string();
    // Two files begun in one millisecond, or two applications' streams of
    // one name, must not truncate each other's recording.
    return FreeFilePath(ms, kNameTries, [prefix](uint64_t at) {
        char number[24];
        snprintf(number, sizeof(number), "%llu", (unsigned long long)at);
        return std::string(prefix) + number + kFileExtension;
    });
}

std::string CVodStreamIO::FreeFilePath(uint64_t ms, uint32_t tries, const std::function<std::string(uint64_t)>& nameAt)
{
    for (uint32_t i = 0; i < tries; i++, ms++) {
        std::string path = nameAt(ms);
        if (access(path.c_str(), F_OK) != 0)
            return path;
    }
    return std::string();
}

// ---------------------------------------------------------------- events

CResult CVodStreamIO::OnRecordEvent(int eventKind, const SEventData*)
{
    CResult result;
    if (m_recordClosed)
        return result;
    if (m_stopping) {
        if (eventKind == m_pendingClose)
            StopRecording(eventKind);
        return result;
    }
    switch (eventKind) {
    case STREAM_IO_EVENT_START:
        StartRecording();
        break;
    case RUNNABLE_EVENT_READABLE:
    case RUNNABLE_EVENT_RUN_AGAIN:
        ReadRecordChunks();
        break;
    case RUNNABLE_EVENT_CLOSE:
    case RUNNABLE_EVENT_END:
        StopRecording(eventKind);
        break;
    default:
        FailRecording();
        break;
    }
    return result;
}

void CVodStreamIO::StartRecording()
{
    CMediaStream* stream = nullptr;
    SServerStreamInfo* source = m_recordServer->FindByVirtualFd(m_sourceVfd);
    if (source != nullptr) {
        source->Lock();
        stream = source->stream;
        if (stream != nullptr)
            stream->AddRef();
        source->Unlock();
        source->Release();
    }
    const bool linked =
        stream != nullptr && AttachToStream(stream, STREAM_IO_OUTPUT) && stream->AddSinkLocked(this).Code() == EResult::kOk;
    if (stream != nullptr)
        stream->Release();
    if (!linked) {
        m_failed = 1;
        m_stopping = true;
        m_pendingClose = RUNNABLE_EVENT_END;
        Schedule(RUNNABLE_EVENT_END, nullptr);
        return;
    }
    // Every callback of a recording names it by its virtual descriptor. An
    // event recorder has no file before its first event.
    if (m_callbacks != nullptr && !m_recordPath.empty())
        PostCallback(m_callbacks, CALLBACK_FILE_CREATED, m_sourceVfd, m_recordPath.c_str());
    Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
}

bool CVodStreamIO::IsRecordKeyChunk(const SMediaChunk& chunk) const
{
    if (chunk.m_kind > MEDIA_CHUNK_DATA_TRACK2)
        return false;
    // The RTMP container flags every audio chunk as a key frame: with video
    // in the source only its main video stream's key frames begin a file,
    // which then opens with a decodable picture.
    if (m_mainVideo >= 0)
        return chunk.m_trackIndex == static_cast<uint32_t>(m_mainVideo) && (chunk.m_flags & SMediaChunk::kFlagKeyFrame) != 0;
    return true;
}

bool CVodStreamIO::ReplaceSinkDescription(CStreamInfo* info, bool reopen, bool* replaced)
{
    *replaced = false;
    CMP4Sink* sink = dynamic_cast<CMP4Sink*>(m_container);
    if (sink == nullptr || info == nullptr || sink->UsesContentInfo(info))
        return true;
    if (reopen) {
        CResult closed = m_container->Notify(0);
        closed.m_buffer.Release();
    }
    // Refused, the files go on with the description they have.
    *replaced = sink->ReplaceContentInfo(info).Code() == EResult::kOk;
    if (!reopen)
        return true;
    CResult opened = m_container->OpenFile(m_recordPath.c_str());
    opened.m_buffer.Release();
    return opened.Code() == EResult::kOk;
}

bool CVodStreamIO::TakeStreamDescription(const SMediaChunk& chunk, bool reopen)
{
    CStreamInfo* info = ChunkStreamInfo(chunk);
    if (info == nullptr && m_stream != nullptr)
        info = m_stream->GetStreamInfo();
    bool replaced = false;
    const bool taken = ReplaceSinkDescription(info, reopen, &replaced);
    if (replaced)
        SetRecordStreamTable(info);
    if (info != nullptr)
        info->Release();
    return taken;
}

int32_t CVodStreamIO::WriteRecordChunk(SMediaChunk& chunk)
{
    if (chunk.m_kind > MEDIA_CHUNK_DATA_TRACK2 || m_container == nullptr)
        return kRecordWritten;  // metadata and markers are not recorded
    const bool key = IsRecordKeyChunk(chunk);
    // The first picture of a changed configuration (its parameter sets
    // ahead of it): the pictures from it on need a file whose sample
    // description holds that configuration and size.
    const bool newConfig = key && m_mainVideo >= 0 && (chunk.m_flags & SMediaChunk::kFlagNewConfig) != 0;
    if (m_fileStart == -1) {
        if (!key) {
            AddDroppedBytes(chunk.m_buffer.m_size);
            return kRecordWritten;
        }
        // The first file holds nothing yet: opened again, under its name,
        // with the stream's description of now.
        if (newConfig && !TakeStreamDescription(chunk, true))
            return kRecordFailed;
        m_fileStart = chunk.m_decodeTimeMs;
        m_fileDuration = 0;
    } else {
        m_fileDuration = chunk.m_decodeTimeMs - m_fileStart;
    }
    if (key && !m_recordPrefix.empty() && (m_fileDuration >= m_splitMs || (newConfig && m_fileDuration > 0))) {
        CloseRecordFile(1, false);
        if (newConfig)
            TakeStreamDescription(chunk, false);
        if (!OpenNextRecordFile())
            return kRecordFailed;
        m_fileStart = chunk.m_decodeTimeMs;
        m_fileDuration = 0;
    }
    AddReadBytes(chunk.m_buffer.m_size);
    SetLastChunkTime(chunk.m_decodeTimeMs);
    const int32_t code = m_container->write(chunk).m_code;
    if (code == kRecordStop)
        return kRecordStop;
    return code == 0 ? kRecordWritten : kRecordRefused;
}

bool CVodStreamIO::CloseRecordFile(int tag, bool error)
{
    if (m_container == nullptr)
        return true;
    CResult closed = m_container->Notify(error ? 1 : 0);
    closed.m_buffer.Release();
    if (tag == 1)
        m_filesStored++;
    if (m_recordPath.empty())
        return closed.Code() == EResult::kOk;
    // A file stopped before its first key frame holds nothing: no start.
    int64_t start = m_fileStart >= 0 ? m_fileStart : 0;
    int64_t duration = m_fileStart >= 0 ? m_fileDuration : 0;
    if (closed.Code() != EResult::kOk) {
        // Not finished: the host must not take it for a stored recording.
        LogPrint(g_errorLog, "Error writing file for fd:%lld", (long long)m_sourceVfd);
        start = 0;
        duration = 0;
    } else {
        LogPrint(g_debugLog, "Stored file %s duration %lld (%d)", m_recordPath.c_str(), (long long)duration, tag);
    }
    if (m_callbacks != nullptr)
        PostCallback(m_callbacks, CALLBACK_FILE_STORED, m_sourceVfd, m_recordPath.c_str(), start, duration);
    return closed.Code() == EResult::kOk;
}

bool CVodStreamIO::OpenNextRecordFile()
{
    const std::string path = MakeRecordFilePath(m_recordPrefix.c_str(), GetTimeMs());
    CResult opened;
    opened.InitCode(EResult::kFailed);
    if (!path.empty() && m_container != nullptr)
        opened = m_container->OpenFile(path.c_str());
    opened.m_buffer.Release();
    if (opened.Code() != EResult::kOk) {
        LogPrint(g_errorLog, "Failed to open file %s for recording", path.c_str());
        // The recording ends here. As for a first file that cannot be
        // opened, the host hears it as a file with no start and no duration
        // (the sink has taken the empty file away), so that it is not left
        // waiting for a file that never comes.
        if (m_callbacks != nullptr && !path.empty())
            PostCallback(m_callbacks, CALLBACK_FILE_STORED, m_sourceVfd, path.c_str(), static_cast<int64_t>(0),
                         static_cast<int64_t>(0));
        m_recordPath.clear();
        return false;
    }
    m_recordPath = path;
    m_recordServer->RenameFileInfo(m_fileRecord != nullptr ? m_fileRecord->fd : 0, path.c_str());
    if (m_callbacks != nullptr)
        PostCallback(m_callbacks, CALLBACK_FILE_CREATED, m_sourceVfd, path.c_str());
    LogPrint(g_accessLog, "Opened file %s for recording", path.c_str());
    return true;
}

void CVodStreamIO::ReadRecordChunks()
{
    bool more = false;
    for (int32_t cycle = 0; cycle < m_recordCycles; cycle++) {
        SMediaChunk* chunk = PopInputChunk(&more);
        if (chunk == nullptr)
            break;
        const int32_t code = WriteRecordChunk(*chunk);
        ReleaseChunk(chunk);
        if (code == kRecordFailed) {
            FailRecording();
            return;
        }
        if (code == kRecordStop || m_stopping)
            break;
        if (code == kRecordRefused) {
            // A refused chunk is never retried. The first refusals end the
            // run; past the hundredth they are skipped quietly.
            if (m_writeErrors < kCountedRefusals) {
                if (m_writeErrors++ == 0)
                    LogPrint(g_errorLog, "fd: %lld Error writing chunk to MP4", (long long)m_sourceVfd);
                break;
            }
        }
    }
    if (more)
        Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
    UpdateMetrics();
}

void CVodStreamIO::FailRecording()
{
    LogPrint(g_errorLog, "Error writing file for fd:%lld", (long long)m_sourceVfd);
    m_recordError = true;
    m_failed = 1;
    m_stopping = true;
    m_pendingClose = RUNNABLE_EVENT_END;
    Schedule(RUNNABLE_EVENT_END, nullptr);
}

void CVodStreamIO::StopRecording(int eventKind)
{
    if (!m_stopping) {
        m_stopping = true;
        m_pendingClose = RUNNABLE_EVENT_END;
        // What the source delivered before the stop is written (up to the
        // recording's buffering length), not dropped with the queue.
        while (SMediaChunk* chunk = PopInputChunk()) {
            const int32_t code = m_failed == 0 ? WriteRecordChunk(*chunk) : kRecordWritten;
            ReleaseChunk(chunk);
            if (code == kRecordFailed) {
                LogPrint(g_errorLog, "Error writing file for fd:%lld", (long long)m_sourceVfd);
                m_recordError = true;
                m_failed = 1;
            }
        }
        Schedule(RUNNABLE_EVENT_END, nullptr);
        return;
    }
    if (eventKind != m_pendingClose)
        return;
    m_recordClosed = true;
    if (m_fileRecord != nullptr)
        m_recordServer->UnregisterFileInfo(m_fileRecord);
    if (m_stream != nullptr)
        m_stream->RemoveStreamIO(this);
    UnlinkAll();
    if (m_container != nullptr) {
        CloseRecordFile(2, m_failed != 0);
        if (m_container->DecRef() == 0)
            DeleteMediaContainer(m_container);
        m_container = nullptr;
    }
    RunCloseSteps();
}

void CVodStreamIO::ReleaseRecording()
{
    if (m_fileRecord != nullptr)
        m_fileRecord->Release();
    m_fileRecord = nullptr;
}
