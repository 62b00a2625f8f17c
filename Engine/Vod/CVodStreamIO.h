#pragma once
// CVodStreamIO in playback mode: the source of a VOD stream. It reads an MP4
// file chunk by chunk through its file source container and delivers the
// chunks to the outputs linked to its stream, paced to real time: at most
// the high mark of media ahead of the clock, then a wait until the low mark.
// A file pushed as a live stream is paced at its own rate instead: each
// chunk goes out when it is at most a small lead ahead of the clock.
// It obeys the play, seek, pause and resume commands its stream queues
// (event 4), plays the files of its play queue one after the other, each
// following the previous one's last delivered time by 20 ms, and stays
// connected in state 0 when the queue is empty at the end of a file. A name
// queued while it waits there wakes it (a run-again event posted to itself
// from the queueing thread): the file plays next, its times following on,
// its pacing counted afresh from its first chunk.
//
// States: 0 idle, 1 held for a control event, 2 reading, 3 waiting to retry
// a read, 4 waiting because the read is ahead of real time, 5 waiting to
// retry opening a file, 6 the next file must be (re)opened, 7 closed.
//
// References: the play queue's names are the object's own copies.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "Engine/StreamIO/CStreamIO.h"

class IOpenerServer;
struct SServerFileInfo;

class CVodStreamIO : public CStreamIO {
public:
    enum : int32_t {
        kStateIdle = 0,
        kStateHeld = 1,
        kStateReading = 2,
        kStateRetryRead = 3,
        kStatePacing = 4,
        kStateRetryOpenWait = 5,
        kStateOpenNext = 6,
        kStateClosed = 7,
    };
    static const uint32_t kMaxReadErrors = 3000;
    static const uint64_t kRetryMs = 20;
    static const int64_t kNextFileGapMs = 20;
    static const size_t kMaxQueued = 1000000;
    static const int64_t kLiveLeadMs = 100;

    explicit CVodStreamIO(IStreamServer* server);
    ~CVodStreamIO() override;

    // Playback of the file at path, opened in container by its opener, for
    // the client of the descriptors. False when the binding fails.
    bool OpenPlayback(int64_t vfd, int64_t rfd, CMediaContainer* container, bool streamed, const char* path);

    CResult OnEvent(int eventKind, const SEventData* data) override;
    bool IsFilePlayback() const override { return true; }
    bool IsStreamedPlayback() const { return m_streamed; }
    // Replaces the pacing marks before the playback starts: a viewer that
    // shows each picture as it arrives (MJPEG) needs the file's own rate,
    // not a player's buffer ahead.
    void SetBurstWindow(int64_t lowMs, int64_t highMs)
    {
        m_burstLowMs = lowMs;
        m_burstHighMs = highMs;
    }
    // A file pushed as a live stream (before the start): every viewer of a
    // live stream sees what arrives as it arrives, so each chunk is held
    // until it is at most kLiveLeadMs ahead of the clock, the wait armed for
    // that moment on a wheel fine enough for the gap between two pictures.
    // A push that fell behind sends what is due at once, skipping nothing.
    void SetLivePacing();
    bool IsRequestDriven() const override { return m_mode != kModeRecording && !m_streamed; }

    // Appends a copy of the name to the play queue; false when it is full
    // or memory lacks. Any thread; a playback waiting at the end of its
    // queue is woken to play it.
    bool Queue(const char* name);
    int32_t GetState() const { return m_state; }
    int64_t GetTimeOffset() const { return m_timeOffset; }

