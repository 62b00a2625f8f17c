/*
 * Shared fixtures for the RTP and RTSP tests. Allocator wraps one CBasicAllocator for a fixture's
 * lifetime, and MakeChunk fills chunk buffers from it. MakeAvcC, MakeHvcC and RecordOf build
 * decoder-configuration records from raw parameter sets. ErrorLogLines captures error-log output
 * for as long as it lives. MakeInfo turns StreamSpec lists into a content-info table. None of
 * these helpers keeps state of its own, except the capture list that all ErrorLogLines instances
 * share.
 */
#pragma once
// Fixtures of the RTP and SDP tests: a chunk storage, an allocator, chunks
// over allocator memory and stream tables.

#include "Engine/MemoryManagement/Allocators/TestChunkStorage.h"
#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"
#include "Library/Util/MediaLog.h"

#include <cstring>
#include <string>
#include <vector>

namespace rtptest {

typedef std::vector<uint8_t> Bytes;

using ::TestChunkStorage;

struct Allocator
{
    // Creates the allocator on construction and releases it in the destructor, so one allocator
    // serves the whole fixture.
    Allocator() : a(CBasicAllocator::Create(nullptr)) {}
    ~Allocator() { a->Release(); }
    CBasicAllocator* a;
};

// Copies the metadata, then requests a buffer of exactly data.size() bytes and copies the data to
// the buffer's cursor.
inline SMediaChunk MakeChunk(CBasicAllocator* allocator, const Bytes& data, uint32_t kind, uint32_t mediaType,
                             int64_t time, int64_t decodeTime, uint32_t flags = 0)
{
    SMediaChunk chunk = SMediaChunk();
    chunk.m_kind = kind;
    chunk.m_mediaType = mediaType;
    chunk.m_timestampMs = time;
    chunk.m_decodeTimeMs = decodeTime;
    chunk.m_flags = flags;
    allocator->AllocBuffer(static_cast<uint32_t>(data.size()), chunk.m_buffer);
    // Empty data skips the copy, because data() may be null then; the buffer is still requested
    // with size 0.
    if (!data.empty())
        memcpy(chunk.m_buffer.m_cursor, data.data(), data.size());
    return chunk;
}

// A chunk with only its kind set and no buffer, for payload-free chunks such as the flush default
// or the sender-report kind the tests write.
inline SMediaChunk EmptyChunk(uint32_t kind = MEDIA_CHUNK_FLUSH)
{
    SMediaChunk chunk = SMediaChunk();
    chunk.m_kind = kind;
    return chunk;
}

inline Bytes BufferBytes(const CBuffer& buffer)
{
    // A buffer with a null cursor gives an empty vector rather than a range over null.
    return buffer.m_cursor ? Bytes(buffer.m_cursor, buffer.m_cursor + buffer.m_size) : Bytes();
}

// avcC with one SPS and one PPS.
inline Bytes MakeAvcC(const Bytes& sps, const Bytes& pps)
{
    // Version 1, then profile, compatibility and level copied from SPS bytes 1 to 3 (0 when the
    // SPS is shorter), 0xFF for four-byte NAL lengths, 0xE1 for one SPS, and the SPS length
    // big-endian; a 6-byte SPS gives 0x00 0x06.
    Bytes r = {1, sps.size() > 1 ? sps[1] : uint8_t(0), sps.size() > 2 ? sps[2] : uint8_t(0),
               sps.size() > 3 ? sps[3] : uint8_t(0), 0xFF, 0xE1, uint8_t(sps.size() >> 8), uint8_t(sps.size())};
    r.insert(r.end(), sps.begin(), sps.end());
    r.push_back(1);
    r.push_back(uint8_t(pps.size() >> 8));
    r.push_back(uint8_t(pps.size()));
    r.insert(r.end(), pps.begin(), pps.end());
    return r;
}

// hvcC with one VPS, SPS and PPS.
inline Bytes MakeHvcC(const Bytes& vps, const Bytes& sps, const Bytes& pps)
{
    Bytes r = {0x01, 0x01, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
               0x5D, 0xF0, 0x00, 0xFC, 0xFD, 0xF8, 0xF8, 0x00, 0x00, 0x0F, 0x03};
    const Bytes* units[3] = {&vps, &sps, &pps};
    for (int i = 0; i < 3; ++i)
    {
        // Each array: NAL type 32, 33 or 34 (VPS, SPS, PPS) with the completeness bit clear, a
        // 16-bit count of 1, then the unit's 16-bit length and bytes.
        r.push_back(uint8_t(0x20 + i));
        r.push_back(0);
        r.push_back(1);
        r.push_back(uint8_t(units[i]->size() >> 8));
        r.push_back(uint8_t(units[i]->size()));
        r.insert(r.end(), units[i]->begin(), units[i]->end());
    }
    return r;
}

// The record of parameter sets (each kind's in their order): avcC or hvcC.
inline Bytes RecordOf(bool h265, const std::vector<Bytes>& sets)
{
    std::vector<Bytes> kinds[3];
    for (const Bytes& set : sets)
    {
        // For H.264 the NAL type is the low five bits of the first byte (0x67 gives 7, an SPS).
        // For H.265 it is bits 1 to 6 (0x40 gives 32, a VPS). Each set must therefore hold at
        // least one byte.
        const uint32_t type = h265 ? (set[0] >> 1) & 0x3F : set[0] & 0x1F;
        // H.265 types 32 to 34 go to slots 0 to 2. For H.264 an SPS goes to slot 1 and every other
        // type to slot 2, so slot 0 stays empty and the loop below starts at 1.
        kinds[h265 ? type - 32 : type == 7 ? 1 : 2].push_back(set);
    }
    Bytes r;
    if (h265)
        r = {0x01, 0x01, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
             0x5D, 0xF0, 0x00, 0xFC, 0xFD, 0xF8, 0xF8, 0x00, 0x00, 0x0F, 0x03};
    else
        r = {1, kinds[1][0][1], kinds[1][0][2], kinds[1][0][3], 0xFF};
    // H.265 writes its three arrays in type order; H.264 writes the SPS slot and then the PPS
    // slot, the avcC order.
    for (uint32_t kind = h265 ? 0 : 1; kind < 3; ++kind)
    {
        // For H.265 the count is a zero byte followed by the size, a 16-bit count below 256.
        if (h265)
            r.insert(r.end(), {uint8_t(0x20 + kind), 0, uint8_t(kinds[kind].size())});
        else
            r.push_back(uint8_t((kind == 1 ? 0xE0 : 0) | kinds[kind].size()));
        for (const Bytes& set : kinds[kind])
        {
            r.push_back(uint8_t(set.size() >> 8));
            r.push_back(uint8_t(set.size()));
            r.insert(r.end(), set.begin(), set.end());
        }
    }
    return r;
}

// The lines written to the error log while it lives.
class ErrorLogLines
{
public:
    // The writer that Collect replaces is kept so the destructor can restore it. The shared list
    // is cleared so each capture starts empty.
    ErrorLogLines() : m_previous(MediaErrorLogSetWriter(Collect)) { Lines().clear(); }
    ~ErrorLogLines() { MediaErrorLogSetWriter(m_previous); }
    // Copying is disabled so the previous writer is restored exactly once.
    ErrorLogLines(const ErrorLogLines&) = delete;
    ErrorLogLines& operator=(const ErrorLogLines&) = delete;

