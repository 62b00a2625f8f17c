#pragma once

// Recordings through the library interface, driven the way the MP4 sink
// drives the writer: parameters 12, 13 and optional 20 in the container,
// OpenFile mode 2, parameter 8 per stream, parameter 1 (the caller's
// file-type box), WriteHeader, packets in decoding order, Close. Also a
// POSIX file for the composer's test hook that turns zero blocks into holes
// and refuses writes past a limit.

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "Library/ContainerLibs/MMF/WriterClips.h"
#include "Library/ContainerLibs/MMF/WriterTestComposer.h"

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Composers/StandardBaseMediaFileComposer.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaWriterInterfaceObject.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"

namespace MMFTest
{
struct SAudioClip
{
    std::vector<uint8_t> config;  // AudioSpecificConfig
    std::vector<SClipPacket> frames;
};

// The AAC tags of an FLV file; every length is checked against what is left.
inline SAudioClip ReadFlvAudio(const std::string& path)
{
    SAudioClip clip;
    const std::string text = ReadFile(path);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
    const size_t size = text.size();
    if (size < 13) return clip;
    size_t at = (static_cast<size_t>(p[5]) << 24 | p[6] << 16 | p[7] << 8 | p[8]) + 4;
    while (at + 11 <= size)
    {
        const size_t length = static_cast<size_t>(p[at + 1]) << 16 | p[at + 2] << 8 | p[at + 3];
        const uint64_t time = (static_cast<uint64_t>(p[at + 7]) << 24) | p[at + 4] << 16 | p[at + 5] << 8 | p[at + 6];
        const size_t body = at + 11;
        if (body + length + 4 > size) break;
        if (p[at] == 8 && length >= 2 && (p[body] >> 4) == 10)
        {
            const uint8_t* data = p + body + 2;
            if (p[body + 1] == 0)
                clip.config.assign(data, data + length - 2);
            else
                clip.frames.push_back(SClipPacket{time, time, true, std::vector<uint8_t>(data, data + length - 2)});
        }
        at = body + length + 4;
    }
    return clip;
}

// The H.265 clip (tests/data/mmf-composer/hevc.mp4, one track, no B-frames):
// its decoder configuration record (the 'hvcC' payload) in avcC, and its
// packets as ffprobe lists them (times in ms). Empty when ffprobe fails.
inline SFlvClip ReadHevcClip()
{
    SFlvClip clip;
    const std::string path = std::string(TAVO_TEST_DATA_DIR) + "/mmf-composer/hevc.mp4";
    const std::string text = ReadFile(path);
    const std::vector<uint8_t> file(text.begin(), text.end());
    const std::vector<uint8_t> entry = FindBox(file, "moov/trak/mdia/minf/stbl/stsd/hvc1");
    for (size_t at = 86; at + 8 <= entry.size();)
    {
        const uint32_t size = BoxU32(entry, at);
        if (size < 8 || at + size > entry.size()) break;
        if (std::memcmp(&entry[at + 4], "hvcC", 4) == 0) clip.avcC.assign(entry.begin() + at + 8, entry.begin() + at + size);
        at += size;
    }
    FILE* pipe = popen(("ffprobe -v error -show_entries packet=pts_time,dts_time,pos,size,flags -of csv=p=0 '" + path +
                        "'").c_str(),
                       "r");
    if (pipe == nullptr) return clip;
    char line[256];
    while (fgets(line, sizeof(line), pipe) != nullptr)
    {
        double pts = 0, dts = 0;
        unsigned long long pos = 0, size = 0;
        char flags[8] = {};
        if (sscanf(line, "%lf,%lf,%llu,%llu,%7s", &pts, &dts, &size, &pos, flags) != 5) continue;
        if (pos + size > file.size()) break;
        SClipPacket packet;
        packet.pts = static_cast<uint64_t>(pts * 1000 + 0.5);
        packet.dts = static_cast<uint64_t>(dts * 1000 + 0.5);
        packet.key = flags[0] == 'K';
        packet.bytes.assign(file.begin() + pos, file.begin() + pos + size);
        clip.video.push_back(packet);
    }
    pclose(pipe);
    return clip;
}

// Top-level boxes of a file: type and size, in file order.
inline std::vector<std::string> TopLevelBoxes(const std::vector<uint8_t>& file)
{
    std::vector<std::string> boxes;
    size_t at = 0;
    while (at + 8 <= file.size())
    {
        uint64_t size = BoxU32(file, at);
        if (size == 1 && at + 16 <= file.size()) size = BoxU64(file, at + 8);
        boxes.push_back(std::string(reinterpret_cast<const char*>(&file[at + 4]), 4) + " " + std::to_string(size));
        if (size < 8) break;
        at += size;
    }
    return boxes;
}

inline std::vector<uint8_t> FileBytes(const std::string& path)
{
    const std::string text = ReadFile(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

inline bool FileExists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// The file-type box of the MP4 sink: "isom", then "avc1" with video, then
// "mp41" with AAC.
inline std::vector<uint8_t> SinkFtyp(bool video, bool aac)
{
    std::vector<uint8_t> box = {0, 0, 0, 0, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 0, 0, 'i', 's', 'o', 'm'};
    if (video) box.insert(box.end(), {'a', 'v', 'c', '1'});
    if (aac) box.insert(box.end(), {'m', 'p', '4', '1'});
    box[3] = static_cast<uint8_t>(box.size());
    return box;
}

inline MMF::IsoBaseMediaObjects::CCustomBoxConfiguration FileStartBox(const std::vector<uint8_t>& bytes)
{
    using namespace MMF::IsoBaseMediaObjects;
    CCustomBoxConfiguration c{};
    c.configurationId = 39;
    c.usageFlags = CUSTOM_BOX_FOR_WRITING;
    c.placementMode = 2;
    c.positionId = BOX_ID_FILE_START;
    c.operation = BOX_POSITION_OPEN;
    c.contentFlags = CUSTOM_BOX_CONTENT_NEW_FILES;
    c.bufferSize = static_cast<uint32_t>(bytes.size());
    c.buffer = bytes.data();
    return c;
}

// The library as the server starts it: the 'iso6' file-type box registered
// at the file start.
class CLibraryFixture
{
public:
    CLibraryFixture()
    {
        m_started = MMFApiInitialize() == 0;
        if (!m_started) return;
        MMF::IsoBaseMediaObjects::CCustomBoxConfigurations& boxes = *MMFApiGetInstance()->GetCustomBoxConfigurations();
        boxes.SetTrackSelectCallback([](void*, uint32_t, uint32_t* track) {
            *track = 0xFFFFFFFF;
            return 1u;
        });
        m_started = boxes.Add(FileStartBox(FtypBox())) == 0;
    }
    ~CLibraryFixture() { MMFApiDeinitialize(); }
    bool Started() const { return m_started; }

private:
    bool m_started = false;
};

struct SPacket
{
    uint32_t stream;
    uint64_t dts;
    uint64_t pts;
    bool key;
    const std::vector<uint8_t>* bytes;
    uint32_t size;  // may exceed bytes when the object under the file skips them
};

// One recording: the B-frame clip's H.264 track, optionally its AAC track
// (and a filler AAC track before the clip for files past 4 GiB).
class CRecording
{
public:
    CRecording(bool audio, uint32_t reserve, bool hevc = false) : m_audio(audio), m_reserve(reserve), m_hevc(hevc)
    {
        m_video = hevc ? ReadHevcClip() : ReadFlvClip(ClipPath("bframes.flv"));
        m_sound = ReadFlvAudio(ClipPath("bframes.flv"));
        m_ftyp = SinkFtyp(true, audio);
        m_ftypBox = FileStartBox(m_ftyp);
    }
    ~CRecording()
    {
        if (m_object != nullptr) MMF_DELETE(m_object);
        if (m_streams != nullptr) m_streams->Release();
        if (m_params != nullptr) m_params->Release();
    }

    // Parameters 12, 13 (and 20) and OpenFile; extra ids go into the
    // container after them.
    uint32_t Open(const std::string& path, const std::vector<std::pair<uint32_t, uintptr_t>>& extra = {})
    {
        MMF::CMMFApi& api = *MMFApiGetInstance();
        m_streams = api.CreateStreamsInfo();
        m_params = api.CreateParamsContainer();
        if (m_streams == nullptr || m_params == nullptr) return 1;
        MMF::SH264StreamInfo h264;
        MMF::SH265StreamInfo h265;
        MMF::SVideoStreamInfo& v = m_hevc ? static_cast<MMF::SVideoStreamInfo&>(h265) : h264;
        if (v.CreateBuffers() != 0) return 1;
        v.streamType = MMF::MMF_LIB_STREAM_TYPE_VIDEO;
        v.codec = m_hevc ? MMF::MMF_CODEC_H265 : MMF::MMF_CODEC_H264;
        v.width = 64;
        v.height = 48;
        if (v.buffers->Add(m_video.avcC.data(), static_cast<uint32_t>(m_video.avcC.size())) != 0 ||
            m_streams->AddStream(v) != 0)
            return 1;
        if (m_audio)
        {
            MMF::SAudioStreamInfo a;
            if (a.CreateBuffers() != 0) return 1;
            a.streamType = MMF::MMF_LIB_STREAM_TYPE_AUDIO;
            a.codec = MMF::MMF_CODEC_AAC;
            a.sampleRate = 22050;
            a.channels = 1;
            a.sampleSize = 16;
            a.bitRate = 24000;
            a.samplesPerFrame = 1024;
            if (a.buffers->Add(m_sound.config.data(), static_cast<uint32_t>(m_sound.config.size())) != 0 ||
                m_streams->AddStream(a) != 0)
                return 1;
        }
        m_params->Add(MMF::IsoBaseMediaObjects::PARAM_MOVIE_TIME_SCALE, 1000);
        for (uint32_t s = 0; s < m_streams->GetCount(); ++s)
        {
            m_params->Add(MMF::IsoBaseMediaObjects::PARAM_TRACK_TIME_SCALE, reinterpret_cast<uintptr_t>(m_scales[s]));
        }
        if (m_reserve != 0) m_params->Add(MMF::IsoBaseMediaObjects::PARAM_MOVIE_RESERVE, m_reserve);
        for (const auto& p : extra) m_params->Add(p.first, p.second);
        const uint32_t code = api.OpenFile(path.c_str(), 2, m_streams, m_params, &m_object);
        m_writer = static_cast<MMF::IsoBaseMediaObjects::CBaseMediaWriterInterfaceObject*>(m_object);
        return code;
    }
    // Parameter 8 per stream, the caller's file-type box and the header.
    uint32_t Start(bool callerFtyp = true)
    {
        for (uint32_t s = 0; s < m_streams->GetCount(); ++s)
        {
            const uint32_t code = m_writer->SetParameter(MMF::IsoBaseMediaObjects::PARAM_PACKET_TIME_SCALE,
                                                         reinterpret_cast<uintptr_t>(m_packetScales[s]));
            if (code != 0) return code;
        }
        if (callerFtyp)
        {
            const uint32_t code = m_writer->SetParameter(1, reinterpret_cast<uintptr_t>(&m_ftypBox));
            if (code != 0) return code;
        }
        return m_writer->WriteHeader();
    }
    uint32_t Write(const SPacket& p)
    {
        MMF::SMediaPacketInfo in{};
        in.streamIndex = p.stream;
        in.dts = p.dts;
        in.pts = p.pts;
        in.dataWords[MMF::PACKET_WORD_FLAGS] = p.key ? MMF::MMF_PACKET_FLAG_KEY_FRAME : 0;
        in.dataWords[MMF::PACKET_WORD_SIZE] = p.size;
        in.data = const_cast<uint8_t*>(p.bytes->data());
        return m_writer->WritePacket(&in);
    }
    // The clip's packets in decoding order (video first on equal times),
    // shifted by `offset` ms; every answer is kept.
    std::vector<SPacket> ClipPackets(uint64_t offset = 0) const
    {
        std::vector<SPacket> packets;
        size_t v = 0, a = 0;
        while (v < m_video.video.size() || (m_audio && a < m_sound.frames.size()))
        {
            const bool video = v < m_video.video.size() &&
                               (!m_audio || a == m_sound.frames.size() || m_video.video[v].dts <= m_sound.frames[a].dts);
            const SClipPacket& p = video ? m_video.video[v++] : m_sound.frames[a++];
            packets.push_back(SPacket{video ? 0u : 1u, p.dts + offset, p.pts + offset, p.key, &p.bytes,
                                      static_cast<uint32_t>(p.bytes.size())});
        }
        return packets;
    }
    std::vector<uint32_t> WriteClip(uint64_t offset = 0)
    {
        std::vector<uint32_t> answers;
        for (const SPacket& p : ClipPackets(offset)) answers.push_back(Write(p));
        return answers;
    }
    uint32_t Close(uint32_t flags = 0) { return m_writer->Close(flags); }

    MMF::IsoBaseMediaObjects::CBaseMediaWriterInterfaceObject* m_writer = nullptr;
    SFlvClip m_video;
    SAudioClip m_sound;

private:
    bool m_audio;
    uint32_t m_reserve;
    bool m_hevc;
    std::vector<uint8_t> m_ftyp;
    MMF::IsoBaseMediaObjects::CCustomBoxConfiguration m_ftypBox;
    MMF::CStreamsInfo* m_streams = nullptr;
    MMF::CParamsContainer* m_params = nullptr;
    MMF::CMMFFileAccessObject* m_object = nullptr;
    const uint32_t m_scales[2][2] = {{0, 1000}, {1, 1000}};
    const uint32_t m_packetScales[2][2] = {{1000, 0}, {1000, 1}};
};

// The object under the composer's buffered file in tests: blocks of zeros
// of at least kHoleSize bytes become holes (the file is extended instead of
// written), and writes that would pass the limit write up to it and fail as
// a full disk does. Installed for its lifetime.
class CTestFsFile : public MMF::IO::CFsFileIO
{
public:
    static constexpr uint32_t kHoleSize = 1u << 20;

    struct SSettings
    {
        uint64_t limit = ~0ull;
        uint32_t failures = ~0u;  // writes refused before they pass again
        uint64_t holes = 0;       // out: bytes skipped
        uint32_t refused = 0;     // out
    };

    using CFsFileIO::CFsFileIO;

    bool Write(const void* data, uint32_t length) override
    {
        uint64_t position = 0;
        if (!GetPosition(position)) return false;
        if (position + length > m_settings->limit && m_settings->refused < m_settings->failures)
        {
            ++m_settings->refused;
            const uint64_t room = m_settings->limit > position ? m_settings->limit - position : 0;
            if (room != 0) CFsFileIO::Write(data, static_cast<uint32_t>(room));
            return Fail(MMF::MMF_ERROR_IO, ENOSPC);
        }
        if (length >= kHoleSize && AllZero(data, length))
        {
            m_settings->holes += length;
            return SetSize(position + length) && SetPosition(position + length);
        }
        return CFsFileIO::Write(data, length);
    }

    static MMF::IO::CFsFileIO* Create(MMF::CErrorReporting* errors, void* settings)
    {
        CTestFsFile* file = MMF_NEW(CTestFsFile, MMF::MMF_TAG_WRITER_OBJECT, errors);
        if (file != nullptr) file->m_settings = static_cast<SSettings*>(settings);
        return file;
    }

private:
    static bool AllZero(const void* data, uint32_t length)
    {
        static const std::vector<uint8_t> zeros(kHoleSize, 0);
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        for (uint32_t at = 0; at < length; at += kHoleSize)
        {
            const uint32_t n = length - at < kHoleSize ? length - at : kHoleSize;
            if (std::memcmp(bytes + at, zeros.data(), n) != 0) return false;
        }
        return true;
    }

    SSettings* m_settings = nullptr;
};

class CTestFsFileHook
{
public:
    CTestFsFileHook()
    {
        MMF::IsoBaseMediaObjects::CStandardBaseMediaFileComposer::SetFsFileFactory(&CTestFsFile::Create, &m_settings);
    }
    ~CTestFsFileHook() { MMF::IsoBaseMediaObjects::CStandardBaseMediaFileComposer::SetFsFileFactory(nullptr, nullptr); }
    CTestFsFile::SSettings m_settings;
};
} // namespace MMFTest
