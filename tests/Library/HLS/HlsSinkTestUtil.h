#pragma once
// Drives an HLS sink the way its stream object does: open with the first
// request, readDemux without bytes on the first run, an empty kind-10 write
// after each request, segment chunks through write.

#include <cstring>
#include <string>

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Library/HLS/CHlsMuxer.h"
#include "Library/HLS/CHlsSinkBase.h"
#include "Library/MediaContainer/MediaContainerTypes.h"

namespace HlsSinkTest
{
inline void KeepRequestBytes(void*, uintptr_t) {}

// Makes finished segments of a few marker bytes.
class CSegmentMaker : public CHlsMuxerBase
{
public:
    explicit CSegmentMaker(CBasicAllocator* allocator) { BindAllocator(allocator); }
    // One reference for the caller; its bytes: size times the letter.
    SHlsSegment* Make(int64_t startMs, uint32_t durationMs, uint32_t size = 188, char letter = 'S')
    {
        if (!StartSegment(size, startMs))
            return nullptr;
        memset(ElementData(), letter, size);
        return FinishSegment(size, durationMs);
    }
};

inline std::string Get(const std::string& path, const char* method = "GET")
{
    return std::string(method) + " " + path + " HTTP/1.1\r\nHost: device\r\n\r\n";
}

inline std::string Text(CResult& r)
{
    std::string text;
    if (r.m_buffer.m_cursor != nullptr && r.m_buffer.m_size != 0 && r.m_buffer.m_size != 0xFFFFFFFFu)
        text.assign(reinterpret_cast<const char*>(r.m_buffer.m_cursor), r.m_buffer.m_size);
    r.m_buffer.Release();
    return text;
}

inline std::string Body(const std::string& answer)
{
    const size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

inline std::string Status(const std::string& answer)
{
    const size_t at = answer.find("\r\n");
    return answer.substr(0, at);
}

struct SDriver
{
    CMediaContainer* sink;
    CBasicAllocator* allocator;

    // The first request through open, then (with run) the first run.
    int32_t Open(const std::string& request, std::string* answer = nullptr, bool run = true)
    {
        CBuffer bytes;
        bytes.InitExternal(const_cast<char*>(request.data()), static_cast<uint32_t>(request.size()), KeepRequestBytes, 0);
        CResult opened = sink->open(bytes);
        const int32_t code = opened.m_code;
        std::string first = Text(opened);
        if (code != 0 || !run)
        {
            if (answer)
                *answer = first;
            return code;
        }
        std::string text = First();
        if (answer)
            *answer = text;
        return code;
    }
    // The first run: readDemux without bytes, then the empty write unless
    // a control event went out.
    std::string First() { return Read(CBuffer()); }
    // A later request; its answer (or "" when it waits for a segment or a
    // control event went out: see lastCode and event).
    std::string Request(const std::string& request)
    {
        CBuffer bytes;
        bytes.InitExternal(const_cast<char*>(request.data()), static_cast<uint32_t>(request.size()), KeepRequestBytes, 0);
        return Read(bytes);
    }
    std::string Read(CBuffer bytes)
    {
        CResult r = sink->readDemux(bytes);
        lastCode = r.m_code;
        if (r.Code() == EResult::kCommand)
        {
            SContainerEvent* e = ContainerCommandResultTake(r);
            r.m_buffer.Release();
            if (e)
            {
                event = *e;
                ContainerEventFree(e);
            }
            return "";
        }
        std::string direct = Text(r);
        return direct + Flush();
    }
    std::string Flush()
    {
        SMediaChunk empty{};
        empty.m_kind = MEDIA_CHUNK_FLUSH;
        CResult w = sink->write(empty);
        lastCode = w.m_code;
        return Text(w);
    }
    // Hands the sink a segment chunk (the producer's reference goes with it).
    std::string Segment(SHlsSegment* segment)
    {
        SMediaChunk c{};
        c.m_kind = MEDIA_CHUNK_DURATION;
        c.m_timestampMs = c.m_decodeTimeMs = segment->startMs;
        c.m_trackIndex = 0xFFFFFFFFu;
        c.m_durationMs = segment->durationMs;
        HlsSegmentToBuffer(segment, c.m_buffer);
        CResult w = sink->write(c);
        lastCode = w.m_code;
        return Text(w);
    }

    int32_t lastCode = 0;
    SContainerEvent event{};
};
} // namespace HlsSinkTest
