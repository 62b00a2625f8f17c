/*
 * Routes every tracked allocation and free through one pair of helpers: they use the allocation
 * tracker when CAllocationsInfo::Global() returns one, and the heap's array new and delete
 * otherwise. The public TrackedNew forms differ only in the nothrow flag and in whether info
 * records are passed on. The array and non-array forms behave alike. A test hook set with
 * TrackedSetFailHook is asked before any memory is taken. The Init helpers fill
 * SAllocationInfoValue records that go to the tracker with the allocation.
 */
#include "Engine/MemoryManagement/TrackedAllocation.h"

#include <atomic>
#include <new>

#include "Engine/MemoryManagement/CAllocationsInfo.h"

// Only the pointer is stored, so path must outlive the location; TAVO_HERE passes a pointer into
// the __FILE__ literal.
void SourceLocationInit(SourceLocation& location, const char* path, uint32_t line) {
    location.m_path = path;
    location.m_line = line;
}

void SourceLocationCopy(SourceLocation& to, const SourceLocation& from) { to = from; }

namespace {

void SetInfoValue(SAllocationInfoValue& info, const char* name, uint32_t kind, uint64_t value) {
    info.m_name = name;
    info.m_kind = kind;
    info.m_value = value;
}

}  // namespace

// Sign-extends through int64_t, so -1 is stored as a 64-bit value with all bits set, as for the
// other signed kinds.
void SAllocationInfoValue::InitInt32(const char* name, int32_t value) {
    SetInfoValue(*this, name, kAllocInfoInt32, static_cast<uint64_t>(static_cast<int64_t>(value)));
}
void SAllocationInfoValue::InitUInt32(const char* name, uint32_t value) {
    SetInfoValue(*this, name, kAllocInfoUInt32, value);
}
void SAllocationInfoValue::InitInt64(const char* name, int64_t value) {
    SetInfoValue(*this, name, kAllocInfoInt64, static_cast<uint64_t>(value));
}
void SAllocationInfoValue::InitUInt64(const char* name, uint64_t value) {
    SetInfoValue(*this, name, kAllocInfoUInt64, value);
}
void SAllocationInfoValue::InitIntPtr(const char* name, intptr_t value) {
    SetInfoValue(*this, name, kAllocInfoIntPtr, static_cast<uint64_t>(static_cast<int64_t>(value)));
}
// Stores only the text pointer; copy merely chooses the kind recorded, and any copying is up to
// the tracker.
void SAllocationInfoValue::InitString(const char* name, const char* text, bool copy) {
    SetInfoValue(*this, name, copy ? kAllocInfoString : kAllocInfoConstString,
                 static_cast<uint64_t>(reinterpret_cast<uintptr_t>(text)));
}

bool IsAllocationTrackingOn() { return CAllocationsInfo::Global() != nullptr; }

namespace {

std::atomic<TrackedFailHook> g_failHook{nullptr};

void* Allocate(size_t size, const SourceLocation& location, bool nothrow, uint32_t count,
               const SAllocationInfoValue* info) {
    // Zero size returns null before the hook or tracker is consulted, even in the throwing forms.
    if (size == 0) return nullptr;
    const TrackedFailHook fail = g_failHook.load(std::memory_order_relaxed);
    // The hook is loaded once per call; a true answer fails the request as exhaustion would,
    // without touching the tracker or the heap.
    if (fail != nullptr && fail(size, location)) {
        if (nothrow) return nullptr;
        throw std::bad_alloc();
    }
    // Without a tracker, memory comes from array new, which is why Release frees with delete[] in
    // that case.
    CAllocationsInfo* tracker = CAllocationsInfo::Global();
    if (tracker != nullptr) return tracker->Alloc(size, location, nothrow, count, info);
    if (nothrow) return new (std::nothrow) uint8_t[size];
    return new uint8_t[size];
}

void Release(void* pointer, const SourceLocation& location) noexcept {
    if (pointer == nullptr) return;
    CAllocationsInfo* tracker = CAllocationsInfo::Global();
    if (tracker != nullptr)
        tracker->Free(pointer, location);
    else
        delete[] static_cast<uint8_t*>(pointer);
}

}  // namespace

void* TrackedNew(size_t size, const SourceLocation& location) { return Allocate(size, location, false, 0, nullptr); }
void* TrackedNewNothrow(size_t size, const SourceLocation& location) {
    return Allocate(size, location, true, 0, nullptr);
}
void* TrackedNewArray(size_t size, const SourceLocation& location) {
    return Allocate(size, location, false, 0, nullptr);
}
void* TrackedNewArrayNothrow(size_t size, const SourceLocation& location) {
    return Allocate(size, location, true, 0, nullptr);
}

// Any hasInfo other than 1 drops both count and info, so the tracker sees a plain allocation.
void* TrackedNewInfo(size_t size, const SourceLocation& location, int hasInfo, uint32_t count,
                     const SAllocationInfoValue* info) {
    return Allocate(size, location, false, hasInfo == 1 ? count : 0, hasInfo == 1 ? info : nullptr);
}
// This form passes nothrow, so exhaustion or a hook refusal returns null instead of throwing.
void* TrackedNewWithInfo(size_t size, const SourceLocation& location, int hasInfo, uint32_t count,
                         const SAllocationInfoValue* info) {
    return Allocate(size, location, true, hasInfo == 1 ? count : 0, hasInfo == 1 ? info : nullptr);
}
void* TrackedNewArrayInfo(size_t size, const SourceLocation& location, int hasInfo, uint32_t count,
                          const SAllocationInfoValue* info) {
    return Allocate(size, location, false, hasInfo == 1 ? count : 0, hasInfo == 1 ? info : nullptr);
}
void* TrackedNewArrayNothrowInfo(size_t size, const SourceLocation& location, int hasInfo, uint32_t count,
                                 const SAllocationInfoValue* info) {
    return Allocate(size, location, true, hasInfo == 1 ? count : 0, hasInfo == 1 ? info : nullptr);
}

void TrackedSetFailHook(TrackedFailHook hook) { g_failHook.store(hook, std::memory_order_relaxed); }

void TrackedDelete(void* pointer, const SourceLocation& location) noexcept { Release(pointer, location); }
void TrackedDeleteArray(void* pointer, const SourceLocation& location) noexcept { Release(pointer, location); }

int TrackedUpdateInfo(void* pointer, uint32_t index, uint32_t kind, const char* name, uint64_t value,
                      const SourceLocation& location) {
    CAllocationsInfo* tracker = CAllocationsInfo::Global();
    // Returns 1 both without a tracker and for a null pointer; otherwise the tracker's result is
    // passed through unchanged.
    if (tracker == nullptr || pointer == nullptr) return 1;
    return tracker->UpdateInfo(pointer, index, kind, name, value, location);
}
