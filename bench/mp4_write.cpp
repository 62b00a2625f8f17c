// The recording write path: a 60 s 1280x720 25 fps H.264 + AAC FLV (made by
// Debian's ffmpeg at the first run, kept on tmpfs) recorded to an MP4 file
// on tmpfs through the library interface, as the MP4 sink drives it (packet
// times in ms, the caller's file-type box, the movie box at the end). The
// counter is CPU ms per second of media; bench/mp4_write_vs_ffmpeg.sh sets it
// beside `ffmpeg -c copy` to MP4.

#include <benchmark/benchmark.h>

#include "bench/BenchFlvClip.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "Library/ContainerLibs/MMF/ContainerLibrary.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaWriterInterfaceObject.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"

using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;

namespace
{
// The output file is overwritten by every recording and removed once the benchmark ends.
const char* const kOut = "/dev/shm/tavo-bench-mp4-write.mp4";
using BenchClip::SClip;
using BenchClip::SPacket;
using BenchClip::CpuSeconds;

// One recording as the MP4 sink makes it; false at the first refusal.
bool Record(const SClip& clip)
{
    // The API object comes from a shared instance and is not released here; only the streams
    // container, the parameter container and the file object made below are released.
    CMMFApi& api = *MMFApiGetInstance();
    CStreamsInfo* streams = api.CreateStreamsInfo();
    CParamsContainer* params = api.CreateParamsContainer();
    // From here on, each step runs only while ok still holds, so the first refusal skips every
    // later step but the cleanup at the end.
    bool ok = streams != nullptr && params != nullptr;
    if (ok)
    {
        SH264StreamInfo v;
        v.CreateBuffers();
        v.streamType = MMF_LIB_STREAM_TYPE_VIDEO;
        v.codec = MMF_CODEC_H264;
        v.width = 1280;
        v.height = 720;
        // The decoder configuration taken from the clip goes into the stream's buffers, as the MP4
        // sink would pass it.
        v.buffers->Add(clip.avcC.data(), static_cast<uint32_t>(clip.avcC.size()));
        SAudioStreamInfo a;
        a.CreateBuffers();
        a.streamType = MMF_LIB_STREAM_TYPE_AUDIO;
        a.codec = MMF_CODEC_AAC;
        a.sampleRate = 48000;
        a.channels = 1;
        a.sampleSize = 16;
        a.bitRate = 128000;
        a.samplesPerFrame = 1024;
        a.buffers->Add(clip.asc.data(), static_cast<uint32_t>(clip.asc.size()));
        // Video is added first and audio second, so streams 0 and 1 in the packets below refer to
        // them in that order.
        ok = streams->AddStream(v) == 0 && streams->AddStream(a) == 0;
    }
    // Both tables hold the pairs of stream index and 1000 (ms), in opposite order within each
    // pair. Each row is passed by address cast to an integer, so the rows are static and outlive
    // every call that gets them.
    static const uint32_t scales[2][2] = {{0, 1000}, {1, 1000}};
    static const uint32_t packetScales[2][2] = {{1000, 0}, {1000, 1}};
    // The first four bytes hold the box length, 28, big-endian, which must match sizeof(ftyp)
    // passed as bufferSize below.
    static const uint8_t ftyp[28] = {0,   0,   0,   28,  'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0,   0,
                                     0,   0,   'i', 's', 'o', 'm', 'a', 'v', 'c', '1', 'm', 'p', '4', '1'};
    CCustomBoxConfiguration ftypBox{};
    ftypBox.configurationId = 39;
    ftypBox.usageFlags = CUSTOM_BOX_FOR_WRITING;
    ftypBox.placementMode = 2;
    ftypBox.positionId = BOX_ID_FILE_START;
    ftypBox.contentFlags = CUSTOM_BOX_CONTENT_NEW_FILES;
    ftypBox.bufferSize = sizeof(ftyp);
    ftypBox.buffer = ftyp;
    CMMFFileAccessObject* object = nullptr;
    if (ok)
    {
        params->Add(PARAM_MOVIE_TIME_SCALE, 1000);
        params->Add(PARAM_TRACK_TIME_SCALE, reinterpret_cast<uintptr_t>(scales[0]));
        params->Add(PARAM_TRACK_TIME_SCALE, reinterpret_cast<uintptr_t>(scales[1]));
        ok = api.OpenFile(kOut, 2, streams, params, &object) == 0;
    }
    // The cast is only dereferenced when ok holds, and then OpenFile has set object.
    auto* writer = static_cast<CBaseMediaWriterInterfaceObject*>(object);
    // The packet time scales and the file-type box are set before WriteHeader, and this chain
    // stops at the first call that does not return 0.
    ok = ok && writer->SetParameter(PARAM_PACKET_TIME_SCALE, reinterpret_cast<uintptr_t>(packetScales[0])) == 0 &&
         writer->SetParameter(PARAM_PACKET_TIME_SCALE, reinterpret_cast<uintptr_t>(packetScales[1])) == 0 &&
         writer->SetParameter(1, reinterpret_cast<uintptr_t>(&ftypBox)) == 0 && writer->WriteHeader() == 0;
    for (size_t i = 0; ok && i < clip.packets.size(); ++i)
    {
        const SPacket& p = clip.packets[i];
        SMediaPacketInfo in{};
        in.streamIndex = p.stream;
        in.dts = p.dts;
        in.pts = p.pts;
        // Each packet points straight into the clip's bytes through in.data, and its length goes
        // in PACKET_WORD_SIZE.
        in.dataWords[PACKET_WORD_FLAGS] = p.key ? MMF_PACKET_FLAG_KEY_FRAME : 0;
        in.dataWords[PACKET_WORD_SIZE] = static_cast<uint32_t>(p.bytes.size());
        in.data = const_cast<uint8_t*>(p.bytes.data());
        ok = writer->WritePacket(&in) == 0;
    }
    // Close runs only after a full run. The file object, the streams and the parameters are freed
    // in every case.
    ok = ok && writer->Close(0) == 0;
    if (object != nullptr) MMF_DELETE(object);
    if (streams != nullptr) streams->Release();
    if (params != nullptr) params->Release();
    return ok;
}

void BM_Mp4Recording(benchmark::State& state)
{
    const SClip& clip = BenchClip::Clip60s();
    // An empty packet list or an empty audio configuration means the clip could not be made, so
    // the benchmark is skipped.
    if (clip.packets.empty() || clip.asc.empty())
    {
        state.SkipWithError("no clip (ffmpeg with libx264 needed)");
        return;
    }
    int context = 0;
    if (InitContainerLibrary(&context) != 1)
    {
        state.SkipWithError("library start-up failed");
        return;
    }
    // The duration is the last video decode time plus one 40 ms frame at 25 fps. For example, a
    // last dts of 59960 ms gives 60.0 s.
    const double media = clip.lastVideoDts / 1000.0 + 0.04;
    double cpu = 0;
    for (auto _ : state)
    {
        // Only the recording itself is counted, not the library start-up or the file removal.
        const double start = CpuSeconds();
        if (!Record(clip))
        {
            state.SkipWithError("recording failed");
            break;
        }
        cpu += CpuSeconds() - start;
    }
    ShutdownContainerLibrary();
    remove(kOut);
    // The total CPU is divided by the media length and the number of iterations. For example, 1.5
    // s of CPU over 5 runs of 60 s gives 1500 / 60 / 5 = 5 ms per media second.
    state.counters["cpu_ms_per_media_s"] = benchmark::Counter(cpu * 1000.0 / media / state.iterations());
}
BENCHMARK(BM_Mp4Recording)->Unit(benchmark::kMillisecond)->Iterations(5);
} // namespace
