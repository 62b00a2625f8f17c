/*
 * Provides random identifiers from one Mersenne Twister that is created on first use. The seed is
 * 8 words from OpenSSL, or the clock, process id and std::random_device when OpenSSL fails. A
 * global mutex covers both the lazy creation and every draw.
 */
#include "Library/RTP/RtpRandom.h"

#include <openssl/rand.h>

#include <chrono>
#include <mutex>
#include <random>

#include <unistd.h>

namespace {

std::mutex g_randomMutex;
std::mt19937* g_generator = nullptr;

std::mt19937& Generator()
{
    // Generator is only reached with g_randomMutex held, so two threads cannot both seed the
    // generator.
    if (g_generator == nullptr)
    {
        uint32_t seed[8] = {};
        if (RAND_bytes(reinterpret_cast<unsigned char*>(seed), sizeof(seed)) != 1)
        {
            // No entropy from OpenSSL: fall back to what differs between runs.
            const uint64_t now = static_cast<uint64_t>(
                std::chrono::steady_clock::now().time_since_epoch().count());
            // In the fallback path, seed words 4 to 7 stay zero; std::seed_seq still mixes all 8
            // words.
            seed[0] = static_cast<uint32_t>(now);
            seed[1] = static_cast<uint32_t>(now >> 32);
            seed[2] = static_cast<uint32_t>(getpid());
            seed[3] = std::random_device{}();
        }
        std::seed_seq sequence(seed, seed + 8);
        // The function-local static is constructed on the first call only; g_generator keeps
        // pointing to it from then on.
        static std::mt19937 generator(sequence);
        g_generator = &generator;
    }
    return *g_generator;
}

}

uint32_t RtpRandom()
{
    std::lock_guard<std::mutex> lock(g_randomMutex);
    // The top bit is cleared, so the value also fits a non-negative int32_t such as the RTSP
    // session id.
    return Generator()() & 0x7FFFFFFFu;
}
