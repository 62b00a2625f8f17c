#pragma once

// The writer format object (or the base writer) driven through the test
// composer the way the writer interface object drives it, and the streams
// of a test file.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "MMFTestSupport.h"
#include "WriterTestComposer.h"

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/FormatObjects/BaseMediaWriterFormatObject.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Params/BaseMediaParams.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Params/TrackIdMapping.h"
#include "Library/ContainerLibs/MMF/MMFStreamInfo.h"

namespace MMFTest
{
// The streams of a test file, built the way the server builds them.
class CWriterStreams : public MMF::CBasicStreamsInfo
{
public:
    CWriterStreams() { Reset(); }
    // H.264 at 25 fps; sps/pps go into the description when given, a whole
    // decoder configuration record into its buffers when avcC is given.
    CWriterStreams& H264(const std::vector<uint8_t>& sps = {}, const std::vector<uint8_t>& pps = {},
                         const std::vector<uint8_t>& avcC = {}, uint32_t codec = MMF::MMF_CODEC_H264,
                         uint32_t rateNumerator = 25, uint32_t rateDenominator = 1)
    {
        MMF::SH264StreamInfo v;
        v.CreateBuffers();
        v.streamType = MMF::MMF_LIB_STREAM_TYPE_VIDEO;
        v.codec = codec;
        v.rateNumerator = rateNumerator;
        v.rateDenominator = rateDenominator;
        v.width = 64;
        v.height = 48;
        v.profile = 77;
        v.compatibility = 0x40;
        v.level = 10;
        if (!sps.empty()) v.spsBuffers->Add(sps.data(), static_cast<uint32_t>(sps.size()));
        if (!pps.empty()) v.ppsBuffers->Add(pps.data(), static_cast<uint32_t>(pps.size()));
        if (!avcC.empty()) v.buffers->Add(avcC.data(), static_cast<uint32_t>(avcC.size()));
        EXPECT_EQ(0u, AddStream(v));
        return *this;
    }
    // Video of another codec (H.265 or generic), in its own description class.
    CWriterStreams& Video(uint32_t codec)
    {
        MMF::SH265StreamInfo h265;
        MMF::SVideoStreamInfo generic;
        MMF::SVideoStreamInfo& v = codec == MMF::MMF_CODEC_H265 ? h265 : generic;
        v.CreateBuffers();
        v.streamType = MMF::MMF_LIB_STREAM_TYPE_VIDEO;
        v.codec = codec;
        v.rateNumerator = 25;
        v.width = 64;
        v.height = 48;
        EXPECT_EQ(0u, AddStream(v));
        return *this;
    }
    CWriterStreams& Audio(uint32_t codec, uint32_t rate, uint32_t channels = 2, uint32_t bits = 16)
    {
        MMF::SAudioStreamInfo a;
        a.CreateBuffers();
        a.streamType = MMF::MMF_LIB_STREAM_TYPE_AUDIO;
        a.codec = codec;
        a.sampleRate = rate;
        a.channels = channels;
        a.sampleSize = bits;
        a.samplesPerFrame = 1024;
        EXPECT_EQ(0u, AddStream(a));
        return *this;
    }
};

// The writer format object (or, with plain, the base writer) over the test
// composer, with the timing parameters and the one-to-one track mapping of a
// new file. Packet times are in ms unless Open is given another scale.
class CWriterRig
{
public:
    explicit CWriterRig(CWriterStreams& streams, MMF::IO::CFileIO* mediaData = nullptr, bool plain = false,
                        bool fragmented = false)
        : m_streams(streams), m_params(2, streams, false, m_errors), m_allocator(20, &m_errors),
          m_writerObject(plain ? new MMF::IsoBaseMediaObjects::CBaseMediaWriter(fragmented, streams, nullptr,
                                                                               m_allocator, nullptr, m_params, m_errors)
                               : new MMF::IsoBaseMediaObjects::CBaseMediaWriterFormatObject(
                                     15, fragmented, streams, nullptr, m_allocator, nullptr, m_params, m_errors)),
          m_writer(*m_writerObject), m_composer(mediaData), m_plain(plain), m_fragmented(fragmented)
    {
    }

    MMF::IsoBaseMediaObjects::CBaseMediaWriterFormatObject& Format()
    {
        EXPECT_FALSE(m_plain);
        return static_cast<MMF::IsoBaseMediaObjects::CBaseMediaWriterFormatObject&>(m_writer);
    }
    MMF::IsoBaseMediaObjects::CBaseMediaWriterTrack& Track(uint32_t stream)
    {
        return *m_writer.GetTrackByStreamIndex(stream);
    }

