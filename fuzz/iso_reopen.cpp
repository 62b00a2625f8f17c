// The input as a whole MP4/MOV file, reopened for writing (open mode 3): a
// refused reopening must leave the file byte for byte as it was; an accepted
// one takes one new sample on every stream and is closed, and a file whose
// close succeeds is a sequence of top-level boxes that fill it exactly.
// Two library-wide custom boxes ask for the stored boxes of the file (a
// 'udta' of the movie box kept as content, a 'uuid' at the top level
// rewritten in place at the close). Nothing may be left allocated. The file
// is read from memory-backed storage (/dev/shm where there is one) and
// written to memory (a copy of the input that the writer appends to), so
// that no input waits for a disk.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "Library/ContainerLibs/MMF/IO/CFsFileIO.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/CCustomBoxConfigurations.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Composers/StandardBaseMediaFileComposer.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaWriterInterfaceObject.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"
#include "FuzzTempFile.h"
#include "MemoryDiskFile.h"

using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;

namespace
{
void Check(bool condition)
{
    if (!condition) abort();
}

const std::string& InputPath()
{
    // Rewritten for every input: in memory where the runner does not say.
    return FuzzInputPath("iso_reopen_fuzz", ".mp4", access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
}

uint32_t KeepAsIs(void*, SBoxPosition*, uintptr_t, uintptr_t, uint32_t, void*)
{
    return 1;
}

bool RegisterStoredBoxes()
{
    static const char* udta[] = {"moov", "udta"};
    static const char* uuid[] = {"uuid"};
    CCustomBoxConfigurations& boxes = *MMFApiGetInstance()->GetCustomBoxConfigurations();
    boxes.SetTrackSelectCallback([](void*, uint32_t, uint32_t* track) {
        *track = 0xFFFFFFFF;
        return 1u;
    });
    CCustomBoxConfiguration kept{};
    kept.configurationId = 1;
    kept.usageFlags = CUSTOM_BOX_FOR_WRITING;
    kept.placementMode = 2;
    kept.positionId = BOX_ID_MOOV;
    kept.operation = BOX_POSITION_CLOSE;
    kept.boxPath = SBaseMediaBoxPath{udta, 2, 0};
    kept.contentFlags = CUSTOM_BOX_CONTENT_REOPENED;
    CCustomBoxConfiguration inPlace = kept;
    inPlace.configurationId = 2;
    inPlace.positionId = BOX_ID_FILE_START;
    inPlace.operation = BOX_POSITION_OPEN;
    inPlace.boxPath = SBaseMediaBoxPath{uuid, 1, 0};
    inPlace.contentFlags = CUSTOM_BOX_CONTENT_REOPENED_UPDATE;
    inPlace.updateCallback = &KeepAsIs;
    return boxes.Add(kept) == 0 && boxes.Add(inPlace) == 0;
}

uint32_t U32(const std::vector<uint8_t>& b, size_t at)
{
    return static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

// Top-level boxes that end exactly at the end of the file.
void CheckBoxes(const std::vector<uint8_t>& file)
{
    size_t at = 0;
    while (at < file.size())
    {
        Check(at + 8 <= file.size());
        uint64_t size = U32(file, at);
        if (size == 1)
        {
            Check(at + 16 <= file.size());
            size = static_cast<uint64_t>(U32(file, at + 8)) << 32 | U32(file, at + 12);
        }
        else if (size == 0)
        {
            size = file.size() - at;  // to the end of the file
        }
        Check(size >= 8 && size <= file.size() - at);
        at += size;
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool started = MMFApiInitialize() == 0 && RegisterStoredBoxes();
    Check(started);
    FILE* f = fopen(InputPath().c_str(), "wb");
    Check(f != nullptr);
    Check(fwrite(data, 1, size, f) == size);
    Check(fclose(f) == 0);

    // The file the writer appends to, in memory: it begins as the input.
    SFuzzMemoryDisk disk;
    disk.bytes.assign(data, data + size);
    const std::vector<uint8_t>& written = disk.bytes;
    CStandardBaseMediaFileComposer::SetFsFileFactory(&CFuzzMemoryFile::Create, &disk);
    CMMFApi& api = *MMFApiGetInstance();
    CStreamsInfo* streams = api.CreateStreamsInfo();
    Check(streams != nullptr);
    CMMFFileAccessObject* object = nullptr;
    const uint32_t code = api.OpenFile(InputPath().c_str(), 3, streams, nullptr, &object);
    if (code != 0)
    {
        Check(object == nullptr);
        Check(written.size() == size && (size == 0 || std::memcmp(written.data(), data, size) == 0));
    }
    else
    {
        auto* writer = static_cast<CBaseMediaWriterInterfaceObject*>(object);
        static const uint8_t kSample[64] = {0, 0, 0, 60, 0x65, 0x88, 0x84};
        for (uint32_t s = 0; s < streams->GetCount(); ++s)
        {
            const uint32_t scale[2] = {1000, s};
            writer->SetParameter(8, reinterpret_cast<uintptr_t>(scale));
            SMediaPacketInfo packet{};
            packet.streamIndex = s;
            // An hour after the start: past every stored sample of a sane file.
            packet.dts = 3600000;
            packet.pts = 3600000;
            packet.dataWords[PACKET_WORD_FLAGS] = MMF_PACKET_FLAG_KEY_FRAME;
            packet.dataWords[PACKET_WORD_SIZE] = sizeof(kSample);
            packet.data = const_cast<uint8_t*>(kSample);
            packet.packetUncompressedSize = 1024;
            writer->WritePacket(&packet);
        }
        if (writer->Close(0) == 0) CheckBoxes(written);
        MMF_DELETE(object);
    }
    CStandardBaseMediaFileComposer::SetFsFileFactory(nullptr, nullptr);
    streams->Release();
    unlink(InputPath().c_str());
    return 0;
}
