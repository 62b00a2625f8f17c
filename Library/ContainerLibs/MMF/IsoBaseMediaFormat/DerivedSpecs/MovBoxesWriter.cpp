/*
 * The QuickTime plug-in of the writer. At file level it claims raw video, three PCM audio kinds
 * and text streams. It takes the QuickTime version words and an optional JPEG preview, writes
 * 'pnot' and 'pict' boxes, and patches the preview date at the end. It routes box-field and
 * capability requests to each track's QuickTime part. That track part names the sample entry by
 * codec, builds a text description from library defaults and edits it on request. It also writes
 * the colour, data handler, data reference, generic media header and text sample entry boxes, and
 * GetSampleEntryBoxesSize gives a size allowance for them.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/DerivedSpecs/MovBoxesWriter.h"

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/FormatObjects/BaseMediaWriterFormatObject.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxFieldDefaults.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"

#include <cstring>

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {

constexpr const char* kJpegCompressorName = "Photo - JPEG";
constexpr const char* kDefaultFontName = "Geneva";
// Longest accepted font name; it must fit the single length byte written before the name in the
// text sample entry.
constexpr uint32_t kMaxFontName = 255;
// Bytes every handled track adds to the movie box ('colr', the data handler
// and the 'alis' reference with room to spare), and what a text track adds
// on top: 'gmhd', 'gmin', 'text' and the text sample description.
constexpr uint32_t kTrackExtensionSize = 132;
// Sums to 254 bytes. The 24 and 44 match kGminSize and kTextMediaInfoSize below.
constexpr uint32_t kTextExtensionSize = 26 + 24 + 44 + 160;
// 8 header bytes, 4 for 'nclc' and three 16-bit values: 8 + 4 + 6 = 18.
constexpr uint32_t kColrSize = 18;
// 12 bytes of full-box header, a 4-byte entry count and the 12-byte 'alis' entry: 28.
constexpr uint32_t kDrefSize = 28;
// 12 header bytes plus graphics mode 2, three colour components 6, balance 2 and reserved 2: 24.
constexpr uint32_t kGminSize = 24;
// 8 header bytes plus the nine 32-bit words of m_textMediaInfo: 8 + 36 = 44.
constexpr uint32_t kTextMediaInfoSize = 44;
// 8 header bytes, date 4, version 2, 'pict' 4 and index 2: 20.
constexpr uint32_t kPnotSize = 20;
// 12 header bytes, five 32-bit words and one terminating byte; the name's length is added when
// writing.
constexpr uint32_t kDataHandlerFixedSize = 33;
// Header 8, reserved 6, index 2, two 32-bit words 8, background 6, text box 8, fill 8, font number
// and face 4, 1 + 2 spare bytes, foreground 6 and the name length byte: 60.
constexpr uint32_t kTextEntryFixedSize = 60;
constexpr uint32_t kResolution72Dpi = 0x00480000;
// The bytes of a 'pnot' box before its modification date.
constexpr uint32_t kPnotDateOffset = 8;
// Capability kinds answered from the QuickTime words of a sample entry.
constexpr uint32_t kCapsVersion = 3;
constexpr uint32_t kCapsRevision = 4;
constexpr uint32_t kCapsVendor = 5;

// Video is claimed only for the generic video codec and audio only for the three PCM kinds. Text
// is claimed whatever its codec, and a null description is not claimed.
bool IsMovStream(const SStreamInfo* stream)
{
    if (stream == nullptr)
    {
        return false;
    }
    switch (stream->streamType)
    {
    case MMF_LIB_STREAM_TYPE_VIDEO:
        return stream->codec == MMF_CODEC_VIDEO;
    case MMF_LIB_STREAM_TYPE_AUDIO:
        return stream->codec == MMF_CODEC_PCM_S16LE || stream->codec == MMF_CODEC_PCM_S16BE ||
               stream->codec == MMF_CODEC_PCM_U8;
    case MMF_LIB_STREAM_TYPE_TEXT:
        return true;
    default:
        return false;
    }
}

// Allocates length + 1 bytes and adds the terminator, so text need not be terminated. Returns
// nullptr when allocation fails.
char* CopyText(const char* text, uint32_t length, CErrorReporting* errors)
{
    char* copy = static_cast<char*>(MMF_ALLOC_REPORTING(length + 1, MMF_TAG_WRITER_OBJECT, errors));
    if (copy != nullptr)
    {
        std::memcpy(copy, text, length);
        copy[length] = 0;
    }
    return copy;
}

// Asks the API instance when one exists, otherwise the library's defaults table; either answer
// must be 0.
void QueryTextDefaults(STextSampleEntryFieldDefaults& out)
{
    CMMFApi* api = MMFApiGetInstance();
    const uint32_t code =
        api != nullptr ? api->GetBoxFieldsValues()->GetDefaultBoxFieldValues(BOX_ID_STSD, MMF_LIB_STREAM_TYPE_TEXT,
                                                                               &out, sizeof(out))
                       : GetDefaultBoxFieldValues(BOX_ID_STSD, MMF_LIB_STREAM_TYPE_TEXT, &out, sizeof(out));
    MMF_STRONG_ASSERT(code == 0);
}

} // namespace

// ------------------------------------------------------------------ handler

CMovHandler::~CMovHandler()
{
    MMF_FREE(m_name);
}

// Packs four characters big-endian, for example "abcd" becomes 0x61626364. Each character goes
// through uint8_t so bytes above 0x7F do not sign-extend.
uint32_t CMovHandler::FourCC(const char* code)
{
    return (static_cast<uint32_t>(static_cast<uint8_t>(code[0])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 8) | static_cast<uint8_t>(code[3]);
}

// The old name is freed first. A null name just clears it; an allocation failure leaves no name
// and returns false.
bool CMovHandler::SetName(const char* name, uint32_t length, CErrorReporting* errors)
{
    MMF_FREE(m_name);
    m_name = nullptr;
    if (name == nullptr)
    {
        return true;
    }
    m_name = CopyText(name, length, errors);
    return m_name != nullptr;
}

// ------------------------------------------------------------------ file level

CMovBoxesWriter::CMovBoxesWriter(CBaseMediaBoxPositionHandlers* handlers, IO::CFileIO* io,
                                 CBaseMediaWriterFormatObject* owner, CErrorReporting* errors)
    : CSingleSpecBoxesWriter(handlers, io, owner, errors), m_previewFlag(false), m_jpeg(), m_pnotWritten(false),
      m_pnotDatePosition(0), m_frame(), m_clip(), m_source(), m_imageVersion(0), m_imageRevision(0), m_imageVendor(0),
      m_imageWidth(0), m_imageHeight(0)
{
}

bool CMovBoxesWriter::SupportsStream(const SStreamInfo& stream, bool* supported)
{
    *supported = IsMovStream(&stream);
    return true;
}

// Only the three known types set handled. Any other type returns true unhandled, so another
// plug-in may take it. A null record is an error reported with the type.
bool CMovBoxesWriter::SetFileParameter(uint32_t type, const SMMFValue& value, bool* handled)
{
    if (handled != nullptr)
    {
        *handled = false;
    }
    switch (type)
    {
    case MOV_PARAM_QUICKTIME_WORDS:
    {
        const auto* words = static_cast<const SMovQuickTimeWords*>(value.value.record);
        if (words == nullptr)
        {
            m_errors->SetError(MMF_ERROR_UNKNOWN_PARAMETER, type);
            return false;
        }
        m_imageVersion = words->version;
        m_imageRevision = words->revision;
        // Packed here for the image description of the preview picture.
        m_imageVendor = CMovHandler::FourCC(words->vendor);
        // The tracks' sample entries carry the same words.
        if (!m_owner->SetSpecTrackParameter(type, value))
        {
            return false;
        }
        break;
    }
    case MOV_PARAM_PREVIEW_FLAG:
        m_previewFlag = value.value.word != 0;
        break;
    case MOV_PARAM_PREVIEW_JPEG:
    {
        const auto* jpeg = static_cast<const SMovPreviewJpeg*>(value.value.record);
        if (jpeg == nullptr)
        {
            m_errors->SetError(MMF_ERROR_UNKNOWN_PARAMETER, type);
            return false;
        }
        m_jpeg = *jpeg;
        // The same rectangle from (0,0) to (height, width) is used for frame, clip and source; for
        // example, 640x480 gives {0, 0, 480, 640}.
        const uint16_t rect[4] = {0, 0, jpeg->height, jpeg->width};
        std::memcpy(m_frame, rect, sizeof(rect));
        std::memcpy(m_clip, rect, sizeof(rect));
        std::memcpy(m_source, rect, sizeof(rect));
        m_imageWidth = jpeg->width;
        m_imageHeight = jpeg->height;
        break;
    }
    default:
        return true;
    }
    if (handled != nullptr)
    {
        *handled = true;
    }
    return true;
}

bool CMovBoxesWriter::SetBoxFieldValue(uint32_t stream, uint32_t field, const SMMFValue& value, bool* handled)
{
    *handled = false;
    // Fields outside this set return true unhandled without looking up the track.
    const bool ours = field == BOX_FIELD_VSE_TEMPORAL_QUALITY || field == BOX_FIELD_VSE_SPATIAL_QUALITY ||
                      (field >= 0x600 && field <= 0x7FF);
    if (!ours)
    {
        return true;
    }
    CBaseMediaWriterTrack* base = m_owner->TrackOfStream(stream);
    if (base == nullptr)
    {
        m_errors->SetError(MMF_ERROR_BAD_STREAM_INDEX, stream);
        return false;
    }
    CMovBoxesWriterTrack* track = static_cast<CBaseMediaWriterFormatObjectTrack*>(base)->GetMovTrack();
    // A track without a QuickTime part leaves the field unhandled and succeeds.
    return track == nullptr || track->SetBoxFieldValue(field, value, handled);
}

bool CMovBoxesWriter::GetCaps(uint32_t cap, uint32_t stream, uint64_t& value, bool& handled)
{
    handled = false;
    if (cap < kCapsVersion || cap > kCapsVendor)
    {
        return true;
    }
    CBaseMediaWriterTrack* base = m_owner->TrackOfStream(stream);
    if (base == nullptr)
    {
        m_errors->SetError(MMF_ERROR_BAD_STREAM_INDEX, stream);
        return false;
    }
    CMovBoxesWriterTrack* track = static_cast<CBaseMediaWriterFormatObjectTrack*>(base)->GetMovTrack();
    return track == nullptr || track->GetCaps(cap, value, handled);
}

// Inside 'minf' only 'hdlr' and 'gmhd' are accepted. Relative to 'gmhd', any relation other than
// inside is accepted for any box, while inside it only 'gmin' and 'text' are. Every other position
// is refused.
bool CMovBoxesWriter::AcceptsBoxPosition(const SBoxPositionSpec& spec)
{
    constexpr uint32_t kRelationInside = 2;
    if (spec.positionId == BOX_ID_MINF)
    {
        return spec.value == kRelationInside && (spec.boxId == BOX_ID_HDLR || spec.boxId == BOX_ID_GMHD);
    }
    if (spec.positionId == BOX_ID_GMHD)
    {
        return spec.value != kRelationInside || spec.boxId == BOX_ID_GMIN || spec.boxId == BOX_ID_TEXT;
    }
    return false;
}

void CMovBoxesWriter::WriteRect(IO::CFileIO& io, const uint16_t* rect)
{
    for (uint32_t i = 0; i < 4; ++i)
    {
        io.WriteUInt16BE(rect[i]);
    }
}

bool CMovBoxesWriter::WritePreview(IO::CFileIO& io)
{
    if (!HasPreview())
    {
        return true;
    }
    uint64_t start = 0;
    // 'pnot' goes out with a zero date before the picture; PatchPreviewDate fills the date later.
    if (!NotifyBoxStart(BOX_ID_PNOT, 0) || !WriteBoxHeader(io, "pnot", kPnotSize, &start))
    {
        return false;
    }
    // For example, a 'pnot' starting at 4096 keeps its date at 4104.
    m_pnotDatePosition = start + kPnotDateOffset;
    io.WriteUInt32BE(0);  // modification date, filled in at the end
    io.WriteUInt16BE(0);  // version
    io.Write("pict", 4);
    io.WriteUInt16BE(1);  // atom index
    if (io.HasError() || !NotifyBoxEnd(BOX_ID_PNOT, 0))
    {
        return false;
    }
    // Set only after the box is complete, so PatchPreviewDate never touches a partly written
    // 'pnot'.
    m_pnotWritten = true;
    return WritePict(io);
}

// Writes a picture whose picture size, compressed data length and image description size start as
// zeros. Their positions are recorded, and after the JPEG data and padding the method seeks back
// and patches each one. It then returns to the end and patches the box size.
bool CMovBoxesWriter::WritePict(IO::CFileIO& io)
{
    uint64_t start = 0;
    if (!NotifyBoxStart(BOX_ID_PREVIEW_JPEG, 0) || !WriteBoxHeader(io, "pict", 0, &start))
    {
        return false;
    }
    // The 16-bit picture size sits right after the 8-byte box header.
    const uint64_t pictureStart = start + 8;
    io.WriteUInt16BE(0);  // picture size, patched
    WriteRect(io, m_frame);
    io.WriteUInt16BE(0x0011);  // version opcode
    io.WriteUInt16BE(0x02FF);
    io.WriteUInt16BE(0x0C00);  // header opcode
    io.WriteInt16BE(-2);
    io.WriteUInt16BE(0);
    io.WriteUInt32BE(kResolution72Dpi);
    io.WriteUInt32BE(kResolution72Dpi);
    WriteRect(io, m_frame);
    io.WriteUInt32BE(0);
    io.WriteUInt16BE(0x001F);  // op colour
    io.WriteUInt16BE(128);
    io.WriteUInt16BE(128);
    io.WriteUInt16BE(128);
    io.WriteUInt16BE(0x001E);  // default highlight
    io.WriteUInt16BE(0x0001);  // clip region
    io.WriteUInt16BE(10);
    WriteRect(io, m_clip);
    io.WriteUInt16BE(0x8200);  // compressed QuickTime image
    uint64_t lengthPosition = 0;
    io.GetPosition(lengthPosition);
    io.WriteUInt32BE(0);  // data length, patched
    io.WriteUInt16BE(0);  // version
    const uint32_t matrix[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
    for (uint32_t word : matrix)
    {
        io.WriteUInt32BE(word);
    }
    io.WriteUInt32BE(0);  // matte size
    const uint16_t noRect[4] = {0, 0, 0, 0};
    WriteRect(io, noRect);
    io.WriteUInt16BE(64);  // transfer mode
    WriteRect(io, m_source);
    io.WriteUInt32BE(768);  // accuracy
    io.WriteUInt32BE(0);    // mask size
    // Image description.
    uint64_t descriptionStart = 0;
    io.GetPosition(descriptionStart);
    io.WriteUInt32BE(0);  // size, patched
    io.Write("jpeg", 4);
    io.WriteUInt32BE(0);  // reserved
    io.WriteUInt16BE(0);  // reserved
    io.WriteUInt16BE(0);  // data reference index
    io.WriteUInt16BE(m_imageVersion);
    io.WriteUInt16BE(m_imageRevision);
    io.WriteUInt32BE(m_imageVendor);
    io.WriteUInt32BE(0);    // temporal quality
    io.WriteUInt32BE(512);  // spatial quality
    io.WriteUInt16BE(m_imageWidth);
    io.WriteUInt16BE(m_imageHeight);
    io.WriteUInt32BE(kResolution72Dpi);
    io.WriteUInt32BE(kResolution72Dpi);
    io.WriteUInt32BE(0);  // data size
    io.WriteUInt16BE(1);  // frame count
    uint8_t name[32] = {};
    WritePascalString(name, sizeof(name), kJpegCompressorName);
    io.Write(name, sizeof(name));
    io.WriteUInt16BE(24);  // depth
    io.WriteInt16BE(-1);   // colour table id
    uint64_t descriptionEnd = 0;
    // The description size covers the description from its size field through the colour table id,
    // but not the JPEG bytes that follow.
    io.GetPosition(descriptionEnd);
    io.Write(m_jpeg.data, m_jpeg.size);
    uint64_t imageEnd = 0;
    io.GetPosition(imageEnd);
    // Zero bytes are added until the position modulo 4 is 2. For example, from 1001 one byte is
    // added, from 1002 none, and from 1003 three.
    for (uint64_t at = imageEnd; (at & 3) != 2 && !io.HasError(); ++at)
    {
        io.WriteUInt8(0);
    }
    io.WriteUInt32BE(0);
    io.WriteUInt16BE(0x00FF);  // end of picture
    uint64_t end = 0;
    io.GetPosition(end);
    if (io.HasError())
    {
        return false;
    }
    // The data length runs from after its own field to the end of the image
    // data; the picture size keeps the low 16 bits of the whole picture.
    const bool patched = io.SetPosition(lengthPosition) &&
                         io.WriteUInt32BE(static_cast<uint32_t>(imageEnd - (lengthPosition + 4))) &&
                         io.SetPosition(descriptionStart) &&
                         io.WriteUInt32BE(static_cast<uint32_t>(descriptionEnd - descriptionStart)) &&
                         io.SetPosition(pictureStart) &&
                         io.WriteUInt16BE(static_cast<uint16_t>(end - pictureStart)) && io.SetPosition(end);
    if (!patched || !PatchBoxSize(io, start))
    {
        return false;
    }
    return NotifyBoxEnd(BOX_ID_PREVIEW_JPEG, 0);
}

// Does nothing when no 'pnot' was written. The time is cut to 32 bits, and the file position is
// restored afterwards.
bool CMovBoxesWriter::PatchPreviewDate(IO::CFileIO& io, uint64_t modificationTime)
{
    if (!m_pnotWritten)
    {
        return true;
    }
    uint64_t back = 0;
    return io.GetPosition(back) && io.SetPosition(m_pnotDatePosition) &&
           io.WriteUInt32BE(static_cast<uint32_t>(modificationTime)) && io.SetPosition(back) && !io.HasError();
}

// ------------------------------------------------------------------ track

CMovBoxesWriterTrack::CMovBoxesWriterTrack(CBaseMediaBoxPositionHandlers* handlers,
                                           CBaseMediaWriterFormatObjectTrack* owner, const SStreamInfo* stream,
                                           CErrorReporting* errors, bool noColourBox)
    : CSingleSpecBoxesWriterTrack(handlers, owner, stream, errors), m_noColourBox(noColourBox), m_visual(nullptr),
      m_audio(nullptr), m_gmin(), m_textMediaInfo{0x100, 0, 0, 0, 0x100, 0, 0, 0, 0x40}, m_text(nullptr)
{
    m_dataHandler.SetComponentType("dhlr");
    m_dataHandler.SetComponentSubtype("alis");
}

CMovBoxesWriterTrack::~CMovBoxesWriterTrack()
{
    // m_text exists only for text tracks set up by Initialize. Its font name is freed before the
    // structure that holds it.
    if (m_text != nullptr)
    {
        MMF_FREE(m_text->fontName);
        MMF_FREE(m_text);
    }
}

bool CMovBoxesWriterTrack::IsTextTrack() const
{
    return m_handlesTrack && m_stream->streamType == MMF_LIB_STREAM_TYPE_TEXT;
}

// Streams this plug-in does not claim, and video or audio tracks without an entry, return true
// without setting m_handlesTrack. m_handlesTrack is set last, so an early failure also leaves the
// track unhandled. Every codec other than the three PCM kinds gets "jpeg", but the text branch
// does not use it.
bool CMovBoxesWriterTrack::Initialize(SVisualSampleEntry* visual, SAudioSampleEntry* audio)
{
    if (!IsMovStream(m_stream))
    {
        return true;
    }
    const char* format = nullptr;
    switch (m_stream->codec)
    {
    case MMF_CODEC_PCM_S16LE:
        format = "sowt";
        break;
    case MMF_CODEC_PCM_S16BE:
        format = "twos";
        break;
    case MMF_CODEC_PCM_U8:
        format = "raw ";
        break;
    default:
        format = "jpeg";
        break;
    }
    if (m_stream->streamType == MMF_LIB_STREAM_TYPE_VIDEO)
    {
        if (visual == nullptr)
        {
            return true;
        }
        m_visual = visual;
        std::memcpy(visual->format, format, 4);
        // The compressor name is cleared first, so no bytes from an earlier name stay after the
        // Pascal string.
        std::memset(visual->compressorName, 0, sizeof(visual->compressorName));
        WritePascalString(visual->compressorName, sizeof(visual->compressorName), kJpegCompressorName);
        m_owner->MarkQuickTimeWords(1, 0);
    }
    else if (m_stream->streamType == MMF_LIB_STREAM_TYPE_AUDIO)
    {
        if (audio == nullptr)
        {
            return true;
        }
        m_audio = audio;
        std::memcpy(audio->format, format, 4);
        m_owner->MarkQuickTimeWords(0, 2);
    }
    else
    {
        m_text = static_cast<SMovTextDescription*>(
            MMF_ALLOC_REPORTING(sizeof(SMovTextDescription), MMF_TAG_WRITER_OBJECT, m_errors));
        if (m_text == nullptr)
        {
            return false;
        }
        std::memset(m_text, 0, sizeof(*m_text));
        STextSampleEntryFieldDefaults defaults{};
        QueryTextDefaults(defaults);
        m_text->displayFlags = defaults.displayFlags;
        m_text->textJustification = defaults.textJustification;
        // Background colour, text box, font number and face, foreground
        // colour: twelve 16-bit values in this order.
        uint16_t words[12] = {};
        // defaults.background fills from word 0 and defaults.values from word 4. The background
        // then takes words 0 to 2, the text box 3 to 6, the font number 7, the face 8 and the
        // foreground 9 to 11.
        std::memcpy(words, defaults.background, sizeof(defaults.background));
        std::memcpy(words + 4, defaults.values, sizeof(defaults.values));
        std::memcpy(m_text->background, words, 3 * sizeof(uint16_t));
        std::memcpy(m_text->textBox, words + 3, 4 * sizeof(uint16_t));
        m_text->fontNumber = words[7];
        m_text->fontFace = words[8];
        std::memcpy(m_text->foreground, words + 9, 3 * sizeof(uint16_t));
        m_text->fontName = CopyText(kDefaultFontName, static_cast<uint32_t>(std::strlen(kDefaultFontName)), m_errors);
        if (m_text->fontName == nullptr)
        {
            return false;
        }
        m_owner->SetHandlerType("text");
    }
    m_owner->SetTkhdFlags(m_stream->streamType == MMF_LIB_STREAM_TYPE_TEXT ? 0xE : 0xF);
    m_owner->SetHdlrPreDefined(CMovHandler::FourCC("mhlr"));
    m_handlesTrack = true;
    return true;
}

bool CMovBoxesWriterTrack::CheckValue(uint32_t field, uint32_t type, const SMMFValue& value)
{
    return CheckTrackParamValue(field, 0, m_owner->GetTrackId(), type, value);
}

// Quality fields apply only to video tracks with an entry; temporal goes to preDefined2[1] and
// spatial to preDefined2[2], since [0] holds the vendor. Text and 'gmin' fields apply only to text
// tracks. Handled is set before the value is checked, so a value of the wrong type fails as
// handled.
bool CMovBoxesWriterTrack::SetBoxFieldValue(uint32_t field, const SMMFValue& value, bool* handled)
{
    *handled = false;
    if (!m_handlesTrack)
    {
        return true;
    }
    const bool video = m_stream->streamType == MMF_LIB_STREAM_TYPE_VIDEO && m_visual != nullptr;
    if (field == BOX_FIELD_VSE_TEMPORAL_QUALITY || field == BOX_FIELD_VSE_SPATIAL_QUALITY)
    {
        if (!video)
        {
            return true;
        }
        *handled = true;
        if (!CheckValue(field, MMF_VALUE_UINT32, value))
        {
            return false;
        }
        m_visual->preDefined2[field == BOX_FIELD_VSE_TEMPORAL_QUALITY ? 1 : 2] = value.value.u32;
        return true;
    }
    // Accepts the range from display flags to balance, minus the ids between the font name and the
    // graphics mode.
    if (!IsTextTrack() || field < BOX_FIELD_TEXT_DISPLAY_FLAGS || field > BOX_FIELD_GMIN_BALANCE ||
        (field > BOX_FIELD_TEXT_FONT_NAME && field < BOX_FIELD_GMIN_GRAPHICS_MODE))
    {
        return true;
    }
    *handled = true;
    switch (field)
    {
    case BOX_FIELD_TEXT_DISPLAY_FLAGS:
    case BOX_FIELD_TEXT_JUSTIFICATION:
        if (!CheckValue(field, MMF_VALUE_UINT32, value)) return false;
        (field == BOX_FIELD_TEXT_DISPLAY_FLAGS ? m_text->displayFlags : m_text->textJustification) = value.value.u32;
        return true;
    case BOX_FIELD_TEXT_BACKGROUND:
    case BOX_FIELD_TEXT_FOREGROUND:
    case BOX_FIELD_GMIN_OPCOLOR:
    {
        if (!CheckValue(field, MMF_VALUE_UINT16_TRIPLE, value)) return false;
        uint16_t* target = field == BOX_FIELD_TEXT_BACKGROUND   ? m_text->background
                           : field == BOX_FIELD_TEXT_FOREGROUND ? m_text->foreground
                                                                : m_gmin.opColor;
        std::memcpy(target, value.value.triple, sizeof(value.value.triple));
        return true;
    }
    case BOX_FIELD_TEXT_BOX_TOP:
    case BOX_FIELD_TEXT_BOX_LEFT:
    case BOX_FIELD_TEXT_BOX_BOTTOM:
    case BOX_FIELD_TEXT_BOX_RIGHT:
        if (!CheckValue(field, MMF_VALUE_UINT16, value)) return false;
        // Relies on the four edge ids being consecutive from TOP; for example, BOTTOM gives index
        // 2.
        m_text->textBox[field - BOX_FIELD_TEXT_BOX_TOP] = value.value.u16;
        return true;
    case BOX_FIELD_TEXT_FONT_NUMBER:
    case BOX_FIELD_TEXT_FONT_FACE:
        if (!CheckValue(field, MMF_VALUE_UINT16, value)) return false;
        (field == BOX_FIELD_TEXT_FONT_NUMBER ? m_text->fontNumber : m_text->fontFace) = value.value.u16;
        return true;
    case BOX_FIELD_TEXT_FONT_NAME:
    {
        if (!CheckValue(field, MMF_VALUE_STRING, value)) return false;
        // A null string counts as empty. The copy is made before the old name is freed, so a
        // failure keeps the old name.
        const char* name = value.value.string != nullptr ? value.value.string : "";
        const size_t length = std::strlen(name);
        if (length > kMaxFontName)
        {
            m_errors->SetError(MMF_ERROR_COMPRESSOR_NAME, field);
            return false;
        }
        char* copy = CopyText(name, static_cast<uint32_t>(length), m_errors);
        if (copy == nullptr) return false;
        MMF_FREE(m_text->fontName);
        m_text->fontName = copy;
        return true;
    }
    case BOX_FIELD_GMIN_GRAPHICS_MODE:
        if (!CheckValue(field, MMF_VALUE_UINT16, value)) return false;
        m_gmin.graphicsMode = value.value.u16;
        return true;
    case BOX_FIELD_GMIN_BALANCE:
        if (!CheckValue(field, MMF_VALUE_INT16, value)) return false;
        m_gmin.balance = value.value.i16;
        return true;
    default:
        *handled = false;
        return true;
    }
}

bool CMovBoxesWriterTrack::SetTrackParameter(uint32_t type, const SMMFValue& value, bool* handled)
{
    *handled = false;
    const auto* words = static_cast<const SMovQuickTimeWords*>(value.value.record);
    if (!m_handlesTrack || type != MOV_PARAM_QUICKTIME_WORDS || words == nullptr)
    {
        return true;
    }
    // The vendor word is written as four raw bytes (MarkQuickTimeWords).
    if (m_visual != nullptr)
    {
        m_visual->preDefined1 = words->version;
        m_visual->reserved2 = words->revision;
        std::memcpy(&m_visual->preDefined2[0], words->vendor, 4);
        *handled = true;
    }
    else if (m_audio != nullptr)
    {
        // Version goes in the high 16 bits and revision in the low: version 1 with revision 2
        // gives 0x00010002.
        m_audio->reserved2[0] = static_cast<uint32_t>(words->version) << 16 | words->revision;
        std::memcpy(&m_audio->reserved2[1], words->vendor, 4);
        *handled = true;
    }
    return true;
}

// Reverses SetTrackParameter's packing. The vendor is returned as the 32-bit word that holds its
// raw bytes.
bool CMovBoxesWriterTrack::GetCaps(uint32_t kind, uint64_t& value, bool& handled)
{
    handled = false;
    if (!m_handlesTrack || kind < kCapsVersion || kind > kCapsVendor)
    {
        return true;
    }
    if (m_visual != nullptr)
    {
        value = kind == kCapsVersion ? m_visual->preDefined1 : kind == kCapsRevision ? m_visual->reserved2
                                                                                      : m_visual->preDefined2[0];
        handled = true;
    }
    else if (m_audio != nullptr)
    {
        value = kind == kCapsVersion ? m_audio->reserved2[0] >> 16
                : kind == kCapsRevision ? m_audio->reserved2[0] & 0xFFFF
                                        : m_audio->reserved2[1];
        handled = true;
    }
    return true;
}

bool CMovBoxesWriterTrack::WriteColr(IO::CFileIO& io)
{
    WriteBoxHeader(io, "colr", kColrSize, nullptr);
    io.Write("nclc", 4);
    io.WriteUInt16BE(1);  // colour primaries
    io.WriteUInt16BE(1);  // transfer characteristics
    io.WriteUInt16BE(1);  // matrix
    return !io.HasError();
}

bool CMovBoxesWriterTrack::WriteVisualSampleEntryBoxes(IO::CFileIO& io)
{
    // 'colr' is written only for a handled video track with an entry and without m_noColourBox;
    // every other case succeeds with nothing written.
    return !m_handlesTrack || m_visual == nullptr || m_noColourBox || WriteColr(io);
}

uint32_t CMovBoxesWriterTrack::GetSampleEntryBoxesSize()
{
    if (!m_handlesTrack)
    {
        return 0;
    }
    // An allowance rather than an exact sum. For example, a text track with no handler name and
    // the "Geneva" font gives 132 + 254 + 6 = 392.
    uint32_t size = kTrackExtensionSize + kTextExtensionSize * (IsTextTrack() ? 1 : 0);
    if (m_dataHandler.GetName() != nullptr)
    {
        size += static_cast<uint32_t>(std::strlen(m_dataHandler.GetName()));
    }
    if (m_text != nullptr && m_text->fontName != nullptr)
    {
        size += static_cast<uint32_t>(std::strlen(m_text->fontName));
    }
    return size;
}

bool CMovBoxesWriterTrack::WriteGmin(IO::CFileIO& io)
{
    if (!NotifyBoxStart(BOX_ID_GMIN, 0) || !WriteBoxHeader(io, "gmin", kGminSize, nullptr, m_gmin.version, m_gmin.flags))
    {
        return false;
    }
    io.WriteUInt16BE(m_gmin.graphicsMode);
    for (uint16_t component : m_gmin.opColor)
    {
        io.WriteUInt16BE(component);
    }
    io.WriteInt16BE(m_gmin.balance);
    io.WriteUInt16BE(m_gmin.reserved);
    return !io.HasError() && NotifyBoxEnd(BOX_ID_GMIN, 0);
}

bool CMovBoxesWriterTrack::WriteTextMediaInfo(IO::CFileIO& io)
{
    if (!NotifyBoxStart(BOX_ID_TEXT, 0) || !WriteBoxHeader(io, "text", kTextMediaInfoSize, nullptr))
    {
        return false;
    }
    for (uint32_t word : m_textMediaInfo)
    {
        io.WriteUInt32BE(word);
    }
    return !io.HasError() && NotifyBoxEnd(BOX_ID_TEXT, 0);
}

// The size starts at 0 and is patched after the children. BeginBoxPosition and EndBoxPosition
// bracket 'gmin' and 'text', which are written in that order.
bool CMovBoxesWriterTrack::WriteGmhd(IO::CFileIO& io)
{
    uint64_t start = 0;
    uint32_t previous = 0;
    if (!NotifyBoxStart(BOX_ID_GMHD, 0) || !WriteBoxHeader(io, "gmhd", 0, &start) ||
        !BeginBoxPosition(BOX_ID_GMHD, &previous))
    {
        return false;
    }
    if (!WriteGmin(io) || !WriteTextMediaInfo(io) || !EndBoxPosition(&previous) || !PatchBoxSize(io, start) ||
        io.HasError())
    {
        return false;
    }
    return NotifyBoxEnd(BOX_ID_GMHD, 0);
}

bool CMovBoxesWriterTrack::WriteDataHandler(IO::CFileIO& io)
{
    if (!m_handlesTrack)
    {
        return true;
    }
    const char* name = m_dataHandler.GetName();
    const uint32_t nameLength = name != nullptr ? static_cast<uint32_t>(std::strlen(name)) : 0;
    if (!NotifyBoxStart(BOX_ID_HDLR, 0) ||
        !WriteBoxHeader(io, "hdlr", kDataHandlerFixedSize + nameLength, nullptr, 0, 0))
    {
        return false;
    }
    io.WriteUInt32BE(m_dataHandler.GetComponentType());
    io.WriteUInt32BE(m_dataHandler.GetComponentSubtype());
    io.WriteUInt32BE(m_dataHandler.GetManufacturer());
    io.WriteUInt32BE(m_dataHandler.GetFlags());
    io.WriteUInt32BE(m_dataHandler.GetFlagsMask());
    // The name goes out with its terminator, or a single zero byte is written when there is none;
    // either way the size is kDataHandlerFixedSize + nameLength.
    if (name != nullptr)
    {
        io.Write(name, nameLength + 1);
    }
    else
    {
        io.WriteUInt8(0);
    }
    return !io.HasError() && NotifyBoxEnd(BOX_ID_HDLR, 0);
}

bool CMovBoxesWriterTrack::WriteDref(IO::CFileIO& io)
{
    if (!NotifyBoxStart(BOX_ID_DREF, 0) || !WriteBoxHeader(io, "dref", kDrefSize, nullptr, 0, 0))
    {
        return false;
    }
    io.WriteUInt32BE(1);
    // One alias entry: the media data lies in this file.
    WriteBoxHeader(io, "alis", 12, nullptr, 0, 1);
    return !io.HasError() && NotifyBoxEnd(BOX_ID_DREF, 0);
}

// Fails without a text description. The font name is written as a length byte followed by its
// bytes without a terminator, so the box is kTextEntryFixedSize + nameLength bytes.
bool CMovBoxesWriterTrack::WriteTextSampleEntry(IO::CFileIO& io)
{
    if (m_text == nullptr)
    {
        return false;
    }
    const uint32_t nameLength = m_text->fontName != nullptr ? static_cast<uint32_t>(std::strlen(m_text->fontName)) : 0;
    WriteBoxHeader(io, "text", kTextEntryFixedSize + nameLength, nullptr);
    io.WriteFill(0, 6);
    io.WriteUInt16BE(1);  // data reference index
    io.WriteUInt32BE(m_text->displayFlags);
    io.WriteUInt32BE(m_text->textJustification);
    for (uint16_t component : m_text->background)
    {
        io.WriteUInt16BE(component);
    }
    for (uint16_t edge : m_text->textBox)
    {
        io.WriteUInt16BE(edge);
    }
    io.WriteFill(0, 8);
    io.WriteUInt16BE(m_text->fontNumber);
    io.WriteUInt16BE(m_text->fontFace);
    io.WriteUInt8(0);
    io.WriteUInt16BE(0);
    for (uint16_t component : m_text->foreground)
    {
        io.WriteUInt16BE(component);
    }
    io.WriteUInt8(static_cast<uint8_t>(nameLength));
    if (nameLength != 0)
    {
        io.Write(m_text->fontName, nameLength);
    }
    return !io.HasError();
}

} // namespace IsoBaseMediaObjects
} // namespace MMF
