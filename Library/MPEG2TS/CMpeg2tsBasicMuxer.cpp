/*
 * Turns at most one H.264 video and one AAC audio stream into 188-byte transport packets, written
 * in place into the subclass's output area and paced on a 27 MHz clock. Initialize picks the
 * streams and converters and derives the packet slot length from the video level row, or from a
 * fixed rate when there is only audio. Start then places the clock and can write PAT, PMT and a
 * PCR. Each pushed frame goes through WriteFrame, which fills idle slots, bridges or jumps gaps
 * with PCR packets and sends bursts of WriteFramePacket packets, limited by a leaky-bucket model
 * of each decoder buffer. Every packet passes BeginPacket and EndPacket, which advance the output
 * position, the clock and the count of packets since the last PCR that all writers share.
 */
#include "Library/MPEG2TS/CMpeg2tsBasicMuxer.h"

#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/AAC/AACConverters/CAacAdts.h"
#include "Library/AAC/AACConverters/CAacLoasLatm.h"
#include "Library/AVC/AVCConverters/CAVCCanonicalToAnnexBBitstreamFormatConverter.h"
#include "Library/MPEG2TS/TsStreamSupport.h"
#include "Library/MediaContentInfo/CStreamInfo.h"
#include "Library/Util/MediaLog.h"

#include <cstring>

namespace Mpeg2ts
{
namespace
{
// Rows are looked up by key through FindLevelRow; the 200 row is the one chosen for level 1b.
const SLevelRow kLevels[] = {
    {10, 9600, 9600, 4800},
    {200, 19200, 19200, 4800},
    {11, 28800, 28800, 14400},
    {12, 57600, 57600, 14400},
    {13, 115200, 120000, 4800},
    {20, 300000, 300000, 300000},
    {21, 600000, 600000, 600000},
    {22, 600000, 600000, 600000},
    {30, 1500000, 1500000, 1500000},
    {31, 2100000, 2115000, 15000},
    {32, 3000000, 3000000, 3000000},
    {40, 3000000, 3000000, 3000000},
    {41, 7500000, 7520000, 20000},
    {42, 7500000, 7520000, 20000},
    {50, 20250000, 20304000, 54000},
    {51, 36000000, 36000000, 9000000},
};

struct SCrcTable
{
    uint32_t values[256];
    // Builds the MSB-first table for polynomial 0x04C11DB7. Entry i is the CRC remainder of byte i
    // shifted to the top of the register.
    SCrcTable()
    {
        for (uint32_t i = 0; i < 256; ++i)
        {
            uint32_t c = i << 24;
            for (int bit = 0; bit < 8; ++bit)
                c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            values[i] = c;
        }
    }
};
const SCrcTable kCrcTable;
} // namespace

uint32_t Crc32(const uint8_t* data, uint32_t size)
{
    // Starts with all ones and is returned with no final inversion. Over a section followed by its
    // own four CRC bytes, the result is therefore zero.
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < size; ++i)
        crc = (crc << 8) ^ kCrcTable.values[((crc >> 24) ^ data[i]) & 0xFF];
    return crc;
}

void WritePcrField(uint8_t* out, uint64_t ticks)
{
    // The 27 MHz time splits into a 33-bit 90 kHz base and a 0..299 extension. For example,
    // 27,000,000 ticks gives base 90,000 and extension 0. Bits beyond 33 of the base wrap.
    const uint64_t base = (ticks / 300) & 0x1FFFFFFFFull;
    const uint32_t extension = static_cast<uint32_t>(ticks % 300);
    out[0] = static_cast<uint8_t>(base >> 25);
    out[1] = static_cast<uint8_t>(base >> 17);
    out[2] = static_cast<uint8_t>(base >> 9);
    out[3] = static_cast<uint8_t>(base >> 1);
    // Holds the last base bit, six reserved one bits (0x7E) and the top bit of the 9-bit
    // extension.
    out[4] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E | (extension >> 8));
    out[5] = static_cast<uint8_t>(extension);
}

void WriteTimestamp(uint8_t* out, uint8_t prefix, uint64_t ticks90k)
{
    const uint64_t t = ticks90k & 0x1FFFFFFFFull;
    // The 33 bits are split 3 + 15 + 15, and each group ends in a marker bit set to 1. The prefix
    // takes the top nibble of the first byte.
    out[0] = static_cast<uint8_t>((prefix << 4) | ((t >> 29) & 0x0E) | 1);
    out[1] = static_cast<uint8_t>(t >> 22);
    out[2] = static_cast<uint8_t>(((t >> 14) & 0xFE) | 1);
    out[3] = static_cast<uint8_t>(t >> 7);
    out[4] = static_cast<uint8_t>(((t << 1) & 0xFE) | 1);
}

