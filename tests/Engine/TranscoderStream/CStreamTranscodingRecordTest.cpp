// The transcoding stream holds its own reference on its published-stream
// record, like every stream I/O: the registry's reference goes when the
// stream leaves the registry and the stream's when it is destroyed. Without
// its own, the stream's destruction released the record a second time,
// after the storage could have handed it to another stream.
#include <cstring>

#include "Engine/MediaStream/CMediaStream.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Server/ServerFixture.h"
#include "Engine/TranscoderStream/CStreamTranscoding.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"

namespace {

class NoChunks : public ITranscoderChunkRelease {
public:
    void ReleaseChunk(SMediaChunk* chunk) override { delete chunk; }
};

class CStreamTranscodingRecordTest : public CServerFixture {};

TEST_F(CStreamTranscodingRecordTest, StreamHoldsItsOwnReferenceOnItsRecord)
{
    ASSERT_EQ(0, InitServer(""));
    uint8_t config[] = {1, 0x42, 0xc0, 0x1e, 0xff};
    SContentH264Stream video;
    memset(&video, 0, sizeof(video));
    video.mediaType = MEDIA_TYPE_VIDEO;
    video.codec = VIDEO_CODEC_H264;
    video.width = 320;
    video.height = 240;
    video.extradata = config;
    video.extradataSize = sizeof(config);
    CMediaContentInfoSource* table = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
    ASSERT_TRUE(table->AddStream(video, true));
    CMediaStream* source = TrackedConstruct<CMediaStream>(TAVO_HERE, m_server);
    source->AddRef();  // made without one
    NoChunks chunks;
    CTranscoderSessionLink* link = new CTranscoderSessionLink(&chunks, false);
    ASSERT_TRUE(link->Init(nullptr));

    SServerStreamInfo* record = m_server->AllocServerStreamInfo();
    ASSERT_NE(nullptr, record);
    ASSERT_TRUE(record->CreateMutex());
    CStreamTranscoding* io = TrackedConstruct<CStreamTranscoding>(TAVO_HERE, m_server);
    ASSERT_TRUE(io->Setup(1, record, 7, link, source, table, 0, -1, config, sizeof(config), 320, 240, "live",
                          "cam_t"));
    EXPECT_EQ(2, record->refCount);  // ours and the stream's
    io->Release();                   // destroyed: it gives back its own
    ASSERT_EQ(1, record->refCount) << "the stream gave back a reference it never took";
    record->Release();

    link->Release();
    source->Release();
    table->Release();
}

}  // namespace
