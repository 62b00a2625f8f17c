#pragma once

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/DerivedSpecs/Utils/SpecBoxPath.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxBasics.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxPositions.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxTree.h"
#include "Library/ContainerLibs/MMF/MMFStreamInfo.h"
#include "Library/ContainerLibs/MMF/MMFStreamSettings.h"
#include "Library/ContainerLibs/MMF/MMFValues.h"

#include <cstdint>

namespace MMF {
namespace IsoBaseMediaObjects {

class CBaseMediaWriterFormatObject;
class CBaseMediaWriterFormatObjectTrack;
class CBaseMediaReaderFormatObject;
class CBaseMediaReaderFormatObjectTrack;
class CBaseMediaReaderTrack;

// Hands the box-position brackets of a plug-in to its format object's
// position handlers, so that custom boxes land around the plug-in's boxes.
class CBoxPositionHandlersDelegator
{
public:
    explicit CBoxPositionHandlersDelegator(CBaseMediaBoxPositionHandlers* handlers) : m_positionHandlers(handlers) {}
    bool BeginBoxPosition(uint32_t positionId, uint32_t* previousOut);
    bool EndBoxPosition(const uint32_t* restore);
    bool NotifyBoxStart(uint32_t boxId, uint32_t value);
    bool NotifyBoxEnd(uint32_t boxId, uint32_t value);

protected:
    CBaseMediaBoxPositionHandlers* m_positionHandlers;
};

// File-level box writer of one specification (codec or brand). The defaults
// do nothing: a plug-in overrides what its specification adds. Operations
// with a handled flag set it to false and succeed, so that the caller does
// its standard processing.
class CSingleSpecBoxesWriter : public CBaseMediaBoxBasicWriter, public CBoxPositionHandlersDelegator
{
public:
    CSingleSpecBoxesWriter(CBaseMediaBoxPositionHandlers* handlers, IO::CFileIO* io,
                           CBaseMediaWriterFormatObject* owner, CErrorReporting* errors)
        : CBoxPositionHandlersDelegator(handlers), m_io(io), m_owner(owner), m_errors(errors)
    {
    }
    ~CSingleSpecBoxesWriter() override = default;
    virtual bool SupportsStream(const SStreamInfo& stream, bool* supported);
    virtual bool BeforeMovieWritten() { return true; }
    virtual bool QueryFileValue(uint32_t, uint64_t*) { return true; }
    virtual bool ApplyParameters(CParamsContainer*) { return true; }
    virtual bool AcceptsBoxPosition(const SBoxPositionSpec&) { return false; }
    virtual bool SetFileParameter(uint32_t type, const SMMFValue& value, bool* handled);
    virtual bool SetTrackParameter(uint32_t type, uint32_t stream, const SMMFValue& value, bool* handled);
    virtual bool SetBoxFieldValue(uint32_t stream, uint32_t field, const SMMFValue& value, bool* handled);
    // A capability of one stream's track that the plug-in answers; not
    // handled by default.
    virtual bool GetCaps(uint32_t, uint32_t, uint64_t&, bool& handled)
    {
        handled = false;
        return true;
    }

protected:
    IO::CFileIO* m_io;
    CBaseMediaWriterFormatObject* m_owner;
    CErrorReporting* m_errors;
};

// Per-track box writer of one specification; it acts only on a track that
// it took (the handles-this-track flag).
class CSingleSpecBoxesWriterTrack : public CBaseMediaBoxBasicWriter, public CBoxPositionHandlersDelegator
{
public:
    CSingleSpecBoxesWriterTrack(CBaseMediaBoxPositionHandlers* handlers, CBaseMediaWriterFormatObjectTrack* owner,
                                const SStreamInfo* stream, CErrorReporting* errors)
        : CBoxPositionHandlersDelegator(handlers), m_handlesTrack(false), m_owner(owner), m_stream(stream),
          m_errors(errors), m_sampleEntryContext(nullptr)
    {
    }
    ~CSingleSpecBoxesWriterTrack() override = default;
    virtual bool HandlesTrack() const { return m_handlesTrack; }
    virtual void SetSampleEntryContext(void* context) { m_sampleEntryContext = context; }
    virtual bool LoadSampleEntryBoxes() { return true; }
    virtual bool RegisterSampleEntryBoxPaths(const SBaseMediaBoxPath&) { return true; }
    virtual bool WriteVisualSampleEntryBoxes(IO::CFileIO&) { return true; }
    virtual bool WriteAudioSampleEntryBoxes(IO::CFileIO&) { return true; }
    virtual uint32_t GetSampleEntryBoxesSize() { return 0; }
    virtual bool SetTrackParameter(uint32_t type, const SMMFValue& value, bool* handled);
    virtual bool GetTrackParameter(uint32_t type, SMMFValue* out, bool* handled);
    virtual bool SetBoxFieldValue(uint32_t field, const SMMFValue& value, bool* handled);

