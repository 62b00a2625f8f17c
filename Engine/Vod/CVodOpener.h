#pragma once
// The recording and file playback openers and stream I/O objects as the
// server core sees them. A recording opener creates the MP4 sink, opens the
// first file, hands a recording stream I/O to the file registry and ends;
// an event recorder's opener opens no file and hands over a CEventStreamIO.
//
// The server creates its recording openers through the creator it keeps
// (SetVodOpenerCreator in Engine/Server/CServer.h).
#include <cstdint>
#include <string>

#include "Engine/MediaOpener/CMediaOpener.h"
#include "Engine/Vod/CEventStreamIO.h"
#include "Engine/Vod/CVodStreamIO.h"

struct SServerFileInfo;
struct SEventCommonContext;
class CStreamIO;

class CVodOpener : public CMediaOpener {
public:
    explicit CVodOpener(IOpenerServer* server);
    ~CVodOpener() override;

    // Recording (CVodOpenerRecord.cpp): takes the server's file record (a
    // reference), the source's virtual and OS descriptors, the names and
    // the mode, and builds the name prefix (recRootPath and the stream
    // name) and the first file's path. False when it cannot record: an
    // event recorder, or a stream name that would lead out of recRootPath.
    virtual bool MakeRecordPath(SServerFileInfo* info, int64_t vfd, int64_t rfd, const char* application,
                                const char* stream, int32_t mode, bool event);
    // Limits of a recording: its split length (0 or less: the default) and
    // an optional moov reserve that overrides the configured one.
    virtual void SetRecordLimits(int64_t durationMs, const int32_t* moovMaxSize);
    // The recording's container settings: the moov reserve size.
    void BeforeConfigure(SMediaContainerSettings& settings) override;
    CResult OnEvent(int eventKind, const SEventData* data) override;
    const char* GetRecordPrefix() const { return m_recordPrefix.c_str(); }
    const char* GetRecordPath() const { return m_recordPath.c_str(); }

    // File playback: prepares the read of a file: a name set by
    // setVodFileName is the path itself when its extension is one of
    // mp4FileExtension; a requested name must begin "mp4:" and pass
    // CheckPath. False when it cannot.
    virtual bool InitFileRead(int32_t reserved, int64_t vfd, int64_t creationTime, const char* application,
                              const char* fileName, bool fileNameGiven, int32_t percent, bool streamed,
                              bool filePush, uint32_t containerId);
    virtual void SetRequestedTracks(int32_t video, int32_t audio);
    // Opens the file for the given direction: 0 success, else failure (the
    // open status is then readable: kOpenRefused when the file's source read
    // it and refused it, see CVodStreamIO::SourceRefused).
    virtual int32_t OpenFile(int32_t direction);
    static const int32_t kOpenRefused = 2;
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
    bool m_filePush;  // the file is pushed as a live stream
    int32_t m_requestedVideo;
    int32_t m_requestedAudio;
    CVodStreamIO* m_playback;
    bool m_playbackTaken;

    // ---- Recording -----------------------------------------------------
private:
    CResult OnRecordEvent(int eventKind);
    // Opening steps of a recording: the sink over the source's stream
    // table, the first file, the stream I/O; false on any failure.
    bool OpenRecording();
    bool OpenRecordSink(CStreamInfo** table);
    void FailRecordOpen();
    void CloseBeforeOpen();
    void PassStopOn();
    void ReleaseRecording();

    bool m_recordMode = false;
    bool m_eventRecorder = false;
    SServerFileInfo* m_serverRecord = nullptr;  // the request's, a reference
    SServerFileInfo* m_ownRecord = nullptr;     // the one that replaces it, a reference
    int64_t m_sourceVfd = 0;
    int64_t m_sourceRfd = 0;
    std::string m_recordStream;
    std::string m_recordPrefix;
    std::string m_recordPath;
    int64_t m_splitMs = 300000;
    bool m_moovOverride = false;
    int32_t m_moovSize = 0;
    bool m_recordOpened = false;
    bool m_recordClosed = false;
    CMediaContainer* m_recordSink = nullptr;  // a reference while opening
};

