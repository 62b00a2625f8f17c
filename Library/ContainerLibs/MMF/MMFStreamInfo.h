#pragma once

// Stream descriptions: what one track carries. A set (CBasicStreamsInfo)
// keeps deep copies of what it is given; configuration blocks are shared by
// reference count between copies.

#include <cstddef>
#include <cstdint>

#include "Library/ContainerLibs/MMF/MMFContainers.h"
#include "Library/ContainerLibs/MMF/MMFObject.h"
#include "Library/ContainerLibs/MMF/MMFValues.h"

namespace MMF
{
enum EMMFStreamInfoType : uint32_t
{
    MMF_COMMON_STREAM_INFO = 0,
    MMF_VIDEO_STREAM_INFO = 1,
    MMF_JPEG_STREAM_INFO = 2,
    MMF_H264_STREAM_INFO = 3,
    MMF_H265_STREAM_INFO = 4,
    MMF_AUDIO_STREAM_INFO = 5,
};

enum : uint32_t
{
    MMF_LIB_STREAM_TYPE_VIDEO = 1,
    MMF_LIB_STREAM_TYPE_AUDIO = 2,
    MMF_LIB_STREAM_TYPE_TEXT = 3,
};

enum EMMFCodec : uint32_t
{
    MMF_CODEC_TEXT = 0,
    MMF_CODEC_VIDEO = 1,
    MMF_CODEC_H264 = 2,
    MMF_CODEC_PCM_S16LE = 3,
    MMF_CODEC_PCM_S16BE = 4,
    MMF_CODEC_PCM_U8 = 8,
    MMF_CODEC_AAC = 10,
    MMF_CODEC_H265 = 11,
};

struct SStreamInfo
{
    SStreamInfo() = default;
    virtual ~SStreamInfo();
    SStreamInfo(const SStreamInfo&) = delete;
    SStreamInfo& operator=(const SStreamInfo&) = delete;

    // 0, or 1 when a container cannot be obtained.
    virtual uint32_t CreateBuffers();
    // The source must be of this class's type (else a stop); 0 or a code.
    virtual uint32_t AssignFrom(const SStreamInfo& src);
    virtual uint32_t GetStreamInfoType() const { return MMF_COMMON_STREAM_INFO; }

    uint32_t streamType = 0;
    uint32_t codec = 0;
    int32_t index = -1;
    CBasicBuffersContainer* buffers = nullptr;

protected:
    uint32_t AssignCommon(const SStreamInfo& src);
};

struct SVideoStreamInfo : SStreamInfo
{
    uint32_t AssignFrom(const SStreamInfo& src) override;
    uint32_t GetStreamInfoType() const override { return MMF_VIDEO_STREAM_INFO; }

    uint32_t rateNumerator = 0;
    uint32_t rateDenominator = 1;
    uint32_t width = 0;
    uint32_t height = 0;

protected:
    void AssignVideo(const SVideoStreamInfo& src);
};

struct SJpegStreamInfo : SStreamInfo
{
    uint32_t GetStreamInfoType() const override { return MMF_JPEG_STREAM_INFO; }
};

struct SH264StreamInfo : SVideoStreamInfo
{
    ~SH264StreamInfo() override;
    uint32_t CreateBuffers() override;
    uint32_t AssignFrom(const SStreamInfo& src) override;
    uint32_t GetStreamInfoType() const override { return MMF_H264_STREAM_INFO; }

    uint8_t profile = 0;
    uint8_t level = 0;
    uint8_t compatibility = 0;
    CBasicBuffersContainer* spsBuffers = nullptr;
    CBasicBuffersContainer* ppsBuffers = nullptr;
};

struct SH265StreamInfo : SVideoStreamInfo
{
    uint32_t AssignFrom(const SStreamInfo& src) override;
    uint32_t GetStreamInfoType() const override { return MMF_H265_STREAM_INFO; }

    uint8_t profile = 1;
    uint8_t level = 123;
    uint32_t compatibilityFlags = 0;
    uint64_t constraintFlags = 0;
};

struct SAudioStreamInfo : SStreamInfo
{
    uint32_t AssignFrom(const SStreamInfo& src) override;
    uint32_t GetStreamInfoType() const override { return MMF_AUDIO_STREAM_INFO; }

    uint32_t channels = 0;
    uint32_t sampleSize = 0;
    uint32_t sampleRate = 0;
    uint32_t bitRate = 0;
    uint32_t samplesPerFrame = 0;
};

// ------------------------------------------------ plain C description
// Records of the plain description used by the library's C functions. Each
// starts with its own size; buffer arrays of the kind-specific records end
// with an entry of size 0 (the text record also carries its count).
extern "C" {
struct SMMFApiBufferEntry
{
    uint32_t size;
    void* data;
};

struct SMMFApiStreamRecord
{
    uint32_t size;
    uint32_t streamType;
    uint32_t codec;
    SMMFApiBufferEntry* buffers;
};

struct SMMFApiTextRecord
{
    SMMFApiStreamRecord header;
    uint32_t entryCount;
    int32_t index;
};

struct SMMFApiVideoRecord
{
    SMMFApiStreamRecord header;
    uint32_t rateNumerator;
    uint32_t rateDenominator;
    uint32_t width;
    uint32_t height;
};

struct SMMFApiAudioRecord
{
    SMMFApiStreamRecord header;
    uint32_t channels;
    uint32_t sampleSize;
    uint32_t sampleRate;
    uint32_t bitRate;
    uint32_t samplesPerFrame;
};

struct SMMFApiH264Record
{
    SMMFApiVideoRecord video;
    uint8_t profile;
    uint8_t level;
    uint8_t compatibility;
    uint32_t spsCount;
    SMMFApiBufferEntry* sps;
    uint32_t ppsCount;
    SMMFApiBufferEntry* pps;
};

struct SMMFApiH265Record
{
    SMMFApiVideoRecord video;
    uint8_t profile;
    uint8_t level;
    uint32_t compatibilityFlags;
    uint64_t constraintFlags;
};

struct SMMFApiStreamsInfo
{
    uint32_t count;
    SMMFApiStreamRecord** records;
    void (*release)(SMMFApiStreamsInfo* info);
};
} // extern "C"

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(SMMFApiTextRecord) == 24 && offsetof(SMMFApiTextRecord, index) == 20, "text record");
static_assert(offsetof(SMMFApiStreamRecord, buffers) == 12, "buffer array at byte 12");
static_assert(sizeof(SMMFApiVideoRecord) == 32 && offsetof(SMMFApiVideoRecord, height) == 28, "video record");
static_assert(sizeof(SMMFApiAudioRecord) == 36 && offsetof(SMMFApiAudioRecord, samplesPerFrame) == 32,
              "audio record");
static_assert(sizeof(SMMFApiH264Record) == 52 && offsetof(SMMFApiH264Record, profile) == 32 &&
                  offsetof(SMMFApiH264Record, spsCount) == 36 && offsetof(SMMFApiH264Record, pps) == 48,
              "H.264 record");
static_assert(sizeof(SMMFApiH265Record) == 48 && offsetof(SMMFApiH265Record, compatibilityFlags) == 36 &&
                  offsetof(SMMFApiH265Record, constraintFlags) == 40,
              "H.265 record");
#endif

class CStreamsInfo
{
public:
    virtual ~CStreamsInfo() = default;
    virtual void Clear() = 0;
    virtual uint32_t GetCount() const = 0;
    virtual uint32_t AddStream(const SStreamInfo& src) = 0;
    virtual SStreamInfo& operator[](uint32_t i) const = 0;
    virtual uint32_t CopyFrom(const CStreamsInfo& other) = 0;
    virtual uint32_t AssignFrom(const SMMFApiStreamsInfo& in) = 0;
    virtual uint32_t AssignTo(SMMFApiStreamsInfo& out) const = 0;
    virtual int32_t FindStreamIndex(uint32_t streamType, int32_t occurrence) const = 0;
    virtual void Release() = 0;
};

class CBasicStreamsInfo : public CStreamsInfo
{
public:
    CBasicStreamsInfo();
    ~CBasicStreamsInfo() override;

    void Clear() override;
    uint32_t GetCount() const override { return m_streams.GetCount(); }
    // 0, 1, or 43-48 for a description of the wrong class or an unknown
    // type or codec; the set is unchanged on failure.
    uint32_t AddStream(const SStreamInfo& src) override;
    SStreamInfo& operator[](uint32_t i) const override;
    uint32_t CopyFrom(const CStreamsInfo& other) override;
    uint32_t AssignFrom(const SMMFApiStreamsInfo& in) override;
    uint32_t AssignTo(SMMFApiStreamsInfo& out) const override;
    int32_t FindStreamIndex(uint32_t streamType, int32_t occurrence) const override;
    void Release() override;

    // Room for 20 descriptions; true on success.
    bool Reset();

private:
    uint32_t Append(SStreamInfo* copy);
    CMMFVector m_streams;
};

// The description class that AddStream demands for a stream type and codec:
// 0 with its type, or 47/48.
uint32_t MMFDemandedStreamInfoType(uint32_t streamType, uint32_t codec, uint32_t* type);
// A new description of a type, through the library allocation; null on failure.
SStreamInfo* MMFNewStreamInfo(uint32_t type);
} // namespace MMF
