/*
 * Rebuilds media chunks from an RTP session received as interleaved '$' frames. H.264 and H.265
 * units and fragments become frames of 4-byte length-prefixed units, RTP/JPEG packets become
 * pictures, and AAC packets are split into one item per access unit. Input buffers the bytes and
 * cuts out one frame per call. ProcessPacket sorts each packet into three queues (waiting video
 * packets, finished video frames, audio items), with a pending H.264 picture and the H.265 part
 * slots in between. Emit hands out the earliest item once sender reports have timed every track.
 * SetAllocator must come before any chunk can be made, and new decoder configurations travel as
 * numbered descriptions in a change list until their key frame leaves.
 */
#include "Library/RTP/CRTPSource.h"

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/BitstreamUtils/BitstreamUtils.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"
#include "Library/MediaContentInfo/CStreamInfo.h"
#include "Library/MediaContentInfo/ChunkStreamInfo.h"
#include "Library/RTP/RtpJpegFrame.h"
#include "Library/RTP/RtpLog.h"
#include "Library/RTP/RtpPayloadWriters.h"
#include "Library/MediaContentInfo/VideoConfigChange.h"
#include "Library/RTSP/Sdp.h"

#include <cstring>

namespace {

// Every queued or built item keeps this header in front of its payload; built frames reuse it,
// with byte 0 replaced by a key mark and, for a new configuration, bytes 8 to 11 replaced by the
// change number.
const uint32_t kRtpHeader = 12;
const uint32_t kJpegHeaders = 20;  // RTP header and the 8-byte JPEG header
// Each unit split out of one AAC packet moves the time stamp on by this many audio clock ticks:
// with three units at time stamp T they get T, T+1024 and T+2048.
const uint32_t kAacSamplesPerUnit = 1024;

// Big-endian reads with no bounds check: callers make sure the bytes exist.
uint32_t Be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t Be32(const uint8_t* p) { return Be16(p) << 16 | Be16(p + 2); }

// Writes big-endian, as used for the unit length prefixes and for the change number put where the
// SSRC stood.
void Put32(uint8_t* out, uint32_t value)
{
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

// A zero size still allocates one byte so that the block is not null, while the buffer keeps the
// requested size. Failure is returned without a log.
bool NewArray(CBuffer& out, uint32_t size)
{
    uint8_t* data = static_cast<uint8_t*>(TrackedNewArrayNothrow(size != 0 ? size : 1, TAVO_HERE));
    if (data == nullptr)
        return false;
    out.InitArray(data, size);
    return true;
}

// Reads bytes 4 to 7 of the RTP header at the cursor, so the item must hold at least 8 bytes.
uint32_t TimeStampOf(const CBuffer& item) { return Be32(item.m_cursor + 4); }

// Index of the first stream of a media type, or 0.
uint32_t FirstTrack(IMediaContentInfo* info, uint32_t mediaType)
{
    // A null description, or one without that media type, gives index 0, so both track indices can
    // end up 0.
    const uint32_t count = info != nullptr ? info->GetStreamsNumber() : 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        if (info->GetStreamType(i) == mediaType)
            return i;
    }
    return 0;
}

// One NAL unit (or fragment) of a queued H.264 / H.265 packet.
struct Unit
{
    bool fragment;
    bool start;  // a fragment with the start bit: the first of its unit
    // The unit's own type. For a fragment it is the inner type taken from the fragment header, so
    // a fragmented slice or parameter set is classified like a whole one.
    uint32_t type;
    uint32_t dataOffset;  // where the unit's bytes begin (fragments: behind their headers)
};

// Reads the NAL header behind the 12-byte RTP header. An H.265 first byte of 0x62 is a type 49
// fragmentation unit, whose data follows the 2-byte payload header and 1-byte fragment header at
// 15. For H.264, any type whose bits 0x1C are all set (28 to 31) counts as a fragment, with data
// after the indicator and header at 14. Callers must have checked that the packet is long enough.
Unit ClassifyUnit(const CBuffer& packet, bool h265)
{
    const uint8_t* p = packet.m_cursor;
    Unit unit;
    if (h265)
    {
        unit.fragment = p[12] == 0x62;
        unit.start = unit.fragment && (p[14] & 0x80) != 0;
        unit.type = unit.fragment ? (p[14] & 0x3F) : (p[12] >> 1) & 0x3F;
        unit.dataOffset = unit.fragment ? 15 : 12;
    }
    else
    {
        unit.fragment = (p[12] & 0x1C) == 0x1C;
        unit.start = unit.fragment && (p[13] & 0x80) != 0;
        unit.type = unit.fragment ? (p[13] & 0x1F) : (p[12] & 0x1F);
        unit.dataOffset = unit.fragment ? 14 : 12;
    }
    return unit;
}

// Under the H.264 and H.265 unit type tables: 7 and 8 are the H.264 SPS and PPS; 32, 33 and 34 are
// the H.265 VPS, SPS and PPS.
bool IsParameterSet(uint32_t type, bool h265)
{
    return h265 ? (type == 32 || type == 33 || type == 34) : (type == 7 || type == 8);
}

// A rebuilt frame's first byte: 0xFF a key frame, kNewConfigMark the key
// frame of a new configuration, whose units begin with its parameter sets.
const uint8_t kKeyMark = 0xFF;
const uint8_t kNewConfigMark = 0xFE;

bool IsKeyMark(uint8_t mark) { return mark == kKeyMark || mark == kNewConfigMark; }

// Why sets that arrived make no decoder configuration record.
const char* NoConfigurationReason(bool h265, const SVideoConfigSets& sets)
{
    // The checks run in order, and the last message is what remains when none of the others hits.
    // For example, H.264 sets with an SPS of 3 bytes and a PPS give "an SPS under 4 bytes". Only
    // the first SPS found has its size checked.
    if (h265 && VideoConfigCount(sets, VIDEO_SET_VPS) == 0)
        return "no VPS";
    if (VideoConfigCount(sets, VIDEO_SET_SPS) == 0)
        return "no SPS";
    if (VideoConfigCount(sets, VIDEO_SET_PPS) == 0)
        return "no PPS";
    for (uint32_t i = 0; i < sets.count && !h265; ++i)
    {
        if (sets.sets[i].kind == VIDEO_SET_SPS)
        {
            if (sets.sets[i].size < 4)
                return "an SPS under 4 bytes";
            break;
        }
    }
    return "a record over 10000 bytes, or no memory";
}

}

// The track indices are fixed here from the description given. An audio rate of 0 becomes 1, so
// TicksToMs never divides by zero. The origins start at -1 until StartTiming sets them.
CRTPSource::CRTPSource(IMediaContentInfo* info, uint32_t videoCodec, uint32_t audioCodec, uint32_t audioRate,
                       uint32_t decoderConfigPresent)
    : m_hasAudio(audioCodec != 0),
      m_audioIsAac(audioCodec == AUDIO_CODEC_AAC),
      m_inputBlock(nullptr),
      m_inputCapacity(0),
      m_inputStart(0),
      m_inputHeld(0),
      m_videoOrigin(-1),
      m_audioOrigin(-1),
      m_videoClock{0, 0},
      m_audioClock{0, 0},
      m_videoSsrc(0),
      m_audioSsrc(0),
      m_videoTimingKnown(false),
      m_audioTimingKnown(false),
      m_configPresent(decoderConfigPresent != 0),
      m_previousTimeStamp(0),
      m_partsThisTimeStamp(1),
      m_mostParts(1),
      m_framesBuilt(0),
      m_lastEmitted(-1),
      m_reports(),
      m_reportCount(0),
      m_videoSsrcGuessed(false),
      m_audioSsrcGuessed(false),
      m_h264(videoCodec == VIDEO_CODEC_H264),
      m_h265(videoCodec == VIDEO_CODEC_H265),
      m_jpeg(videoCodec == VIDEO_CODEC_JPEG),
      m_jpegSizeSet(false),
      m_videoPackets(kQueueCapacity, 0),
      m_videoFrames(kQueueCapacity, 0),
      m_audioPackets(kQueueCapacity, 0),
      m_info(info),
      m_allocator(nullptr),
      m_audioClockRate(audioRate != 0 ? audioRate : 1),
      m_videoTrack(FirstTrack(info, MEDIA_TYPE_VIDEO)),
      m_audioTrack(FirstTrack(info, MEDIA_TYPE_AUDIO)),
      m_unreadableReported(false),
      m_changes(nullptr),
      m_lastChange(nullptr),
      m_changeNumber(0)
{
    // The description is held until the destructor, or until MakeChunk swaps in a changed one.
    if (m_info != nullptr)
        m_info->AddRef();
    // A JPEG stream needs no decoder configuration.
    if (m_jpeg)
        m_configPresent = true;
}