    // The play queue of a playback given as a runnable (the server's file
    // record keeps it so); others are ignored.
    static void QueueFile(CRunnable* io, const char* path);
    static void AddToServerFileList(CStreamIO* io);
    // Closes a playback that was never started, on the caller's thread (no
    // worker runs it, and an end event scheduled to it is never taken): the
    // container is closed and the playback's own reference is released.
    // Nothing of it is left once the caller drops its references. A
    // non-playback stream I/O is only told to end.
    static void CloseUnstarted(CStreamIO* io);
    // Whether the file source's last open read the file and refused it (a
    // sample entry no reader takes): no more of its bytes, as a download
    // brings them, can make it playable, so nothing waits for them.
    static bool SourceRefused(CMediaContainer* source);
    // Registers the playback in the server's file list once (list-files
    // shows it, file-close ends it); the record holds a reference on the
    // playback until it closes.
    void AddToServerFileList() override;
    // The first file is a download still running: its read errors wait for
    // the bytes without limit while the download runs.
    void SetDownloading() { m_downloading = true; }

protected:
    // True while a download of the current name is registered.
    virtual bool DownloadRuns() const;
    // The clock of the pacing and of the timers it arms: monotonic ms, the
    // time base of the server's timer wheels. A test steps its own.
    virtual uint64_t NowMs() const;

private:
    void Start();
    void TakeCommands();
    void HandleCommand(SContainerEvent& command);
    void Read();
    // Delivers the pending chunk; false when the outputs still cannot take it.
    bool DeliverPending();
    // The pacing check: true when the run must end (the wait is armed).
    bool Pace();
    // Live pacing: keeps the chunk just read as the pending one and arms the
    // wait when it is not due yet; true when the run must end.
    bool HoldUntilDue(CResult& read, int64_t time);
    void ResetAnchor();
    void NextFile();
    // Takes the next name of the play queue and opens it; with none the
    // playback waits at the end of its queue.
    void PlayNextQueued();
    // Whether the playback waits at the end of its queue; changing it
    // drops a wake that was not taken yet.
    void SetWaitingForQueue(bool waiting);
    // True once for a wake posted by Queue.
    bool TakeQueueWake();
    bool OpenNext();
    bool OpenInSource();
    void ArmTimer(SServerTimerContext& timer, uint64_t deadlineMs);
    void CancelPlaybackTimers();
    void OnPlaybackTimer(const SEventData* data);
    void Hold();
    void FailRead();
    void ClosePlayback();
    bool SeekSource(int64_t timeMs);
    // failed: the range could not be read (the marker says so).
    bool DeliverEndMarker(bool failed = false);
    void EndOfRange();
    void RemoveFromServerFileList();
    bool RequestSegment(SContainerEvent& command);

    int64_t m_clientRfd;
    bool m_streamed;
    int32_t m_state;
    bool m_commandPending;
    uint32_t m_timerSequence;
    SServerTimerContext m_retryTimer;
    SServerTimerContext m_pacingTimer;
    uint64_t m_pacingDeadline;
    int64_t m_burstLowMs;
    int64_t m_burstHighMs;
    int32_t m_readCycles;
    bool m_livePaced;
    // Pacing anchor.
    uint64_t m_realStart;
    int64_t m_firstTime;
    int64_t m_lastTime;
    bool m_anchored;
    // Pause memory.
    bool m_paused;
    uint64_t m_savedElapsed;
    bool m_elapsedSaved;
    uint64_t m_savedWait;
    bool m_waitSaved;
    // Later files: the offset added to their times; set at their first chunk.
    int64_t m_timeOffset;
    bool m_offsetPending;
    bool m_deliveredAny;
    int64_t m_lastDelivered;
    CResult m_pending;
    bool m_endAfterPending;
    uint32_t m_readErrors;
    bool m_closed;
    SServerFileInfo* m_fileInfo;  // our reference while registered
    bool m_downloading;           // the current name is a download not finished
    bool m_fileListed;
    uint64_t m_segmentStart;
    uint64_t m_segmentEnd;
    std::string m_path;
    std::mutex m_queueMutex;
    std::deque<std::string> m_queue;
    // Under m_queueMutex: the end of the queue was reached (state 0, not
    // paused), and a name queued since then asks for a run to play it.
    bool m_waitingForQueue;
    bool m_queueWake;

    // ---- Recording (mode 2, CVodStreamIORecord.cpp) ------------------------
    // An output of one live source that writes the source's chunks through
    // its MP4 sink into files split at key frames of the main video stream
    // (any chunk of an audio-only source), each reported to the host with
    // onFileCreated and onFileStored. The first key frame of a changed video
    // configuration begins a file too, described by the stream's description
    // of then. The stop writes what is queued first.
    //
    // References: the file record and the container are one each; the file
    // record's owner pointer is the server registry's reference to this
    // object, dropped when the record leaves the registry at the stop.
public:
    enum : int32_t {
        kModePlayback = 1,
        kModeRecording = 2,
    };
    static const int64_t kDefaultSplitMs = 300000;
    // Refusals that end a run (the first is logged); later ones are skipped.
    static const uint32_t kCountedRefusals = 100;
    // Answers of WriteRecordChunk.
    enum : int32_t {
        kRecordWritten = 0,  // written, or skipped before the first key frame
        kRecordRefused = 1,
        kRecordStop = 6,
        kRecordFailed = -1,  // the next file could not be opened
    };

