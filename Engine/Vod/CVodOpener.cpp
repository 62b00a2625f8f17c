/*
 * Opens an MP4 file for VOD playback and hands the playback to the server core. InitFileRead
 * resolves and stores the path, and OpenFile reads that path. OpenFile opens an MP4 source
 * container over the path and wraps it in a CVodStreamIO. GetStreamIO then hands that stream I/O
 * out with a reference. The opener keeps its own reference until destruction, and it closes the
 * stream I/O itself only if nobody took it. m_vodOpenStatus is 1 while an open is failing, 0 after
 * success, and kOpenRefused when the source refused the file.
 */
#include "Engine/Vod/CVodOpener.h"

#include <cstring>

#include "Engine/API/CSettings.h"
#include "Engine/MediaOpener/IOpenerServer.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"
#include "Library/MediaContainer/CMediaContainer.h"

namespace {
// Returns a tracked array holding the text and its terminator, so "a.mp4" takes 6 bytes; null when
// allocation fails. The caller frees it with TrackedDeleteArray, as the destructor does for
// m_filePath.
char* CopyText(const char* text)
{
    const size_t length = strlen(text);
    char* copy = static_cast<char*>(TrackedNewArrayNothrow(length + 1, TAVO_HERE));
    if (copy != nullptr)
        memcpy(copy, text, length + 1);
    return copy;
}

bool IsUrl(const char* name)
{
    return strlen(name) >= 8 && (strncmp(name, "http://", 7) == 0 || strncmp(name, "https://", 8) == 0);
}
}  // namespace

CVodOpener::CVodOpener(IOpenerServer* server)
    : CMediaOpener(server),
      m_vodOpenStatus(0),
      m_filePath(nullptr),
      m_remote(false),
      m_vodServer(server),
      m_playVfd(0),
      m_streamed(true),
      m_filePush(false),
      m_requestedVideo(-1),
      m_requestedAudio(-1),
      m_playback(nullptr),
      m_playbackTaken(false)
{
}

CVodOpener::~CVodOpener()
{
    // Runs in playback mode too; the recording members are null there, so nothing is released.
    ReleaseRecording();
    // m_playback holds the opener's reference from OpenFile; a taker got its own extra reference
    // through GetStreamIO.
    if (m_playback != nullptr) {
        // Never taken over: it ends with its close sequence.
        if (!m_playbackTaken)
            CVodStreamIO::CloseUnstarted(m_playback);
        m_playback->Release();
    }
    if (m_filePath != nullptr)
        TrackedDeleteArray(m_filePath, TAVO_HERE);
}

char* CVodOpener::CheckPath(const char* name)
{
    // A missing server or configuration gives a null root, which the two-argument CheckPath
    // replaces with its default VOD root.
    CSettings* settings = m_vodServer != nullptr ? m_vodServer->GetConfig() : nullptr;
    return CheckPath(settings != nullptr ? static_cast<const char*>(settings->vodRootPath) : nullptr, name);
}

bool CVodOpener::InitFileRead(int32_t, int64_t vfd, int64_t, const char*, const char* fileName, bool fileNameGiven,
                              int32_t, bool streamed, bool filePush, uint32_t)
{
    // These are stored before any check, so a refused call still overwrites them for a later
    // OpenFile.
    m_playVfd = vfd;
    m_streamed = streamed;
    m_filePush = filePush;
    // The path is set only once: a second call after a success is refused and leaves the first
    // path.
    if (fileName == nullptr || m_filePath != nullptr)
        return false;
    char* path = nullptr;
    if (fileNameGiven) {
        // A name set by the client is used as it stands, not placed under the VOD root, but only
        // when the server matches its extension.
        if (m_vodServer == nullptr || m_vodServer->MatchMp4Extension(fileName) == nullptr)
            return false;
        path = CopyText(fileName);
    } else if (strncmp(fileName, "mp4:", 4) == 0) {
        path = CheckPath(fileName);
    }
    if (path == nullptr)
        return false;
    m_filePath = path;
    m_remote = IsUrl(path);
    return true;
}

void CVodOpener::SetRequestedTracks(int32_t video, int32_t audio)
{
    m_requestedVideo = video;
    m_requestedAudio = audio;
}

int32_t CVodOpener::OpenFile(int32_t)
{
    // Starts as failure, so every early return below reports 1 through GetOpenStatus.
    m_vodOpenStatus = 1;
    // Nothing to open before InitFileRead succeeded, and no second open once a playback exists.
    if (m_filePath == nullptr || m_playback != nullptr)
        return 1;
    CMediaContainer* container = CreateMediaContainer(CONTAINER_MP4_SOURCE);
    if (container == nullptr)
        return 1;
    // The opener's own reference on the container, dropped on both the failure and the success
    // path below.
    container->AddRef();
    // -1 means not requested, but once either track is set both go through the cast, so a -1
    // reaches the container as 0xFFFFFFFF. The result is not checked.
    if (m_requestedVideo >= 0 || m_requestedAudio >= 0) {
        CResult selected =
            container->SetPlayParameters(static_cast<uint32_t>(m_requestedVideo), static_cast<uint32_t>(m_requestedAudio));
        selected.m_buffer.Release();
    }
    CResult opened = container->OpenFile(m_filePath);
    opened.m_buffer.Release();
    CVodStreamIO* playback = nullptr;
    if (opened.Code() == EResult::kOk) {
        // The stream I/O is created only for a container that opened the file; OpenPlayback binds
        // the container to it.
        playback = TrackedConstruct<CVodStreamIO>(TAVO_HERE, m_vodServer);
        if (playback != nullptr) {
            playback->AddRef();
            // On failure it is closed the way an unstarted stream I/O is closed before the
            // opener's reference is dropped.
            if (!playback->OpenPlayback(m_playVfd, 0, container, m_streamed, m_filePath)) {
                CVodStreamIO::CloseUnstarted(playback);
                playback->Release();
                playback = nullptr;
            } else if (m_filePush && m_streamed) {
                playback->SetLivePacing();
            }
        }
    }
    if (playback == nullptr) {
        // Checked before Notify closes the container, while the source still holds its refusal.
        if (CVodStreamIO::SourceRefused(container))
            m_vodOpenStatus = kOpenRefused;
        CResult closed = container->Notify(1);
        closed.m_buffer.Release();
        // The container is deleted only when this was the last reference.
        if (container->DecRef() == 0)
            DeleteMediaContainer(container);
        return 1;
    }
    // The stream I/O holds the container now.
    if (container->DecRef() == 0)
        DeleteMediaContainer(container);
    // The opener keeps this reference; the destructor drops it.
    m_playback = playback;
    m_vodOpenStatus = 0;
    return 0;
}

CStreamIO* CVodOpener::GetStreamIO()
{
    if (m_playback == nullptr)
        return nullptr;
    // An extra reference for the taker. m_playbackTaken stops the destructor from running
    // CloseUnstarted on a playback that someone else now runs and closes.
    m_playback->AddRef();
    m_playbackTaken = true;
    return m_playback;
}

SEventCommonContext* CVodOpener::GetEventContext()
{
    // A file playback opener has no event context; setting one is ignored.
    return nullptr;
}

void CVodOpener::SetEventContext(SEventCommonContext*) {}
