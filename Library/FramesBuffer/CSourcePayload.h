#pragma once

#include <cstdint>

// Read access to the bytes of one frame, at random or sequentially.
class CSourcePayload
{
public:
    virtual uint32_t GetSize() = 0;
    // Copies bytesNumber bytes from sourceOffset of the frame; a range beyond
    // the frame is reported and nothing is copied.
    virtual void CopyBytes(void* dst, uint32_t sourceOffset, uint32_t bytesNumber) = 0;
    // The byte at sourceOffset; 0 (after the report) beyond the frame.
    virtual uint8_t GetByte(uint32_t sourceOffset) = 0;
    // The next contiguous piece from the read position without copying: at
    // most maxBytes, the rest of the frame and the rest of the current block.
    // Answers the piece length (0 at the end of the frame).
    virtual uint32_t GetNextPiece(uint32_t maxBytes, const uint8_t** data, uint32_t* length) = 0;
    // Copies count bytes from the read position and moves it on; answers the
    // bytes copied (fewer only at the end of the frame).
    virtual uint32_t ReadBytes(void* dst, uint32_t count) = 0;

protected:
    ~CSourcePayload() {}
};
