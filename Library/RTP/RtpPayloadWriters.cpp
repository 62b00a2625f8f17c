/*
 * Turns media chunks into RTP packets. CRTPWriterBase holds the SSRC, sequence number, time stamp
 * base, allocator references, content info and settings, and allocates each packet as header room
 * plus the RTP bytes. The video writers send a short unit in one packet. A longer unit is kept in
 * m_unit, and each NextPacket call hands out one fragment; the virtual hooks supply each codec's
 * header sizes and header bytes. The audio writers convert the chunk's millisecond time stamp to
 * the stream clock. PCM spreads one chunk over several MakePacket calls in whole-sample packets,
 * while AAC sends one frame per packet. ApplySettings replaces the identifiers with the settings'
 * transport words when those are non-zero.
 */
#include "Library/RTP/RtpPayloadWriters.h"

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Library/MediaContentInfo/CStreamInfo.h"
#include "Library/RTP/RtpJpegFrame.h"
#include "Library/RTP/RtpLog.h"

#include <cstring>

namespace {

// AU-size is a 13-bit field.
const uint32_t kMaxAacFrame = 8191;

// A chunk without a buffer is how callers ask for the next fragment or the next pending packet.
bool CarriesData(const SMediaChunk& chunk)
{
    return chunk.m_buffer.m_chunk != nullptr;
}

// Only bit 7 of the second header byte changes, so the payload type in the low seven bits is kept.
void SetMarker(uint8_t* rtp, bool marker)
{
    if (marker)
        rtp[1] |= 0x80;
    else
        rtp[1] &= 0x7F;
}

// Takes the chunk's buffer out of the chunk.
CBuffer TakeBuffer(SMediaChunk& chunk)
{
    // The chunk is left with an empty buffer, so only the returned copy refers to the data from
    // now on.
    CBuffer buffer = chunk.m_buffer;
    chunk.m_buffer = CBuffer();
    return buffer;
}

}

void RtpHoldAllocators(CBasicAllocator*& held1, CBasicAllocator*& held2, CBasicAllocator* allocator1,
                       CBasicAllocator* allocator2)
{
    // The new references are taken before the old ones are dropped, so passing an allocator
    // already held never lets its count reach zero in between.
    if (allocator1 != nullptr)
        allocator1->AddRef();
    if (allocator2 != nullptr)
        allocator2->AddRef();
    if (held1 != nullptr)
        held1->Release();
    if (held2 != nullptr)
        held2->Release();
    held1 = allocator1;
    held2 = allocator2;
}

void RtpWriteHeader(uint8_t* out, uint8_t secondByte, uint16_t sequence, uint32_t timeStamp, uint32_t ssrc)
{
    // 0x80 is version 2 with the padding, extension and CSRC count bits all clear; secondByte
    // carries the marker bit and payload type together.
    out[0] = 0x80;
    out[1] = secondByte;
    RtpPut16(out + 2, sequence);
    RtpPut32(out + 4, timeStamp);
    RtpPut32(out + 8, ssrc);
}

uint32_t RtpMaxPayload(uint32_t udpMaxPacketSize, uint32_t headerRoom)
{
    // Example: udpMaxPacketSize 0 or 20 gives 5000, and 1400 stays 1400. With a non-zero header
    // room, 70000 is cut to 65535 - 12 = 65523.
    uint32_t payload = udpMaxPacketSize <= 20 ? static_cast<uint32_t>(RTP_DEFAULT_MAX_PACKET_SIZE) : udpMaxPacketSize;
    if (headerRoom != 0 && payload > RTP_INTERLEAVED_MAX_PACKET - RTP_HEADER_SIZE)
        payload = RTP_INTERLEAVED_MAX_PACKET - RTP_HEADER_SIZE;
    return payload;
}

