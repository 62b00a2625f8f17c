// Session descriptions from ANNOUNCE requests: the reader, its parameter-set
// decoding and the record builders must stay inside the message, and what
// they build must survive being written back.
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"
#include "Library/RTSP/Sdp.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    SSdpReaderState state;
    SdpReaderStateInit(state);
    CMediaContentInfoSource* info = SdpParse(&state, reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
    if (info != nullptr)
    {
        CBuffer out;
        SdpWrite(out, info, "127.0.0.1", 1, true, "rtsp://h/a");
        out.Release();
        info->Release();
    }
    // The same bytes as a bare attribute value.
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (uint32_t kind = 1; kind <= 2; ++kind)
    {
        CBuffer vps, sps, pps;
        if (SdpParseSpropParameterSets(&state, text.c_str(), kind, &vps, &sps, &pps) == 0)
        {
            if (kind == 1)
            {
                SContentH264Stream avc;
                SdpMakeAvcConfig(avc, sps.m_cursor, sps.m_size, pps.m_cursor, pps.m_size);
                TrackedDeleteArray(avc.extradata, TAVO_HERE);
            }
            else
            {
                SContentH265Stream hevc;
                SdpMakeHevcConfig(hevc, vps.m_cursor, vps.m_size, sps.m_cursor, sps.m_size, pps.m_cursor, pps.m_size);
                TrackedDeleteArray(hevc.extradata, TAVO_HERE);
            }
        }
        vps.Release();
        sps.Release();
        pps.Release();
    }
    return 0;
}
