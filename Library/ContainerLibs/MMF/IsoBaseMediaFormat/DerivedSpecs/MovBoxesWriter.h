#pragma once

// The QuickTime plug-in of the writer: names the sample entries of Motion-JPEG
// video ('jpeg'), PCM audio ('sowt', 'twos', 'raw ') and text tracks ('text'),
// adds the boxes QuickTime players expect ('colr'/'nclc' in the visual entry,
// the data handler 'hdlr' and an 'alis' data reference in 'minf', 'gmhd' with
// 'gmin' and 'text' for text tracks) and writes the optional preview
// ('pnot' and a 'pict' holding a JPEG image).

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/DerivedSpecs/Utils/SingleSpecBoxes.h"
#include "Library/ContainerLibs/MMF/MMFValues.h"

#include <cstdint>

namespace MMF {
namespace IsoBaseMediaObjects {

struct SVisualSampleEntry;
struct SAudioSampleEntry;

// Box field codes of the QuickTime boxes.
enum : uint32_t
{
    BOX_FIELD_VSE_TEMPORAL_QUALITY = 1280,
    BOX_FIELD_VSE_SPATIAL_QUALITY = 1281,
    BOX_FIELD_TEXT_DISPLAY_FLAGS = 1536,
    BOX_FIELD_TEXT_JUSTIFICATION = 1537,
    BOX_FIELD_TEXT_BACKGROUND = 1538,
    BOX_FIELD_TEXT_BOX_TOP = 1539,
    BOX_FIELD_TEXT_BOX_LEFT = 1540,
    BOX_FIELD_TEXT_BOX_BOTTOM = 1541,
    BOX_FIELD_TEXT_BOX_RIGHT = 1542,
    BOX_FIELD_TEXT_FONT_NUMBER = 1543,
    BOX_FIELD_TEXT_FONT_FACE = 1544,
    BOX_FIELD_TEXT_FOREGROUND = 1545,
    BOX_FIELD_TEXT_FONT_NAME = 1546,
    BOX_FIELD_GMIN_GRAPHICS_MODE = 1792,
    BOX_FIELD_GMIN_OPCOLOR = 1793,
    BOX_FIELD_GMIN_BALANCE = 1794,
};

// File parameters of the QuickTime writer; 6 is also the track parameter
// through which the file level hands its record to every track.
enum : uint32_t
{
    MOV_PARAM_QUICKTIME_WORDS = 6,
    MOV_PARAM_PREVIEW_FLAG = 10,
    MOV_PARAM_PREVIEW_JPEG = 11,
};

// The record that parameter 6 points to: the QuickTime version, revision
// and vendor of the preview's image description and of the sample entries
// of the JPEG and PCM tracks (text entries have no such words).
struct SMovQuickTimeWords
{
    uint16_t version;
    uint16_t revision;
    char vendor[4];  // a four-character code, written as it stands
};

// The record that file parameter 11 points to; the JPEG bytes stay the
// caller's until the file is closed.
struct SMovPreviewJpeg
{
    const void* data;
    uint32_t size;
    uint16_t width;
    uint16_t height;
};

// A QuickTime component handler record ('hdlr' of QuickTime). Four-character
// fields hold the first character in the most significant byte.
class CMovHandler
{
public:
    CMovHandler() : m_componentType(0), m_componentSubtype(0), m_manufacturer(0), m_flags(0), m_flagsMask(0), m_name(nullptr) {}
    ~CMovHandler();
    static uint32_t FourCC(const char* code);
    void SetComponentType(const char* code) { m_componentType = FourCC(code); }
    void SetComponentSubtype(const char* code) { m_componentSubtype = FourCC(code); }
    uint32_t GetComponentType() const { return m_componentType; }
    uint32_t GetComponentSubtype() const { return m_componentSubtype; }
    void SetManufacturer(uint32_t value) { m_manufacturer = value; }
    uint32_t GetManufacturer() const { return m_manufacturer; }
    void SetFlags(uint32_t value) { m_flags = value; }
    uint32_t GetFlags() const { return m_flags; }
    void SetFlagsMask(uint32_t value) { m_flagsMask = value; }
    uint32_t GetFlagsMask() const { return m_flagsMask; }
    // Copies the name (null clears it); false without memory.
    bool SetName(const char* name, uint32_t length, CErrorReporting* errors);
    const char* GetName() const { return m_name; }

