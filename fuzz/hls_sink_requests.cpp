// HLS sinks: request bytes through the live or the VOD sink, cut into open
// and readDemux blocks, with segments written between them the way the
// stream object and the muxer stage do. Every answer must be a whole
// header block, and nothing may be left in use once the sink is gone.
//
// Input: byte 0 bit 0 the VOD sink, bits 1-7 a segment every n blocks;
// byte 1 the block size (0: one block); then the request bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/HLS/CHLSSinkLive.h"
#include "Library/HLS/CHLSSinkVod.h"
#include "Library/HLS/CHlsMuxer.h"
#include "Library/HLS/HlsVodList.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"

namespace
{
class CSegments : public CHlsMuxerBase
{
public:
    explicit CSegments(CBasicAllocator* allocator) { BindAllocator(allocator); }
    SHlsSegment* Make(int64_t start, uint32_t duration)
    {
        if (!StartSegment(376, start))
            return nullptr;
        memset(ElementData(), 0x47, 376);
        return FinishSegment(376, duration);
    }
};

class CListTable : public CMediaContentInfoSource
{
public:
    CListTable()
    {
        static SHlsVodListEntry entries[] = {{0, 2000, 0}, {2000, 2000, 0}, {4500, 1500, 0}};
        m_list.entries = entries;
        m_list.count = 3;
    }
    ~CListTable() override { m_list.entries = nullptr; }
    SHlsVodList* GetHlsVodList() override { return &m_list; }

private:
    SHlsVodList m_list;
};

int64_t g_now = 0;
int64_t FuzzClock()
{
    return g_now;
}

void Check(CResult& r)
{
    if (r.m_buffer.m_size != 0)
    {
        const std::string text(reinterpret_cast<const char*>(r.m_buffer.m_cursor),
                               r.m_buffer.m_size < 4096 ? r.m_buffer.m_size : 4096);
        if (text.compare(0, 9, "HTTP/1.1 ") != 0 || text.find("\r\n\r\n") == std::string::npos)
            abort();
    }
    r.m_buffer.Release();
}

void Keep(void*, uintptr_t) {}

void Write(CMediaContainer& sink, CSegments& segments, int64_t& start)
{
    SMediaChunk chunk{};
    chunk.m_kind = MEDIA_CHUNK_DURATION;
    SHlsSegment* segment = segments.Make(start, 1000);
    if (segment == nullptr)
        return;
    start += 1000;
    HlsSegmentToBuffer(segment, chunk.m_buffer);
    CResult r = sink.write(chunk);
    Check(r);
}

void Flush(CMediaContainer& sink)
{
    SMediaChunk empty{};
    empty.m_kind = MEDIA_CHUNK_FLUSH;
    CResult r = sink.write(empty);
    Check(r);
}

// What the stream object does with a readDemux result: a control event
// goes to the source (whose range comes back muxed), an answer is sent and
// an empty write collects the next one.
void Handle(CMediaContainer& sink, CResult& r, CSegments& segments, int64_t& start)
{
    if (r.Code() == EResult::kCommand)
    {
        SContainerEvent* event = ContainerCommandResultTake(r);
        ContainerEventFree(event);
        r.m_buffer.Release();
        Write(sink, segments, start);
        return;
    }
    Check(r);
    Flush(sink);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const bool vod = data[0] & 1;
    const uint32_t every = (data[0] >> 1) + 1;
    const size_t step = data[1] == 0 ? size : data[1];
    CBasicAllocator* allocator = CBasicAllocator::Create(nullptr);
    CListTable* table = TrackedConstruct<CListTable>(TAVO_HERE);
    {
        CSegments segments(allocator);
        CMediaContainer* sink = vod ? static_cast<CMediaContainer*>(TrackedConstruct<CHLSSinkVod>(TAVO_HERE))
                                    : static_cast<CMediaContainer*>(TrackedConstruct<CHLSSinkLive>(TAVO_HERE));
        if (!vod)
            static_cast<CHLSSinkLive*>(sink)->SetClock(FuzzClock);
        SMediaContainerSettings settings{};
        settings.hlsLiveMaxSegmentLengthSec = 1;
        settings.hlsVodMaxSegmentLengthSec = 2;
        sink->SetSettings(settings);
        g_now = 0;
        int64_t start = 0;
        bool opened = false;
        uint32_t blocks = 0;
        for (size_t at = 2; at < size; at += step, ++blocks)
        {
            const uint32_t length = static_cast<uint32_t>(size - at < step ? size - at : step);
            CBuffer bytes;
            bytes.InitExternal(const_cast<uint8_t*>(data + at), length, Keep, 0);
            if (!opened)
            {
                CResult r = sink->open(bytes);
                const int32_t code = r.m_code;
                Check(r);
                if (code == 2)
                    continue;
                if (code != 0)
                    break;
                opened = true;
                sink->SetAllocators(allocator, nullptr);
                CResult set = sink->SetContentInfo(table);
                set.m_buffer.Release();
                CResult first = sink->readDemux(CBuffer());
                Handle(*sink, first, segments, start);
                continue;
            }
            CResult r = sink->readDemux(bytes);
            Handle(*sink, r, segments, start);
            g_now += 400;
            if (blocks % every == 0)
                Write(*sink, segments, start);
        }
        CResult closed = sink->Notify(0);
        closed.m_buffer.Release();
        DeleteMediaContainer(sink);
    }
    table->Release();
    if (allocator->GetRefCount() != 1)
        abort();
    allocator->Release();
    return 0;
}
