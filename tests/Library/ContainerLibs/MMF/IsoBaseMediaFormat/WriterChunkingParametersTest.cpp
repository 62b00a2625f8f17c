// Samples per chunk (parameter 4) and chunk alignment (5) given to an open
// writer: taken by the chunk table at once and answered with success, or
// refused with nothing changed.

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/RecordingTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace MMFTest;
using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;

namespace {

TEST(WriterChunkingParametersTest, TakenByTheChunkTableAfterTheOpen)
{
    CLibraryFixture library;
    ASSERT_TRUE(library.Started());
    CTempDir dir;
    struct Case
    {
        const char* name;
        uint32_t id;
        uint32_t value[2];  // {value, stream}
        uint32_t answer;
        uint32_t samplesPerChunk;  // of the first 'stsc' entry
        uint32_t alignment;        // every 'stco' offset a multiple of it
    } cases[] = {
        {"3 samples per chunk", PARAM_SAMPLES_PER_CHUNK, {3, 0}, 0, 3, 1},
        {"chunks aligned to 4096", PARAM_CHUNK_ALIGNMENT, {4096, 0}, 0, 1, 4096},
        {"a stream the file lacks", PARAM_SAMPLES_PER_CHUNK, {3, 1}, 9, 1, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File((std::string(c.name) + ".mp4").c_str());
        {
            CRecording recording(false, 0);
            ASSERT_EQ(0u, recording.Open(path));
            ASSERT_EQ(0u, recording.Start());
            EXPECT_EQ(c.answer, recording.m_writer->SetParameter(c.id, reinterpret_cast<uintptr_t>(c.value)));
            for (uint32_t answer : recording.WriteClip()) ASSERT_EQ(0u, answer);
            ASSERT_EQ(0u, recording.Close());
        }
        const std::vector<uint8_t> file = FileBytes(path);
        const std::vector<uint8_t> stsc = FindBox(file, "moov/trak/mdia/minf/stbl/stsc");
        const std::vector<uint8_t> stco = FindBox(file, "moov/trak/mdia/minf/stbl/stco");
        ASSERT_GE(stsc.size(), 28u);
        ASSERT_GE(stco.size(), 20u);
        EXPECT_EQ(c.samplesPerChunk, BoxU32(stsc, 20));
        const uint32_t chunks = BoxU32(stco, 12);
        ASSERT_EQ(stco.size(), 16u + 4u * chunks);
        for (uint32_t i = 0; i < chunks; ++i) EXPECT_EQ(0u, BoxU32(stco, 16 + 4 * i) % c.alignment) << i;
    }
}

} // namespace
