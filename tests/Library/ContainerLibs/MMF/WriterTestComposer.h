/*
 * Gives the writer tests a composer that keeps each file component in memory: the file start, the
 * media data (or an object a test supplies), the movie box, and one in-memory file per track table
 * keyed by track id and table id. It logs every access type change and can fail one chosen change,
 * and it appends a table to the movie box while reporting the position it would take in the final
 * file, where file start and media data come first. FileBytes joins the built-in start, media data
 * and movie files in that order, and FindBox, BoxU32 and BoxU64 read boxes and big-endian fields
 * from those bytes. CCountingFile can serve as media data when only its first 64 bytes are needed
 * and the rest only counted.
 */
#pragma once

// A file composer for the writer tests and fuzz targets: components 0 (file
// start), 3 (media data), 6 (movie box) and 8 (one per sample table) are
// in-memory files, laid out at the end as file start, media data, movie box.
// A test may put its own object in place of the media data (a counting fake
// for data past 4 GiB). Also a box finder over the bytes of a file.

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BoxTestSupport.h"

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Composers/BaseMediaFileComposer.h"

namespace MMFTest
{
// The file-type box the server registers at the file start.
inline const std::vector<uint8_t>& FtypBox()
{
    // The first four bytes give the box size 0x14 = 20: size, type, major brand, minor version and
    // one compatible brand, four bytes each.
    static const std::vector<uint8_t> box = {0, 0, 0, 0x14, 'f', 't', 'y', 'p', 'i', 's', 'o', '6',
                                             0, 0, 0, 0,    'i', 's', 'o', '6'};
    return box;
}

// Media data that keeps only its first bytes (the 'wide' and 'mdat'
// headers) and counts the rest, so that a test can pass 4 GiB.
class CCountingFile : public MMF::IO::CFileIO
{
public:
    // Only the first 64 bytes are kept; this covers the 'wide' and 'mdat' headers at the start of
    // the media data.
    static constexpr uint64_t kKept = 64;
    bool Write(const void* data, uint32_t length) override
    {
        // A failing write stores nothing and leaves position, size and count unchanged.
        if (m_failWrites) return Fail(MMF::MMF_ERROR_IO, 28);
        // Only bytes that land below kKept are stored: a 100-byte write at position 0 keeps 64
        // bytes but moves the position by 100.
        for (uint32_t i = 0; i < length && m_position + i < kKept; ++i)
            m_head[m_position + i] = static_cast<const uint8_t*>(data)[i];
        m_position += length;
        // The size is the furthest position reached, so seeking back to rewrite a header does not
        // shrink it.
        m_size = m_position > m_size ? m_position : m_size;
        // Every byte passed in is counted, rewrites included, so Written can exceed the size.
        m_written += length;
        return true;
    }
    // Reading is not supported; every read fails.
    bool Read(void*, uint32_t) override { return false; }
    bool Flush() override { return true; }
    bool SetPosition(uint64_t position) override
    {
        m_position = position;
        return true;
    }
    bool Skip(int64_t distance) override
    {
        // A negative distance moves the position back through unsigned wraparound.
        m_position += distance;
        return true;
    }
    bool GetPosition(uint64_t& position) override
    {
        position = m_position;
        return true;
    }
    bool GetSize(uint64_t& size) override
    {
        size = m_size;
        return true;
    }
    bool SetAccessType(MMF::IO::EFileAccessType) override { return true; }
    bool SetBypass(bool) override { return true; }
    bool Close() override { return true; }
    bool ControlHandle(uint32_t, const uint32_t*) override { return true; }
    // Only the size changes; the position stays where it was.
    bool SetSize(uint64_t size) override
    {
        m_size = size;
        return true;
    }
    // Positions never written read back as zero.
    std::vector<uint8_t> Head() const { return std::vector<uint8_t>(m_head, m_head + kKept); }
    uint64_t Written() const { return m_written; }
    void FailWrites(bool fail) { m_failWrites = fail; }

private:
    uint8_t m_head[kKept] = {};
    uint64_t m_position = 0;
    uint64_t m_size = 0;
    uint64_t m_written = 0;
    bool m_failWrites = false;
};

class CTestComposer : public MMF::IsoBaseMediaObjects::CBaseMediaFileComposer
{
public:
    using SRef = MMF::IsoBaseMediaObjects::SBaseMediaFileComponentRef;

    // With no object given, the composer's own in-memory media data file is used.
    explicit CTestComposer(MMF::IO::CFileIO* mediaData = nullptr) : m_mediaData(mediaData) {}

