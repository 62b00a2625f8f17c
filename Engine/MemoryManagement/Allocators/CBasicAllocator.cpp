#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "Engine/Linux/Pal/Pal.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"

namespace {
const uint32_t kMagic1 = 0x66219461u;
const uint32_t kMagic2 = 0x64925832u;
const size_t kHeaderSize = kBasicAllocatorPrefixSize;

bool Alive(const SBasicAllocatorChunk* c) { return c != nullptr && c->m_magic1 == kMagic1 && c->m_magic2 == kMagic2; }
}  // namespace

// How the slot words and the fold work together.
//
// While the owner holds the allocator, a chunk reference is counted in the
// word of the slot of the thread that takes or drops it. Only that thread
// writes the word, besides the fold, which takes every word once. The fold
// runs when the allocator's own count first reaches 0 (the owner let go):
// it adds kFoldBias to the count, sets m_folded, takes each word with an
// exchange against an odd value, adds the words' sum less the bias to the
// count, and from then on every chunk reference is counted there.
//
// Threads without a slot share one more word, changed as atomic words are.
//
// Atomic words (no process-wide barrier): a thread changes its word with
// one atomic add. An add that finds the word odd came after the fold took
// it, so it changed a word nobody reads any more and counts on the
// allocator's count instead.
//
// Plain words: a thread loads its word (before), and when it is even stores
// after = before +- 2, keeps the compiler from moving the next load above
// the store, and loads m_folded. The fold sets m_folded and runs a
// process-wide barrier before it takes the words. Like the two sides of
// Dekker's algorithm, at least one of them sees the other: when the thread
// reads m_folded as 0, the fold's exchange comes after the store and counts
// the change. When it reads 1, the fold may have taken the word
//   (a) between the thread's load and store, reading before: the store
//       then put an even word back over the fold's odd one;
//   (b) between the store and now, reading after;
//   (c) not yet.
// The thread then exchanges its word for before + 1 (odd: a word taken,
// still holding before) and looks at what it replaced: the fold's odd value
// in (b), where the fold counted the change; after in (a) and (c), where
// the fold counts before (read in (a), or read from the thread's odd word
// in (c): the fold counts an odd word less one) and the thread counts the
// change on the allocator's count. Only the thread and the fold write the
// word and each of them takes it once, so there is no other case. A thread
// that loads an odd word knows that the fold or its own exchange took
// everything before, and counts on the allocator's count without touching
// the word: an even word stored over an odd one is only ever case (a).
//
// The bias is on the count before m_folded is set, and the thread reads
// m_folded again with acquire order before it counts there, so releases
// counted there while the fold runs cannot take the count to 0 early.
//
// ThreadSanitizer does not see the process-wide barrier, so there the thread
// reads m_folded with an atomic read-modify-write instead: it orders the
// same way in its model, and it keeps the thread's last touch of the
// allocator before the fold that may destroy it.
const int32_t kFoldBias = 1 << 29;

namespace {
int32_t g_forceAtomicWords;
}  // namespace

void CBasicAllocator::ForceAtomicWords(bool on) { __atomic_store_n(&g_forceAtomicWords, on ? 1 : 0, __ATOMIC_RELAXED); }

CBasicAllocator::CBasicAllocator(IBasicAllocatorPrefixSource* prefixSource)
    : m_prefixSource(prefixSource),
      m_folded(0),
      m_plainWords(ProcessBarrierAvailable() && __atomic_load_n(&g_forceAtomicWords, __ATOMIC_RELAXED) == 0),
      m_slotWords() {}

#if defined(__SANITIZE_THREAD__)
#define TAVO_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAVO_THREAD_SANITIZER 1
#endif
#endif

inline bool CBasicAllocator::FoldStarted() {
#ifdef TAVO_THREAD_SANITIZER
    return __atomic_fetch_or(&m_folded, 0, __ATOMIC_ACQ_REL) != 0;
#else
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    return __atomic_load_n(&m_folded, __ATOMIC_RELAXED) != 0;
#endif
}

__attribute__((noinline)) bool CBasicAllocator::FoldCountedChange(uint32_t* word, uint32_t before, uint32_t after) {
    __atomic_load_n(&m_folded, __ATOMIC_ACQUIRE);  // the bias is on the count
    return __atomic_exchange_n(word, before | 1u, __ATOMIC_ACQ_REL) != after;
}

inline void CBasicAllocator::AddChunkReference() {
    uint32_t slot = CurrentThreadSlot();
    uint32_t* word = SlotWord(slot);
    if (m_plainWords && slot < kMaxThreadSlots) {
        uint32_t before = __atomic_load_n(word, __ATOMIC_RELAXED);
        if ((before & 1u) == 0) {
            __atomic_store_n(word, before + 2u, __ATOMIC_RELAXED);
            if (!FoldStarted() || FoldCountedChange(word, before, before + 2u)) return;
        }
    } else if ((__atomic_fetch_add(word, 2u, __ATOMIC_RELAXED) & 1u) == 0) {
        return;
    }
    CAllocator::AddRef();
}

