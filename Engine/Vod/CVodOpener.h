#pragma once
// The recording and file playback openers and stream I/O objects as the
// server core sees them. This build has no MP4 recording or file playback:
// building a record path and preparing a file read fail, so every recording
// request and every file play or file push is refused.
//
// The server creates its recording openers through the creator it keeps
// (SetVodOpenerCreator in Engine/Server/CServer.h).
#include <cstdint>

#include "Engine/MediaOpener/CMediaOpener.h"
#include "Engine/Vod/CVodStreamIO.h"

struct SServerFileInfo;
struct SEventCommonContext;
class CStreamIO;

class CVodOpener : public CMediaOpener {
public:
    explicit CVodOpener(IOpenerServer* server);
    ~CVodOpener() override;

    // Recording: builds the record path from the file info, the source's two
    // values, the names and the mode. False when it cannot record.
    virtual bool InitRecord(SServerFileInfo* info, int64_t value1, int64_t value2, const char* application,
                            const char* stream, int32_t mode);
    // Limits of a recording: its duration and an optional moov size.
    virtual void SetRecordLimits(int64_t durationMs, const int32_t* moovMaxSize);

    // File playback: prepares the read of a file: a name set by
    // setVodFileName is the path itself when its extension is one of
    // mp4FileExtension; a requested name must begin "mp4:" and pass
    // CheckPath. False when it cannot.
    virtual bool InitFileRead(int32_t reserved, int64_t vfd, int64_t creationTime, const char* application,
                              const char* fileName, bool fileNameGiven, int32_t percent, bool streamed,
                              bool filePush, uint32_t containerId);
    virtual void SetRequestedTracks(int32_t video, int32_t audio);
    // Opens the file for the given direction: 0 success, else failure (the
    // open status is then readable).
    virtual int32_t OpenFile(int32_t direction);
    int32_t GetOpenStatus() const { return m_vodOpenStatus; }
    // The file playback stream I/O object with a reference, or null; the
    // taker owns its running and closing from then on.
    virtual CStreamIO* GetStreamIO();

    // The file path of a VOD name: the text after its first ':' appended to
    // root. Null for an empty remainder, and for a path holding ".." (the
    // rejection is logged). A tracked array the caller frees
    // (TrackedDeleteArray).
    static char* CheckPath(const char* root, const char* name);
    // The same under the server's vodRootPath.
    char* CheckPath(const char* name);
    // The resolved path (null before InitFileRead succeeded) and whether it
    // is an "http://" or "https://" URL.
    const char* GetFilePath() const { return m_filePath; }
    bool IsRemote() const { return m_remote; }

    // An event recorder's shared event context with a reference (null: none),
    // and moving the recorder into another context.
    virtual SEventCommonContext* GetEventContext();
    virtual void SetEventContext(SEventCommonContext* context);

protected:
    int32_t m_vodOpenStatus;
    char* m_filePath;
    bool m_remote;
    IOpenerServer* m_vodServer;
    int64_t m_playVfd;
    bool m_streamed;
    int32_t m_requestedVideo;
    int32_t m_requestedAudio;
    CVodStreamIO* m_playback;
    bool m_playbackTaken;
};

// The context shared by the event recorders that one trigger serves.
// Reference counted; the built-in one refuses everything.
struct SEventCommonContext {
    virtual ~SEventCommonContext() {}
    virtual bool IsMultiEventMode() { return false; }
    // Switches to one trigger for count recorders; false when refused.
    virtual bool SetMultiEventMode(int32_t) { return false; }
    virtual int32_t Trigger(int32_t) { return -1; }
    virtual void AddRef() {}
    virtual void Release() {}
};

class CEventStreamIO {
public:
    // The recorder's shared event context with a reference, or null.
    static SEventCommonContext* GetCommonContext(CRunnable* recorder);
    // Moves the recorder into the context.
    static void SetCommonContext(CRunnable* recorder, SEventCommonContext* context);
};

