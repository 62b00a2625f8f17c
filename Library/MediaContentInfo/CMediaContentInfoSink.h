#pragma once

#include "Library/MediaContentInfo/CMediaContentInfoSource.h"

// A sink's view of a source's stream table: forwards to the source, on which
// it holds one reference. Reference counted on its own (starts at 1).
class CMediaContentInfoSink : public IMediaContentInfo
{
public:
    explicit CMediaContentInfoSink(CMediaContentInfoSource* source);
    ~CMediaContentInfoSink() override;

    // Wraps source and takes a reference on it; the reference on a source held
    // before is released.
    void SetSource(CMediaContentInfoSource* source);

    int32_t AddRef() override;
    int32_t Release() override;
    IMediaContentInfo* QueryInterface(uint32_t id) override;
    uint32_t GetStreamsNumber() override;
    uint32_t GetStreamType(uint32_t streamIndex) override;
    SContentStream* GetStream(uint32_t streamIndex) override;
    SContentVideoStream* GetVideoStream(uint32_t streamIndex) override;
    SContentAudioStream* GetAudioStream(uint32_t streamIndex) override;
    int64_t GetPosition() override;
    SHlsVodList* GetHlsVodList() override;
    CDASHVodList* GetDashVodList() override;
    bool CreateAttachedObject(uint32_t kind, AttachedObjectFactory factory) override;
    bool SetAttachedObject(uint32_t kind, IAttachedObject* object) override;
    IAttachedObject* GetAttachedObject(uint32_t kind) override;

private:
    CMediaContentInfoSource* m_source;
    volatile int32_t m_refCount;
};
