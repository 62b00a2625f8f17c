/*
 * Keeps, for each event number, a singly linked list of handlers with a head and a tail pointer,
 * so appending a handler takes constant time. AddHandler links a handler at its event's tail.
 * HandleEvent walks one list from its head, and the destructor frees every handler still linked.
 * Handlers are chained through their own next pointer, so one handler can sit in only one list.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BaseMediaEvents.h"

#include "Library/ContainerLibs/MMF/MMFAssert.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"


namespace MMF {
namespace IsoBaseMediaObjects {

CBaseMediaEvents::CBaseMediaEvents()
{
    for (uint32_t i = 0; i < BASE_MEDIA_EVENT_COUNT; ++i)
    {
        m_heads[i] = nullptr;
        m_tails[i] = nullptr;
    }
}

CBaseMediaEvents::~CBaseMediaEvents()
{
    for (uint32_t i = 0; i < BASE_MEDIA_EVENT_COUNT; ++i)
    {
        CBaseMediaEventHandler* p = m_heads[i];
        while (p != nullptr)
        {
            // The next pointer is read before the handler is deleted, because it cannot be read
            // from a freed handler.
            CBaseMediaEventHandler* next = p->GetNext();
            MMF_DELETE(p);
            p = next;
        }
    }
}

bool CBaseMediaEvents::AddHandler(uint32_t event, CBaseMediaEventHandler* handler)
{
    if (event >= BASE_MEDIA_EVENT_COUNT || handler == nullptr)
    {
        return false;
    }
    if (m_tails[event] != nullptr)
    {
        m_tails[event]->SetNext(handler);
    }
    else
    {
        m_heads[event] = handler;
    }
    m_tails[event] = handler;
    return true;
}

bool CBaseMediaEvents::HandleEvent(uint32_t event, void* data, bool mustBeHandled)
{
    if (event >= BASE_MEDIA_EVENT_COUNT)
    {
        return false;
    }
    CBaseMediaEventHandler* p = m_heads[event];
    MMF_ASSERT(!((p == __null) && (mustBeHandled == true)));
    bool result = true;
    for (; p != nullptr; p = p->GetNext())
    {
        // Handle is called before the AND with the earlier result, so every handler runs even
        // after one has answered false. Example: answers true, false, true give false, and all
        // three handlers run.
        result = p->Handle(data) && result;
    }
    return result;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF
