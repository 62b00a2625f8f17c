/*
 * Holds the parts shared by every allocator: the reference count that decides when an allocator
 * destroys itself, default chunk-attachment hooks that keep nothing, and class-level new and
 * delete that go to the array heap.
 */
#include "Engine/EngineBaseClasses/CAllocator.h"

#include <new>

#include "Engine/Linux/Pal/Pal.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"

CAllocator::~CAllocator() {}

int CAllocator::AttachToChunk(void* chunk, BufferFreeFunction release, uintptr_t argument) {
    (void)chunk;
    (void)release;
    (void)argument;
    return 0;
}

uintptr_t CAllocator::ChunkAttachment(void* chunk, BufferFreeFunction release) const {
    (void)chunk;
    (void)release;
    return 0;
}

int32_t CAllocator::AddRef() { return PalAtomicIncrement(&m_refCount); }

int32_t CAllocator::Release() {
    int32_t count = PalAtomicDecrement(&m_refCount);
    // Both the count reaching 0 and the subclass's consent are needed; when CountReachedZero
    // answers false the object stays, and a later Release that again reaches 0 asks once more.
    if (count == 0 && CountReachedZero()) {
        if (IsAllocationTrackingOn()) {
            // Under tracking the destructor runs explicitly and TrackedDelete then hands back the
            // memory, rather than going through delete.
            this->~CAllocator();
            TrackedDelete(this, TAVO_HERE);
        } else {
            delete this;
        }
    }
    return count;
}

void* CAllocator::operator new(size_t size) { return ::operator new[](size); }

void CAllocator::operator delete(void* pointer) noexcept { ::operator delete[](pointer); }
