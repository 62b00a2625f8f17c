#pragma once
// CHLSSinkVod (container id 8): one MP4 file as HLS on demand to one HTTP
// client. The playlist comes from the file's HLS VOD list (attached to the
// source's stream table); a segment request "<n>_hv.ts" becomes a control
// event (kind 4: start, end, all streams) that readDemux hands to the source
// with result code 5; the source reads that range, the HLS muxer makes it
// one segment, and write answers the request with it.

#include "Library/HLS/CHlsSinkBase.h"

struct SHlsVodList;

class CHLSSinkVod : public CHlsSinkBase
{
public:
    CHLSSinkVod();
    ~CHLSSinkVod() override;

    uint32_t GetContainerType() override { return CONTAINER_HLS_SINK_VOD; }
    CResult SetContentInfo(CStreamInfo* info) override;
    CResult readDemux(CBuffer data) override;
    CResult write(SMediaChunk& chunk) override;
    CResult Notify(int32_t code) override;

private:
    void TakeRequest(SHttpRequestContext* request) override;
    void DropPending() override;
    bool IsBusy() const override;
    // Runs a routed request: a playlist is answered, a segment becomes the
    // pending control event.
    void Execute(SHttpRequestContext* request);
    void WritePlaylist(CContentWriter& w, const SHttpRequestContext* request) const;
    CResult TakeEvent();

    SHlsVodList* m_list;
    uint64_t m_heldNumber;
    uint32_t m_heldKind;
    uint32_t m_current;            // HLS_REQUEST_SEGMENT while a segment is awaited
    SContainerEvent* m_event;      // the pending control event
    SHlsSegment* m_segment;        // the segment received for the request in hand
};
