#pragma once

#include <cstdint>
#include <new>
#include <utility>

#include "Library/ContainerLibs/MMF/MMFErrors.h"

// Every allocation of the ISO media library passes through these wrappers,
// which record the caller's source path and line with the block. The type tag
// names the purpose of the block and is not recorded. A null result is the
// allocation failure.
void* MMFAlloc(uint32_t size, uint32_t typeTag, const char* file, uint32_t line);
// The same; a failure is reported as error 1 (detail 0) to errors.
void* MMFAllocReporting(uint32_t size, uint32_t typeTag, MMF::CErrorReporting* errors, const char* file,
                        uint32_t line);
void* MMFAllocObject(uint32_t size, uint32_t typeTag, const char* file, uint32_t line);
// Null is allowed. Answers 1.
int MMFFree(void* pointer, const char* file, uint32_t line);
// The release function of payload copies that the library owns.
void MMFReleaseOwnedData(void* data);
// Frees a pointer that the library handed out (the free function of its
// plain C interface).
void MMFApiFree(void* pointer, const char* file, uint32_t line);

// Test seam: when set, the hook is asked before every allocation of the
// library and a false answer makes that allocation fail as if no memory was
// left. Blocks handed out and not yet freed are counted.
typedef bool (*MMFAllocationHook)(void* argument);
void MMFSetAllocationHook(MMFAllocationHook hook, void* argument);
uint32_t MMFGetLiveBlockCount();

#define MMF_ALLOC(size, tag) MMFAlloc((size), (tag), __FILE__, __LINE__)
#define MMF_ALLOC_REPORTING(size, tag, errors) MMFAllocReporting((size), (tag), (errors), __FILE__, __LINE__)
#define MMF_FREE(pointer) MMFFree((pointer), __FILE__, __LINE__)

namespace MMF
{
// Type tags of the library's allocations.
enum EMMFAllocationTag : uint32_t
{
    MMF_TAG_PARAMS = 2,
    MMF_TAG_STREAMS = 3,
    MMF_TAG_FILE_NAME = 4,
    MMF_TAG_READER_OBJECT = 5,
    MMF_TAG_FILE_CACHE = 12,
    MMF_TAG_WRITER_OBJECT = 18,
    MMF_TAG_STREAM_SETTINGS = 23,
    MMF_TAG_API = 24,
};

// Allocator objects handed to the file objects and the writer and reader
// parts: allocation through the tracked allocation, answering 1 when memory
// was obtained and 0 when not.
class CAllocator
{
public:
    virtual int Alloc(uint32_t size, void** out, const char* file, uint32_t line) = 0;
    virtual int AllocObject(uint32_t size, void** out, const char* file, uint32_t line) = 0;
    virtual int Free(void* pointer, const char* file, uint32_t line) = 0;

protected:
    ~CAllocator() = default;
};

class CBasicAllocator : public CAllocator
{
public:
    CBasicAllocator(uint32_t typeTag, CErrorReporting* errors) : m_typeTag(typeTag), m_errors(errors) {}
    virtual ~CBasicAllocator() = default;

    int Alloc(uint32_t size, void** out, const char* file, uint32_t line) override;
    int AllocObject(uint32_t size, void** out, const char* file, uint32_t line) override;
    int Free(void* pointer, const char* file, uint32_t line) override;

    uint32_t GetTypeTag() const { return m_typeTag; }
    CErrorReporting* GetErrorReporting() const { return m_errors; }

private:
    uint32_t m_typeTag;
    CErrorReporting* m_errors;
    uint32_t m_reserved[2] = {0, 0};
};

// Library objects: memory from MMFAllocObject, constructed in place; null when
// the memory was not obtained. MMFDelete runs the destructor and frees.
template <class T, class... Args>
T* MMFNew(uint32_t typeTag, const char* file, uint32_t line, Args&&... args)
{
    void* memory = MMFAllocObject(sizeof(T), typeTag, file, line);
    if (memory == nullptr) return nullptr;
    return new (memory) T(std::forward<Args>(args)...);
}

template <class T>
void MMFDelete(T* object, const char* file, uint32_t line)
{
    if (object == nullptr) return;
    object->~T();
    MMFFree(object, file, line);
}
} // namespace MMF

#define MMF_NEW(T, tag, ...) MMF::MMFNew<T>((tag), __FILE__, __LINE__, ##__VA_ARGS__)
#define MMF_DELETE(object) MMF::MMFDelete((object), __FILE__, __LINE__)