    uint32_t Open() override { return 0; }
    bool Close(uint32_t) override { return true; }
    bool WriteFileHeader() override
    {
        // The 20-byte file-type box goes into the file start component.
        return m_start.Write(FtypBox().data(), static_cast<uint32_t>(FtypBox().size()));
    }
    MMF::IO::CFileIO* GetComponentWriter(const SRef& ref) override
    {
        switch (ref.id)
        {
        case MMF::IsoBaseMediaObjects::BASE_MEDIA_FILE_COMPONENT_FILE_START:
            return &m_start;
        case MMF::IsoBaseMediaObjects::BASE_MEDIA_FILE_COMPONENT_MEDIA_DATA:
            return m_mediaData != nullptr ? m_mediaData : &m_mdat;
        case MMF::IsoBaseMediaObjects::BASE_MEDIA_FILE_COMPONENT_MOVIE:
            return &m_moov;
        case MMF::IsoBaseMediaObjects::BASE_MEDIA_FILE_COMPONENT_TRACK_TABLE:
        {
            // The first request for a track and table pair creates its file; later requests return
            // the same object.
            auto& table = m_tables[{ref.trackId, ref.tableId}];
            if (!table) table.reset(new CTestFile(4096));
            return table.get();
        }
        default:
            return nullptr;
        }
    }
    bool SetComponentAccessType(const SRef& ref, uint32_t type) override
    {
        // Every change is logged in order, including the one made to fail.
        m_accessTypes.push_back({ref.id, type});
        // Only a change whose component id and type both match the configured pair fails.
        return !(ref.id == m_failAccess.first && type == m_failAccess.second);
    }
    // The access type change that fails (component id, type).
    void FailAccessType(uint32_t id, uint32_t type) { m_failAccess = {id, type}; }
    bool AddTableToTrailer(const SRef& ref, uint64_t& position) override
    {
        // A table that was never requested cannot be added.
        auto it = m_tables.find({ref.trackId, ref.tableId});
        if (it == m_tables.end()) return false;
        uint64_t at = 0;
        m_moov.GetPosition(at);
        // The reported position is where the table lands in the joined file: e.g. a 20-byte start,
        // 1000 bytes of media data and a movie offset of 300 give 1320.
        position = at + StartSize() + MediaDataSize();
        // After the copy, the movie writer is placed just past the table, at its offset plus the
        // table's size.
        return it->second->WriteToFileIOObject(m_moov) && m_moov.SetPosition(at + TableSize(*it->second));
    }
    MMF::IO::CFileIO* GetTrailerWriter() override { return &m_moov; }
    void ReleaseTrailerWriter(MMF::IO::CFileIO*) override {}
    // Tables are never added to a segment index here.
    bool AddTableToSidx(const SRef&) override { return false; }
    bool SetTableFlags(const SRef& ref, uint32_t bits, uint32_t action) override
    {
        uint32_t& flags = m_tableFlags[{ref.trackId, ref.tableId}];
        // Action 0 sets the bits; any other action clears them.
        flags = action == 0 ? (flags | bits) : (flags & ~bits);
        return true;
    }
    bool SetContentLocationForComponent(const SRef&,
                                        const MMF::IsoBaseMediaObjects::SBaseMediaFileContentLocation&) override
    {
        return true;
    }
    bool BeginMediaData() override { return true; }
    bool GetSizes(uint64_t* pending, uint64_t* size) override
    {
        // Nothing is reported as pending and the size is always 0.
        if (pending != nullptr) *pending = 0;
        if (size != nullptr) *size = 0;
        return true;
    }
    bool ReleaseComponentWriter(const SRef&) override { return true; }

