// A protocol container for container id 3 that exists only in the tests.
//
// Dialogue: the byte 3, then one line "<verb> <application path> <stream>\n"
// (verb "publish" or "play"). Media, both ways, is framed:
//   'F', kind, key, track, time (4 bytes, big-endian), length (2 bytes), payload.
// A player's lines "ping <n>\n" are answered "pong <n>\n"; "msg <text>\n"
// becomes a user message of the player; "other\n" is a command answered
// "later\n" and "bye\n" one answered "bye-ok\n" that ends the session.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "Engine/MediaStream/MediaTestObjects.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"

// Encodes and decodes the test frame format and uses it in a fake server-side protocol container
// that reads a one-line handshake, then either turns published frames into media chunks or answers
// a player's text lines. open must finish the handshake before GetUrl and GetStreamNames report
// anything. The verb it parses sets m_direction, which decides in readDemux whether input is
// parsed as frames or handed to Requests. Incoming bytes build up in m_input across calls, and
// only complete frames or lines are taken from it, so partial input waits for later calls.
// Outgoing frames and answers are returned as byte copies made by Bytes.
struct SFakeFrame {
    uint8_t kind;
    bool key;
    uint8_t track;
    uint32_t timeMs;
    std::string payload;
};

// Builds the 10-byte header and appends the payload: for example, timeMs 0x01020304 gives the time
// bytes 01 02 03 04, and a 258-byte payload gives the length bytes 01 02. Only the low 16 bits of
// the payload size go into the length field.
inline std::string FakeFrameBytes(const SFakeFrame& f)
{
    std::string out = "F";
    out += static_cast<char>(f.kind);
    out += static_cast<char>(f.key ? 1 : 0);
    out += static_cast<char>(f.track);
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((f.timeMs >> shift) & 0xFF);
    out += static_cast<char>((f.payload.size() >> 8) & 0xFF);
    out += static_cast<char>(f.payload.size() & 0xFF);
    return out + f.payload;
}

// Takes the complete frames at the front of bytes; false on a malformed one.
inline bool FakeFrameParse(std::string& bytes, std::vector<SFakeFrame>& out)
{
    // The length cannot be read until the whole 10-byte header is there, so fewer bytes are left
    // for a later call.
    while (bytes.size() >= 10) {
        // Frames parsed before the bad one stay in out, and bytes stay in place from the bad frame
        // on.
        if (bytes[0] != 'F')
            return false;
        // The length is big-endian in bytes 8 and 9: 0x01 0x02 is 258.
        size_t length = (static_cast<uint8_t>(bytes[8]) << 8) | static_cast<uint8_t>(bytes[9]);
        // A frame whose payload has not fully arrived ends the loop without an error and stays at
        // the front of bytes.
        if (bytes.size() < 10 + length)
            break;
        SFakeFrame f;
        f.kind = static_cast<uint8_t>(bytes[1]);
        f.key = bytes[2] != 0;
        f.track = static_cast<uint8_t>(bytes[3]);
        f.timeMs = 0;
        for (int i = 4; i < 8; i++)
            f.timeMs = (f.timeMs << 8) | static_cast<uint8_t>(bytes[i]);
        f.payload = bytes.substr(10, length);
        out.push_back(f);
        bytes.erase(0, 10 + length);
    }
    return true;
}

class CFakeProtocolContainer : public CFakeContainer {
public:
    CFakeProtocolContainer() : CFakeContainer(CONTAINER_RTMP_SERVER) {}

