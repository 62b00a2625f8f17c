// Incremental reader of IPC frames: bytes go in as they arrive, cut anywhere,
// and whole frames come out. A header announcing more than
// kMaxIpcFramePayload bytes is refused before anything is allocated.
#ifndef TAVO_MODEMSERVICE_CIPCFRAMEREADER_H
#define TAVO_MODEMSERVICE_CIPCFRAMEREADER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ModemService/ModemTypes.h"

class CIpcFrameReader {
public:
    enum EStatus {
        kNeedMore,   // all given bytes were taken, no frame is complete
        kFrame,      // a frame is complete: Type(), Payload(), Size() until the next Push
        kTooLarge,   // the header announced an oversized payload; the reader stays failed
    };

    // Takes bytes up to the end of the next complete frame; `consumed` tells
    // how many were taken (the rest belongs to following frames).
    EStatus Push(const uint8_t* data, size_t length, size_t* consumed);

    uint32_t Type() const { return m_header.type; }
    uint32_t Size() const { return m_header.size; }
    // Null when the frame has no payload.
    const uint8_t* Payload() const { return m_header.size != 0 ? m_payload.data() : nullptr; }

    // True while a frame is begun but not complete (header or payload).
    bool InFrame() const { return m_headerBytes != 0 && !m_complete; }
    // True while the header is complete and payload bytes are missing.
    bool InPayload() const
    {
        return !m_complete && m_headerBytes == sizeof(m_rawHeader) && m_payloadBytes < m_header.size;
    }
    // The announced size of a refused frame.
    uint32_t RefusedSize() const { return m_header.size; }

private:
    uint8_t m_rawHeader[sizeof(SIpcFrameHeader)] = {};
    size_t m_headerBytes = 0;
    SIpcFrameHeader m_header = {0, 0};
    std::vector<uint8_t> m_payload;
    size_t m_payloadBytes = 0;
    bool m_failed = false;
    bool m_complete = false;
};

#endif