// Frees everything still held: the three queues, the input block, the H.265 part slots, the
// pending H.264 picture, the change list and the two references.
CRTPSource::~CRTPSource()
{
    CListDeleteAll(m_videoPackets);
    CListDeleteAll(m_videoFrames);
    CListDeleteAll(m_audioPackets);
    TrackedDeleteArray(m_inputBlock, TAVO_HERE);
    for (CBuffer& part : m_parts)
        part.Release();
    m_pendingFrame.Release();
    // RemoveChange(nullptr) unlinks the head and hands back its description reference, which is
    // released here.
    while (m_changes != nullptr)
        RemoveChange(nullptr)->Release();
    if (m_allocator != nullptr)
        m_allocator->Release();
    if (m_info != nullptr)
        m_info->Release();
}

// Only the first non-null allocator is kept, and later calls change nothing. Its reference lasts
// until the destructor.
void CRTPSource::SetAllocator(CBasicAllocator* allocator)
{
    if (m_allocator != nullptr || allocator == nullptr)
        return;
    allocator->AddRef();
    m_allocator = allocator;
}

// Keeps the unread bytes as one run in m_inputBlock, starting at m_inputStart and m_inputHeld
// long. Input that would pass kInputLimit throws away the bytes held, even part of a packet, and
// keeps the new ones. If the new bytes alone reach the limit, everything is freed and kFailed is
// returned.
bool CRTPSource::Append(const CBuffer& bytes, CResult& result)
{
    const uint32_t n = bytes.m_cursor != nullptr ? bytes.m_size : 0;
    if (n == 0)
        return true;
    if (static_cast<uint64_t>(m_inputHeld) + n > kInputLimit)
    {
        if (n >= kInputLimit)
        {
            RTP_LOG_ERROR("RTP input of %u bytes refused", n);
            TrackedDeleteArray(m_inputBlock, TAVO_HERE);
            m_inputBlock = nullptr;
            m_inputCapacity = m_inputStart = m_inputHeld = 0;
            result.InitCode(EResult::kFailed);
            return false;
        }
        RTP_LOG_ERROR("RTP input over %u bytes: %u held bytes dropped", kInputLimit, m_inputHeld);
        m_inputHeld = 0;
    }
    // With nothing held, writing starts again at the block's front, so input that is used up on
    // each call never needs a new block.
    if (m_inputHeld == 0)
        m_inputStart = 0;
    // When the new bytes do not fit behind the held run, a block of max(held + n, kInputBlock) is
    // made and the held bytes are moved to its front. If that allocation fails, the old block and
    // its bytes stay as they were.
    if (m_inputStart + m_inputHeld + n > m_inputCapacity)
    {
        const uint32_t need = m_inputHeld + n;
        const uint32_t capacity = need > kInputBlock ? need : kInputBlock;
        uint8_t* block = static_cast<uint8_t*>(TrackedNewArrayNothrow(capacity, TAVO_HERE));
        if (block == nullptr)
        {
            RTP_LOG_ERROR("no memory for %u bytes of RTP input", capacity);
            result.InitCode(EResult::kFailed);
            return false;
        }
        if (m_inputHeld != 0)
            memcpy(block, m_inputBlock + m_inputStart, m_inputHeld);
        TrackedDeleteArray(m_inputBlock, TAVO_HERE);
        m_inputBlock = block;
        m_inputCapacity = capacity;
        m_inputStart = 0;
    }
    memcpy(m_inputBlock + m_inputStart + m_inputHeld, bytes.m_cursor, n);
    m_inputHeld += n;
    return true;
}

// Handles at most one interleaved frame per call. With nothing held, the call only runs Emit,
// which is how a caller drains the queued output by calling with empty input.
CResult CRTPSource::Input(const CBuffer& bytes)
{
    CResult result;
    result.InitCode(EResult::kNothing);
    if (!Append(bytes, result))
        return result;
    if (m_inputHeld == 0)
        return ProcessPacket(nullptr, 0);

    for (;;)
    {
        const uint8_t* held = m_inputBlock + m_inputStart;
        // An interleaved frame starts with '$', then a channel byte and a 16-bit length. The
        // channel byte is not used: ParseHeader tells the packet types apart by their headers.
        // Bytes in front of the '$' are discarded.
        const uint8_t* dollar = static_cast<const uint8_t*>(memchr(held, '$', m_inputHeld));
        const uint32_t skip = dollar != nullptr ? static_cast<uint32_t>(dollar - held) : m_inputHeld;
        // Between the packets only requests of the peer come: a TEARDOWN
        // ends the stream as a BYE does.
        if (skip >= 8 && memmem(held, skip, "TEARDOWN", 8) != nullptr)
        {
            m_inputStart += skip;
            m_inputHeld -= skip;
            ReleaseHeldPictures();
            result = Emit();
            if (m_inputHeld != 0 && result.Code() != EResult::kFailed)
                result.m_code = 3;
            return result;
        }
        m_inputStart += skip;
        m_inputHeld -= skip;
        // With fewer than four bytes after the '$' the prefix is incomplete, so the '$' stays at
        // the front to be scanned again next time.
        if (m_inputHeld < 4)
            return result;
        held = m_inputBlock + m_inputStart;
        // For example, the prefix '$', 0x00, 0x01, 0x2C gives a length of 300, and the frame is
        // processed only once 304 bytes are held.
        const uint32_t length = Be16(held + 2);
        if (length == 0)
        {
            // An empty frame carries nothing: skip its prefix.
            m_inputStart += 4;
            m_inputHeld -= 4;
            continue;
        }
        // An incomplete frame stays held and the call returns kNothing.
        if (m_inputHeld < length + 4)
            return result;
        result = ProcessPacket(held + 4, length);
        m_inputStart += length + 4;
        m_inputHeld -= length + 4;
        // Code 3 tells the caller that bytes remain, so it should call again, possibly with empty
        // input.
        if (m_inputHeld != 0 && result.Code() != EResult::kFailed)
            result.m_code = 3;
        return result;
    }
}

// The first packet must be version 2 with a type from 200 to 204. The walk then steps through a
// compound packet by each length field, in 32-bit words minus one: a sender report whose length
// field is 6 takes 28 bytes, and a BYE (203) at offset 28 gives true. A length that runs past the
// end stops the walk.
bool CRTPSource::HasBye(const uint8_t* p, uint32_t n)
{
    // An RTCP packet (sender or receiver report, description, BYE, ...)
    // alone or compound: a BYE anywhere in it.
    if (n < 4 || (p[0] >> 6) != 2 || p[1] < 200 || p[1] > 204)
        return false;
    uint32_t at = 0;
    while (n - at >= 4 && (p[at] >> 6) == 2)
    {
        if (p[at + 1] == 203)
            return true;
        const uint32_t length = (Be16(p + at + 2) + 1) * 4;
        if (length > n - at)
            break;
        at += length;
    }
    return false;
}

