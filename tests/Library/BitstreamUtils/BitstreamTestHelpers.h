#pragma once
// Helpers of the bitstream tests: byte strings from bit patterns, an RBSP
// builder with exp-Golomb codes, fixture files and a payload that hands out
// its frame in small pieces.
#include "Library/FramesBuffer/CSourcePayload.h"

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bstest {

using Bytes = std::vector<uint8_t>;

// "0 0 1 1 1" (blanks ignored) to bytes, the last byte padded with zeros.
inline Bytes FromBits(const std::string& pattern)
{
    Bytes out;
    int n = 0;
    for (char c : pattern) {
        if (c != '0' && c != '1')
            continue;
        if (n % 8 == 0)
            out.push_back(0);
        if (c == '1')
            out.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
        ++n;
    }
    return out;
}

// Builds an RBSP bit by bit.
struct RbspBuilder
{
    Bytes bytes;
    uint32_t bits = 0;

    RbspBuilder& U(uint32_t value, uint32_t n)
    {
        for (uint32_t i = 0; i < n; ++i) {
            if (bits % 8 == 0)
                bytes.push_back(0);
            if ((value >> (n - 1 - i)) & 1u)
                bytes.back() |= static_cast<uint8_t>(0x80 >> (bits % 8));
            ++bits;
        }
        return *this;
    }
    RbspBuilder& Ue(uint32_t value)
    {
        uint64_t v = static_cast<uint64_t>(value) + 1;
        uint32_t len = 0;
        while ((v >> len) > 1)
            ++len;
        U(0, len);
        return U(static_cast<uint32_t>(v), len + 1);
    }
    RbspBuilder& Se(int32_t value)
    {
        return Ue(value > 0 ? static_cast<uint32_t>(2 * value - 1) : static_cast<uint32_t>(-2 * value));
    }
    // rbsp_trailing_bits: the stop bit and zero bits to the byte end.
    Bytes Finish()
    {
        U(1, 1);
        while (bits % 8)
            U(0, 1);
        return bytes;
    }
};

// Inserts an 03 byte before any byte 0 to 3 that follows two zero bytes.
inline Bytes AddEmulationPrevention(const Bytes& rbsp)
{
    Bytes out;
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// A NAL unit from its header bytes and RBSP.
inline Bytes MakeNal(const Bytes& header, const Bytes& rbsp)
{
    Bytes nal = header;
    Bytes escaped = AddEmulationPrevention(rbsp);
    nal.insert(nal.end(), escaped.begin(), escaped.end());
    return nal;
}

inline Bytes ReadFixture(const std::string& name)
{
    std::ifstream in(std::string(TAVO_TEST_DATA_DIR) + "/bitstream/" + name, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Splits an Annex B buffer into its NAL units (start codes removed).
inline std::vector<Bytes> SplitAnnexB(const Bytes& data)
{
    std::vector<Bytes> nals;
    size_t i = 0;
    size_t start = std::string::npos;
    while (i + 3 <= data.size()) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                if (end > start && data[end - 1] == 0)
                    --end;
                nals.emplace_back(data.begin() + start, data.begin() + end);
            }
            start = i + 3;
            i += 3;
        } else {
            ++i;
        }
    }
    if (start != std::string::npos)
        nals.emplace_back(data.begin() + start, data.end());
    return nals;
}

// A frame in memory read through the payload interface; sequential pieces are
// at most pieceSize bytes long so that readers meet piece boundaries.
class VectorPayload : public CSourcePayload
{
public:
    explicit VectorPayload(Bytes bytes, uint32_t pieceSize = 3) : m_bytes(std::move(bytes)), m_piece(pieceSize) {}
    virtual ~VectorPayload() = default;

    uint32_t GetSize() override { return static_cast<uint32_t>(m_bytes.size()); }
    void CopyBytes(void* dst, uint32_t offset, uint32_t n) override
    {
        if (offset + n <= m_bytes.size())
            std::memcpy(dst, m_bytes.data() + offset, n);
    }
    uint8_t GetByte(uint32_t offset) override { return offset < m_bytes.size() ? m_bytes[offset] : 0; }
    uint32_t GetNextPiece(uint32_t maxBytes, const uint8_t** data, uint32_t* length) override
    {
        uint32_t left = static_cast<uint32_t>(m_bytes.size()) - m_pos;
        uint32_t n = std::min(std::min(maxBytes, left), m_piece);
        *data = m_bytes.data() + m_pos;
        *length = n;
        m_pos += n;
        return n;
    }
    uint32_t ReadBytes(void* dst, uint32_t count) override
    {
        uint32_t left = static_cast<uint32_t>(m_bytes.size()) - m_pos;
        uint32_t n = std::min(count, left);
        std::memcpy(dst, m_bytes.data() + m_pos, n);
        m_pos += n;
        return n;
    }

private:
    Bytes m_bytes;
    uint32_t m_piece;
    uint32_t m_pos = 0;
};

} // namespace bstest