    uint64_t StartSize() { return Size(m_start); }
    // A test-supplied media data object is measured instead of the built-in one, so its counted
    // size can pass 4 GiB.
    uint64_t MediaDataSize() { return Size(m_mediaData != nullptr ? *m_mediaData : m_mdat); }
    CTestFile& Start() { return m_start; }
    CTestFile& MediaData() { return m_mdat; }
    CTestFile& Movie() { return m_moov; }
    // The table component of a track, or null.
    CTestFile* Table(uint32_t trackId, uint32_t tableId)
    {
        auto it = m_tables.find({trackId, tableId});
        return it == m_tables.end() ? nullptr : it->second.get();
    }
    // File start, media data and movie box, in this order.
    std::vector<uint8_t> FileBytes()
    {
        // The built-in media data file is joined here, not a test-supplied object.
        std::vector<uint8_t> bytes = m_start.Bytes();
        std::vector<uint8_t> mdat = m_mdat.Bytes();
        std::vector<uint8_t> moov = m_moov.Bytes();
        bytes.insert(bytes.end(), mdat.begin(), mdat.end());
        bytes.insert(bytes.end(), moov.begin(), moov.end());
        return bytes;
    }
    bool WriteFile(const std::string& path)
    {
        std::vector<uint8_t> bytes = FileBytes();
        FILE* f = fopen(path.c_str(), "wb");
        if (f == nullptr) return false;
        const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        // Both the write and the close must succeed for true.
        return fclose(f) == 0 && ok;
    }

private:
    static uint64_t Size(MMF::IO::CFileIO& file)
    {
        uint64_t size = 0;
        file.GetSize(size);
        return size;
    }
    static uint64_t TableSize(CTestFile& table) { return Size(table); }

    MMF::IO::CFileIO* m_mediaData;
    CTestFile m_start{4096};
    CTestFile m_mdat{65536};
    CTestFile m_moov{4096};
    // Keyed by (track id, table id).
    std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<CTestFile>> m_tables;
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> m_tableFlags;

    // The pair whose access type change fails.
    std::pair<uint32_t, uint32_t> m_failAccess{0xFFFFFFFF, 0xFFFFFFFF};

public:
    std::vector<std::pair<uint32_t, uint32_t>> m_accessTypes;
};

// The whole box (header included) at a path like "moov/trak/tkhd" in the
// bytes of a file; `index` picks among equal siblings at the last step.
// Empty when there is none.
inline std::vector<uint8_t> FindBox(const std::vector<uint8_t>& bytes, const std::string& path, int index = 0)
{
    // Each step of the path narrows [begin, end) from the whole file to the children of the box
    // that matched.
    size_t begin = 0, end = bytes.size();
    size_t from = 0;
    // Each pass handles one slash-separated type; the last type returns from inside the loop.
    while (from <= path.size())
    {
        size_t slash = path.find('/', from);
        if (slash == std::string::npos) slash = path.size();
        const std::string type = path.substr(from, slash - from);
        const bool last = slash == path.size();
        int seen = 0;
        bool found = false;
        for (size_t at = begin; at + 8 <= end;)
        {
            // A 32-bit size of 1 means a 64-bit size follows the type, making the header 16 bytes.
            uint64_t size = static_cast<uint64_t>(bytes[at]) << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 |
                            bytes[at + 3];
            size_t header = 8;
            if (size == 1 && at + 16 <= end)
            {
                size = 0;
                for (int i = 0; i < 8; ++i) size = size << 8 | bytes[at + 8 + i];
                header = 16;
            }
            // A size below the header size, including 0, or one that runs past the window ends the
            // whole search with an empty result.
            if (size < header || at + size > end) return {};
            // Only matches at the last step are counted against index; earlier steps always take
            // the first box of that type.
            if (std::memcmp(&bytes[at + 4], type.data(), 4) == 0 && (!last || seen++ == index))
            {
                if (last) return std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + size);
                // Where the children of a box begin.
                size_t skip = header;
                // stsd and dref carry a 4-byte version and flags word and a 4-byte entry count
                // after the 8-byte header (16); avc1 has 8 + 78 bytes before its children (86) and
                // mp4a 8 + 28 (36).
                if (type == "stsd" || type == "dref") skip = 16;
                if (type == "avc1") skip = 86;
                if (type == "mp4a") skip = 36;
                begin = at + skip;
                end = at + size;
                found = true;
                break;
            }
            at += size;
        }
        // A path step with no matching box ends the search.
        if (!found) return {};
        from = slash + 1;
    }
    return {};
}

inline uint32_t BoxU32(const std::vector<uint8_t>& box, size_t at)
{
    // The four bytes are read big-endian; box.at throws std::out_of_range if they run past the
    // end.
    return static_cast<uint32_t>(box.at(at)) << 24 | box.at(at + 1) << 16 | box.at(at + 2) << 8 | box.at(at + 3);
}

inline uint64_t BoxU64(const std::vector<uint8_t>& box, size_t at)
{
    // The high word is read first, as in the file.
    return static_cast<uint64_t>(BoxU32(box, at)) << 32 | BoxU32(box, at + 4);
}
} // namespace MMFTest
