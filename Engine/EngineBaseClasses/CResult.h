#pragma once
// CResult: status code, optional data block and one spare word, returned by
// value from container, file and muxer operations. Code 0 is success and 1
// failure everywhere; readers of container results also know 2 (nothing
// produced), 3 (more output pending) and 4 (bytes to send back in m_buffer).

#include <cstdint>

#include "Engine/EngineBaseClasses/CBuffer.h"

// The codes of m_code. Their values cross the exported interface and the
// host callbacks as they are.
enum class EResult : int32_t {
    kOk = 0,       // success
    kFailed = 1,   // failure, or not supported
    kNothing = 2,  // nothing produced: more input needed
    kPending = 3,  // more output pending: call again without new input
    kAnswer = 4,   // stop reading: the bytes to send back are in m_buffer
    kCommand = 5,  // m_buffer carries a control event for the stream
    kEnd = 6,      // the end: of the file read, or of the writing
    kAgain = 7,    // call again
};

struct CResult {
    int32_t m_code;
    CBuffer m_buffer;
    uintptr_t m_extra;

    CResult() : m_code(0), m_buffer(), m_extra(0) {}

    EResult Code() const { return static_cast<EResult>(m_code); }

    void InitCode(EResult code) { InitCode(static_cast<int32_t>(code)); }
    void InitCode(int32_t code) {
        m_code = code;
        m_buffer = CBuffer();
        m_extra = 0;
    }
    // The receiver releases the buffer (a heap array: delete[]).
    void InitData(int32_t code, void* pointer, uint32_t size) {
        m_code = code;
        m_buffer.InitArray(pointer, size);
        m_extra = 0;
    }
    // Takes the seven fields as they are: no reference is added.
    void InitBuffer(int32_t code, const CBuffer& buffer) {
        m_code = code;
        m_buffer = buffer;
        m_extra = 0;
    }
};
