#pragma once
// Per-frame bitstream converter: configured once from the codec
// configuration, then given one frame at a time (in memory or in a payload)
// and read out as the converted bytes, without building the converted frame
// in memory.
#include <cstdint>

class CSourcePayload;

class CBitStreamFormatConverter
{
public:
    virtual ~CBitStreamFormatConverter() {}
    // Configures from the codec configuration.
    virtual bool Init(const uint8_t* config, uint32_t length) = 0;
    // The next frame, in memory; the bytes must stay valid until the frame is read.
    virtual bool SetFrame(uint32_t flags, const uint8_t* data, uint32_t size) = 0;
    // The next frame, in a payload whose sequential reading starts at the frame start.
    virtual bool SetFramePayload(uint32_t flags, CSourcePayload* payload) = 0;
    // Bytes of the converted frame.
    virtual uint32_t GetOutputSize() = 0;
    // Copies the next count bytes of the converted frame, continuing where the
    // previous Read stopped; answers the bytes copied (fewer at the end).
    virtual uint32_t Read(void* dst, uint32_t count) = 0;
};
