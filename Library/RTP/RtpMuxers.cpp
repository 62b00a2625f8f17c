/*
 * Turns each input media chunk into a list of output chunks for RTP and hands them out one per
 * call. Mux is the entry point. A chunk with data drops what is left of the previous list. It is
 * then either passed through whole (audio, when the stream has audio) or split by Split into
 * entries, and the first entry is delivered. A call with an empty chunk delivers the next entry.
 * H.264 and H.265 parameter sets come from the stream's record at Initialize and are replaced when
 * a video chunk flags a new configuration. Key frames are then led by sender-report requests and
 * those sets. The JPEG muxer instead builds one RTP/JPEG frame per picture.
 */
#include "Library/RTP/RtpMuxers.h"

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Library/MediaContentInfo/CStreamInfo.h"
#include "Library/MediaContentInfo/VideoConfigChange.h"
#include "Library/RTP/RtpJpegFrame.h"
#include "Library/RTP/RtpLog.h"
#include "Library/RTP/RtpStreamPickers.h"

#include <cstring>
#include <new>

namespace {

// Big-endian read of four bytes, for example 00 00 01 2C gives 300. Callers make sure four bytes
// remain.
uint32_t Get32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// A chunk without a memory chunk behind its buffer asks only for the next entry of the current
// list.
bool CarriesData(const SMediaChunk& chunk)
{
    return chunk.m_buffer.m_chunk != nullptr;
}

// Only video chunks can start a new configuration.
bool IsNewConfiguration(const SMediaChunk& chunk)
{
    return chunk.m_kind == MEDIA_CHUNK_VIDEO && (chunk.m_flags & SMediaChunk::kFlagNewConfig) != 0;
}

}

// The parameter sets of a codec.
struct SParameterSetKind
{
    bool h265;
    // Also the number of empty entries a key frame gets when no set is kept: 2 for H.264, 3 for
    // H.265.
    uint32_t kinds;  // kinds of sets a key frame is led by
    const char* codec;
    const char* names;
};

namespace {

const SParameterSetKind kAvcSets = {false, 2, "H.264", "SPS and PPS"};
const SParameterSetKind kHevcSets = {true, 3, "H.265", "VPS, SPS and PPS"};

// Calls unit(offset, length) for each unit of a length-prefixed access unit
// that is neither empty nor too large; the walk ends at a unit running past
// the end or when fewer than 4 bytes are left.
template <typename F>
void ForEachValidUnit(const uint8_t* data, uint32_t size, F unit)
{
    // The offset never passes size, because a unit longer than what is left ends the walk, so size
    // - offset cannot wrap. Example: size 10 with one unit of 3 bytes leaves offset 7; the last 3
    // bytes are ignored.
    for (uint32_t offset = 0; size - offset >= 4;)
    {
        const uint32_t length = Get32(data + offset);
        offset += 4;
        // Compared with what is left rather than offset + length, so a huge length cannot overflow
        // the sum.
        if (length > size - offset)
            break;
        // An empty or oversized unit is skipped, but the walk goes on past it.
        if (length != 0 && length < RTP_MAX_NAL_UNIT)
            unit(offset, length);
        offset += length;
    }
}

// A buffer over part of a chunk-backed buffer, with its own reference.
CBuffer SubBuffer(const CBuffer& whole, uint32_t offset, uint32_t size)
{
    // The copy points at the same memory. The AddRef means the caller must Release part, and
    // AddEntry takes one more reference of its own.
    CBuffer part = whole;
    part.m_cursor = whole.m_cursor + offset;
    part.m_size = size;
    part.AddRef();
    return part;
}

}

