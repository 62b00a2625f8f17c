#pragma once
// CCustomSource: a live source whose media the host hands over packet by
// packet (createCustomSource, sendPacketToCustomSource). It has no file: the
// host and the logs know it by its virtual descriptor. Each track has an
// ordering queue; the source's worker merges the tracks in presentation-time
// order (ties to the lower track), builds the codec configurations the host
// did not give from the first packets, publishes the stream and delivers
// the chunks through the common fan-out.
//
// Packet memory: the host's bytes are never copied. The loop allocator wraps
// them in a chunk whose last release calls the host's free function with
// the data pointer and the user value; a packet the source cannot take is
// given back at once. Every accepted packet is given back exactly once.
//
// Start-up: the creator schedules the start (event 23) and waits for bit 1
// of the source's event group, which the start and every close raise. A
// creator that gives up waiting calls Abandon: the start then does nothing
// and the source closes without telling the host.
//
// Locks: the packets mutex guards the track queues, the pending chunks and
// the closed flag; it is released before delivery and before the host's
// free function runs. References: the creator holds the first (the running
// one, dropped by the close steps); the loop allocator, the stream table and
// the container are one reference each.
#include <cstdint>

#include "Engine/API/ExportRecords.h"
#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/StreamIO/CCustomSourceConfig.h"
#include "Engine/StreamIO/CLiveTimeline.h"
#include "Engine/StreamIO/CStreamIO.h"
#include "Library/MediaContainer/CMediaContainer.h"

class CMediaChunksQueue;
class CMediaContentInfoSource;

// Gives a source's container the stream's configured settings (all zero when
// the stream has none).
void ApplyStreamSettings(IStreamServer* server, const char* streamName, CMediaContainer& container);

// Per-track state of a custom source.
struct SCustomSourceTrackState {
    bool needsKey;          // video with a configuration: a drop waits for a key
    bool waitForKey;        // set after a refused push
    CMediaChunksQueue* queue;
    SMediaChunk* pending;   // taken from the queue, waiting to be merged
    bool stripAdts;         // AAC headers are removed from its packets
    bool configMissing;
    bool waitingFirstKey;
    uint32_t mediaType;     // MEDIA_TYPE_VIDEO or MEDIA_TYPE_AUDIO
    int32_t codec;          // the host's codec number
};

class CCustomSource : public CStreamIO {
public:
    // The allocator of the source's chunks: a basic allocator whose external
    // chunks wrap the host's packets and give them back through the host's
    // free function. Its chunk headers come from the server's storage.
    class CLoopAllocatorEx : public CBasicAllocator {
    public:
        CLoopAllocatorEx(IStreamServer* server, CustomSourceFreeFunction freeFunction, void* user);
        ~CLoopAllocatorEx() override;
        // A new allocator (count 1) or null.
        static CLoopAllocatorEx* Create(IStreamServer* server, CustomSourceFreeFunction freeFunction, void* user);

        // A chunk-backed buffer over the host's bytes; false (the bytes
        // still the caller's) when no chunk header is left.
        bool Wrap(void* data, uint32_t size, CBuffer& buffer);
        // Hands the bytes back to the host at once.
        void GiveBack(void* data);
        // Bytes copied on intake since creation (none: the data is wrapped).
        uint64_t GetCopiedBytes() const { return m_copiedBytes; }

    private:
        // The chunk headers come straight from the server's storage (one
        // call per packet); without a server there are none.
        class CNoPrefixes : public IBasicAllocatorPrefixSource {
        public:
            void* AllocBasicAllocatorPrefix() override { return nullptr; }
            void FreeBasicAllocatorPrefix(void*) override {}
        };
        static void FreeThunk(void* data, uintptr_t allocator);

        CNoPrefixes m_noPrefixes;
        CustomSourceFreeFunction m_free;
        void* m_user;
        uint64_t m_copiedBytes;
    };

    // The container of a custom source: it only carries the stream table
    // and the settings block handed to muxers; it reads and writes nothing.
    class CCustomSourceMediaContainer : public CMediaContainer {
    public:
        CCustomSourceMediaContainer();
        ~CCustomSourceMediaContainer() override;

