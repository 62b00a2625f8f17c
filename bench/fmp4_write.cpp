// The DASH output's write path: a 60 s 1280x720 25 fps H.264 + AAC FLV
// (made by Debian's ffmpeg at the first run, kept on tmpfs) cut into 2 s
// segments (split before every key frame, one fragment per segment)
// by one fragment writer per stream over in-memory data-thread blocks; each
// finished segment is written to a file on tmpfs, as the sink would serve it
// once. The counter is CPU ms per second of media; bench/
// fmp4_write_vs_ffmpeg.sh sets it beside `ffmpeg -c copy -f dash`.

#include <benchmark/benchmark.h>

#include "bench/BenchFlvClip.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "Library/ContainerLibs/MMF/ContainerLibrary.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Composers/BaseMediaSegmentComposer.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/FormatObjects/BaseMediaWriterFormatObject.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Fragments/FragmentWriter.h"
#include "tests/Library/ContainerLibs/MMF/DataThreadsDouble.h"

using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;

namespace
{
// Each served chain becomes one file in this directory, named from the stream, the kind and a
// running count, for example "v-seg-3.m4s".
const char* const kOut = "/dev/shm/tavo-bench-fmp4-out";
using BenchClip::SClip;
using BenchClip::SPacket;
using BenchClip::CpuSeconds;

// Keeps only the code of the latest reported error and drops the second argument.
class CErrors : public CErrorReporting
{
public:
    void SetError(uint32_t code, uint32_t) override { last = code; }
    uint32_t last = 0;
};

// One stream's writer, as the DASH output opens it.
class CStreamWriter
{
public:
    // The numeric constructor arguments are passed as they stand; both stream branches attach the
    // clip's decoder configuration bytes to the stream before it is added.
    CStreamWriter(const SClip& clip, bool video)
        : m_params(2, m_streams, true, m_errors), m_allocator(20, &m_errors),
          m_writer(15, true, m_streams, nullptr, m_allocator, nullptr, m_params, m_errors),
          m_fragments(0, m_streams, m_allocator, nullptr, m_params, m_errors),
          m_composer(m_streams, m_mapping, m_params, m_writer, m_fragments, m_threads, m_errors), m_video(video)
    {
        if (video)
        {
            SH264StreamInfo v;
            v.CreateBuffers();
            v.streamType = MMF_LIB_STREAM_TYPE_VIDEO;
            v.codec = MMF_CODEC_H264;
            // The clip runs at 25 fps, so the numerator is 25 and frames are 40 ms apart.
            v.rateNumerator = 25;
            v.width = 1280;
            v.height = 720;
            v.buffers->Add(clip.avcC.data(), static_cast<uint32_t>(clip.avcC.size()));
            m_streams.AddStream(v);
        }
        else
        {
            SAudioStreamInfo a;
            a.CreateBuffers();
            a.streamType = MMF_LIB_STREAM_TYPE_AUDIO;
            a.codec = MMF_CODEC_AAC;
            // These values describe the clip as mono 48 kHz AAC with 1024 samples per frame, so
            // each frame spans 1024 / 48000 ≈ 21.3 ms.
            a.sampleRate = 48000;
            a.channels = 1;
            a.sampleSize = 16;
            a.samplesPerFrame = 1024;
            a.buffers->Add(clip.asc.data(), static_cast<uint32_t>(clip.asc.size()));
            m_streams.AddStream(a);
        }
        // The && chain stops at the first failing step and leaves m_ok false; Open reports success
        // with 0. The packet time scale of 1000 matches the clip's dts and pts in milliseconds.
        CBasicParamsContainer params;
        m_ok = m_params.ApplyParameters(&params) &&
               m_params.SetParameter(PARAM_PACKET_TIME_SCALE, SBaseMediaParamValue{1000, 0}) &&
               m_writer.SetTrackIdMapping(&m_mapping) && m_writer.Initialize(nullptr) &&
               m_fragments.Initialize(&m_mapping) && m_fragments.Open(nullptr) && m_composer.Open() == 0 &&
               m_composer.WriteFileHeader();
        // A zero chain head counts as failure; on success the init chain is served whole, once.
        uint32_t init = 0;
        m_ok = m_ok && m_composer.GetInitializationData(&init) && init != 0;
        if (m_ok) Serve(init, true, "init");
    }
    // Runs on every destruction, including writers whose construction set m_ok to false.
    ~CStreamWriter() { m_composer.Close(0); }