const SLevelRow* FindLevelRow(uint8_t levelIdc, uint8_t constraintFlags)
{
    // Level 1b shares level_idc 11 with level 1.1 and is told apart by the 0x10 constraint bit.
    // For example, (11, 0x10) looks up key 200, while (11, 0x00) looks up key 11.
    const uint32_t key = (levelIdc == 11 && (constraintFlags & 0x10) != 0) ? 200 : levelIdc;
    for (const SLevelRow& row : kLevels)
        if (row.key == key)
            return &row;
    return nullptr;
}
} // namespace Mpeg2ts

using namespace Mpeg2ts;

namespace
{
const uint32_t kLeakUnit = 512;
const uint32_t kAudioDrainRate = 250000;
const uint32_t kAudioBufferSize = 3584;
// A PCR packet is due before the bytes since the last one pass this.
const uint64_t kMaxBytesBetweenPcrs = 499998;
// This is the largest packet count whose bytes stay within kMaxBytesBetweenPcrs: 2659 × 188 =
// 499,892, while 2660 × 188 = 500,080.
const uint32_t kMaxPacketsBetweenPcrs = 2659;
const uint32_t kHeaderSize = 4;
const uint32_t kPayloadSize = kPacketSize - kHeaderSize;

uint32_t LeakTicks(uint32_t byteRate)
{
    // Returns the ticks, rounded up, that the buffer takes to drain one 512-byte leak unit at
    // byteRate. For example, at kAudioDrainRate, 512 × 27,000,000 / 250,000 = 55,296 ticks. A
    // byteRate of zero would divide by zero.
    return static_cast<uint32_t>((uint64_t(kLeakUnit) * 27000000u + byteRate - 1) / byteRate);
}

// Stuffing adaptation field of size bytes (length byte included) at out.
void WriteStuffing(uint8_t* out, uint32_t size)
{
    // This byte is adaptation_field_length, which excludes itself. A size of 1 therefore writes
    // only a zero length, and a size of 2 or more adds a zero flags byte and 0xFF filler.
    out[0] = static_cast<uint8_t>(size - 1);
    if (size >= 2)
    {
        out[1] = 0x00;
        memset(out + 2, 0xFF, size - 2);
    }
}
} // namespace

CMpeg2tsBasicMuxer::CMpeg2tsBasicMuxer()
    : m_out(nullptr), m_outPosition(0), m_outCapacity(0), m_flags(0), m_counters{0, 0, 0, 0}, m_profile(0),
      m_constraints(0), m_level(0), m_audioConfig{}, m_audioConfigSize(0), m_maxByteRate(0), m_tsByteRate(0),
      m_granularity(0), m_ticksPerPacket(0), m_t11(0), m_startDelayMs(0), m_clock(0), m_lastPcr(0),
      m_packetsSincePcr(0), m_framesBuffer(nullptr), m_payloads{nullptr, nullptr}
{
    for (SStreamState& s : m_streams)
    {
        // An index of -1 marks a stream as not carried. HasVideo, HasAudio, StreamOf and the push
        // methods all test it.
        memset(&s, 0, sizeof(s));
        s.index = -1;
    }
}

CMpeg2tsBasicMuxer::~CMpeg2tsBasicMuxer()
{
    for (SStreamState& s : m_streams)
        TrackedDestroy(s.converter, TAVO_HERE);
    for (CFramesBuffer::CFramesBufferSourcePayload* payload : m_payloads)
        TrackedDestroy(payload, TAVO_HERE);
    if (m_framesBuffer != nullptr)
        m_framesBuffer->Release();
}

bool CMpeg2tsBasicMuxer::PacketWritten()
{
    return false;
}

uint32_t CMpeg2tsBasicMuxer::Ticks(uint32_t bytes) const
{
    // Returns the slot time, rounded up, of a byte count at the transport rate. For example, at
    // 250,000 bytes per second, Ticks(11) is 1,188. This must only run after Initialize has set
    // m_tsByteRate, which would otherwise be zero.
    return static_cast<uint32_t>((uint64_t(bytes) * 27000000u + m_tsByteRate - 1) / m_tsByteRate);
}

