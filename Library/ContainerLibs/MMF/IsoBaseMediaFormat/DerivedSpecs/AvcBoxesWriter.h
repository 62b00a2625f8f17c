#pragma once

// The H.264 plug-in of the writer: names the visual sample entry "avc1" with
// the compressor name "AVC Coding" and writes the decoder configuration box
// 'avcC' behind the entry's fields.

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/DerivedSpecs/Utils/SingleSpecBoxes.h"
#include "Library/ContainerLibs/MMF/MMFValues.h"

#include <cstdint>

namespace MMF {
namespace IsoBaseMediaObjects {

struct SVisualSampleEntry;

// Claims every H.264 video stream.
class CAvcBoxesWriter : public CSingleSpecBoxesWriter
{
public:
    using CSingleSpecBoxesWriter::CSingleSpecBoxesWriter;
    bool SupportsStream(const SStreamInfo& stream, bool* supported) override;
};

// One per track; does nothing (and reports success or size 0) unless the
// track is H.264 video.
class CAvcBoxesWriterTrack : public CSingleSpecBoxesWriterTrack
{
public:
    CAvcBoxesWriterTrack(CBaseMediaBoxPositionHandlers* handlers, CBaseMediaWriterFormatObjectTrack* owner,
                         const SStreamInfo* stream, CErrorReporting* errors, SVisualSampleEntry* entry);
    ~CAvcBoxesWriterTrack() override;

    // Takes the configuration from the stream description and names the
    // entry. True on success.
    bool Initialize();
    // Appends one parameter set; with copy the bytes are copied, else the
    // list takes the library-allocated block (freed on failure too).
    bool AddSPS(void* data, uint32_t size, bool copy);
    bool AddPPS(void* data, uint32_t size, bool copy);
    // Parameter sets met in the packets: the latest replaces the kept one,
    // unless the description fixed the sets or gave a whole record.
    bool AddSPSFromNalUnit(const void* data, uint32_t size);
    bool AddPPSFromNalUnit(const void* data, uint32_t size);

    bool WriteVisualSampleEntryBoxes(IO::CFileIO& io) override;
    uint32_t GetSampleEntryBoxesSize() override;

    bool WriteAvcC(IO::CFileIO& io);
    // The stored 'avcC' of a reopened file replaces the configuration and
    // fixes it: 400 when too short, 414 for a version other than 1, 415 for
    // an empty parameter set.
    bool LoadSampleEntryBoxes(CBaseMediaStoredTrack& stored, const CStoredBoxPath& entry) override;
    bool LoadAvcC(CBaseMediaStoredTrack& stored, const CStoredBoxPath& entry);
    uint32_t GetAvcCSize();
    bool ParameterSetsFixed() const { return m_parameterSetsFixed != 0; }

    CAvcBoxesWriterTrack(const CAvcBoxesWriterTrack&) = delete;
    CAvcBoxesWriterTrack& operator=(const CAvcBoxesWriterTrack&) = delete;

private:
    bool AddSet(CMMFDataUnitList& list, void* data, uint32_t size, bool copy);
    bool ReplaceSet(CMMFDataUnitList& list, const void* data, uint32_t size);
    bool WriteSets(IO::CFileIO& io, CMMFDataUnitList& list);

    SVisualSampleEntry* m_entry;
    CBasicBuffersContainer m_buffers;
    uint8_t m_configurationVersion;
    uint8_t m_profile;
    uint8_t m_compatibility;
    uint8_t m_level;
    uint8_t m_lengthSizeMinusOne;
    uint8_t m_parameterSetsFixed;
    CMMFDataUnitList m_sps;
    CMMFDataUnitList m_pps;
};

} // namespace IsoBaseMediaObjects
} // namespace MMF
