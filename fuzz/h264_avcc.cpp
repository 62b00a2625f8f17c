// avcC records and H.264 frames: the first two bytes give the length of the
// avcC record that follows, the rest is a length-prefixed frame (and is also
// read as Annex B). The SPS reader, the avcC reader of the Annex B converter
// and the Annex B helpers must stay inside their buffers, and the converter
// must give the same bytes whatever the read sizes.
#include "Library/AVC/AVCConverters/CAVCCanonicalToAnnexBBitstreamFormatConverter.h"
#include "Library/BitstreamUtils/BitstreamUtils.h"
#include "Library/FramesBuffer/CSourcePayload.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

class Payload : public CSourcePayload
{
public:
    explicit Payload(const std::vector<uint8_t>& b) : m_b(b) {}
    virtual ~Payload() {}
    uint32_t GetSize() override { return static_cast<uint32_t>(m_b.size()); }
    void CopyBytes(void* dst, uint32_t offset, uint32_t n) override
    {
        if (static_cast<uint64_t>(offset) + n > m_b.size())
            abort();
        if (n)
            std::memcpy(dst, m_b.data() + offset, n);
    }
    uint8_t GetByte(uint32_t offset) override { return offset < m_b.size() ? m_b[offset] : 0; }
    uint32_t GetNextPiece(uint32_t maxBytes, const uint8_t** data, uint32_t* length) override
    {
        uint32_t n = static_cast<uint32_t>(m_b.size()) - m_pos;
        if (n > maxBytes)
            n = maxBytes;
        if (n > 5)
            n = 5;
        *data = m_b.data() + m_pos;
        *length = n;
        m_pos += n;
        return n;
    }
    uint32_t ReadBytes(void* dst, uint32_t count) override
    {
        if (static_cast<uint64_t>(m_pos) + count > m_b.size())
            abort(); // the converters never read past the frame
        if (count)
            std::memcpy(dst, m_b.data() + m_pos, count);
        m_pos += count;
        return count;
    }

private:
    const std::vector<uint8_t>& m_b;
    uint32_t m_pos = 0;
};

std::vector<uint8_t> ReadOut(CBitStreamFormatConverter& c, uint32_t piece)
{
    std::vector<uint8_t> out(c.GetOutputSize());
    uint32_t pos = 0;
    while (pos < out.size()) {
        uint32_t want = piece;
        if (want > out.size() - pos)
            want = static_cast<uint32_t>(out.size() - pos);
        uint32_t n = c.Read(out.data() + pos, want);
        if (n == 0)
            break;
        pos += n;
    }
    uint8_t extra;
    if (pos == out.size() && c.Read(&extra, 1) != 0)
        abort();
    out.resize(pos);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    size_t n = (static_cast<size_t>(data[0]) << 8) | data[1];
    if (n > size - 2)
        n = size - 2;
    std::vector<uint8_t> avcC(data + 2, data + 2 + n);
    std::vector<uint8_t> frame(data + 2 + n, data + size);

    uint32_t w, h;
    float fps;
    ParseAvcConfigSps(&w, &h, &fps, avcC.data(), static_cast<uint32_t>(avcC.size()));

    CAVCCanonicalToAnnexBBitstreamFormatConverter conv;
    if (conv.Init(avcC.data(), static_cast<uint32_t>(avcC.size()))) {
        uint32_t flags = frame.empty() ? 1 : (frame[0] & 1);
        if (conv.SetFrame(flags, frame.data(), static_cast<uint32_t>(frame.size()))) {
            std::vector<uint8_t> whole = ReadOut(conv, 1u << 20);
            if (whole.size() != conv.GetOutputSize())
                abort();
            conv.SetFrame(flags, frame.data(), static_cast<uint32_t>(frame.size()));
            if (ReadOut(conv, 3) != whole)
                abort();
            Payload payload(frame);
            if (!conv.SetFramePayload(flags, &payload) || ReadOut(conv, 7) != whole)
                abort();
        }
    }

    // The frame as Annex B.
    std::vector<uint8_t> annexB = frame;
    uint32_t len = static_cast<uint32_t>(annexB.size());
    FindStartCode(annexB.data(), len);
    H264FirstPictureNalOffset(annexB.data(), len);
    H264ParamSetsLength(annexB.data(), len);
    std::vector<uint8_t> record(len + 16);
    int32_t r = BuildAvcC(annexB.data(), len, record.data(), static_cast<uint32_t>(record.size()));
    if (r > 0) {
        record.resize(static_cast<size_t>(r));
        ParseAvcConfigSps(&w, &h, &fps, record.data(), static_cast<uint32_t>(record.size()));
        if (conv.Init(record.data(), static_cast<uint32_t>(record.size())) == false)
            abort(); // a record we built must read back
    }
    std::vector<uint8_t> avcc(len + len / 3 + 8);
    AnnexBToAvcc(annexB.data(), len, avcc.data(), static_cast<uint32_t>(avcc.size()));
    AnnexBToAvcc(annexB.data(), len, annexB.data(), len);
    std::vector<uint8_t> copy = frame;
    RemoveEmulationPrevention(copy.data(), static_cast<uint32_t>(copy.size()));
    return 0;
}
