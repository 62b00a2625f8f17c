#pragma once
// A stand-in for the server as the stream layer sees it (IStreamServer): a
// chunk record storage that can be limited and counts what is out, and
// inert answers for the rest. No thread pool: nothing runs by itself, the
// test drives the objects.
#include <cstdlib>
#include <mutex>

#include "Engine/StreamIO/IStreamServer.h"

class CFakeStreamServer : public IStreamServer {
public:
    ~CFakeStreamServer() = default;

    // Records the storage still hands out (negative: no limit).
    void LimitChunks(int count)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_chunksLeft = count;
    }
    int ChunksOut()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_chunksOut;
    }

    SMediaChunk* AllocMediaChunk() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_chunksLeft == 0)
            return nullptr;
        if (m_chunksLeft > 0)
            m_chunksLeft--;
        m_chunksOut++;
        return static_cast<SMediaChunk*>(calloc(1, sizeof(SMediaChunk)));
    }
    void FreeMediaChunk(SMediaChunk* chunk) override
    {
        if (chunk == nullptr)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_chunksOut--;
        free(chunk);
    }
    void* AllocBasicAllocatorPrefix() override { return calloc(1, kBasicAllocatorPrefixSize); }
    void FreeBasicAllocatorPrefix(void* prefix) override { free(prefix); }

    CSettings* GetStreamSettings(const char*) override { return nullptr; }
    CThreadPool* GetThreadPool() const override { return nullptr; }
    CCallbackDispatcher* GetDispatcher() const override { return nullptr; }
    bool IsStopRequested() const override { return false; }
    int AddTimer(uint64_t, SServerTimerContext&, const SEventData*) override { return 0; }
    void CancelTimer(SServerTimerContext&) override {}
    const SSourceViewersRule* FindSourceViewersConfig(const char*, const char*) override { return nullptr; }
    int32_t GetMaxBufferingLengthMs(uint32_t, int32_t, uint32_t) override { return 5000; }
    int32_t GetMinBufferingMs(uint32_t, uint32_t) override { return -1; }
    void UnregisterStreamIO(SServerStreamInfo*) override {}
    void ChangeSocketCount(int, int) override {}
    int ScheduleDelayedRead(SServerFilePollFdData*, int32_t) override { return 0; }
    void ReleaseUdpPortPair(int32_t) override {}
    bool AddCustomSourceMapping(int64_t, CRunnable*) override { return false; }
    bool RemoveCustomSourceMapping(int64_t) override { return false; }
    bool AddPacketReader(CStreamPacketsReader*) override { return false; }
    void RemovePacketReader(int64_t) override {}
    uint32_t GetPacketsReaderStartWaitMs() const override { return 0; }

private:
    std::mutex m_mutex;
    int m_chunksLeft = -1;
    int m_chunksOut = 0;
};