// Accepts only packets whose first byte is 0x80 and that are longer than the header. A second byte
// of 200 is an RTCP sender report. Payload types 96 and 26 are video, 97 is audio, and anything
// else gives no flags, so it is passed over. Here continues means the packet waits in the queue
// for the rest of its frame, and endOfFrame means it completes one.
CRTPSource::Flags CRTPSource::ParseHeader(const uint8_t* p, uint32_t n)
{
    Flags flags = {false, false, false, false, false};
    if (n <= kRtpHeader || p[0] != 0x80)
        return flags;
    if (p[1] == 200)
    {
        flags.senderReport = true;
        return flags;
    }
    const uint32_t payloadType = p[1] & 0x7F;
    const bool marker = (p[1] & 0x80) != 0;
    if (payloadType == 96 || payloadType == 26)
    {
        // Fragments too short for their own headers are not looked at.
        if (m_jpeg && n < kJpegHeaders)
            return flags;
        if (m_h264 && (p[12] & 0x1C) == 0x1C && n < 14)
            return flags;
        if (m_h265 && (n < 14 || (p[12] == 0x62 && n < 15)))
            return flags;
        flags.video = true;
        const uint32_t ssrc = Be32(p + 8);
        // A track's source is named by its first packet, or renamed when the name so far was only
        // a guess from a report and this packet's SSRC differs. Either way, the clearing below
        // turns a matching guess into a name.
        if (m_videoSsrc == 0 || (m_videoSsrcGuessed && ssrc != m_videoSsrc))
            NameSource(true, ssrc);
        m_videoSsrcGuessed = false;
        if (m_jpeg)
        {
            // Bytes 13 to 15 are the 24-bit fragment offset of the RTP/JPEG header. A
            // single-packet picture (offset 0 with the marker) has neither flag and is built at
            // once, while a first packet without the marker is queued.
            const bool offset = (p[13] | p[14] | p[15]) != 0;
            flags.continues = offset || !marker;
            flags.endOfFrame = offset && marker;
        }
        else if (m_h265)
        {
            const bool fragment = p[12] == 0x62;
            const uint32_t type = fragment ? (p[14] & 0x3F) : (p[12] >> 1) & 0x3F;
            // Parameter sets and fragments wait for the slice they belong to. Any other single
            // unit is built into a frame of its own at once; the pending H.264 picture or the
            // H.265 part slots then put such frames together.
            flags.continues = fragment || IsParameterSet(type, true);
            flags.endOfFrame = marker;
        }
        else
        {
            const bool fragment = (p[12] & 0x1C) == 0x1C;
            const uint32_t type = fragment ? (p[13] & 0x1F) : (p[12] & 0x1F);
            flags.continues = fragment || IsParameterSet(type, false);
            flags.endOfFrame = marker;
        }
    }
    else if (payloadType == 97)
    {
        flags.audio = true;
        const uint32_t ssrc = Be32(p + 8);
        if (m_audioSsrc == 0 || (m_audioSsrcGuessed && ssrc != m_audioSsrc))
            NameSource(false, ssrc);
        m_audioSsrcGuessed = false;
    }
    return flags;
}

// Needs 20 bytes: the SSRC at 4 and the RTP time stamp at 16, behind the 64-bit NTP time at 8.
void CRTPSource::RecordSenderReport(const uint8_t* p, uint32_t n)
{
    if (n < 20)
        return;
    const uint32_t ssrc = Be32(p + 4);
    const uint32_t time = Be32(p + 16);
    // A source's later reports are not kept: its first one was sent beside
    // the other track's first, and the two origins must be of one instant.
    if (FindReport(ssrc) == nullptr)
        KeepReport(ssrc, time);
    if (ssrc == m_videoSsrc && !m_videoTimingKnown)
        StartTiming(true, time);
    else if (ssrc == m_audioSsrc && !m_audioTimingKnown)
        StartTiming(false, time);
    MatchTheOtherReport();
}

// A linear search through the m_reportCount entries kept.
const CRTPSource::SReport* CRTPSource::FindReport(uint32_t ssrc) const
{
    for (uint32_t i = 0; i < m_reportCount; ++i)
    {
        if (m_reports[i].ssrc == ssrc)
            return &m_reports[i];
    }
    return nullptr;
}

// When the table is full, the first entry from index 1 on whose source is not named is removed and
// the rest move down. Index 0 is never removed. If every later source is named, the new report is
// not kept.
void CRTPSource::KeepReport(uint32_t ssrc, uint32_t time)
{
    if (m_reportCount == kReportSources)
    {
        // A source is named by a track's own packets (a guess does not
        // count): its report stays.
        const auto named = [&](uint32_t source) {
            return (source == m_videoSsrc && !m_videoSsrcGuessed) || (source == m_audioSsrc && !m_audioSsrcGuessed);
        };
        uint32_t oldest = 1;
        while (oldest < m_reportCount && named(m_reports[oldest].ssrc))
            ++oldest;
        if (oldest == m_reportCount)
            return;
        for (uint32_t i = oldest; i + 1 < m_reportCount; ++i)
            m_reports[i] = m_reports[i + 1];
        --m_reportCount;
    }
    m_reports[m_reportCount++] = SReport{ssrc, time};
}

// With audio announced and no report yet for this source, the track waits for one. Without audio,
// video timing that has already started from the first packet stays as it is.
void CRTPSource::NameSource(bool video, uint32_t ssrc)
{
    (video ? m_videoSsrc : m_audioSsrc) = ssrc;
    bool& known = video ? m_videoTimingKnown : m_audioTimingKnown;
    if (const SReport* report = FindReport(ssrc))
        StartTiming(video, report->time);
    else if (m_hasAudio)
        known = false;  // a guess from another source's report: wait for the track's own
    MatchTheOtherReport();
}

// A sender leads a key frame with the reports of both its tracks, and the
// picture's packets come before the audio's next one: waiting for an audio
// packet to name the audio source would drop the whole picture. The guess
// lasts until the other track's first packet, which names its own source
// before anything of that track goes out, so that a report of a third
// source (a stray or forged one) never times a track.
void CRTPSource::MatchTheOtherReport()
{
    // Needs both tracks announced and at least two reports kept.
    if (!m_hasAudio || m_reportCount < 2)
        return;
    const bool videoKnown = m_videoSsrc != 0 && m_videoTimingKnown;
    const bool audioKnown = m_audioSsrc != 0 && m_audioTimingKnown;
    // A source already named by its own packets keeps its own report.
    if (videoKnown == audioKnown || (videoKnown ? m_audioSsrc : m_videoSsrc) != 0)
        return;
    const uint32_t known = videoKnown ? m_videoSsrc : m_audioSsrc;
    if (FindReport(known) == nullptr)
        return;
    // The first report from a source other than the timed one gives the guess. A zero SSRC is
    // never taken.
    for (uint32_t i = 0; i < m_reportCount; ++i)
    {
        if (m_reports[i].ssrc == known || m_reports[i].ssrc == 0)
            continue;
        (videoKnown ? m_audioSsrc : m_videoSsrc) = m_reports[i].ssrc;
        (videoKnown ? m_audioSsrcGuessed : m_videoSsrcGuessed) = true;
        StartTiming(!videoKnown, m_reports[i].time);
        return;
    }
}

// Video counts on the 90 kHz clock and audio on m_audioClockRate. The origin is the report's (or
// the first packet's) time in milliseconds, which PacketTime subtracts.
void CRTPSource::StartTiming(bool video, uint32_t timeStamp)
{
    (video ? m_videoClock : m_audioClock).Start(timeStamp);
    if (video)
    {
        m_videoOrigin = TicksToMs(timeStamp, 90000);
        m_videoTimingKnown = true;
    }
    else
    {
        m_audioOrigin = TicksToMs(timeStamp, m_audioClockRate);
        m_audioTimingKnown = true;
    }
}

// The result is rounded toward minus infinity. For example, -1 tick at 90000 gives seconds -1 and
// rest 89999, so -1000 + 999 = -1 ms, and 180045 ticks give 2000 ms.
int64_t CRTPSource::TicksToMs(int64_t ticks, uint32_t rate)
{
    // Whole seconds and the ticks left apart: ticks * 1000 would run over
    // long before the count does.
    int64_t seconds = ticks / rate;
    int64_t rest = ticks % rate;
    if (rest < 0)
    {
        seconds -= 1;
        rest += rate;
    }
    return seconds * 1000 + rest * 1000 / rate;
}

