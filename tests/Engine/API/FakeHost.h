// A test-side host: every on* function records its call (a text of its name
// and values, the calling thread and a global sequence number). A function
// can be made to block until released, and onSlowSink answers a set value.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

struct STranscoderStatistics;

struct SHostCall {
    std::string m_text;
    std::thread::id m_thread;
    uint64_t m_sequence;
};

void FakeHostReset();
std::vector<SHostCall> FakeHostCalls();
// Waits (up to a generous limit) until count calls were recorded.
bool FakeHostWaitCalls(size_t count);
// The named function blocks (after recording its call) until released.
void FakeHostBlock(const std::string& function);
bool FakeHostWaitBlocked(const std::string& function);
void FakeHostRelease();
void FakeHostSetSlowSinkAnswer(int answer);
// Frees each statistics list handed to onTranscoderStatistics (null: kept).
void FakeHostSetStatisticsRelease(int (*release)(STranscoderStatistics*));
// Called (on the callback thread, after the call was recorded) with the
// name and descriptor of each onSourceStreamCreate and onPlay; an empty
// function (the default) gives no consent.
void FakeHostSetConsent(std::function<void(const std::string& callback, int64_t fd)> consent);
