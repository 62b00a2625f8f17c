// Helpers shared by the AMF tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "Library/RTMP/AMF.h"
#include "Library/Util/MediaLog.h"

using Bytes = std::vector<uint8_t>;

// "02 00 03 61" -> bytes
inline Bytes Hex(const std::string& text)
{
    // Each whitespace-separated token is read as base 16 and cut to its low byte, so "1FF" gives
    // FF and a token that is not hex gives 00.
    Bytes out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte)
        out.push_back(static_cast<uint8_t>(std::strtoul(byte.c_str(), nullptr, 16)));
    return out;
}

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline std::string ToHex(const Bytes& b)
{
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i)
            s += ' ';
        // High nibble first: 0x3F becomes "3F"; bytes are joined by single spaces, with none at
        // either end.
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

// Writes with fn into a buffer of the given size; returns the bytes written.
template <class Coder, class Fn>
Bytes WriteWith(Fn fn, uint32_t size = 256, bool* overflow = nullptr)
{
    Bytes buf(size);
    Coder c;
    c.Attach(buf.data(), size);
    c.SetWriteMode();
    fn(c);
    if (overflow)
        *overflow = c.HasWriteError();
    // The buffer is cut back to the coder's position, so only what the coder advanced over is
    // returned, even when an overflow was reported.
    buf.resize(c.GetPosition());
    return buf;
}

// Captures the coders' diagnostic lines while alive.
class AmfLogCapture {
public:
    AmfLogCapture()
    {
        // Lines is one static list shared by all captures: it is emptied here, and the writer
        // replaced on the next line is put back by the destructor.
        Lines().clear();
        m_previous = MediaLogSetWriter(&AmfLogCapture::Sink);
    }
    ~AmfLogCapture() { MediaLogSetWriter(m_previous); }
    static std::vector<std::string>& Lines()
    {
        static std::vector<std::string> lines;
        return lines;
    }

private:
    static void Sink(const char* line) { Lines().push_back(line); }
    MediaLogWriter m_previous;
};
