#pragma once

// The object that the library hands out for a file opened for reading (open
// mode 1). It owns the file I/O chain, five allocators, the reader and one
// reference on the file's shared parsed context; almost every operation
// forwards to the reader and answers 0 or the stored error code.
//
// Besides its public face it serves the track readers their sample tables
// (CProviderOfTableAccessObject) and the shared reader-file cache its key and
// new contexts (CFileContextsReaderInterface).
//
// Slot names: the open slot is Open (reader documents call it
// OpenReaderFile), the kind query IsKindOf (IsFeatureSupported: true for 0,
// 1, 3 and 4) and the detail query GetDeviceSpecificCode
// (GetLastErrorDetail).
//
// One object is used by one thread at a time; objects of several threads may
// open the same file and then share its parsed context and loaded tables.

#include <cstdint>

#include "Library/ContainerLibs/MMF/CSharedFileCache.h"
#include "Library/ContainerLibs/MMF/IO/CFileBufferIOObject.h"
#include "Library/ContainerLibs/MMF/IO/CFileIO.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/DerivedSpecs/CBaseMediaReaderFormatObject.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "Library/ContainerLibs/MMF/MMFContainers.h"
#include "Library/ContainerLibs/MMF/MMFObject.h"
#include "Library/ContainerLibs/MMF/MMFSync.h"

namespace MMF
{
// How the caller wants a track's packets: output time scale (0: the media
// time scale), its own stream id (-1 for none), read mode (0: the track's),
// and an allocate/release pair for packet data (both or neither).
struct STrackReadingParams
{
    uint32_t outputTimeScale;
    uint32_t streamId;
    uint32_t readMode;
    void* user;
    IsoBaseMediaObjects::MMFReaderAllocateFunction allocate;
    IsoBaseMediaObjects::MMFReaderReleaseFunction release;
};

// Where one sample table's bytes are when loaded in memory.
struct STableInfo
{
    uint8_t* data;  // the block, a CMemoryFileIO link word in front of the bytes
    uint32_t size;  // the table's bytes
};

// The parsed state of one file shared by its readers: the reader's part and
// the sample tables loaded in memory, per track and table id.
class CBaseMediaReaderInterfaceObjectFileContext : public CFileContext
{
public:
    static const uint32_t kTableCount = 7;

    CBaseMediaReaderInterfaceObjectFileContext();
    ~CBaseMediaReaderInterfaceObjectFileContext() override;
    void MarkLoaded() override;

    // 0, or 29 when the mutex cannot be made.
    uint32_t Create();
    // Under the lock: the entry of a table, the track's array made when
    // missing; 0, or 1 without memory.
    uint32_t GetTableInfo(uint32_t track, uint32_t tableId, STableInfo*& out);
    bool TableExists(uint32_t track, uint32_t tableId);
    uint32_t Lock() { return m_mutex.Lock(); }
    uint32_t Unlock() { return m_mutex.Unlock(); }

