#pragma once
// RTP payload writers: turn the chunks of one track into RTP packets for one
// viewer. Video: CRTPh264 (payload type 96, FU-A fragments), CRTPh265
// (payload type 96, fragmentation units of type 49) and CRTPJpeg (payload
// type 26, RFC 2435 fragments). Audio: CRTPPCM (payload type 97, 16-bit
// samples in network order) and CRTPAAC (payload type 97, AAC-hbr AU mode).
//
// Every packet is a buffer from allocator 1 of header room + 12-byte RTP
// header + payload bytes; the header room is zeroed and left for the caller.

#include "Engine/EngineBaseClasses/CResult.h"
#include "Library/MediaContainer/MediaContainerTypes.h"

#include <cstdint>

class CBasicAllocator;
class IMediaContentInfo;
struct SMediaChunk;

enum : uint32_t
{
    RTP_HEADER_SIZE = 12,
    RTP_DEFAULT_MAX_PACKET_SIZE = 5000,
    RTP_INTERLEAVED_MAX_PACKET = 65535,
    AUDIO_CODEC_PCM_S16LE = 4,
    AUDIO_CODEC_PCM_S16BE = 5,
    VIDEO_CODEC_JPEG = 3,
};

// Big-endian 16- and 32-bit fields of RTP and RTCP packets.
inline void RtpPut16(uint8_t* out, uint32_t value)
{
    out[0] = static_cast<uint8_t>(value >> 8);
    out[1] = static_cast<uint8_t>(value);
}