    // A function-local static shared by every instance and by the plain-function Collect callback,
    // so nested captures clear and fill one and the same list.
    static std::vector<std::string>& Lines()
    {
        static std::vector<std::string> lines;
        return lines;
    }
    // The lines as one text, each on its own line.
    static std::string Text()
    {
        std::string text;
        for (const std::string& line : Lines())
            text += line + "\n";
        return text;
    }

private:
    static void Collect(const char* line) { Lines().push_back(line); }
    MediaLogWriter m_previous;
};

struct StreamSpec
{
    uint32_t mediaType;
    uint32_t codec;
    Bytes extra;
    uint32_t width = 0;   // video
    uint32_t height = 0;
    uint32_t rate = 0;    // audio
    uint32_t channels = 0;
};

// A table with the given streams (one reference for the caller).
inline CMediaContentInfoSource* MakeInfo(const std::vector<StreamSpec>& streams)
{
    CMediaContentInfoSource* info = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
    for (const StreamSpec& s : streams)
    {
        // The video record type is used for every video codec, as the comment says.
        SContentH265Stream video;  // large enough for every video record
        SContentAudioStream audio;
        // Both records are zeroed for each stream, so no field carries over from the previous
        // stream.
        memset(&video, 0, sizeof(video));
        memset(&audio, 0, sizeof(audio));
        SContentStream* stream = s.mediaType == MEDIA_TYPE_VIDEO ? static_cast<SContentStream*>(&video)
                                                                 : static_cast<SContentStream*>(&audio);
        stream->mediaType = s.mediaType;
        stream->codec = s.codec;
        // An empty extra gives a null pointer with size 0; otherwise the record points into the
        // spec's own bytes.
        stream->extradata = s.extra.empty() ? nullptr : const_cast<uint8_t*>(s.extra.data());
        stream->extradataSize = static_cast<uint32_t>(s.extra.size());
        // The video and audio fields are written to both records whatever the media type; only the
        // record chosen above is passed to AddStream.
        video.width = s.width;
        video.height = s.height;
        audio.sampleRate = s.rate;
        audio.channels = s.channels;
        // Every audio stream is declared with 16-bit samples.
        audio.sampleSize = 16;
        info->AddStream(*stream, true);
    }
    return info;
}

}