    // Result codes: 0 means the handshake line is complete and parsed, 1 means it is malformed,
    // and 2 means more bytes are needed.
    CResult open(CBuffer& bytes) override
    {
        CResult result;
        // Once the line is complete, later calls return 0 and consume nothing.
        if (m_lineDone) {
            result.InitCode(0);
            return result;
        }
        // Bytes are consumed one at a time, stopping right after the newline, so anything after
        // the line stays in the caller's buffer.
        while (bytes.m_size > 0 && !m_lineDone) {
            char c = static_cast<char>(*bytes.m_cursor);
            bytes.Consume(1);
            if (!m_sawMarker) {
                if (c != 3) {
                    result.InitCode(1);
                    return result;
                }
                m_sawMarker = true;
                continue;
            }
            if (c == '\n')
                m_lineDone = true;
            else
                m_line += c;
        }
        if (!m_lineDone) {
            result.InitCode(2);
            return result;
        }
        // The line needs two spaces: "play live" fails with 1.
        size_t first = m_line.find(' ');
        size_t second = first == std::string::npos ? std::string::npos : m_line.find(' ', first + 1);
        if (second == std::string::npos) {
            result.InitCode(1);
            return result;
        }
        std::string verb = m_line.substr(0, first);
        m_app = m_line.substr(first + 1, second - first - 1);
        // The stream is everything after the second space, further spaces included.
        m_stream = m_line.substr(second + 1);
        // An unknown verb still returns 0, with the direction left at 0.
        m_direction = 0;
        if (verb == "publish")
            m_direction = STREAM_DIRECTION_PUBLISH;
        else if (verb == "play")
            m_direction = STREAM_DIRECTION_PLAY;
        result.InitCode(0);
        return result;
    }
    CResult GetUrl(char* dst, uint32_t size) override
    {
        CResult result;
        if (!m_lineDone) {
            result.InitCode(1);
            return result;
        }
        // snprintf cuts the URL to size bytes, terminator included.
        snprintf(dst, size, "rtmp://127.0.0.1/%s/%s", m_app.c_str(), m_stream.c_str());
        return result;
    }
    void GetStreamNames(SStreamNames& out) override
    {
        if (!m_lineDone)
            return;
        snprintf(out.appName, sizeof(out.appName), "%s", m_app.c_str());
        snprintf(out.streamName, sizeof(out.streamName), "%s", m_stream.c_str());
        out.direction = m_direction;
    }
    CResult SetSettings(const SMediaContainerSettings&) override { return CResult(); }
    CResult SetContentInfo(CStreamInfo*) override { return CResult(); }
    // Only the chunk allocator is kept. readDemux and Requests fail with code 1 without it.
    void SetAllocators(CBasicAllocator*, CBasicAllocator* chunkAllocator) override { m_chunks = chunkAllocator; }
    CResult Notify(int32_t code) override
    {
        // Tests read the last code here; the initial -1 means no Notify call came.
        m_notified = code;
        return CResult();
    }

    // Source side: one chunk per call, 3 while more complete frames wait.
    CResult readDemux(CBuffer data) override
    {
        CResult result;
        // Input is appended before the branch, so the play path and the publish path both consume
        // from m_input.
        m_input.append(reinterpret_cast<const char*>(data.m_cursor), data.m_size);
        if (m_direction == STREAM_DIRECTION_PLAY)
            return Requests();
        std::vector<SFakeFrame> frames;
        // A copy is parsed so that m_input loses only the first frame; the rest is parsed again on
        // the next call.
        std::string one = m_input;
        if (!FakeFrameParse(one, frames)) {
            result.InitCode(1);
            return result;
        }
        if (frames.empty()) {
            result.InitCode(2);
            return result;
        }
        // Take the first frame only.
        size_t length = 10 + frames[0].payload.size();
        // The header plus the payload is removed: a 3-byte payload removes 13 bytes.
        m_input.erase(0, length);
        const SFakeFrame& f = frames[0];
        SMediaChunk* chunk = AllocMediaChunkRecord();
        if (chunk == nullptr || m_chunks == nullptr ||
            m_chunks->AllocBuffer(static_cast<uint32_t>(f.payload.size()), chunk->m_buffer) == 0) {
            result.InitCode(1);
            return result;
        }
        memcpy(chunk->m_buffer.m_cursor, f.payload.data(), f.payload.size());
        chunk->m_kind = f.kind;
        // Any kind other than audio is tagged as video.
        chunk->m_mediaType = f.kind == MEDIA_CHUNK_AUDIO ? MEDIA_TYPE_AUDIO : MEDIA_TYPE_VIDEO;
        chunk->m_trackIndex = f.track;
        chunk->m_timestampMs = chunk->m_decodeTimeMs = f.timeMs;
        chunk->m_flags = f.key ? SMediaChunk::kFlagKeyFrame : 0;
        frames.erase(frames.begin());
        // Code 3 when another complete frame was found in the copy, otherwise 0.
        MediaChunkResultInit(result, frames.empty() ? 0 : 3, chunk);
        return result;
    }

