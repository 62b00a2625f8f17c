#pragma once

// A per-box handler that walks a file into a box tree the way the reader
// does: every box becomes a node under its parent, and the walk descends
// into the container boxes of the movie and of movie fragments.

#include <cstring>

#include "Library/ContainerLibs/MMF/IO/CFileIO.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxBasics.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxTree.h"

namespace MMFTest
{
class CBoxTreeWalker : public MMF::IsoBaseMediaObjects::CBaseMediaBoxBasicReader
{
public:
    CBoxTreeWalker(MMF::IO::CFileIO& io, MMF::IsoBaseMediaObjects::CBoxTree& tree, MMF::CErrorReporting* errors)
        : CBaseMediaBoxBasicReader(errors), m_io(io), m_tree(tree)
    {
    }

    static bool IsContainer(const char* type)
    {
        static const char* const kContainers[] = {"moov", "trak", "mdia", "minf", "dinf",
                                                  "stbl", "edts", "mvex", "moof", "traf"};
        for (const char* container : kContainers)
        {
            if (std::memcmp(type, container, 4) == 0) return true;
        }
        return false;
    }

    // The whole file from its start, under a root element of type 0.
    bool Walk()
    {
        uint64_t size = 0;
        if (!m_io.GetSize(size) || !m_io.SetPosition(0)) return false;
        MMF::IsoBaseMediaObjects::SBoxPathElement root{};
        root.payloadSize = size;
        MMF::IsoBaseMediaObjects::SBoxTreeNode* node = m_tree.AddBox(nullptr, root);
        return node != nullptr && ReadBoxes(m_io, node, 0, size, 1);
    }

    bool HandleBox(void* context, const MMF::IsoBaseMediaObjects::SBoxPathElement& box, uint32_t depth) override
    {
        auto* node = m_tree.AddBox(static_cast<MMF::IsoBaseMediaObjects::SBoxTreeNode*>(context), box);
        if (node == nullptr) return false;
        if (IsContainer(box.type) && !ReadBoxes(m_io, node, box.payloadPosition, box.payloadSize, depth + 1))
        {
            return false;
        }
        return m_io.SetPosition(box.payloadPosition + box.payloadSize);
    }

private:
    MMF::IO::CFileIO& m_io;
    MMF::IsoBaseMediaObjects::CBoxTree& m_tree;
};
} // namespace MMFTest
