#pragma once
// Scratch memory a thread keeps for the work it runs (a sink run's mux
// buffer, an answer's text), declared thread_local by its user. It lives as
// long as the thread, outside the tracked heap (a thread may outlive the
// allocation tracker), and grows only; only the pages a run has written to
// are ever touched.

#include <cstdint>
#include <cstdlib>

struct SThreadScratch
{
    uint8_t* data = nullptr;
    uint32_t size = 0;

    SThreadScratch() = default;
    SThreadScratch(const SThreadScratch&) = delete;
    SThreadScratch& operator=(const SThreadScratch&) = delete;
    ~SThreadScratch() { free(data); }

    // At least wanted bytes; null when they cannot be had (what was held
    // stays held).
    uint8_t* Reserve(uint32_t wanted)
    {
        if (size < wanted) {
            uint8_t* grown = static_cast<uint8_t*>(malloc(wanted));
            if (grown == nullptr)
                return nullptr;
            free(data);
            data = grown;
            size = wanted;
        }
        return data;
    }
};