    // Sink side: each chunk becomes one frame.
    CResult write(SMediaChunk& chunk) override
    {
        CResult result;
        // Only an empty flush gives code 2 and writes nothing; a flush with data is framed like
        // any other chunk.
        if (chunk.m_buffer.m_size == 0 && chunk.m_kind == MEDIA_CHUNK_FLUSH) {
            result.InitCode(2);
            return result;
        }
        // The kind and track are cut to 8 bits and the timestamp to 32 bits to fit the frame
        // fields.
        SFakeFrame f{static_cast<uint8_t>(chunk.m_kind), (chunk.m_flags & SMediaChunk::kFlagKeyFrame) != 0,
                     static_cast<uint8_t>(chunk.m_trackIndex), static_cast<uint32_t>(chunk.m_timestampMs),
                     std::string(reinterpret_cast<const char*>(chunk.m_buffer.m_cursor), chunk.m_buffer.m_size)};
        return Bytes(FakeFrameBytes(f), 0);
    }

    int32_t m_notified = -1;

private:
    // A "msg <text>" line becomes a user message (3 while more lines wait);
    // "ping <n>" lines are answered together.
    CResult Requests()
    {
        CResult result;
        // "bye" ends the session after its answer; "other" is answered later.
        for (const char* word : {"bye\n", "other\n"}) {
            if (m_input.compare(0, strlen(word), word) != 0)
                continue;
            m_input.erase(0, strlen(word));
            SContainerEvent* command = TrackedConstruct<SContainerEvent>(TAVO_HERE);
            ContainerEventInit(*command);
            const bool bye = word[0] == 'b';
            // bye carries the close command's kind; other carries kind 2.
            command->kind = bye ? KindWord(EControlCommand::kClose) : 2u;
            // bye puts its answer in the first buffer and other puts its answer in the second; the
            // slot each does not use holds a filler text.
            command->buffers[0] = Bytes(bye ? "bye-ok\n" : "unused\n", 0).m_buffer;
            command->buffers[1] = Bytes(bye ? "unused\n" : "later\n", 0).m_buffer;
            ContainerCommandResultInit(result, command);
            return result;
        }
        // A msg line is taken only once its newline has arrived; until then the ping loop below
        // also stops at it, and the result is code 2.
        if (m_input.compare(0, 4, "msg ") == 0 && m_input.find('\n') != std::string::npos) {
            size_t end = m_input.find('\n');
            std::string text = m_input.substr(4, end - 4);
            m_input.erase(0, end + 1);
            SMediaChunk* chunk = AllocMediaChunkRecord();
            if (chunk == nullptr || m_chunks == nullptr ||
                m_chunks->AllocBuffer(static_cast<uint32_t>(text.size()), chunk->m_buffer) == 0) {
                result.InitCode(1);
                return result;
            }
            memcpy(chunk->m_buffer.m_cursor, text.data(), text.size());
            chunk->m_kind = MEDIA_CHUNK_DATA_CHANNEL;
            // Code 3 when another complete line already waits behind this one.
            MediaChunkResultInit(result, m_input.find('\n') != std::string::npos ? 3 : 0, chunk);
            return result;
        }
        std::string answers;
        size_t end;
        // Complete lines are consumed until a msg line reaches the front. Lines other than ping,
        // bye and other among them, are dropped unanswered: "ping 1\nping 2\nx" yields "pong
        // 1\npong 2\n" and leaves "x".
        while (m_input.compare(0, 4, "msg ") != 0 && (end = m_input.find('\n')) != std::string::npos) {
            std::string line = m_input.substr(0, end);
            m_input.erase(0, end + 1);
            if (line.compare(0, 5, "ping ") == 0)
                answers += "pong " + line.substr(5) + "\n";
        }
        if (answers.empty()) {
            result.InitCode(2);
            return result;
        }
        // All pongs from this call go back together with code 4.
        return Bytes(answers, 4);
    }
    static CResult Bytes(const std::string& text, int32_t code)
    {
        CResult result;
        uint8_t* copy = static_cast<uint8_t*>(TrackedNewArrayNothrow(text.size(), TAVO_HERE));
        memcpy(copy, text.data(), text.size());
        result.InitData(code, copy, static_cast<uint32_t>(text.size()));
        return result;
    }

    bool m_sawMarker = false;
    bool m_lineDone = false;
    std::string m_line;
    std::string m_app;
    std::string m_stream;
    // Stays 0 until open parses a publish or play verb. readDemux treats 0 like publish.
    uint32_t m_direction = 0;
    std::string m_input;
    CBasicAllocator* m_chunks = nullptr;
};