// On success the item belongs to the queue. A refused item is freed through DropFrame, so any
// change description it carries is removed too.
void CRTPSource::Push(CQueue& queue, const CBuffer& item, const char* what)
{
    if (CQueuePush(queue, item, 0, 0) == -1)
    {
        RTP_LOG_ERROR("RTP %s queue full: item of %u bytes dropped", what, item.m_size);
        CBuffer dropped = item;
        DropFrame(dropped);
    }
}

// Every item gets its own copy of the 12-byte header. Non-AAC packets, and AAC packets of 4
// payload bytes or fewer, are queued whole.
void CRTPSource::QueueAudio(const uint8_t* p, uint32_t n)
{
    const uint8_t* payload = p + kRtpHeader;
    const uint32_t size = n - kRtpHeader;
    if (!m_audioIsAac || size <= 4)
    {
        CBuffer item;
        if (!NewArray(item, n))
            return;
        memcpy(item.m_cursor, p, n);
        Push(m_audioPackets, item, "audio");
        return;
    }
    // AU header section: its length in bits, then 16 bits per unit (13-bit
    // size, 3-bit index).
    const uint32_t headerBits = Be16(payload);
    const uint32_t headerBytes = (headerBits + 7) / 8;
    // The header length must be a non-zero multiple of 16 bits. For example, a section starting
    // 0x00 0x20 is 32 bits: 4 header bytes for two units.
    if (headerBits == 0 || headerBits % 16 != 0 || 2 + headerBytes > size)
    {
        RTP_LOG_ERROR("AAC packet of %u bytes with a malformed AU header section: dropped", size);
        return;
    }
    const uint32_t units = headerBits / 16;
    const uint8_t* data = payload + 2 + headerBytes;
    const uint32_t dataSize = size - 2 - headerBytes;
    // With headers 0x0A00 and 0x0800, the units take 2560 >> 3 = 320 and 2048 >> 3 = 256 bytes. A
    // packet whose data is shorter than their 576 bytes is dropped whole. A single unit's declared
    // size is not checked.
    if (units > 1)
    {
        uint32_t total = 0;
        for (uint32_t i = 0; i < units; ++i)
            total += Be16(payload + 2 + 2 * i) >> 3;
        if (total > dataSize)
        {
            RTP_LOG_ERROR("AAC packet of %u bytes whose units need %u bytes: dropped", size, total);
            return;
        }
    }
    const uint32_t timeStamp = Be32(p + 4);
    uint32_t offset = 0;
    for (uint32_t i = 0; i < units; ++i)
    {
        // A single unit is the whole rest of the packet.
        const uint32_t unitSize = units == 1 ? dataSize : Be16(payload + 2 + 2 * i) >> 3;
        CBuffer item;
        // When an allocation fails, the units already pushed stay queued and the rest of the
        // packet is lost.
        if (!NewArray(item, kRtpHeader + unitSize))
            return;
        memcpy(item.m_cursor, p, kRtpHeader);
        Put32(item.m_cursor + 4, timeStamp + i * kAacSamplesPerUnit);
        memcpy(item.m_cursor + kRtpHeader, data + offset, unitSize);
        offset += unitSize;
        Push(m_audioPackets, item, "audio");
    }
}

// A call with n 0 only runs Emit. With audio announced, media packets are dropped until sender
// reports have timed both tracks, and sender reports stop mattering once both are timed. Without
// audio, audio packets are ignored and video timing starts from the first video packet, which
// therefore comes out at 0 ms.
CResult CRTPSource::ProcessPacket(const uint8_t* p, uint32_t n)
{
    CResult result;
    Flags flags = {false, false, false, false, false};
    if (n != 0)
        flags = ParseHeader(p, n);
    // The peer ends its stream: the pictures still held for their later
    // slices are whole.
    if (n != 0 && HasBye(p, n))
    {
        ReleaseHeldPictures();
        return Emit();
    }

    if (m_hasAudio)
    {
        if (flags.senderReport)
        {
            if (!m_videoTimingKnown || !m_audioTimingKnown)
            {
                RecordSenderReport(p, n);
                result.InitCode(EResult::kPending);
                return result;
            }
        }
        else if ((flags.video || flags.audio) && (!m_videoTimingKnown || !m_audioTimingKnown))
        {
            result.InitCode(EResult::kNothing);
            return result;
        }
    }
    else
    {
        if (flags.audio)
            flags.audio = false;  // not announced
        if (flags.video && !m_videoTimingKnown)
            StartTiming(true, Be32(p + 4));
    }

    if (flags.video)
    {
        // A picture of several slices arrives as units of their own, each
        // made into a frame: an H.264 picture is handed out whole, once its
        // marker bit, the next time stamp or audio shows that it is complete.
        if (m_h264 && m_pendingFrame.m_data != nullptr && Be32(p + 4) != TimeStampOf(m_pendingFrame))
            ReleasePendingFrame();
        // A packet that neither ends a frame nor stands alone is copied into the packet queue.
        // BuildVideoFrame or BuildJpegFrame later consumes it with the packet that completes the
        // frame.
        if (flags.endOfFrame || !flags.continues)
        {
            CBuffer frame = m_jpeg ? BuildJpegFrame(p, n) : BuildVideoFrame(p, n);
            if (m_h264)
            {
                // JoinH264 takes ownership even of an empty frame. Frames of other codecs may come
                // back empty, for example while GroupH265 holds the part, and then nothing is
                // queued.
                JoinH264(frame);
                if (flags.endOfFrame)
                    ReleasePendingFrame();
            }
            else if (frame.m_data != nullptr)
                Push(m_videoFrames, frame, "video frame");
        }
        else
        {
            CBuffer item;
            if (NewArray(item, n))
            {
                memcpy(item.m_cursor, p, n);
                Push(m_videoPackets, item, "video packet");
            }
        }
    }
    else if (flags.audio)
    {
        // The sender writes a picture's units one after the other: audio
        // after them means the picture is whole.
        ReleasePendingFrame();
        QueueAudio(p, n);
    }
    return Emit();
}

// Throws away the queued packets of a frame that could not be built, so that they do not join the
// next one.
void CRTPSource::DrainVideoPackets()
{
    CListDeleteAll(m_videoPackets);
}

// Only the queued packets are searched, not the packet that triggered the build. The record
// replaces the extradata of the first video stream, together with its size, any non-zero
// dimensions and the codec values. m_configPresent is set only on success, so the next frame tries
// again, and the error is reported once.
void CRTPSource::MakeDecoderConfig()
{
    // Every parameter set waiting (pointing into the queued packets, which
    // stay queued until the frame is built).
    SVideoConfigSets sets;
    VideoConfigSetsClear(sets);
    m_videoPackets.Lock();
    for (CBuffer item = CListFirst(m_videoPackets); m_videoPackets.HasCurrent(); item = CListNext(m_videoPackets))
    {
        if (item.m_size <= kRtpHeader)
            continue;
        const Unit unit = ClassifyUnit(item, m_h265);
        if (!unit.fragment && IsParameterSet(unit.type, m_h265))
            VideoConfigTake(m_h265, item.m_cursor + kRtpHeader, item.m_size - kRtpHeader, sets);
    }
    m_videoPackets.Unlock();
    if (sets.count == 0)
        return;
    SVideoConfigRecord made;
    if (!VideoConfigMakeRecord(m_h265, sets, made))
    {
        if (!m_unreadableReported)
            RTP_REPORT_ERROR("%s parameter sets from the publisher in front of a picture make no configuration (%s): "
                             "none made of them",
                             m_h265 ? "H.265" : "H.264", NoConfigurationReason(m_h265, sets));
        m_unreadableReported = true;
        return;
    }
    if ((made.trimmed || sets.overflow) && !m_unreadableReported)
    {
        m_unreadableReported = true;
        RTP_REPORT_ERROR("more %s parameter sets from the publisher than a configuration keeps: the ones in front "
                         "taken",
                         m_h265 ? "H.265" : "H.264");
    }
    const SContentVideoStream& built = made.Stream();
    const SContentH264Stream& avc = made.avc;
    const SContentH265Stream& hevc = made.hevc;
    SContentVideoStream* video = nullptr;
    const uint32_t count = m_info != nullptr ? m_info->GetStreamsNumber() : 0;
    for (uint32_t i = 0; i < count && video == nullptr; ++i)
    {
        if (m_info->GetStreamType(i) == MEDIA_TYPE_VIDEO)
            video = m_info->GetVideoStream(i);
    }
    if (video == nullptr)
    {
        // With no video stream to take it, the record's extradata is freed here; otherwise the
        // stream owns it from now on.
        TrackedDeleteArray(built.extradata, TAVO_HERE);
        return;
    }
    // The record replaces the placeholder whatever their sizes.
    TrackedDeleteArray(video->extradata, TAVO_HERE);
    video->extradata = built.extradata;
    video->extradataSize = built.extradataSize;
    if (built.width != 0 && built.height != 0)
    {
        video->width = built.width;
        video->height = built.height;
    }
    if (m_h265 && video->codec == VIDEO_CODEC_H265)
        memcpy(static_cast<SContentH265Stream*>(video)->values, hevc.values, sizeof(hevc.values));
    else if (!m_h265 && video->codec == VIDEO_CODEC_H264)
    {
        SContentH264Stream* out = static_cast<SContentH264Stream*>(video);
        out->profile = avc.profile;
        out->compatibility = avc.compatibility;
        out->level = avc.level;
    }
    m_configPresent = true;
}

