// Reading and awaiting the fake host's calls in the server tests that drive
// real clients and services.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "Engine/API/FakeHost.h"

namespace server_test {

// Every recorded call, one a line.
inline std::string Calls()
{
    std::string all;
    for (const SHostCall& call : FakeHostCalls())
        all += call.m_text + "\n";
    return all;
}

// The first recorded call that begins with prefix ("" when none yet).
inline std::string CallStartingWith(const std::string& prefix)
{
    for (const SHostCall& call : FakeHostCalls())
        if (call.m_text.compare(0, prefix.size(), prefix) == 0)
            return call.m_text;
    return std::string();
}

// Waits for a condition up to a limit generous enough for a loaded machine
// (real encoders start slowly there); only keeps a broken run from hanging.
template <class F>
bool WaitLong(F condition)
{
    for (int waited = 0; waited < 60000; waited += 10) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

}  // namespace server_test
