/*
 * CServerBoxes, the first member, starts the container library so the custom boxes exist before
 * the writers are built. CFragmentRig then builds the parameters, allocator, data-threads double,
 * a file-level writer, the fragment writer and the segment composer, all sharing the streams,
 * mapping and error recorder. Callers Open once, then Write packets, SplitBefore to end segments
 * and Finish. Each returned head block is kept for Segment, Description and WriteFiles.
 */
#pragma once

// The fragment writer and the segment composer over the data-threads double,
// wired the way the writer interface object wires them for the DASH output:
// the file-level writer gives the initialisation data, packets go through
// the timing parameters to the fragment writer. Packet times are in ms.

#include <memory>
#include <string>
#include <vector>

#include "DataThreadsDouble.h"
#include "WriterTestRig.h"

#include "Library/ContainerLibs/MMF/ContainerLibrary.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Composers/BaseMediaSegmentComposer.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Fragments/FragmentWriter.h"

namespace MMFTest
{
// An AAC stream with its AudioSpecificConfig.
inline void AddAacStream(MMF::CBasicStreamsInfo& streams, const std::vector<uint8_t>& config, uint32_t rate,
                         uint32_t channels)
{
    // Fixed at 16-bit samples and 1024 samples per frame; an empty config adds no decoder buffer.
    MMF::SAudioStreamInfo a;
    a.CreateBuffers();
    a.streamType = MMF::MMF_LIB_STREAM_TYPE_AUDIO;
    a.codec = MMF::MMF_CODEC_AAC;
    a.sampleRate = rate;
    a.channels = channels;
    a.sampleSize = 16;
    a.samplesPerFrame = 1024;
    if (!config.empty()) a.buffers->Add(config.data(), static_cast<uint32_t>(config.size()));
    streams.AddStream(a);
}

// The server's two custom boxes ('ftyp', 'styp') registered for the rig's life.
class CServerBoxes
{
public:
    // Shutdown happens only if InitContainerLibrary answered 1, so the destructor stops only what
    // this object started.
    CServerBoxes() { m_started = InitContainerLibrary(&m_context) == 1; }
    ~CServerBoxes()
    {
        if (m_started) ShutdownContainerLibrary();
    }
    bool Started() const { return m_started; }

private:
    int m_context = 0;
    bool m_started = false;
};

class CFragmentRig
{
public:
    // plain: the base file-level writer (any codec) instead of the format object.
    CFragmentRig(CWriterStreams& streams, uint32_t referenceStream = 0, bool plain = false)
        : m_streams(streams), m_params(2, streams, true, m_errors), m_allocator(20, &m_errors),
          m_writer(plain ? new MMF::IsoBaseMediaObjects::CBaseMediaWriter(true, streams, nullptr, m_allocator, nullptr,
                                                                          m_params, m_errors)
                         : new MMF::IsoBaseMediaObjects::CBaseMediaWriterFormatObject(
                               15, true, streams, nullptr, m_allocator, nullptr, m_params, m_errors)),
          m_fragments(referenceStream, streams, m_allocator, nullptr, m_params, m_errors),
          m_composer(streams, m_mapping, m_params, *m_writer, m_fragments, m_threads, m_errors), m_plain(plain)
    {
    }
    ~CFragmentRig() { m_composer.Close(0); }