namespace {

// The sets of each kind together, the kinds in the order a decoder reads
// them (a PPS after the SPS it refers to).
void InSendOrder(const SVideoConfigSets& sets, SVideoConfigSets& ordered)
{
    VideoConfigSetsClear(ordered);
    // When there is no room, the inner loop stops at capacity, and overflow records that sets were
    // left out.
    const bool room = ordered.Reserve(sets.count);
    ordered.overflow = sets.overflow || !room;
    ordered.repeated = sets.repeated;
    ordered.repeatedKind = sets.repeatedKind;
    ordered.repeatedId = sets.repeatedId;
    // Kinds go by increasing kind value, and within a kind the sets keep their input order. This
    // costs count times VIDEO_SET_KINDS comparisons.
    for (uint32_t kind = 0; kind < VIDEO_SET_KINDS; ++kind)
    {
        for (uint32_t i = 0; i < sets.count && ordered.count < ordered.capacity; ++i)
        {
            if (sets.sets[i].kind == kind)
                ordered.sets[ordered.count++] = sets.sets[i];
        }
    }
}

}

// The record's result is returned, but ordered is built either way.
bool ConfigParameterSets(bool h265, const uint8_t* record, uint32_t size, SVideoConfigSets& ordered)
{
    SVideoConfigSets sets;
    const bool read = VideoConfigRecordSets(h265, record, size, sets);
    InSendOrder(sets, ordered);
    return read;
}

// m_kind refers to the file-scope constants, which outlive every muxer.
CRTPh264Muxer::CRTPh264Muxer(bool hasAudio) : CRTPh264Muxer(hasAudio, kAvcSets) {}

CRTPh264Muxer::CRTPh264Muxer(bool hasAudio, const SParameterSetKind& kind)
    : m_info(nullptr),
      m_allocator(nullptr),
      m_params(),
      m_hasAudio(hasAudio),
      m_insertParameterSets(true),
      m_entriesAllocated(0),
      m_entries(nullptr),
      m_entryCount(0),
      m_nextEntry(0),
      m_kind(kind),
      m_sets(nullptr),
      m_setCount(0),
      m_setsLeftOutReported(false)
{
}

CRTPh265Muxer::CRTPh265Muxer(bool hasAudio) : CRTPh264Muxer(hasAudio, kHevcSets) {}

// Entries not yet delivered are released before their array is freed.
CRTPh264Muxer::~CRTPh264Muxer()
{
    ResetList();
    if (m_entries != nullptr)
        TrackedDeleteArray(m_entries, TAVO_HERE);
    ReleaseParameterSets();
    if (m_info != nullptr)
        m_info->Release();
    if (m_allocator != nullptr)
        m_allocator->Release();
}

// An empty set gives an empty buffer and success. A failed allocation leaves an empty buffer and
// false. This needs the allocator kept by HoldContext.
bool CRTPh264Muxer::CopyParameterSet(const SVideoConfigSet& from, CBuffer& to)
{
    to = CBuffer();
    if (from.size == 0)
        return true;
    if (m_allocator->AllocBuffer(from.size, to) == 0 || to.m_data == nullptr)
    {
        to = CBuffer();
        return false;
    }
    memcpy(to.m_cursor, from.data, from.size);
    return true;
}

// Only the first m_setCount buffers were filled, so only those are released.
void CRTPh264Muxer::ReleaseParameterSets()
{
    for (uint32_t i = 0; i < m_setCount; ++i)
        m_sets[i].Release();
    if (m_sets != nullptr)
        TrackedDeleteArray(m_sets, TAVO_HERE);
    m_sets = nullptr;
    m_setCount = 0;
}

// The old sets go first, so on any failure no set is kept at all. The array is raw memory, so each
// CBuffer is constructed in place. m_setCount grows only after a successful copy, so a failed copy
// is not counted.
bool CRTPh264Muxer::KeepParameterSets(const SVideoConfigSets& sets)
{
    ReleaseParameterSets();
    if (sets.count == 0)
        return true;
    void* memory = TrackedNewArrayNothrow(sets.count * sizeof(CBuffer), TAVO_HERE);
    if (memory == nullptr)
        return false;
    m_sets = static_cast<CBuffer*>(memory);
    for (uint32_t i = 0; i < sets.count; ++i)
    {
        new (&m_sets[i]) CBuffer();
        if (!CopyParameterSet(sets.sets[i], m_sets[i]))
        {
            ReleaseParameterSets();
            return false;
        }
        m_setCount = i + 1;
    }
    return true;
}