// Gives the newest description, even one whose key frame has not gone out yet, so comparisons are
// made against the last configuration made.
IMediaContentInfo* CRTPSource::LatestDescription() const
{
    return m_lastChange != nullptr ? m_lastChange->info : m_info;
}

// Appends to the tail, and the node takes over the caller's reference to info. On allocation
// failure it returns false, and the caller still owns the reference.
bool CRTPSource::AddChange(uint32_t number, IMediaContentInfo* info)
{
    SChange* change = TrackedConstruct<SChange>(TAVO_HERE);
    if (change == nullptr)
        return false;
    change->number = number;
    change->info = info;
    change->next = nullptr;
    if (m_lastChange != nullptr)
        m_lastChange->next = change;
    else
        m_changes = change;
    m_lastChange = change;
    return true;
}

// Unlinks the node after previous, or the head when previous is null, and moves the tail back when
// that node was last. The node must exist, and its description reference goes to the caller.
IMediaContentInfo* CRTPSource::RemoveChange(SChange* previous)
{
    SChange* change = previous != nullptr ? previous->next : m_changes;
    if (previous != nullptr)
        previous->next = change->next;
    else
        m_changes = change->next;
    if (m_lastChange == change)
        m_lastChange = previous;
    IMediaContentInfo* info = change->info;
    TrackedDestroy(change, TAVO_HERE);
    return info;
}

// Compares the single units in the queue and the current packet with the newest description's
// extradata. Only a real change returns a description, with one reference for the caller, and
// fills front with the new record's sets. front points into that description, so it is only valid
// while the description lives. Unchanged, unreadable or failed cases return null.
IMediaContentInfo* CRTPSource::NewConfiguration(const CBuffer& current, SVideoConfigSets& front)
{
    VideoConfigSetsClear(front);
    SVideoConfigSets found;
    VideoConfigSetsClear(found);
    auto look = [&](const CBuffer& item) {
        if (item.m_size <= kRtpHeader)
            return;
        const Unit unit = ClassifyUnit(item, m_h265);
        if (!unit.fragment)
            VideoConfigTake(m_h265, item.m_cursor + kRtpHeader, item.m_size - kRtpHeader, found);
    };
    m_videoPackets.Lock();
    for (CBuffer item = CListFirst(m_videoPackets); m_videoPackets.HasCurrent(); item = CListNext(m_videoPackets))
        look(item);
    m_videoPackets.Unlock();
    look(current);

    // Compared with the last configuration made: a change may still wait
    // for its key frame to leave behind queued audio.
    IMediaContentInfo* latest = LatestDescription();
    // The video track index must still name a video stream in the newest description.
    if (latest == nullptr || m_videoTrack >= latest->GetStreamsNumber() ||
        latest->GetStreamType(m_videoTrack) != MEDIA_TYPE_VIDEO || latest->GetStream(m_videoTrack) == nullptr)
        return nullptr;
    const SContentStream* video = latest->GetStream(m_videoTrack);
    SVideoConfigRecord made;
    const EVideoConfigChange change = VideoConfigCompare(m_h265, video->extradata, video->extradataSize, found, made);
    if (change == EVideoConfigChange::kUnreadable && !m_unreadableReported)
    {
        m_unreadableReported = true;
        RTP_LOG_ERROR("unreadable %s parameter sets from the publisher mid-stream: the stream keeps its "
                      "configuration",
                      m_h265 ? "H.265" : "H.264");
    }
    else if (made.trimmed && !m_unreadableReported)
    {
        m_unreadableReported = true;
        RTP_REPORT_ERROR("more %s parameter sets from the publisher mid-stream than a configuration keeps: the ones "
                         "in front taken",
                         m_h265 ? "H.265" : "H.264");
    }
    if (change != EVideoConfigChange::kChanged)
        return nullptr;
    IMediaContentInfo* described = VideoConfigDescribe(*latest, m_videoTrack, made);
    VideoConfigRecordRelease(made);
    if (described == nullptr)
    {
        RTP_LOG_ERROR("no memory for the description of a new %s configuration received",
                      m_h265 ? "H.265" : "H.264");
        return nullptr;
    }
    const SContentStream* changed = described->GetStream(m_videoTrack);
    if (changed == nullptr || !VideoConfigRecordSets(m_h265, changed->extradata, changed->extradataSize, front))
    {
        described->Release();
        return nullptr;
    }
    return described;
}

// Only frames marked kNewConfigMark carry a change number, in bytes 8 to 11. A dropped one takes
// its description out of the list and releases it, so TakeChange never hands out a configuration
// whose frame is gone.
void CRTPSource::ForgetChange(const CBuffer& frame)
{
    if (frame.m_data == nullptr || frame.m_size < kRtpHeader || frame.m_cursor[0] != kNewConfigMark)
        return;
    const uint32_t number = Be32(frame.m_cursor + 8);
    SChange* previous = nullptr;
    for (SChange* change = m_changes; change != nullptr; previous = change, change = change->next)
    {
        if (change->number == number)
        {
            RemoveChange(previous)->Release();
            return;
        }
    }
}

// The frame is left empty, so later checks of m_data against null see that it has gone.
void CRTPSource::DropFrame(CBuffer& frame)
{
    ForgetChange(frame);
    frame.Release();
    frame = CBuffer();
}

// Pops entries from the head until the number matches. With numbers 3, 4 and 5 queued,
// TakeChange(4) releases 3, returns 4's description and leaves 5. When no entry matches, the whole
// list is emptied and null is returned.
IMediaContentInfo* CRTPSource::TakeChange(uint32_t number)
{
    // Changes go out in the order they were made: any made before this one
    // lost their frames on the way.
    while (m_changes != nullptr)
    {
        const bool found = m_changes->number == number;
        IMediaContentInfo* info = RemoveChange(nullptr);
        if (found)
            return info;
        info->Release();
    }
    return nullptr;
}

