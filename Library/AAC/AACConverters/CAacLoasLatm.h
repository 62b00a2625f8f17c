#pragma once
// Frames raw AAC access units as a LOAS AudioSyncStream: each frame carries
// an AudioMuxElement with its StreamMuxConfig, the PayloadLengthInfo and the
// payload bits directly behind the header bits.
#include "Library/AAC/AACConverters/CBitStreamFormatConverter.h"
#include "Library/AAC/AACConverters/CBitWriter.h"

class CAacLoasLatm : public CBitStreamFormatConverter
{
public:
    static constexpr uint32_t kMaxFrameSize = 8191;

    CAacLoasLatm() = default;
    ~CAacLoasLatm() override;
    CAacLoasLatm(const CAacLoasLatm&) = delete;
    CAacLoasLatm& operator=(const CAacLoasLatm&) = delete;

    // AudioSpecificConfig of AAC Main or LC (first byte 8 to 23), with a
    // channel configuration other than 0 and no extension flag.
    bool Init(const uint8_t* config, uint32_t length) override;
    bool SetFrame(uint32_t flags, const uint8_t* data, uint32_t size) override;
    bool SetFramePayload(uint32_t flags, CSourcePayload* payload) override;
    uint32_t GetOutputSize() override { return m_outputSize; }
    uint32_t Read(void* dst, uint32_t count) override;

private:
    bool StartFrame(uint32_t size, uint8_t firstByte);
    void FreeHeader();

    uint8_t* m_header = nullptr;
    uint32_t m_headerSize = 0;
    uint32_t m_configEndBits = 0;      // bit position behind the StreamMuxConfig
    CBitWriter m_writer;
    const uint8_t* m_data = nullptr;
    CSourcePayload* m_payload = nullptr;
    uint32_t m_headerBytes = 0;        // header bytes of the current frame, merged byte included
    uint32_t m_payloadBitOffset = 0;   // where the payload starts in the last header byte (0 to 7)
    uint8_t m_carry = 0;               // the payload byte read last (first payload byte at the start)
    uint32_t m_frameSize = 0;
    uint32_t m_sourcePosition = 0;     // next payload byte to read
    uint32_t m_outputSize = 0;
    uint32_t m_readPosition = 0;
};