    // Set-up by the recording opener, before the start (event 23): the
    // registry, the file record and the container (a reference taken on
    // each) and the recorded source's descriptors. False when it cannot.
    bool SetupRecording(IOpenerServer* server, SServerFileInfo* record, int64_t vfd, int64_t rfd,
                        CMediaContainer* sink);
    // The name prefix, the path of the first file (opened already) and the
    // split length (0 or less: the default).
    void SetRecordNames(const char* prefix, const char* firstPath, int64_t splitMs);
    // The source's stream table: with video in it, only key frames of its
    // largest recorded video stream begin and split files.
    void SetRecordStreamTable(CStreamInfo* info);
    // The video stream of info with the largest picture (the first of equal
    // ones) among those the MP4 sink records, or -1 when there is none.
    static int32_t MainVideoStream(CStreamInfo* info);
    int32_t GetMode() const { return m_mode; }

    // The steps of a recording, each callable alone. One chunk through the
    // split rule into the current file (the chunk record is the caller's);
    // the close of the current file with its report (tag 1 split, 2 stop;
    // false when the file could not be finished); the next file under the
    // prefix (false when it cannot be opened).
    int32_t WriteRecordChunk(SMediaChunk& chunk);
    bool CloseRecordFile(int tag, bool error);
    bool OpenNextRecordFile();
    // A new file's path: prefix, wall-clock ms, ".mp4", the ms raised while
    // such a file exists so that no recording is overwritten. Empty when
    // none is found.
    static std::string MakeRecordFilePath(const char* prefix, uint64_t ms);
    // The first of the names nameAt(ms), nameAt(ms + 1), ... (tries of them)
    // that no file has; empty when all are taken, so that nothing is
    // overwritten.
    static std::string FreeFilePath(uint64_t ms, uint32_t tries, const std::function<std::string(uint64_t)>& nameAt);

    const std::string& GetRecordPath() const { return m_recordPath; }
    int64_t GetFileStartTime() const { return m_fileStart; }
    int64_t GetFileDuration() const { return m_fileDuration; }
    uint32_t GetFilesStored() const { return m_filesStored; }
    uint32_t GetWriteErrors() const { return m_writeErrors; }

protected:
    CResult OnRecordEvent(int eventKind, const SEventData* data);
    void StartRecording();
    void ReadRecordChunks();
    void StopRecording(int eventKind);
    void FailRecording();
    bool IsRecordKeyChunk(const SMediaChunk& chunk) const;
    // The description of a new configuration's first key frame (the one it
    // carries, else the stream's of now) for the files from the next open on
    // (with reopen, the current file, which holds nothing yet, is opened
    // again under its name); false when that file cannot be opened again.
    bool TakeStreamDescription(const SMediaChunk& chunk, bool reopen);
    // Gives the MP4 sink info for the files from the next open on, unless it
    // holds it already (with reopen, the current file, which holds nothing
    // yet, is opened again under its name); *replaced tells whether the sink
    // took it. False when that file cannot be opened again.
    bool ReplaceSinkDescription(CStreamInfo* info, bool reopen, bool* replaced);
    void ReleaseRecording();

    int32_t m_mode = kModePlayback;
    IOpenerServer* m_recordServer = nullptr;
    SServerFileInfo* m_fileRecord = nullptr;
    int64_t m_sourceVfd = 0;
    int64_t m_sourceRfd = 0;
    std::string m_recordPrefix;
    std::string m_recordPath;
    int64_t m_splitMs = kDefaultSplitMs;
    int64_t m_fileStart = -1;
    int64_t m_fileDuration = 0;
    uint32_t m_filesStored = 0;
    uint32_t m_writeErrors = 0;
    bool m_recordError = false;
    bool m_stopping = false;
    int m_pendingClose = 0;
    bool m_recordClosed = false;
    int32_t m_mainVideo = -1;  // -1: no video stream in the source
    int32_t m_recordCycles = 5;
};
