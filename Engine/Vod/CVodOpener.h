#pragma once
// The recording and file playback openers and stream I/O objects as the
// server core sees them. This build has no MP4 recording or file playback:
// building a record path and preparing a file read fail, so every recording
// request and every file play or file push is refused.
#include <cstdint>

#include "Engine/MediaOpener/CMediaOpener.h"

struct SServerFileInfo;
class CStreamIO;

class CVodOpener : public CMediaOpener {
public:
    explicit CVodOpener(CServer* server);
    ~CVodOpener() override;

    // Recording: builds the record path from the file info, the source's two
    // values, the names and the mode. False when it cannot record.
    virtual bool InitRecord(SServerFileInfo* info, int64_t value1, int64_t value2, const char* application,
                            const char* stream, int32_t mode);
    // Limits of a recording: its duration and an optional moov size.
    virtual void SetRecordLimits(int64_t durationMs, const int32_t* moovMaxSize);

    // File playback: prepares the read of a file. False when it cannot.
    virtual bool InitFileRead(int32_t reserved, int64_t vfd, int64_t creationTime, const char* application,
                              const char* fileName, bool fileNameGiven, int32_t percent, bool streamed,
                              bool filePush, uint32_t containerId);
    virtual void SetRequestedTracks(int32_t video, int32_t audio);
    // Opens the file for the given direction: 0 success, else failure (the
    // open status is then readable).
    virtual int32_t OpenFile(int32_t direction);
    int32_t GetOpenStatus() const { return m_vodOpenStatus; }
    // The file playback stream I/O object with a reference, or null.
    virtual CStreamIO* GetStreamIO();

protected:
    int32_t m_vodOpenStatus;
};

// The context shared by the event recorders that one trigger serves.
struct SEventCommonContext {
    bool IsMultiEventMode() const { return false; }
    // False when refused.
    bool SetMultiEventMode(int32_t) { return false; }
    int32_t Trigger(int32_t) { return -1; }
    void AddRef() {}
    void Release() {}
};

class CEventStreamIO {
public:
    // The recorder's shared event context with a reference, or null.
    static SEventCommonContext* GetCommonContext(CStreamIO* io);
    // Moves the recorder into the context.
    static void SetCommonContext(CStreamIO* io, SEventCommonContext* context);
};

class CVodStreamIO {
public:
    // Appends a file to the play queue of a file playback.
    static void QueueFile(CStreamIO* io, const char* path);
    // Once per stream I/O: adds its file info to the server's file list.
    static void AddToServerFileList(CStreamIO* io);
};