    // A box field value aimed at `trackId` (0: any track): false with error
    // 38 (detail the field) when it is for another track than `ownTrackId`,
    // or 500 + expectedType when its type differs.
    bool CheckTrackParamValue(uint32_t field, uint32_t trackId, uint32_t ownTrackId, uint32_t expectedType,
                              const SMMFValue& value);

protected:
    bool m_handlesTrack;
    CBaseMediaWriterFormatObjectTrack* m_owner;
    const SStreamInfo* m_stream;
    CErrorReporting* m_errors;
    void* m_sampleEntryContext;
};

// File-level box reader of one specification.
class CSingleSpecBoxesReader : public CBaseMediaBoxBasicReader
{
public:
    CSingleSpecBoxesReader(CBaseMediaReaderFormatObject* owner, CErrorReporting* errors)
        : CBaseMediaBoxBasicReader(errors), m_owner(owner), m_readerErrors(errors)
    {
    }
    ~CSingleSpecBoxesReader() override = default;
    virtual bool GetTrackParameter(uint32_t type, uint32_t stream, SMMFValue* out, bool* handled);
    // A file value this plug-in knows for one track; not handled by default.
    virtual bool GetFileParameter(uint32_t id, uint32_t trackIndex, uint64_t* out, bool* handled);

protected:
    CBaseMediaReaderFormatObject* m_owner;
    CErrorReporting* m_readerErrors;
};

// Entry flags a reader sets when it claims a sample entry: the other readers
// are then shown the entry header too.
enum : uint32_t
{
    SAMPLE_ENTRY_FLAG_VIDEO = 1,
    SAMPLE_ENTRY_FLAG_AUDIO = 2,
};

// Per-track box reader of one specification: a sample entry it claims, the
// boxes inside it, and track boxes the track reader leaves aside. The
// defaults claim nothing, handle nothing and succeed.
class CSingleSpecBoxesReaderTrack : public CBaseMediaBoxBasicReader
{
public:
    CSingleSpecBoxesReaderTrack(CBaseMediaReaderFormatObjectTrack* owner, const SStreamInfo* stream,
                                CBaseMediaReaderTrack* track, CErrorReporting* errors, uint32_t streamIndex)
        : CBaseMediaBoxBasicReader(errors), m_owner(owner), m_stream(stream), m_track(track),
          m_readerErrors(errors), m_streamIndex(streamIndex)
    {
    }
    ~CSingleSpecBoxesReaderTrack() override = default;
    virtual bool OwnerFlag() const { return false; }
    virtual bool IsEntryClaimed() const { return false; }
    virtual bool GetTrackParameter(uint32_t type, SMMFValue* out, bool* handled);
    // Offers the sample entry whose node and record are given (the file
    // stands at its payload). Not this reader's: true, claimed false.
    // Claimed: the description made (owned by the track's context from then
    // on, may be null after a failure), entryFlags or'ed with the
    // SAMPLE_ENTRY_FLAG bits, and the result.
    virtual bool HandleSampleEntry(SBoxTreeNode* entryNode, const SBoxPathElement& entry, uint32_t entryIndex,
                                   uint32_t mediaKind, SStreamInfo** description, uint32_t* entryFlags,
                                   bool* claimed);
    // The entry another reader claimed, from its payload start.
    virtual bool HandleEntryHeader(uint32_t entryFlags);
    // A box of the track that the track reader does not handle itself.
    virtual bool HandleTrackBox(SBoxTreeNode* node, const SBoxPathElement& box, bool* handled);
    virtual bool HandleCodecConfigBox(SBoxTreeNode* node, const SBoxPathElement& box);
    virtual bool CheckFlags() { return true; }
    virtual bool HandleGmhd() { return true; }

protected:
    CBaseMediaReaderFormatObjectTrack* m_owner;
    const SStreamInfo* m_stream;
    CBaseMediaReaderTrack* m_track;
    CErrorReporting* m_readerErrors;
    uint32_t m_streamIndex;
};

class CSingleSpecBoxesReaderTrackFileContext : public CFileContext
{
public:
    // Back to the state of a file not yet read.
    virtual void Reset() {}
};

} // namespace IsoBaseMediaObjects
} // namespace MMF
