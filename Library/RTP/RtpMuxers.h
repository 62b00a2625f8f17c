#pragma once
// The RTP muxers of a stream's shared muxing stage: each chunk becomes a list
// of chunks, one per NAL unit (H.264, H.265) or frame (JPEG), preceded at key
// frames by sender-report requests and the parameter sets. Every delivered
// chunk is a record of the media chunk storage carried by the result buffer
// (releasing the buffer gives the record and its data back); its data shares
// the input chunk's memory where the bytes are unchanged.

#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Library/MediaContainer/CMediaContainer.h"
#include "Library/MediaContentInfo/VideoConfigChange.h"
#include "Library/RTP/RtpJpegFrame.h"

#include <cstdint>

class CBasicAllocator;
class IMediaContentInfo;
struct SParameterSetKind;

// Every parameter set of an avcC (h265 false) or hvcC record in the order
// they are sent: H.264 every SPS, then every PPS; H.265 every VPS, SPS, then
// PPS (each kind in the record's order; overflow set when sets beyond what a
// configuration keeps were left out). False (none) when the record does not
// hold them.
bool ConfigParameterSets(bool h265, const uint8_t* record, uint32_t size, SVideoConfigSets& sets);

class CRTPh264Muxer : public IMuxer
{
public:
    explicit CRTPh264Muxer(bool hasAudio);
    ~CRTPh264Muxer() override;
    CRTPh264Muxer(const CRTPh264Muxer&) = delete;
    CRTPh264Muxer& operator=(const CRTPh264Muxer&) = delete;

    // Keeps the content info and the allocator and reads the parameter sets
    // of the first video stream that has them. False when there is no table
    // or no memory.
    virtual bool Initialize(IMediaContentInfo* info, CBasicAllocator* allocator, const SMuxerParams& params);

    // Code 3: a chunk delivered and more follow (call again with an empty
    // chunk); 0: the last one of the list; 2: nothing to deliver; 1: no chunk
    // record. The input chunk's buffer is released (or handed on).
    bool Mux(SMediaChunk& chunk, CResult& result) override;

protected:
    CRTPh264Muxer(bool hasAudio, const SParameterSetKind& kind);

    // Builds the list of entries for a chunk with data.
    virtual void Split(SMediaChunk& chunk);
    bool ReadParameterSets(const uint8_t* record, uint32_t size);
    // The parameter sets in front of an access unit that starts a new
    // decoder configuration (all of them, each kind and id once) become the
    // ones put before every key frame from it on, in the order they are
    // sent; the old ones are never sent again (none are when the unit lacks
    // a kind, holds too many, or there is no memory for them, with a line).
    void TakeInBandParameterSets(const SMediaChunk& chunk);
    // Replaces the sets sent before key frames with copies of sets (already
    // in send order); none without memory (false).
    bool KeepParameterSets(const SVideoConfigSets& sets);
    // Once a muxer: the stream's configuration has more sets than are kept.
    void ReportSetsLeftOut(const char* where, uint32_t size);
    void ReleaseParameterSets();

    // Keeps a reference to info and allocator (either may be null) and params.
    void HoldContext(IMediaContentInfo* info, CBasicAllocator* allocator, const SMuxerParams& params);
    void ResetList();
    bool ReserveEntries(uint32_t count);
    // Appends a copy of chunk with the given fields; data gets its own
    // reference (an empty buffer gives an entry without data).
    void AddEntry(const SMediaChunk& chunk, uint32_t flags, uint32_t kind, uint32_t mediaType, const CBuffer& data);
    void AddSenderReportRequests(const SMediaChunk& chunk);
    // Lists a checked access unit of `units` length-prefixed units; a key
    // frame is led by the sender report requests and the parameter sets
    // (the first one carries the chunk's flags; without sets, one empty
    // entry for each kind).
    void AddAccessUnit(SMediaChunk& chunk, uint32_t units);
    bool CopyParameterSet(const SVideoConfigSet& from, CBuffer& to);
    void Deliver(CResult& result);
    void PassThrough(SMediaChunk& chunk, CResult& result);

    IMediaContentInfo* m_info;
    CBasicAllocator* m_allocator;
    SMuxerParams m_params;
    bool m_hasAudio;
    bool m_insertParameterSets;
    uint32_t m_entriesAllocated;
    SMediaChunk* m_entries;
    uint32_t m_entryCount;
    uint32_t m_nextEntry;
    const SParameterSetKind& m_kind;
    // The sets put before key frames, in send order (a heap array).
    CBuffer* m_sets;
    uint32_t m_setCount;
    bool m_setsLeftOutReported;
};

class CRTPh265Muxer : public CRTPh264Muxer
{
public:
    explicit CRTPh265Muxer(bool hasAudio);

protected:
    void Split(SMediaChunk& chunk) override;
};

class CRTPJpegMuxer : public CRTPh264Muxer
{
public:
    CRTPJpegMuxer() : CRTPh264Muxer(false), m_width8(1), m_height8(1), m_lastReportTime(-1), m_refusing(false) {}

    bool Initialize(IMediaContentInfo* info, CBasicAllocator* allocator, const SMuxerParams& params) override;

protected:
    void Split(SMediaChunk& chunk) override;

    uint32_t m_width8;
    uint32_t m_height8;
    int64_t m_lastReportTime;
    bool m_refusing;  // the last picture could not be sent (logged once)
    SRtpJpegScanCoding m_coding;
    SRtpJpegRecodeBuffers m_recoded;  // kept for their capacity
};

// Units longer than this are malformed.
enum : uint32_t { RTP_MAX_NAL_UNIT = 20000000 };
