#pragma once
// CGenericCamera: the container of a local camera. It reads camera frame
// records (CameraFrameRecord.h, as a CV4L2File read gives them): open learns
// the streams from the first records and builds their codec configurations
// (avcC, hvcC, AudioSpecificConfig); readDemux turns each record into one
// media chunk (video length-prefixed, audio without its ADTS header), queues
// video and audio apart (64 chunks each) and hands them out interleaved by
// time, the audio rebased onto the video clock.
//
// Results: open 0 ready, 2 more records needed, 1 failure; readDemux 0 (with
// a chunk when one is due), 2 nothing yet, 1 failure, 3 allocation failure.
// Every record handed to open is consumed.

#include <cstdint>

#include "Engine/Linux/FileIO/CameraFrameRecord.h"
#include "Library/HEVC/Util/HevcParameterSets.h"
#include "Library/MediaContainer/CMediaContainer.h"

class CDataThreadObject;
class CBlockReader;
struct SDataUnit;

class CGenericCamera : public CMediaContainer
{
public:
    CGenericCamera();
    ~CGenericCamera() override;

    CStreamInfo* CreateStreamInfo() override;
    uint32_t GetContainerType() override { return CONTAINER_V4L2_SOURCE; }
    CResult SetSettings(const SMediaContainerSettings& settings) override;
    void GetMuxerParams(SMuxerParams& out) override;
    CResult GetUrl(char*, uint32_t) override { return NotSupported(); }
    CResult SetUrl(const char*, uint32_t) override { return CResult(); }
    void GetStreamNames(SStreamNames& out) override;
    CResult SetSourceOption(uint32_t value) override;
    CResult open(CBuffer& bytes) override;
    CResult StartPush(const SStreamNames&) override { return CResult(); }
    CResult OpenFile(const char*) override { return CResult(); }
    CResult SetContentInfo(CStreamInfo*) override { return CResult(); }
    CResult PrepareStreams(IMediaContentInfo*, int32_t*, uint32_t) override { return CResult(); }
    CResult SetPlayParameters(uint32_t, uint32_t) override { return NotSupported(); }
    uint32_t GetReadSize() override { return 1048576; }
    void SetAllocators(CBasicAllocator* writeAllocator, CBasicAllocator* chunkAllocator) override;
    CResult ReadNextChunk() override { return CResult(); }
    CResult readDemux(CBuffer data) override;
    CResult write(SMediaChunk&) override { return CResult(); }
    CResult HandleContainerEvent(SContainerEvent&) override { return CResult(); }
    CResult Notify(int32_t) override { return CResult(); }
    CResult OnControlEvent() override { return CResult(); }

    // Open states.
    enum : uint32_t {
        kStateNotStarted = 0,
        kStateWaitBoth = 1,
        kStateWaitAudio = 2,
        kStateWaitVideo = 3,
        kStateReady = 4,
        kStateRunning = 5,
    };
    uint32_t GetOpenState() const { return m_openState; }
    bool IsTileMode() const { return m_tileMode; }
    int64_t GetAudioOffsetMs() const { return m_audioOffsetMs; }

    static const uint32_t kQueueLimit = 64;
    static const uint32_t kTileBlockSize = 524160;

protected:
    // One frame queue: a ring of chunk records.
    struct SQueue {
        SMediaChunk* items[kQueueLimit];
        uint32_t head;
        uint32_t count;
    };

private:
    // 0 good record, else it was counted as bad (not processed).
    bool AccountRecord(const CBuffer& record, const char* where);
    void ReportBadRecords(const char* where);
    CResult OpenVideo(const uint8_t* record, uint32_t length);
    CResult OpenAudio(const uint8_t* record, uint32_t length);
    int32_t ParseH265ParameterSets(const uint8_t* frame, uint32_t length);
    SMediaChunk* allocChunk(uint32_t size);
    void FillTimes(SMediaChunk* chunk, const uint8_t* record);
    CResult decodeVideoFrame(const uint8_t* record, uint32_t length, SMediaChunk** out);
    CResult decodeAudioFrame(const uint8_t* record, uint32_t length, SMediaChunk** out);
    CResult AppendTilePicture(const uint8_t* record, uint32_t length, SMediaChunk** out);
    CResult TakeTilePicture(SMediaChunk** out);
    SMediaChunk* PickNextChunk();
    static bool Push(SQueue& queue, SMediaChunk* chunk);
    static SMediaChunk* Pop(SQueue& queue);
    static SMediaChunk* Head(SQueue& queue);
    static void Clear(SQueue& queue);

    CBasicAllocator* m_writeAllocator;
    CBasicAllocator* m_chunkAllocator;
    CStreamInfo* m_table;
    bool m_ready;
    uint8_t* m_videoConfig;
    uint32_t m_videoConfigLength;
    uint8_t* m_audioConfig;
    uint32_t m_audioConfigLength;
    SCameraVideoDescription m_video;
    SCameraAudioDescription m_audio;
    SMuxerParams m_muxerParams;
    uint32_t m_openState;
    SQueue m_videoQueue;
    SQueue m_audioQueue;
    int64_t m_audioOffsetMs;
    ParameterSetsRecord m_parameterSets;
    uint8_t* m_parameterSetBytes;  // owned copies behind m_parameterSets' pointers
    bool m_isH265;
    bool m_rawAudio;
    bool m_videoKnown;
    bool m_audioKnown;
    uint32_t m_videoStreamId;
    uint32_t m_audioStreamId;
    CDataThreadObject* m_tiles;
    SDataUnit* m_tileUnit;
    bool m_tileMode;
    bool m_picturePending;
    uint8_t m_pendingHeader[kCameraRecordHeaderSize];
    uint32_t m_tooSmall;
    uint32_t m_nullBuffer;
    uint32_t m_audioEmpty;
    uint32_t m_videoEmpty;
    bool m_windowStarted;
    uint64_t m_windowStartMs;
    bool m_errorsPending;
    int64_t m_sourceOption;
    int32_t m_videoTrack;
    int32_t m_audioTrack;
    int64_t m_lastVideoMs;
    int64_t m_lastAudioMs;
};
