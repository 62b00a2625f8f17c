#pragma once

// The composer of a plain MP4 file on disk: the file-level boxes, an optional
// reserved "free" box, the media data box, and at close the movie box, either
// in the reserved space at the front (when it fits) or after the media data.
// Every sample table of every track is kept in memory until the movie box is
// written. Everything reaches the disk through one buffered file over the
// POSIX file; with a reserve the movie box is built in memory first.
//
// Bool results mean success; failures are reported through the owner's
// CErrorReporting (or by the file objects) before they return.

#include "Library/ContainerLibs/MMF/IO/CFileBufferIOObject.h"
#include "Library/ContainerLibs/MMF/IO/CFsFileIO.h"
#include "Library/ContainerLibs/MMF/IO/CMemoryFileIO.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Composers/BaseMediaFileComposer.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/MainComponentWriter.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Params/BaseMediaParams.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Params/TrackIdMapping.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "Library/ContainerLibs/MMF/MMFStreamInfo.h"
#include "Library/ContainerLibs/MMF/MMFValues.h"

#include <cstdint>

namespace MMF {
class CBaseMediaReaderInterfaceObject;
namespace IsoBaseMediaObjects {

// Parameter 20: bytes reserved for the movie box at the front of the file.
constexpr uint32_t PARAM_MOVIE_RESERVE = 20;
// The smallest reserve taken.
constexpr uint32_t kMinimumMovieReserve = 129;

// ControlFsFile commands.
enum : uint32_t
{
    FS_FILE_RELEASE_HANDLE = 1,
    FS_FILE_REOPEN = 2,
};

// Close flags.
enum : uint32_t
{
    CLOSE_DELETE_FILE = 1,
    CLOSE_NO_FINALIZE = 2,
    CLOSE_MOVIE_BUFFER_AT_LEAST_MOVIE = 4,
};

class CStandardBaseMediaFileComposer : public CBaseMediaFileComposer
{
public:
    // Makes the object under the buffered file; tests put their own there.
    typedef IO::CFsFileIO* (*FsFileFactory)(CErrorReporting* errors, void* argument);

    CStandardBaseMediaFileComposer(CStreamsInfo& streams, CBaseMediaTrackIdMapping& mapping, CBaseMediaParams& params,
                                   CBaseMediaWriter& writer, CErrorReporting& errors);
    ~CStandardBaseMediaFileComposer() override;

    // Opened through OpenFile instead: 0.
    uint32_t Open() override { return MMF_OK; }
    bool Close(uint32_t flags) override { return CloseComposer((flags & CLOSE_DELETE_FILE) == 0, flags); }
    bool WriteFileHeader() override;
    IO::CFileIO* GetComponentWriter(const SBaseMediaFileComponentRef& ref) override;
    bool SetComponentAccessType(const SBaseMediaFileComponentRef& ref, uint32_t accessType) override;
    bool AddTableToTrailer(const SBaseMediaFileComponentRef& ref, uint64_t& position) override;
    IO::CFileIO* GetTrailerWriter() override { return m_movieWriter; }
    void ReleaseTrailerWriter(IO::CFileIO*) override {}
    bool AddTableToSidx(const SBaseMediaFileComponentRef&) override { return false; }
    bool SetTableFlags(const SBaseMediaFileComponentRef& ref, uint32_t bits, uint32_t action) override;
    bool SetContentLocationForComponent(const SBaseMediaFileComponentRef& ref,
                                        const SBaseMediaFileContentLocation& location) override;
    bool BeginMediaData() override;
    bool GetSizes(uint64_t* pendingBytes, uint64_t* fileSize) override;
    // Tables stay in memory until the composer closes.
    bool ReleaseComponentWriter(const SBaseMediaFileComponentRef&) override { return true; }

    // Takes parameter 20 (code 65 below 129, or when its 'free' box would
    // pass 32 bits) and prepares the track list.
    bool OpenNewFile(CParamsContainer* params);
    // A file to be continued: records where its media data box lies (16
    // without 'mdat' or 'moov'); 67 when the movie box does not follow the
    // media data, 66 for parameter 20. Nothing of the file changes.
    bool OpenExistingFile(CBaseMediaReaderInterfaceObject& reader, CParamsContainer* params);
    // Creates (mode 2) the file and the objects over it. A failure closes
    // the composer and removes the new file. Mode 3 continues the file of
    // OpenExistingFile: the old movie box is cut off only once everything
    // else succeeded, so a failed open leaves the file as it was.
    bool OpenFile(const char* name, uint32_t mode);
    bool ControlFsFile(uint32_t command, const uint32_t* maskAndValue);
    // Size 0 or at least the name's size with its zero: copied; else 30.
    bool GetFileName(char* buffer, uint32_t size);
    uint32_t GetFileNameSize() const;
    void SetBufferSize(uint32_t size) { m_bufferSize = size; }
    // A track entry for the newest stream, then its track in the writer.
    bool AddTrack();
    // Finalises (unless flag bit 0 or 1 is set) and releases everything.
    bool CloseComposer(bool finalise, uint32_t flags);

    bool HasReserve() const { return m_reserve; }

    // Test hook: a null factory restores the plain POSIX file.
    static void SetFsFileFactory(FsFileFactory factory, void* argument);

    CStandardBaseMediaFileComposer(const CStandardBaseMediaFileComposer&) = delete;
    CStandardBaseMediaFileComposer& operator=(const CStandardBaseMediaFileComposer&) = delete;

private:
    struct STableRecord
    {
        uint32_t flags;
        IO::CMemoryFileIO* file;
        SBaseMediaFileContentLocation location;
    };
    struct STrackEntry
    {
        uint32_t trackId;  // 0: free
        STableRecord tables[STSS_TABLE + 1];
    };

    bool AppendTrackEntry(uint32_t trackId);
    STrackEntry* FindTrack(uint32_t trackId);
    STableRecord* FindTable(const SBaseMediaFileComponentRef& ref);
    void FreeTracks();
    // Fills a new table file with the stored table of a file being continued.
    bool LoadExistingTable(STableRecord& table);
    uint32_t BufferSizeFor(uint32_t componentId);
    // Finalisation steps of CloseComposer.
    bool Finalise(uint32_t flags);
    bool RecoverFromWriteError();
    bool PlaceMovie();

    CStreamsInfo& m_streams;
    CBaseMediaTrackIdMapping& m_mapping;
    CBaseMediaParams& m_params;
    CBaseMediaWriter& m_writer;
    CErrorReporting& m_errors;
    uint32_t m_mode;
    bool m_fileExists;
    bool m_beginPending;
    bool m_reserve;
    uint32_t m_reserveSize;
    uint64_t m_reserveStart;
    uint32_t m_bufferSize;
    uint32_t m_closeFlags;
    IO::CFsFileIO* m_fsFile;
    bool m_fsFileClosed;
    IO::CFileBufferIOObject* m_bufferedFile;
    IO::CMemoryFileIO* m_memoryMovie;
    IO::CFileIO* m_movieWriter;
    uint64_t m_mediaStart;
    // The media data box of a file being continued, and the file from which
    // its tables are read while the tracks bind.
    uint64_t m_existingMdatStart;
    uint64_t m_existingMdatSize;
    IO::CFsFileIO* m_existingFile;
    CBasicAllocator m_movieAllocator;
    CBasicAllocator m_tableAllocator;
    CBasicAllocator m_bufferAllocator;
    STrackEntry** m_tracks;
    uint32_t m_trackCount;
    uint32_t m_trackCapacity;
};

} // namespace IsoBaseMediaObjects
} // namespace MMF
