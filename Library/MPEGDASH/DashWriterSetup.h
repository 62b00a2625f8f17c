#pragma once
// What the DASH live and VOD muxers share in setting up their writers: one
// fragmented-MP4 writer per stream on the muxer's data threads, with the
// stream's description, the time scales of milliseconds, and its
// initialization segment taken at once; and the creation of a muxer that
// must initialize before use.
#include <cstdint>

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/MediaContainer/CMediaContainer.h"

class CMMFDataThreadsObjectImlp;
class CMpegDashStreamsHeaders;
class IMediaContentInfo;
struct SegmentPackage;

// The kinds of the muxers' output chunks: a finished media segment (live
// and VOD), and an initialization segment (VOD).
enum : uint32_t { kDashSegmentChunkKind = 6 };
enum : uint32_t { kDashHeaderChunkKind = 8 };

namespace MMF {
namespace IsoBaseMediaObjects {
class CBaseMediaWriterInterfaceObject;
}
} // namespace MMF

// Opens the writer of stream index of content (H.264 or H.265 video, AAC
// audio, with its decoder configuration) on threads, writes its header and
// takes its initialization segment. writer: the writer opened, null when
// none could be; header: the initialization segment (one reference, its
// stream index not set), null on any failure. False on any failure.
bool OpenDashStreamWriter(IMediaContentInfo& content, uint32_t index, CMMFDataThreadsObjectImlp& threads,
                          MMF::IsoBaseMediaObjects::CBaseMediaWriterInterfaceObject*& writer,
                          SegmentPackage*& header);

// What both DASH muxers hold for their writers: the stream table (and its
// content view), the allocator, the parameters, the data threads the
// writers write to and the streams' initialization segments. Each holding
// keeps one reference, released with the muxer.
class CDashWriterSet : public IMuxer
{
public:
    CDashWriterSet();
    ~CDashWriterSet() override;

    CDashWriterSet(const CDashWriterSet&) = delete;
    CDashWriterSet& operator=(const CDashWriterSet&) = delete;

protected:
    // Holds info and allocator and copies params.
    void HoldInputs(CStreamInfo& info, CBasicAllocator& allocator, const SMuxerParams& params);
    // Holds the content view of the stream table; the table itself (null
    // when info is none), and m_content null when it has no view.
    IMediaContentInfo* HoldContent(CStreamInfo& info);
    // The data threads and a headers object of count streams; false when
    // either could not be had.
    bool CreateWriterSet(uint32_t count);
    // Attaches the headers object to the stream table (its view, else the
    // table), where the sinks take the initialization segments.
    bool AttachHeaders(IMediaContentInfo* table);

    CStreamInfo* m_info;
    IMediaContentInfo* m_content;
    CBasicAllocator* m_allocator;
    SMuxerParams m_params;
    CMMFDataThreadsObjectImlp* m_threads;
    CMpegDashStreamsHeaders* m_headers;
};

// A new muxer of type Muxer initialized with info, allocator and params;
// null when it could not be made or initialized.
template <class Muxer>
IMuxer* CreateInitializedDashMuxer(CStreamInfo& info, CBasicAllocator& allocator, const SMuxerParams& params)
{
    Muxer* muxer = TrackedConstruct<Muxer>(TAVO_HERE);
    if (muxer == nullptr)
        return nullptr;
    if (!muxer->Initialize(info, allocator, params)) {
        muxer->Release();
        return nullptr;
    }
    return muxer;
}

// The creator of Muxer that a container id is registered with.
template <class Muxer>
IMuxer* CreateDashMuxerForContainer(uint32_t, CStreamInfo& info, CBasicAllocator& allocator, SMuxerParams& params)
{
    return CreateInitializedDashMuxer<Muxer>(info, allocator, params);
}