// m_packetTimeStamp starts at the base, so a header written before any chunk carries the base time
// stamp.
CRTPWriterBase::CRTPWriterBase(uint32_t ssrc, uint32_t timeStampBase, uint16_t sequence, uint32_t headerRoom)
    : m_info(nullptr),
      m_allocator2(nullptr),
      m_allocator1(nullptr),
      m_ssrc(ssrc),
      m_timeStampBase(timeStampBase),
      m_packetTimeStamp(timeStampBase),
      m_sequence(sequence),
      m_headerRoom(headerRoom),
      m_settings()
{
}

// Drops the references taken by AttachContentInfo and SetAllocators; the pointers are never shared
// with copies of the writer.
CRTPWriterBase::~CRTPWriterBase()
{
    if (m_info != nullptr)
        m_info->Release();
    if (m_allocator1 != nullptr)
        m_allocator1->Release();
    if (m_allocator2 != nullptr)
        m_allocator2->Release();
}

void CRTPWriterBase::SetAllocators(CBasicAllocator* allocator1, CBasicAllocator* allocator2)
{
    RtpHoldAllocators(m_allocator1, m_allocator2, allocator1, allocator2);
}

void CRTPWriterBase::AttachContentInfo(IMediaContentInfo* info)
{
    // Only the first non-null info is kept; later calls leave it and its reference untouched.
    if (m_info != nullptr || info == nullptr)
        return;
    info->AddRef();
    m_info = info;
}

bool CRTPWriterBase::AllocPacket(uint32_t size, CBuffer& packet)
{
    // packet is emptied first, so on every false return the caller holds no buffer.
    packet = CBuffer();
    if (m_allocator1 == nullptr)
        return false;
    // Guards m_headerRoom + size against wrapping past UINT32_MAX, which would allocate a buffer
    // too small for the memcpy calls that follow.
    if (size > UINT32_MAX - m_headerRoom)
        return false;
    if (m_allocator1->AllocBuffer(m_headerRoom + size, packet) == 0 || packet.m_data == nullptr)
    {
        packet = CBuffer();
        return false;
    }
    // Zeroes only the header room at the cursor; the caller fills it later, for example with the
    // 4-byte interleaved frame header.
    if (m_headerRoom != 0)
        memset(packet.m_cursor, 0, m_headerRoom);
    return true;
}

// ---------------------------------------------------------------------------
// Video

CRTPh264::CRTPh264(uint32_t ssrc, uint32_t timeStampBase, uint16_t sequence, uint32_t headerRoom)
    : CRTPWriterBase(ssrc, timeStampBase, sequence, headerRoom),
      m_unit(),
      m_unitOffset(0),
      m_firstFragment(false),
      m_unitEndsPicture(false),
      m_unitTimeStamp(0)
{
}

CRTPh264::~CRTPh264()
{
    m_unit.Release();
}

// m_unitEndsPicture and m_unitTimeStamp are left as they are; NextPacket sets them again for each
// new unit.
void CRTPh264::ResetFragments()
{
    m_unit.Release();
    m_unitOffset = 0;
    m_firstFragment = false;
}

void CRTPh264::ApplySettings(const SMediaContainerSettings& settings)
{
    m_settings = settings;
    // Transport word 1 is the video sequence start, word 2 the shared time stamp base and word 3
    // the session id, which is used directly as the video SSRC. A zero word 1 keeps the
    // constructor's values.
    if (settings.rtspTransport[1] != 0)
    {
        m_sequence = static_cast<uint16_t>(settings.rtspTransport[1]);
        m_timeStampBase = settings.rtspTransport[2];
        m_packetTimeStamp = settings.rtspTransport[2];
        m_ssrc = settings.rtspTransport[3];
    }
}

void CRTPh264::WriteHeader(uint8_t* packet)
{
    // 0x60 is payload type 96 with the marker clear; NextPacket sets the marker afterwards when
    // the unit ends a picture.
    RtpWriteHeader(packet, 0x60, m_sequence, m_packetTimeStamp, m_ssrc);
    ++m_sequence;
}