    IsoBaseMediaObjects::CBaseMediaReaderFormatObjectFileContext m_reader;

private:
    CMMFVector m_tables;  // STableInfo[7] per track
    CMutex m_mutex;
};

// The public face of the reader object.
class CBaseMediaFileReaderInternalInterface : public CMMFBaseMediaFileReaderObject
{
};

class CBaseMediaReaderInterfaceObject : public CBaseMediaFileReaderInternalInterface,
                                        public CFsFileOpenObject,
                                        public IsoBaseMediaObjects::CProviderOfTableAccessObject,
                                        public CErrorReporting,
                                        public CFileContextsReaderInterface
{
public:
    static constexpr uint32_t kObjectKind = 49;
    static constexpr uint32_t kWindowSize = 32768;
    static constexpr uint32_t kAlignment = 512;
    static constexpr uint32_t kBoxReaderSize = 2048;
    // Tables up to this size are loaded whole, once per file.
    static constexpr uint32_t kSmallTableLimit = 32767;

    CBaseMediaReaderInterfaceObject();
    ~CBaseMediaReaderInterfaceObject() override;

    // ---- CMMFObject / CMMFFileAccessObject
    uint32_t GetObjectType() const override { return kObjectKind; }
    uint32_t Close(uint32_t flags) override;
    uint32_t GetDeviceSpecificCode() const override { return m_errorDetail; }

    // ---- open (mode 1 of the library's file opening)
    uint32_t Open(const char* name, uint32_t version, uint32_t mode, CStreamsInfo* streams,
                  CParamsContainer* params) override;

    // ---- the reader's operations; codes unless said otherwise
    uint32_t SetParameter(uint32_t id, uint32_t value);
    uint32_t GetInterfaceVersion() const { return m_version; }
    uint32_t GetLastError() const { return m_errorCode; }
    uint32_t GetValue32(uint32_t type, uint32_t track);
    uint64_t GetValue64(uint32_t type, uint32_t track);
    // Type 15: out points at the caller's buffer, track is its capacity.
    uint32_t GetValue(uint32_t type, uint32_t track, uint64_t* out);
    int32_t GetTrackIndexByStreamId(uint32_t streamId);
    uint32_t GetTrackSamplesCount(uint32_t track, uint64_t* out);
    uint32_t GetTrackChunksCount(uint32_t track, uint32_t* out);
    uint32_t MapTimeStampsToSampleIndexes(uint32_t trackA, uint32_t trackB, uint32_t count, const uint64_t* times,
                                          uint32_t* indexes);
    uint32_t MapSampleIndexesToTimeStamps(uint32_t trackA, uint32_t trackB, uint32_t count, const uint32_t* indexes,
                                          uint64_t* times);
    // The file-access operations that a writer offers too, with the same
    // arguments: the media file type given at open; the handle of a file on
    // disk released (command 1) and taken again (command 2, with the writer's
    // optional mask-and-value change of the file's options), other commands
    // or a command out of turn 49; the time walks of one track in its output
    // time scale.
    uint32_t GetMediaFileType() const { return m_version; }
    uint32_t ControlFsFile(uint32_t command, const uint32_t* maskAndValue);
    uint32_t WalkSampleTimes(uint32_t track, uint32_t count, const uint64_t* times, uint32_t* indexes)
    {
        return MapTimeStampsToSampleIndexes(track, track, count, times, indexes);
    }
    uint32_t WalkSampleTimesBackward(uint32_t count, uint32_t track, const uint32_t* indexes, uint64_t* times)
    {
        return MapSampleIndexesToTimeStamps(track, track, count, indexes, times);
    }
    // A new set the caller owns (null when it cannot be made).
    uint32_t GetStreamsInfo(CStreamsInfo** out);
    uint32_t GetFileNameLength() const { return m_name != nullptr ? m_nameLength + 1 : 0; }
    uint32_t GetFileNameCopy(char* buffer, uint32_t capacity);
    uint32_t GetFileSize(uint64_t* out);
    uint32_t SetTrackReadingParams(uint32_t track, const STrackReadingParams* params);
    // Once per object (20 the second time); ordering 0 by file offset, 1 by
    // decoding time.
    uint32_t StartReading(uint32_t largeTables, uint32_t ordering);
    uint32_t ReadPacket(IsoBaseMediaObjects::SMediaPacketInfo* info);
    uint32_t ReleasePacket(IsoBaseMediaObjects::SMediaPacketInfo* info);
    uint32_t SetPosition(uint64_t position);
    uint32_t SetTrackPosition(uint32_t track, uint64_t sample);
    uint32_t SeekToTime(uint32_t track, uint64_t time, uint32_t mode);
    uint32_t MovePosition(int64_t delta);
    uint32_t MoveTrackPosition(uint32_t track, int64_t delta);
    uint32_t MoveTrackPositionByKeyFrames(uint32_t track, int64_t delta);
    uint32_t GetPosition32();
    uint64_t GetPosition64();
    uint32_t GetPosition(uint64_t* out);
    uint32_t GetPacketCount32();
    uint64_t GetPacketCount64();
    uint32_t GetPacketCount(uint64_t* out);
    uint32_t GetTrackPacketCount32(uint32_t track);
    uint64_t GetTrackPacketCount64(uint32_t track);
    uint32_t GetTrackPacketCount(uint32_t track, uint64_t* out);
    uint32_t GetCurrentTrack(int32_t* out);
    uint32_t GetCurrentStreamId(uint32_t* out);
    uint32_t GetCurrentPacketSize(uint32_t* out);
    uint32_t IsCurrentPacketSync(uint32_t* out);
    uint32_t GetCurrentPacketTimes(uint64_t* presentation, uint64_t* decoding);
    uint32_t GetPacketInfo(IsoBaseMediaObjects::SMediaPacketInfo* info);
    uint32_t CreateSampleEnumerator(uint32_t track, IsoBaseMediaObjects::CBaseMediaEnumerateSamples** out);
    // Track -1 looks at file level; the I/O object (2048-byte window at the
    // box payload) is the caller's.
    uint32_t GetBoxReader(const IsoBaseMediaObjects::SBaseMediaBoxPath* path, int32_t track, uint32_t index,
                          IsoBaseMediaObjects::SBaseMediaBoxInfo* info, IO::CFileIO** out);
    uint32_t GetTrackBoxReader(uint32_t track, uint32_t type, uint32_t index, IsoBaseMediaObjects::SBaseMediaBoxInfo* info,
                               IO::CFileIO** out);
    uint32_t GetTrackBoxInfo(uint32_t track, uint32_t type, uint32_t index, IsoBaseMediaObjects::SBaseMediaBoxInfo* info);
    uint32_t GetBoxInfo(const IsoBaseMediaObjects::SBaseMediaBoxPath* path, int32_t track, uint32_t index,
                        IsoBaseMediaObjects::SBaseMediaBoxInfo* info);
    bool IsMdatAfterWide();
    uint32_t GetMovieTimeScale();
    uint32_t GetTrackMediaTimeScale(uint32_t track);
    // 0 for a bad index.
    uint64_t GetTrackEditOffset(uint32_t track);
    uint64_t GetTrackEmptyEditTotal(uint32_t track);
    uint32_t GetTrackDurationBeforeLastSample(uint32_t track, uint64_t* duration, uint32_t* lastDelta);

    // ---- CErrorReporting
    void SetError(uint32_t code, uint32_t detail) override;

    // ---- CProviderOfTableAccessObject
    bool GetTableReader(uint32_t track, IsoBaseMediaObjects::EBaseMediaTableId id, uint64_t offset, uint32_t size,
                        IO::CFileIO** out) override;
    bool GetEnumeratorTableReader(uint32_t track, IsoBaseMediaObjects::EBaseMediaTableId id, uint64_t offset,
                                  uint32_t size, IO::CFileIO** out) override;

    // ---- CFileContextsReaderInterface
    void GetFileContextKey(const char** key, uint32_t* length) override;
    uint32_t CreateFileContext(CFileContext** context) override;

    // For tests: the packet buffer size that StartReading uses, and the
    // parsed context.
    uint32_t GetPacketBufferSize() const;
    CBaseMediaReaderInterfaceObjectFileContext* GetFileContext() const { return m_context; }
    IsoBaseMediaObjects::CBaseMediaReaderFormatObject* GetReader() const { return m_reader; }
    IO::CFileIO* GetFileIo() const { return m_fileIo; }

    CBaseMediaReaderInterfaceObject(const CBaseMediaReaderInterfaceObject&) = delete;
    CBaseMediaReaderInterfaceObject& operator=(const CBaseMediaReaderInterfaceObject&) = delete;

private:
    enum : uint32_t
    {
        kAllocatorWindow = 0,
        kAllocatorPackets,
        kAllocatorTables,
        kAllocatorEnumerators,
        kAllocatorBoxes,
        kAllocatorCount
    };

    uint32_t Code(bool ok) const { return ok ? MMF_OK : (m_errorCode != MMF_OK ? m_errorCode : MMF_ERROR_SYNC); }
    uint32_t Fail(uint32_t code);
    bool HasReader();
    bool CreateAllocators();
    bool OpenFileIo(const char* name, uint32_t mode);
    IO::CFileBufferIOObject* NewWindow(uint32_t size, uint32_t allocator);
    bool LoadTable(uint32_t track, uint32_t id, uint64_t offset, uint32_t size, IO::CFileIO** out);
    void FreeAll();

    uint32_t m_version;
    CBaseMediaReaderInterfaceObjectFileContext* m_context;
    uint32_t m_errorCode;
    uint32_t m_errorDetail;
    IO::CFileBufferIOObject* m_window;
    IO::CFileIO* m_fileIo;
    IO::CFileBufferIOObject* m_packetIo;
    IsoBaseMediaObjects::CBaseMediaReaderFormatObject* m_reader;
    uint32_t m_largeTables;
    CBasicAllocator* m_allocators[kAllocatorCount];
    CMMFMap m_streamIds;
    uint32_t m_packetBufferSize;
    bool m_started;
    bool m_fsFileReleased;
    char* m_name;
    uint32_t m_nameLength;
};
} // namespace MMF