bool CMpeg2tsBasicMuxer::SetVideo(IMediaContentInfo* info)
{
    // Among the supported video streams, keeps the one with the smallest width × height; on ties,
    // the first stays.
    int32_t chosen = -1;
    uint64_t smallest = 0;
    const uint32_t count = info->GetStreamsNumber();
    for (uint32_t i = 0; i < count; ++i)
    {
        if (info->GetStreamType(i) != MEDIA_TYPE_VIDEO)
            continue;
        SContentVideoStream* v = info->GetVideoStream(i);
        if (v == nullptr || !IsTsVideoStreamSupported(v))
            continue;
        const uint64_t area = uint64_t(v->width) * v->height;
        if (chosen < 0 || area < smallest)
        {
            chosen = static_cast<int32_t>(i);
            smallest = area;
        }
    }
    // Finding no usable video is not an error: the program may still be audio-only.
    if (chosen < 0)
        return true;
    SContentVideoStream* v = info->GetVideoStream(static_cast<uint32_t>(chosen));
    // Only H.264 has a stream type, descriptor and level row here; an H.265
    // program is refused rather than sent as something it is not.
    if (v->codec != VIDEO_CODEC_H264)
        return false;
    const SContentH264Stream* h264 = static_cast<const SContentH264Stream*>(static_cast<SContentStream*>(v));
    // An unknown level fails the whole setup, because the packet rate and the buffer model come
    // from its row.
    const SLevelRow* row = FindLevelRow(h264->level, h264->compatibility);
    if (row == nullptr)
        return false;
    m_profile = h264->profile;
    m_constraints = h264->compatibility;
    m_level = h264->level;
    m_maxByteRate = row->maxByteRate;
    m_tsByteRate = row->tsByteRate;
    m_granularity = row->granularity;
    m_startDelayMs = 500;

    SStreamState& s = m_streams[0];
    auto* converter = TrackedConstruct<CAVCCanonicalToAnnexBBitstreamFormatConverter>(TAVO_HERE);
    if (converter == nullptr || v->extradata == nullptr || !converter->Init(v->extradata, v->extradataSize))
    {
        TrackedDestroy(converter, TAVO_HERE);
        return false;
    }
    s.converter = converter;
    s.index = chosen;
    s.audio = false;
    // Nineteen bytes is the PES header with both PTS and DTS. The first packet of a video frame
    // therefore holds 165 payload bytes.
    s.pesHeaderSize = 19;
    s.pid = kVideoPid;
    s.streamId = 0xE0;
    s.counter = kCounterVideo;
    s.leakTicks = LeakTicks(m_maxByteRate);
    // The video decoder buffer is modelled as one second's worth of bytes at the level's maximum
    // rate.
    s.bufferSize = m_maxByteRate;
    return true;
}

bool CMpeg2tsBasicMuxer::SetAudio(IMediaContentInfo* info, uint32_t flags)
{
    const bool adts = (flags & kFlagAudioAdts) != 0;
    const uint32_t count = info->GetStreamsNumber();
    for (uint32_t i = 0; i < count; ++i)
    {
        if (info->GetStreamType(i) != MEDIA_TYPE_AUDIO)
            continue;
        SContentAudioStream* a = info->GetAudioStream(i);
        if (a == nullptr || !IsTsAudioStreamSupported(a))
            continue;
        // The top five bits of the first configuration byte are the object type.
        // IsTsAudioStreamSupported already guarantees 2 to 32 bytes, so this byte is readable and
        // the memcpy below fits m_audioConfig.
        const uint32_t objectType = a->extradata[0] >> 3;
        // Object types 1 to 4 are accepted for ADTS, but only 1 and 2 otherwise. Streams outside
        // that range are skipped, and the search moves on to the next one.
        if (objectType < 1 || objectType > (adts ? 4u : 2u))
            continue;
        SStreamState& s = m_streams[1];
        CBitStreamFormatConverter* converter = nullptr;
        if (adts)
            converter = TrackedConstruct<CAacAdts>(TAVO_HERE);
        else
            converter = TrackedConstruct<CAacLoasLatm>(TAVO_HERE);
        if (converter == nullptr || !converter->Init(a->extradata, a->extradataSize))
        {
            TrackedDestroy(converter, TAVO_HERE);
            return false;
        }
        memcpy(m_audioConfig, a->extradata, a->extradataSize);
        m_audioConfigSize = a->extradataSize;
        s.converter = converter;
        s.index = static_cast<int32_t>(i);
        s.audio = true;
        s.pesHeaderSize = 14;
        s.pid = kAudioPid;
        s.streamId = 0xC0;
        s.counter = kCounterAudio;
        s.leakTicks = LeakTicks(kAudioDrainRate);
        s.bufferSize = kAudioBufferSize;
        return true;
    }
    // Having no usable audio stream is not an error here. Initialize fails only when neither
    // stream is carried.
    return true;
}

