// The box walk against ffprobe on files that Debian's ffmpeg writes: a
// plain H.264 + AAC MP4 and a fragmented one.

#include "BoxTestSupport.h"
#include "BoxTreeWalker.h"
#include "MMFTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <tuple>

using namespace MMF::IsoBaseMediaObjects;

namespace {

using Box = std::tuple<std::string, std::string, uint64_t>;  // type, parent type, whole size

std::map<Box, int> FfprobeBoxes(const std::string& path)
{
    std::map<Box, int> boxes;
    FILE* pipe = popen(("ffprobe -v trace -show_packets '" + path + "' 2>&1").c_str(), "r");
    if (pipe == nullptr) return boxes;
    const std::regex line("type:'(.{4})' parent:'([^']*)' sz: (\\d+) ");
    const std::set<std::string> parents{"root", "moov", "trak", "mdia", "minf", "dinf",
                                        "stbl", "edts", "mvex", "moof", "traf"};
    char text[1024];
    while (fgets(text, sizeof(text), pipe) != nullptr)
    {
        std::cmatch m;
        if (std::regex_search(text, m, line) && parents.count(m[2].str()) != 0)
        {
            ++boxes[Box{m[1].str(), m[2].str(), std::stoull(m[3].str())}];
        }
    }
    pclose(pipe);
    return boxes;
}

std::map<Box, int> TreeBoxes(const SBoxTreeNode* root)
{
    std::map<Box, int> boxes;
    std::vector<const SBoxTreeNode*> pending{root};
    while (!pending.empty())
    {
        const SBoxTreeNode* node = pending.back();
        pending.pop_back();
        for (const SBoxTreeNode* child = node->firstChild; child != nullptr; child = child->next)
        {
            // Children of the root are named "root", as ffprobe names top-level boxes.
            const std::string parent = node == root ? "root" : std::string(node->element.type, 4);
            ++boxes[Box{std::string(child->element.type, 4), parent,
                        child->element.headerSize + child->element.payloadSize}];
            pending.push_back(child);
        }
    }
    return boxes;
}

class BoxWalkNativeOnly : public ::testing::TestWithParam<const char*>
{
};

TEST_P(BoxWalkNativeOnly, TreeHoldsEveryBoxThatFfprobeLists)
{
    MMFTest::CTempDir dir;
    const std::string file = dir.File("out.mp4");
    // A 2-second test pattern with a tone; the parameter adds the fragmenting flags or nothing.
    const std::string command = std::string("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 ") +
                                "-f lavfi -i sine=frequency=1000:sample_rate=48000 -t 2 -c:v libx264 -g 25 " +
                                "-c:a aac " + GetParam() + " '" + file + "'";
    ASSERT_EQ(0, std::system(command.c_str())) << command;
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());

    // Loads the bytes and rewinds to 0 before the walk.
    MMFTest::CTestFile io(bytes);
    MMFTest::CRecordingErrors errors;
    CBoxTree tree;
    MMFTest::CBoxTreeWalker walker(io, tree, &errors);
    ASSERT_TRUE(walker.Walk());
    EXPECT_TRUE(errors.m_errors.empty());

    const std::map<Box, int> listed = FfprobeBoxes(file);
    ASSERT_GT(listed.size(), 20u);
    const std::map<Box, int> walked = TreeBoxes(tree.GetRoot());
    for (const auto& [box, count] : listed)
    {
        auto found = walked.find(box);
        // The tree may hold more boxes than ffprobe lists, but never fewer of any triple.
        EXPECT_TRUE(found != walked.end() && found->second >= count)
            << std::get<0>(box) << " in " << std::get<1>(box) << ", " << std::get<2>(box) << " bytes, " << count
            << " times";
    }

    const char* codes[] = {"moov", "trak", "mdia", "minf", "stbl", "stsd"};
    const SBoxPathElement* stsd = tree.FindBox(SBaseMediaBoxPath{codes, 6, 0}, 0);
    ASSERT_NE(nullptr, stsd);
    const char* anywhere[] = {"stsd"};
    const SBoxPathElement* first = tree.FindBox(SBaseMediaBoxPath{anywhere, 1, 0}, 1);
    // The full path and the anywhere search must agree on the same node.
    EXPECT_EQ(first, stsd);
    // The first sample description in the file's bytes.
    const uint64_t header = stsd->payloadPosition - stsd->headerSize;
    EXPECT_EQ(0, std::memcmp(&bytes[header + 4], "stsd", 4));
    // No earlier "stsd" bytes exist, so the node found is the first in byte order.
    for (uint64_t at = 0; at + 4 <= header; ++at)
    {
        ASSERT_NE(0, std::memcmp(&bytes[at], "stsd", 4)) << "an earlier stsd at " << at;
    }
}

// An empty parameter writes the plain file; the movflags write the fragmented one.
INSTANTIATE_TEST_SUITE_P(Files, BoxWalkNativeOnly,
                         ::testing::Values("", "-movflags frag_keyframe+empty_moov+default_base_moof"));

} // namespace