// Release order on the word: the chunk's last use happens before the fold
// that may destroy the allocator reads it.
inline void CBasicAllocator::DropChunkReference() {
    uint32_t slot = CurrentThreadSlot();
    uint32_t* word = SlotWord(slot);
    if (m_plainWords && slot < kMaxThreadSlots) {
        uint32_t before = __atomic_load_n(word, __ATOMIC_RELAXED);
        if ((before & 1u) == 0) {
            __atomic_store_n(word, before - 2u, __ATOMIC_RELEASE);
            if (!FoldStarted() || FoldCountedChange(word, before, before - 2u)) return;
        }
    } else if ((__atomic_fetch_sub(word, 2u, __ATOMIC_ACQ_REL) & 1u) == 0) {
        return;
    }
    CAllocator::Release();  // may destroy this allocator
}

int32_t CBasicAllocator::SeparateReferences() const {
    if (__atomic_load_n(&m_folded, __ATOMIC_ACQUIRE) != 0) return 0;
    uint32_t twice = 0;
    for (uint32_t i = 0; i <= kMaxThreadSlots; ++i)
        twice += __atomic_load_n(&m_slotWords[(i + 1) * kSlotStride], __ATOMIC_RELAXED) & ~1u;
    return static_cast<int32_t>(twice) / 2;
}

// The owner's references are gone: fold the slot counts into the count. It
// happens once (nothing can take the count from 0 back up before the bias
// is on it); a later 0 means the last chunk went.
bool CBasicAllocator::CountReachedZero() {
    if (__atomic_load_n(&m_folded, __ATOMIC_ACQUIRE) != 0) return true;
    __atomic_add_fetch(&m_refCount, kFoldBias, __ATOMIC_ACQ_REL);
    __atomic_exchange_n(&m_folded, 1, __ATOMIC_ACQ_REL);
    if (m_plainWords) ProcessBarrier();
    uint32_t twice = 0;
    for (uint32_t i = 0; i <= kMaxThreadSlots; ++i) twice += __atomic_exchange_n(SlotWord(i), 1u, __ATOMIC_ACQ_REL) & ~1u;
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
    // Untracked chunks come straight from the C heap (as the untracked
    // array forms do, without their layers of calls); they go back to it
    // the same way, decided as the tracked functions decide.
    size_t total = static_cast<size_t>(size) + kHeaderSize;
    uint8_t* memory = static_cast<uint8_t*>(IsAllocationTrackingOn() ? TrackedNewArrayNothrow(total, TAVO_HERE)
                                                                     : malloc(total));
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

int CBasicAllocator::AttachToChunk(void* chunk, BufferFreeFunction release, uintptr_t argument) {
    SBasicAllocatorChunk* c = static_cast<SBasicAllocatorChunk*>(chunk);
    if (release == nullptr || !Alive(c) || c->m_external != 0 || c->m_freeCallback != nullptr) return 0;
    c->m_freeCallback = release;
    c->m_freeArgument = argument;
    return 1;
}

uintptr_t CBasicAllocator::ChunkAttachment(void* chunk, BufferFreeFunction release) const {
    const SBasicAllocatorChunk* c = static_cast<const SBasicAllocatorChunk*>(chunk);
    if (!Alive(c) || c->m_external != 0 || c->m_freeCallback != release)
        return 0;
    return c->m_freeArgument;
}

void CBasicAllocator::ReleaseChunk(void* chunk) {
    SBasicAllocatorChunk* c = static_cast<SBasicAllocatorChunk*>(chunk);
    if (!Alive(c)) return;
    // A count of 1 is the caller's own reference: nobody else can add one
    // without holding one, so the chunk goes without an atomic decrement.
    // Acquire order: the other holders' last uses, before their decrements,
    // happen before the chunk is freed.
    if (__atomic_load_n(&c->m_refCount, __ATOMIC_ACQUIRE) == 1)
        __atomic_store_n(&c->m_refCount, 0, __ATOMIC_RELAXED);
    else if (PalAtomicDecrement(&c->m_refCount) != 0)
        return;
    c->m_magic1 = 0;
    c->m_magic2 = 0;
    if (c->m_external != 0) {
        if (c->m_freeCallback != nullptr) c->m_freeCallback(c->m_data, c->m_freeArgument);
        m_prefixSource->FreeBasicAllocatorPrefix(c);
    } else {
        if (c->m_freeCallback != nullptr) c->m_freeCallback(nullptr, c->m_freeArgument);
        if (IsAllocationTrackingOn())
            TrackedDeleteArray(c, TAVO_HERE);
        else
            free(c);
    }
    DropChunkReference();  // may destroy this allocator
}
