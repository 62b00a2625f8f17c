#pragma once

#include "Engine/Linux/Pal/Pal.h"
#include "Library/MediaContentInfo/CStreamInfo.h"

// The owner of a stream table: up to ten stream records with their codec
// bytes. Reference counted (starts at 1); the last Release deletes it.
class CMediaContentInfoSource : public IMediaContentInfo
{
public:
    CMediaContentInfoSource();
    ~CMediaContentInfoSource() override;

    int32_t AddRef() override;
    int32_t Release() override;
    IMediaContentInfo* QueryInterface(uint32_t id) override;
    uint32_t GetStreamsNumber() override { return m_streamsNumber; }
    uint32_t GetStreamType(uint32_t streamIndex) override;
    SContentStream* GetStream(uint32_t streamIndex) override;
    SContentVideoStream* GetVideoStream(uint32_t streamIndex) override;
    SContentAudioStream* GetAudioStream(uint32_t streamIndex) override;
    int64_t GetPosition() override { return m_position; }
    SHlsVodList* GetHlsVodList() override { return m_hlsVodList; }
    CDASHVodList* GetDashVodList() override { return m_dashVodList; }
    bool CreateAttachedObject(uint32_t kind, AttachedObjectFactory factory) override;
    bool SetAttachedObject(uint32_t kind, IAttachedObject* object) override;
    IAttachedObject* GetAttachedObject(uint32_t kind) override;

    // Appends a copy of the record. With copyExtraData the codec bytes are
    // copied; without it the table takes over the caller's array (made with
    // new[] or the tracked array allocation). False when the table is full or
    // the media type is unknown; the caller then still owns its array.
    bool AddStream(const SContentStream& stream, bool copyExtraData);

    void SetPosition(int64_t position) { m_position = position; }
    // A new table (count 1) like from, with the record at index replaced by
    // replacement (its codec bytes copied), the properties and position
    // kept: the description of a stream whose decoder configuration changed.
    // from is left as it is. Null when memory runs out.
    static CMediaContentInfoSource* CreateReplacing(IMediaContentInfo& from, uint32_t index,
                                                    const SContentStream& replacement);
    // Attach a VOD segment list with the function that frees it; the table
    // frees it (and one attached earlier) when it goes.
    void SetHlsVodList(SHlsVodList* list, void (*release)(SHlsVodList*));
    void SetDashVodList(CDASHVodList* list, void (*release)(CDASHVodList*));

private:
    SContentStream* m_streams[MEDIA_CONTENT_INFO_MAX_STREAMS];
    uint32_t m_streamsNumber;
    volatile int32_t m_refCount;
    IAttachedObject* m_attachedObject;
    SPalMutex m_mutex;
    int64_t m_position;
    SHlsVodList* m_hlsVodList;
    CDASHVodList* m_dashVodList;
    void (*m_hlsVodListRelease)(SHlsVodList*);
    void (*m_dashVodListRelease)(CDASHVodList*);
};