bool CMpeg2tsBasicMuxer::Initialize(IMediaContentInfo* info, uint32_t flags)
{
    // Initialize runs only once: any stream already carried makes a second call fail before
    // anything changes.
    if (info == nullptr || HasVideo() || HasAudio())
        return false;
    m_flags = flags;
    if (!SetVideo(info) || !SetAudio(info, flags) || (!HasVideo() && !HasAudio()))
    {
        // On failure, the converters of both streams are freed and the indexes reset, so HasVideo
        // and HasAudio report false again.
        for (SStreamState& s : m_streams)
        {
            TrackedDestroy(s.converter, TAVO_HERE);
            s.converter = nullptr;
            s.index = -1;
        }
        return false;
    }
    if (!HasVideo())
    {
        // Without video there is no level row. The packet clock runs at the audio drain rate, with
        // one step equal to the whole rate.
        m_tsByteRate = kAudioDrainRate;
        m_granularity = kAudioDrainRate;
        m_startDelayMs = 20;
    }
    // The slot length uses whole steps, ticks per step times steps per second. For audio only, j =
    // 108 and k = 1, which gives 188 × 108 = 20,304 ticks per packet and m_t11 = 1,188.
    const uint64_t j = 27000000u / m_granularity;
    const uint64_t k = m_tsByteRate / m_granularity;
    m_ticksPerPacket = static_cast<uint32_t>(kPacketSize * j / k);
    m_t11 = static_cast<uint32_t>((11 * j + k - 1) / k);
    m_clock = m_t11;
    m_lastPcr = m_t11;
    m_packetsSincePcr = 0;
    ResetBufferModels();
    return true;
}

void CMpeg2tsBasicMuxer::ResetBufferModels()
{
    for (SStreamState& s : m_streams)
    {
        s.bufferRoom = s.bufferSize;
        s.lastLeak = m_clock;
        s.due = 0;
    }
}

void CMpeg2tsBasicMuxer::Leak(SStreamState& s)
{
    if (m_clock <= s.lastLeak)
        return;
    // Counts only whole leak periods, and only when the clock is past lastLeak. For example,
    // 120,000 ticks at 55,296 per leak gives 2 leaks, adding 1,024 bytes of room.
    const int64_t leaks = (m_clock - s.lastLeak) / s.leakTicks;
    const uint64_t room = s.bufferRoom + uint64_t(leaks) * kLeakUnit;
    if (room >= s.bufferSize)
    {
        // When the buffer is full, the leftover time is dropped, because a full buffer cannot
        // drain into more room.
        s.bufferRoom = s.bufferSize;
        s.lastLeak = m_clock;
    }
    else
    {
        s.bufferRoom = static_cast<uint32_t>(room);
        // Otherwise lastLeak moves by whole periods only, so the partial period still counts
        // toward the next leak.
        s.lastLeak += leaks * s.leakTicks;
    }
}

uint8_t* CMpeg2tsBasicMuxer::BeginPacket(uint16_t pid, bool unitStart, uint8_t adaptationControl, uint8_t counter)
{
    // The caller must already have checked that 188 bytes fit at the current position; this writes
    // without checking.
    uint8_t* p = m_out + m_outPosition;
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((unitStart ? 0x40 : 0) | (pid >> 8));
    p[2] = static_cast<uint8_t>(pid);
    uint8_t cc = 0;
    // Only packets with a payload (bit 0x10) advance the 4-bit continuity counter, which wraps
    // from 15 to 0. Since counters start at 0, a stream's first payload packet carries 1.
    if (adaptationControl & 0x10)
    {
        m_counters[counter] = static_cast<uint8_t>((m_counters[counter] + 1) & 0x0F);
        cc = m_counters[counter];
    }
    p[3] = static_cast<uint8_t>(adaptationControl | cc);
    return p;
}

bool CMpeg2tsBasicMuxer::EndPacket()
{
    m_outPosition += kPacketSize;
    // Every packet, whatever its kind, takes exactly one slot of the clock.
    m_clock += m_ticksPerPacket;
    ++m_packetsSincePcr;
    return PacketWritten();
}

bool CMpeg2tsBasicMuxer::WritePcrPacket(int64_t time)
{
    // The clock never moves backward: a PCR asked for earlier than the current slot goes at that
    // slot. A later time makes the clock jump forward.
    if (time < m_clock)
        time = m_clock;
    m_clock = time;
    uint8_t* p = BeginPacket(kPcrPid, false, 0x20, 0);
    // The adaptation field fills the whole packet: one flags byte (PCR flag 0x10), six PCR bytes
    // and 0xFF filler. Because the packet has no payload, BeginPacket leaves counter 0 untouched.
    p[4] = 183;
    p[5] = 0x10;
    WritePcrField(p + 6, static_cast<uint64_t>(time));
    memset(p + 12, 0xFF, kPacketSize - 12);
    m_lastPcr = time;
    // The new PCR packet is counted as the first packet after itself once EndPacket increments
    // this to 1.
    m_packetsSincePcr = 0;
    return EndPacket();
}

