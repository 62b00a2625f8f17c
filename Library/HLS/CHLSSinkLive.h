#pragma once
// CHLSSinkLive (container id 7): one live stream as HLS to one HTTP client.
// Playlist requests get a live playlist over the sliding window of stored
// segments; segment requests "<n>.ts" get the bytes of stored segment n.
// The first playlist waits until three target durations of segments are in
// the window. Segments arrive from the HLS muxer through write.

#include "Library/HLS/CHlsSegmentList.h"
#include "Library/HLS/CHlsSinkBase.h"

class CHLSSinkLive : public CHlsSinkBase
{
public:
    CHLSSinkLive();
    ~CHLSSinkLive() override;

    // The monotonic clock in ms; tests install their own.
    typedef int64_t (*Clock)();
    void SetClock(Clock clock) { m_clock = clock; }

    uint32_t GetContainerType() override { return CONTAINER_HLS_SINK_LIVE; }
    CResult SetSettings(const SMediaContainerSettings& settings) override;
    CResult readDemux(CBuffer data) override;
    CResult write(SMediaChunk& chunk) override;
    CResult Notify(int32_t code) override;

private:
    void TakeRequest(SHttpRequestContext* request) override;
    void DropPending() override;
    bool IsBusy() const override;
    void Execute(SHttpRequestContext* request);
    void AnswerPlaylist(SHttpRequestContext* request);
    void WritePlaylist(CContentWriter& w, const SHlsSegmentNode* oldest, const SHttpRequestContext* request);
    int64_t Now() const;

    uint32_t m_targetMs;
    Clock m_clock;
    CHlsSegmentList m_segments;
    SHttpRequestContext* m_playlist;   // a playlist request waiting for segments
};