// The output is the packet's 12-byte header, then each unit as a 4-byte big-endian length followed
// by its bytes. The frame counts as key when any unit, whole or fragmented, is a parameter set.
// Single H.264 parameter-set units are never copied in, and single H.265 sets only when no new
// configuration is found.
CBuffer CRTPSource::BuildVideoFrame(const uint8_t* p, uint32_t n)
{
    // The first configuration is made once; the frame that made it goes out
    // as any key frame.
    const bool configured = m_configPresent;
    if (!configured)
        MakeDecoderConfig();

    CBuffer current;
    current.InitArray(const_cast<uint8_t*>(p), n);  // borrowed: never released here
    const uint32_t headerSize = m_h265 ? 2 : 1;

    // Size pass; the single parameter-set units apart (H.265 frames carry
    // them unless they begin a new configuration, which has them in front).
    // The fragments of a unit come one after the other: one with the start
    // bit begins a unit of its own (a picture may hold several, as a large
    // SEI and its slice), and so does the first after a single unit; the
    // others go on with the unit before them.
    uint64_t size = kRtpHeader;
    uint64_t setBytes = 0;
    bool fragmentOpen = false;
    bool key = false;
    auto measure = [&](const CBuffer& item) {
        const Unit unit = ClassifyUnit(item, m_h265);
        if (IsParameterSet(unit.type, m_h265))
            key = true;
        if (unit.fragment)
        {
            // Each rebuilt unit adds its 4-byte length prefix and its NAL header: 1 byte for
            // H.264, 2 for H.265.
            if (unit.start || !fragmentOpen)
                size += 4 + headerSize;
            fragmentOpen = true;
            size += item.m_size - unit.dataOffset;
            return;
        }
        fragmentOpen = false;
        if (IsParameterSet(unit.type, m_h265))
            setBytes += 4 + item.m_size - kRtpHeader;
        else
            size += 4 + item.m_size - kRtpHeader;
    };
    m_videoPackets.Lock();
    for (CBuffer item = CListFirst(m_videoPackets); m_videoPackets.HasCurrent(); item = CListNext(m_videoPackets))
        measure(item);
    m_videoPackets.Unlock();
    measure(current);

    SVideoConfigSets front;
    VideoConfigSetsClear(front);
    // A change is looked for only after the first configuration exists, in a frame with sets and
    // some other content. The frame that made the first configuration never starts a change.
    IMediaContentInfo* described = configured && key && size != kRtpHeader ? NewConfiguration(current, front) : nullptr;
    const bool change = described != nullptr;
    if (m_h265 && !change)
        size += setBytes;
    if (change)
    {
        for (uint32_t i = 0; i < front.count; ++i)
            size += 4 + front.sets[i].size;
    }

    CBuffer frame;
    // A frame with nothing but its header (for example H.264 parameter sets alone), an oversized
    // frame or a failed allocation yields an empty buffer, and the queued packets are dropped.
    if (size == kRtpHeader || size > 0xFFFFFFFFu || !NewArray(frame, static_cast<uint32_t>(size)))
    {
        if (described != nullptr)
            described->Release();
        DrainVideoPackets();
        return CBuffer();
    }

    // Copy pass: each unit's fragments are joined into it, its length
    // written once it is whole.
    uint8_t* out = frame.m_cursor;
    memcpy(out, p, kRtpHeader);
    if (key)
        out[0] = change ? kNewConfigMark : kKeyMark;
    uint8_t* write = out + kRtpHeader;
    if (change)
    {
        // The sets point into the description's record: copied before the
        // description may go.
        for (uint32_t i = 0; i < front.count; ++i)
        {
            Put32(write, front.sets[i].size);
            memcpy(write + 4, front.sets[i].data, front.sets[i].size);
            write += 4 + front.sets[i].size;
        }
        // The frame carries the number of its description where the SSRC
        // stood; the description waits for it to leave.
        const uint32_t number = ++m_changeNumber;
        Put32(out + 8, number);
        // When the node cannot be made, the frame goes out as a plain key frame and still holds
        // the new sets in front.
        if (!AddChange(number, described))
        {
            RTP_LOG_ERROR("no memory for the description of a new %s configuration received",
                          m_h265 ? "H.265" : "H.264");
            described->Release();
            out[0] = kKeyMark;
        }
    }
    uint8_t* fragmentUnit = nullptr;  // the length prefix of the unit being joined
    // The prefix gets the number of bytes written after it, minus its own 4.
    const auto closeFragmentUnit = [&]() {
        if (fragmentUnit != nullptr)
            Put32(fragmentUnit, static_cast<uint32_t>(write - fragmentUnit - 4));
        fragmentUnit = nullptr;
    };
    auto copy = [&](const CBuffer& item) {
        const Unit unit = ClassifyUnit(item, m_h265);
        if (unit.fragment)
        {
            if (unit.start || fragmentUnit == nullptr)
            {
                closeFragmentUnit();
                fragmentUnit = write;
                write += 4;
                // The unit header is rebuilt from the fragment. For H.265 the type goes into bits
                // 1 to 6 of the first byte, and 0x01 in the second byte gives layer 0 and a
                // temporal id plus one of 1. For H.264 the F and NRI bits of the fragment
                // indicator are kept with the inner type.
                if (m_h265)
                {
                    *write++ = static_cast<uint8_t>(unit.type << 1);
                    *write++ = 0x01;
                }
                else
                    *write++ = static_cast<uint8_t>((item.m_cursor[12] & 0xE0) | unit.type);
            }
            const uint32_t data = item.m_size - unit.dataOffset;
            memcpy(write, item.m_cursor + unit.dataOffset, data);
            write += data;
            return;
        }
        closeFragmentUnit();
        if (!IsParameterSet(unit.type, m_h265) || (m_h265 && !change))
        {
            const uint32_t data = item.m_size - kRtpHeader;
            Put32(write, data);
            memcpy(write + 4, item.m_cursor + kRtpHeader, data);
            write += 4 + data;
        }
    };
    // Queued packets are taken and released in arrival order, and the borrowed current packet
    // comes last. The closing call then writes the length of a fragmented unit left open at the
    // end.
    for (;;)
    {
        CBuffer item = CQueueFirstLocked(m_videoPackets);
        if (item.m_data == nullptr)
            break;
        copy(item);
        item.Release();
    }
    copy(current);
    closeFragmentUnit();

    if (!m_h265)
        return frame;
    return GroupH265(frame);
}

// Takes ownership of frame. Frames only arrive here with the pending frame's time stamp, because
// ProcessPacket releases the pending frame on a new one. For example, a pending frame of 1012
// bytes and a frame of 512 join into 1012 + 512 - 12 = 1512 bytes.
void CRTPSource::JoinH264(CBuffer frame)
{
    if (frame.m_data == nullptr)
        return;
    if (m_pendingFrame.m_data == nullptr)
    {
        m_pendingFrame = frame;
        return;
    }
    // Both hold the same time stamp: the units of frame follow those of the
    // pending one, and either one's key flag makes the whole a key frame.
    const uint64_t size = static_cast<uint64_t>(m_pendingFrame.m_size) + frame.m_size - kRtpHeader;
    CBuffer joined;
    if (size > 0xFFFFFFFFu || !NewArray(joined, static_cast<uint32_t>(size)))
    {
        RTP_LOG_ERROR("no memory to join a received H.264 picture of %llu bytes: picture dropped",
                      static_cast<unsigned long long>(size));
        DropFrame(m_pendingFrame);
        DropFrame(frame);
        return;
    }
    // A sender may put units of its own (its session's first sets, an SEI)
    // ahead of the sets that begin a new configuration: the new sets then
    // go in front of the whole picture, and the picture begins it.
    const bool change = frame.m_cursor[0] == kNewConfigMark && m_pendingFrame.m_cursor[0] != kNewConfigMark;
    const uint32_t front = change ? FrontSetsSize(frame) : 0;
    // Here the frame's own header (its mark and change number) leads the joined picture. So the
    // frame is only released, and its change stays in the list.
    if (front != 0)
    {
        uint8_t* write = joined.m_cursor;
        memcpy(write, frame.m_cursor, kRtpHeader + front);
        write += kRtpHeader + front;
        memcpy(write, m_pendingFrame.m_cursor + kRtpHeader, m_pendingFrame.m_size - kRtpHeader);
        write += m_pendingFrame.m_size - kRtpHeader;
        memcpy(write, frame.m_cursor + kRtpHeader + front, frame.m_size - kRtpHeader - front);
        m_pendingFrame.Release();
        frame.Release();
        m_pendingFrame = joined;
        return;
    }
    memcpy(joined.m_cursor, m_pendingFrame.m_cursor, m_pendingFrame.m_size);
    memcpy(joined.m_cursor + m_pendingFrame.m_size, frame.m_cursor + kRtpHeader, frame.m_size - kRtpHeader);
    // On a plain join the frame's header is lost, so DropFrame forgets any change it carried,
    // while its key flag still passes on.
    if (joined.m_cursor[0] != kNewConfigMark && IsKeyMark(frame.m_cursor[0]))
        joined.m_cursor[0] = kKeyMark;
    m_pendingFrame.Release();
    DropFrame(frame);
    m_pendingFrame = joined;
}