// The flag is never cleared, so the line appears at most once per muxer.
void CRTPh264Muxer::ReportSetsLeftOut(const char* where, uint32_t size)
{
    if (m_setsLeftOutReported)
        return;
    m_setsLeftOutReported = true;
    RTP_REPORT_ERROR("%s of %u bytes holds more %s parameter sets than a configuration keeps: key frames go with "
                     "the ones in front",
                     where, size, m_kind.codec);
}

// A cut-short record only logs and returns true. m_setCount stays 0, so Initialize goes on to the
// next video stream. False means only that there was no memory.
bool CRTPh264Muxer::ReadParameterSets(const uint8_t* record, uint32_t size)
{
    SVideoConfigSets sets;
    if (!ConfigParameterSets(m_kind.h265, record, size, sets))
    {
        RTP_LOG_ERROR("%s record of %u bytes is cut short: no parameter sets", m_kind.h265 ? "hvcC" : "avcC", size);
        return true;
    }
    if (sets.overflow)
        ReportSetsLeftOut(m_kind.h265 ? "hvcC record" : "avcC record", size);
    return KeepParameterSets(sets);
}

void CRTPh264Muxer::HoldContext(IMediaContentInfo* info, CBasicAllocator* allocator, const SMuxerParams& params)
{
    if (info != nullptr)
        info->AddRef();
    if (allocator != nullptr)
        allocator->AddRef();
    m_info = info;
    m_allocator = allocator;
    m_params = params;
}

// The first video stream whose extradata is non-empty and whose first byte is not zero supplies
// the sets; the loop stops once any set is kept. Streams whose first extradata byte is zero are
// skipped.
bool CRTPh264Muxer::Initialize(IMediaContentInfo* info, CBasicAllocator* allocator, const SMuxerParams& params)
{
    HoldContext(info, allocator, params);
    ReleaseParameterSets();
    if (info == nullptr || allocator == nullptr)
        return false;
    const uint32_t count = info->GetStreamsNumber();
    for (uint32_t i = 0; i < count && m_setCount == 0; ++i)
    {
        if (info->GetStreamType(i) != MEDIA_TYPE_VIDEO)
            continue;
        const SContentStream* video = info->GetStream(i);
        if (video == nullptr || video->extradata == nullptr || video->extradataSize == 0 || video->extradata[0] == 0)
            continue;
        if (!ReadParameterSets(video->extradata, video->extradataSize))
            return false;
    }
    return true;
}

// JPEG keeps no parameter sets; only the allocator is needed, for the frames Split builds.
bool CRTPJpegMuxer::Initialize(IMediaContentInfo* info, CBasicAllocator* allocator, const SMuxerParams& params)
{
    HoldContext(info, allocator, params);
    return allocator != nullptr;
}

// Entries before m_nextEntry already gave their buffers to delivered records, so they are not
// released again.
void CRTPh264Muxer::ResetList()
{
    for (uint32_t i = m_nextEntry; i < m_entryCount; ++i)
        m_entries[i].m_buffer.Release();
    m_entryCount = 0;
    m_nextEntry = 0;
}

// The array only grows, and old entries are not copied over. It must therefore be reserved before
// any AddEntry for the current list, as AddAccessUnit and the JPEG Split do.
bool CRTPh264Muxer::ReserveEntries(uint32_t count)
{
    if (count <= m_entriesAllocated)
        return true;
    SMediaChunk* entries = static_cast<SMediaChunk*>(
        TrackedNewArrayNothrow(static_cast<size_t>(count) * sizeof(SMediaChunk), TAVO_HERE));
    if (entries == nullptr)
        return false;
    if (m_entries != nullptr)
        TrackedDeleteArray(m_entries, TAVO_HERE);
    m_entries = entries;
    m_entriesAllocated = count;
    return true;
}

