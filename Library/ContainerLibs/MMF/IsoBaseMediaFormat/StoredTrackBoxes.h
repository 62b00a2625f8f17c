#pragma once

// The boxes of one 'trak' of a file reopened for writing, as the reader of
// that file found them. The track writer and its codec plug-ins read their
// stored values through it; paths are given below the 'trak' box.

#include "Library/ContainerLibs/MMF/IO/CFileIO.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxTypes.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/CustomBoxes.h"
#include "Library/ContainerLibs/MMF/MMFErrors.h"

#include <cstdint>
#include <initializer_list>

namespace MMF {
class CBaseMediaReaderInterfaceObject;
namespace IsoBaseMediaObjects {

// A box path of at most 20 four-character codes.
class CStoredBoxPath
{
public:
    static constexpr uint32_t kMaxCodes = 20;

    CStoredBoxPath() : m_codes(), m_count(0) {}
    CStoredBoxPath(std::initializer_list<const char*> codes);
    // A path longer than 20 codes stops the process.
    CStoredBoxPath& Append(const char* code);
    SBaseMediaBoxPath AsPath() const { return SBaseMediaBoxPath{const_cast<const char**>(m_codes), m_count, 0}; }

private:
    const char* m_codes[kMaxCodes];
    uint32_t m_count;
};

class CBaseMediaStoredTrack
{
public:
    CBaseMediaStoredTrack(CBaseMediaReaderInterfaceObject& reader, uint32_t trackIndex, CErrorReporting& errors);
    ~CBaseMediaStoredTrack();

    // The first box at `path`. A box that is not there is false; when it
    // is required, the reader's code is reported with the path's depth.
    bool Find(const CStoredBoxPath& path, SBaseMediaBoxInfo& info, bool required);
    // A box directly inside `parent` (whose boxes the reader did not
    // list), found by walking the parent's payload: false when absent or
    // when a box header does not fit in what is left of the parent (400).
    bool FindChild(const SBaseMediaBoxInfo& parent, const char* type, SBaseMediaBoxInfo& child);
    // The file positioned at `position` (null after a failure, reported).
    IO::CFileIO* At(uint64_t position);
    // Reads the version/flags word of a full box after checking that its
    // payload holds at least `minimum` bytes (400) and that the version is
    // not above `maxVersion` (411). The file stands after the word.
    IO::CFileIO* OpenFullBox(const SBaseMediaBoxInfo& info, uint64_t minimum, uint8_t maxVersion, uint8_t& version,
                             uint32_t& flags);
    // 400 for the caller's check that failed.
    bool Refuse(uint32_t code);
    uint32_t GetTrackIndex() const { return m_trackIndex; }
    CErrorReporting& Errors() { return m_errors; }

    CBaseMediaStoredTrack(const CBaseMediaStoredTrack&) = delete;
    CBaseMediaStoredTrack& operator=(const CBaseMediaStoredTrack&) = delete;

private:
    CBaseMediaReaderInterfaceObject& m_reader;
    uint32_t m_trackIndex;
    CErrorReporting& m_errors;
    IO::CFileIO* m_io;
};

} // namespace IsoBaseMediaObjects
} // namespace MMF