// Walks the length-prefixed units from offset 12 while each is a recognised parameter set, and
// stops at a zero or overlong length. For example, a 20-byte SPS and a 4-byte PPS in front of a
// slice give 24 + 8 = 32.
uint32_t CRTPSource::FrontSetsSize(const CBuffer& frame) const
{
    // The new configuration's sets lead the frame; its own are not in it.
    uint32_t at = kRtpHeader;
    while (frame.m_size >= at && frame.m_size - at >= 4)
    {
        const uint32_t length = Be32(frame.m_cursor + at);
        if (length == 0 || length > frame.m_size - at - 4 ||
            VideoSetKind(m_h265, frame.m_cursor + at + 4, length) < 0)
            break;
        at += 4 + length;
    }
    return at - kRtpHeader;
}

// The frame passes to the video frame queue, and the empty buffer marks that nothing is pending.
void CRTPSource::ReleasePendingFrame()
{
    if (m_pendingFrame.m_data == nullptr)
        return;
    Push(m_videoFrames, m_pendingFrame, "video frame");
    m_pendingFrame = CBuffer();
}

// Frames sharing a time stamp are parts of one picture. The first ten frames built are dropped
// while m_mostParts learns the largest part count. After that, single-part streams pass straight
// through. Otherwise parts go into slots by their position while m_mostParts fits the slots, and
// the parts of a time stamp come out joined when the next one begins. For example, with
// m_mostParts at 2, A and B at 100 fill slots 0 and 1, and C at 200 returns A+B and takes slot 0.
CBuffer CRTPSource::GroupH265(CBuffer frame)
{
    if (m_framesBuilt < 11)
        ++m_framesBuilt;
    const uint32_t timeStamp = TimeStampOf(frame);
    CBuffer out;
    if (timeStamp == m_previousTimeStamp)
    {
        ++m_partsThisTimeStamp;
        if (m_partsThisTimeStamp > m_mostParts)
            m_mostParts = m_partsThisTimeStamp;
        if (m_mostParts <= kPartSlots && m_framesBuilt > 10)
        {
            CBuffer& slot = m_parts[m_partsThisTimeStamp - 1];
            DropFrame(slot);
            slot = frame;
        }
        else
            DropFrame(frame);
    }
    else
    {
        if (m_framesBuilt > 10 && m_mostParts >= 2)
        {
            out = JoinParts();
            m_parts[0] = frame;
        }
        else if (m_framesBuilt > 10)
            out = frame;
        else
            DropFrame(frame);
        m_partsThisTimeStamp = 1;
    }
    m_previousTimeStamp = timeStamp;
    return out;
}

// The joined picture takes the header of the first filled slot, and is key when any part is.
// Changes carried by the other parts, or by every part when the join fails, are forgotten. All
// slots are left empty.
CBuffer CRTPSource::JoinParts()
{
    // More parts than slots were dropped as they came.
    const uint32_t slots = m_mostParts < kPartSlots ? m_mostParts : kPartSlots;
    uint64_t size = 0;
    bool key = false;
    int first = -1;
    for (uint32_t i = 0; i < slots; ++i)
    {
        if (m_parts[i].m_data == nullptr)
            continue;
        if (first < 0)
        {
            first = static_cast<int>(i);
            size += kRtpHeader;
        }
        size += m_parts[i].m_size - kRtpHeader;
        key = key || IsKeyMark(m_parts[i].m_cursor[0]);
    }
    CBuffer out;
    if (first >= 0 && size > kRtpHeader && size <= 0xFFFFFFFFu && NewArray(out, static_cast<uint32_t>(size)))
    {
        uint8_t* write = out.m_cursor;
        memcpy(write, m_parts[first].m_cursor, kRtpHeader);
        if (key && write[0] != kNewConfigMark)
            write[0] = kKeyMark;
        write += kRtpHeader;
        for (uint32_t i = 0; i < slots; ++i)
        {
            if (m_parts[i].m_data == nullptr)
                continue;
            memcpy(write, m_parts[i].m_cursor + kRtpHeader, m_parts[i].m_size - kRtpHeader);
            write += m_parts[i].m_size - kRtpHeader;
        }
    }
    // Only the first part's header (and change) goes on.
    for (uint32_t i = 0; i < kPartSlots; ++i)
    {
        if (out.m_data == nullptr || static_cast<int>(i) != first)
            ForgetChange(m_parts[i]);
        m_parts[i].Release();
        m_parts[i] = CBuffer();
    }
    return out;
}

// Called when the peer ends the stream. Both the pending H.264 picture and the H.265 parts still
// waiting for a later time stamp are queued.
void CRTPSource::ReleaseHeldPictures()
{
    ReleasePendingFrame();
    if (m_h265 && m_framesBuilt > 10 && m_mostParts >= 2)
    {
        CBuffer joined = JoinParts();
        if (joined.m_data != nullptr)
            Push(m_videoFrames, joined, "video frame");
    }
}

// On the first call every video stream gets its size from bytes 18 and 19, counted in 8-pixel
// units: 80 and 60 give 640 by 480.
CBuffer CRTPSource::BuildJpegFrame(const uint8_t* p, uint32_t n)
{
    if (!m_jpegSizeSet)
    {
        m_jpegSizeSet = true;
        const uint32_t width = n > kJpegHeaders ? p[18] * 8u : 8u;
        const uint32_t height = n > kJpegHeaders ? p[19] * 8u : 8u;
        const uint32_t count = m_info != nullptr ? m_info->GetStreamsNumber() : 0;
        for (uint32_t i = 0; i < count; ++i)
        {
            SContentVideoStream* video = m_info->GetStreamType(i) == MEDIA_TYPE_VIDEO ? m_info->GetVideoStream(i) : nullptr;
            if (video != nullptr)
            {
                video->width = width;
                video->height = height;
            }
        }
    }
    // A picture whose first packet carries its quantisation tables gets its
    // JPEG headers back (RTP/JPEG sends only the scan); any other frame is
    // the payloads joined behind their main headers.
    SRtpJpegFrame picture;
    memset(&picture, 0, sizeof(picture));
    bool tables = false;
    m_videoPackets.Lock();
    CBuffer head = CListFirst(m_videoPackets);
    const bool queued = m_videoPackets.HasCurrent();
    const uint8_t* firstPacket = queued ? head.m_cursor : p;
    const uint32_t firstSize = queued ? head.m_size : n;
    m_videoPackets.Unlock();
    // The picture is rebuilt only when the frame's first packet, queued or the current one,
    // carries quantisation tables and its type is 0 or 1 after masking with 63. Without a rebuild,
    // each packet loses just its 12-byte RTP and 8-byte main headers.
    const bool rebuild = RtpJpegReadPayloadHeaders(firstPacket + kRtpHeader, firstSize - kRtpHeader, picture, tables) != 0 &&
                         tables && (picture.type & 63) <= 1;
    // Bytes in front of a packet's scan data.
    auto skip = [rebuild](const uint8_t* packet, uint32_t size) -> uint32_t {
        if (!rebuild)
            return kJpegHeaders;
        SRtpJpegFrame scratch;
        bool ignored = false;
        const uint32_t headers = RtpJpegReadPayloadHeaders(packet + kRtpHeader, size - kRtpHeader, scratch, ignored);
        // A packet whose headers cannot be read adds no bytes, because its whole size is skipped.
        return headers == 0 ? size : kRtpHeader + headers;
    };
    const uint32_t pictureHeaders = rebuild ? RtpJpegPictureHeadersSize(picture) : 0;
    const uint32_t end = rebuild ? 2 : 0;
    uint64_t size = kRtpHeader + pictureHeaders + (n - skip(p, n)) + end;
    m_videoPackets.Lock();
    for (CBuffer item = CListFirst(m_videoPackets); m_videoPackets.HasCurrent(); item = CListNext(m_videoPackets))
        size += item.m_size - skip(item.m_cursor, item.m_size);
    m_videoPackets.Unlock();
    CBuffer frame;
    // A frame with no scan bytes is refused and the queued packets are dropped.
    if (size <= kRtpHeader + pictureHeaders + end || size > 0xFFFFFFFFu || !NewArray(frame, static_cast<uint32_t>(size)))
    {
        DrainVideoPackets();
        return CBuffer();
    }
    uint8_t* write = frame.m_cursor;
    memcpy(write, p, kRtpHeader);
    // Every JPEG frame goes out marked as a key frame.
    write[0] = 0xFF;
    write += kRtpHeader;
    if (rebuild)
    {
        RtpJpegWritePictureHeaders(picture, write);
        write += pictureHeaders;
    }
    for (;;)
    {
        CBuffer item = CQueueFirstLocked(m_videoPackets);
        if (item.m_data == nullptr)
            break;
        const uint32_t from = skip(item.m_cursor, item.m_size);
        memcpy(write, item.m_cursor + from, item.m_size - from);
        write += item.m_size - from;
        item.Release();
    }
    const uint32_t from = skip(p, n);
    memcpy(write, p + from, n - from);
    write += n - from;
    if (rebuild)
    {
        // The rebuilt picture ends with the JPEG end-of-image marker.
        write[0] = 0xFF;
        write[1] = 0xD9;
    }
    return frame;
}