bool CMpeg2tsBasicMuxer::WriteNullPacket()
{
    uint8_t* p = BeginPacket(kNullPid, false, 0x10, 0);
    p[3] = 0x10;  // no counter of its own
    memset(p + 4, 0xFF, kPayloadSize);
    return EndPacket();
}

bool CMpeg2tsBasicMuxer::WritePat(bool withPcr)
{
    static const uint8_t kSection[] = {0x00, 0xB0, 0x0D, 0x00, 0x00, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE0, 0x10};
    uint8_t* p = BeginPacket(kPatPid, true, withPcr ? 0x30 : 0x10, kCounterPat);
    uint32_t at = 4;
    if (withPcr)
    {
        // The adaptation field holds a flags byte and six PCR bytes, so the section starts at byte
        // 12 instead of 4.
        p[4] = 7;
        p[5] = 0x10;
        WritePcrField(p + 6, static_cast<uint64_t>(m_clock));
        at = 12;
    }
    p[at++] = 0x00;  // pointer_field
    memcpy(p + at, kSection, sizeof(kSection));
    // The CRC covers the section from its first byte up to the end of the fixed bytes, and it is
    // written big-endian after them.
    const uint32_t crc = Crc32(p + at, sizeof(kSection));
    at += sizeof(kSection);
    p[at++] = static_cast<uint8_t>(crc >> 24);
    p[at++] = static_cast<uint8_t>(crc >> 16);
    p[at++] = static_cast<uint8_t>(crc >> 8);
    p[at++] = static_cast<uint8_t>(crc);
    memset(p + at, 0xFF, kPacketSize - at);
    if (withPcr)
    {
        // A PAT carrying a PCR resets the same PCR bookkeeping that WritePcrPacket does.
        m_lastPcr = m_clock;
        m_packetsSincePcr = 0;
    }
    return EndPacket();
}

uint32_t CMpeg2tsBasicMuxer::WritePmtSection(uint8_t* out) const
{
    uint32_t n = 0;
    out[n++] = 0x02;
    // Reserves the two length bytes. They are filled only after the variable entries are known,
    // because the length depends on them.
    n += 2;  // section_length, below
    const uint8_t fixed[] = {0x00, 0x01, 0xC1, 0x00, 0x00, 0xE0, 0x11, 0xF0, 0x00};
    memcpy(out + n, fixed, sizeof(fixed));
    n += sizeof(fixed);
    if (HasVideo())
    {
        const uint8_t entry[] = {0x1B, 0xE0, 0x12, 0xF0, 0x0A, 0x28, 0x04, m_profile, m_constraints,
                                 m_level, 0x3F, 0x2A, 0x02, 0x7E, 0x1F};
        memcpy(out + n, entry, sizeof(entry));
        n += sizeof(entry);
    }
    if (HasAudio())
    {
        const uint32_t asc = m_audioConfigSize;
        out[n++] = (m_flags & kFlagAudioAdts) ? 0x0F : 0x11;
        out[n++] = 0xE0;
        out[n++] = 0x13;
        // The info length covers every byte from the 0x1C descriptor through the configuration: 3
        // + 4 + asc. A 2-byte configuration therefore gives 9.
        out[n++] = static_cast<uint8_t>(0xF0 | (((asc + 7) >> 8) & 0x03));
        out[n++] = static_cast<uint8_t>(asc + 7);
        out[n++] = 0x1C;
        out[n++] = 0x01;
        out[n++] = 0xFF;
        out[n++] = 0x2E;
        // This descriptor length counts the 0xF0 byte, the size byte and the configuration itself.
        out[n++] = static_cast<uint8_t>(asc + 2);
        out[n++] = 0xF0;
        out[n++] = static_cast<uint8_t>(asc);
        memcpy(out + n, m_audioConfig, asc);
        n += asc;
    }
    // section_length counts the bytes after the length field plus the 4 CRC bytes. For example, a
    // program with only video gives 27 − 3 + 4 = 28.
    const uint32_t sectionLength = n - 3 + 4;
    out[1] = static_cast<uint8_t>(0xB0 | (sectionLength >> 8));
    out[2] = static_cast<uint8_t>(sectionLength);
    // The CRC starts at table_id and includes the length just written, so the length must be
    // filled in first.
    const uint32_t crc = Crc32(out, n);
    out[n++] = static_cast<uint8_t>(crc >> 24);
    out[n++] = static_cast<uint8_t>(crc >> 16);
    out[n++] = static_cast<uint8_t>(crc >> 8);
    out[n++] = static_cast<uint8_t>(crc);
    return n;
}

