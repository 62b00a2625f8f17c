// The input as a whole MP4/MOV file, opened the way the library opens files
// for reading: two reader objects share the parsed context, one reads its
// large tables through windows, the other loads them. Each is walked in one
// packet order (a bounded number of packets, with data), moved back, sought
// in every mode, moved by key frames, asked for its mappings, values and
// boxes. Nothing may be left allocated once both are closed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaReaderInterfaceObject.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"
#include "FuzzTempFile.h"

using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;

namespace
{
// Aborting turns any broken expectation into a crash the fuzzer records.
void Check(bool condition)
{
    if (!condition) abort();
}

// The same temporary path is written with the input and then opened by both readers.
const std::string& InputPath()
{
    return FuzzInputPath("iso_reader_fuzz", ".mp4");
}

void Walk(CBaseMediaReaderInterfaceObject& reader, uint32_t largeTables, uint32_t ordering)
{
    uint32_t tracks = reader.GetReader()->GetTrackCount();
    for (uint32_t t = 0; t < tracks; ++t)
    {
        // Only track 0 gets 1000 in its first field; every other track gets 0.
        STrackReadingParams params{t == 0 ? 1000u : 0u, t, 0, nullptr, nullptr, nullptr};
        reader.SetTrackReadingParams(t, &params);
        uint64_t value = 0;
        // Types 6 to 20 are asked, but not 11, 12 or 15. Types 11 and 12 are asked later only for
        // files under 2000 packets, and 15 only in Look with a sized buffer.
        for (uint32_t type = 6; type <= 20; ++type)
            if (type != 15 && type != 11 && type != 12) reader.GetValue(type, t, &value);
        uint64_t times[3] = {0, 500, 1000000};
        uint32_t indexes[3] = {0, 1, 2};
        reader.MapTimeStampsToSampleIndexes(t, t, 3, times, indexes);
        reader.MapSampleIndexesToTimeStamps(t, t, 3, indexes, times);
        uint64_t duration = 0;
        uint32_t delta = 0;
        reader.GetTrackDurationBeforeLastSample(t, &duration, &delta);
        reader.GetTrackEditOffset(t);
        CBaseMediaEnumerateSamples* enumerator = nullptr;
        if (reader.CreateSampleEnumerator(t, &enumerator) == 0 && enumerator != nullptr)
        {
            uint64_t time = 0;
            // Each answer is fed back as the next time asked, stopping at 64 steps or the first
            // non-zero code.
            for (int i = 0; i < 64 && enumerator->GetNextSampleTimeAfter(time, time) == 0; ++i)
            {
            }
            MMF_DELETE(enumerator);
        }
    }
    // A failed StartReading skips all packet reading and positioning for this reader.
    if (reader.StartReading(largeTables, ordering) != 0) return;
    uint64_t count = reader.GetPacketCount64();
    // A file of 10000 packets is read for its first 300 only.
    uint64_t limit = count < 300 ? count : 300;
    for (uint64_t i = 0; i < limit; ++i)
    {
        SMediaPacketInfo info{};
        if (reader.ReadPacket(&info) == 0)
        {
            // A packet read must name an existing track, and any non-empty unit must have data.
            Check(info.track < tracks);
            Check(info.unit.size == 0 || info.unit.data != nullptr);
            reader.ReleasePacket(&info);
        }
        if (reader.MovePosition(1) != 0) break;
    }
    // From where the loop stopped, the walk moves back three, then to the last packet, then to the
    // middle. With no packets only SetPosition(0) runs.
    reader.MovePosition(-3);
    if (count > 0) reader.SetPosition(count - 1);
    reader.SetPosition(count / 2);
    uint64_t value = 0;
    for (uint32_t t = 0; t < tracks && t < 4; ++t)
    {
        // The eight seek modes are tried at times 0, 40, …, 280 on at most four tracks.
        for (uint32_t mode = 0; mode < 8; ++mode) reader.SeekToTime(t, 40 * mode, mode);
        reader.MoveTrackPositionByKeyFrames(t, 1);
        reader.MoveTrackPositionByKeyFrames(t, -1);
        reader.MoveTrackPosition(t, 2);
        reader.SetTrackPosition(t, 0);
        if (count < 2000)
        {
            reader.GetValue(11, t, &value);
            reader.GetValue(12, t, &value);
        }
        SMediaPacketInfo info{};
        if (reader.ReadPacket(&info) == 0) reader.ReleasePacket(&info);
        uint32_t size = 0;
        reader.GetCurrentPacketSize(&size);
        uint64_t pts = 0, dts = 0;
        reader.GetCurrentPacketTimes(&pts, &dts);
    }
}

void Look(CBaseMediaReaderInterfaceObject& reader)
{
    uint64_t value = 0;
    reader.GetValue(1, 0, &value);
    reader.GetValue(2, 0, &value);
    // Value 15 is fetched only when value 16 reports at most 4096, the byte size of the 512-word
    // buffer.
    if (reader.GetValue(16, 0, &value) == 0 && value <= 4096)
    {
        uint64_t buffer[512];
        reader.GetValue(15, sizeof(buffer), buffer);
    }
    reader.IsMdatAfterWide();
    static const char* const kPaths[][3] = {{"moov", "udta", nullptr}, {"~vse", nullptr, nullptr}, {"stsd", "~ase", nullptr}};
    // Each size counts the names in its path before the null. Each path is tried for track -1 and
    // tracks 0 and 1.
    static const uint32_t kSizes[] = {2, 1, 2};
    for (int32_t track = -1; track < 2; ++track)
    {
        for (uint32_t i = 0; i < 3; ++i)
        {
            SBaseMediaBoxPath path{const_cast<const char**>(kPaths[i]), kSizes[i], 0};
            SBaseMediaBoxInfo info{};
            IO::CFileIO* io = nullptr;
            // A box reader that is handed out is owned here. One byte is read from it, then it is
            // deleted.
            if (reader.GetBoxReader(&path, track, 0, &info, &io) == 0)
            {
                uint8_t byte = 0;
                io->Read(&byte, 1);
                MMF_DELETE(io);
            }
        }
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Inputs over 1 MiB are skipped.
    if (size > (1u << 20)) return 0;
    // Library set-up runs once per process; every later input reuses it.
    static bool started = MMFApiInitialize() == 0;
    Check(started);
    FILE* f = fopen(InputPath().c_str(), "wb");
    Check(f != nullptr);
    Check(size == 0 || fwrite(data, 1, size, f) == size);
    fclose(f);

    // The live block count is compared after the inner scope, once both readers and the stream
    // info are destroyed.
    const uint32_t before = MMFGetLiveBlockCount();
    {
        CBasicStreamsInfo streams;
        Check(streams.Reset());
        CBaseMediaReaderInterfaceObject first;
        CBaseMediaReaderInterfaceObject second;
        if (first.Open(InputPath().c_str(), 2, 1, &streams, nullptr) == 0)
        {
            // The second reader is opened only after the first succeeds, and it must succeed on
            // the same shared stream info.
            Check(second.Open(InputPath().c_str(), 2, 1, &streams, nullptr) == 0);
            Look(first);
            Walk(first, 1, 1);
            // The second reader hands H.264 packets out with start codes.
            Check(second.SetParameter(17, 0) == 0);
            Walk(second, 0, 0);
        }
    }
    // Once both readers are gone, no entry may stay in the shared file cache.
    Check(MMFApiGetSharedFileCache()->GetEntryCount() == 0);
    Check(MMFGetLiveBlockCount() == before);
    unlink(InputPath().c_str());
    return 0;
}
