#pragma once

// What a file writer needs of the object that decides where each part of the
// file lands: every part (file-level boxes, media data, movie box, one
// sample table of one track) is written into a *component* that the composer
// hands out as a CFileIO. The standard composer lays out a plain file; a test
// composer can keep every component in memory.

#include "Library/ContainerLibs/MMF/IO/CFileIO.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BaseMediaTableIds.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxBasics.h"

#include <cstdint>

namespace MMF {
namespace IsoBaseMediaObjects {

enum EBaseMediaFileComponentId : uint32_t
{
    BASE_MEDIA_FILE_COMPONENT_FILE_START = 0,
    BASE_MEDIA_FILE_COMPONENT_MEDIA_DATA = 3,
    BASE_MEDIA_FILE_COMPONENT_MOVIE = 6,
    BASE_MEDIA_FILE_COMPONENT_TRACK_TABLE = 8,
};

constexpr uint32_t kNoTrackId = 0xFFFFFFFF;

struct SBaseMediaFileComponentRef
{
    SBaseMediaFileComponentRef(uint32_t id_) : id(id_), tableId(0), trackId(kNoTrackId) {}
    SBaseMediaFileComponentRef(uint32_t id_, uint32_t trackId_) : id(id_), tableId(0), trackId(trackId_) {}
    SBaseMediaFileComponentRef(uint32_t id_, uint32_t tableId_, uint32_t trackId_)
        : id(id_), tableId(tableId_), trackId(trackId_)
    {
    }

    uint32_t id;
    uint32_t tableId;
    uint32_t trackId;
};

// Where a table of an existing file lies (a file opened to continue writing).
struct SBaseMediaFileContentLocation
{
    uint32_t locationId;
    uint32_t words[3];
    uint64_t offset;
};

// Access types of a component: 1 positioned read/write, 2 append.
enum EComponentAccessType : uint32_t
{
    COMPONENT_ACCESS_READ = 0,
    COMPONENT_ACCESS_READ_WRITE = 1,
    COMPONENT_ACCESS_APPEND = 2,
};

// Bits of a table record's flags word.
enum : uint32_t
{
    // The table's component holds the finished box as it stands (no fresh
    // copy is needed when the movie box is written).
    TABLE_FLAG_COMPONENT_AS_IS = 1,
};

// Bool results mean success; Close answers true when every finalisation
// step succeeded.
class CBaseMediaFileComposer : public CBaseMediaBoxBasicWriter
{
public:
    ~CBaseMediaFileComposer() override = default;

    // The segment composer's open; 0 or a library error code.
    virtual uint32_t Open() = 0;
    virtual bool Close(uint32_t flags) = 0;
    virtual bool WriteFileHeader() = 0;
    // Null when the component has no writer.
    virtual IO::CFileIO* GetComponentWriter(const SBaseMediaFileComponentRef& ref) = 0;
    virtual bool SetComponentAccessType(const SBaseMediaFileComponentRef& ref, uint32_t accessType) = 0;
    // Appends the finished table of `ref` to the movie box and stores where
    // it went (a file offset) in `position`.
    virtual bool AddTableToTrailer(const SBaseMediaFileComponentRef& ref, uint64_t& position) = 0;
    virtual IO::CFileIO* GetTrailerWriter() = 0;
    virtual void ReleaseTrailerWriter(IO::CFileIO* writer) = 0;
    virtual bool AddTableToSidx(const SBaseMediaFileComponentRef& ref) = 0;
    // action 0 sets, 1 clears `bits` in the table record's flags word.
    virtual bool SetTableFlags(const SBaseMediaFileComponentRef& ref, uint32_t bits, uint32_t action) = 0;
    virtual bool SetContentLocationForComponent(const SBaseMediaFileComponentRef& ref,
                                                const SBaseMediaFileContentLocation& location) = 0;
    virtual bool BeginMediaData() = 0;
    virtual bool GetSizes(uint64_t* pendingBytes, uint64_t* fileSize) = 0;
    // Gives a component back once its owner is done with it.
    virtual bool ReleaseComponentWriter(const SBaseMediaFileComponentRef& ref) = 0;
};

} // namespace IsoBaseMediaObjects
} // namespace MMF