bool CMpeg2tsBasicMuxer::WritePmt()
{
    uint8_t* p = BeginPacket(kPmtPid, true, 0x10, kCounterPmt);
    p[4] = 0x00;  // pointer_field
    // The pointer_field sits at byte 4 and the section at byte 5. With both streams and a 32-byte
    // configuration, the section ends at byte 5 + 80 = 85, well inside the packet.
    const uint32_t at = 5 + WritePmtSection(p + 5);
    memset(p + at, 0xFF, kPacketSize - at);
    return EndPacket();
}

bool CMpeg2tsBasicMuxer::Start(int64_t timeMs, bool writeTables)
{
    if (!HasVideo() && !HasAudio())
        return false;
    // Media time zero maps to m_t11. For example, timeMs 2000 puts the clock at m_t11 +
    // 54,000,000.
    m_clock = m_t11 + timeMs * int64_t(kTicksPerMs);
    m_lastPcr = m_clock;
    m_packetsSincePcr = 0;
    ResetBufferModels();
    if (!writeTables)
        return true;
    // Only the first table packet is checked for room here. The rest depend on each EndPacket
    // result, and && stops at the first failure.
    if (m_out == nullptr || m_outCapacity - m_outPosition < kPacketSize)
        return false;
    return WritePat(true) && WritePmt() && WritePcrPacket(m_clock);
}

bool CMpeg2tsBasicMuxer::Flush()
{
    // A count of 1 means only the last PCR packet itself has been sent, so no closing PCR is
    // needed.
    if (m_packetsSincePcr > 1)
    {
        if (m_out == nullptr || m_outCapacity - m_outPosition < kPacketSize)
            return false;
        return WritePcrPacket(m_clock);
    }
    return true;
}

bool CMpeg2tsBasicMuxer::WriteFramePacket(SStreamState& s, int64_t ptsMs, int64_t dtsMs, uint32_t frameSize,
                                          uint32_t& sent)
{
    const bool first = sent == 0 && s.converter != nullptr;
    const uint32_t headerBytes = first ? s.pesHeaderSize : 0;
    // Each packet takes as much of the frame as fits, and any shortfall becomes stuffing. In a
    // later packet with 100 bytes left, room is 184, so 84 bytes of adaptation field pad the
    // packet to 188.
    const uint32_t left = frameSize - sent;
    const uint32_t room = kPayloadSize - headerBytes;
    const uint32_t take = left < room ? left : room;
    const uint32_t stuffing = room - take;
    uint8_t* p = BeginPacket(s.pid, sent == 0, stuffing ? 0x30 : 0x10, s.counter);
    uint32_t at = kHeaderSize;
    if (stuffing)
    {
        // The stuffing goes ahead of the PES header, because the adaptation field always precedes
        // the payload.
        WriteStuffing(p + at, stuffing);
        at += stuffing;
    }
    if (sent == 0)
    {
        // Converts milliseconds plus the start delay to 27 MHz ticks and then to 90 kHz. For
        // example, ptsMs 40 with a 500 ms delay gives 540 × 27,000 / 300 = 48,600.
        const int64_t pts = (ptsMs + m_startDelayMs) * int64_t(kTicksPerMs) / 300;
        const int64_t dts = (dtsMs + m_startDelayMs) * int64_t(kTicksPerMs) / 300;
        uint8_t* h = p + at;
        h[0] = 0x00;
        h[1] = 0x00;
        h[2] = 0x01;
        h[3] = s.streamId;
        // An audio PES length counts the 3 flag and header-length bytes, the 5 PTS bytes and the
        // frame. Video gives 0, which leaves the length unbounded.
        const uint32_t pesLength = s.audio ? frameSize + 8 : 0;
        h[4] = static_cast<uint8_t>(pesLength >> 8);
        h[5] = static_cast<uint8_t>(pesLength);
        h[6] = 0x85;
        if (s.audio)
        {
            h[7] = 0x80;
            h[8] = 5;
            WriteTimestamp(h + 9, 2, static_cast<uint64_t>(pts));
        }
        else
        {
            h[7] = 0xC0;
            // The header data length is 10 for video (PTS and DTS) and 5 for audio (PTS only).
            // This matches pesHeaderSize minus the 9 fixed bytes.
            h[8] = 10;
            WriteTimestamp(h + 9, 3, static_cast<uint64_t>(pts));
            WriteTimestamp(h + 14, 1, static_cast<uint64_t>(dts));
        }
        at += headerBytes;
    }
    // A converter that returns fewer than take bytes fails the frame after its earlier packets are
    // already written.
    if (s.converter->Read(p + at, take) != take)
        return false;
    sent += take;
    return EndPacket();
}