uint32_t CRTPh264::NextFragmentSize(uint32_t left, bool first, bool& last) const
{
    // C = P - 12 bytes of payload per fragment, headers included. The last
    // fragment takes everything once fewer than C bytes remain.
    const uint32_t room = MaxPayload() - RTP_HEADER_SIZE;
    const uint32_t header = FragmentHeaderSize(first);
    // The first fragment is always full, because only units longer than MaxPayload reach
    // fragmentation. Example: MaxPayload 1400 gives room 1388, the first fragment carries 1386
    // data bytes, every later fragment with 1388 or more left also carries 1386, and the rest goes
    // out in a last fragment.
    if (first || left >= room)
    {
        last = false;
        return room - header;
    }
    last = true;
    return left;
}

void CRTPh264::WriteFragmentHeader(uint8_t* out, bool first, bool last, uint32_t) const
{
    // The unit's own NAL header is not sent as data; its F and NRI bits go into the FU indicator
    // with type 28, and its type goes into the FU header with the start and end bits.
    const uint8_t nalHeader = m_unit.m_cursor[0];
    out[0] = static_cast<uint8_t>((nalHeader & 0xE0) | 28);
    out[1] = static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | (nalHeader & 0x1F));
}

CResult CRTPh264::NextPacket(SMediaChunk& chunk)
{
    CResult result;
    result.InitCode(EResult::kPending);
    // A chunk of another kind loses its buffer here and is then treated as a request for the next
    // fragment.
    if (chunk.m_kind != MEDIA_CHUNK_VIDEO)
        chunk.m_buffer.Release();
    const uint32_t maxPayload = MaxPayload();

    if (CarriesData(chunk))
    {
        ResetFragments();
        m_unitEndsPicture = (chunk.m_flags & SMediaChunk::kFlagAccessUnitEnd) != 0;
        CBuffer unit = TakeBuffer(chunk);
        const uint32_t length = unit.m_size;
        // Milliseconds are converted to the 90 kHz video clock: 40 ms adds 3600 to the base, with
        // 32-bit wrap-around.
        const uint32_t timeStamp = m_timeStampBase + static_cast<uint32_t>(chunk.m_timestampMs * 90);
        // A unit no longer than its own header is also sent whole, since fragmenting it would
        // leave no data bytes.
        if (length <= maxPayload || length <= UnitHeaderSize())
        {
            m_packetTimeStamp = timeStamp;
            CBuffer packet;
            if (!AllocPacket(RTP_HEADER_SIZE + length, packet))
            {
                unit.Release();
                result.InitCode(EResult::kFailed);
                return result;
            }
            uint8_t* rtp = packet.m_cursor + m_headerRoom;
            if (length != 0)
                memcpy(rtp + RTP_HEADER_SIZE, unit.m_cursor, length);
            WriteHeader(rtp);
            SetMarker(rtp, m_unitEndsPicture);
            unit.Release();
            result.m_buffer = packet;
            return result;
        }
        // From here the unit is owned by the writer until its last fragment or the next chunk with
        // data, which discards any fragments not yet sent.
        m_unitTimeStamp = timeStamp;
        m_unit = unit;
        // Fragment data starts after the unit header, which WriteFragmentHeader rebuilds in every
        // fragment.
        m_unitOffset = UnitHeaderSize();
        m_firstFragment = true;
    }

    if (m_unit.m_data == nullptr)
    {
        result.InitCode(EResult::kNothing);
        return result;
    }
    // Every fragment of a unit carries the unit's time stamp, even when fragments are interleaved
    // with other writers' packets.
    m_packetTimeStamp = m_unitTimeStamp;
    const uint32_t left = m_unit.m_size - m_unitOffset;
    bool last = false;
    const uint32_t size = NextFragmentSize(left, m_firstFragment, last);
    const uint32_t header = FragmentHeaderSize(m_firstFragment);
    CBuffer packet;
    if (AllocPacket(RTP_HEADER_SIZE + header + size, packet))
    {
        uint8_t* rtp = packet.m_cursor + m_headerRoom;
        // The offset passed counts data bytes already sent, without the unit header; only the JPEG
        // writer uses it.
        WriteFragmentHeader(rtp + RTP_HEADER_SIZE, m_firstFragment, last, m_unitOffset - UnitHeaderSize());
        memcpy(rtp + RTP_HEADER_SIZE + header, m_unit.m_cursor + m_unitOffset, size);
        WriteHeader(rtp);
        SetMarker(rtp, last && m_unitEndsPicture);
        result.m_buffer = packet;
    }
    else
    {
        result.InitCode(EResult::kFailed);
    }
    // The offset advances even when allocation failed, so that fragment is lost and the next call
    // moves on to the following one.
    m_unitOffset += size;
    m_firstFragment = false;
    if (last)
    {
        ResetFragments();
        // Code 2 tells the caller that the unit is finished; a failure code on the last fragment
        // is kept.
        if (result.Code() != EResult::kFailed)
            result.m_code = 2;
    }
    return result;
}

