#pragma once
// H.264 access units with length-prefixed NAL units (avcC extradata) to the
// Annex B byte stream: a 4-byte start code before the first NAL unit, 3-byte
// ones before the others, and, when flag bit 0 asks for it, every SPS and PPS
// of the configuration in front of the frame.
#include "Library/AAC/AACConverters/CBitStreamFormatConverter.h"

class CAVCCanonicalToAnnexBBitstreamFormatConverter : public CBitStreamFormatConverter
{
public:
    static constexpr uint32_t kFlagParameterSets = 1;

    CAVCCanonicalToAnnexBBitstreamFormatConverter() = default;
    ~CAVCCanonicalToAnnexBBitstreamFormatConverter() override;
    CAVCCanonicalToAnnexBBitstreamFormatConverter(const CAVCCanonicalToAnnexBBitstreamFormatConverter&) = delete;
    CAVCCanonicalToAnnexBBitstreamFormatConverter& operator=(
        const CAVCCanonicalToAnnexBBitstreamFormatConverter&) = delete;

    // The avcC record; every length read stays inside it.
    bool Init(const uint8_t* config, uint32_t length) override;
    bool SetFrame(uint32_t flags, const uint8_t* data, uint32_t size) override;
    bool SetFramePayload(uint32_t flags, CSourcePayload* payload) override;
    uint32_t GetOutputSize() override { return m_outputSize; }
    uint32_t Read(void* dst, uint32_t count) override;

    uint32_t GetParameterSetsSize() const { return m_parameterSetsSize; }

private:
    bool StartFrame(uint32_t flags, uint32_t size, uint32_t nalCount);
    uint32_t NextLength();

    uint8_t* m_parameterSets = nullptr;
    uint32_t m_parameterSetsSize = 0;
    uint32_t m_lengthSize = 0;
    const uint8_t* m_data = nullptr;
    CSourcePayload* m_payload = nullptr;
    bool m_withParameterSets = false;
    uint32_t m_readPosition = 0;
    uint32_t m_outputSize = 0;
    uint32_t m_startCodeLeft = 0;   // start-code bytes still to write (the last one is 01)
    uint32_t m_frameOffset = 0;     // read offset in the frame
    uint32_t m_nalLeft = 0;         // bytes left of the current NAL unit
    uint32_t m_frameSize = 0;
};
