/*
 * Builds stream descriptions, keeps them as an owned set, and converts that set to and from the
 * plain C record arrays. AddStream checks that a description's class matches the one demanded by
 * its stream type and codec, then builds a fresh object of that class, gives it buffer containers,
 * copies the source into it and appends it. CopyFrom and AssignFrom rebuild the whole set this
 * way, and any failure leaves the set empty. AssignTo allocates records, each with heap copies of
 * its blocks, and installs ReleasePlain as the release callback that frees them.
 */
#include "Library/ContainerLibs/MMF/MMFStreamInfo.h"

#include <cstring>

#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"

namespace MMF
{
namespace
{
// A fresh, reset buffer container in *slot; 0 or 1 (the slot stays null).
uint32_t CreateContainer(CBasicBuffersContainer** slot)
{
    CBasicBuffersContainer* container = MMF_NEW(CBasicBuffersContainer, MMF_TAG_STREAMS, MMF_TAG_STREAMS);
    if (container == nullptr) return MMF_ERROR_NO_MEMORY;
    // A container whose Reset fails is deleted here, so the caller never receives a half-prepared
    // one.
    if (!container->Reset())
    {
        MMF_DELETE(container);
        return MMF_ERROR_NO_MEMORY;
    }
    *slot = container;
    return MMF_OK;
}

// Replaces the blocks of to with shared copies of from's.
uint32_t CopyContainer(CBasicBuffersContainer* to, const CBasicBuffersContainer* from)
{
    // With no destination container, copying succeeds only when there is nothing to copy. A source
    // holding 2 blocks gives the no-memory code, while a null or empty source gives 0.
    if (to == nullptr) return from != nullptr && from->GetCount() != 0 ? MMF_ERROR_NO_MEMORY : MMF_OK;
    // A null source counts as having no blocks, so the destination is emptied rather than left as
    // it was.
    if (from == nullptr)
    {
        to->Clear();
        return MMF_OK;
    }
    return to->CopyFrom(*from);
}
} // namespace

// ----------------------------------------------------------- descriptions

SStreamInfo::~SStreamInfo()
{
    MMF_DELETE(buffers);
}

uint32_t SStreamInfo::CreateBuffers()
{
    // An existing container is kept, so repeated calls neither leak nor empty it.
    if (buffers != nullptr) return MMF_OK;
    return CreateContainer(&buffers);
}

// The index is copied as well, but Append later overwrites it with the copy's position in the set.
uint32_t SStreamInfo::AssignCommon(const SStreamInfo& src)
{
    streamType = src.streamType;
    codec = src.codec;
    index = src.index;
    return CopyContainer(buffers, src.buffers);
}

uint32_t SStreamInfo::AssignFrom(const SStreamInfo& src)
{
    // Every AssignFrom demands an exact class match. AddStream compares GetStreamInfoType before
    // calling, so the assertion holds on that path.
    MMF_ASSERT(src.GetStreamInfoType() == MMF_COMMON_STREAM_INFO);
    return AssignCommon(src);
}

void SVideoStreamInfo::AssignVideo(const SVideoStreamInfo& src)
{
    rateNumerator = src.rateNumerator;
    rateDenominator = src.rateDenominator;
    width = src.width;
    height = src.height;
}

uint32_t SVideoStreamInfo::AssignFrom(const SStreamInfo& src)
{
    MMF_ASSERT(src.GetStreamInfoType() == MMF_VIDEO_STREAM_INFO);
    // The common part goes first. If it fails, the video fields are not touched, but the common
    // fields already copied stay.
    uint32_t code = AssignCommon(src);
    if (code != MMF_OK) return code;
    AssignVideo(static_cast<const SVideoStreamInfo&>(src));
    return MMF_OK;
}

SH264StreamInfo::~SH264StreamInfo()
{
    MMF_DELETE(spsBuffers);
    MMF_DELETE(ppsBuffers);
}

uint32_t SH264StreamInfo::CreateBuffers()
{
    uint32_t code = SStreamInfo::CreateBuffers();
    // Each container is created only if it is missing and only while the earlier steps succeeded.
    // Containers created before a failure stay owned by the object and are freed by its
    // destructor.
    if (code == MMF_OK && spsBuffers == nullptr) code = CreateContainer(&spsBuffers);
    if (code == MMF_OK && ppsBuffers == nullptr) code = CreateContainer(&ppsBuffers);
    return code;
}

uint32_t SH264StreamInfo::AssignFrom(const SStreamInfo& src)
{
    MMF_ASSERT(src.GetStreamInfoType() == MMF_H264_STREAM_INFO);
    const SH264StreamInfo& h264 = static_cast<const SH264StreamInfo&>(src);
    uint32_t code = AssignCommon(src);
    if (code != MMF_OK) return code;
    AssignVideo(h264);
    profile = h264.profile;
    level = h264.level;
    compatibility = h264.compatibility;
    // SPS blocks are copied before PPS blocks, so a PPS failure leaves the SPS blocks already
    // copied.
    code = CopyContainer(spsBuffers, h264.spsBuffers);
    if (code != MMF_OK) return code;
    return CopyContainer(ppsBuffers, h264.ppsBuffers);
}

// This class has no extra containers, so the inherited CreateBuffers is enough for it.
uint32_t SH265StreamInfo::AssignFrom(const SStreamInfo& src)
{
    MMF_ASSERT(src.GetStreamInfoType() == MMF_H265_STREAM_INFO);
    const SH265StreamInfo& h265 = static_cast<const SH265StreamInfo&>(src);
    uint32_t code = AssignCommon(src);
    if (code != MMF_OK) return code;
    AssignVideo(h265);
    profile = h265.profile;
    level = h265.level;
    compatibilityFlags = h265.compatibilityFlags;
    constraintFlags = h265.constraintFlags;
    return MMF_OK;
}

uint32_t SAudioStreamInfo::AssignFrom(const SStreamInfo& src)
{
    MMF_ASSERT(src.GetStreamInfoType() == MMF_AUDIO_STREAM_INFO);
    const SAudioStreamInfo& audio = static_cast<const SAudioStreamInfo&>(src);
    uint32_t code = AssignCommon(src);
    if (code != MMF_OK) return code;
    channels = audio.channels;
    sampleSize = audio.sampleSize;
    sampleRate = audio.sampleRate;
    bitRate = audio.bitRate;
    samplesPerFrame = audio.samplesPerFrame;
    return MMF_OK;
}

// Audio maps to the audio class and text to the common class, while video is chosen by codec. For
// example, stream type 1 with codec 2 gives type 3 (H.264). The JPEG type is never demanded, and
// *type is left untouched on failure.
uint32_t MMFDemandedStreamInfoType(uint32_t streamType, uint32_t codec, uint32_t* type)
{
    switch (streamType)
    {
    case MMF_LIB_STREAM_TYPE_AUDIO: *type = MMF_AUDIO_STREAM_INFO; return MMF_OK;
    case MMF_LIB_STREAM_TYPE_TEXT: *type = MMF_COMMON_STREAM_INFO; return MMF_OK;
    case MMF_LIB_STREAM_TYPE_VIDEO:
        switch (codec)
        {
        case MMF_CODEC_H264: *type = MMF_H264_STREAM_INFO; return MMF_OK;
        case MMF_CODEC_H265: *type = MMF_H265_STREAM_INFO; return MMF_OK;
        case MMF_CODEC_VIDEO: *type = MMF_VIDEO_STREAM_INFO; return MMF_OK;
        default: return MMF_ERROR_VIDEO_CODEC;
        }
    default: return MMF_ERROR_STREAM_TYPE;
    }
}

namespace
{
// The code of a description of the wrong class for a stream of this type.
uint32_t MismatchCode(uint32_t streamType, uint32_t codec)
{
    // Callers reach this only after MMFDemandedStreamInfoType succeeded, so any type other than
    // audio or text is video with one of its three known codecs.
    if (streamType == MMF_LIB_STREAM_TYPE_AUDIO) return MMF_ERROR_AUDIO_DESCRIPTION;
    if (streamType == MMF_LIB_STREAM_TYPE_TEXT) return MMF_ERROR_TEXT_DESCRIPTION;
    // H.264 and H.265 alike: a wrong-sized coded-video description.
    return codec == MMF_CODEC_VIDEO ? MMF_ERROR_VIDEO_DESCRIPTION : MMF_ERROR_CODED_VIDEO_DESCRIPTION;
}
} // namespace

SStreamInfo* MMFNewStreamInfo(uint32_t type)
{
    // The JPEG type and unknown types have no case here and give null.
    switch (type)
    {
    case MMF_COMMON_STREAM_INFO: return MMF_NEW(SStreamInfo, MMF_TAG_STREAMS);
    case MMF_VIDEO_STREAM_INFO: return MMF_NEW(SVideoStreamInfo, MMF_TAG_STREAMS);
    case MMF_H264_STREAM_INFO: return MMF_NEW(SH264StreamInfo, MMF_TAG_STREAMS);
    case MMF_H265_STREAM_INFO: return MMF_NEW(SH265StreamInfo, MMF_TAG_STREAMS);
    case MMF_AUDIO_STREAM_INFO: return MMF_NEW(SAudioStreamInfo, MMF_TAG_STREAMS);
    default: return nullptr;
    }
}

// ------------------------------------------------------------------- set

CBasicStreamsInfo::CBasicStreamsInfo() : m_streams(MMF_TAG_STREAMS, nullptr, sizeof(void*), nullptr, 20, 20) {}

CBasicStreamsInfo::~CBasicStreamsInfo()
{
    Clear();
}

void CBasicStreamsInfo::Clear()
{
    // The vector holds raw pointers owned by the set. Each description is deleted before the
    // vector forgets it.
    for (uint32_t i = 0; i < m_streams.GetCount(); ++i)
    {
        MMF_DELETE(static_cast<SStreamInfo*>(m_streams.PointerAt(i)));
    }
    m_streams.Clear();
}

bool CBasicStreamsInfo::Reset()
{
    Clear();
    // Shrink drops spare storage and Reserve then takes room for 20 pointers again, so the set
    // starts small but ready.
    m_streams.Shrink(0);
    return m_streams.Reserve(20);
}

uint32_t CBasicStreamsInfo::Append(SStreamInfo* copy)
{
    // Append takes ownership. On an insert failure the copy is deleted here and the vector's own
    // error is returned.
    if (!m_streams.Insert(-1, copy))
    {
        MMF_DELETE(copy);
        return m_streams.GetLastError();
    }
    // The index becomes the position in the set: the third description appended gets 2, whatever
    // index the source carried.
    copy->index = static_cast<int32_t>(m_streams.GetCount() - 1);
    return MMF_OK;
}

uint32_t CBasicStreamsInfo::AddStream(const SStreamInfo& src)
{
    uint32_t type = 0;
    uint32_t code = MMFDemandedStreamInfoType(src.streamType, src.codec, &type);
    if (code != MMF_OK) return code;
    // The whole check happens before anything is built, so a rejected source leaves the set
    // unchanged. For example, an H.264 video stream given as a plain SVideoStreamInfo has type 1
    // against demanded 3, which gives the coded-video mismatch code.
    if (src.GetStreamInfoType() != type) return MismatchCode(src.streamType, src.codec);
    SStreamInfo* copy = MMFNewStreamInfo(type);
    if (copy == nullptr) return MMF_ERROR_NO_MEMORY;
    code = copy->CreateBuffers();
    if (code == MMF_OK) code = copy->AssignFrom(src);
    if (code != MMF_OK)
    {
        MMF_DELETE(copy);
        return code;
    }
    return Append(copy);
}

SStreamInfo& CBasicStreamsInfo::operator[](uint32_t i) const
{
    // An index outside the set stops the program rather than returning a bad reference.
    MMF_STRONG_ASSERT(i < m_streams.GetCount());
    return *static_cast<SStreamInfo*>(m_streams.PointerAt(i));
}

uint32_t CBasicStreamsInfo::CopyFrom(const CStreamsInfo& other)
{
    // Without this check, Clear would destroy the source before it was read.
    if (&other == this) return MMF_OK;
    Clear();
    for (uint32_t i = 0; i < other.GetCount(); ++i)
    {
        uint32_t code = AddStream(other[i]);
        if (code != MMF_OK)
        {
            // A failure part-way leaves the set empty rather than partly copied.
            Clear();
            return code;
        }
    }
    return MMF_OK;
}

// An occurrence of -1 finds the last description of the type, and any other value finds the
// zero-based nth one. With types [1,2,1,1] and stream type 1, occurrence 1 gives 2, -1 gives 3,
// and 3 gives -1. Other negative occurrences never count down to 0, so they give -1.
int32_t CBasicStreamsInfo::FindStreamIndex(uint32_t streamType, int32_t occurrence) const
{
    uint32_t count = m_streams.GetCount();
    if (occurrence == -1)
    {
        for (uint32_t i = count; i > 0; --i)
        {
            if ((*this)[i - 1].streamType == streamType) return static_cast<int32_t>(i - 1);
        }
        return -1;
    }
    int32_t skip = occurrence;
    for (uint32_t i = 0; i < count; ++i)
    {
        if ((*this)[i].streamType != streamType) continue;
        if (skip-- == 0) return static_cast<int32_t>(i);
    }
    return -1;
}

void CBasicStreamsInfo::Release()
{
    // The object deletes itself, so the caller must not touch it afterwards.
    MMF_DELETE(this);
}

// ------------------------------------------------- plain C description

namespace
{
// Sizes are those of the plain records; JPEG and unknown types give 0, which matches no record's
// size.
uint32_t RecordSize(uint32_t type)
{
    switch (type)
    {
    case MMF_COMMON_STREAM_INFO: return sizeof(SMMFApiTextRecord);
    case MMF_VIDEO_STREAM_INFO: return sizeof(SMMFApiVideoRecord);
    case MMF_H264_STREAM_INFO: return sizeof(SMMFApiH264Record);
    case MMF_H265_STREAM_INFO: return sizeof(SMMFApiH265Record);
    case MMF_AUDIO_STREAM_INFO: return sizeof(SMMFApiAudioRecord);
    default: return 0;
    }
}

void FreeEntries(SMMFApiBufferEntry* entries)
{
    if (entries == nullptr) return;
    // Walks until the size-0 terminator, freeing each block, and then frees the array itself.
    for (SMMFApiBufferEntry* e = entries; e->size != 0; ++e) MMF_FREE(e->data);
    MMF_FREE(entries);
}

void ReleasePlain(SMMFApiStreamsInfo* info)
{
    if (info->records != nullptr)
    {
        for (uint32_t i = 0; i < info->count; ++i)
        {
            SMMFApiStreamRecord* record = info->records[i];
            if (record == nullptr) continue;
            FreeEntries(record->buffers);
            // Only H.264 records own SPS and PPS arrays. They are recognised by their record size
            // together with the video stream type.
            if (record->size == sizeof(SMMFApiH264Record) && record->streamType == MMF_LIB_STREAM_TYPE_VIDEO)
            {
                SMMFApiH264Record* h264 = reinterpret_cast<SMMFApiH264Record*>(record);
                FreeEntries(h264->sps);
                FreeEntries(h264->pps);
            }
            MMF_FREE(record);
        }
        MMF_FREE(info->records);
    }
    // Leaves an empty description with no callback, so a later AssignTo does not release it again.
    info->count = 0;
    info->records = nullptr;
    info->release = nullptr;
}

// Heap copies of a container's blocks, ended by an entry of size 0.
bool CopyEntries(const CBasicBuffersContainer* container, SMMFApiBufferEntry** out, uint32_t* count)
{
    // A null container gives zero blocks, so the array holds only its terminator.
    uint32_t n = container != nullptr ? container->GetCount() : 0;
    if (count != nullptr) *count = n;
    SMMFApiBufferEntry* entries =
        static_cast<SMMFApiBufferEntry*>(MMF_ALLOC((n + 1) * sizeof(SMMFApiBufferEntry), MMF_TAG_STREAMS));
    if (entries == nullptr) return false;
    // The array has n + 1 entries and is zero-filled, so the terminator and any entries not yet
    // filled have size 0. That lets FreeEntries free a partly filled array.
    memset(entries, 0, (n + 1) * sizeof(SMMFApiBufferEntry));
    *out = entries;
    for (uint32_t i = 0; i < n; ++i)
    {
        SMMFBuffer buffer = container->GetBuffer(i);
        void* copy = MMF_ALLOC(buffer.size, MMF_TAG_STREAMS);
        // A zero-size block may get no allocation at all, so a null result counts as failure only
        // when bytes were needed.
        if (copy == nullptr && buffer.size != 0) return false;
        if (buffer.size != 0) memcpy(copy, buffer.data, buffer.size);
        entries[i].size = buffer.size;
        entries[i].data = copy;
    }
    return true;
}

uint32_t AddEntries(CBasicBuffersContainer* container, const SMMFApiBufferEntry* entries, uint32_t limit)
{
    // A null array or a null container adds nothing and counts as success.
    if (entries == nullptr || container == nullptr) return MMF_OK;
    // Copying stops at whichever comes first, the limit or a size-0 entry. Callers pass UINT32_MAX
    // to rely on the terminator alone.
    for (uint32_t i = 0; i < limit && entries[i].size != 0; ++i)
    {
        // An entry with a non-zero size but no data is rejected as malformed.
        if (entries[i].data == nullptr) return MMF_ERROR_BOX_MALFORMED;
        uint32_t code = container->Add(entries[i].data, entries[i].size);
        if (code != MMF_OK) return code;
    }
    return MMF_OK;
}

SMMFApiStreamRecord* MakeRecord(const SStreamInfo& info)
{
    uint32_t type = info.GetStreamInfoType();
    uint32_t demanded = 0;
    // The record size is chosen from the description's class, so that class must be the one its
    // stream type and codec demand.
    MMF_ASSERT(MMFDemandedStreamInfoType(info.streamType, info.codec, &demanded) == MMF_OK && demanded == type);
    uint32_t size = RecordSize(type);
    SMMFApiStreamRecord* record = static_cast<SMMFApiStreamRecord*>(MMF_ALLOC(size, MMF_TAG_STREAMS));
    if (record == nullptr) return nullptr;
    // Zero-filling leaves every pointer field null, so ReleasePlain can free a record that was
    // only partly filled.
    memset(record, 0, size);
    record->size = size;
    record->streamType = info.streamType;
    record->codec = info.codec;
    return record;
}

// Fills the kind-specific fields and buffer copies; false on allocation failure.
bool FillRecord(SMMFApiStreamRecord* record, const SStreamInfo& info)
{
    uint32_t count = 0;
    // Every kind gets its common blocks copied; the count is stored only in the text record.
    if (!CopyEntries(info.buffers, &record->buffers, &count)) return false;
    switch (info.GetStreamInfoType())
    {
    case MMF_COMMON_STREAM_INFO: {
        SMMFApiTextRecord* text = reinterpret_cast<SMMFApiTextRecord*>(record);
        text->entryCount = count;
        text->index = info.index;
        return true;
    }
    case MMF_AUDIO_STREAM_INFO: {
        const SAudioStreamInfo& audio = static_cast<const SAudioStreamInfo&>(info);
        SMMFApiAudioRecord* r = reinterpret_cast<SMMFApiAudioRecord*>(record);
        r->channels = audio.channels;
        r->sampleSize = audio.sampleSize;
        r->sampleRate = audio.sampleRate;
        r->bitRate = audio.bitRate;
        r->samplesPerFrame = audio.samplesPerFrame;
        return true;
    }
    default: break;
    }
    // Only the video, H.264 and H.265 classes reach this point, and all of them derive from
    // SVideoStreamInfo. The H.264 and H.265 records begin with a video record, so these writes
    // land in their video part.
    const SVideoStreamInfo& video = static_cast<const SVideoStreamInfo&>(info);
    SMMFApiVideoRecord* v = reinterpret_cast<SMMFApiVideoRecord*>(record);
    v->rateNumerator = video.rateNumerator;
    v->rateDenominator = video.rateDenominator;
    v->width = video.width;
    v->height = video.height;
    if (info.GetStreamInfoType() == MMF_H264_STREAM_INFO)
    {
        const SH264StreamInfo& h264 = static_cast<const SH264StreamInfo&>(info);
        SMMFApiH264Record* r = reinterpret_cast<SMMFApiH264Record*>(record);
        r->profile = h264.profile;
        r->level = h264.level;
        r->compatibility = h264.compatibility;
        if (!CopyEntries(h264.spsBuffers, &r->sps, &r->spsCount)) return false;
        if (!CopyEntries(h264.ppsBuffers, &r->pps, &r->ppsCount)) return false;
    }
    else if (info.GetStreamInfoType() == MMF_H265_STREAM_INFO)
    {
        const SH265StreamInfo& h265 = static_cast<const SH265StreamInfo&>(info);
        SMMFApiH265Record* r = reinterpret_cast<SMMFApiH265Record*>(record);
        r->profile = h265.profile;
        r->level = h265.level;
        r->compatibilityFlags = h265.compatibilityFlags;
        r->constraintFlags = h265.constraintFlags;
    }
    return true;
}
} // namespace

uint32_t CBasicStreamsInfo::AssignTo(SMMFApiStreamsInfo& out) const
{
    // Whatever the description held before is freed through its own callback before it is
    // overwritten.
    if (out.release != nullptr) out.release(&out);
    uint32_t count = m_streams.GetCount();
    out.count = count;
    // The callback and count are set before any allocation, so every failure path can use
    // ReleasePlain. With records still null, ReleasePlain skips the loop.
    out.release = ReleasePlain;
    // The extra zeroed slot ends the array with null, and the other slots stay null until filled,
    // which ReleasePlain skips.
    out.records = static_cast<SMMFApiStreamRecord**>(MMF_ALLOC((count + 1) * sizeof(void*), MMF_TAG_STREAMS));
    if (out.records == nullptr)
    {
        ReleasePlain(&out);
        return MMF_ERROR_NO_MEMORY;
    }
    memset(out.records, 0, (count + 1) * sizeof(void*));
    for (uint32_t i = 0; i < count; ++i)
    {
        out.records[i] = MakeRecord((*this)[i]);
        if (out.records[i] == nullptr || !FillRecord(out.records[i], (*this)[i]))
        {
            // The whole output is freed, so on failure the caller gets count 0, null records and
            // no callback.
            ReleasePlain(&out);
            return MMF_ERROR_NO_MEMORY;
        }
    }
    return MMF_OK;
}

uint32_t CBasicStreamsInfo::AssignFrom(const SMMFApiStreamsInfo& in)
{
    // The old contents are dropped even if the input turns out to be bad; any failure below leaves
    // the set empty.
    Clear();
    for (uint32_t i = 0; i < in.count; ++i)
    {
        // A null records array with a non-zero count is treated like a null record.
        const SMMFApiStreamRecord* record = in.records != nullptr ? in.records[i] : nullptr;
        if (record == nullptr)
        {
            Clear();
            return MMF_ERROR_STREAM_TYPE;
        }
        uint32_t type = 0;
        uint32_t code = MMFDemandedStreamInfoType(record->streamType, record->codec, &type);
        // A record's size must equal exactly the size of its type. For example, a video record
        // with codec 2 but the plain video size gives the coded-video mismatch code.
        if (code == MMF_OK && record->size != RecordSize(type)) code = MismatchCode(record->streamType, record->codec);
        SStreamInfo* info = code == MMF_OK ? MMFNewStreamInfo(type) : nullptr;
        if (code == MMF_OK && info == nullptr) code = MMF_ERROR_NO_MEMORY;
        if (code == MMF_OK) code = info->CreateBuffers();
        if (code == MMF_OK)
        {
            info->streamType = record->streamType;
            info->codec = record->codec;
            uint32_t limit = UINT32_MAX;
            // Text records are bounded by entryCount as well as the terminator, while the other
            // kinds rely only on the terminator.
            if (type == MMF_COMMON_STREAM_INFO) limit = reinterpret_cast<const SMMFApiTextRecord*>(record)->entryCount;
            code = AddEntries(info->buffers, record->buffers, limit);
        }
        if (code == MMF_OK && type == MMF_AUDIO_STREAM_INFO)
        {
            const SMMFApiAudioRecord* r = reinterpret_cast<const SMMFApiAudioRecord*>(record);
            SAudioStreamInfo* audio = static_cast<SAudioStreamInfo*>(info);
            audio->channels = r->channels;
            audio->sampleSize = r->sampleSize;
            audio->sampleRate = r->sampleRate;
            audio->bitRate = r->bitRate;
            audio->samplesPerFrame = r->samplesPerFrame;
        }
        else if (code == MMF_OK && type != MMF_COMMON_STREAM_INFO)
        {
            const SMMFApiVideoRecord* v = reinterpret_cast<const SMMFApiVideoRecord*>(record);
            SVideoStreamInfo* video = static_cast<SVideoStreamInfo*>(info);
            video->rateNumerator = v->rateNumerator;
            video->rateDenominator = v->rateDenominator;
            video->width = v->width;
            video->height = v->height;
            if (type == MMF_H264_STREAM_INFO)
            {
                const SMMFApiH264Record* r = reinterpret_cast<const SMMFApiH264Record*>(record);
                SH264StreamInfo* h264 = static_cast<SH264StreamInfo*>(info);
                h264->profile = r->profile;
                h264->level = r->level;
                h264->compatibility = r->compatibility;
                // The SPS and PPS arrays are each bounded by their count and by their size-0
                // terminator.
                code = AddEntries(h264->spsBuffers, r->sps, r->spsCount);
                if (code == MMF_OK) code = AddEntries(h264->ppsBuffers, r->pps, r->ppsCount);
            }
            else if (type == MMF_H265_STREAM_INFO)
            {
                const SMMFApiH265Record* r = reinterpret_cast<const SMMFApiH265Record*>(record);
                SH265StreamInfo* h265 = static_cast<SH265StreamInfo*>(info);
                h265->profile = r->profile;
                h265->level = r->level;
                h265->compatibilityFlags = r->compatibilityFlags;
                h265->constraintFlags = r->constraintFlags;
            }
        }
        // On success Append takes ownership. On any earlier failure the description built so far
        // is deleted here.
        if (code == MMF_OK) code = Append(info);
        else MMF_DELETE(info);
        if (code != MMF_OK)
        {
            Clear();
            return code;
        }
    }
    return MMF_OK;
}
} // namespace MMF
