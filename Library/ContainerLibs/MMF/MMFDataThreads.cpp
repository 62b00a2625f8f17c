/*
 * Reads and writes the fields of a block's user data: the next-block id in its first four bytes
 * and the segment description right after. Each goes through memcpy, so the block data needs no
 * alignment.
 */
#include "Library/ContainerLibs/MMF/MMFDataThreads.h"

#include <cstring>

namespace MMF
{
uint32_t MMFGetNextBlockId(const void* blockData)
{
    uint32_t id = 0;
    std::memcpy(&id, blockData, sizeof(id));
    return id;
}

void MMFSetNextBlockId(void* blockData, uint32_t nextId)
{
    std::memcpy(blockData, &nextId, sizeof(nextId));
}

SMMFSegmentDescription MMFGetSegmentDescription(const void* blockData)
{
    SMMFSegmentDescription description;
    std::memcpy(&description, static_cast<const uint8_t*>(blockData) + kMMFBlockNextIdSize, sizeof(description));
    return description;
}

void MMFSetSegmentDescription(void* blockData, const SMMFSegmentDescription& description)
{
    std::memcpy(static_cast<uint8_t*>(blockData) + kMMFBlockNextIdSize, &description, sizeof(description));
}
} // namespace MMF
