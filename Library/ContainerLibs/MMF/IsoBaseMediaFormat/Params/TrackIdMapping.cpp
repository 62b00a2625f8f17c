/*
 * Keeps stream-index and track-id pairs in a singly linked list that grows at the tail; each
 * lookup scans from the head and answers all bits set when no pair matches.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Params/TrackIdMapping.h"

#include "Library/ContainerLibs/MMF/MMFAlloc.h"

namespace MMF {
namespace IsoBaseMediaObjects {

CBaseMediaCustomMapping::~CBaseMediaCustomMapping()
{
    // Frees every node in turn, saving the next pointer before each node is released.
    while (m_head != nullptr)
    {
        SPair* next = m_head->next;
        MMF_FREE(m_head);
        m_head = next;
    }
}

uint32_t CBaseMediaCustomMapping::StreamIndexToTrackId(uint32_t streamIndex)
{
    // A linear scan; when stream indexes repeat, the earliest added pair wins.
    for (const SPair* p = m_head; p != nullptr; p = p->next)
    {
        if (p->streamIndex == streamIndex)
        {
            return p->trackId;
        }
    }
    return 0xFFFFFFFF;
}

uint32_t CBaseMediaCustomMapping::TrackIdToStreamIndex(uint32_t trackId)
{
    for (const SPair* p = m_head; p != nullptr; p = p->next)
    {
        if (p->trackId == trackId)
        {
            return p->streamIndex;
        }
    }
    return 0xFFFFFFFF;
}

bool CBaseMediaCustomMapping::AddPair(uint32_t streamIndex, uint32_t trackId)
{
    SPair* pair = static_cast<SPair*>(MMF_ALLOC(sizeof(SPair), MMF::MMF_TAG_WRITER_OBJECT));
    if (pair == nullptr)
    {
        return false;
    }
    pair->next = nullptr;
    pair->streamIndex = streamIndex;
    pair->trackId = trackId;
    // An empty list has a null tail, so the first pair also becomes the head.
    if (m_tail != nullptr)
    {
        m_tail->next = pair;
    }
    else
    {
        m_head = pair;
    }
    m_tail = pair;
    return true;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF
