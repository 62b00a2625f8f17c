#pragma once
// The server's chunk record storage as container tests see it, installed
// while the object lives: counts the records out and can be told to refuse.
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"

class TestChunkStorage : public IMediaChunkAllocator
{
public:
    TestChunkStorage() { m_previous = SetMediaChunkAllocator(this); }
    ~TestChunkStorage() { SetMediaChunkAllocator(m_previous); }
    SMediaChunk* AllocMediaChunk() override
    {
        if (refuse)
            return nullptr;
        ++out;
        return new SMediaChunk();
    }
    void FreeMediaChunk(SMediaChunk* chunk) override
    {
        --out;
        delete chunk;
    }
    int out = 0;
    bool refuse = false;

private:
    IMediaChunkAllocator* m_previous;
};
