/*
 * The H.265 plug-in of the writer. The file-level part reports whether a stream is H.265 video. A
 * track part works only when its stream is H.265 video and it was given a visual sample entry.
 * Initialize copies the stream's configuration buffers and names the entry.
 * GetSampleEntryBoxesSize and WriteVisualSampleEntryBoxes then size and write those copied buffers
 * as one 'hvcC' box, so Initialize must run before either.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/DerivedSpecs/HevcBoxesWriter.h"

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/MainComponentWriterTrack.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"

#include <cstring>

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {

// A null description counts as not H.265.
bool IsHevcStream(const SStreamInfo* stream)
{
    return stream != nullptr && stream->streamType == MMF_LIB_STREAM_TYPE_VIDEO && stream->codec == MMF_CODEC_H265;
}

} // namespace

bool CHevcBoxesWriter::SupportsStream(const SStreamInfo& stream, bool* supported)
{
    *supported = IsHevcStream(&stream);
    return true;
}

CHevcBoxesWriterTrack::CHevcBoxesWriterTrack(CBaseMediaBoxPositionHandlers* handlers,
                                             CBaseMediaWriterFormatObjectTrack* owner, const SStreamInfo* stream,
                                             CErrorReporting* errors, SVisualSampleEntry* entry)
    : CSingleSpecBoxesWriterTrack(handlers, owner, stream, errors), m_entry(entry), m_buffers(MMF_TAG_STREAMS)
{
    // Decided once here; every later method returns early when this is false.
    m_handlesTrack = IsHevcStream(stream) && entry != nullptr;
}

CHevcBoxesWriterTrack::~CHevcBoxesWriterTrack()
{
    m_buffers.Clear();
}

bool CHevcBoxesWriterTrack::Initialize()
{
    if (!m_handlesTrack)
    {
        return true;
    }
    MMF_STRONG_ASSERT(m_stream->GetStreamInfoType() == MMF_H265_STREAM_INFO);
    if (!m_buffers.Reset())
    {
        m_errors->SetError(MMF_ERROR_NO_MEMORY, 0);
        return false;
    }
    const CBasicBuffersContainer* source = m_stream->buffers;
    // A stream without configuration buffers is refused as unsupported video before anything is
    // copied.
    if (source == nullptr || source->GetCount() == 0)
    {
        m_errors->SetError(MMF_ERROR_UNSUPPORTED_VIDEO, 0);
        return false;
    }
    const uint32_t code = m_buffers.CopyFrom(*source);
    if (code != MMF_OK)
    {
        m_errors->SetError(code, 0);
        return false;
    }
    std::memcpy(m_entry->format, "hvc1", 4);
    WritePascalString(m_entry->compressorName, sizeof(m_entry->compressorName), "HEVC Coding");
    return true;
}

bool CHevcBoxesWriterTrack::WriteVisualSampleEntryBoxes(IO::CFileIO& io)
{
    if (!m_handlesTrack)
    {
        return true;
    }
    uint64_t start = 0;
    WriteBoxHeader(io, "hvcC", 0, &start);
    if (m_buffers.GetCount() == 0)
    {
        return false;
    }
    // The buffers are written back to back with no separators, and the loop stops at the first I/O
    // error.
    for (uint32_t i = 0; i < m_buffers.GetCount() && !io.HasError(); ++i)
    {
        const SMMFBuffer b = m_buffers.GetBuffer(i);
        io.Write(b.data, b.size);
    }
    PatchBoxSize(io, start);
    return !io.HasError();
}

uint32_t CHevcBoxesWriterTrack::GetSampleEntryBoxesSize()
{
    if (!m_handlesTrack || m_buffers.GetCount() == 0)
    {
        return 0;
    }
    // Starts with 8 bytes for the box's size and type words. For example, buffers of 23 and 40
    // bytes give 71.
    uint64_t size = 8;
    for (uint32_t i = 0; i < m_buffers.GetCount(); ++i)
    {
        size += m_buffers.GetBuffer(i).size;
    }
    return static_cast<uint32_t>(size);
}

} // namespace IsoBaseMediaObjects
} // namespace MMF
