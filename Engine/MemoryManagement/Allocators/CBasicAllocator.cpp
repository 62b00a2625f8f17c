#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"

#include <cstddef>
#include <cstring>

#include "Engine/Linux/Pal/Pal.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"

namespace {
const uint32_t kMagic1 = 0x66219461u;
const uint32_t kMagic2 = 0x64925832u;
const size_t kHeaderSize = kBasicAllocatorPrefixSize;

bool Alive(const SBasicAllocatorChunk* c) { return c != nullptr && c->m_magic1 == kMagic1 && c->m_magic2 == kMagic2; }
}  // namespace

// Added to the count while the lanes are folded, so that chunk releases
// counted there meanwhile cannot take it to 0 early.
const int32_t kFoldBias = 1 << 29;

CBasicAllocator::CBasicAllocator(IBasicAllocatorPrefixSource* prefixSource)
    : m_prefixSource(prefixSource), m_folded(0), m_laneWords() {}

// A lane word is changed with one atomic add. An add that finds the word
// folded changed a word that nobody reads any more, and counts on the
// allocator's own count instead.
void CBasicAllocator::AddChunkReference() {
    uint32_t* word = &m_laneWords[(CurrentThreadLane() + 1) * kLaneStride];
    if ((__atomic_fetch_add(word, 2u, __ATOMIC_RELAXED) & 1u) != 0) CAllocator::AddRef();
}

void CBasicAllocator::DropChunkReference() {
    uint32_t* word = &m_laneWords[(CurrentThreadLane() + 1) * kLaneStride];
    // Release order: the chunk's last use happens before the fold that may
    // destroy the allocator reads this word.
    if ((__atomic_fetch_sub(word, 2u, __ATOMIC_RELEASE) & 1u) != 0) CAllocator::Release();  // may destroy this allocator
}

int32_t CBasicAllocator::SeparateReferences() const {
    if (__atomic_load_n(&m_folded, __ATOMIC_ACQUIRE) != 0) return 0;
    uint32_t twice = 0;
    for (uint32_t i = 0; i < kMaxThreadLanes; ++i) twice += __atomic_load_n(&m_laneWords[(i + 1) * kLaneStride], __ATOMIC_RELAXED);
    return static_cast<int32_t>(twice) / 2;
}

// The owner's references are gone: fold the lane counts into the count. It
// happens once; a later 0 means the last chunk went.
bool CBasicAllocator::CountReachedZero() {
    if (__atomic_exchange_n(&m_folded, 1, __ATOMIC_ACQ_REL) != 0) return true;
    __atomic_add_fetch(&m_refCount, kFoldBias, __ATOMIC_ACQ_REL);
    uint32_t twice = 0;
    for (uint32_t i = 0; i < kMaxThreadLanes; ++i)
        twice += __atomic_fetch_or(&m_laneWords[(i + 1) * kLaneStride], 1u, __ATOMIC_ACQ_REL);
    int32_t sum = static_cast<int32_t>(twice) / 2;
    return __atomic_add_fetch(&m_refCount, sum - kFoldBias, __ATOMIC_ACQ_REL) == 0;
}

CBasicAllocator::~CBasicAllocator() {}

CBasicAllocator* CBasicAllocator::Create(IBasicAllocatorPrefixSource* prefixSource) {
    return TrackedConstruct<CBasicAllocator>(TAVO_HERE, prefixSource);
}

int CBasicAllocator::AllocChunk(uint32_t size, void** chunk, uint8_t** data) {
    *chunk = nullptr;
    *data = nullptr;
    // Sizes may come from the network: the total must not wrap.
    if (static_cast<uint64_t>(size) + kHeaderSize > static_cast<uint64_t>(SIZE_MAX) ||
        static_cast<uint64_t>(size) + kHeaderSize > 0xFFFFFFFFu)
        return 0;
    uint8_t* memory = static_cast<uint8_t*>(TrackedNewArrayNothrow(static_cast<size_t>(size) + kHeaderSize, TAVO_HERE));
    if (memory == nullptr) return 0;
    SBasicAllocatorChunk* c = reinterpret_cast<SBasicAllocatorChunk*>(memory);
    c->m_magic1 = kMagic1;
    c->m_magic2 = kMagic2;
    c->m_refCount = 1;
    c->m_external = 0;
    c->m_data = size != 0 ? memory + kHeaderSize : nullptr;
    c->m_freeCallback = nullptr;
    c->m_freeArgument = 0;
    AddChunkReference();
    *chunk = c;
    *data = c->m_data;
    return 1;
}

int CBasicAllocator::AllocBuffer(uint32_t size, CBuffer& buffer) {
    void* chunk;
    uint8_t* data;
    if (AllocChunk(size, &chunk, &data) == 0) {
        buffer = CBuffer();
        return 0;
    }
    buffer.InitChunk(data, size, chunk, this);
    return 1;
}

void CBasicAllocator::AddRefChunk(void* chunk) {
    SBasicAllocatorChunk* c = static_cast<SBasicAllocatorChunk*>(chunk);
    if (Alive(c)) PalAtomicIncrement(&c->m_refCount);
}

int CBasicAllocator::WrapExternal(void* data, BufferFreeFunction freeCallback, uintptr_t freeArgument, void** chunk) {
    *chunk = nullptr;
    if (data != nullptr && freeCallback == nullptr) return 0;
    if (m_prefixSource == nullptr) return 0;
    SBasicAllocatorChunk* c = static_cast<SBasicAllocatorChunk*>(m_prefixSource->AllocBasicAllocatorPrefix());
    if (c == nullptr) return 0;
    c->m_magic1 = kMagic1;
    c->m_magic2 = kMagic2;
    c->m_refCount = 1;
    c->m_external = 1;
    c->m_data = static_cast<uint8_t*>(data);
    c->m_freeCallback = freeCallback;
    c->m_freeArgument = freeArgument;
    AddChunkReference();
    *chunk = c;
    return 1;
}

int CBasicAllocator::AllocChunkFrom(void* data, uint32_t size, BufferFreeFunction freeCallback,
                                    uintptr_t freeArgument, CBuffer& buffer) {
    void* chunk;
    if (WrapExternal(data, freeCallback, freeArgument, &chunk) == 0) {
        buffer = CBuffer();
        return 0;
    }
    buffer.InitChunk(data, size, chunk, this);
    return 1;
}

void CBasicAllocator::ReleaseChunk(void* chunk) {
    SBasicAllocatorChunk* c = static_cast<SBasicAllocatorChunk*>(chunk);
    if (!Alive(c)) return;
    if (PalAtomicDecrement(&c->m_refCount) != 0) return;
    c->m_magic1 = 0;
    c->m_magic2 = 0;
    if (c->m_external != 0) {
        if (c->m_freeCallback != nullptr) c->m_freeCallback(c->m_data, c->m_freeArgument);
        m_prefixSource->FreeBasicAllocatorPrefix(c);
    } else {
        TrackedDeleteArray(c, TAVO_HERE);
    }
    DropChunkReference();  // may destroy this allocator
}
