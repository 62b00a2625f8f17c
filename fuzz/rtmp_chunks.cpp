// Feeds arbitrary bytes to an RTMP connection as a peer would send them.
// The first byte picks the role (bit 0: client), whether a valid handshake
// goes first (bit 1) and the size of the batches the rest is cut into
// (bits 2-7: 0 all at once, else 8 * n - 7 bytes). After each batch the
// output is drained as the stream layer does; everything is freed at the end.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Library/RTMP/RTMP.h"
#include "Library/RTMP/RTMPLog.h"
#include "Library/Util/MediaLog.h"

namespace {

void DropLine(const char*)
{
}

CBuffer InputOf(const uint8_t* p, size_t n)
{
    CBuffer b;
    b.m_data = b.m_cursor = const_cast<uint8_t*>(p);
    b.m_size = static_cast<uint32_t>(n);
    return b;
}

class Driver {
public:
    explicit Driver(uint32_t id) : m_rtmp(id) {}

    CResult Open(CBuffer input) { return m_rtmp.open(input); }

    // False once the connection failed.
    bool Feed(const uint8_t* p, size_t n)
    {
        if (m_closed)
            return false;
        CResult res = m_demux ? m_rtmp.readDemux(InputOf(p, n)) : Open(InputOf(p, n));
        // A bounded number of calls without data, as the stream layer makes them.
        for (int i = 0; i < 64; ++i) {
            if (res.m_code == 1) {
                m_closed = true;
                break;
            }
            if (res.m_code == 0 && !m_demux) {
                m_demux = true;
                std::vector<uint8_t> rest(res.m_buffer.m_cursor, res.m_buffer.m_cursor + res.m_buffer.m_size);
                res.m_buffer.Release();
                if (!rest.empty())
                    return Feed(rest.data(), rest.size());
                return true;
            }
            if (res.m_code != 3 && res.m_code != 4 && res.m_code != 5)
                break;
            res.m_buffer.Release();
            res = m_demux ? m_rtmp.readDemux(CBuffer()) : Open(CBuffer());
        }
        res.m_buffer.Release();
        return !m_closed;
    }

private:
    CRTMP m_rtmp;
    bool m_demux = false;
    bool m_closed = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    RtmpLogSetWriter(DropLine);
    MediaLogSetWriter(DropLine);
    const uint8_t control = data[0];
    const bool client = (control & 1) != 0;
    const uint32_t selector = control >> 2;
    const size_t batch = selector == 0 ? size : selector * 8 - 7;
    ++data;
    --size;

    Driver driver(client ? CONTAINER_RTMP_CLIENT : CONTAINER_RTMP_SERVER);
    if (client)
        driver.Feed(nullptr, 0);
    if ((control & 2) != 0) {
        // C0 C1 C2 for a server, S0 S1 S2 for a client: version 3, the rest zero.
        std::vector<uint8_t> handshake(1 + 2 * CRTMP::kHandshakeSize, 0);
        handshake[0] = 3;
        driver.Feed(handshake.data(), handshake.size());
    }
    while (size > 0) {
        const size_t n = size < batch ? size : batch;
        if (!driver.Feed(data, n))
            break;
        data += n;
        size -= n;
    }
    return 0;
}