void CRTPh265::WriteFragmentHeader(uint8_t* out, bool first, bool last, uint32_t) const
{
    // The H.265 NAL type sits in bits 1 to 6 of the first header byte.
    const uint8_t type = (m_unit.m_cursor[0] >> 1) & 0x3F;
    // 0x62 0x01 is a payload header of type 49 (49 << 1) with layer 0 and temporal id 1.
    out[0] = 0x62;
    out[1] = 0x01;
    out[2] = static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type);
}

// The unit's leading bytes taken as first-fragment headers, tables included, are skipped as data;
// their size comes from RtpJpegUnitHeadersSize.
uint32_t CRTPJpeg::UnitHeaderSize() const
{
    return RtpJpegUnitHeadersSize(m_unit.m_cursor, m_unit.m_size, true);
}

uint32_t CRTPJpeg::FragmentHeaderSize(bool first) const
{
    return RtpJpegUnitHeadersSize(m_unit.m_cursor, m_unit.m_size, first);
}

uint32_t CRTPJpeg::NextFragmentSize(uint32_t left, bool first, bool& last) const
{
    // At least one data byte per fragment, however small the packet size.
    const uint32_t headers = RTP_HEADER_SIZE + FragmentHeaderSize(first);
    // Unlike the H.264 rule, every fragment here takes as much as fits, and the last is whichever
    // one takes all that is left. Example: MaxPayload 1400 and 8 header bytes give 1380 data bytes
    // per fragment.
    const uint32_t room = MaxPayload() > headers ? MaxPayload() - headers : 1;
    const uint32_t size = left < room ? left : room;
    last = size == left;
    return size;
}

void CRTPJpeg::WriteFragmentHeader(uint8_t* out, bool first, bool, uint32_t offset) const
{
    memcpy(out, m_unit.m_cursor, FragmentHeaderSize(first));
    // The first bytes of the unit are copied as the header template, then bytes 1 to 3 are
    // overwritten with the 24-bit fragment offset in network order.
    out[1] = static_cast<uint8_t>(offset >> 16);
    out[2] = static_cast<uint8_t>(offset >> 8);
    out[3] = static_cast<uint8_t>(offset);
}

void CRTPJpeg::WriteHeader(uint8_t* packet)
{
    // 0x9A is payload type 26 with the marker set; NextPacket then rewrites the marker for each
    // packet.
    RtpWriteHeader(packet, 0x9A, m_sequence, m_packetTimeStamp, m_ssrc);
    ++m_sequence;
}

// ---------------------------------------------------------------------------
// Audio

CRTPPCM::CRTPPCM(uint32_t ssrc, uint32_t timeStampBase, uint16_t sequence, uint32_t headerRoom)
    : CRTPWriterBase(ssrc, timeStampBase, sequence, headerRoom),
      m_clockRate(1),
      m_codec(0),
      m_frameBytes(2),
      m_pending(),
      m_pendingOffset(0),
      m_pendingTimeStamp(0)
{
}

