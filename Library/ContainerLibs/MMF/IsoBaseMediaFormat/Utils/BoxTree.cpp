/*
 * Builds a tree of box nodes linked to parent, first and last child and next sibling, under a
 * single root that never matches a path element. Paths are matched from their last element upward
 * through parents, and searches visit a subtree in document order without recursion. Nodes come
 * from MMF_ALLOC; FreeChildren releases a subtree bottom-up in a loop, and Clear removes
 * everything.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxTree.h"

#include "Library/ContainerLibs/MMF/MMFAlloc.h"

#include <cstring>

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {

constexpr uint32_t MMF_TAG_BOX_TREE_NODE = 9;

// A code compares with four bytes; a code shorter than four characters
// matches nothing.
bool CodeEquals(const char* code, const char* four)
{
    // "abcd" against "abcd" matches, while "abc" stops at its terminator and fails. A longer code
    // matches on its first four characters, and `four` needs no terminator.
    for (int i = 0; i < 4; ++i)
    {
        if (code[i] == '\0' || code[i] != four[i])
        {
            return false;
        }
    }
    return true;
}

// The next node in document order below `top`, or null when the walk of
// top's subtree is over.
SBoxTreeNode* NextInSubtree(SBoxTreeNode* node, const SBoxTreeNode* top)
{
    // Example: top T with children A (which has child A1) and B yields T, A, A1, B, then null.
    // Climbing stops at top, so top's own siblings are never visited.
    if (node->firstChild != nullptr)
    {
        return node->firstChild;
    }
    while (node != top)
    {
        if (node->next != nullptr)
        {
            return node->next;
        }
        node = node->parent;
    }
    return nullptr;
}

} // namespace

CBoxTree::CBoxTree() : m_root(nullptr)
{
}

CBoxTree::~CBoxTree()
{
    Clear();
}

void CBoxTree::FreeChildren(SBoxTreeNode* node)
{
    // Frees bottom-up without recursion: a wide or deep tree costs no stack.
    SBoxTreeNode* current = node->firstChild;
    // The loop descends to a leaf, frees it, then moves to its sibling or back to its parent,
    // which has lost that child by then. A parent whose children are all gone is a leaf on the
    // next turn, and the loop ends on returning to node.
    while (current != nullptr && current != node)
    {
        if (current->firstChild != nullptr)
        {
            current = current->firstChild;
            continue;
        }
        SBoxTreeNode* parent = current->parent;
        SBoxTreeNode* next = current->next;
        parent->firstChild = next;
        if (next == nullptr)
        {
            parent->lastChild = nullptr;
        }
        FreeNode(current);
        current = next != nullptr ? next : parent;
    }
    node->firstChild = nullptr;
    node->lastChild = nullptr;
}

void CBoxTree::Clear()
{
    if (m_root != nullptr)
    {
        FreeChildren(m_root);
        FreeNode(m_root);
        m_root = nullptr;
    }
}

bool CBoxTree::MatchPath(const SBaseMediaBoxPath& path, const SBoxTreeNode* node, uint32_t mode) const
{
    // Unknown modes match nothing.
    if (mode != MATCH_FROM_ROOT && mode != MATCH_SUFFIX)
    {
        return false;
    }
    const SBoxTreeNode* current = node;
    // Example with path {"a","b"}: node b, whose parent a sits under the root, matches in both
    // modes; if a's parent is another node, only MATCH_SUFFIX matches. An empty path under
    // MATCH_SUFFIX matches any node, the root included, while MATCH_FROM_ROOT matches only the
    // root.
    for (uint32_t i = path.pathSize; i > 0; --i)
    {
        if (current == nullptr || current == m_root)
        {
            return false;
        }
        const char* code = path.path[i - 1];
        // A code beginning with '~' is compared, tilde included, with the node's alias instead of
        // its type.
        const char* against = code[0] == '~' ? current->alias : current->element.type;
        if (!CodeEquals(code, against))
        {
            return false;
        }
        current = current->parent;
    }
    return mode == MATCH_SUFFIX || current == m_root;
}

SBoxTreeNode* CBoxTree::FindInSubtree(SBoxTreeNode* node, const SBaseMediaBoxPath& path, uint32_t mode)
{
    // Visits node first, then its subtree in document order, and returns the first hit.
    for (SBoxTreeNode* current = node; current != nullptr; current = NextInSubtree(current, node))
    {
        if (MatchPath(path, current, mode))
        {
            return current;
        }
    }
    return nullptr;
}

bool CBoxTree::FindBoxNode(const SBaseMediaBoxPath& path, uint32_t mode, SBoxTreeNode** nodeOut,
                           const SBoxPathElement** elementOut)
{
    SBoxTreeNode* found = m_root != nullptr ? FindInSubtree(m_root, path, mode) : nullptr;
    // Both outputs are set to null on a miss.
    if (nodeOut != nullptr)
    {
        *nodeOut = found;
    }
    if (elementOut != nullptr)
    {
        *elementOut = found != nullptr ? &found->element : nullptr;
    }
    return found != nullptr;
}

const SBoxPathElement* CBoxTree::FindBox(const SBaseMediaBoxPath& path, uint32_t mode)
{
    const SBoxPathElement* element = nullptr;
    FindBoxNode(path, mode, nullptr, &element);
    return element;
}

SBoxTreeNode* CBoxTree::AddBox(SBoxTreeNode* parent, const SBoxPathElement& element)
{
    return AddBoxWithAlias(parent, element.type, element);
}

SBoxTreeNode* CBoxTree::AddBoxWithAlias(SBoxTreeNode* parent, const char* alias, const SBoxPathElement& element)
{
    // A null parent creates the root only when there is none; a second root is refused with null.
    if (parent == nullptr && m_root != nullptr)
    {
        return nullptr;
    }
    SBoxTreeNode* node = AllocateNode();
    if (node == nullptr)
    {
        return nullptr;
    }
    node->next = nullptr;
    node->parent = parent;
    node->firstChild = nullptr;
    node->lastChild = nullptr;
    // Copies the full size of the alias field, so alias must have that many readable bytes; AddBox
    // passes element.type.
    std::memcpy(node->alias, alias, sizeof(node->alias));
    node->element = element;
    if (parent == nullptr)
    {
        m_root = node;
    }
    else
    {
        // Appending as the last child lets searches see siblings in insertion order.
        if (parent->lastChild != nullptr)
        {
            parent->lastChild->next = node;
        }
        else
        {
            parent->firstChild = node;
        }
        parent->lastChild = node;
    }
    return node;
}

SBoxTreeNode* CBoxTree::AllocateNode()
{
    // The memory comes back uninitialised; AddBoxWithAlias sets every field.
    return static_cast<SBoxTreeNode*>(MMF_ALLOC(sizeof(SBoxTreeNode), MMF_TAG_BOX_TREE_NODE));
}

void CBoxTree::FreeNode(SBoxTreeNode* node)
{
    MMF_FREE(node);
}

} // namespace IsoBaseMediaObjects
} // namespace MMF