// There is no bounds check, so callers reserve first. The link is cleared so the entry is not tied
// to the input chunk's list.
void CRTPh264Muxer::AddEntry(const SMediaChunk& chunk, uint32_t flags, uint32_t kind, uint32_t mediaType,
                             const CBuffer& data)
{
    SMediaChunk* entry = new (&m_entries[m_entryCount++]) SMediaChunk(chunk);
    entry->m_flags = flags;
    entry->m_kind = kind;
    entry->m_mediaType = mediaType;
    entry->m_link = SListLink();
    entry->m_buffer = data;
    entry->m_buffer.AddRef();
}

// These requests carry no data. There is one for video plus one for audio when the stream has
// audio, which is why AddAccessUnit counts 1 or 2 extras.
void CRTPh264Muxer::AddSenderReportRequests(const SMediaChunk& chunk)
{
    AddEntry(chunk, SMediaChunk::kFlagKeyFrame, MEDIA_CHUNK_SENDER_REPORT, MEDIA_TYPE_VIDEO, CBuffer());
    if (m_hasAudio)
        AddEntry(chunk, SMediaChunk::kFlagKeyFrame, MEDIA_CHUNK_SENDER_REPORT, MEDIA_TYPE_AUDIO, CBuffer());
}

// This walk is strict: a single bad unit logs a line and drops the whole chunk. The list stays
// empty, so Deliver answers with nothing.
void CRTPh264Muxer::Split(SMediaChunk& chunk)
{
    m_entryCount = 0;
    m_nextEntry = 0;
    const uint8_t* data = chunk.m_buffer.m_cursor;
    const uint32_t size = chunk.m_buffer.m_size;

    uint32_t units = 0;
    for (uint32_t offset = 0; size - offset >= 4;)
    {
        const uint32_t length = Get32(data + offset);
        offset += 4;
        if (length == 0 || length >= RTP_MAX_NAL_UNIT || length > size - offset)
        {
            RTP_LOG_ERROR("malformed H.264 access unit of %u bytes: unit of %u bytes at %u", size, length, offset - 4);
            return;
        }
        offset += length;
        ++units;
    }
    if (IsNewConfiguration(chunk))
        TakeInBandParameterSets(chunk);
    // Every unit was checked above, so the walk in AddAccessUnit adds them all.
    AddAccessUnit(chunk, units);
}

// Units are taken from the front while VideoConfigTake accepts them; the first unit it refuses
// ends the run.
void CRTPh264Muxer::TakeInBandParameterSets(const SMediaChunk& chunk)
{
    const uint8_t* data = chunk.m_buffer.m_cursor;
    const uint32_t size = chunk.m_buffer.m_size;
    SVideoConfigSets found;
    VideoConfigSetsClear(found);
    // The leading run of parameter-set units.
    for (uint32_t offset = 0; size - offset >= 4;)
    {
        const uint32_t length = Get32(data + offset);
        offset += 4;
        if (length == 0 || length >= RTP_MAX_NAL_UNIT || length > size - offset)
            break;
        if (!VideoConfigTake(m_kind.h265, data + offset, length, found))
            break;
        offset += length;
    }
    // A decoder reads a PPS with the SPS it refers to: the kinds go in
    // record order.
    SVideoConfigSets ordered;
    if (!VideoConfigComplete(m_kind.h265, found))
    {
        RTP_LOG_ERROR("key frame of a new %s configuration without its %s in front: key frames go without them",
                      m_kind.codec, m_kind.names);
    }
    else
    {
        if (found.overflow)
            ReportSetsLeftOut("key frame of a new configuration", size);
        InSendOrder(found, ordered);
    }
    if (!KeepParameterSets(ordered))
        RTP_LOG_ERROR("no memory for the parameter sets of a new %s configuration: key frames go without them",
                      m_kind.codec);
}

