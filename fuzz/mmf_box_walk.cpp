// The input as a whole file in memory, walked into a box tree the way the
// reader walks it, leniently and strictly; then the tree is searched on
// fixed paths. Every node must lie inside its parent, nesting must stay
// within the depth limit, and nothing may be left allocated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Library/ContainerLibs/MMF/IO/CMemoryFileIO.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "tests/Library/ContainerLibs/MMF/BoxTreeWalker.h"

using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;

namespace
{
void Check(bool condition)
{
    if (!condition) abort();
}

class CErrors : public CErrorReporting
{
public:
    void SetError(uint32_t code, uint32_t) override { Check(code == MMF_ERROR_BOX_DEPTH || code == MMF_ERROR_NO_MEMORY); }
};

// Children inside their parents, no deeper than the walk allows.
void CheckTree(const SBoxTreeNode* root, uint64_t size)
{
    const SBoxTreeNode* node = root;
    uint32_t depth = 0;
    while (node != nullptr)
    {
        if (node != root)
        {
            const SBoxPathElement& e = node->element;
            const SBoxPathElement& p = node->parent->element;
            const uint64_t start = e.payloadPosition - e.headerSize;
            Check(e.headerSize == 8 || e.headerSize == 16);
            Check(start >= p.payloadPosition && e.payloadPosition + e.payloadSize <= p.payloadPosition + p.payloadSize);
            Check(e.payloadPosition + e.payloadSize <= size);
            Check(depth <= 20);
        }
        if (node->firstChild != nullptr)
        {
            node = node->firstChild;
            ++depth;
            continue;
        }
        while (node != nullptr && node != root && node->next == nullptr)
        {
            node = node->parent;
            --depth;
        }
        node = node == nullptr || node == root ? nullptr : node->next;
    }
}

void WalkOnce(const uint8_t* data, size_t size, bool lenient)
{
    CBasicAllocator allocator(20, nullptr);
    IO::CMemoryFileIO file(4096, &allocator, nullptr);
    Check(size == 0 || file.Write(data, static_cast<uint32_t>(size)));
    CErrors errors;
    CBoxTree tree;
    MMFTest::CBoxTreeWalker walker(file, tree, &errors);
    walker.SetLenient(lenient);
    walker.Walk();
    Check(tree.GetRoot() != nullptr);
    CheckTree(tree.GetRoot(), size);

    static const char* const kPaths[][6] = {
        {"moov", "trak", "mdia", "minf", "stbl", "stsd"},
        {"moov", "mvex", "trex"},
        {"moof", "traf", "trun"},
        {"stbl"},
        {"~vse"},
    };
    static const uint32_t kSizes[] = {6, 3, 3, 1, 1};
    for (uint32_t i = 0; i < 5; ++i)
    {
        SBaseMediaBoxPath path{const_cast<const char**>(kPaths[i]), kSizes[i], 0};
        for (uint32_t mode = 0; mode < 3; ++mode)
        {
            const SBoxPathElement* found = tree.FindBox(path, mode);
            Check(found == nullptr || mode != 2);
            Check(found == nullptr || std::memcmp(found->type, kPaths[i][kSizes[i] - 1], 4) == 0 ||
                  kPaths[i][kSizes[i] - 1][0] == '~');
        }
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20)) return 0;
    const uint32_t before = MMFGetLiveBlockCount();
    WalkOnce(data, size, true);
    WalkOnce(data, size, false);
    Check(MMFGetLiveBlockCount() == before);
    return 0;
}
