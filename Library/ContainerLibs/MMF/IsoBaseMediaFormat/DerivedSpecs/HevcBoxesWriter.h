#pragma once

// The H.265 plug-in of the writer: names the visual sample entry "hvc1" with
// the compressor name "HEVC Coding" and writes the stream's decoder
// configuration record, as the description carries it, into 'hvcC'.

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/DerivedSpecs/Utils/SingleSpecBoxes.h"
#include "Library/ContainerLibs/MMF/MMFValues.h"

#include <cstdint>

namespace MMF {
namespace IsoBaseMediaObjects {

struct SVisualSampleEntry;

// Claims every H.265 video stream.
class CHevcBoxesWriter : public CSingleSpecBoxesWriter
{
public:
    using CSingleSpecBoxesWriter::CSingleSpecBoxesWriter;
    bool SupportsStream(const SStreamInfo& stream, bool* supported) override;
};

// One per track; does nothing (and reports success or size 0) unless the
// track is H.265 video.
class CHevcBoxesWriterTrack : public CSingleSpecBoxesWriterTrack
{
public:
    CHevcBoxesWriterTrack(CBaseMediaBoxPositionHandlers* handlers, CBaseMediaWriterFormatObjectTrack* owner,
                          const SStreamInfo* stream, CErrorReporting* errors, SVisualSampleEntry* entry);
    ~CHevcBoxesWriterTrack() override;

    // Copies the configuration buffers and names the entry. An H.265 stream
    // without a configuration cannot be decoded from the file: refused with
    // 21 (unsupported video). True on success.
    bool Initialize();

    bool WriteVisualSampleEntryBoxes(IO::CFileIO& io) override;
    uint32_t GetSampleEntryBoxesSize() override;

    CHevcBoxesWriterTrack(const CHevcBoxesWriterTrack&) = delete;
    CHevcBoxesWriterTrack& operator=(const CHevcBoxesWriterTrack&) = delete;

private:
    SVisualSampleEntry* m_entry;
    CBasicBuffersContainer m_buffers;
};

} // namespace IsoBaseMediaObjects
} // namespace MMF
