#pragma once

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxPositions.h"
#include "Library/ContainerLibs/MMF/MMFObject.h"

#include <cstdint>

namespace MMF {
namespace IsoBaseMediaObjects {

// A box path that owns its codes: n pointers into one block of 5n bytes.
struct CCustomBoxPath
{
    const char** path;
    uint32_t pathSize;
    uint32_t flags;

    // Deep copy into `to` (empty before): 0, or 1 when no memory.
    static uint32_t Copy(const SBaseMediaBoxPath& from, CCustomBoxPath& to);
    static void Free(CCustomBoxPath& path);
    static bool Equal(const SBaseMediaBoxPath& a, const SBaseMediaBoxPath& b);
    SBaseMediaBoxPath AsPath() const { return SBaseMediaBoxPath{path, pathSize, flags}; }
};

enum ECustomBoxUsage : uint32_t
{
    CUSTOM_BOX_FOR_READING = 0x1,
    CUSTOM_BOX_FOR_WRITING = 0x2,
};

enum ECustomBoxContent : uint32_t
{
    CUSTOM_BOX_CONTENT_NEW_FILES = 0x2,
    CUSTOM_BOX_CONTENT_REOPENED = 0x4,
    CUSTOM_BOX_CONTENT_REOPENED_UPDATE = 0x8,
};

// What a reader tells of one box: the owner (-1 file level, else the track
// index), type, payload position, header size and payload size.
struct SBaseMediaBoxInfo
{
    int32_t track;
    char type[4];
    uint64_t payloadPosition;
    uint32_t headerSize;
    uint64_t payloadSize;
};

// A box read for a configuration (whole box, header included): true keeps
// the bytes until the reader is closed.
typedef bool (*CustomBoxReadCallback)(const void* data, uint32_t size, const SBaseMediaBoxInfo* box);
// A kept box handed back when its reader closes; the reader frees the bytes
// afterwards.
typedef void (*CustomBoxReleaseCallback)(void* userData, uintptr_t argument, const SBaseMediaBoxInfo* box,
                                         const void* data, uint32_t size);

// One extra box that writers insert at a given place, or that readers read
// from files opened with the custom-box mode bit (usage flag 1 and a read
// callback).
struct CCustomBoxConfiguration
{
    uint32_t configurationId;
    uint32_t usageFlags;
    uint32_t placementMode;
    uint32_t positionId;
    uint32_t operation;
    uint32_t boxId;
    uint32_t value;
    uint32_t boxEnd;
    SBaseMediaBoxPath boxPath;  // copied by the registry; its own copy owns the codes
    uint32_t selectionValue;    // handed to the track-select callback
    uint32_t contentFlags;
    uint32_t bufferSize;
    const void* buffer;         // ready box bytes, header included; not owned
    BoxContentCallback contentCallback;
    BoxUpdateCallback updateCallback;
    uint64_t value64;
    uintptr_t userWord1;           // readers: the user word kept with the box
    uintptr_t userWord2;           // readers: the release callback's argument
    CustomBoxReadCallback readCallback;
    CustomBoxReleaseCallback releaseCallback;
    void* releaseUserData;
};

// Answers 1 when the configuration applies, with the track id (-1 file level).
typedef uint32_t (*CustomBoxTrackSelectCallback)(void* context, uint32_t selectionValue, uint32_t* trackIdOut);

// The library-wide registry of custom boxes.
class CCustomBoxConfigurations : public CMMFCustomBoxConfigurationsObject
{
public:
    CCustomBoxConfigurations();
    ~CCustomBoxConfigurations() override;
    uint32_t GetObjectType() const override { return MMF_OBJECT_TYPE_CONFIGURATION; }
    virtual void Release() {}
    virtual void SetTrackSelectCallback(CustomBoxTrackSelectCallback callback) { m_trackSelect = callback; }
    // Keeps a copy with its own copy of the path: 0, or 1 when no memory.
    virtual uint32_t Add(const CCustomBoxConfiguration& configuration);
    // These act on the first configuration with the id; 32 when there is none.
    virtual uint32_t Remove(uint32_t id);
    virtual bool Contains(uint32_t id) const;
    virtual uint32_t SetBuffer(uint32_t id, const void* buffer, uint32_t size);
    virtual uint32_t SetUpdateCallback(uint32_t id, BoxUpdateCallback callback);
    virtual uint32_t SetUserWords(uint32_t id, uintptr_t word1, uintptr_t word2);

    const CCustomBoxConfiguration& operator[](uint32_t index) const;
    uint32_t GetCount() const { return m_configurations.GetCount(); }
    CustomBoxTrackSelectCallback GetTrackSelectCallback() const { return m_trackSelect; }

    CCustomBoxConfigurations(const CCustomBoxConfigurations&) = delete;
    CCustomBoxConfigurations& operator=(const CCustomBoxConfigurations&) = delete;

private:
    struct SConfigurations
    {
        CCustomBoxConfiguration* items;
        uint32_t count;
        uint32_t capacity;
        uint32_t GetCount() const { return count; }
    };
    CCustomBoxConfiguration* Find(uint32_t id) const;

    SConfigurations m_configurations;
    CustomBoxTrackSelectCallback m_trackSelect;
};

} // namespace IsoBaseMediaObjects
} // namespace MMF