bool CMpeg2tsBasicMuxer::WriteFrame(SStreamState& s, int64_t ptsMs, int64_t dtsMs, uint32_t frameSize)
{
    // If three more packets would pass the byte limit between PCRs, a PCR goes first.
    if (uint64_t(m_packetsSincePcr) * kPacketSize + 3 * kPacketSize > kMaxBytesBetweenPcrs &&
        !WritePcrPacket(m_clock))
        return false;
    const int64_t time = s.audio ? ptsMs : dtsMs;
    // A frame may arrive up to one second ahead of its decode time (its PTS for audio). For
    // example, dtsMs 1500 gives earliest = 500 × 27,000 = 13,500,000 ticks. due never moves
    // backward.
    const int64_t earliest = time < 1000 ? 0 : (time - 1000) * int64_t(kTicksPerMs);
    if (earliest > s.due)
        s.due = earliest;
    const uint32_t firstRoom = kPayloadSize - s.pesHeaderSize;
    // Counts the packets the frame needs. For example, a 400-byte video frame takes 165 bytes in
    // the first packet, then 235 bytes over ceil(235 / 184) = 2 more, for 3 in all.
    uint32_t packets = frameSize <= firstRoom ? 1 : 1 + (frameSize - firstRoom + kPayloadSize - 1) / kPayloadSize;
    uint32_t sent = 0;
    while (packets > 0)
    {
        // Like the clock, target is offset by m_t11.
        const int64_t target = s.due + m_t11;
        // Bridge idle time with PCR packets at most 100 ms apart.
        while (target >= m_lastPcr + kMaxPcrGapTicks)
        {
            int64_t at = m_clock;
            // When nothing but the last PCR packet has followed it, the bridging PCR goes a full
            // 100 ms later instead of in the next slot. Each PCR advances m_lastPcr, so the loop
            // ends.
            if (m_packetsSincePcr <= 1 && m_lastPcr + kMaxPcrGapTicks > at)
                at = m_lastPcr + kMaxPcrGapTicks;
            if (!WritePcrPacket(at))
                return false;
        }
        if (target > m_clock)
        {
            // Counts the slots to the target, rounded up.
            const int64_t slots = (target - m_clock + m_ticksPerPacket - 1) / m_ticksPerPacket;
            if (slots <= 2)
            {
                // The slots before the frame's are filled with null packets,
                // but a slot after which the next PCR would come more than
                // 100 ms after the last carries that PCR instead: at a low
                // level's packet rate the frame's slot can lie past the PCR's
                // deadline while its due time does not.
                for (int64_t i = 0; i < slots; ++i)
                {
                    const bool pcrDue = m_clock + m_ticksPerPacket > m_lastPcr + kMaxPcrGapTicks;
                    if (!(pcrDue ? WritePcrPacket(m_clock) : WriteNullPacket()))
                        return false;
                }
            }
            else
            {
                // For gaps longer than two slots, any packets sent since the last PCR are closed
                // by a PCR at the current slot. A second PCR then moves the clock to Ticks(177)
                // before the due time, or keeps it in place if that lies in the past.
                if (m_packetsSincePcr > 1 && !WritePcrPacket(m_clock))
                    return false;
                if (!WritePcrPacket(target - m_t11 - Ticks(177)))
                    return false;
            }
        }
        // One burst: limited by the packets left, the next PCR, the PCR
        // spacing in packets and the stream's decoder buffer.
        int64_t burst = packets;
        // Counts the whole slots left before the next PCR must go out, 100 ms after the last one.
        const int64_t toPcr = (m_lastPcr + kMaxPcrGapTicks - m_clock) / m_ticksPerPacket;
        if (toPcr < burst)
            burst = toPcr;
        const int64_t byCount = int64_t(kMaxPacketsBetweenPcrs) - m_packetsSincePcr;
        if (byCount < burst)
            burst = byCount;
        Leak(s);
        // Each packet sent counts its full 188 bytes against the modelled decoder buffer.
        const int64_t byBuffer = s.bufferRoom / kPacketSize;
        if (byBuffer < burst)
            burst = byBuffer;
        if (burst <= 0)
        {
            if (byBuffer <= 0)
            {
                // Wait until the buffer has drained a leak unit.
                s.due = s.lastLeak + s.leakTicks - m_t11;
                if (s.due + m_t11 <= m_clock)
                    s.due = m_clock - m_t11 + 1;
                continue;
            }
            // Otherwise the burst was blocked by the PCR deadline or the packet count, and a PCR
            // clears both.
            if (!WritePcrPacket(m_clock))
                return false;
            continue;
        }
        for (int64_t i = 0; i < burst; ++i)
        {
            s.bufferRoom -= kPacketSize;
            if (!WriteFramePacket(s, ptsMs, dtsMs, frameSize, sent))
                return false;
            --packets;
        }
    }
    // Lets the stream's next frame start close to where this one ended. When m_t11 equals
    // Ticks(11), as with audio only, the next target is one tick before the clock, so no filler is
    // needed.
    s.due = m_clock - Ticks(11) - 1;
    return true;
}

