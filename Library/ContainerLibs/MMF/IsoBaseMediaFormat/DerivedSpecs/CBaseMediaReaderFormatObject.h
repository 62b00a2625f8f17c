#pragma once

// The reader that the reader interface object creates: the file-level
// reader with a chain of codec readers (QuickTime, MP4, AVC, HEVC, in that
// order, each present when its bit of the flag mask is set). Its tracks
// offer their sample entry and every box the track reader leaves aside to
// the codec track readers in the same order.

#include <cstdint>

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/DerivedSpecs/SampleEntryReaders.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Reader/CBaseMediaReader.h"

namespace MMF {
class CNalStreamFormatConverter;

namespace IsoBaseMediaObjects {

// Codec reader kinds of the flag mask.
enum : uint32_t
{
    READER_KIND_QUICKTIME = 1,
    READER_KIND_MP4 = 2,
    READER_KIND_AVC = 4,
    READER_KIND_HEVC = 8,
    READER_KIND_ALL = 15,
};

class CBaseMediaReaderFormatObjectFileContext : public CBaseMediaReaderFileContext
{
};

// A track's part of the parsed file with the codec readers' parts.
class CBaseMediaReaderFormatObjectTrackFileContext : public CBaseMediaReaderTrackFileContext
{
public:
    CBaseMediaReaderFormatObjectTrackFileContext(CErrorReporting* errors, uint32_t flagMask);
    ~CBaseMediaReaderFormatObjectTrackFileContext() override;
    // False when a codec part could not be made.
    bool IsComplete() const { return m_complete; }
    void MarkLoaded() override;
    virtual void Reset();

    CMovBoxesReaderTrackFileContext* m_mov = nullptr;
    CSingleSpecBoxesReaderTrackFileContext* m_mp4 = nullptr;
    CSingleSpecBoxesReaderTrackFileContext* m_avc = nullptr;
    CSingleSpecBoxesReaderTrackFileContext* m_hevc = nullptr;

private:
    bool m_complete = true;
};

class CBaseMediaReaderFormatObject;

class CBaseMediaReaderFormatObjectTrack : public CBaseMediaReaderTrack
{
public:
    static const uint32_t kMaxChain = 4;

    CBaseMediaReaderFormatObjectTrack(uint32_t movieTimeScale, uint32_t trackIndex,
                                      CBaseMediaReaderFormatObjectTrackFileContext* context, CErrorReporting* errors,
                                      IO::CFileIO* io, CProviderOfTableAccessObject* provider);
    ~CBaseMediaReaderFormatObjectTrack() override;

    // Makes the codec track readers of the mask, in chain order.
    bool CreateCodecReaders(uint32_t flagMask, CMovBoxesReader* fileMovReader);
    bool HandleSampleEntries(SBoxTreeNode* stsdNode, const SBoxPathElement& box, uint32_t entryCount,
                             uint64_t position, uint64_t size, uint32_t depth) override;
    bool HandleCustomBox(SBoxTreeNode* node, const SBoxPathElement& box, uint32_t depth) override;
    bool GetTrackParameter(uint32_t id, uint64_t* value) override;
    // H.264 units pass the NAL converter: with id 17 set to Annex B they come
    // back with start codes, the first one led by the parameter sets.
    bool ReadCurrentUnit(SBaseMediaReaderUnit* unit) override;
    // Id 17 (the NAL format of AVC packets) goes to the NAL converter;
    // others 200.
    virtual bool SetParameter(uint32_t id, uint32_t value);

private:
    CBaseMediaReaderFormatObjectTrackFileContext* m_formatContext;
    uint32_t m_chainCount = 0;
    CSingleSpecBoxesReaderTrack* m_chain[kMaxChain] = {};
    CMovBoxesReaderTrack* m_mov = nullptr;
    CMp4BoxesReaderTrack* m_mp4 = nullptr;
    CAvcBoxesReaderTrack* m_avc = nullptr;
    CHevcBoxesReaderTrack* m_hevc = nullptr;
    CNalStreamFormatConverter* m_nal = nullptr;
};

class CBaseMediaReaderFormatObject : public CBaseMediaReader
{
public:
    CBaseMediaReaderFormatObject(CBaseMediaReaderFileContext& context, uint32_t flagMask, uint32_t modeFlags,
                                 CErrorReporting& errors);
    ~CBaseMediaReaderFormatObject() override;

    bool Initialize(CParamsContainer* params) override;
    // The codec readers first (the first that handles the type answers),
    // then the file-level reader.
    bool GetValue(uint32_t type, uint32_t track, uint64_t* out) override;
    // Id 17 goes to every track (the first refusal stops); others to the
    // file-level reader.
    bool SetParameter(uint32_t id, uint32_t value) override;

protected:
    CBaseMediaReaderTrack* CreateTrack(uint32_t index, CBaseMediaReaderTrackFileContext* context) override;
    CBaseMediaReaderTrackFileContext* CreateTrackFileContext() override;

private:
    uint32_t m_flagMask;
    CMovBoxesReader* m_mov = nullptr;
    CMp4BoxesReader* m_mp4 = nullptr;
    CAvcBoxesReader* m_avc = nullptr;
    CHevcBoxesReader* m_hevc = nullptr;
    uint32_t m_chainCount = 0;
    CSingleSpecBoxesReader* m_chain[4] = {};
};

} // namespace IsoBaseMediaObjects
} // namespace MMF
