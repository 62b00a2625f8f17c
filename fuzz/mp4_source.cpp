// The input as an MP4/MOV file played by the MP4 file source: opened,
// prepared for a streaming client, read to the end (bounded), sought to a
// few times and read again; prepared for an HLS VOD client (every entry of
// its list is positive) and for a DASH VOD client, whose segments are asked
// for and read to their end marker. Decoding times never fall within one
// pass or segment, every chunk names a stream of the table, and nothing is
// left allocated.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"
#include "Library/HLS/HlsLibrary.h"
#include "Library/HLS/HlsVodList.h"
#include "Library/MP4/CMP4Source.h"
#include "Library/MPEGDASH/CDASHSinkVod.h"
#include "Library/MPEGDASH/CDASHVodList.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"
#include "FuzzTempFile.h"

namespace
{
void Check(bool condition)
{
    if (!condition) abort();
}

// Counts chunks handed out minus chunks returned. It is installed as the chunk allocator once per
// process, and the count must be zero after each input.
class CRecords : public IMediaChunkAllocator
{
public:
    SMediaChunk* AllocMediaChunk() override
    {
        ++out;
        return new SMediaChunk();
    }
    void FreeMediaChunk(SMediaChunk* chunk) override
    {
        --out;
        delete chunk;
    }
    long out = 0;
};

const std::string& InputPath()
{
    return FuzzInputPath("mp4_source_fuzz", ".mp4");
}

// Reads at most limit chunks from where the source stands.
void ReadPass(CMP4Source& source, uint32_t limit)
{
    // With no content table the count is 0, so any chunk at all then fails the track check.
    const uint32_t streams = source.GetContentInfo() != nullptr ? source.GetContentInfo()->GetStreamsNumber() : 0;
    int64_t last = INT64_MIN;
    for (uint32_t i = 0; i < limit; ++i)
    {
        CResult read = source.ReadNextChunk();
        // A non-zero read ends the pass, and only 1 or 6 may end it. The result's buffer is
        // released so the pass leaves nothing allocated.
        if (read.m_code != 0)
        {
            Check(read.m_code == 1 || read.m_code == 6);
            read.m_buffer.Release();
            return;
        }
        SMediaChunk* chunk = MediaChunkResultTake(read);
        Check(chunk != nullptr);
        Check(chunk->m_trackIndex < streams);
        // last starts afresh on each call, so decode times may fall across a seek but never within
        // one pass.
        Check(chunk->m_decodeTimeMs >= last);
        last = chunk->m_decodeTimeMs;
        ReleaseMediaChunk(chunk, GetMediaChunkAllocator());
    }
}
// Every segment of every list stream (bounded), and the closing one.
void ReadSegments(CMP4Source& source)
{
    // Only a source prepared for a DASH VOD client has a list; any other source skips this.
    CDASHVodList* list = source.GetDashVodList();
    if (list == nullptr) return;
    const uint32_t streams = source.GetContentInfo()->GetStreamsNumber();
    for (uint32_t stream = 0; stream < list->GetStreamsNumber() && stream < 4; ++stream)
    {
        const uint32_t count = list->GetSegmentsNumber(stream);
        // number runs up to count inclusive, so the closing segment is also requested. For a count
        // of 3, segments 0 to 3 are asked for; in any case at most 16 per stream, and at most 4
        // streams.
        for (uint32_t number = 0; number <= count && number < 16; ++number)
        {
            SContainerEvent request;
            ContainerEventInit(request);
            request.kind = KindWord(EContainerEvent::kDashSegment);
            SetSegmentRequest(request, SSegmentRequest{0, 1000, static_cast<int32_t>(stream), number});
            CResult answer = source.HandleContainerEvent(request);
            Check(answer.m_code == 0);
            int64_t last = INT64_MIN;
            bool marker = false;
            // At most 100000 reads per segment. Code 7 is skipped, but it still uses up the bound,
            // and only 1 may end the loop early.
            for (uint32_t i = 0; i < 100000 && !marker; ++i)
            {
                CResult read = source.ReadNextChunk();
                if (read.m_code == 7) continue;
                if (read.m_code != 0)
                {
                    Check(read.m_code == 1);
                    break;
                }
                SMediaChunk* chunk = MediaChunkResultTake(read);
                Check(chunk != nullptr);
                // The end marker carries a track index of all ones instead of a stream, and it
                // closes the segment.
                if (chunk->m_kind == MEDIA_CHUNK_END_OF_RANGE)
                {
                    Check(chunk->m_trackIndex == 0xFFFFFFFFu);
                    marker = true;
                }
                else
                {
                    Check(chunk->m_trackIndex < streams);
                    Check(chunk->m_decodeTimeMs >= last);
                    last = chunk->m_decodeTimeMs;
                }
                ReleaseMediaChunk(chunk, GetMediaChunkAllocator());
            }
        }
        // A segment one past the closing one must be refused with 1.
        SContainerEvent beyond;
        ContainerEventInit(beyond);
        beyond.kind = KindWord(EContainerEvent::kDashSegment);
        SetSegmentRequest(beyond, SSegmentRequest{0, 0, static_cast<int32_t>(stream), count + 1});
        Check(source.HandleContainerEvent(beyond).m_code == 1);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Static initialisers run once per process, so the library, allocator and HTTP libraries are
    // set up before the first input only.
    static bool started = MMFApiInitialize() == 0;
    static CRecords records;
    // The HTTP VOD clients' libraries, as the server installs them: the
    // source prepares a file for a client by the client's kind.
    static bool installed = (SetMediaChunkAllocator(&records), DashVodLibraryInit(), HlsLibraryInit(), true);
    (void)installed;
    if (!started) return 0;
    // The source opens files by path, so the input is first written to a temporary file. If the
    // file cannot be created, the input is skipped.
    FILE* f = fopen(InputPath().c_str(), "wb");
    if (f == nullptr) return 0;
    fwrite(data, 1, size, f);
    fclose(f);

    ::CBasicAllocator* write = ::CBasicAllocator::Create(nullptr);
    ::CBasicAllocator* chunks = ::CBasicAllocator::Create(nullptr);
    {
        CMP4Source source;
        source.SetAllocators(write, chunks);
        if (source.OpenFile(InputPath().c_str()).m_code == 0)
        {
            if (source.PrepareStreams(nullptr, nullptr, CONTAINER_RTMP_SERVER).m_code == 0)
            {
                ReadPass(source, 2000);
                // Seek times go into an unsigned word, so -5 arrives as a very large value. A
                // negative time must be refused with 1, while 0x7FFFFFFF lies far past most files.
                const int32_t times[] = {0, 1000, 45000, -5, 0x7FFFFFFF};
                for (int32_t time : times)
                {
                    SContainerEvent event;
                    ContainerEventInit(event);
                    event.kind = KindWord(EContainerEvent::kSeek);
                    event.values[0] = static_cast<uint32_t>(time);
                    CResult sought = source.HandleContainerEvent(event);
                    Check(time >= 0 || sought.m_code == 1);
                    // Only a seek that succeeds is followed by a short pass of at most 200 chunks.
                    if (sought.m_code == 0) ReadPass(source, 200);
                }
                SContainerEvent segment;
                ContainerEventInit(segment);
                segment.kind = KindWord(EContainerEvent::kDashSegment);
                // A default segment request sent to a source not prepared for DASH must be
                // refused.
                Check(source.HandleContainerEvent(segment).m_code == 1);
            }
        }
        // After Notify(0), a read must answer 1, whether or not the file opened.
        source.Notify(0);
        Check(source.ReadNextChunk().m_code == 1);
    }
    {
        // The same settings serve both the HLS source and the DASH source.
        SMediaContainerSettings settings{};
        settings.dashVodSegmentMinLengthMs = 900;
        settings.dashVodVideoFrameMaxDurationMs = 500;
        settings.hlsVodMaxSegmentLengthSec = 4;
        CMP4Source hls;
        hls.SetSettings(settings);
        hls.SetAllocators(write, chunks);
        if (hls.OpenFile(InputPath().c_str()).m_code == 0 &&
            hls.PrepareStreams(nullptr, nullptr, CONTAINER_HLS_SINK_VOD).m_code == 0)
        {
            // A source prepared for HLS VOD must have a list, and every entry must have a positive
            // duration.
            SHlsVodList* list = hls.GetContentInfo()->GetHlsVodList();
            Check(list != nullptr);
            for (uint32_t i = 0; i < list->GetCount(); ++i) Check(list->GetEntry(i)->duration > 0);
        }
        CMP4Source dash;
        dash.SetSettings(settings);
        dash.SetAllocators(write, chunks);
        if (dash.OpenFile(InputPath().c_str()).m_code == 0 &&
            dash.PrepareStreams(nullptr, nullptr, CONTAINER_DASH_SINK_VOD).m_code == 0)
            ReadSegments(dash);
    }
    write->Release();
    chunks->Release();
    // Every chunk taken from CRecords has been freed by this point.
    Check(records.out == 0);
    // The temporary file is removed so that the next input writes a fresh one.
    unlink(InputPath().c_str());
    return 0;
}
