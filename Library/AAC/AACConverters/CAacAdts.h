#pragma once
// Frames raw AAC access units with a 7-byte ADTS header (MPEG-4, no CRC).
#include "Library/AAC/AACConverters/CBitStreamFormatConverter.h"

class CAacAdts : public CBitStreamFormatConverter
{
public:
    // Largest frame: the frame length with the header must fit 13 bits.
    static constexpr uint32_t kMaxFrameSize = 8184;

    // AudioSpecificConfig: object type 1 to 4, a sampling frequency of the
    // ADTS table, channel configuration below 8.
    bool Init(const uint8_t* config, uint32_t length) override;
    bool SetFrame(uint32_t flags, const uint8_t* data, uint32_t size) override;
    bool SetFramePayload(uint32_t flags, CSourcePayload* payload) override;
    uint32_t GetOutputSize() override { return m_outputSize; }
    uint32_t Read(void* dst, uint32_t count) override;

private:
    bool StartFrame(uint32_t size);

    uint8_t m_header[7] = {0, 0, 0, 0, 0, 0, 0};
    uint32_t m_outputSize = 0;
    const uint8_t* m_data = nullptr;
    CSourcePayload* m_payload = nullptr;
    uint32_t m_readPosition = 0;
    bool m_configured = false;
};
