#pragma once
// A DASH VOD file as the sink and the muxer see it: a file of our own writer
// (H.264 frames every 40 ms with a key frame every 2 s, AAC frames every
// 20 ms), planned by CreateDASHVodList, on a stream table that carries the
// checked-in clip's H.264 and AAC configurations and the list; the library
// started as the server starts it and chunk records from the heap.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

// The recording support first: its packet type must not meet the reader's.
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/RecordingTestSupport.h"
#include "Library/MPEGDASH/DashMuxerRig.h"

#include "Engine/MemoryManagement/Allocators/CBasicAllocator.h"
#include "Engine/MemoryManagement/Allocators/CSmallBlocksAllocator.h"
#include "Engine/MemoryManagement/Allocators/IMediaChunkAllocator.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/ContainerLibs/MMF/ContainerLibrary.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaReaderInterfaceObject.h"
#include "Library/ContainerLibs/MMF/MMFTestSupport.h"
#include "Library/ContainerLibs/MMF/ReaderTestSupport.h"
#include "Library/ContainerLibs/MMF/WriterTestRig.h"
#include "Library/MPEGDASH/CDASHVodList.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"

namespace DashVodTest
{

inline SMediaContainerSettings Defaults()
{
    SMediaContainerSettings settings{};
    settings.dashVodSegmentMinLengthMs = 900;
    settings.dashVodVideoFrameMaxDurationMs = 500;
    settings.dashVodBufferingLengthMs = 5000;
    settings.dashVodBandwidthVideo = 30000000;
    settings.dashVodBandwidthAudio = 1000000;
    return settings;
}

class CVodRig
{
public:
    CVodRig()
    {
        EXPECT_NE(CreateSmallBlocksAllocator(), 0);
        m_libraryStarted = InitContainerLibrary(nullptr) != 0;
        EXPECT_TRUE(m_libraryStarted);
        m_previousChunks = SetMediaChunkAllocator(&m_chunks);
        m_allocator = CBasicAllocator::Create(nullptr);
        m_video = MMFTest::ReadFlvClip(MMFTest::ClipPath("bframes.flv"));
        m_audio = MMFTest::ReadFlvAudio(MMFTest::ClipPath("bframes.flv"));
    }
    ~CVodRig()
    {
        if (m_table != nullptr)
            m_table->Release();
        if (m_allocator != nullptr)
            m_allocator->Release();
        SetMediaChunkAllocator(m_previousChunks);
        EXPECT_TRUE(m_chunks.m_out.empty());
        if (m_libraryStarted)
            ShutdownContainerLibrary();
        DestroySmallBlocksAllocator();
    }

    // Plans a file of a video track of durationMs (first frame at startMs)
    // and, with audio, an audio track of the same span; true when a list
    // was made and attached to a new stream table.
    bool Plan(const SMediaContainerSettings& settings, bool audio = true, uint64_t startMs = 0,
              uint64_t durationMs = 10000)
    {
        // A test that plans again starts from a new table.
        if (m_table != nullptr) {
            m_table->Release();
            m_table = nullptr;
            m_list = nullptr;
        }
        m_samples.clear();
        m_settings = settings;
        const uint32_t tracks = audio ? 2 : 1;
        MMFTest::CWriterStreams streams;
        for (uint32_t s = 0; s < tracks; ++s)
            streams.H264({0x67, 0x4D, 0x40, 0x0A, 0xEC, 0xA4, 0xBF, 0x2E}, {0x68, 0xEB, 0xEC, 0xB2}, {},
                         MMF::MMF_CODEC_H264, s == 0 ? 25 : 50);
        MMFTest::CWriterRig rig(streams);
        if (!rig.Open())
            return false;
        std::multimap<uint64_t, uint32_t> order;
        for (uint32_t s = 0; s < tracks; ++s)
            for (uint64_t t = startMs; t < startMs + durationMs; t += s == 0 ? 40 : 20)
                order.insert({t, s});
        for (const auto& p : order) {
            const bool key = p.second != 0 || (p.first - startMs) % 2000 == 0;
            m_samples[p.second].push_back(p.first);
            if (!rig.Write(p.second, p.first, p.first, key, std::vector<uint8_t>(12, 0x41)))
                return false;
        }
        if (!rig.Close())
            return false;
        const std::vector<uint8_t> file = rig.File();
        const std::string path = m_dir.File("clip.mp4");
        if (!ReaderTest::WriteFile(path, std::string(file.begin(), file.end())))
            return false;
        MMF::CBasicStreamsInfo fileStreams;
        MMF::CBaseMediaReaderInterfaceObject reader;
        if (reader.Open(path.c_str(), 2, 1, &fileStreams, nullptr) != 0)
            return false;
        m_table = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
        std::vector<uint32_t> selection;
        for (uint32_t s = 0; s < tracks; ++s) {
            MMF::STrackReadingParams params{1000, 0xFFFFFFFFu, 0, nullptr, nullptr, nullptr};
            if (reader.SetTrackReadingParams(s, &params) != 0)
                return false;
            SContentH264Stream v{};
            SContentAudioStream a{};
            SContentStream& record = s == 0 ? static_cast<SContentStream&>(v) : a;
            record.mediaType = s == 0 ? MEDIA_TYPE_VIDEO : MEDIA_TYPE_AUDIO;
            record.codec = s == 0 ? VIDEO_CODEC_H264 : AUDIO_CODEC_AAC;
            v.width = 64;
            v.height = 48;
            v.profile = 0x4D;
            v.compatibility = 0x40;
            v.level = 0x0A;
            a.sampleRate = 48000;
            a.channels = 1;
            a.sampleSize = 16;
            const std::vector<uint8_t>& config = s == 0 ? m_video.avcC : m_audio.config;
            record.extradata = const_cast<uint8_t*>(config.data());
            record.extradataSize = static_cast<uint32_t>(config.size());
            if (!m_table->AddStream(record, true))
                return false;
            selection.push_back(s);
        }
        if (reader.StartReading(0, 1) != 0)
            return false;
        m_list = CreateDASHVodList(fileStreams, *m_table, selection.data(), reader, m_settings);
        if (m_list == nullptr)
            return false;
        m_table->SetDashVodList(m_list, FreeDASHVodList);
        return true;
    }

    SMuxerParams Params() const
    {
        SMuxerParams params{};
        params.settings = m_settings;
        return params;
    }

    DashTest::CHeapChunks m_chunks;
    IMediaChunkAllocator* m_previousChunks = nullptr;
    bool m_libraryStarted = false;
    CBasicAllocator* m_allocator = nullptr;
    CMediaContentInfoSource* m_table = nullptr;
    CDASHVodList* m_list = nullptr;  // the table owns it
    SMediaContainerSettings m_settings{};
    std::map<uint32_t, std::vector<uint64_t>> m_samples;  // per stream, dts
    MMFTest::SFlvClip m_video;
    MMFTest::SAudioClip m_audio;
    MMFTest::CTempDir m_dir;
};

} // namespace DashVodTest
