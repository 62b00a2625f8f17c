// Client control, transcoding requests and the TLS reload behind the
// exported interface and the CLI.
#include <cstdio>
#include <cstring>

#include <vector>

#include "Engine/API/CSettings.h"
#include "Engine/Linux/FileIO/CFile.h"
#include "Engine/Linux/FileIO/CSslFile.h"
#include "Engine/Linux/FileIO/SocketHelpers.h"
#include "Engine/MediaOpener/CMediaOpener.h"
#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/MemoryManagement/ServerElements.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/Server/CServer.h"
#include "Engine/Server/ServerRecordObjects.h"
#include "Engine/StreamIO/CStreamIO.h"
#include "Engine/Transcoder/Transcoder.h"
#include "Library/MediaContainer/MediaContainerTypes.h"

namespace {

// Null texts print as empty in the log lines below.
const char* Text(const char* text)
{
    return text != nullptr ? text : "";
}

// A null is never equal to anything, not even another null.
bool SameText(const char* a, const char* b)
{
    return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

}  // namespace

// Openers that have no stream I/O yet are asked for their pending names. Each one waiting to play
// exactly this application and stream is sent OPENER_EVENT_OPEN_COMPLETED. A null name does
// nothing.
void CServer::CompleteSinksOpen(const char* application, const char* stream)
{
    if (application == nullptr || stream == nullptr)
        return;
    // The openers are gathered under the registry lock and asked outside it.
    std::vector<CMediaOpener*> openers;
    EnterStreamWalker();
    LockStreams();
    for (SServerStreamInfo* record = m_streams.First(); record != nullptr; record = m_streams.Next()) {
        if (IsClosing(record))
            continue;
        record->Lock();
        CMediaOpener* opener = record->opener;
        // The reference taken here keeps the opener alive after the record's lock is dropped,
        // until the loop below releases it.
        if (opener != nullptr && record->streamIO == nullptr) {
            opener->AddRef();
            openers.push_back(opener);
        }
        record->Unlock();
    }
    UnlockStreams();
    LeaveStreamWalker();
    for (CMediaOpener* opener : openers) {
        char* pendingApplication = nullptr;
        char* pendingStream = nullptr;
        int32_t direction = 0;
        // The name buffers are released only when the call reports success.
        if (opener->GetPendingNames(&pendingApplication, &pendingStream, &direction)) {
            if (direction == STREAM_DIRECTION_PLAY && SameText(pendingApplication, application) &&
                SameText(pendingStream, stream))
                opener->Schedule(OPENER_EVENT_OPEN_COMPLETED, nullptr);
            SharedBufferRelease(pendingApplication);
            SharedBufferRelease(pendingStream);
        }
        opener->Release();
    }
}

int CServer::RenamePendingStream(int64_t vfd, const char* application, const char* stream)
{
    // Answers -2 when vfd is not positive or both names are null. A single null name is passed on
    // to the opener.
    if (vfd <= 0 || (application == nullptr && stream == nullptr))
        return -2;
    SServerStreamInfo* record = FindByVirtualFd(vfd);
    if (record == nullptr)
        return -1;
    int result = -1;
    {
        // The inner scope ends the objects' lifetime before the record's reference is dropped.
        SRecordObjects objects(record);
        if (objects.opener != nullptr && objects.opener->RenamePending(application, stream))
            result = 0;
    }
    record->Release();
    return result;
}

// Answers the record's vfd, or 0 when no record has this name. The lookup's reference is dropped
// before returning.
int64_t CServer::StreamExists(const char* application, const char* stream)
{
    SServerStreamInfo* record = FindByName(application, stream);
    if (record == nullptr)
        return 0;
    int64_t vfd = record->vfd;
    record->Release();
    return vfd;
}

// Answers -1 when no record has this vfd or the record has no stream, and 0 once its sinks were
// told to disconnect.
int CServer::DisconnectAllSinks(int64_t vfd)
{
    SServerStreamInfo* record = FindByVirtualFd(vfd);
    if (record == nullptr)
        return -1;
    int result = -1;
    {
        SRecordObjects objects(record);
        if (objects.stream != nullptr) {
            objects.stream->DisconnectSinks();
            result = 0;
        }
    }
    record->Release();
    return result;
}

// Answers -2 for null data or a length that is not positive, and -1 without a stream I/O. A 0
// means the message was queued and the I/O was scheduled to run again to send it, not that it was
// sent.
int CServer::SendUserMessage(int64_t vfd, const void* data, int32_t length)
{
    if (data == nullptr || length <= 0)
        return -2;
    SServerStreamInfo* record = FindByVirtualFd(vfd);
    if (record == nullptr)
        return -1;
    int result = -1;
    {
        SRecordObjects objects(record);
        if (objects.io != nullptr) {
            objects.io->QueueUserMessage(data, static_cast<uint32_t>(length));
            objects.io->Schedule(RUNNABLE_EVENT_RUN_AGAIN, nullptr);
            result = 0;
        }
    }
    record->Release();
    return result;
}

// The file of the record's stream I/O (else of its opener) sets the option;
// its answer is the result.
int CServer::SetSocketOption(int64_t vfd, int32_t option, int64_t value1, int64_t)
{
    SServerStreamInfo* record = FindByVirtualFd(vfd);
    if (record == nullptr)
        return -1;
    int result = -1;
    {
        SRecordObjects objects(record);
        // The stream I/O's file is preferred, and the opener's file is used otherwise. The file
        // from GetFile is released after its use.
        CFile* file = objects.io != nullptr ? objects.io->GetFile()
                                            : objects.opener != nullptr ? objects.opener->GetFile() : nullptr;
        if (file != nullptr) {
            result = file->SetSocketOption(option, static_cast<int>(value1));
            file->Release();
        }
    }
    record->Release();
    return result;
}

// Only a target whose peer port equals the transcode port blocks the request, with -2. A target
// from elsewhere does not. Otherwise the answer is StartTranscodeProcess's result.
int CServer::StartTranscoding(const char* application, const char* stream, const char* targetApplication,
                              const char* targetStream, const STranscodingProfile* profile)
{
    SServerStreamInfo* target = FindByName(targetApplication, targetStream);
    if (target != nullptr) {
        bool transcoded = target->peerPort == m_settings->transcodePort;
        target->Release();
        if (transcoded) {
            LogPrint(g_errorLog, "Transcoder %s/%s -> %s/%s already axists", Text(application), Text(stream),
                     Text(targetApplication), Text(targetStream));
            return -2;
        }
    }
    LogPrint(g_accessLog, "Transcoder %s/%s -> %s/%s requested", Text(application), Text(stream),
             Text(targetApplication), Text(targetStream));
    return StartTranscodeProcess(application, stream, targetApplication, targetStream, profile);
}

// Each value comes from the request when its flag is set, else from the
// configuration; the server method only when there are TLS ports. report:
// the TLS layer writes its failures to the CLI. A reload that fails in any
// step answers -1 and leaves the running contexts serving.
int CServer::ReloadCertificates(const STlsReloadSettings* settings, int32_t report)
{
    // With null settings, flags is 0, so every value comes from the configuration and settings is
    // never read.
    uint32_t flags = settings != nullptr ? settings->flags : 0;
    const char* certPath = (flags & TLS_RELOAD_CERT_PATH) != 0 ? settings->certPath : m_settings->sslCertificatePath;
    const char* keyPath = (flags & TLS_RELOAD_KEY_PATH) != 0 ? settings->keyPath : m_settings->sslPrivateKeyPath;
    const char* serverMethod =
        (flags & TLS_RELOAD_SERVER_METHOD) != 0 ? settings->serverMethod : m_settings->sslServerMethod;
    const char* clientMethod =
        (flags & TLS_RELOAD_CLIENT_METHOD) != 0 ? settings->clientMethod : m_settings->sslClientMethod;
    int verify = (flags & TLS_RELOAD_CERT_VERIFICATION) != 0 ? settings->certVerification
                                                             : m_settings->sslVerifyCertificate;
    // A null server method is passed when the server has no TLS ports.
    return SslReloadContexts(certPath, keyPath, m_sslPortCount > 0 ? serverMethod : nullptr, clientMethod, verify,
                             report);
}

// The local address is looked up anew; the host name once.
const char* CServer::GetLocalIp()
{
    PalMutexLock(m_generalMutex, PAL_WAIT_FOREVER);
    if (GetLocalIpAddress(nullptr, 0, m_localIp) != 0 && strcmp(m_localIp, "127.0.0.1") != 0)
        snprintf(m_localIp, sizeof(m_localIp), "127.0.0.1");
    PalMutexUnlock(m_generalMutex);
    return m_localIp;
}

const char* CServer::GetHostName()
{
    PalMutexLock(m_generalMutex, PAL_WAIT_FOREVER);
    // A null from ::GetHostName is not cached, so the next call tries again.
    if (m_hostName == nullptr)
        m_hostName = ::GetHostName();
    PalMutexUnlock(m_generalMutex);
    return m_hostName;
}