void CRTPh264Muxer::AddAccessUnit(SMediaChunk& chunk, uint32_t units)
{
    const bool video = chunk.m_kind == MEDIA_CHUNK_VIDEO;
    const bool key = video && (chunk.m_flags & SMediaChunk::kFlagKeyFrame) != 0 && m_insertParameterSets;
    // Without sets, an empty entry stands for each kind.
    const uint32_t parameterSetCount = m_setCount != 0 ? m_setCount : m_kind.kinds;
    // Example: an H.264 key frame on a stream with audio, with 2 kept sets and 3 units, gives
    // extras 2 + 2 = 4 and reserves 7. The list is video report, audio report, SPS (with the
    // chunk's flags), PPS, then the 3 units.
    const uint32_t extras = key ? parameterSetCount + (m_hasAudio ? 2u : 1u) : 0u;
    if (!ReserveEntries(extras + units))
    {
        RTP_LOG_ERROR("no memory for %u entries", extras + units);
        return;
    }
    if (key)
    {
        AddSenderReportRequests(chunk);
        for (uint32_t i = 0; i < parameterSetCount; ++i)
            AddEntry(chunk, i == 0 ? chunk.m_flags : 0, chunk.m_kind, chunk.m_mediaType,
                     m_setCount != 0 ? m_sets[i] : CBuffer());
    }
    // The units of a video chunk carry no flags, so on a key frame only the first parameter-set
    // entry carries the key-frame flag. Other chunks keep their flags on every unit.
    const uint32_t flags = video ? 0 : chunk.m_flags;
    const uint32_t first = m_entryCount;
    ForEachValidUnit(chunk.m_buffer.m_cursor, chunk.m_buffer.m_size, [&](uint32_t offset, uint32_t length) {
        CBuffer unit = SubBuffer(chunk.m_buffer, offset, length);
        AddEntry(chunk, flags, chunk.m_kind, chunk.m_mediaType, unit);
        unit.Release();
    });
    // The last unit of the picture ends it: its last packet carries the
    // marker bit.
    if (m_entryCount > first)
        m_entries[m_entryCount - 1].m_flags |= SMediaChunk::kFlagAccessUnitEnd;
}

// This walk is lenient: bad units are skipped, and the chunk is dropped only when no valid unit is
// left.
void CRTPh265Muxer::Split(SMediaChunk& chunk)
{
    m_entryCount = 0;
    m_nextEntry = 0;
    const uint8_t* data = chunk.m_buffer.m_cursor;
    const uint32_t size = chunk.m_buffer.m_size;

    // Bad units are left out; a unit running past the end ends the walk.
    uint32_t units = 0;
    ForEachValidUnit(data, size, [&units](uint32_t, uint32_t) { ++units; });
    if (units == 0)
    {
        RTP_LOG_ERROR("H.265 access unit of %u bytes holds no valid unit", size);
        return;
    }
    if (IsNewConfiguration(chunk))
        TakeInBandParameterSets(chunk);
    AddAccessUnit(chunk, units);
}

void CRTPJpegMuxer::Split(SMediaChunk& chunk)
{
    m_entryCount = 0;
    m_nextEntry = 0;
    // Streams with JPEG video are described without audio: audio goes nowhere.
    if (chunk.m_kind == MEDIA_CHUNK_AUDIO)
        return;
    // The payload carries the picture's scan data behind its type, size and
    // quantisation tables; the receiver rebuilds the JPEG headers.
    SRtpJpegFrame picture;
    // picture.scan points into the chunk's data, or into m_recoded.scan after re-coding. Both stay
    // valid until the memcpy below.
    const char* refused = RtpJpegReadFrame(chunk.m_buffer.m_cursor, chunk.m_buffer.m_size, picture, &m_coding);
    // A scan coded with other Huffman tables is re-coded with the standard
    // ones the receiver assumes.
    if (refused == nullptr && m_coding.recode)
        refused = RtpJpegRecodeScan(picture, m_coding, m_recoded);
    if (refused != nullptr)
    {
        // One line per run of refused pictures, not one per picture.
        if (!m_refusing)
            RTP_LOG_ERROR("JPEG picture of %u bytes not sent over RTP: %s", chunk.m_buffer.m_size, refused);
        m_refusing = true;
        return;
    }
    m_refusing = false;
    m_width8 = picture.width8;
    m_height8 = picture.height8;
    // Room for at most two entries: the sender-report request and the frame.
    if (!ReserveEntries(2))
        return;
    const int64_t time = chunk.m_decodeTimeMs;
    // A report is asked for on the first picture, when decode time goes back, or after more than
    // 1000 ms. Example: with the last report at 5000, a picture at 6000 gets none and one at 6001
    // gets one.
    if (m_lastReportTime == -1 || time - m_lastReportTime < 0 || time - m_lastReportTime > 1000)
    {
        m_lastReportTime = time;
        AddEntry(chunk, SMediaChunk::kFlagKeyFrame, MEDIA_CHUNK_SENDER_REPORT, MEDIA_TYPE_VIDEO, CBuffer());
    }
    const uint32_t headers = RtpJpegHeadersSize(picture);
    const uint32_t length = headers + picture.scanSize;
    CBuffer frame;
    // Unlike the NAL-unit muxers, the frame is a new buffer, because the headers are written in
    // front of the scan.
    if (m_allocator->AllocBuffer(length, frame) == 0 || frame.m_data == nullptr)
    {
        RTP_LOG_ERROR("no memory for a JPEG frame of %u bytes", length);
        return;
    }
    RtpJpegWriteHeaders(picture, frame.m_cursor);
    memcpy(frame.m_cursor + headers, picture.scan, picture.scanSize);
    // Each picture is a single entry, so its last packet carries the marker bit.
    AddEntry(chunk, chunk.m_flags | SMediaChunk::kFlagAccessUnitEnd, chunk.m_kind, chunk.m_mediaType, frame);
    frame.Release();
}