    CMovHandler(const CMovHandler&) = delete;
    CMovHandler& operator=(const CMovHandler&) = delete;

private:
    uint32_t m_componentType;
    uint32_t m_componentSubtype;
    uint32_t m_manufacturer;
    uint32_t m_flags;
    uint32_t m_flagsMask;
    char* m_name;
};

// The sample description of a text track.
struct SMovTextDescription
{
    uint32_t displayFlags;
    uint32_t textJustification;
    uint16_t background[3];
    uint16_t textBox[4];  // top, left, bottom, right
    uint16_t fontNumber;
    uint16_t fontFace;
    uint16_t foreground[3];
    char* fontName;       // owned
};

// Claims JPEG video, PCM audio and text streams; writes the preview.
class CMovBoxesWriter : public CSingleSpecBoxesWriter
{
public:
    CMovBoxesWriter(CBaseMediaBoxPositionHandlers* handlers, IO::CFileIO* io, CBaseMediaWriterFormatObject* owner,
                    CErrorReporting* errors);
    bool SupportsStream(const SStreamInfo& stream, bool* supported) override;
    bool SetFileParameter(uint32_t type, const SMMFValue& value, bool* handled) override;
    bool SetBoxFieldValue(uint32_t stream, uint32_t field, const SMMFValue& value, bool* handled) override;
    bool AcceptsBoxPosition(const SBoxPositionSpec& spec) override;
    // Capabilities 3, 4 and 5 of a stream: its track's QuickTime words.
    bool GetCaps(uint32_t cap, uint32_t stream, uint64_t& value, bool& handled) override;
    // Whether file parameter 10 was set.
    bool GetPreviewFlag() const { return m_previewFlag; }
    bool HasPreview() const { return m_jpeg.data != nullptr && m_jpeg.size != 0; }

    // 'pnot' then 'pict' when a preview JPEG was given; else nothing.
    bool WritePreview(IO::CFileIO& io);
    // Fills the 'pnot' modification date with the low 32 bits of the movie's
    // modification time; nothing when no 'pnot' was written.
    bool PatchPreviewDate(IO::CFileIO& io, uint64_t modificationTime);

private:
    bool WritePict(IO::CFileIO& io);
    void WriteRect(IO::CFileIO& io, const uint16_t* rect);

    bool m_previewFlag;
    SMovPreviewJpeg m_jpeg;
    bool m_pnotWritten;
    uint64_t m_pnotDatePosition;
    uint16_t m_frame[4];       // picture frame
    uint16_t m_clip[4];        // clip region rectangle
    uint16_t m_source[4];      // source rectangle of the compressed image
    uint16_t m_imageVersion;
    uint16_t m_imageRevision;
    uint32_t m_imageVendor;
    uint16_t m_imageWidth;
    uint16_t m_imageHeight;
};

// One per track; does nothing (and reports success or size 0) unless the
// track is one the QuickTime writer claims.
class CMovBoxesWriterTrack : public CSingleSpecBoxesWriterTrack
{
public:
    CMovBoxesWriterTrack(CBaseMediaBoxPositionHandlers* handlers, CBaseMediaWriterFormatObjectTrack* owner,
                         const SStreamInfo* stream, CErrorReporting* errors, bool noColourBox);
    ~CMovBoxesWriterTrack() override;

    // Names the sample entry, marks the QuickTime words, sets the track
    // header flags and the handler records; text tracks get their sample
    // description from the box field value defaults. True on success.
    bool Initialize(SVisualSampleEntry* visual, SAudioSampleEntry* audio);

    bool WriteVisualSampleEntryBoxes(IO::CFileIO& io) override;
    uint32_t GetSampleEntryBoxesSize() override;
    bool SetBoxFieldValue(uint32_t field, const SMMFValue& value, bool* handled) override;
    // Type 6 (an SMovQuickTimeWords record): the entry's QuickTime words.
    bool SetTrackParameter(uint32_t type, const SMMFValue& value, bool* handled) override;
    bool IsTextTrack() const;

    // The boxes the track writer asks for.
    bool WriteColr(IO::CFileIO& io);
    bool WriteGmhd(IO::CFileIO& io);
    bool WriteGmin(IO::CFileIO& io);
    bool WriteTextMediaInfo(IO::CFileIO& io);
    bool WriteDataHandler(IO::CFileIO& io);
    bool WriteDref(IO::CFileIO& io);
    bool WriteTextSampleEntry(IO::CFileIO& io);
    // Capability 3, 4 or 5: the entry's QuickTime version, revision, vendor.
    bool GetCaps(uint32_t kind, uint64_t& value, bool& handled);

    const SMovTextDescription* GetTextDescription() const { return m_text; }
    CMovHandler& GetDataHandler() { return m_dataHandler; }

    CMovBoxesWriterTrack(const CMovBoxesWriterTrack&) = delete;
    CMovBoxesWriterTrack& operator=(const CMovBoxesWriterTrack&) = delete;

private:
    bool CheckValue(uint32_t field, uint32_t type, const SMMFValue& value);

    bool m_noColourBox;
    SVisualSampleEntry* m_visual;
    SAudioSampleEntry* m_audio;
    CMovHandler m_dataHandler;
    struct
    {
        uint8_t version;
        uint32_t flags;
        uint16_t graphicsMode;
        uint16_t opColor[3];
        int16_t balance;
        uint16_t reserved;
    } m_gmin;
    uint32_t m_textMediaInfo[9];
    SMovTextDescription* m_text;
};

} // namespace IsoBaseMediaObjects
} // namespace MMF
