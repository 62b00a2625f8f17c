// The input as a whole MP4/MOV file in a temporary folder, reopened for
// writing (open mode 3): a refused reopening must leave the file byte for
// byte as it was; an accepted one takes one new sample on every stream and
// is closed. Nothing may be left allocated.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaWriterInterfaceObject.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"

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
    static const std::string path = "/tmp/iso_reopen_fuzz_" + std::to_string(getpid()) + ".mp4";
    return path;
}

std::vector<uint8_t> ReadBack()
{
    std::vector<uint8_t> bytes;
    FILE* f = fopen(InputPath().c_str(), "rb");
    if (f == nullptr) return bytes;
    uint8_t buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    fclose(f);
    return bytes;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool started = MMFApiInitialize() == 0;
    Check(started);
    FILE* f = fopen(InputPath().c_str(), "wb");
    Check(f != nullptr);
    Check(fwrite(data, 1, size, f) == size);
    Check(fclose(f) == 0);

    CMMFApi& api = *MMFApiGetInstance();
    CStreamsInfo* streams = api.CreateStreamsInfo();
    Check(streams != nullptr);
    CMMFFileAccessObject* object = nullptr;
    const uint32_t code = api.OpenFile(InputPath().c_str(), 3, streams, nullptr, &object);
    if (code != 0)
    {
        Check(object == nullptr);
        const std::vector<uint8_t> after = ReadBack();
        Check(after.size() == size && (size == 0 || std::memcmp(after.data(), data, size) == 0));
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
        writer->Close(0);
        MMF_DELETE(object);
    }
    streams->Release();
    unlink(InputPath().c_str());
    return 0;
}