CRTPPCM::~CRTPPCM()
{
    m_pending.Release();
}

void CRTPPCM::AttachContentInfo(IMediaContentInfo* info)
{
    // Repeats the base check so that a second info never changes the clock rate or frame size
    // taken from the first one.
    if (m_info != nullptr || info == nullptr)
        return;
    CRTPWriterBase::AttachContentInfo(info);
    const uint32_t count = info->GetStreamsNumber();
    for (uint32_t i = 0; i < count; ++i)
    {
        if (info->GetStreamType(i) != MEDIA_TYPE_AUDIO)
            continue;
        const SContentAudioStream* audio = info->GetAudioStream(i);
        if (audio == nullptr)
            continue;
        // The first audio stream with a readable description is used; without one, the clock rate
        // stays 1 and the frame size 2 bytes.
        m_clockRate = audio->sampleRate;
        m_codec = audio->codec;
        // Channel count 0 counts as mono. Example: stereo gives 4 bytes per frame.
        m_frameBytes = 2 * (audio->channels != 0 ? audio->channels : 1);
        break;
    }
}

void CRTPPCM::ApplySettings(const SMediaContainerSettings& settings)
{
    m_settings = settings;
    // Word 0 is the audio sequence start. The SSRC is the session id plus one, so audio and video
    // of one session never share an SSRC.
    if (settings.rtspTransport[0] != 0)
    {
        m_sequence = static_cast<uint16_t>(settings.rtspTransport[0]);
        m_ssrc = settings.rtspTransport[3] + 1;
        m_timeStampBase = settings.rtspTransport[2];
    }
}

void CRTPPCM::FinishPacket(CBuffer& packet, uint32_t timeStamp)
{
    m_packetTimeStamp = timeStamp;
    // 0xE1 is payload type 97 with the marker bit set on every audio packet.
    RtpWriteHeader(packet.m_cursor + m_headerRoom, 0xE1, m_sequence, timeStamp, m_ssrc);
    ++m_sequence;
}

CResult CRTPPCM::MakePacket(SMediaChunk& chunk)
{
    CResult result;
    result.InitCode(EResult::kPending);
    if (chunk.m_kind != MEDIA_CHUNK_AUDIO)
        chunk.m_buffer.Release();
    // A chunk without data continues the pending chunk; with nothing pending it returns the
    // initial code and no packet.
    if (!CarriesData(chunk))
    {
        if (m_pending.m_data != nullptr)
            return NextPcmPacket();
        return result;
    }
    // A new chunk discards whatever of the previous chunk was not yet sent.
    m_pending.Release();
    if (m_allocator1 == nullptr)
    {
        chunk.m_buffer.Release();
        return result;
    }
    // 64-bit arithmetic avoids overflow before dividing. Example: 20 ms at 48000 Hz adds 960 to
    // the base.
    const uint32_t timeStamp =
        m_timeStampBase + static_cast<uint32_t>(chunk.m_timestampMs * static_cast<int64_t>(m_clockRate) / 1000);
    CBuffer unit = TakeBuffer(chunk);
    return MakePayload(unit, timeStamp);
}

CResult CRTPPCM::MakePayload(CBuffer& unit, uint32_t timeStamp)
{
    // Whole samples only; a trailing odd byte cannot be sent.
    if (unit.m_size % m_frameBytes != 0)
        RTP_LOG_ERROR("PCM chunk of %u bytes is not made of %u-byte samples", unit.m_size, m_frameBytes);
    // The writer takes over the buffer, and the caller's reference is cleared.
    m_pending = unit;
    unit = CBuffer();
    m_pendingOffset = 0;
    m_pendingTimeStamp = timeStamp;
    return NextPcmPacket();
}

