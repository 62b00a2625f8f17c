// Chunk sequences written through CMP4Sink into a file held in memory. The
// first byte chooses the stream table (bit 0 H.264 with its configuration,
// bit 1 AAC, bit 2 an H.264 stream whose configuration is not known yet,
// bit 3 a metadata-only third stream), whether a moov reserve is set
// (bit 4) and whether the disk fills up (bit 5; bits 6-7 choose at how many
// bytes of a file: 256, 2 KB, 16 KB or 64 KB, past which a write stores what
// fits and fails, as on a full disk); then per chunk 6 bytes: stream (low 3
// bits), key flag (bit 3), a close and reopen of the file before the chunk
// (bit 4; the first kMaxReopens of them), a chunk without data (bit 5), a
// signed DTS step in ms, a composition offset in ms and a 16-bit size (its
// low 12 bits are used). At
// most kMaxChunks chunks are written, so that each input is quick. Answers
// are 0 or 1; a file whose close answers 0 (stored) begins with the sink's
// file type box and its top-level boxes fill it exactly, on a full disk too;
// nothing stays allocated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/ContainerLibs/MMF/ContainerLibrary.h"
#include "Library/ContainerLibs/MMF/IO/CFsFileIO.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Composers/StandardBaseMediaFileComposer.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "Library/MP4/CMP4Sink.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"
#include "MemoryDiskFile.h"

namespace
{
void Check(bool condition)
{
    if (!condition) abort();
}

const uint8_t kAvcRecord[] = {1, 66, 0xC0, 30, 0xFF, 0xE1, 0, 4, 0x67, 66, 0xC0, 30, 1, 0, 4, 0x68, 0xCE, 0x38, 0x80};
const uint8_t kAacConfig[] = {0x12, 0x10};
const uint64_t kMaxFileSize = 64u << 20;
const int kMaxChunks = 400;
// Opening a file costs far more than writing a chunk: a few splits per
// input try the split paths without making every input slow.
const int kMaxReopens = 4;
// The file of the composer, in memory, with the input's disk limit.
SFuzzMemoryDisk g_disk;

uint32_t U32(const std::vector<uint8_t>& b, size_t at)
{
    return static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

// A finished file: the sink's file type box first, then top-level boxes
// that end exactly at the end of the file.
void CheckFile(const std::vector<uint8_t>& file, const CMP4Sink& sink)
{
    uint32_t ftypSize = 0;
    const uint8_t* ftyp = sink.GetFtyp(&ftypSize);
    Check(ftypSize == 20 || ftypSize == 24 || ftypSize == 28);
    Check(file.size() >= ftypSize && memcmp(file.data(), ftyp, ftypSize) == 0);
    size_t at = 0;
    bool moov = false;
    while (at < file.size())
    {
        Check(at + 8 <= file.size());
        uint64_t size = U32(file, at);
        if (size == 1)
        {
            Check(at + 16 <= file.size());
            size = static_cast<uint64_t>(U32(file, at + 8)) << 32 | U32(file, at + 12);
        }
        Check(size >= 8 && size <= file.size() - at);
        moov = moov || memcmp(&file[at + 4], "moov", 4) == 0;
        at += size;
    }
    Check(moov);
}

CMediaContentInfoSource* Table(uint8_t choice)
{
    CMediaContentInfoSource* table = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
    if (choice & 5)
    {
        SContentH264Stream v{};
        v.mediaType = MEDIA_TYPE_VIDEO;
        v.codec = VIDEO_CODEC_H264;
        v.width = 320;
        v.height = 240;
        if (choice & 1)
        {
            v.extradata = const_cast<uint8_t*>(kAvcRecord);
            v.extradataSize = sizeof(kAvcRecord);
        }
        table->AddStream(v, true);
    }
    if (choice & 2)
    {
        SContentAudioStream a{};
        a.mediaType = MEDIA_TYPE_AUDIO;
        a.codec = AUDIO_CODEC_AAC;
        a.sampleRate = 44100;
        a.channels = 2;
        a.sampleSize = 16;
        a.extradata = const_cast<uint8_t*>(kAacConfig);
        a.extradataSize = sizeof(kAacConfig);
        table->AddStream(a, true);
    }
    return table;
}

void Run(const uint8_t* data, size_t size)
{
    if (size == 0) return;
    std::vector<uint8_t>& file = g_disk.bytes;
    file.clear();
    static const uint64_t kLimits[4] = {256, 2048, 16384, 65536};
    g_disk.limit = (data[0] & 0x20) != 0 ? kLimits[data[0] >> 6] : kMaxFileSize;
    MMF::IsoBaseMediaObjects::CStandardBaseMediaFileComposer::SetFsFileFactory(&CFuzzMemoryFile::Create, &g_disk);
    CMediaContentInfoSource* table = Table(data[0]);
    CMP4Sink* sink = TrackedConstruct<CMP4Sink>(TAVO_HERE);
    SMediaContainerSettings settings{};
    settings.fileOption = (data[0] & 0x10) ? 4096 : 0;
    sink->SetSettings(settings);
    sink->SetContentInfo(table);
    table->Release();

    std::vector<uint8_t> payload(4096, 0x55);
    bool open = sink->OpenFile("memory.mp4").m_code == 0;
    int64_t dts = 1000;
    int chunks = 0;
    int reopens = 0;
    for (size_t at = 1; at + 6 <= size && chunks < kMaxChunks; at += 6, ++chunks)
    {
        const uint8_t flags = data[at];
        if ((flags & 0x10) != 0 && open && reopens++ < kMaxReopens)
        {
            const int32_t closed = sink->Notify(0).m_code;
            Check(closed == 0 || closed == 1);
            if (closed == 0) CheckFile(file, *sink);
            open = sink->OpenFile("memory.mp4").m_code == 0;
        }
        dts += static_cast<int8_t>(data[at + 1]);
        const uint32_t length = (data[at + 4] | data[at + 5] << 8) & 0x0FFF;
        SMediaChunk chunk{};
        chunk.m_trackIndex = flags & 7;
        chunk.m_kind = chunk.m_trackIndex == 1 ? MEDIA_CHUNK_AUDIO : MEDIA_CHUNK_VIDEO;
        chunk.m_decodeTimeMs = dts;
        chunk.m_timestampMs = dts + static_cast<int8_t>(data[at + 2]);
        chunk.m_flags = (flags & 8) ? SMediaChunk::kFlagKeyFrame : 0;
        if ((flags & 0x20) == 0 && length != 0)
        {
            uint8_t* bytes = static_cast<uint8_t*>(TrackedNewArrayNothrow(length, TAVO_HERE));
            memcpy(bytes, payload.data(), length);
            chunk.m_buffer.InitArray(bytes, length);
        }
        const int32_t code = sink->write(chunk).m_code;
        Check(code == 0 || code == 1);
        Check(chunk.m_buffer.IsEmpty());
        Check(open || code == 1 || chunk.m_trackIndex >= 2 || sink->GetTrackOfStream(chunk.m_trackIndex) < 0);
    }
    if (open)
    {
        const int32_t closed = sink->Notify(0).m_code;
        Check(closed == 0 || closed == 1);
        if (closed == 0) CheckFile(file, *sink);
    }
    DeleteMediaContainer(sink);
    MMF::IsoBaseMediaObjects::CStandardBaseMediaFileComposer::SetFsFileFactory(nullptr, nullptr);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool started = InitContainerLibrary(nullptr) == 1;
    Check(started);
    const uint32_t before = MMFGetLiveBlockCount();
    Run(data, size);
    Check(MMFGetLiveBlockCount() == before);
    return 0;
}
