// Fixtures of the RTMP command and media tests: AMF0 values and chunked
// messages as a peer sends them, and a reader that turns what a connection
// sent back into one line of text per message, and the stream description
// a playing connection is given.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "Library/MediaContentInfo/CMediaContentInfoSource.h"
#include "RtmpTestUtil.h"

namespace rtmpmsg {

// AMF0 string: marker 0x02, a big-endian 16-bit length, then the bytes. For example, S("ab") gives
// 02 00 02 61 62.
inline Bytes S(const std::string& s)
{
    Bytes b{0x02, static_cast<uint8_t>(s.size() >> 8), static_cast<uint8_t>(s.size())};
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

// AMF0 number: marker 0x00, then the double's 8 bytes, most significant first whatever the host
// order. N(1) gives 00 3F F0 00 00 00 00 00 00.
inline Bytes N(double v)
{
    Bytes b{0x00};
    uint64_t bits;
    memcpy(&bits, &v, 8);
    for (int i = 7; i >= 0; --i)
        b.push_back(static_cast<uint8_t>(bits >> (i * 8)));
    return b;
}

inline Bytes Null()
{
    return Bytes{0x05};
}

inline Bytes B(bool v)
{
    return Bytes{0x01, static_cast<uint8_t>(v ? 1 : 0)};
}

// A property name as objects carry it: the length prefix of S without the 0x02 marker.
inline Bytes Key(const std::string& k)
{
    Bytes b{static_cast<uint8_t>(k.size() >> 8), static_cast<uint8_t>(k.size())};
    b.insert(b.end(), k.begin(), k.end());
    return b;
}

// AMF0 object: marker 0x03, then name/value pairs in the given order, closed by the end marker 00
// 00 09.
inline Bytes Obj(const std::vector<std::pair<std::string, Bytes>>& props)
{
    Bytes b{0x03};
    for (const auto& p : props) {
        Bytes k = Key(p.first);
        b.insert(b.end(), k.begin(), k.end());
        b.insert(b.end(), p.second.begin(), p.second.end());
    }
    b.insert(b.end(), {0x00, 0x00, 0x09});
    return b;
}

inline Bytes Ecma(const std::vector<std::pair<std::string, Bytes>>& props)
{
    // AMF0 ECMA array: marker 0x08 and a four-byte count whose last byte holds props.size(),
    // followed by Obj's members and end marker with its 0x03 cut off.
    Bytes b{0x08, 0, 0, 0, static_cast<uint8_t>(props.size())};
    Bytes o = Obj(props);
    b.insert(b.end(), o.begin() + 1, o.end());
    return b;
}

// A message with a type 0 header, cut into chunks of chunkSize.
inline Bytes Msg(uint8_t csid, uint8_t type, uint32_t msid, const Bytes& body, uint32_t time = 0,
                 uint32_t chunkSize = 128)
{
    const uint32_t n = static_cast<uint32_t>(body.size());
    // A time of 0xFFFFFF or more goes in the extended time stamp, which
    // every chunk of the message repeats.
    const bool extended = time >= 0xFFFFFFu;
    const uint32_t field = extended ? 0xFFFFFFu : time;
    const Bytes ext{static_cast<uint8_t>(time >> 24), static_cast<uint8_t>(time >> 16),
                    static_cast<uint8_t>(time >> 8), static_cast<uint8_t>(time)};
    // The one-byte basic header is csid itself, which gives format 0. Time and length are
    // big-endian; the message stream id is little-endian. Msg(3, 20, 0, 5-byte body) starts 03 00
    // 00 00 00 00 05 14 00 00 00 00.
    Bytes b{csid,
            static_cast<uint8_t>(field >> 16),
            static_cast<uint8_t>(field >> 8),
            static_cast<uint8_t>(field),
            static_cast<uint8_t>(n >> 16),
            static_cast<uint8_t>(n >> 8),
            static_cast<uint8_t>(n),
            type,
            static_cast<uint8_t>(msid),
            static_cast<uint8_t>(msid >> 8),
            static_cast<uint8_t>(msid >> 16),
            static_cast<uint8_t>(msid >> 24)};
    if (extended)
        b.insert(b.end(), ext.begin(), ext.end());
    // A 300-byte body at chunkSize 128 goes out as 128 bytes, then 0xC3 and 128 bytes, then 0xC3
    // and 44 bytes (csid 3). Type 3 headers carry only format bits 11 and the csid.
    for (uint32_t i = 0; i < n; i += chunkSize) {
        if (i > 0) {
            b.push_back(static_cast<uint8_t>(0xC0 | csid));
            if (extended)
                b.insert(b.end(), ext.begin(), ext.end());
        }
        const uint32_t len = n - i < chunkSize ? n - i : chunkSize;
        b.insert(b.end(), body.begin() + i, body.begin() + i + len);
    }
    return b;
}

// An AMF0 command on chunk stream 3 (message stream 0) or 8 (others).
inline Bytes Cmd(uint32_t msid, std::initializer_list<Bytes> values)
{
    // Type 20 is the AMF0 command message; the values are concatenated as its body.
    return Msg(msid == 0 ? 3 : 8, 20, msid, Concat(values));
}

// AMF0 values as text: numbers %g, strings as they are, null, true/false,
// {k:v,...} objects and [k:v,...] ECMA arrays.
class AmfText {
public:
    // Reads from m_p up to m_end. The first malformed value clears m_ok, which stops All and
    // leaves the text already built.
    AmfText(const uint8_t* p, size_t n) : m_p(p), m_end(p + n) {}
    std::string All()
    {
        std::string out;
        while (m_p < m_end && m_ok) {
            if (!out.empty())
                out += ' ';
            out += Value();
        }
        // A failed read keeps its partial text, marked at the end with " <bad>".
        return m_ok ? out : out + " <bad>";
    }

private:
    std::string Value()
    {
        if (m_p >= m_end)
            return Bad();
        const uint8_t marker = *m_p++;
        switch (marker) {
        // The 8 big-endian bytes are gathered into bits and reinterpreted as a double. %g prints
        // 1.0 as 1 and a million as 1e+06.
        case 0x00: {
            if (m_end - m_p < 8)
                return Bad();
            uint64_t bits = 0;
            for (int i = 0; i < 8; ++i)
                bits = (bits << 8) | *m_p++;
            double v;
            memcpy(&v, &bits, 8);
            char text[32];
            snprintf(text, sizeof(text), "%g", v);
            return text;
        }
        case 0x01:
            if (m_p >= m_end)
                return Bad();
            // Any nonzero byte reads as true.
            return *m_p++ ? "true" : "false";
        case 0x02:
            return Text();
        case 0x05:
            return "null";
        case 0x03:
            return Members("{", "}");
        case 0x08:
            if (m_end - m_p < 4)
                return Bad();
            // The ECMA count is skipped, not compared with the members that follow.
            m_p += 4;
            return Members("[", "]");
        default:
            return Bad();
        }
    }
    // Length-prefixed text without a marker, used for both string values and property names.
    std::string Text()
    {
        if (m_end - m_p < 2)
            return Bad();
        const size_t n = (static_cast<size_t>(m_p[0]) << 8) | m_p[1];
        m_p += 2;
        if (static_cast<size_t>(m_end - m_p) < n)
            return Bad();
        std::string s(reinterpret_cast<const char*>(m_p), n);
        m_p += n;
        return s;
    }
    // Reads name/value pairs until 00 00 09. If a name or value is bad, the loop stops and returns
    // the text without the closing bracket.
    std::string Members(const char* open, const char* close)
    {
        std::string out = open;
        for (bool first = true; m_ok; first = false) {
            if (m_end - m_p >= 3 && m_p[0] == 0 && m_p[1] == 0 && m_p[2] == 9) {
                m_p += 3;
                return out + close;
            }
            std::string key = Text();
            out += (first ? "" : ",") + key + ":" + Value();
        }
        return out;
    }
    std::string Bad()
    {
        m_ok = false;
        return "<bad>";
    }
    const uint8_t* m_p;
    const uint8_t* m_end;
    bool m_ok = true;
};

// One line per message of what a connection sent (type 0 and type 3 chunk
// headers, its own Set Chunk Size followed): "csid/type/msid: values" for
// commands and data, "csid/type/msid: hex" for the rest; time stamps other
// than 0 as "@time".
inline std::vector<std::string> Messages(const Bytes& wire, uint32_t chunkSize = 128)
{
    // Every message must start with a format 0 header; any other format adds an unexpected-header
    // line and ends the reading.
    std::vector<std::string> out;
    size_t i = 0;
    while (i < wire.size()) {
        const uint8_t csid = wire[i] & 0x3F;
        // A type 0 header is 12 bytes: one basic byte plus eleven.
        if ((wire[i] >> 6) != 0 || wire.size() - i < 12) {
            out.push_back("<unexpected header " + std::to_string(wire[i]) + ">");
            break;
        }
        const uint8_t* h = &wire[i];
        uint32_t time = (h[1] << 16) | (h[2] << 8) | h[3];
        const uint32_t length = (h[4] << 16) | (h[5] << 8) | h[6];
        const uint8_t type = h[7];
        // The message stream id is little-endian, unlike the other fields.
        const uint32_t msid = h[8] | (h[9] << 8) | (h[10] << 16) | (static_cast<uint32_t>(h[11]) << 24);
        i += 12;
        // A time field of 0xFFFFFF means the real time follows in four bytes, and each
        // continuation chunk repeats them.
        const bool extended = time == 0xFFFFFF;
        if (extended) {
            time = (wire[i] << 24) | (wire[i + 1] << 16) | (wire[i + 2] << 8) | wire[i + 3];
            i += 4;
        }
        Bytes body;
        while (body.size() < length && i < wire.size()) {
            if (!body.empty()) {
                // Continuations must be type 3 headers of the same csid. With an extended time, 5
                // bytes are skipped: the header byte and the repeated time.
                if (wire[i] != (0xC0 | csid)) {
                    out.push_back("<bad continuation>");
                    return out;
                }
                i += extended ? 5 : 1;
            }
            // A message cut short by the end of the wire keeps the body read so far.
            const size_t n = std::min<size_t>({chunkSize, length - body.size(), wire.size() - i});
            body.insert(body.end(), wire.begin() + i, wire.begin() + i + n);
            i += n;
        }
        // Set Chunk Size (type 1, 4-byte body) changes how later messages on the same wire are
        // split. A body of 00 00 10 00 makes chunkSize 4096.
        if (type == 1 && body.size() == 4)
            chunkSize = (body[0] << 24) | (body[1] << 16) | (body[2] << 8) | body[3];
        std::string line = std::to_string(csid) + "/" + std::to_string(type) + "/" + std::to_string(msid);
        if (time != 0)
            line += "@" + std::to_string(time);
        // Types 20 (command) and 18 (data) carry AMF0 values and print as text.
        if (type == 20 || type == 18)
            line += ": " + AmfText(body.data(), body.size()).All();
        else
            line += ": " + ToHex(body);
        out.push_back(line);
    }
    return out;
}

// A 640x360 H.264 stream and a stereo AAC stream (and a text track).
inline CMediaContentInfoSource* AvcAacDescription(bool dataTrack = false)
{
    CMediaContentInfoSource* info = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
    uint8_t avcc[] = {1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 2, 0x67, 0x64, 1, 0, 1, 0x68};
    SContentH264Stream video{};
    video.mediaType = MEDIA_TYPE_VIDEO;
    video.codec = VIDEO_CODEC_H264;
    video.extradata = avcc;
    video.extradataSize = sizeof(avcc);
    video.width = 640;
    video.height = 360;
    info->AddStream(video, true);
    uint8_t asc[] = {0x12, 0x10};
    SContentAudioStream audio{};
    audio.mediaType = MEDIA_TYPE_AUDIO;
    audio.codec = AUDIO_CODEC_AAC;
    audio.extradata = asc;
    audio.extradataSize = sizeof(asc);
    audio.sampleRate = 44100;
    audio.sampleSize = 16;
    audio.channels = 2;
    info->AddStream(audio, true);
    // With dataTrack set, a third stream of text type is added with no codec fields set.
    if (dataTrack) {
        SContentStream text{};
        text.mediaType = MEDIA_TYPE_TEXT;
        info->AddStream(text, true);
    }
    return info;
}

} // namespace rtmpmsg
