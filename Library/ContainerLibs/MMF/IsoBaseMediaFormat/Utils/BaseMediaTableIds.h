#pragma once

#include <cstdint>

namespace MMF {
namespace IsoBaseMediaObjects {

// Sample table ids, the same for the reader and the writer.
enum EBaseMediaTableId : uint32_t
{
    STTS_TABLE = 0,
    CTTS_TABLE = 1,
    STSZ_TABLE = 2,
    STSC_TABLE = 3,
    STCO_TABLE = 4,
    CO64_TABLE = 5,
    STSS_TABLE = 6,
    TRUN_TABLE = 7,
};

} // namespace IsoBaseMediaObjects
} // namespace MMF
