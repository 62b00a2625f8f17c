// The C interface of memory pools over the pool classes.
#include "Engine/Linux/Pal/common/allocator/first_fit/PalAllocator.h"

#include "Engine/Linux/Pal/common/allocator/first_fit/FirstFit.h"

namespace {

// Where a pool's block taken from its parent is recorded as allocated.
constexpr const char* kBlockFile = "PalAllocator.c";
// Together with kBlockFile this is the location the parent pool records for a child pool's block,
// so that block shows under it in the parent's printouts.
constexpr size_t kBlockLine = 70;

// Ends the process on a null pool, naming the calling C function; returns the pool so each entry
// point can call through it in one expression.
ICommonPool* CheckPool(ICommonPool* pool, const char* op) {
    if (pool == nullptr) {
        PalFatal("%s: NULL passed instead of pool.", op);
    }
    return pool;
}

// Only byte pools exist; any other kind is fatal. The factory is one static instance shared by all
// byte pools.
IPoolFactory* FactoryFor(uint32_t kind) {
    if (kind != PAL_MEM_POOL_BYTE) {
        PalFatal("Unknown pool type");
    }
    return &CBytePoolFactory::s_instance;
}

}  // namespace

extern "C" ICommonPool* PalMemCreatePool(ICommonPool* parent, size_t size, uint32_t kind,
                                         const SPalMemAllocInfo* allocInfo, uint32_t flags) {
    CheckPool(parent, __func__);
    // Checked only when allocInfo is given: an alignment of 16 passes, 12 is fatal.
    if (allocInfo != nullptr && allocInfo->alignment % PAL_MEM_ALIGNMENT != 0) {
        PalFatal("Trying to create not aligned pool. Alignment should be multiple of %u",
                 PAL_MEM_ALIGNMENT);
    }
    // The kind is resolved before the parent's memory is taken, so an unknown kind never leaves a
    // block allocated in the parent.
    IPoolFactory* factory = FactoryFor(kind);
    void* block = parent->Alloc(size, allocInfo, kBlockFile, kBlockLine);
    if (block == nullptr) {
        return nullptr;
    }
    ICommonPool* pool = factory->Create(block, size, flags);
    // The parent is remembered so PalMemDestroyPool can return the block to it.
    pool->m_parent = parent;
    return pool;
}

extern "C" ICommonPool* PalMemCreatePoolAt(void* memory, size_t size, uint32_t kind,
                                           uint32_t flags) {
    // Unlike PalMemCreatePool, no parent is attached here.
    return FactoryFor(kind)->Create(memory, size, flags);
}

extern "C" void PalMemDestroyPool(ICommonPool* pool) {
    CheckPool(pool, __func__);
    // The parent is read before the destructor runs, since the record is gone afterward; the pool
    // record lies at the start of its block, so the pool pointer is the block the parent handed
    // out.
    ICommonPool* parent = pool->m_parent;
    pool->~ICommonPool();
    if (parent != nullptr) {
        parent->Free(pool);
    }
}

// These entry points only check the pool and forward to its virtual methods.
extern "C" void* PalMemAllocImpl(ICommonPool* pool, size_t size, const SPalMemAllocInfo* allocInfo,
                                 const char* file, size_t line) {
    return CheckPool(pool, __func__)->Alloc(size, allocInfo, file, line);
}

extern "C" void* PalMemCallocImpl(ICommonPool* pool, size_t count, size_t size,
                                  const SPalMemAllocInfo* allocInfo, const char* file,
                                  size_t line) {
    return CheckPool(pool, __func__)->Calloc(count, size, allocInfo, file, line);
}

extern "C" void* PalMemReallocImpl(ICommonPool* pool, void* pointer, size_t size,
                                   const SPalMemAllocInfo* allocInfo, const char* file,
                                   size_t line) {
    return CheckPool(pool, __func__)->Realloc(pointer, size, allocInfo, file, line);
}

extern "C" void PalMemFree(ICommonPool* pool, void* pointer) {
    CheckPool(pool, __func__)->Free(pointer);
}

extern "C" void PalMemPrintPoolInfo(ICommonPool* pool) {
    CheckPool(pool, __func__)->PrintPoolInfo();
}

extern "C" void PalMemLeaksPrint(ICommonPool* pool) {
    CheckPool(pool, __func__)->PrintMemoryLeaksInfo();
}

extern "C" void PalMemResetLeakDetection(ICommonPool* pool) {
    CheckPool(pool, __func__)->ResetLeakDetection();
}

extern "C" size_t PalMemGetLeaksAmount(ICommonPool* pool) {
    return CheckPool(pool, __func__)->GetMemoryLeaksAmount();
}

extern "C" void PalMemPoolCheck(ICommonPool* pool) { CheckPool(pool, __func__)->PoolCheck(); }

extern "C" size_t PalMemCalculatePoolSize(uint32_t kind, uint32_t count,
                                          const SPalMemAllocCalculationEntry* entries) {
    return FactoryFor(kind)->CalculatePoolMemorySize(count, entries);
}

// The call takes no pool, so the callback is not kept per pool.
extern "C" void PalMemSetPrintLocationCallback(PalMemPrintLocationCb callback) {
    palmem::SetPrintLocation(callback);
}
