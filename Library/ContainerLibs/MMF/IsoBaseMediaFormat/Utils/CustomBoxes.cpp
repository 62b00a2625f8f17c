/*
 * Keeps the library-wide list of custom box configurations in one growable array, each entry
 * holding its own deep copy of the caller's box path. Add copies the path first, grows the array
 * by ten slots when it is full, then copies the configuration into the new slot and swaps in the
 * owned path. Remove and the destructor give those path blocks back. Lookups by id are linear and
 * stop at the first match, so a duplicate id stays hidden behind the earlier entry until that one
 * is removed.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/CustomBoxes.h"

#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"

#include <cstring>

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {
// Second argument handed to MMF_ALLOC for every block this file asks for, path blocks and item
// arrays alike.
constexpr uint32_t kTagCustomBoxes = 21;
constexpr uint32_t kInitialCapacity = 10;
// Four code characters plus a terminating zero per path element.
constexpr uint32_t kCodeBytes = 5;
} // namespace

uint32_t CCustomBoxPath::Copy(const SBaseMediaBoxPath& from, CCustomBoxPath& to)
{
    // Cleared first so that a failed or empty copy leaves `to` with nothing to free; the flags are
    // copied in every case.
    to.path = nullptr;
    to.pathSize = 0;
    to.flags = from.flags;
    if (from.pathSize == 0)
    {
        return 0;
    }
    // Pointers come first and the text slots after them, in one block, so Free releases both with
    // one call. On a 64-bit build, three codes take 3 * (8 + 5) = 39 bytes: pointers in bytes 0 to
    // 23, text in 24 to 38.
    const uint32_t bytes = from.pathSize * (sizeof(const char*) + kCodeBytes);
    void* block = MMF_ALLOC(bytes, kTagCustomBoxes);
    if (block == nullptr)
    {
        return 1;
    }
    const char** codes = static_cast<const char**>(block);
    char* text = reinterpret_cast<char*>(codes + from.pathSize);
    for (uint32_t i = 0; i < from.pathSize; ++i)
    {
        char* code = text + i * kCodeBytes;
        // Zeroing the slot before copying at most four characters keeps the fifth byte zero, so
        // every code ends in a terminator even when the source code is four characters long;
        // strcmp in Equal relies on this.
        std::memset(code, 0, kCodeBytes);
        std::strncpy(code, from.path[i], 4);
        codes[i] = code;
    }
    to.path = codes;
    to.pathSize = from.pathSize;
    return 0;
}

void CCustomBoxPath::Free(CCustomBoxPath& path)
{
    // The pointer array starts the block Copy allocated, so freeing it releases the text too.
    MMF_FREE(const_cast<char**>(path.path));
    path.path = nullptr;
    path.pathSize = 0;
}

bool CCustomBoxPath::Equal(const SBaseMediaBoxPath& a, const SBaseMediaBoxPath& b)
{
    // Paths that differ only in flags are unequal; each code is compared as a zero-terminated
    // string.
    if (a.flags != b.flags || a.pathSize != b.pathSize)
    {
        return false;
    }
    for (uint32_t i = 0; i < a.pathSize; ++i)
    {
        if (std::strcmp(a.path[i], b.path[i]) != 0)
        {
            return false;
        }
    }
    return true;
}

CCustomBoxConfigurations::CCustomBoxConfigurations() : m_configurations{nullptr, 0, 0}, m_trackSelect(nullptr)
{
}

CCustomBoxConfigurations::~CCustomBoxConfigurations()
{
    for (uint32_t i = 0; i < m_configurations.count; ++i)
    {
        // Only the code pointer and count matter to Free; the flags are left zero.
        CCustomBoxPath path{m_configurations.items[i].boxPath.path, m_configurations.items[i].boxPath.pathSize, 0};
        CCustomBoxPath::Free(path);
    }
    MMF_FREE(m_configurations.items);
}

uint32_t CCustomBoxConfigurations::Add(const CCustomBoxConfiguration& configuration)
{
    CCustomBoxPath path{};
    // The path is copied before any growth, so a failed copy leaves the list untouched.
    if (CCustomBoxPath::Copy(configuration.boxPath, path) != 0)
    {
        return 1;
    }
    if (m_configurations.count == m_configurations.capacity)
    {
        // Capacity runs 10, 20, 30 and so on; existing items, being plain data, are moved byte for
        // byte.
        const uint32_t capacity = m_configurations.capacity == 0 ? kInitialCapacity : m_configurations.capacity + 10;
        auto* items = static_cast<CCustomBoxConfiguration*>(
            MMF_ALLOC(capacity * sizeof(CCustomBoxConfiguration), kTagCustomBoxes));
        if (items == nullptr)
        {
            // No slot holds the fresh path copy yet, so it is freed here rather than leaked.
            CCustomBoxPath::Free(path);
            return 1;
        }
        if (m_configurations.count != 0)
        {
            std::memcpy(items, m_configurations.items, m_configurations.count * sizeof(CCustomBoxConfiguration));
        }
        MMF_FREE(m_configurations.items);
        m_configurations.items = items;
        m_configurations.capacity = capacity;
    }
    CCustomBoxConfiguration& copy = m_configurations.items[m_configurations.count++];
    // The whole configuration is copied first, then its borrowed path is replaced by the owned
    // copy; buffer and callbacks stay shared with the caller.
    copy = configuration;
    copy.boxPath = path.AsPath();
    return 0;
}

CCustomBoxConfiguration* CCustomBoxConfigurations::Find(uint32_t id) const
{
    for (uint32_t i = 0; i < m_configurations.count; ++i)
    {
        if (m_configurations.items[i].configurationId == id)
        {
            return &m_configurations.items[i];
        }
    }
    return nullptr;
}

uint32_t CCustomBoxConfigurations::Remove(uint32_t id)
{
    CCustomBoxConfiguration* found = Find(id);
    if (found == nullptr)
    {
        return 32;
    }
    CCustomBoxPath path{found->boxPath.path, found->boxPath.pathSize, 0};
    CCustomBoxPath::Free(path);
    CCustomBoxConfiguration* end = m_configurations.items + m_configurations.count;
    // Later items slide down one place and keep their order; for the last item the byte count is
    // zero. Capacity is not reduced.
    std::memmove(found, found + 1, (end - found - 1) * sizeof(CCustomBoxConfiguration));
    --m_configurations.count;
    return 0;
}

bool CCustomBoxConfigurations::Contains(uint32_t id) const
{
    return Find(id) != nullptr;
}

uint32_t CCustomBoxConfigurations::SetBuffer(uint32_t id, const void* buffer, uint32_t size)
{
    CCustomBoxConfiguration* found = Find(id);
    if (found == nullptr)
    {
        return 32;
    }
    found->buffer = buffer;
    found->bufferSize = size;
    return 0;
}

uint32_t CCustomBoxConfigurations::SetUpdateCallback(uint32_t id, BoxUpdateCallback callback)
{
    CCustomBoxConfiguration* found = Find(id);
    if (found == nullptr)
    {
        return 32;
    }
    found->updateCallback = callback;
    return 0;
}

uint32_t CCustomBoxConfigurations::SetUserWords(uint32_t id, uintptr_t word1, uintptr_t word2)
{
    CCustomBoxConfiguration* found = Find(id);
    if (found == nullptr)
    {
        return 32;
    }
    found->userWord1 = word1;
    found->userWord2 = word2;
    return 0;
}

const CCustomBoxConfiguration& CCustomBoxConfigurations::operator[](uint32_t index) const
{
    // The index is a position in the array, not a configuration id; the order is that of Add,
    // closed up by Remove.
    MMF_ASSERT(index < m_configurations.GetCount());
    return m_configurations.items[index];
}

} // namespace IsoBaseMediaObjects
} // namespace MMF
