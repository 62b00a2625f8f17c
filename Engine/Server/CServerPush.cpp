// Pushes of published streams and files to remote servers, outgoing
// connections of openers, and local V4L2 devices.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Engine/API/CConfig.h"
#include "Engine/API/HostCallbacks.h"
#include "Engine/Linux/FileIO/CV4L2File.h"
#include "Engine/Linux/FileIO/FileIODeps.h"
#include "Engine/Linux/FileIO/VirtualFd.h"
#include "Engine/MediaOpener/CMediaOpener.h"
#include "Engine/MemoryManagement/ServerElements.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Engine/Server/CServer.h"
#include "Engine/Server/ServerCli.h"
#include "Engine/StreamIO/CStreamIO.h"
#include "Library/RTSP/CRTSP.h"

namespace {

const char kV4L2Application[] = "v4l2";

// The error log, and the CLI reply channel when asked from the CLI.
__attribute__((format(printf, 2, 3))) void V4L2Message(bool fromCli, const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    LogPrint(g_errorLog, "%s", line);
    if (fromCli)
        ServerCliLine("%s", line);
}

// A new record with its mutex and the given descriptor, or null.
SServerStreamInfo* NewRecord(CServer* server, int64_t vfd)
{
    SServerStreamInfo* record = server->AllocServerStreamInfo();
    if (record == nullptr)
        return nullptr;
    if (!record->CreateMutex()) {
        record->Release();
        return nullptr;
    }
    record->vfd = vfd;
    return record;
}

// A new record under vfd and an opener for it (allocated at here), opened by
// open(record, opener). False, with nothing left over, when either cannot be
// made or the opener does not open.
template <class Open>
bool NewOpener(CServer* server, int64_t vfd, const SourceLocation& here, SServerStreamInfo** record,
               CMediaOpener** opener, Open open)
{
    *record = NewRecord(server, vfd);
    *opener = *record != nullptr ? TrackedConstruct<CMediaOpener>(here, server) : nullptr;
    if (*opener != nullptr && open(*record, *opener))
        return true;
    if (*opener != nullptr)
        (*opener)->Release();
    if (*record != nullptr)
        (*record)->Release();
    *opener = nullptr;
    *record = nullptr;
    return false;
}

// The checks every push makes first: 0 to go on, else the error it answers.
int PushArgumentsError(const CServer* server, const char* url, int32_t* outVfd)
{
    if (outVfd == nullptr)
        return -2;
    *outVfd = -1;
    if (server->IsStopRequested())
        return -11;
    if (url == nullptr)
        return -2;
    return 0;
}

// The file the server read its configuration from; empty for the default.
char g_v4l2ConfigPath[4096];

// The camera keys are read from the configuration file as it is now, so that
// a camera added to it opens without a restart.
bool V4L2ConfigValueOfServer(const char* key, char* out, size_t size)
{
    CConfig* config = TrackedConstruct<CConfig>(TAVO_HERE);
    if (config == nullptr)
        return false;
    if (g_v4l2ConfigPath[0] != 0)
        config->ReadFile(g_v4l2ConfigPath);
    else
        config->Load();
    const char* value = ConfigGetString(config, key);
    const bool found = value != nullptr && value[0] != 0;
    if (found)
        snprintf(out, size, "%s", value);
    TrackedDestroy(config, TAVO_HERE);
    return found;
}

int32_t V4L2OpeningAudioDevice(const char* deviceName, int64_t fd, int32_t parameters[4], int32_t* useHostValues)
{
    SAudioDeviceParameters host = {0, 0, 0, 0};
    *useHostValues = 0;
    const int32_t result = onOpeningAudioDevice(deviceName, fd, &host, useHostValues);
    parameters[0] = host.codec;
    parameters[1] = host.sampleRate;
    parameters[2] = host.channels;
    parameters[3] = host.bitRate;
    return result;
}

}  // namespace

void CServer::InstallV4L2Hooks()
{
    snprintf(g_v4l2ConfigPath, sizeof(g_v4l2ConfigPath), "%s", m_configPath != nullptr ? m_configPath : "");
    static const SV4L2Hooks hooks = {V4L2ConfigValueOfServer, V4L2OpeningAudioDevice};
    SetV4L2Hooks(&hooks);
}

CServer::SV4L2AudioStrings::~SV4L2AudioStrings()
{
    for (char*& text : texts) {
        SharedBufferRelease(text);
        text = nullptr;
    }
}