        CStreamInfo* CreateStreamInfo() override;
        uint32_t GetContainerType() override { return 0; }
        CResult SetSettings(const SMediaContainerSettings& settings) override;
        void GetMuxerParams(SMuxerParams& out) override;
        CResult GetUrl(char*, uint32_t) override { return NotSupported(); }
        CResult SetUrl(const char*, uint32_t) override { return NotSupported(); }
        void GetStreamNames(SStreamNames& out) override;
        CResult SetSourceOption(uint32_t) override { return NotSupported(); }
        CResult open(CBuffer&) override { return NotSupported(); }
        CResult StartPush(const SStreamNames&) override { return NotSupported(); }
        CResult OpenFile(const char*) override { return NotSupported(); }
        // Takes a reference on the table (the first one given is kept).
        CResult SetContentInfo(CStreamInfo* info) override;
        CResult PrepareStreams(IMediaContentInfo*, int32_t*, uint32_t) override { return NotSupported(); }
        CResult SetPlayParameters(uint32_t, uint32_t) override { return NotSupported(); }
        uint32_t GetReadSize() override { return 0; }
        void SetAllocators(CBasicAllocator*, CBasicAllocator*) override {}
        CResult ReadNextChunk() override { return NotSupported(); }
        CResult readDemux(CBuffer data) override;
        CResult write(SMediaChunk&) override { return NotSupported(); }
        CResult HandleContainerEvent(SContainerEvent&) override { return NotSupported(); }
        CResult Notify(int32_t) override { return CResult(); }
        CResult OnControlEvent() override { return NotSupported(); }

    private:
        CStreamInfo* m_table;
        SMuxerParams m_settings;
    };

    // Event word of the open timer.
    static const uint32_t kOpenTimerWord = 100;
    // Bit of "CCustomSourceEvents": the start has been handled (or the
    // source closed).
    static const uint32_t kStartedBit = 2;

    explicit CCustomSource(IStreamServer* server);
    ~CCustomSource() override;

    // Takes the validated parameters; true when the source can start.
    bool Init(int64_t virtualFd, SServerStreamInfo* info, const SCustomSourceParams* params);
    // Takes the packet: its data goes back to the host through the free
    // function, at once when it cannot be taken, else when the chunk is
    // released.
    void SendPacket(const SCustomSourcePacket* packet);
    // Waits at most timeoutMs for the start to be handled; false on time-out.
    bool WaitStarted(uint32_t timeoutMs);
    // The creator stopped waiting: unless the start has been handled
    // meanwhile (false), the start is skipped, the source closes (close
    // reason 7) and the host hears nothing of it.
    bool Abandon();

    CResult OnEvent(int eventKind, const SEventData* data) override;
    void StartTimers() override;
    void OnTimer(const SEventData* data, bool& closing) override;
    void CancelTimers() override;
    bool IsOpenCompleted() override;

    // Tests: the tracks' states and whether the stream was published.
    const SCustomSourceTrackState* GetTrack(int32_t index) const;
    bool IsPublished();
    CLoopAllocatorEx* GetLoopAllocator() const { return m_loopAllocator; }

private:
    bool AddTrack(const SCustomSourceTrack& descriptor, SCustomSourceTrackState& state);
    // A packet of an ADTS audio track that holds no more than the header.
    static bool IsAdtsWithoutPayload(const SCustomSourceTrackState& track, const void* data, uint32_t size);
    void Start();
    bool CompleteOpen();
    void FailOpen(int line);
    CResult MergeAndDeliver();
    // Handles one merged chunk; false when the run is to end.
    bool HandleChunk(SMediaChunk* chunk);
    bool BuildConfig(SCustomSourceTrackState& track, uint32_t index, const SMediaChunk& chunk,
                     const uint8_t* original, uint32_t originalSize);
    bool PassesKeyGates(const SMediaChunk& chunk);
    void Close();
    void ReleaseTrackChunks();
    void ArmOpenTimer();

    char* m_application;
    char* m_streamName;
    bool m_closing;
    bool m_openCompleted;
    bool m_referenceKey;
    SPalMutex m_packetsMutexStorage;
    SPalMutex* m_packetsMutex;
    bool m_closed;
    CLoopAllocatorEx* m_loopAllocator;
    CMediaContentInfoSource* m_table;
    int32_t m_trackCount;
    SCustomSourceTrackState* m_tracks;
    bool m_streamingStarted;
    int32_t m_missingConfigs;
    int32_t m_waitingVideoTracks;
    int32_t m_referenceTrack;
    CustomSourceFreeFunction m_free;
    void* m_user;
    SServerTimerContext m_openTimer;
    HevcConfig m_hevcReader;
    SMediaContainerSettings m_containerSettings;
    SPalEventGroup m_eventsStorage;
    SPalEventGroup* m_events;
    bool m_eventsCreated;
    bool m_abandoned;       // under m_lock
    bool m_startHandled;
    bool m_mappingAdded;
    CResult m_heldChunk;    // waits for delivery to resume
    CLiveTimeline m_timeline;  // keeps the host's times rising across its clock's falls
};
