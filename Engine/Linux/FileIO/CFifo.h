// CFifo: one direction of the CLI channel, either a named FIFO (UDP port 0)
// or a UDP socket on the loopback address (UDP port 1 or more).
#pragma once

#include "Engine/EngineBaseClasses/CBuffer.h"

#include <stddef.h>
#include <stdint.h>

class CUdpFile;

enum { FIFO_READ = 0, FIFO_WRITE = 1 };

class CFifo {
public:
    CFifo();
    ~CFifo();
    CFifo(const CFifo&) = delete;
    CFifo& operator=(const CFifo&) = delete;

    // The descriptor, negative on failure. The write side of a named FIFO
    // opens only once a reader has it open; it is tried for about 1.5 s.
    int64_t Open(const char* path, int direction, int udpPort);
    CBuffer Read(void* buffer, size_t size);
    CBuffer Write(CBuffer buffer);
    void Close();
    int GetMode() const { return m_direction; }

private:
    int64_t m_fd = 0;
    int32_t m_direction = 0;
    CUdpFile* m_channel = nullptr;
};