    // Set-up through the opening sequence of a new file: false at the first
    // failing step.
    bool Open(uint32_t packetTimeScale = 1000, uint32_t movieTimeScale = 0)
    {
        return Parameters(packetTimeScale, movieTimeScale) && Initialize() && Start();
    }
    bool Parameters(uint32_t packetTimeScale = 1000, uint32_t movieTimeScale = 0)
    {
        MMF::CBasicParamsContainer params;
        if (movieTimeScale != 0) params.Add(MMF::IsoBaseMediaObjects::PARAM_MOVIE_TIME_SCALE, movieTimeScale);
        if (!m_params.ApplyParameters(&params)) return false;
        for (uint32_t s = 0; s < m_streams.GetCount(); ++s)
        {
            if (!m_params.SetParameter(MMF::IsoBaseMediaObjects::PARAM_PACKET_TIME_SCALE,
                                       MMF::IsoBaseMediaObjects::SBaseMediaParamValue{packetTimeScale, s}))
                return false;
        }
        return true;
    }
    bool Initialize()
    {
        if (!m_writer.SetTrackIdMapping(&m_mapping) || !m_writer.Initialize(nullptr)) return false;
        // The base writer has no codec plug-in to name the sample entries.
        for (uint32_t s = 0; m_plain && s < m_streams.GetCount(); ++s)
        {
            if (Track(s).GetVisualSampleEntry() != nullptr) std::memcpy(Track(s).GetVisualSampleEntry()->format, "mp4v", 4);
            if (Track(s).GetAudioSampleEntry() != nullptr) std::memcpy(Track(s).GetAudioSampleEntry()->format, "mp4a", 4);
        }
        return true;
    }
    bool Start()
    {
        return m_writer.BindComposer(&m_composer) && m_writer.OpenComponents(&m_composer) &&
               m_composer.WriteFileHeader() && m_writer.WriteFileStart() &&
               m_writer.SetMediaAreaPosition(m_composer.StartSize()) && (m_fragmented || m_writer.BeginMdat());
    }
    // One packet through the timing parameters and the writer; the bytes are
    // copied so that the conversion may change them.
    bool Write(uint32_t stream, uint64_t dts, uint64_t pts, bool key, const std::vector<uint8_t>& bytes)
    {
        m_buffers.emplace_back(bytes);
        std::vector<uint8_t>& data = m_buffers.back();
        return WriteRaw(stream, dts, pts, key, data.data(), static_cast<uint32_t>(data.size()));
    }
    // A packet whose size may be larger than the bytes behind data (for a
    // media data object that does not read them).
    bool WriteRaw(uint32_t stream, uint64_t dts, uint64_t pts, bool key, uint8_t* data, uint32_t size)
    {
        MMF::SMediaPacketInfo in{};
        in.streamIndex = stream;
        in.dts = dts;
        in.pts = pts;
        in.dataWords[MMF::PACKET_WORD_FLAGS] = key ? MMF::MMF_PACKET_FLAG_KEY_FRAME : 0;
        in.dataWords[MMF::PACKET_WORD_SIZE] = size;
        in.pictureDisplayNumberOffset = 0;
        in.data = data;
        MMF::IsoBaseMediaObjects::SBaseMediaPacketInfo out{};
        if (!m_params.GetBaseMediaPacketInfo(in, out)) return false;
        return m_writer.WriteSample(out);
    }
    bool Close()
    {
        return (m_fragmented || m_writer.FinalizeMdat()) && m_writer.WriteMoov() && m_writer.PostFinalize();
    }
    bool CloseTo(const std::string& path) { return Close() && m_composer.WriteFile(path); }
    std::vector<uint8_t> File() { return m_composer.FileBytes(); }

    CRecordingErrors m_errors;
    CWriterStreams& m_streams;
    MMF::IsoBaseMediaObjects::CBaseMediaParams m_params;
    MMF::IsoBaseMediaObjects::CBaseMediaOneToOneMapping m_mapping;
    MMF::CBasicAllocator m_allocator;
    std::unique_ptr<MMF::IsoBaseMediaObjects::CBaseMediaWriter> m_writerObject;
    MMF::IsoBaseMediaObjects::CBaseMediaWriter& m_writer;
    CTestComposer m_composer;
    std::vector<std::vector<uint8_t>> m_buffers;

private:
    bool m_plain;
    bool m_fragmented;
};
} // namespace MMFTest