inline void RtpPut32(uint8_t* out, uint32_t value)
{
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

// Holds allocator1 and allocator2 in held1 and held2 with references of
// their own, releasing those held before (after taking the new ones, so that
// swapping the two is safe).
void RtpHoldAllocators(CBasicAllocator*& held1, CBasicAllocator*& held2, CBasicAllocator* allocator1,
                       CBasicAllocator* allocator2);

// Writes the 12-byte RTP header (version 2, no padding, extension or CSRC).
void RtpWriteHeader(uint8_t* out, uint8_t secondByte, uint16_t sequence, uint32_t timeStamp, uint32_t ssrc);

// Largest payload P per packet for the settings' udpMaxPacketSize: values of
// 20 or less (0 before settings arrive) mean the default; with a header room
// P keeps every packet within the 16-bit interleaved length.
uint32_t RtpMaxPayload(uint32_t udpMaxPacketSize, uint32_t headerRoom);

// Shared state of the payload writers: identifiers, allocators, content info
// and settings.
class CRTPWriterBase
{
public:
    CRTPWriterBase(uint32_t ssrc, uint32_t timeStampBase, uint16_t sequence, uint32_t headerRoom);
    virtual ~CRTPWriterBase();

    void SetAllocators(CBasicAllocator* allocator1, CBasicAllocator* allocator2);
    // Keeps the first content info given (with a reference).
    virtual void AttachContentInfo(IMediaContentInfo* info);

    uint32_t GetSsrc() const { return m_ssrc; }
    uint32_t GetTimeStampBase() const { return m_timeStampBase; }
    uint16_t GetSequence() const { return m_sequence; }

protected:
    // A zeroed header room plus size bytes from allocator 1; false without
    // allocator or memory.
    bool AllocPacket(uint32_t size, CBuffer& packet);

    IMediaContentInfo* m_info;
    CBasicAllocator* m_allocator2;
    CBasicAllocator* m_allocator1;
    uint32_t m_ssrc;
    uint32_t m_timeStampBase;
    uint32_t m_packetTimeStamp;
    uint16_t m_sequence;
    uint32_t m_headerRoom;
    SMediaContainerSettings m_settings;
};

// H.264 writer; base of the H.265 and JPEG writers, which change only how a
// long unit is cut and the header bytes.
class CRTPh264 : public CRTPWriterBase
{
public:
    CRTPh264(uint32_t ssrc, uint32_t timeStampBase, uint16_t sequence, uint32_t headerRoom);
    ~CRTPh264() override;

    // A chunk with data starts a unit (and gives its first packet); a chunk
    // without data gives the next fragment of the current unit. The marker
    // bit is set on the last packet of a unit that ends a picture (the
    // muxer's kFlagAccessUnitEnd) and clear on every other. Code 3: a
    // packet and more may follow; 2: the last fragment or nothing; 1: no
    // memory (the fragment is lost). The chunk's buffer is taken.
    CResult NextPacket(SMediaChunk& chunk);
    void ApplySettings(const SMediaContainerSettings& settings);
    bool HasFragments() const { return m_unit.m_data != nullptr; }
    uint32_t MaxPayload() const { return RtpMaxPayload(m_settings.udpMaxPacketSize, m_headerRoom); }

protected:
    // Bytes of the unit not sent as data (its own header) and bytes put in
    // front of a fragment (the first or a later one).
    virtual uint32_t UnitHeaderSize() const { return 1; }
    virtual uint32_t FragmentHeaderSize(bool /*first*/) const { return 2; }
    // Data bytes of the next fragment from left bytes; sets last.
    virtual uint32_t NextFragmentSize(uint32_t left, bool first, bool& last) const;
    virtual void WriteFragmentHeader(uint8_t* out, bool first, bool last, uint32_t offset) const;
    virtual void WriteHeader(uint8_t* packet);

    void ResetFragments();

    CBuffer m_unit;          // the unit being fragmented (owned)
    uint32_t m_unitOffset;   // next byte of the unit to send
    bool m_firstFragment;
    bool m_unitEndsPicture;  // the unit's last packet carries the marker bit
    uint32_t m_unitTimeStamp;
};

class CRTPh265 : public CRTPh264
{
public:
    using CRTPh264::CRTPh264;

protected:
    uint32_t UnitHeaderSize() const override { return 2; }
    uint32_t FragmentHeaderSize(bool) const override { return 3; }
    void WriteFragmentHeader(uint8_t* out, bool first, bool last, uint32_t offset) const override;
};

// The units are JPEG scans behind their RTP/JPEG headers: the main header
// and restart header go in front of every fragment, the quantisation tables
// only in front of the first; fragment offsets count scan bytes.
class CRTPJpeg : public CRTPh264
{
public:
    using CRTPh264::CRTPh264;

protected:
    uint32_t UnitHeaderSize() const override;
    uint32_t FragmentHeaderSize(bool first) const override;
    uint32_t NextFragmentSize(uint32_t left, bool first, bool& last) const override;
    void WriteFragmentHeader(uint8_t* out, bool first, bool last, uint32_t offset) const override;
    void WriteHeader(uint8_t* packet) override;
};

// 16-bit PCM writer; base of the AAC writer.
class CRTPPCM : public CRTPWriterBase
{
public:
    CRTPPCM(uint32_t ssrc, uint32_t timeStampBase, uint16_t sequence, uint32_t headerRoom);
    ~CRTPPCM() override;

    // Keeps the first content info; the clock rate, codec and channels come
    // from its first audio stream.
    void AttachContentInfo(IMediaContentInfo* info) override;
    // Code 0: one packet (or nothing for a frame that cannot be sent); 3: a
    // packet and more of the chunk follow (call again without data), or no
    // packet for a chunk without data; 1: no memory. The chunk's buffer is
    // taken.
    CResult MakePacket(SMediaChunk& chunk);
    void ApplySettings(const SMediaContainerSettings& settings);
    uint32_t GetClockRate() const { return m_clockRate; }
    bool HasPending() const { return m_pending.m_data != nullptr; }

protected:
    // Builds the packet(s) of a unit whose first sample has time stamp ts.
    virtual CResult MakePayload(CBuffer& unit, uint32_t timeStamp);
    CResult NextPcmPacket();
    void FinishPacket(CBuffer& packet, uint32_t timeStamp);

    uint32_t m_clockRate;
    uint32_t m_codec;
    uint32_t m_frameBytes;   // bytes of one sample of every channel
    CBuffer m_pending;       // PCM chunk still being sent (owned)
    uint32_t m_pendingOffset;
    uint32_t m_pendingTimeStamp;
};

class CRTPAAC : public CRTPPCM
{
public:
    using CRTPPCM::CRTPPCM;

protected:
    CResult MakePayload(CBuffer& unit, uint32_t timeStamp) override;
};
