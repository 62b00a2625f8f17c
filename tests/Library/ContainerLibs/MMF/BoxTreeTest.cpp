/*
 * Tests CBoxTree: building a tree with AddBox and AddBoxWithAlias, matching a path from the root
 * or as a suffix ending at a node, finding the first box in document order, the single-root rule
 * and Clear, very wide and deep trees, and SetBoxPath extending a path inside its parent's array.
 * A fixture tree with two traks and an aliased sample entry under the first serves the first three
 * tests.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/DerivedSpecs/Utils/SpecBoxPath.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxTree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace MMF::IsoBaseMediaObjects;

namespace {

// Header size is fixed at 8; the payload position serves as each box's identity in lookups.
SBoxPathElement Box(const char* type, uint64_t position, uint64_t size = 0)
{
    SBoxPathElement e{};
    std::memcpy(e.type, type, 4);
    e.payloadPosition = position;
    e.headerSize = 8;
    e.payloadSize = size;
    return e;
}

// Flags 0. The path points into the vector, so the vector must outlive it.
SBaseMediaBoxPath Path(std::vector<const char*>& codes)
{
    return SBaseMediaBoxPath{codes.data(), static_cast<uint32_t>(codes.size()), 0};
}

// root / ftyp, moov / (trak(1) / mdia / minf / stbl / stsd / avc1 "~vse"), trak(2)
class BoxTreeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SBoxPathElement root{};
        m_root = m_tree.AddBox(nullptr, root);
        m_tree.AddBox(m_root, Box("ftyp", 8));
        SBoxTreeNode* moov = m_tree.AddBox(m_root, Box("moov", 40));
        SBoxTreeNode* node = m_tree.AddBox(moov, Box("trak", 100));
        for (const char* type : {"mdia", "minf", "stbl", "stsd"})
        {
            node = m_tree.AddBox(node, Box(type, 200));
        }
        // The sample entry is reachable by its type avc1 or its alias "~vse".
        m_entry = m_tree.AddBoxWithAlias(node, "~vse", Box("avc1", 300));
        m_tree.AddBox(moov, Box("trak", 500));
    }

    CBoxTree m_tree;
    SBoxTreeNode* m_root = nullptr;
    SBoxTreeNode* m_entry = nullptr;
};

TEST_F(BoxTreeTest, MatchPathFromRootAndAsSuffix)
{
    struct Case
    {
        std::vector<const char*> codes;
        uint32_t mode;
        bool matches;
    } cases[] = {
        {{"moov", "trak", "mdia", "minf", "stbl", "stsd", "~vse"}, 0, true},
        {{"moov", "trak", "mdia", "minf", "stbl", "stsd", "avc1"}, 0, true},
        {{"stbl", "stsd", "~vse"}, 0, false},  // not from the root
        {{"stbl", "stsd", "~vse"}, 1, true},
        {{"stbl", "stsd", "~ase"}, 1, false},  // alias differs
        {{"stbl", "stsd", "~avc"}, 1, false},  // '~' codes never look at the type
        {{"minf", "stsd", "~vse"}, 1, false},  // a level skipped
        {{"moov", "trak", "mdia", "minf", "stbl", "stsd", "~vse"}, 2, false},
        {{"x", "trak", "mdia", "minf", "stbl", "stsd", "~vse"}, 0, false},  // a short code
        {{"root", "moov", "trak", "mdia", "minf", "stbl", "stsd", "~vse"}, 1, false},  // the root is never compared
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.codes.size() << " codes, mode " << c.mode);
        EXPECT_EQ(c.matches, m_tree.MatchPath(Path(c.codes), m_entry, c.mode));
    }
}

TEST_F(BoxTreeTest, FindBoxTakesTheFirstInDocumentOrder)
{
    std::vector<const char*> trak{"moov", "trak"};
    // Mode 0 moov/trak finds the first trak (payload 100), not the one at 500.
    const SBoxPathElement* found = m_tree.FindBox(Path(trak), 0);
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(100u, found->payloadPosition);

    // A parent comes before its children and children before later siblings:
    // the deep avc1 under the first trak is found before the second trak.
    std::vector<const char*> suffix{"~vse"};
    found = m_tree.FindBox(Path(suffix), 1);
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(300u, found->payloadPosition);

    std::vector<const char*> none{"moov", "mvex"};
    EXPECT_EQ(nullptr, m_tree.FindBox(Path(none), 0));
    SBoxTreeNode* node = m_root;
    const SBoxPathElement* element = found;
    // On a miss both outputs are set to null, overwriting what they held.
    EXPECT_FALSE(m_tree.FindBoxNode(Path(none), 0, &node, &element));
    EXPECT_EQ(nullptr, node);
    EXPECT_EQ(nullptr, element);

    // The empty path from the root is the root itself.
    std::vector<const char*> empty;
    // An empty mode 0 path resolves to the root node.
    EXPECT_TRUE(m_tree.FindBoxNode(Path(empty), 0, &node, &element));
    EXPECT_EQ(m_root, node);
}

TEST_F(BoxTreeTest, SecondRootIsRefusedAndClearEmpties)
{
    // A second root is refused with null; after Clear the tree accepts a new root.
    EXPECT_EQ(nullptr, m_tree.AddBox(nullptr, Box("moov", 0)));
    m_tree.Clear();
    EXPECT_EQ(nullptr, m_tree.GetRoot());
    std::vector<const char*> empty;
    EXPECT_EQ(nullptr, m_tree.FindBox(Path(empty), 0));
    EXPECT_NE(nullptr, m_tree.AddBox(nullptr, Box("moov", 0)));
}

TEST(BoxTreeShapeTest, WideAndDeepTreesAreWalkedAndFreedWithoutRecursion)
{
    CBoxTree tree;
    SBoxTreeNode* root = tree.AddBox(nullptr, SBoxPathElement{});
    // 100000 siblings and then a chain 100000 deep: any recursive walk or free would overflow the
    // stack.
    for (int i = 0; i < 100000; ++i)
    {
        ASSERT_NE(nullptr, tree.AddBox(root, Box("free", i)));
    }
    SBoxTreeNode* node = root;
    for (int i = 0; i < 100000; ++i)
    {
        node = tree.AddBox(node, Box("moov", i));
    }
    tree.AddBox(node, Box("last", 7));
    std::vector<const char*> last{"last"};
    // Suffix mode finds the single box at the bottom of the chain.
    const SBoxPathElement* found = tree.FindBox(Path(last), 1);
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(7u, found->payloadPosition);
}

TEST(SetBoxPathTest, ChildSharesTheParentsArray)
{
    const char* codes[kMaxBoxPathSize] = {};
    SBaseMediaBoxPath parent{codes, 0, 5};
    SBaseMediaBoxPath child{};
    for (uint32_t i = 0; i < 19; ++i)
    {
        // Each call writes the code into the parent's array at index parent.pathSize, then gives
        // the child that array, size + 1 and the parent's flags.
        SetBoxPath("trak", parent, child);
        parent = child;
    }
    SetBoxPath("stsd", parent, child);
    EXPECT_EQ(20u, child.pathSize);
    EXPECT_EQ(5u, child.flags);
    EXPECT_EQ(codes, child.path);
    EXPECT_STREQ("stsd", codes[19]);
    // A path of 20 codes cannot be extended further.
    EXPECT_DEATH(SetBoxPath("avcC", child, parent), "parentBoxPath.pathSize < 20");
}

} // namespace