CMpeg2tsBasicMuxer::SStreamState& CMpeg2tsBasicMuxer::StreamOf(uint32_t trackIndex)
{
    // Any track that is not the video's maps to the audio state. Callers then check its index, so
    // an unknown track with no audio carried is refused.
    return (HasVideo() && trackIndex == static_cast<uint32_t>(m_streams[0].index)) ? m_streams[0] : m_streams[1];
}

uint32_t CMpeg2tsBasicMuxer::ConverterFlags(const SStreamState& s, bool key)
{
    // Key frames carry the parameter sets in-band, as TS decoders need them.
    return (!s.audio && key) ? CAVCCanonicalToAnnexBBitstreamFormatConverter::kFlagParameterSets : 0;
}

bool CMpeg2tsBasicMuxer::PushChunk(const SMediaChunk& chunk)
{
    SStreamState& s = StreamOf(chunk.m_trackIndex);
    // Nothing is written unless at least one packet still fits. WriteFrame relies on PacketWritten
    // for every later packet.
    if (s.index < 0 || s.converter == nullptr)
        return false;
    if (m_out == nullptr || m_outCapacity - m_outPosition < kPacketSize)
        return false;
    const bool key = (chunk.m_flags & SMediaChunk::kFlagKeyFrame) != 0;
    if (!s.converter->SetFrame(ConverterFlags(s, key), chunk.m_buffer.m_cursor, chunk.m_buffer.m_size))
        return false;
    // The frame size is the converter's output size, not the chunk's, because conversion can add
    // start codes and parameter sets.
    return WriteFrame(s, chunk.m_timestampMs, chunk.m_decodeTimeMs, s.converter->GetOutputSize());
}

bool CMpeg2tsBasicMuxer::CreateStreamPayloads(CFramesBuffer* framesBuffer)
{
    if (framesBuffer == nullptr || m_framesBuffer != nullptr)
        return false;
    // A reader is made only for streams that are carried. If an allocation fails, false is
    // returned and no reference on the buffer is taken.
    for (int i = 0; i < 2; ++i)
    {
        if (m_streams[i].index < 0)
            continue;
        m_payloads[i] = TrackedConstruct<CFramesBuffer::CFramesBufferSourcePayload>(TAVO_HERE);
        if (m_payloads[i] == nullptr)
            return false;
    }
    framesBuffer->AddRef();
    m_framesBuffer = framesBuffer;
    return true;
}

bool CMpeg2tsBasicMuxer::PushFrame(SFrameHeader* frame, uint32_t* videoFrames, uint32_t* audioFrames)
{
    if (frame == nullptr || m_framesBuffer == nullptr)
        return false;
    SStreamState& s = StreamOf(frame->streamValue);
    // Picks the reader that belongs to the same stream state as the one found for the track.
    CFramesBuffer::CFramesBufferSourcePayload* payload = m_payloads[&s == &m_streams[0] ? 0 : 1];
    if (s.index < 0 || s.converter == nullptr || payload == nullptr)
        return false;
    if (m_out == nullptr || m_outCapacity - m_outPosition < kPacketSize)
        return false;
    // The converter reads the frame piece by piece from the buffer's blocks.
    FrameCursorInit(*payload, frame);
    const bool key = (frame->furtherValue & kFrameKey) != 0;
    if (!s.converter->SetFramePayload(ConverterFlags(s, key), payload))
        return false;
    if (!WriteFrame(s, static_cast<int64_t>(frame->secondTime), static_cast<int64_t>(frame->firstTime),
                    s.converter->GetOutputSize()))
        return false;
    // The frame goes back to the buffer only after every packet is written. On any earlier
    // failure, it stays in the buffer.
    m_framesBuffer->ReleaseFrame(frame);
    uint32_t* counter = s.audio ? audioFrames : videoFrames;
    if (counter != nullptr)
        ++*counter;
    return true;
}
