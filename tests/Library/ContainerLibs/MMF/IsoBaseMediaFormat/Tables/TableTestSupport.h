/*
 * Builds expected sample-table boxes byte by byte and runs real table writers against an in-memory
 * composer, so tests can compare the two. The Put and box helpers write big-endian full boxes with
 * version and flags zero. CTableTestComposer hands out one CMemoryFileIO per track-table
 * component; AddTableToTrailer copies that component's whole contents into `trailer` and into
 * `boxes` under its table id. CTableTrack applies timing parameters for one stream, creates its
 * tables, and prepares their writers on the composer. It then feeds packets through AddPacket, and
 * Finish sets the track end before writing every table and returning the collected boxes.
 */
#pragma once

// Helpers of the sample table tests: a composer that keeps every table
// component in memory and collects the finished boxes, a track's worth of
// tables over real timing parameters, and the expected boxes built from
// their layouts.

#include "Library/ContainerLibs/MMF/IO/CMemoryFileIO.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Composers/BaseMediaFileComposer.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Params/BaseMediaParams.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Tables/BaseMediaWriterSampleTables.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "Library/ContainerLibs/MMF/MMFStreamInfo.h"
#include "Library/ContainerLibs/MMF/BoxTestSupport.h"
#include "Library/ContainerLibs/MMF/MMFTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace TableTest
{
using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;

typedef std::vector<uint8_t> Bytes;

// Appends v most significant byte first; e.g. 0x01020304 yields 01 02 03 04.
inline void Put32(Bytes& b, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

// High 32 bits first, then low, so the 64-bit value is big-endian too.
inline void Put64(Bytes& b, uint64_t v)
{
    Put32(b, static_cast<uint32_t>(v >> 32));
    Put32(b, static_cast<uint32_t>(v));
}

// A full box: size, type, version 0, flags 0, then the fields.
inline Bytes FullBox(const char* type, const std::vector<uint32_t>& fields)
{
    Bytes b;
    // The size counts the 8-byte size/type header, the 4-byte version-and-flags word and 4 bytes a
    // field; e.g. two fields give 20.
    Put32(b, static_cast<uint32_t>(12 + 4 * fields.size()));
    // Only the first four characters of type are copied, with no terminator, so type must have at
    // least four.
    b.insert(b.end(), type, type + 4);
    // One zero word covers both the version byte and the 24 flag bits.
    Put32(b, 0);
    for (uint32_t f : fields) Put32(b, f);
    return b;
}

// Runs (count, value) as stts and ctts lay them out.
inline Bytes RunsBox(const char* type, const std::vector<std::pair<uint32_t, uint32_t>>& runs)
{
    // The entry count leads, then each run's pair; e.g. runs {(3, 1000)} give fields 1, 3, 1000.
    std::vector<uint32_t> fields{static_cast<uint32_t>(runs.size())};
    for (auto& r : runs)
    {
        fields.push_back(r.first);
        fields.push_back(r.second);
    }
    return FullBox(type, fields);
}

inline Bytes StszBox(uint32_t sampleSize, uint32_t count, const std::vector<uint32_t>& sizes)
{
    // Fields are the sample size, then count, then sizes verbatim; count is written as passed, not
    // taken from sizes.size().
    std::vector<uint32_t> fields{sampleSize, count};
    fields.insert(fields.end(), sizes.begin(), sizes.end());
    return FullBox("stsz", fields);
}

// One stsc run: the chunk where it starts, the samples in each chunk of it, and the sample
// description index.
struct SStscEntry
{
    uint32_t firstChunk, samplesPerChunk, descriptionIndex;
};

inline Bytes StscBox(const std::vector<SStscEntry>& entries)
{
    std::vector<uint32_t> fields{static_cast<uint32_t>(entries.size())};
    for (auto& e : entries)
    {
        fields.push_back(e.firstChunk);
        fields.push_back(e.samplesPerChunk);
        fields.push_back(e.descriptionIndex);
    }
    return FullBox("stsc", fields);
}

// Entry count, then the values, as stco and stss lay them out; an empty list gives a 16-byte box.
inline Bytes ListBox(const char* type, const std::vector<uint32_t>& values)
{
    std::vector<uint32_t> fields{static_cast<uint32_t>(values.size())};
    fields.insert(fields.end(), values.begin(), values.end());
    return FullBox(type, fields);
}

// Built by hand because entries are 64-bit: 16 bytes of header, version/flags and count, then 8
// bytes an offset; e.g. two offsets give 32.
inline Bytes Co64Box(const std::vector<uint64_t>& offsets)
{
    Bytes b;
    Put32(b, static_cast<uint32_t>(16 + 8 * offsets.size()));
    b.insert(b.end(), {'c', 'o', '6', '4'});
    Put32(b, 0);
    Put32(b, static_cast<uint32_t>(offsets.size()));
    for (uint64_t o : offsets) Put64(b, o);
    return b;
}

// Reads the whole file from offset 0 and then restores the old position, so a writer still in use
// can be snapshot without disturbing its later writes.
inline Bytes ReadAll(IO::CFileIO& io)
{
    uint64_t size = 0, position = 0;
    EXPECT_TRUE(io.GetSize(size));
    EXPECT_TRUE(io.GetPosition(position));
    Bytes b(static_cast<size_t>(size));
    EXPECT_TRUE(io.SetPosition(0));
    // An empty file skips Read, so no zero-length read is issued.
    if (size != 0)
    {
        // Read takes a 32-bit length, so the size is narrowed here.
        EXPECT_TRUE(io.Read(b.data(), static_cast<uint32_t>(size)));
    }
    EXPECT_TRUE(io.SetPosition(position));
    return b;
}

// Every table component in memory; a finished table is copied into
// `boxes` under the table id its reference names.
class CTableTestComposer : public CBaseMediaFileComposer
{
public:
    // The allocator and every memory file report to m_errors, which is declared before m_allocator
    // and so is built first.
    CTableTestComposer() : m_allocator(20, &m_errors) {}

    uint32_t Open() override { return 0; }
    bool Close(uint32_t) override { return true; }
    bool WriteFileHeader() override { return true; }
    // Only track-table components are served, and refuseWriters turns every request into null.
    // Repeated requests for the same track and table get the same file, which is created on the
    // first request.
    IO::CFileIO* GetComponentWriter(const SBaseMediaFileComponentRef& ref) override
    {
        if (ref.id != BASE_MEDIA_FILE_COMPONENT_TRACK_TABLE || refuseWriters) return nullptr;
        std::unique_ptr<IO::CMemoryFileIO>& file = m_files[Key(ref)];
        if (!file) file.reset(new IO::CMemoryFileIO(256, &m_allocator, &m_errors));
        return file.get();
    }
    bool SetComponentAccessType(const SBaseMediaFileComponentRef&, uint32_t type) override
    {
        accessTypes.push_back(type);
        return true;
    }
    // Fails when no component was handed out for ref or refuseTrailer is set. Otherwise it records
    // the trailer size before appending as the table's position, then appends a snapshot of the
    // component and stores it under the table id. A later table with the same id replaces the
    // entry in boxes, but both stay in trailer.
    bool AddTableToTrailer(const SBaseMediaFileComponentRef& ref, uint64_t& position) override
    {
        auto it = m_files.find(Key(ref));
        if (it == m_files.end() || refuseTrailer) return false;
        position = trailer.size();
        Bytes b = ReadAll(*it->second);
        trailer.insert(trailer.end(), b.begin(), b.end());
        boxes[ref.tableId] = b;
        return true;
    }
    IO::CFileIO* GetTrailerWriter() override { return nullptr; }
    void ReleaseTrailerWriter(IO::CFileIO*) override {}
    bool AddTableToSidx(const SBaseMediaFileComponentRef&) override { return false; }
    // Action 0 sets the bits and any other action clears them; a key not seen before starts at 0.
    bool SetTableFlags(const SBaseMediaFileComponentRef& ref, uint32_t bits, uint32_t action) override
    {
        uint32_t& f = flags[Key(ref)];
        f = action == 0 ? (f | bits) : (f & ~bits);
        return true;
    }
    bool SetContentLocationForComponent(const SBaseMediaFileComponentRef&,
                                        const SBaseMediaFileContentLocation&) override
    {
        return true;
    }
    bool BeginMediaData() override { return true; }
    bool GetSizes(uint64_t*, uint64_t*) override { return true; }
    bool ReleaseComponentWriter(const SBaseMediaFileComponentRef&) override { return true; }

    // Looks up a component already handed out; answers null until GetComponentWriter has created
    // it.
    IO::CMemoryFileIO* Component(uint32_t tableId, uint32_t trackId)
    {
        auto it = m_files.find(Key(SBaseMediaFileComponentRef(BASE_MEDIA_FILE_COMPONENT_TRACK_TABLE, tableId, trackId)));
        return it == m_files.end() ? nullptr : it->second.get();
    }

    std::map<uint32_t, Bytes> boxes;  // by table id
    Bytes trailer;
    // Keyed by Key(ref), like m_files.
    std::map<uint64_t, uint32_t> flags;
    // Every access type asked for, in call order.
    std::vector<uint32_t> accessTypes;
    bool refuseWriters = false;
    bool refuseTrailer = false;

    // Puts the track id above an 8-bit table id, so table ids must fit in 8 bits; e.g. track 1 and
    // table 3 give 0x103.
    static uint64_t Key(const SBaseMediaFileComponentRef& ref)
    {
        return (static_cast<uint64_t>(ref.trackId) << 8) | ref.tableId;
    }

private:
    MMFTest::CRecordingErrors m_errors;
    CBasicAllocator m_allocator;
    std::map<uint64_t, std::unique_ptr<IO::CMemoryFileIO>> m_files;
};

// One stream: H.264 video, or 16-bit stereo PCM (4 bytes a sample) whose
// packets hold many samples.
class CTrackStreams : public CBasicStreamsInfo
{
public:
    // Reset clears the stream list first, so the one stream added gets index 0, which the EXPECT
    // checks.
    explicit CTrackStreams(bool pcm)
    {
        Reset();
        if (pcm)
        {
            SAudioStreamInfo a;
            a.CreateBuffers();
            a.streamType = MMF_LIB_STREAM_TYPE_AUDIO;
            a.codec = MMF_CODEC_PCM_S16LE;
            a.sampleRate = 8000;
            a.channels = 2;
            a.sampleSize = 16;
            EXPECT_EQ(0u, AddStream(a));
            return;
        }
        SH264StreamInfo v;
        v.CreateBuffers();
        v.streamType = MMF_LIB_STREAM_TYPE_VIDEO;
        v.codec = MMF_CODEC_H264;
        v.width = 64;
        v.height = 48;
        EXPECT_EQ(0u, AddStream(v));
    }
};

struct STrackOptions
{
    bool ctts = true;
    bool stss = true;
    uint32_t sampleSize = 0;  // stsz constant size; 0 per sample
    bool allow32Bit = true;
    uint32_t samplesPerChunk = 0;  // 0: the parameters' default (1 for a lone video track)
    // 0 leaves the parameters' default alignment, since only a nonzero value is set.
    uint32_t chunkAlignment = 0;
    bool pcm = false;  // packets of many samples
};

// One packet to feed a track. pts is derived from dts and ctsOffset; samples and fileOffset pass
// straight into the packet info.
struct SPacket
{
    uint32_t dts;
    int32_t ctsOffset;
    uint32_t size;
    bool key;
    uint32_t samples;
    uint64_t fileOffset;
};

// The six tables of one track over real timing parameters, in 'stbl' order.
class CTableTrack
{
public:
    static constexpr uint32_t kTrackId = 1;

    // Member order matters here. errors and m_streams are built before m_params, which uses them,
    // and tables is built after m_params. Defaults are applied first, then the nonzero options
    // override them. stts, stsc, stsz and stco are always added; ctts and stss depend on the
    // options. PrepareTableWriters runs only once every table is in the list.
    explicit CTableTrack(const STrackOptions& options = STrackOptions())
        : m_streams(options.pcm), m_params(2, m_streams, false, errors), tables(nullptr)
    {
        EXPECT_TRUE(m_params.ApplyParameters(nullptr));
        if (options.samplesPerChunk != 0)
        {
            EXPECT_TRUE(m_params.SetParameter(PARAM_SAMPLES_PER_CHUNK, {options.samplesPerChunk, 0}));
        }
        if (options.chunkAlignment != 0)
        {
            EXPECT_TRUE(m_params.SetParameter(PARAM_CHUNK_ALIGNMENT, {options.chunkAlignment, 0}));
        }
        Add(MMF_NEW(CBaseMediaWriterSttsTable, MMF_TAG_WRITER_OBJECT, kTrackId, 0, m_params, events, errors));
        if (options.ctts) Add(MMF_NEW(CBaseMediaWriterCttsTable, MMF_TAG_WRITER_OBJECT, kTrackId, events, errors));
        Add(MMF_NEW(CBaseMediaWriterStscTable, MMF_TAG_WRITER_OBJECT, kTrackId, 0, 1, events, m_params, errors));
        Add(MMF_NEW(CBaseMediaWriterStszTable, MMF_TAG_WRITER_OBJECT, kTrackId, options.sampleSize, events, errors));
        Add(MMF_NEW(CBaseMediaWriterStcoTable, MMF_TAG_WRITER_OBJECT, kTrackId, options.allow32Bit, events, errors));
        if (options.stss) Add(MMF_NEW(CBaseMediaWriterStssTable, MMF_TAG_WRITER_OBJECT, kTrackId, events, errors));
        EXPECT_TRUE(tables.PrepareTableWriters(composer));
    }

    bool AddPacket(const SPacket& p)
    {
        SBaseMediaPacketInfo s{};
        s.dts = p.dts;
        // Computed in signed arithmetic so a negative offset works; e.g. dts 100 with offset -20
        // gives pts 80.
        s.pts = static_cast<uint64_t>(static_cast<int64_t>(p.dts) + p.ctsOffset);
        // Only the key-frame flag is ever set; every other word stays zero from s{}.
        s.dataWords[PACKET_WORD_FLAGS] = p.key ? MMF_PACKET_FLAG_KEY_FRAME : 0;
        s.SetSize(p.size);
        s.samplesCount = p.samples;
        s.fileOffset = p.fileOffset;
        lastChunkOffset = 0;
        const bool ok = tables.AddSampleToAllTables(s);
        // The tables may write back into s; chunkOffset and fileOffset are read after the call
        // whether or not it succeeded.
        lastChunkOffset = s.chunkOffset;
        lastFileOffset = s.fileOffset;
        return ok;
    }

    // The track's end as the timing parameters report it.
    void SetEnd(uint64_t end)
    {
        // end must be at least 1, since end - 1 wraps for 0; the check after it confirms
        // GetLastDts(0) now answers end.
        EXPECT_TRUE(m_params.UpdateAfterDeletingLastSamples(0, 0, {end - 1, 1, 1}));
        EXPECT_EQ(end, m_params.GetLastDts(0));
    }

    // Writes every table and answers the finished boxes by table id.
    std::map<uint32_t, Bytes> Finish(uint64_t end)
    {
        SetEnd(end);
        EXPECT_TRUE(tables.WriteAllTables());
        // A copy of the composer's boxes; a table that never reached AddTableToTrailer is absent
        // from it.
        return composer.boxes;
    }

    template <class T>
    T* Table(EBaseMediaTableId id)
    {
        // static_cast, so T must be the table's actual class; the test of an empty list shows null
        // comes back for an id no table has.
        return static_cast<T*>(tables.GetTableById(id));
    }

    MMFTest::CRecordingErrors errors;
    CBaseMediaEvents events;
    CTableTestComposer composer;
    uint64_t lastChunkOffset = 0;
    uint64_t lastFileOffset = 0;

private:
    // ASSERT_NE returns from this void method on null, skipping InitializeTable and AddTable for
    // that table.
    void Add(CBaseMediaWriterTrackTable* table)
    {
        ASSERT_NE(nullptr, table);
        EXPECT_TRUE(table->InitializeTable());
        tables.AddTable(table);
    }

    CTrackStreams m_streams;
    CBaseMediaParams m_params;

public:
    // Declared last, so it is built after m_params and destroyed before it.
    CBaseMediaWriterTrackTables tables;
};

} // namespace TableTest
