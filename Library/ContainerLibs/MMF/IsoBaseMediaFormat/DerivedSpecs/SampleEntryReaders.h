#pragma once

// The codec readers of sample entries: each pair (file level, per track)
// claims the entries of its codecs and describes the stream. The format
// object offers each entry to them in the order QuickTime, MP4, AVC, HEVC.
//
// Every bool result means success; failures have been reported once through
// the reader's CErrorReporting.

#include <cstdint>

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/DerivedSpecs/Mpeg4Systems.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/DerivedSpecs/Utils/SingleSpecBoxes.h"
#include "Library/ContainerLibs/MMF/MMFContainers.h"
#include "Library/ContainerLibs/MMF/MMFStreamInfo.h"

namespace MMF {
namespace IsoBaseMediaObjects {

class CBaseMediaReaderTrack;

// Shared by the four track readers: the claimed flag, the walk over the
// boxes inside a claimed entry and the visual entry header.
class CSampleEntryReaderTrack : public CSingleSpecBoxesReaderTrack
{
public:
    CSampleEntryReaderTrack(CBaseMediaReaderFormatObjectTrack* owner, CBaseMediaReaderTrack* track,
                            CErrorReporting* errors);
    ~CSampleEntryReaderTrack() override = default;

    // The boxes inside a claimed entry: added to the tree, config boxes parsed.
    bool HandleBox(void* context, const SBoxPathElement& box, uint32_t depth) override;
    bool IsEntryClaimed() const override { return m_claimed; }
    bool OwnerFlag() const override { return m_claimed; }

protected:
    bool Fail(uint32_t code);
    IO::CFileIO& Io();
    // Walks the child boxes from the current position to the entry's end.
    bool ReadEntryChildren(SBoxTreeNode* entryNode, const SBoxPathElement& entry, uint32_t depth);
    // Hands a config box ('avcC', 'hvcC', 'esds') of the reader to its parser.
    virtual bool IsConfigBox(const char* type) const = 0;
    // A new description of a library type, null without memory (reported).
    SStreamInfo* NewDescription(uint32_t type);
    // Runs the description's checks; a failure is reported and the
    // description freed.
    bool Validate(SStreamInfo* description);
    // Validates a new description and hands it to the track's file context,
    // which owns it from then on; out (may be null) receives it too.
    bool Adopt(SStreamInfo* description, SStreamInfo** out);
    // Width and height of a visual sample entry; leaves the file after its
    // fixed fields.
    bool ReadVisualEntry(const SBoxPathElement& entry, SVideoStreamInfo* video);

    bool m_claimed = false;
    SStreamInfo* m_current = nullptr;  // not owned: the track's context owns it
};

// ---- AVC: 'avc1' with 'avcC'
class CAvcBoxesReader : public CSingleSpecBoxesReader
{
public:
    using CSingleSpecBoxesReader::CSingleSpecBoxesReader;
};

class CAvcBoxesReaderTrack : public CSampleEntryReaderTrack
{
public:
    using CSampleEntryReaderTrack::CSampleEntryReaderTrack;
    bool HandleSampleEntry(SBoxTreeNode* entryNode, const SBoxPathElement& entry, uint32_t entryIndex,
                           uint32_t mediaKind, SStreamInfo** description, uint32_t* entryFlags,
                           bool* claimed) override;
    bool HandleCodecConfigBox(SBoxTreeNode* node, const SBoxPathElement& box) override;
    // Whether the track's description is H.264 (what the NAL converter needs).
    bool IsAvcTrack() const { return m_claimed && m_current != nullptr; }

protected:
    bool IsConfigBox(const char* type) const override;
    bool HandleAvcCBox(const SBoxPathElement& box);
};

// ---- HEVC: 'hev1', 'hvc1' with 'hvcC'
class CHevcBoxesReader : public CSingleSpecBoxesReader
{
public:
    using CSingleSpecBoxesReader::CSingleSpecBoxesReader;
};

class CHevcBoxesReaderTrack : public CSampleEntryReaderTrack
{
public:
    using CSampleEntryReaderTrack::CSampleEntryReaderTrack;
    bool HandleSampleEntry(SBoxTreeNode* entryNode, const SBoxPathElement& entry, uint32_t entryIndex,
                           uint32_t mediaKind, SStreamInfo** description, uint32_t* entryFlags,
                           bool* claimed) override;
    bool HandleCodecConfigBox(SBoxTreeNode* node, const SBoxPathElement& box) override;

protected:
    bool IsConfigBox(const char* type) const override;
};

// ---- MP4 audio: 'mp4a' with 'esds'
class CMp4BoxesReader : public CSingleSpecBoxesReader
{
public:
    using CSingleSpecBoxesReader::CSingleSpecBoxesReader;
};

class CMp4BoxesReaderTrack : public CSampleEntryReaderTrack, public CMpeg4Systems
{
public:
    using CSampleEntryReaderTrack::CSampleEntryReaderTrack;
    bool HandleSampleEntry(SBoxTreeNode* entryNode, const SBoxPathElement& entry, uint32_t entryIndex,
                           uint32_t mediaKind, SStreamInfo** description, uint32_t* entryFlags,
                           bool* claimed) override;

protected:
    bool HandleCodecConfigBox(SBoxTreeNode* node, const SBoxPathElement& box) override;
    bool IsConfigBox(const char* type) const override;
    bool HandleEsdsBox(const SBoxPathElement& box);
    bool HandleDecoderConfig(uint64_t length);

