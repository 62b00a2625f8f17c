#pragma once

#include "Engine/EngineBaseClasses/CResult.h"
#include "Library/MediaContainer/MediaContainerTypes.h"

#include <cstdint>

class CBasicAllocator;
class CStreamInfo;
class IMediaContentInfo;
struct SMediaChunk;

// Base of every protocol and file format. Reference counted: the count starts
// at 0, the creator takes the first reference with AddRef, and whoever brings
// DecRef to 0 calls DeleteMediaContainer. The stream table is created lazily
// by the first GetStreamInfo and kept (one reference) until destruction.
class CMediaContainer
{
public:
    CMediaContainer();

    virtual CStreamInfo* CreateStreamInfo() = 0;
    virtual ~CMediaContainer();
    virtual uint32_t GetContainerType() = 0;
    virtual CResult SetSettings(const SMediaContainerSettings& settings) = 0;
    virtual void GetMuxerParams(SMuxerParams& out);
    virtual CResult GetUrl(char* dst, uint32_t dstSize) = 0;
    virtual CResult SetUrl(const char* url, uint32_t length) = 0;
    virtual void GetStreamNames(SStreamNames& out) = 0;
    virtual CResult SetSourceOption(uint32_t value) = 0;
    // Takes what it uses of the bytes by moving the buffer's cursor (and
    // size) and keeps no copy of them; what it leaves is handed again, with
    // the bytes read next, on the following call.
    virtual CResult open(CBuffer& bytes) = 0;
    virtual CResult StartPush(const SStreamNames& names) = 0;
    virtual CResult OpenFile(const char* path) = 0;
    virtual CResult SetContentInfo(CStreamInfo* info) = 0;
    virtual CResult PrepareStreams(IMediaContentInfo* selection, int32_t* streamIndexes, uint32_t targetId) = 0;
    virtual CResult SetPlayParameters(uint32_t first, uint32_t second) = 0;
    virtual uint32_t GetReadSize() = 0;
    virtual void SetAllocators(CBasicAllocator* writeAllocator, CBasicAllocator* chunkAllocator) = 0;
    virtual bool SetOutputBuffer(void* buffer, uint32_t size);
    virtual CResult ReadNextChunk() = 0;
    virtual CResult readDemux(CBuffer data) = 0;
    virtual CResult write(SMediaChunk& chunk) = 0;
    virtual CResult HandleContainerEvent(SContainerEvent& event) = 0;
    virtual CResult Notify(int32_t code) = 0;
    virtual CResult OnControlEvent() = 0;
    // The inactivity limit (ms) of the connection the container serves, as
    // the server will apply it. A container that tells its peer of the limit
    // (an RTSP session time-out) takes it; the others ignore it.
    virtual void SetInactivityLimit(int32_t limitMs);

    int32_t AddRef();
    int32_t DecRef();
    // The stream table with a reference for the caller, or null.
    CStreamInfo* GetStreamInfo();
    // A container that described its stream anew (CreateStreamInfo answers
    // a new table) has the new one kept and answered from here on; those who
    // hold the old one keep it. The caller keeps GetStreamInfo callers away
    // meanwhile (the published stream's lock, or the one thread that drives
    // the container).
    void RefreshStreamInfo();
    // As RefreshStreamInfo, with a description made already (one reference
    // taken): the one a chunk of a new configuration carries.
    void SetStreamInfo(CStreamInfo* info);

    // The answer of operations that do not apply: code 1, empty buffer.
    static CResult NotSupported();

private:
    bool m_streamInfoCreated;
    CStreamInfo* m_streamInfo;
    volatile int32_t m_refCount;
};

// Muxer interface: reference count 1 at construction; the last Release
// destroys the muxer.
class IMuxer
{
public:
    IMuxer() : m_refCount(1) {}
    virtual ~IMuxer() {}
    virtual bool Mux(SMediaChunk& chunk, CResult& result) = 0;
    // A viewer's header or segment request that the source starts reading.
    // A muxer that cuts its output by the viewer's requests takes it; the
    // others have no use for it.
    virtual void OnSegmentRequest(const SSegmentRequest& request) { (void)request; }
    // The stream was described anew (a publisher's new decoder
    // configuration), handed just before the first chunk that uses it
    // (SMediaChunk::kFlagNewConfig). A muxer whose output carries the
    // description takes it; the others describe their output from the
    // frames.
    virtual void OnStreamDescription(CStreamInfo& info) { (void)info; }

    int32_t AddRef();
    int32_t Release();

private:
    volatile int32_t m_refCount;
};

// Creates the container of id (count 0), or null for ids without a container
// here and on a failed allocation.
CMediaContainer* CreateMediaContainer(uint32_t id);
// Destroys and frees a container; null is ignored.
void DeleteMediaContainer(CMediaContainer* container);

// Container id from the first bytes of a connection; the buffer is read from
// its cursor and not consumed.
uint32_t DetectContainerType(CBuffer firstBytes, bool httpPort);

// 0 no muxer stage; 1 a muxer per sink; 2 one muxer stage shared by the sinks
// of a stream.
uint32_t IsMuxerTypeSupported(uint32_t id);
IMuxer* CreateMuxer(uint32_t id, CStreamInfo& info, CBasicAllocator& allocator, SMuxerParams& params);
// Releases a muxer reference; null is ignored. Answers the new count.
int32_t MuxerRelease(IMuxer* muxer);

// Creators of the containers and muxers that live in the protocol and format
// libraries above this one. Each library installs its creators at start-up
// (before the server opens any connection); an id without a creator makes
// nothing. Installing null removes the creator. Ids above
// kMaxMediaContainerId are refused (false).
enum { kMaxMediaContainerId = 31 };
typedef CMediaContainer* (*MediaContainerCreator)(uint32_t id);
typedef IMuxer* (*MuxerCreator)(uint32_t id, CStreamInfo& info, CBasicAllocator& allocator, SMuxerParams& params);
bool SetMediaContainerCreator(uint32_t id, MediaContainerCreator creator);
// Whether a creator is installed for the id.
bool HasMediaContainerCreator(uint32_t id);
bool SetMuxerCreator(uint32_t id, MuxerCreator creator);
