#pragma once

// The file writer with its codec and brand plug-ins: the format object owns
// the plug-in writers that its mask names, hands each extension point of the
// base writer to them, and turns H.264 packets from start codes into
// length-prefixed samples for the AVC writer.

#include "Library/ContainerLibs/MMF/CNalStreamFormatConverter.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/DerivedSpecs/AvcBoxesWriter.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/DerivedSpecs/HevcBoxesWriter.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/DerivedSpecs/MovBoxesWriter.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/DerivedSpecs/Mp4BoxesWriter.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/MainComponentWriter.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/MainComponentWriterTrack.h"

#include <cstdint>

namespace MMF {
namespace IsoBaseMediaObjects {

// Spec mask bits, in creation order.
enum : uint32_t
{
    SPEC_MASK_QUICKTIME = 1,
    SPEC_MASK_MP4 = 2,
    SPEC_MASK_AVC = 4,
    SPEC_MASK_HEVC = 8,
};

class CBaseMediaWriterFormatObjectTrack : public CBaseMediaWriterTrack
{
public:
    CBaseMediaWriterFormatObjectTrack(uint32_t specMask, bool fragmented, SStreamInfo& stream, uint32_t trackId,
                                      uint32_t movieTimeScale, const SBaseMediaTrackTiming& timing,
                                      CBaseMediaParams& params, CAllocator& allocator, CErrorReporting& errors);
    ~CBaseMediaWriterFormatObjectTrack() override;

    bool InitializeForNewFile() override;
    bool WriteTrak() override;
    bool SetBoxFieldValue(uint32_t field, const SMMFValue& value, bool& handled) override;
    // Track parameter 17 goes to the NAL converter.
    bool SetParameter(uint32_t id, uint32_t value, bool* handled);
    // A track parameter of the plug-ins, to each of the track's plug-ins.
    bool SetSpecTrackParameter(uint32_t type, const SMMFValue& value);

    CAvcBoxesWriterTrack* GetAvcTrack() const { return m_avcTrack; }
    CHevcBoxesWriterTrack* GetHevcTrack() const { return m_hevcTrack; }
    CMp4BoxesWriterTrack* GetMp4Track() const { return m_mp4Track; }
    CMovBoxesWriterTrack* GetMovTrack() const { return m_movTrack; }
    bool GetCaps(uint32_t kind, uint64_t& value, bool& handled) override;
    CNalStreamFormatConverter* GetNalConverter() const { return m_converter; }

protected:
    bool WriteVisualSampleEntryExtensions() override;
    bool WriteAudioSampleEntryExtensions() override;
    uint64_t EstimateSampleEntryExtensionsSize() override;
    // Handed to the QuickTime plug-in when it took the track.
    bool WriteMediaHeader() override;
    bool WriteMinfBeforeDinfBoxes() override;
    bool WriteDref() override;
    bool WriteSampleEntry() override;

private:
    bool MovHandles() const { return m_movTrack != nullptr && m_movTrack->HandlesTrack(); }

    uint32_t m_specMask;
    CSingleSpecBoxesWriterTrack* m_specTracks[4];
    uint32_t m_specTrackCount;
    CMovBoxesWriterTrack* m_movTrack;
    CAvcBoxesWriterTrack* m_avcTrack;
    CHevcBoxesWriterTrack* m_hevcTrack;
    CMp4BoxesWriterTrack* m_mp4Track;
    CNalStreamFormatConverter* m_converter;
    IO::CFileIO* m_movieWriter;
};

class CBaseMediaWriterFormatObject : public CBaseMediaWriter
{
public:
    CBaseMediaWriterFormatObject(uint32_t specMask, bool fragmented, CStreamsInfo& streams,
                                 SMMFApiStreamsInfo* plainStreams, CAllocator& allocator, void* customBoxContext,
                                 CBaseMediaParams& params, CErrorReporting& errors);
    ~CBaseMediaWriterFormatObject() override;

    bool SetTrackIdMapping(CBaseMediaTrackIdMapping* mapping) override;
    bool FileStartPending() override;
    bool EndFileStart() override;
    // Converts an H.264 packet to length-prefixed form (taking the first
    // packet's parameter sets for 'avcC'), then writes it.
    bool WriteSample(SBaseMediaPacketInfo& sample) override;
    bool PostFinalize() override;
    bool ApplyBoxFieldValue(int32_t stream, uint32_t field, const SMMFValue& value, bool& handled) override;
    bool IsTrackLevelCustomBoxPosition(const SBoxPositionSpec& spec) override;
    // Offered to the plug-ins until one answers, then the base.
    bool GetCaps(uint32_t cap, uint32_t stream, uint64_t& value, bool& handled) override;
    // Id 6 (a record pointer) is offered to every plug-in and is handled
    // when one of them took it; id 17 goes to every track's NAL converter;
    // other ids clear handled.
    bool SetParameter(uint32_t id, uintptr_t value, bool* handled);
    // A track parameter of the plug-ins, to every track.
    bool SetSpecTrackParameter(uint32_t type, const SMMFValue& value);
    // File parameters 10 and 11 (a record pointer) go to the plug-ins until
    // one handles them.
    bool SetFileParameter(uint32_t id, uintptr_t value, bool* handled);

    uint32_t GetSpecWriterCount() const { return m_specCount; }
    CMovBoxesWriter* GetMovWriter() const { return m_movWriter; }
    // The stream's track (error 9 for a stream outside the list).
    CBaseMediaWriterTrack* TrackOfStream(uint32_t stream) { return CBaseMediaWriter::TrackOfStream(stream); }

protected:
    bool OnInitialize() override;
    CBaseMediaWriterTrack* CreateTrack(uint32_t stream) override;

private:
    uint32_t m_specMask;
    CSingleSpecBoxesWriter* m_specWriters[4];
    uint32_t m_specCount;
    CMovBoxesWriter* m_movWriter;
};

} // namespace IsoBaseMediaObjects
} // namespace MMF