    bool m_esdsRead = false;
};

// ---- QuickTime entries
// The QuickTime header of a track's entry; kept with the parsed file so that
// every reader of the file can answer it.
class CMovBoxesReaderTrackFileContext : public CSingleSpecBoxesReaderTrackFileContext
{
public:
    void Reset() override;

    uint8_t m_flag = 0;
    uint8_t m_headerPresent = 0;
    uint16_t m_version = 0;
    uint16_t m_revision = 0;
    uint8_t m_vendor[4] = {0, 0, 0, 0};
};

class CMovBoxesReaderTrack;

class CMovBoxesReader : public CSingleSpecBoxesReader
{
public:
    using CSingleSpecBoxesReader::CSingleSpecBoxesReader;
    ~CMovBoxesReader() override;
    // Ids 3, 4, 5 of a track: version, revision, vendor of its entry header.
    bool GetFileParameter(uint32_t id, uint32_t trackIndex, uint64_t* out, bool* handled) override;
    // The track readers announce themselves (and leave in their destructor).
    bool AddTrack(CMovBoxesReaderTrack* track);
    void RemoveTrack(CMovBoxesReaderTrack* track);
    uint32_t GetTrackCount() const { return m_trackCount; }

private:
    static const uint32_t kMaxTracks = 64;
    CMovBoxesReaderTrack* m_tracks[kMaxTracks] = {};
    uint32_t m_trackCount = 0;
};

class CMovBoxesReaderTrack : public CSampleEntryReaderTrack
{
    friend class CMovBoxesReader;

public:
    // fileReader (may be null) learns of the track for its file values.
    CMovBoxesReaderTrack(CBaseMediaReaderFormatObjectTrack* owner, CBaseMediaReaderTrack* track,
                         CErrorReporting* errors, CMovBoxesReaderTrackFileContext* context,
                         CMovBoxesReader* fileReader);
    ~CMovBoxesReaderTrack() override;

    bool GetTrackParameter(uint32_t type, SMMFValue* out, bool* handled) override;
    bool GetTrackParameter(uint32_t id, uint64_t* out, bool* handled);
    bool HandleSampleEntry(SBoxTreeNode* entryNode, const SBoxPathElement& entry, uint32_t entryIndex,
                           uint32_t mediaKind, SStreamInfo** description, uint32_t* entryFlags,
                           bool* claimed) override;
    bool HandleEntryHeader(uint32_t entryFlags) override;
    bool HandleTrackBox(SBoxTreeNode* node, const SBoxPathElement& box, bool* handled) override;
    uint32_t GetTrackIndex() const;

protected:
    bool IsConfigBox(const char*) const override { return false; }
    bool ReadHeader();

    CMovBoxesReaderTrackFileContext* m_context;
    CMovBoxesReader* m_fileReader;
};

} // namespace IsoBaseMediaObjects
} // namespace MMF