    // Converts the clip timestamps through the params, opens media data, then adds a packet whose
    // dts and pts are the converted values. Both packet structures point at p.bytes; this method
    // makes no copy of them.
    bool Write(const SPacket& p)
    {
        SMediaPacketInfo in{};
        in.dts = p.dts;
        in.pts = p.pts;
        in.dataWords[PACKET_WORD_FLAGS] = p.key ? MMF_PACKET_FLAG_KEY_FRAME : 0;
        in.dataWords[PACKET_WORD_SIZE] = static_cast<uint32_t>(p.bytes.size());
        in.data = const_cast<uint8_t*>(p.bytes.data());
        SBaseMediaPacketInfo out{};
        const SBaseMediaFragmentPacket packet{0, 0, 0, in.dataWords[PACKET_WORD_FLAGS], p.bytes.data(),
                                              static_cast<uint32_t>(p.bytes.size())};
        if (!m_params.GetBaseMediaPacketInfo(in, out) || !m_composer.BeginMediaData()) return false;
        SBaseMediaFragmentPacket timed = packet;
        timed.dts = out.dts;
        timed.pts = out.pts;
        return m_fragments.AddPacket(timed);
    }
    // Closes the current segment before `next`, using its pts and dts, and serves the returned
    // chain as a segment file.
    bool Split(const SPacket& next)
    {
        uint32_t head = 0;
        return m_composer.NewSegmentBeforePacket(true, next.pts, next.dts, &head) && Serve(head, false, "seg");
    }
    // A zero head after Finish means no segment was left open, which still counts as success.
    bool Finish()
    {
        uint32_t head = 0;
        return m_composer.Finish(&head) && (head == 0 || Serve(head, false, "seg"));
    }
    bool Ok() const { return m_ok; }

private:
    // The served bytes of the chain into a file, once; the chain is released.
    bool Serve(uint32_t head, bool whole, const char* kind)
    {
        const std::vector<uint8_t> bytes = whole ? m_threads.Payload(head) : m_threads.Segment(head);
        m_threads.Release(head);
        const std::string path = std::string(kOut) + "/" + (m_video ? "v-" : "a-") + kind + "-" +
                                 std::to_string(m_served++) + ".m4s";
        FILE* f = fopen(path.c_str(), "wb");
        if (f == nullptr) return false;
        // An empty chain still gives an empty file and counts as written.
        const bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        return fclose(f) == 0 && ok;
    }

    // Members are built in this order, not in initializer order, so m_streams, m_params,
    // m_mapping, m_allocator and m_threads exist before the writer, fragments and composer that
    // take them.
    CErrors m_errors;
    CBasicStreamsInfo m_streams;
    CBaseMediaParams m_params;
    CBaseMediaOneToOneMapping m_mapping;
    CBasicAllocator m_allocator;
    MMFTest::CDataThreadsDouble m_threads;
    CBaseMediaWriterFormatObject m_writer;
    CBaseMediaFragmentWriter m_fragments;
    CBaseMediaSegmentComposer m_composer;
    bool m_video;
    bool m_ok;
    uint32_t m_served = 0;
};

void BM_Fmp4Segments2s(benchmark::State& state)
{
    const SClip& clip = BenchClip::Clip60s();
    if (clip.video.empty() || clip.audio.empty())
    {
        state.SkipWithError("no clip (ffmpeg with libx264 needed)");
        return;
    }
    int context = 0;
    // A return of 1 means the library started.
    if (InitContainerLibrary(&context) != 1)
    {
        state.SkipWithError("library start-up failed");
        return;
    }
    // The exit status is ignored; if the directory is missing, fopen fails in Serve and the run
    // stops with "writing failed".
    system((std::string("mkdir -p ") + kOut).c_str());
    // Media length is the last video dts plus one 40 ms frame; a last dts of 59960 ms gives 60.0
    // s.
    const double media = clip.video.back().dts / 1000.0 + 0.04;
    double cpu = 0;
    // The timed span covers building both writers, all writes and all file output. The writers are
    // destroyed after the CPU reading, so Close is not counted.
    for (auto _ : state)
    {
        const double start = CpuSeconds();
        CStreamWriter video(clip, true), audio(clip, false);
        bool ok = video.Ok() && audio.Ok();
        size_t a = 0;
        uint32_t keys = 0;
        uint64_t split = 0;
        bool splitPending = false;
        for (size_t v = 0; ok && v < clip.video.size(); ++v)
        {
            const SPacket& p = clip.video[v];
            // The first key frame opens the first segment and is not split on. Every later key
            // frame splits the video before it is written, so key frames every 2000 ms give splits
            // at 2000, 4000 and so on.
            if (p.key && keys++ != 0)
            {
                ok = video.Split(p);
                split = p.dts;
                splitPending = true;
            }
            // Audio up to this frame's time, ending its segment at the split.
            while (ok && a < clip.audio.size() && clip.audio[a].dts <= p.dts)
            {
                // Audio splits once per video split, at the first audio packet whose dts is at or
                // past the video split. Audio with dts up to the current video dts goes first, so
                // a packet exactly at the split starts the new audio segment.
                if (splitPending && clip.audio[a].dts >= split)
                {
                    ok = audio.Split(clip.audio[a]);
                    splitPending = false;
                }
                ok = ok && audio.Write(clip.audio[a++]);
            }
            ok = ok && video.Write(p);
        }
        while (ok && a < clip.audio.size()) ok = audio.Write(clip.audio[a++]);
        ok = ok && video.Finish() && audio.Finish();
        if (!ok)
        {
            state.SkipWithError("writing failed");
            break;
        }
        cpu += CpuSeconds() - start;
    }
    ShutdownContainerLibrary();
    // Total CPU seconds are turned into milliseconds per media second per iteration; 0.3 s per run
    // over 60.04 s gives about 5.
    state.counters["cpu_ms_per_media_s"] = benchmark::Counter(cpu * 1000.0 / media / state.iterations());
}
BENCHMARK(BM_Fmp4Segments2s)->Unit(benchmark::kMillisecond)->Iterations(5);
} // namespace