// Registers the opener's record and starts the opener: its first reference
// is its running one; the record's reference is the registry's. Once
// registered, a server stop may close the opener and drop its running
// reference at any moment: the reference held here keeps it alive until its
// start is posted.
void CServer::StartOutgoing(SServerStreamInfo* record, CMediaOpener* opener)
{
    record->Lock();
    record->opener = opener;
    record->Unlock();
    opener->AddRef();
    if (!RegisterStreamUnlessStopping(record)) {
        DropUnregisteredOpener(record, opener);
        return;
    }
    record->Release();
    opener->Schedule(OPENER_EVENT_START, nullptr);
    opener->Release();
}

int CServer::PushStream(int64_t vfd, const char* application, const char* stream, const char* url, int32_t* outVfd)
{
    if (const int error = PushArgumentsError(this, url, outVfd))
        return error;
    SServerStreamInfo* source = vfd > 0 ? FindByVirtualFd(vfd) : FindByName(application, stream);
    if (source == nullptr)
        return -1;
    const int64_t pushVfd = GenerateVirtualFd();
    SServerStreamInfo* record = nullptr;
    CMediaOpener* opener = nullptr;
    const bool opened = NewOpener(this, pushVfd, TAVO_HERE, &record, &opener,
                                  [&](SServerStreamInfo* pushed, CMediaOpener* pusher) {
                                      return pusher->OpenPush(pushed, source, url, pushVfd);
                                  });
    source->Release();
    if (!opened)
        return -1;
    *outVfd = static_cast<int32_t>(pushVfd);
    StartOutgoing(record, opener);
    return 0;
}

int CServer::PushFile(const char* path, const char* url, int32_t* outVfd)
{
    if (const int error = PushArgumentsError(this, url, outVfd))
        return error;
    const int64_t pushVfd = GenerateVirtualFd();
    SServerStreamInfo* record = nullptr;
    CMediaOpener* opener = nullptr;
    if (!NewOpener(this, pushVfd, TAVO_HERE, &record, &opener, [&](SServerStreamInfo* pushed, CMediaOpener* pusher) {
            return pusher->OpenFilePush(pushed, path, url, pushVfd);
        }))
        return -1;
    *outVfd = static_cast<int32_t>(pushVfd);
    StartOutgoing(record, opener);
    return 0;
}

int CServer::OpenOutgoingConnection(const SRtpUdpSinkRequest* request, bool secure, CMediaOpener** opener)
{
    *opener = nullptr;
    if (IsStopRequested() || request == nullptr)
        return -1;
    SServerStreamInfo* source = FindByName(request->application, request->stream);
    if (source == nullptr)
        return -1;
    source->Release();
    const int64_t vfd = GenerateVirtualFd();
    SServerStreamInfo* record = nullptr;
    CMediaOpener* sender = nullptr;
    if (!NewOpener(this, vfd, TAVO_HERE, &record, &sender, [&](SServerStreamInfo* sink, CMediaOpener* made) {
            return made->OpenRtpSink(sink, request, vfd, secure);
        }))
        return -1;
    record->id = request->sessionId;
    sender->AddRef();
    *opener = sender;
    StartOutgoing(record, sender);
    return 0;
}

