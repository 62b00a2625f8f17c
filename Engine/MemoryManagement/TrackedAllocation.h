#pragma once
// Tracked allocation: every allocation names the source file and line asking
// for it. With the allocation tracker (CAllocationsInfo) present the blocks
// carry a header and guard words and are checked when freed; without it every
// form uses the heap's array new and delete, so memory from any TrackedNew
// form may be given to either delete. The functions hand out raw bytes:
// callers construct objects in them and destroy them before TrackedDelete.

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

struct SourceLocation {
    const char* m_path;
    uint32_t m_line;
};

void SourceLocationInit(SourceLocation& location, const char* path, uint32_t line);
void SourceLocationCopy(SourceLocation& to, const SourceLocation& from);

// Path of a source file relative to the repository root (the part from the
// last "Engine/", "Library/" or "ModemService/" on), computed at compile time.
constexpr const char* TavoRelativeSourcePath(const char* path) {
    const char* result = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p != '/') continue;
        const char* q = p + 1;
        const char* roots[] = {"Engine/", "Library/", "ModemService/", "tests/", "bench/", "fuzz/", "programs/"};
        for (const char* root : roots) {
            const char* a = q;
            const char* b = root;
            while (*b != '\0' && *a == *b) {
                ++a;
                ++b;
            }
            if (*b == '\0') {
                result = q;
                break;
            }
        }
        if (result == q) break;
    }
    return result;
}

#define TAVO_HERE                                                                      \
    (SourceLocation{[]() {                                                             \
                        constexpr const char* tavoPath = TavoRelativeSourcePath(__FILE__); \
                        return tavoPath;                                               \
                    }(),                                                               \
                    static_cast<uint32_t>(__LINE__)})

// Additional information attached to a tracked allocation.
enum EAllocationInfoKind : uint32_t {
    kAllocInfoInt32 = 1,
    kAllocInfoUInt32 = 2,
    kAllocInfoInt64 = 3,
    kAllocInfoUInt64 = 4,
    kAllocInfoIntPtr = 5,
    kAllocInfoString = 6,       // the text is copied into the allocation
    kAllocInfoConstString = 7,  // only the pointer is stored
};

struct SAllocationInfoValue {
    const char* m_name;
    uint32_t m_kind;
    uint64_t m_value;  // numbers (signed kinds sign-extended) or the text pointer

    void InitInt32(const char* name, int32_t value);
    void InitUInt32(const char* name, uint32_t value);
    void InitInt64(const char* name, int64_t value);
    void InitUInt64(const char* name, uint64_t value);
    void InitIntPtr(const char* name, intptr_t value);
    void InitString(const char* name, const char* text, bool copy);
};

bool IsAllocationTrackingOn();

// size 0 gives null. The throwing forms throw std::bad_alloc on exhaustion,
// the Nothrow forms return null.
void* TrackedNew(size_t size, const SourceLocation& location);
void* TrackedNewNothrow(size_t size, const SourceLocation& location);
void* TrackedNewArray(size_t size, const SourceLocation& location);
void* TrackedNewArrayNothrow(size_t size, const SourceLocation& location);

// The same with additional info: hasInfo 1 means count records follow.
void* TrackedNewInfo(size_t size, const SourceLocation& location, int hasInfo, uint32_t count,
                     const SAllocationInfoValue* info);
void* TrackedNewWithInfo(size_t size, const SourceLocation& location, int hasInfo, uint32_t count,
                         const SAllocationInfoValue* info);
void* TrackedNewArrayInfo(size_t size, const SourceLocation& location, int hasInfo, uint32_t count,
                          const SAllocationInfoValue* info);
void* TrackedNewArrayNothrowInfo(size_t size, const SourceLocation& location, int hasInfo, uint32_t count,
                                 const SAllocationInfoValue* info);

// For tests: while a hook is set, an allocation it answers true for fails as
// on exhaustion (null from the Nothrow forms, std::bad_alloc from the
// others). Null removes it.
using TrackedFailHook = bool (*)(size_t size, const SourceLocation& location);
void TrackedSetFailHook(TrackedFailHook hook);

// Null does nothing. Never throws.
void TrackedDelete(void* pointer, const SourceLocation& location) noexcept;
void TrackedDeleteArray(void* pointer, const SourceLocation& location) noexcept;

// Replaces the value of info record index of a live allocation (standard
// mode). 1 without tracker, pointer or in minimal mode; kind 6 is refused (0).
int TrackedUpdateInfo(void* pointer, uint32_t index, uint32_t kind, const char* name, uint64_t value,
                      const SourceLocation& location);

// Helpers for objects: raw tracked memory plus placement construction, and
// destruction plus tracked delete.
template <class T, class... Args>
T* TrackedConstruct(const SourceLocation& location, Args&&... args) {
    void* memory = TrackedNewNothrow(sizeof(T), location);
    if (memory == nullptr) return nullptr;
    return new (memory) T(std::forward<Args>(args)...);
}

template <class T>
void TrackedDestroy(T* object, const SourceLocation& location) noexcept {
    if (object == nullptr) return;
    object->~T();
    TrackedDelete(object, location);
}