// Returns milliseconds after the track's origin, or the raw 32-bit stamp before the track is
// timed. A negative time moves the origin back so that the item gets m_lastEmitted, or 0, and
// output times never go backwards; later items shift by the same amount. For example, with the
// origin at 1000 ms, an item at 990 and m_lastEmitted at 40, the origin becomes 950 and the item
// gets 40.
int64_t CRTPSource::PacketTime(const CBuffer& item, bool video)
{
    if (item.m_data == nullptr)
        return -1;
    const uint32_t t32 = TimeStampOf(item);
    int64_t t;
    int64_t* origin = nullptr;
    // Times come from the 64-bit count: no step where the 32-bit time
    // stamps wrap.
    if (video && m_videoTimingKnown)
    {
        origin = &m_videoOrigin;
        t = TicksToMs(m_videoClock.Extend(t32), 90000) - m_videoOrigin;
    }
    else if (!video && m_audioTimingKnown)
    {
        origin = &m_audioOrigin;
        t = TicksToMs(m_audioClock.Extend(t32), m_audioClockRate) - m_audioOrigin;
    }
    else
        t = t32;
    if (t >= 0)
        return t;
    if (m_lastEmitted >= 0)
    {
        if (origin != nullptr)
            *origin += t - m_lastEmitted;
        return m_lastEmitted;
    }
    if (origin != nullptr)
        *origin += t;
    return 0;
}

// Takes ownership of item, and on any failure drops it and returns false. Items with no payload,
// or calls before SetAllocator, make no chunk.
bool CRTPSource::MakeChunk(CBuffer item, bool video, int64_t time, CResult& result)
{
    const uint32_t payload = item.m_size > kRtpHeader ? item.m_size - kRtpHeader : 0;
    SMediaChunk* chunk = nullptr;
    if (m_allocator != nullptr && payload != 0)
        chunk = AllocMediaChunkRecord();
    if (chunk == nullptr)
    {
        DropFrame(item);
        return false;
    }
    CBuffer data;
    if (m_allocator->AllocBuffer(payload, data) == 0 || data.m_cursor == nullptr)
    {
        RTP_LOG_ERROR("no memory for a received %s chunk of %u bytes", video ? "video" : "audio", payload);
        data.Release();
        IMediaChunkAllocator* records = GetMediaChunkAllocator();
        if (records != nullptr)
            records->FreeMediaChunk(chunk);
        DropFrame(item);
        return false;
    }
    memcpy(data.m_cursor, item.m_cursor + kRtpHeader, payload);
    chunk->m_flags = video && IsKeyMark(item.m_cursor[0]) ? SMediaChunk::kFlagKeyFrame : 0;
    chunk->m_timestampMs = time;
    chunk->m_decodeTimeMs = time;
    chunk->m_mediaType = video ? MEDIA_TYPE_VIDEO : MEDIA_TYPE_AUDIO;
    chunk->m_kind = video ? MEDIA_CHUNK_VIDEO : MEDIA_CHUNK_AUDIO;
    chunk->m_trackIndex = video ? m_videoTrack : m_audioTrack;
    chunk->m_buffer = data;
    chunk->m_value = 0;
    if (video && item.m_cursor[0] == kNewConfigMark)
    {
        // The key frame of a new configuration carries its own description:
        // by the time an output meets it a later change may be on its way.
        IMediaContentInfo* described = TakeChange(Be32(item.m_cursor + 8));
        if (described != nullptr && AttachChunkStreamInfo(*chunk, described))
        {
            chunk->m_flags |= SMediaChunk::kFlagNewConfig;
            // The chunk's description becomes the current one, and the old reference is given up.
            m_info->Release();
            m_info = described;
        }
        else if (described != nullptr)
        {
            RTP_LOG_ERROR("received key frame of a new configuration cannot carry its description: "
                          "it goes out as a key frame");
            described->Release();
        }
    }
    item.Release();
    // Keeps the code Emit chose (3 or 0) and puts the chunk into the result.
    MediaChunkResultInit(result, result.m_code, chunk);
    return true;
}

// Nothing goes out until every announced track is timed. The earliest of the next finished video
// frame and the next audio item is sent, provided it is not later than the earliest incomplete
// video (the head of the packet queue or the pending picture).
CResult CRTPSource::Emit()
{
    CResult result;
    result.InitCode(EResult::kNothing);
    if (!m_videoTimingKnown || (m_hasAudio && !m_audioTimingKnown))
        return result;

    m_videoPackets.Lock();
    const CBuffer packetHead = CListFirst(m_videoPackets);
    m_videoPackets.Unlock();
    m_videoFrames.Lock();
    const CBuffer frameHead = CListFirst(m_videoFrames);
    m_videoFrames.Unlock();
    m_audioPackets.Lock();
    const CBuffer audioHead = CListFirst(m_audioPackets);
    m_audioPackets.Unlock();
    int64_t tp = PacketTime(packetHead, true);
    // Nothing later than the picture being received goes out before it.
    const int64_t pending = PacketTime(m_pendingFrame, true);
    if (pending >= 0 && (tp < 0 || pending < tp))
        tp = pending;
    const int64_t tf = PacketTime(frameHead, true);
    const int64_t ta = PacketTime(audioHead, false);

    CBuffer item;
    bool video = false;
    int64_t time = 0;
    // Ties between audio and a finished video frame go to video. For example, tf = 100, ta = 100
    // and no incomplete video sends the video frame. A finished frame must be strictly earlier
    // than incomplete video, while audio may equal it.
    if (tf >= 0 && (tp < 0 || tf < tp) && (ta < 0 || ta >= tf))
    {
        item = CQueueFirstLocked(m_videoFrames);
        video = true;
        time = tf;
    }
    else if (ta >= 0 && (tp < 0 || tp >= ta) && (tf < 0 || tf >= ta))
    {
        item = CQueueFirstLocked(m_audioPackets);
        time = ta;
    }
    else
        return result;

    m_lastEmitted = time;
    // Code 3 while either output queue still holds items after this one, so the caller calls
    // again. Packets waiting in the video packet queue do not count.
    result.m_code = m_audioPackets.GetCount() != 0 || m_videoFrames.GetCount() != 0 ? 3 : 0;
    if (!MakeChunk(item, video, time, result))
        result.InitCode(EResult::kNothing);
    return result;
}