CResult CRTPPCM::NextPcmPacket()
{
    CResult result;
    const uint32_t maxPayload = RtpMaxPayload(m_settings.udpMaxPacketSize, m_headerRoom);
    // The packet size is rounded down to whole frames. Example: 5000 bytes with 6-byte frames
    // gives 4998; if the limit is smaller than one frame, one frame per packet is used.
    uint32_t perPacket = maxPayload - maxPayload % m_frameBytes;
    if (perPacket == 0)
        perPacket = m_frameBytes;
    uint32_t left = m_pending.m_size - m_pendingOffset;
    // Trailing bytes that do not make a whole frame are never sent.
    left -= left % m_frameBytes;
    if (left == 0)
    {
        m_pending.Release();
        result.InitCode(EResult::kOk);
        return result;
    }
    const uint32_t size = left < perPacket ? left : perPacket;
    // The time stamp counts frames already sent: 1200 bytes of 4-byte stereo frames puts this
    // packet 300 samples after the chunk's first sample.
    const uint32_t timeStamp = m_pendingTimeStamp + m_pendingOffset / m_frameBytes;
    CBuffer packet;
    if (!AllocPacket(RTP_HEADER_SIZE + size, packet))
    {
        m_pending.Release();
        result.InitCode(EResult::kFailed);
        return result;
    }
    uint8_t* payload = packet.m_cursor + m_headerRoom + RTP_HEADER_SIZE;
    const uint8_t* samples = m_pending.m_cursor + m_pendingOffset;
    // Little-endian input is swapped into network order. Other codecs, including the big-endian
    // one, are copied unchanged.
    if (m_codec == AUDIO_CODEC_PCM_S16LE)
    {
        // L16 is big-endian: swap every 16-bit sample.
        for (uint32_t i = 0; i + 1 < size; i += 2)
        {
            payload[i] = samples[i + 1];
            payload[i + 1] = samples[i];
        }
    }
    else
    {
        memcpy(payload, samples, size);
    }
    FinishPacket(packet, timeStamp);
    m_pendingOffset += size;
    const uint32_t rest = m_pending.m_size - m_pendingOffset;
    // When fewer bytes than one frame remain, the pending chunk is freed and code 0 says it is
    // done; otherwise code 3 asks for another call without data.
    if (rest < m_frameBytes)
    {
        m_pending.Release();
        result.InitBuffer(0, packet);
    }
    else
    {
        result.InitBuffer(3, packet);
    }
    return result;
}

CResult CRTPAAC::MakePayload(CBuffer& unit, uint32_t timeStamp)
{
    CResult result;
    result.InitCode(EResult::kOk);
    const uint32_t length = unit.m_size;
    // Empty frames and frames sent before any content info arrives are dropped without a packet,
    // returning the success code.
    if (length == 0 || m_info == nullptr)
    {
        unit.Release();
        return result;
    }
    if (length > kMaxAacFrame)
    {
        RTP_LOG_ERROR("AAC frame of %u bytes does not fit the AU-size field: dropped", length);
        unit.Release();
        return result;
    }
    CBuffer packet;
    if (!AllocPacket(RTP_HEADER_SIZE + 4 + length, packet))
    {
        unit.Release();
        result.InitCode(EResult::kFailed);
        return result;
    }
    uint8_t* payload = packet.m_cursor + m_headerRoom + RTP_HEADER_SIZE;
    // The two bytes 0x00 0x10 give an AU-headers-length of 16 bits, which is one AU header.
    payload[0] = 0x00;
    payload[1] = 0x10;
    // The AU header holds a 13-bit size and a 3-bit index of 0. Example: 500 bytes gives 4000
    // (0x0FA0).
    RtpPut16(payload + 2, length << 3);
    memcpy(payload + 4, unit.m_cursor, length);
    unit.Release();
    FinishPacket(packet, timeStamp);
    result.m_buffer = packet;
    return result;
}
