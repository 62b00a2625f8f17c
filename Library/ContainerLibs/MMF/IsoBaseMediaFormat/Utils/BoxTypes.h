#pragma once

#include <cstdint>

namespace MMF {
namespace IsoBaseMediaObjects {

// One box as the reader meets it: what the per-box handler gets and what the
// box tree keeps.
struct SBoxPathElement
{
    char type[4];
    uint64_t payloadPosition;  // absolute position of the first byte after the header
    uint32_t headerSize;       // 8, or 16 for a large box
    uint64_t payloadSize;      // box size minus header size
};

// Deepest box path the library builds or matches.
constexpr uint32_t kMaxBoxPathSize = 20;

// A path of four-character codes from the outermost box inwards. A code that
// begins with '~' names an alias ("~vse", "~ase", "~tse": the visual, audio
// and text sample entries) instead of a box type.
struct SBaseMediaBoxPath
{
    const char** path;
    uint32_t pathSize;
    uint32_t flags;
};

// The numbers by which the writers name the places where boxes begin and end.
enum EBaseMediaBoxId : uint32_t
{
    BOX_ID_FILE_LEVEL = 0,
    BOX_ID_MDAT = 2,
    BOX_ID_MOOV = 3,
    BOX_ID_TRAK = 4,
    BOX_ID_EDTS = 5,
    BOX_ID_ELST = 6,
    BOX_ID_MDIA = 7,
    BOX_ID_MINF = 8,
    BOX_ID_DINF = 9,
    BOX_ID_STBL = 10,
    BOX_ID_MVHD = 11,
    BOX_ID_TKHD = 12,
    BOX_ID_MDHD = 13,
    BOX_ID_HDLR = 14,
    BOX_ID_VMHD = 15,
    BOX_ID_SMHD = 16,
    BOX_ID_GMHD = 17,
    BOX_ID_GMIN = 18,
    BOX_ID_TEXT = 19,
    BOX_ID_DREF = 20,
    BOX_ID_PNOT = 21,
    BOX_ID_PREVIEW_JPEG = 22,
    BOX_ID_STSD = 23,
    BOX_ID_MOOF = 29,
    BOX_ID_TRAF = 30,
    BOX_ID_MFHD = 32,
    BOX_ID_TFHD = 33,
    BOX_ID_TFDT = 34,
    BOX_ID_MVEX = 36,
    BOX_ID_TREX = 37,
    BOX_ID_FILE_START = 39,
    BOX_ID_SEGMENT_START = 40,
};

// Fields of written boxes that callers may set: bits 8 to 15 name the box,
// the low byte the field.
enum EBoxField : uint32_t
{
    BOX_FIELD_MVHD_VOLUME = 256,
    BOX_FIELD_MVHD_RATE = 257,
    BOX_FIELD_MVHD_MATRIX = 258,
    BOX_FIELD_TKHD_LAYER = 512,
    BOX_FIELD_TKHD_ALTERNATE_GROUP = 513,
    BOX_FIELD_TKHD_VOLUME = 514,
    BOX_FIELD_TKHD_MATRIX = 515,
    BOX_FIELD_TKHD_WIDTH = 516,
    BOX_FIELD_TKHD_HEIGHT = 517,
    BOX_FIELD_TKHD_FLAGS = 518,
    BOX_FIELD_VMHD_GRAPHICS_MODE = 768,
    BOX_FIELD_VMHD_OPCOLOR = 769,
    BOX_FIELD_SMHD_BALANCE = 1024,
    BOX_FIELD_VSE_HORIZONTAL_RESOLUTION = 1282,
    BOX_FIELD_VSE_VERTICAL_RESOLUTION = 1283,
    BOX_FIELD_VSE_COMPRESSOR_NAME = 1284,
    BOX_FIELD_VSE_DEPTH = 1285,
};

// Big-endian 32-bit value of four bytes in memory.
inline uint32_t BoxReadUInt32BE(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

} // namespace IsoBaseMediaObjects
} // namespace MMF
