/*
 * Builds ISO media boxes as bytes and serves them to the reader tests. CBoxBuilder appends
 * big-endian fields and nests boxes through Begin/End, whose sizes are patched on close. The
 * entry, descriptor and TrakBox helpers use it to build sample entries, 'esds' payloads and a
 * whole 'trak' from an STrackSpec, which LayOutSamples can fill with chunk layout. CCountingFileIO
 * serves reads from shared bytes and counts them, and CTestTableProvider hands out such objects
 * per table, each counting into a map entry for its table id.
 */
#pragma once

// Builds MP4 boxes in memory for the reader tests: a byte builder with
// nested boxes, sample entry and table boxes, whole 'trak' boxes from a
// track description, a read-only file object over shared bytes that counts
// what it is asked to read, and a table-access provider that hands such
// objects out per table.

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Library/ContainerLibs/MMF/IO/CFileIO.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/BaseMediaReaderTables.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"

namespace MMFTest
{
typedef std::vector<uint8_t> Bytes;

class CBoxBuilder
{
public:
    // Keeps only the low byte of v; the wider writers rely on this for big-endian order.
    CBoxBuilder& U8(uint32_t v)
    {
        m_bytes.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    CBoxBuilder& U16(uint32_t v) { return U8(v >> 8).U8(v); }
    // U24 (0x010203) writes 01 02 03: the high byte first, then U16 of the low 16 bits.
    CBoxBuilder& U24(uint32_t v) { return U8(v >> 16).U16(v); }
    CBoxBuilder& U32(uint32_t v) { return U16(v >> 16).U16(v); }
    CBoxBuilder& U64(uint64_t v) { return U32(static_cast<uint32_t>(v >> 32)).U32(static_cast<uint32_t>(v)); }
    CBoxBuilder& Zeros(size_t n)
    {
        m_bytes.insert(m_bytes.end(), n, 0);
        return *this;
    }
    CBoxBuilder& Raw(const Bytes& b)
    {
        m_bytes.insert(m_bytes.end(), b.begin(), b.end());
        return *this;
    }
    // Copies exactly four characters, so types with fewer letters carry their padding, as "url "
    // does.
    CBoxBuilder& Type(const char* t)
    {
        m_bytes.insert(m_bytes.end(), t, t + 4);
        return *this;
    }
    // A box whose size is patched by End.
    CBoxBuilder& Begin(const char* type)
    {
        // Remembers where the size field starts; End writes there, so every Begin needs one
        // matching End, innermost first.
        m_open.push_back(m_bytes.size());
        return U32(0).Type(type);
    }
    CBoxBuilder& BeginFull(const char* type, uint8_t version, uint32_t flags = 0)
    {
        // Version and 24-bit flags follow the header and count toward the box size.
        return Begin(type).U8(version).U24(flags);
    }
    CBoxBuilder& End()
    {
        const size_t start = m_open.back();
        m_open.pop_back();
        // The size covers the 8-byte header, so an empty Box ("free", {}) comes out as 00 00 00 08
        // 'free'.
        const uint32_t size = static_cast<uint32_t>(m_bytes.size() - start);
        for (int i = 0; i < 4; ++i) m_bytes[start + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
        return *this;
    }
    // A whole box around a payload.
    CBoxBuilder& Box(const char* type, const Bytes& payload) { return Begin(type).Raw(payload).End(); }
    const Bytes& Get() const { return m_bytes; }
    size_t Size() const { return m_bytes.size(); }

private:
    Bytes m_bytes;
    // Stack of size-field offsets of the boxes still open.
    std::vector<size_t> m_open;
};

// ---- sample entries and their configuration boxes

inline Bytes AvcC(const std::vector<Bytes>& sps, const std::vector<Bytes>& pps, uint8_t lengthByte = 0xFF,
                  uint8_t version = 1)
{
    CBoxBuilder b;
    // The SPS count sits in the low bits under 0xE0; each set follows as a 16-bit length and its
    // bytes, and the PPS count takes a whole byte.
    b.U8(version).U8(0x64).U8(0x00).U8(0x1F).U8(lengthByte).U8(0xE0 | sps.size());
    for (const Bytes& s : sps) b.U16(static_cast<uint32_t>(s.size())).Raw(s);
    b.U8(static_cast<uint32_t>(pps.size()));
    for (const Bytes& p : pps) b.U16(static_cast<uint32_t>(p.size())).Raw(p);
    return b.Get();
}

// A visual sample entry: its 78 fixed bytes (width and height in place),
// then child boxes.
inline Bytes VisualEntry(const char* type, uint32_t width, uint32_t height, const Bytes& children,
                         size_t fixedBytes = 78)
{
    CBoxBuilder b;
    // Width sits big-endian at bytes 24-25 and height at 26-27. A smaller fixedBytes cuts the
    // fixed part short, and a larger one pads it with zeros.
    Bytes fixed(78, 0);
    fixed[7] = 1;  // data_reference_index
    fixed[24] = static_cast<uint8_t>(width >> 8);
    fixed[25] = static_cast<uint8_t>(width);
    fixed[26] = static_cast<uint8_t>(height >> 8);
    fixed[27] = static_cast<uint8_t>(height);
    fixed.resize(fixedBytes);
    return b.Begin(type).Raw(fixed).Raw(children).End().Get();
}

// An audio sample entry: 28 fixed bytes, then child boxes.
inline Bytes AudioEntry(const char* type, uint32_t channels, uint32_t bits, uint32_t rate, const Bytes& children,
                        size_t fixedBytes = 28)
{
    CBoxBuilder b;
    // 6 zeros, index 1, 8 zeros, channels, bits, 4 zeros and the rate in the upper 16 bits make
    // the 28 bytes.
    b.Zeros(6).U16(1).Zeros(8).U16(channels).U16(bits).Zeros(4).U32(rate << 16);
    Bytes fixed = b.Get();
    fixed.resize(fixedBytes);
    CBoxBuilder box;
    return box.Begin(type).Raw(fixed).Raw(children).End().Get();
}

// A descriptor: tag, a length in `lengthBytes` bytes of 7 bits, the body.
inline Bytes Descriptor(uint8_t tag, const Bytes& body, int lengthBytes = 1)
{
    // The length goes out 7 bits per byte, high part first, with 0x80 on every byte but the last.
    // Length 200 in 2 bytes is 81 48; one byte holds only lengths up to 127.
    Bytes out{tag};
    const uint32_t n = static_cast<uint32_t>(body.size());
    for (int i = lengthBytes - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(((n >> (7 * i)) & 0x7F) | (i != 0 ? 0x80 : 0)));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The payload of an 'esds' box (version and flags included).
inline Bytes EsdsPayload(uint8_t objectType, uint8_t streamType, uint32_t averageBitRate, const Bytes& dsi,
                         uint8_t esFlags = 0)
{
    CBoxBuilder config;
    // Object type, the stream type shifted up two bits with the low bit set, a zero 24-bit buffer
    // size, a zero maximum bitrate, then the average bitrate. The specific info (tag 5) is added
    // only when dsi is non-empty.
    config.U8(objectType).U8(static_cast<uint32_t>(streamType << 2) | 1).U24(0).U32(0).U32(averageBitRate);
    if (!dsi.empty()) config.Raw(Descriptor(5, dsi));
    CBoxBuilder es;
    // ES id 1 and the flags, then the decoder configuration (tag 4) and a tag 6 descriptor with
    // the body 2.
    es.U16(1).U8(esFlags).Raw(Descriptor(4, config.Get())).Raw(Descriptor(6, {2}));
    CBoxBuilder payload;
    // The leading zero word is the full box's version and flags; the ES descriptor (tag 3) wraps
    // everything else.
    return payload.U32(0).Raw(Descriptor(3, es.Get())).Get();
}

// ---- tracks

struct STrackSpec
{
    std::string handler = "vide";  // vide: vmhd, soun: smhd, text: none
    uint32_t mediaScale = 90000;
    // False leaves out 'tkhd'.
    bool tkhd = true;
    uint8_t tkhdVersion = 0;
    uint64_t tkhdDuration = 1000;
    std::vector<std::pair<int64_t, uint64_t>> edits;  // {media_time, segment_duration}
    Bytes entry;                                        // one sample entry box; empty: none
    std::vector<std::pair<uint32_t, uint32_t>> stts, ctts;
    bool hasCtts = false;
    // Each entry is {first_chunk, samples_per_chunk, sample_description_index}.
    std::vector<std::array<uint32_t, 3>> stsc;
    // Nonzero means one size for all samples, and then no per-sample sizes are written.
    uint32_t sampleSize = 0;
    std::vector<uint32_t> sizes;
    std::vector<uint64_t> offsets;
    bool co64 = false;
    // hasCtts and hasStss let an empty table still be written, while the omit flags drop their box
    // altogether.
    bool hasStss = false;
    std::vector<uint32_t> stss;
    bool omitStts = false, omitStsz = false, omitStsc = false, omitStco = false;
    Bytes extraStbl;   // raw boxes added to stbl
    Bytes extraMinf;   // raw boxes added to minf (before stbl)
};

// Nests tkhd, optional edts, then mdia with mdhd, hdlr and minf; minf holds the media header,
// extraMinf, dinf and stbl, in that order.
inline Bytes TrakBox(const STrackSpec& s)
{
    CBoxBuilder b;
    b.Begin("trak");
    if (s.tkhd)
    {
        b.BeginFull("tkhd", s.tkhdVersion, 7);
        // Version 1 has 64-bit creation and modification times and duration; version 0 has 32-bit
        // ones. Both give track id 1 and end with 60 zero bytes.
        if (s.tkhdVersion == 1)
            b.Zeros(16).U32(1).U32(0).U64(s.tkhdDuration);
        else
            b.Zeros(8).U32(1).U32(0).U32(static_cast<uint32_t>(s.tkhdDuration));
        b.Zeros(60).End();
    }
    if (!s.edits.empty())
    {
        b.Begin("edts").BeginFull("elst", 0).U32(static_cast<uint32_t>(s.edits.size()));
        // The pair holds media_time first, but the entry is written with segment_duration first,
        // followed by a rate of 1.0 as 16.16.
        for (const auto& e : s.edits) b.U32(static_cast<uint32_t>(e.second)).U32(static_cast<uint32_t>(e.first)).U16(1).U16(0);
        b.End().End();
    }
    b.Begin("mdia");
    b.BeginFull("mdhd", 0).U32(0).U32(0).U32(s.mediaScale).U32(0).U16(0x55C4).U16(0).End();
    // Pre-defined zero and the handler type, then 12 reserved bytes and an empty, zero-terminated
    // name.
    b.BeginFull("hdlr", 0).U32(0).Type(s.handler.c_str()).Zeros(13).End();
    b.Begin("minf");
    if (s.handler == "vide") b.BeginFull("vmhd", 0, 1).Zeros(8).End();
    if (s.handler == "soun") b.BeginFull("smhd", 0).Zeros(4).End();
    b.Raw(s.extraMinf);
    // One data reference, a 'url ' entry with flags 1.
    b.Begin("dinf").BeginFull("dref", 0).U32(1).BeginFull("url ", 0, 1).End().End().End();
    b.Begin("stbl");
    // The entry count is 1 when an entry is given, else 0 with nothing following.
    b.BeginFull("stsd", 0).U32(s.entry.empty() ? 0 : 1).Raw(s.entry).End();
    if (!s.omitStts)
    {
        b.BeginFull("stts", 0).U32(static_cast<uint32_t>(s.stts.size()));
        for (const auto& e : s.stts) b.U32(e.first).U32(e.second);
        b.End();
    }
    if (s.hasCtts)
    {
        b.BeginFull("ctts", 0).U32(static_cast<uint32_t>(s.ctts.size()));
        for (const auto& e : s.ctts) b.U32(e.first).U32(e.second);
        b.End();
    }
    if (!s.omitStsc)
    {
        b.BeginFull("stsc", 0).U32(static_cast<uint32_t>(s.stsc.size()));
        for (const auto& e : s.stsc) b.U32(e[0]).U32(e[1]).U32(e[2]);
        b.End();
    }
    if (!s.omitStsz)
    {
        // The sample count is the number of sizes in either case.
        b.BeginFull("stsz", 0).U32(s.sampleSize).U32(static_cast<uint32_t>(s.sampleSize ? s.sizes.size() : s.sizes.size()));
        if (s.sampleSize == 0)
            for (uint32_t v : s.sizes) b.U32(v);
        b.End();
    }
    if (!s.omitStco)
    {
        b.BeginFull(s.co64 ? "co64" : "stco", 0).U32(static_cast<uint32_t>(s.offsets.size()));
        for (uint64_t o : s.offsets) s.co64 ? b.U64(o) : b.U32(static_cast<uint32_t>(o));
        b.End();
    }
    if (s.hasStss)
    {
        b.BeginFull("stss", 0).U32(static_cast<uint32_t>(s.stss.size()));
        for (uint32_t v : s.stss) b.U32(v);
        b.End();
    }
    b.Raw(s.extraStbl);
    // Closes stbl, minf, mdia and trak.
    b.End().End().End().End();
    return b.Get();
}

// Media bytes of n samples of the given sizes, laid out from `base` in
// chunks of samplesPerChunk; each byte tells its sample (index & 0xFF).
// Fills the sizes, stsc and offsets of the track description `s`.
inline Bytes LayOutSamples(STrackSpec& s, const std::vector<uint32_t>& sizes, uint32_t samplesPerChunk,
                           uint64_t base = 0, uint32_t gapBetweenChunks = 0)
{
    // Sizes {3, 3, 3}, 2 per chunk, base 100 and a gap of 1 give 00 00 00 01 01 01 EE 02 02 02,
    // offsets {100, 107} and stsc {{1, 2, 1}, {2, 1, 1}}. The offsets hold only if the media is
    // placed at base in the file.
    Bytes media;
    s.sizes = sizes;
    s.offsets.clear();
    s.stsc = {{1, samplesPerChunk, 1}};
    for (size_t i = 0; i < sizes.size(); ++i)
    {
        if (i % samplesPerChunk == 0)
        {
            // Gap bytes go only between chunks, never before the first.
            if (i != 0) media.insert(media.end(), gapBetweenChunks, 0xEE);
            s.offsets.push_back(base + media.size());
        }
        // Each byte holds the sample index cut to 8 bits, so data read back shows which sample it
        // came from.
        media.insert(media.end(), sizes[i], static_cast<uint8_t>(i));
    }
    const uint32_t rest = static_cast<uint32_t>(sizes.size() % samplesPerChunk);
    // A short last chunk gets its own stsc entry when other chunks precede it. When every sample
    // fits in that one short chunk, it replaces the first entry.
    if (rest != 0 && sizes.size() > samplesPerChunk)
        s.stsc.push_back({static_cast<uint32_t>(s.offsets.size()), rest, 1});
    else if (rest != 0)
        s.stsc = {{1, rest, 1}};
    return media;
}

// ---- file objects

// A read-only file over shared bytes that counts the reads it serves.
class CCountingFileIO : public MMF::IO::CFileIO
{
public:
    struct SCounts
    {
        uint32_t reads = 0;
        uint64_t bytes = 0;
    };

    // The bytes are shared with the test and with other file objects; counts may be null, and then
    // nothing is counted.
    CCountingFileIO(std::shared_ptr<const Bytes> bytes, SCounts* counts, MMF::CErrorReporting* errors = nullptr)
        : CFileIO(MMF::IO::FILE_IO_KIND_GENERIC, errors, nullptr), m_data(std::move(bytes)), m_counts(counts)
    {
    }
    bool Write(const void*, uint32_t) override { return Fail(MMF::MMF_ERROR_NOT_AVAILABLE, 0); }
    bool Read(void* buffer, uint32_t length) override
    {
        // Once the base's error flag is set, reads refuse without being counted.
        if (m_error) return false;
        // The counts include reads that then fail the bounds check.
        if (m_counts != nullptr)
        {
            ++m_counts->reads;
            m_counts->bytes += length;
        }
        // Compares the length with what remains rather than adding it to the position, so a huge
        // length cannot wrap around.
        if (m_position > m_data->size() || length > m_data->size() - m_position)
            return Fail(MMF::MMF_ERROR_READ_PAST_END, 0);
        if (length != 0) std::memcpy(buffer, m_data->data() + m_position, length);
        m_position += length;
        return true;
    }
    bool Flush() override { return true; }
    bool SetPosition(uint64_t position) override
    {
        if (m_error) return false;
        // The end of the data is a valid position; only past it fails.
        if (position > m_data->size()) return Fail(MMF::MMF_ERROR_POSITION_PAST_END, 0);
        m_position = position;
        return true;
    }
    bool Skip(int64_t distance) override
    {
        // A backward skip past the start is refused before the unsigned position could wrap.
        if (distance < 0 && static_cast<uint64_t>(-distance) > m_position)
            return Fail(MMF::MMF_ERROR_POSITION_PAST_END, 0);
        return SetPosition(m_position + distance);
    }
    bool GetPosition(uint64_t& position) override
    {
        position = m_position;
        return !m_error;
    }
    bool GetSize(uint64_t& size) override
    {
        size = m_data->size();
        return true;
    }
    bool SetAccessType(MMF::IO::EFileAccessType) override { return true; }
    bool SetBypass(bool) override { return true; }
    bool Close() override { return true; }
    bool ControlHandle(uint32_t, const uint32_t*) override { return false; }
    bool SetSize(uint64_t) override { return false; }

private:
    std::shared_ptr<const Bytes> m_data;
    SCounts* m_counts;
    uint64_t m_position = 0;
};

// Hands out counting file objects over the whole file, positioned at the
// table's entries; counts per table id. Can be told to refuse.
class CTestTableProvider : public MMF::IsoBaseMediaObjects::CProviderOfTableAccessObject
{
public:
    explicit CTestTableProvider(std::shared_ptr<const Bytes> bytes, MMF::CErrorReporting* errors = nullptr)
        : m_data(std::move(bytes)), m_errors(errors)
    {
    }

    // Walking readers count into m_walk and whole-table enumerators into m_private, both by table
    // id.
    bool GetTableReader(uint32_t, MMF::IsoBaseMediaObjects::EBaseMediaTableId id, uint64_t offset, uint32_t size,
                        MMF::IO::CFileIO** out) override
    {
        return Open(id, offset, size, out, m_walk);
    }
    bool GetEnumeratorTableReader(uint32_t, MMF::IsoBaseMediaObjects::EBaseMediaTableId id, uint64_t offset,
                                  uint32_t size, MMF::IO::CFileIO** out) override
    {
        return Open(id, offset, size, out, m_private);
    }

    // Reads of the walking cursors per table id, and of whole-table passes.
    std::map<uint32_t, CCountingFileIO::SCounts> m_walk, m_private;
    // Number of file objects handed out.
    uint32_t m_opened = 0;
    // When set, every request fails with a null object.
    bool m_refuse = false;

private:
    bool Open(uint32_t id, uint64_t offset, uint32_t size, MMF::IO::CFileIO** out,
              std::map<uint32_t, CCountingFileIO::SCounts>& counts)
    {
        *out = nullptr;
        if (m_refuse) return false;
        // An empty table succeeds with no object at all.
        if (size == 0) return true;
        // Each object keeps a pointer to its map entry; std::map does not move entries when others
        // are inserted, so the pointer stays valid while the map lives.
        CCountingFileIO* io = MMF_NEW(CCountingFileIO, 20, m_data, &counts[id]);
        if (io == nullptr && m_errors != nullptr) m_errors->SetError(MMF::MMF_ERROR_NO_MEMORY, 0);
        if (io == nullptr || !io->SetPosition(offset))
        {
            // Frees the object when positioning fails; out stays null.
            MMF_DELETE(io);
            return false;
        }
        ++m_opened;
        *out = io;
        return true;
    }

    // Every file object shares these bytes, and they live as long as any object does.
    std::shared_ptr<const Bytes> m_data;
    MMF::CErrorReporting* m_errors;
};
} // namespace MMFTest