int CServer::CreateV4L2Source(int32_t deviceId, int32_t* outVfd, bool fromCli)
{
    if (outVfd == nullptr)
        return -2;
    *outVfd = -1;
    if (IsStopRequested()) {
        V4L2Message(fromCli, "Server is exiting - request to open v4l2 device is ignored");
        return -11;
    }
    if (deviceId < 0 || deviceId > 9) {
        V4L2Message(fromCli, "Multy-digit and negative  v4l2 device IDs are not supported");
        return -2;
    }
    char streamName[16];
    snprintf(streamName, sizeof(streamName), "device%d", (int)deviceId);
    // A device already streaming is not opened a second time.
    SServerStreamInfo* existing = FindByName(kV4L2Application, streamName);
    if (existing != nullptr) {
        existing->Release();
        V4L2Message(fromCli, "Stream for v4l2 device ID %d already exists", (int)deviceId);
        return -1;
    }
    PalMutexLock(m_generalMutex, PAL_WAIT_FOREVER);
    char* audio = SharedBufferAddRef(m_v4l2Audio.texts[deviceId]);
    PalMutexUnlock(m_generalMutex);
    CV4L2File* file = FileIoCreate<CV4L2File>();
    const bool opened = file != nullptr && file->openByDevId(deviceId, audio) == 0 && file->GetFd() > 0;
    SharedBufferRelease(audio);
    if (!opened) {
        if (file != nullptr) {
            file->Close();
            file->Release();
        }
        V4L2Message(fromCli, "Can't open v4l2 device ID %d", (int)deviceId);
        return -1;
    }
    SServerStreamInfo* record = NewRecord(this, file->GetRfd());
    if (record != nullptr) {
        record->rfd = file->GetFd();
        record->application = SharedStringDup(kV4L2Application, TAVO_HERE);
        record->streamName = SharedStringDup(streamName, TAVO_HERE);
        record->typeLabel = SharedStringDup("camera", TAVO_HERE);
        record->peerAddress = SharedStringDup("", TAVO_HERE);
        record->kind = 1;
    }
    if (record == nullptr || record->application == nullptr || record->streamName == nullptr ||
        record->typeLabel == nullptr || record->peerAddress == nullptr) {
        if (record != nullptr)
            record->Release();
        file->Close();
        file->Release();
        V4L2Message(fromCli, "Not enough resources to open v4l2 device ID %d", (int)deviceId);
        return -1;
    }
    CMediaOpener* opener = TrackedConstruct<CMediaOpener>(TAVO_HERE, this);
    // The opener keeps a reference of its own and closes the device when it
    // cannot be prepared.
    const bool prepared = opener != nullptr && opener->OpenDevice(record, file, CONTAINER_V4L2_SOURCE);
    if (opener == nullptr)
        file->Close();
    file->Release();
    if (!prepared) {
        if (opener != nullptr)
            opener->Release();
        record->Release();
        V4L2Message(fromCli, "Not enough resources to open v4l2 device ID %d", (int)deviceId);
        return -1;
    }
    opener->SetAuthorization("camera");
    record->Lock();
    record->opener = opener;
    record->Unlock();
    // Checked again under the registry mutex: a request that raced this one
    // may have registered the device meanwhile.
    // Nor is a device registered once the stop has begun its close
    // requests: nothing would close it then.
    bool added = false;
    LockStreams();
    const bool stopping = m_registryClosing;
    SServerStreamInfo* raced = stopping ? nullptr : m_streams.FindByName(kV4L2Application, streamName);
    if (!stopping && (raced == nullptr || IsClosing(raced))) {
        record->AddRef();
        m_streams.Add(record);
        added = true;
    }
    UnlockStreams();
    if (!added) {
        record->Lock();
        record->opener = nullptr;
        record->Unlock();
        // The last reference of the device goes with the opener: it closes.
        opener->Release();
        record->Release();
        if (stopping) {
            V4L2Message(fromCli, "Server is exiting - request to open v4l2 device is ignored");
            return -11;
        }
        V4L2Message(fromCli, "Stream for v4l2 device ID %d already exists", (int)deviceId);
        return -1;
    }
    *outVfd = static_cast<int32_t>(record->vfd);
    record->Release();
    opener->Schedule(OPENER_EVENT_START, nullptr);
    return 0;
}

int CServer::SetV4L2AudioString(int32_t deviceId, const char* text)
{
    if (deviceId < 0 || deviceId > 9)
        return 0;
    char* copy = text != nullptr ? SharedStringDup(text, TAVO_HERE) : nullptr;
    PalMutexLock(m_generalMutex, PAL_WAIT_FOREVER);
    char* old = m_v4l2Audio.texts[deviceId];
    m_v4l2Audio.texts[deviceId] = copy;
    PalMutexUnlock(m_generalMutex);
    SharedBufferRelease(old);
    return text != nullptr && copy == nullptr ? 0 : 1;
}

const char* CServer::MatchMp4Extension(const char* name) const
{
    if (name == nullptr || m_extensions == nullptr)
        return nullptr;
    const char* dot = strrchr(name, '.');
    if (dot == nullptr)
        return nullptr;
    for (char** extension = m_extensions; *extension != nullptr; extension++) {
        const size_t length = strlen(*extension);
        if (length == 0 || strncmp(dot + 1, *extension, length) != 0)
            continue;
        const char end = dot[1 + length];
        if (end == '\0' || end == '/' || end == '?')
            return dot;
    }
    return nullptr;
}