// Code 3 is used, so the caller calls again with an empty chunk.
void CRTPh264Muxer::PassThrough(SMediaChunk& chunk, CResult& result)
{
    SMediaChunk* record = AllocMediaChunkRecord();
    if (record == nullptr)
    {
        result.InitCode(EResult::kFailed);
        return;
    }
    *record = chunk;
    record->m_link = SListLink();
    // The record takes over the chunk's data reference.
    chunk.m_buffer = CBuffer();
    MediaChunkResultInit(result, 3, record);
}

void CRTPh264Muxer::Deliver(CResult& result)
{
    if (m_nextEntry >= m_entryCount)
    {
        ResetList();
        result.InitCode(EResult::kNothing);
        return;
    }
    SMediaChunk* record = AllocMediaChunkRecord();
    if (record == nullptr)
    {
        result.InitCode(EResult::kFailed);
        return;
    }
    // Entries are handed out in list order, one per call.
    SMediaChunk& entry = m_entries[m_nextEntry++];
    *record = entry;
    // The entry's buffer is emptied so that ResetList cannot release the reference the record now
    // owns.
    entry.m_buffer = CBuffer();
    if (m_nextEntry >= m_entryCount)
    {
        // Once the last entry is out, the list is cleared at once, and code 0 tells the caller to
        // stop asking.
        ResetList();
        MediaChunkResultInit(result, 0, record);
    }
    else
    {
        MediaChunkResultInit(result, 3, record);
    }
}

bool CRTPh264Muxer::Mux(SMediaChunk& chunk, CResult& result)
{
    result.InitCode(EResult::kPending);
    const uint32_t kind = chunk.m_kind;
    // Chunks of other kinds lose their data here, so they take the branch that only delivers.
    if (kind != MEDIA_CHUNK_VIDEO && kind != MEDIA_CHUNK_AUDIO && kind != MEDIA_CHUNK_SENDER_REPORT)
        chunk.m_buffer.Release();
    const bool passAudio = m_hasAudio && kind == MEDIA_CHUNK_AUDIO;
    if (CarriesData(chunk))
    {
        // An undelivered rest of the previous list is dropped before a new chunk is taken.
        ResetList();
        if (passAudio)
        {
            PassThrough(chunk, result);
        }
        else
        {
            Split(chunk);
            Deliver(result);
        }
    }
    else if (passAudio)
    {
        PassThrough(chunk, result);
    }
    else
    {
        Deliver(result);
    }
    // The entries hold their own references, so the input's reference can always be released here.
    chunk.m_buffer.Release();
    // This is false only when no chunk record could be had.
    return result.Code() != EResult::kFailed;
}