    // custom: a container with custom boxes for the fragment writer.
    bool Open(MMF::CParamsContainer* custom = nullptr)
    {
        // Times in ms throughout, as the DASH output sets them.
        MMF::CBasicParamsContainer params;
        params.Add(MMF::IsoBaseMediaObjects::PARAM_MOVIE_TIME_SCALE, 1000);
        // Track scales are passed as addresses of {stream, 1000} pairs in m_trackScales, so those
        // pairs must outlive the parameters. Only the first four streams get one.
        for (uint32_t s = 0; s < m_streams.GetCount() && s < 4; ++s)
        {
            m_trackScales[s][0] = s;
            m_trackScales[s][1] = 1000;
            params.Add(MMF::IsoBaseMediaObjects::PARAM_TRACK_TIME_SCALE, reinterpret_cast<uintptr_t>(m_trackScales[s]));
        }
        if (!m_params.ApplyParameters(&params)) return false;
        for (uint32_t s = 0; s < m_streams.GetCount(); ++s)
        {
            // Every stream's packet time scale is 1000, so packet dts and pts are taken as ms.
            if (!m_params.SetParameter(MMF::IsoBaseMediaObjects::PARAM_PACKET_TIME_SCALE,
                                       MMF::IsoBaseMediaObjects::SBaseMediaParamValue{1000, s}))
                return false;
        }
        // The mapping is set before Initialize, and the same mapping is later handed to the
        // fragment writer.
        if (!m_writer->SetTrackIdMapping(&m_mapping) || !m_writer->Initialize(nullptr)) return false;
        // Plain rigs stamp 'mp4v' or 'mp4a' as the sample entry format of each track.
        for (uint32_t s = 0; m_plain && s < m_streams.GetCount(); ++s)
        {
            auto* track = m_writer->GetTrackByStreamIndex(s);
            if (track->GetVisualSampleEntry() != nullptr) std::memcpy(track->GetVisualSampleEntry()->format, "mp4v", 4);
            if (track->GetAudioSampleEntry() != nullptr) std::memcpy(track->GetAudioSampleEntry()->format, "mp4a", 4);
        }
        // Order: the fragment writer is initialised with the mapping and opened with the custom
        // boxes, then the composer is opened and writes the file header. Any failure makes Open
        // answer false.
        if (!m_fragments.Initialize(&m_mapping) || !m_fragments.Open(custom) || m_composer.Open() != 0 ||
            !m_composer.WriteFileHeader())
            return false;
        // The output takes the initialisation data at once.
        m_init = Init();
        return !m_init.empty();
    }
    bool Write(uint32_t stream, uint64_t dts, uint64_t pts, bool key, const std::vector<uint8_t>& bytes)
    {
        return WriteRaw(stream, dts, pts, key, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    bool WriteRaw(uint32_t stream, uint64_t dts, uint64_t pts, bool key, const uint8_t* data, uint32_t size)
    {
        // Flags and size travel in dataWords. The converted times in out, not the input times, are
        // what the fragment writer receives.
        MMF::SMediaPacketInfo in{};
        in.streamIndex = stream;
        in.dts = dts;
        in.pts = pts;
        in.dataWords[MMF::PACKET_WORD_FLAGS] = key ? MMF::MMF_PACKET_FLAG_KEY_FRAME : 0;
        in.dataWords[MMF::PACKET_WORD_SIZE] = size;
        in.data = const_cast<uint8_t*>(data);
        MMF::IsoBaseMediaObjects::SBaseMediaPacketInfo out{};
        // BeginMediaData is called before every packet.
        if (!m_params.GetBaseMediaPacketInfo(in, out) || !m_composer.BeginMediaData()) return false;
        const MMF::IsoBaseMediaObjects::SBaseMediaFragmentPacket packet{stream, out.dts, out.pts,
                                                                         key ? MMF::MMF_PACKET_FLAG_KEY_FRAME : 0u,
                                                                         data, size};
        return m_fragments.AddPacket(packet);
    }
    // Ends the segment before a packet; the head block, 0 on failure.
    uint32_t SplitBefore(uint64_t dts, uint64_t pts, bool exact = true)
    {
        uint32_t head = 0;
        // The exact flag goes straight to the composer; a head of 0 is not kept, so m_heads
        // indexes only segments that were produced.
        return m_composer.NewSegmentBeforePacket(exact, pts, dts, &head) ? Keep(head) : 0;
    }
    uint32_t Finish()
    {
        uint32_t head = 0;
        return m_composer.Finish(&head) ? Keep(head) : 0;
    }
    std::vector<uint8_t> Init()
    {
        uint32_t first = 0;
        // A failed call or an empty chain gives no bytes, which makes Open answer false.
        if (!m_composer.GetInitializationData(&first) || first == 0) return {};
        std::vector<uint8_t> bytes = m_threads.Payload(first);
        // The whole chain is released after copying, so the double can free its blocks.
        m_threads.Release(first);
        return bytes;
    }
    std::vector<uint8_t> Segment(size_t i) { return m_threads.Segment(m_heads.at(i)); }
    MMF::SMMFSegmentDescription Description(size_t i) { return m_threads.Description(m_heads.at(i)); }
    // init.mp4 and seg-N.m4s into dir, and their concatenation as all.mp4.
    std::string WriteFiles(const std::string& dir)
    {
        // all.mp4 is the initialisation data followed by every segment in order.
        std::vector<uint8_t> all = m_init;
        WriteBytes(dir + "/init.mp4", all);
        for (size_t i = 0; i < m_heads.size(); ++i)
        {
            const std::vector<uint8_t> segment = Segment(i);
            WriteBytes(dir + "/seg-" + std::to_string(i + 1) + ".m4s", segment);
            all.insert(all.end(), segment.begin(), segment.end());
        }
        WriteBytes(dir + "/all.mp4", all);
        return dir + "/all.mp4";
    }
    static void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
    {
        FILE* f = fopen(path.c_str(), "wb");
        // A path that cannot be opened writes nothing, and write errors are not reported.
        if (f == nullptr) return;
        if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }

    CServerBoxes m_boxes;
    CRecordingErrors m_errors;
    CWriterStreams& m_streams;
    MMF::IsoBaseMediaObjects::CBaseMediaParams m_params;
    MMF::IsoBaseMediaObjects::CBaseMediaOneToOneMapping m_mapping;
    MMF::CBasicAllocator m_allocator;
    CDataThreadsDouble m_threads;
    // Declared after m_params, m_allocator and m_threads and before m_composer, which takes
    // *m_writer; members are built in this declared order.
    std::unique_ptr<MMF::IsoBaseMediaObjects::CBaseMediaWriter> m_writer;
    MMF::IsoBaseMediaObjects::CBaseMediaFragmentWriter m_fragments;
    MMF::IsoBaseMediaObjects::CBaseMediaSegmentComposer m_composer;
    std::vector<uint32_t> m_heads;
    std::vector<uint8_t> m_init;
    // The {stream, 1000} pairs whose addresses are handed to the parameters in Open.
    uint32_t m_trackScales[4][2] = {};

private:
    uint32_t Keep(uint32_t head)
    {
        if (head != 0) m_heads.push_back(head);
        return head;
    }
    bool m_plain;
};
} // namespace MMFTest
