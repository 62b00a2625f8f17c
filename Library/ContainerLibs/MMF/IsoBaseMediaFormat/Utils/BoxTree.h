#pragma once

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxTypes.h"

namespace MMF {
namespace IsoBaseMediaObjects {

struct SBoxTreeNode
{
    SBoxTreeNode* next;        // next sibling
    SBoxTreeNode* parent;
    SBoxTreeNode* firstChild;
    SBoxTreeNode* lastChild;
    char alias[4];             // the box type unless an alias was given
    SBoxPathElement element;
};

// The boxes of a file as the reader walked them, searched by box paths.
// Path modes: 0, the path starts at the root; 1, the path is a suffix of the
// node's ancestry. Other modes match nothing.
class CBoxTree
{
public:
    enum EMatchMode : uint32_t
    {
        MATCH_FROM_ROOT = 0,
        MATCH_SUFFIX = 1,
    };

    CBoxTree();

protected:
    virtual void FreeChildren(SBoxTreeNode* node);
    // First node at or below `node` (node first, then its children, in
    // document order) that the path matches in the given mode.
    virtual SBoxTreeNode* FindInSubtree(SBoxTreeNode* node, const SBaseMediaBoxPath& path, uint32_t mode);

public:
    virtual bool MatchPath(const SBaseMediaBoxPath& path, const SBoxTreeNode* node, uint32_t mode) const;
    virtual ~CBoxTree();
    virtual void Clear();
    virtual const SBoxPathElement* FindBox(const SBaseMediaBoxPath& path, uint32_t mode);
    virtual bool FindBoxNode(const SBaseMediaBoxPath& path, uint32_t mode, SBoxTreeNode** nodeOut,
                             const SBoxPathElement** elementOut);
    // Links a copy of `element` as the last child of `parent`, or as the root
    // when parent is null (null when a root exists already or no memory).
    virtual SBoxTreeNode* AddBox(SBoxTreeNode* parent, const SBoxPathElement& element);
    virtual SBoxTreeNode* AddBoxWithAlias(SBoxTreeNode* parent, const char* alias, const SBoxPathElement& element);

protected:
    virtual SBoxTreeNode* AllocateNode();
    virtual void FreeNode(SBoxTreeNode* node);

public:
    SBoxTreeNode* GetRoot() const { return m_root; }

    CBoxTree(const CBoxTree&) = delete;
    CBoxTree& operator=(const CBoxTree&) = delete;

private:
    SBoxTreeNode* m_root;
};

} // namespace IsoBaseMediaObjects
} // namespace MMF
