#pragma once

// The handler through which a table answers one event number: it calls one
// member of the table. The event bus owns and frees it.

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BaseMediaEvents.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"

#include <cstddef>
#include <cstdint>

namespace MMF {
namespace IsoBaseMediaObjects {

template <class TTable>
class CTableEventHandler : public CBaseMediaEventHandler
{
public:
    typedef bool (TTable::*Member)(void*);

    CTableEventHandler(TTable& table, Member member) : m_table(table), m_member(member) {}
    bool Handle(void* data) override { return (m_table.*m_member)(data); }

private:
    TTable& m_table;
    Member m_member;
};

template <class TTable>
struct STableEvent
{
    uint32_t event;
    bool (TTable::*member)(void*);
};

// Registers one handler per (event, member) pair, in the order given;
// false at the first one that cannot be allocated or registered.
template <class TTable, size_t N>
bool RegisterTableHandlers(CBaseMediaEvents& events, TTable& table, const STableEvent<TTable> (&bindings)[N])
{
    for (size_t i = 0; i < N; ++i)
    {
        CTableEventHandler<TTable>* handler =
            MMF_NEW(CTableEventHandler<TTable>, MMF_TAG_WRITER_OBJECT, table, bindings[i].member);
        if (handler == nullptr)
        {
            return false;
        }
        if (!events.AddHandler(bindings[i].event, handler))
        {
            MMF_DELETE(handler);
            return false;
        }
    }
    return true;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF
