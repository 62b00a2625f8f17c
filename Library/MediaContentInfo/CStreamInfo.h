#pragma once

#include <cstdint>

#define MEDIA_CONTENT_INFO_MAX_STREAMS 10

enum : uint32_t
{
    MEDIA_TYPE_VIDEO = 0,
    MEDIA_TYPE_AUDIO = 1,
    MEDIA_TYPE_TEXT = 2,
    MEDIA_TYPE_CUSTOM = 3,
    // What GetStreamType answers for an index outside the table.
    MEDIA_TYPE_NONE = 0xFFFFFFFFu,
};

enum : uint32_t
{
    VIDEO_CODEC_H264 = 1,
    VIDEO_CODEC_H265 = 2,
    AUDIO_CODEC_AAC = 1,
};

// One stream of a stream table. The record is as long as its kind needs:
// text and custom streams use this part only.
struct SContentStream
{
    uint32_t mediaType;
    uint32_t producerValue;  // the producer's value, copied unchanged
    uint8_t* extradata;      // codec configuration bytes, owned by the table
    uint32_t extradataSize;
    uint32_t bitRate;        // bits per second
    uint32_t codec;
};

struct SContentVideoStream : SContentStream
{
    uint32_t width;
    uint32_t height;
    float frameRate;
};

struct SContentH264Stream : SContentVideoStream
{
    // The three bytes that follow the NAL header of the sequence parameter set.
    uint8_t profile;
    uint8_t compatibility;
    uint8_t level;
    uint8_t reserved;
};

struct SContentH265Stream : SContentVideoStream
{
    uint32_t values[5];  // filled by the H.265 producers, copied unchanged
};

struct SContentAudioStream : SContentStream
{
    uint32_t sampleRate;
    uint32_t sampleSize;
    uint32_t channels;
};

// Bytes of a stream record by its kind and codec; 0 for an unknown kind.
uint32_t ContentStreamRecordSize(const SContentStream& stream);

// An object that the owner of a stream table hangs on it.
class IAttachedObject
{
public:
    virtual ~IAttachedObject() {}
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
};

typedef IAttachedObject* (*AttachedObjectFactory)();

struct SHlsVodList;
class CDASHVodList;

// Base of the stream tables: five properties of the whole content set by the
// source that owns the table. Reference counted through AddRef and Release.
class CStreamInfo
{
public:
    CStreamInfo() : m_properties{0, 0, 0, 0, 0} {}
    virtual ~CStreamInfo() {}
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;

    uint32_t m_properties[5];
};

// The stream table interface read by sinks, muxers and the stream records.
// Lookups by index answer null (or MEDIA_TYPE_NONE) outside the table.
class IMediaContentInfo : public CStreamInfo
{
public:
    virtual IMediaContentInfo* QueryInterface(uint32_t id) = 0;
    virtual uint32_t GetVideoWidth();
    virtual uint32_t GetVideoHeight();
    virtual float GetVideoFrameRate();
    virtual uint32_t GetVideoBitRate();
    virtual uint32_t GetAudioBitRate();
    virtual uint32_t GetStreamsNumber() = 0;
    virtual uint32_t GetStreamType(uint32_t streamIndex) = 0;
    virtual SContentStream* GetStream(uint32_t streamIndex) = 0;
    virtual SContentVideoStream* GetVideoStream(uint32_t streamIndex) = 0;
    virtual SContentAudioStream* GetAudioStream(uint32_t streamIndex) = 0;
    virtual int64_t GetPosition() = 0;
    virtual SHlsVodList* GetHlsVodList() = 0;
    virtual CDASHVodList* GetDashVodList() = 0;
    virtual bool CreateAttachedObject(uint32_t kind, AttachedObjectFactory factory) = 0;
    virtual bool SetAttachedObject(uint32_t kind, IAttachedObject* object) = 0;
    virtual IAttachedObject* GetAttachedObject(uint32_t kind) = 0;

private:
    SContentVideoStream* FirstVideoStream();
};

// Logs the table line by line; with withExtraData also the codec bytes.
void PrintStreamsInfo(IMediaContentInfo& info, bool withExtraData);
