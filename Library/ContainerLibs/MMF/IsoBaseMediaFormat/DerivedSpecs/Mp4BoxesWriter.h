#pragma once

// The MPEG-4 audio plug-in of the writer: names an AAC track's audio sample
// entry "mp4a" and writes inside it the 'esds' box, an ES_Descriptor with its
// DecoderConfigDescriptor, one DecoderSpecificInfo per configuration buffer
// (the AudioSpecificConfig) and an SLConfigDescriptor.

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/DerivedSpecs/Utils/SingleSpecBoxes.h"
#include "Library/ContainerLibs/MMF/MMFValues.h"

#include <cstdint>

namespace MMF {
namespace IsoBaseMediaObjects {

struct SAudioSampleEntry;

// Claims every AAC audio stream.
class CMp4BoxesWriter : public CSingleSpecBoxesWriter
{
public:
    using CSingleSpecBoxesWriter::CSingleSpecBoxesWriter;
    bool SupportsStream(const SStreamInfo& stream, bool* supported) override;
};

// MPEG-4 Systems descriptors as written here: a tag byte, the payload length
// in 7-bit groups (most significant first, bit 7 set on all but the last, in
// the fewest bytes) and the payload.
struct SMpeg4Descriptor
{
    // Bytes of the length field for a payload of `length` bytes: 1 to 4.
    static uint32_t LengthFieldSize(uint32_t length);
    // Tag, length field and payload.
    static uint32_t Size(uint32_t payload) { return 1 + LengthFieldSize(payload) + payload; }
    static bool WriteHeader(IO::CFileIO& io, uint8_t tag, uint32_t length);
    // objectTypeIndication of an AudioSpecificConfig's first byte; 0xFF
    // for an audio object type without one.
    static uint8_t ObjectTypeOfAudioConfig(uint8_t firstByte);
};

// One per track; does nothing (and reports success or size 0) unless the
// track is AAC audio.
class CMp4BoxesWriterTrack : public CSingleSpecBoxesWriterTrack
{
public:
    CMp4BoxesWriterTrack(CBaseMediaBoxPositionHandlers* handlers, CBaseMediaWriterFormatObjectTrack* owner,
                         const SStreamInfo* stream, CErrorReporting* errors, SAudioSampleEntry* entry);
    ~CMp4BoxesWriterTrack() override;

    // Fills the descriptor fields from the stream description. AAC without
    // an AudioSpecificConfig cannot be decoded from the file: refused with
    // 22 (unsupported audio). True on success.
    bool Initialize();

    bool WriteAudioSampleEntryBoxes(IO::CFileIO& io) override;
    uint32_t GetSampleEntryBoxesSize() override;

    bool WriteEsds(IO::CFileIO& io);
    uint32_t GetEsdsSize() const;
    bool WriteSyncLayerConfigDescriptor(IO::CFileIO& io);
    uint8_t GetObjectTypeIndication() const { return m_objectTypeIndication; }
    // Reads the stored 'esds' of a reopened file back: 400 (too short, or
    // an ES_Descriptor that does not fill the box), 411, 417-422, 424, 425.
    bool LoadSampleEntryBoxes(CBaseMediaStoredTrack& stored, const CStoredBoxPath& entry) override;

    CMp4BoxesWriterTrack(const CMp4BoxesWriterTrack&) = delete;
    CMp4BoxesWriterTrack& operator=(const CMp4BoxesWriterTrack&) = delete;

private:
    uint32_t DecoderConfigPayload() const;
    uint32_t EsDescriptorPayload() const;

    SAudioSampleEntry* m_entry;
    uint8_t m_esdsVersion;
    uint32_t m_esdsFlags;
    uint16_t m_esId;
    uint8_t m_esFlags;
    uint8_t m_objectTypeIndication;
    uint8_t m_streamType;
    bool m_upStream;
    uint32_t m_bufferSizeDB;
    uint32_t m_maxBitrate;
    uint32_t m_avgBitrate;
    CBasicBuffersContainer m_decoderSpecificInfo;
    uint8_t m_syncLayerPredefined;
};

} // namespace IsoBaseMediaObjects
} // namespace MMF
