/*
 * Builds SDP session descriptions from a stream table and parses received descriptions back into a
 * new stream table. SdpWrite walks the table's streams for the video parameter sets (Base64
 * through SpropParameterSets) and for the audio rate, channel count and AAC config, then fills one
 * of four printf templates picked by video and audio codec. SdpParse copies the message so it ends
 * in a NUL and reads the m=video and m=audio sections behind the first blank line. It builds an
 * avcC or hvcC record from sprop-parameter-sets, notes transport facts in SSdpReaderState and
 * hands the heap extradata it made to the table it returns.
 */
#include "Library/RTSP/Sdp.h"

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Library/BitstreamUtils/BitstreamUtils.h"
#include "Library/ContentWriter/Base64.h"
#include "Library/MediaContentInfo/CMediaContentInfoSource.h"
#include "Library/RTP/RtpLog.h"
#include "Library/RTP/RtpMuxers.h"
#include "Library/RTP/RtpPayloadWriters.h"
#include "Library/RTP/RtpStreamPickers.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Bit rate given to every video stream SdpParse creates and stored in the table's first property;
// the templates' b=AS:2500 line is the same figure in kilobits.
const uint32_t kDefaultVideoBitRate = 2500000;

// Arguments in order: session id (o= line), address, session id (s= line), control base for the
// "*" control, transport suffix after RTP/AVP, control base for track1.
const char kJpegTemplate[] =
    "v=0\r\no=- %d 1 IN IP4 %s\r\ns=Tavo RTSP Session:%d\r\nt=0 0\r\na=tool:Tavo Server beta-0.3.30 rev: "
    "979\r\na=type:broadcast\r\na=control:%s*\r\na=range:npt=0-\r\nm=video 0 RTP/AVP%s 26\r\nc=IN IP4 "
    "0.0.0.0\r\nb=AS:2500\r\na=rtpmap:26 JPEG/90000\r\na=mimetype: video/JPEG\r\na=control:%strack1\r\n";

// After the video part (codec name, fmtp suffix, base) come the audio transport suffix, sample
// rate, channel count and the base for track2.
const char kL16Template[] =
    "v=0\r\no=- %d 1 IN IP4 %s\r\ns=RTSP Session:%d\r\nt=0 0\r\na=tool:Tavo Server beta-0.3.30 rev: "
    "979\r\na=type:broadcast\r\na=control:%s*\r\na=range:npt=0-\r\nm=video 0 RTP/AVP%s 96\r\nc=IN IP4 "
    "0.0.0.0\r\nb=AS:2500\r\na=rtpmap:96 %s/90000\r\na=fmtp:96 packetization-mode=1%s\r\na=control:%strack1\r\nm=audio "
    "0 RTP/AVP%s 97\r\nc=IN IP4 0.0.0.0\r\nb=AS:128\r\na=rtpmap:97 L16/%d/%d\r\na=control:%strack2\r\n";

// Like the L16 template, but the audio fmtp takes an integer profile-level-id and the config hex
// text before the track2 base.
const char kAacTemplate[] =
    "v=0\r\no=- %d 1 IN IP4 %s\r\ns=Tavo RTSP Session:%d\r\nt=0 0\r\na=tool:Tavo Server beta-0.3.30 rev: "
    "979\r\na=type:broadcast\r\na=control:%s*\r\na=range:npt=0-\r\nm=video 0 RTP/AVP%s 96\r\nc=IN IP4 "
    "0.0.0.0\r\nb=AS:2500\r\na=rtpmap:96 %s/90000\r\na=fmtp:96 packetization-mode=1%s\r\na=control:%strack1\r\nm=audio "
    "0 RTP/AVP%s 97\r\nc=IN IP4 0.0.0.0\r\nb=AS:128\r\na=rtpmap:97 MPEG4-GENERIC/%d/%d\r\na=fmtp:97 "
    "streamtype=5;profile-level-id=%d;mode=AAC-hbr;config=%s;sizelength=13;indexlength=3;indexDeltaLength=3\r\na="
    "control:%strack2\r\n";

// Video-only form, used whenever the audio is neither L16 nor AAC.
const char kVideoTemplate[] =
    "v=0\r\no=- %d 1 IN IP4 %s\r\ns=Tavo RTSP Session:%d\r\nt=0 0\r\na=tool:Tavo Server beta-0.3.30 rev: "
    "979\r\na=type:broadcast\r\na=control:%s*\r\na=range:npt=0-\r\nm=video 0 RTP/AVP%s 96\r\nc=IN IP4 "
    "0.0.0.0\r\nb=AS:2500\r\na=rtpmap:96 %s/90000\r\na=fmtp:96 packetization-mode=1%s\r\na=control:%strack1\r\n";

std::string Base64Text(const SVideoConfigSet& unit)
{
    std::string text(Base64EncodedSize(unit.size), '\0');
    if (unit.size != 0)
        Base64EncodeToBuffer(unit.data, unit.size, &text[0], static_cast<uint32_t>(text.size()));
    return text;
}

// Every set of a record in Base64, comma-separated in send order (H.264
// SPS then PPS; H.265 VPS, SPS, PPS); false with a line when the record
// does not hold them.
bool SpropParameterSets(bool h265, const SContentStream& video, std::string& text)
{
    SVideoConfigSets list;
    // An H.264 record whose first set is under 4 bytes also counts as cut short, so no sets are
    // emitted for it.
    if (!ConfigParameterSets(h265, video.extradata, video.extradataSize, list) || (!h265 && list.sets[0].size < 4))
    {
        RTP_LOG_ERROR("%s record of %u bytes is cut short: no parameter sets", h265 ? "hvcC" : "avcC",
                      video.extradataSize);
        return false;
    }
    // Overflow and repeated ids are only reported; the sets the list does hold are still
    // described.
    if (list.overflow)
        RTP_REPORT_ERROR("%s record of %u bytes holds more %s parameter sets than a configuration keeps: the SDP "
                         "describes the %u in front",
                         h265 ? "hvcC" : "avcC", video.extradataSize, h265 ? "H.265" : "H.264", list.count);
    if (list.repeated)
        RTP_REPORT_ERROR("%s record of %u bytes names %s %s %u twice with different sets: the SDP describes the "
                         "last one, as its decoders take it",
                         h265 ? "hvcC" : "avcC", video.extradataSize, h265 ? "H.265" : "H.264",
                         VideoSetKindName(list.repeatedKind), list.repeatedId);
    // Two sets encoding to "Z0IA" and "aM4=" give "Z0IA,aM4=".
    for (uint32_t i = 0; i < list.count; ++i)
        text += (i == 0 ? "" : ",") + Base64Text(list.sets[i]);
    return true;
}

// The fmtp suffix of an avcC record; empty for a short record.
std::string AvcSuffix(const SContentStream& video)
{
    std::string sets;
    // A short record gives an empty suffix, so the fmtp line carries only packetization-mode=1.
    if (!SpropParameterSets(false, video, sets))
        return std::string();
    char profile[16];
    // Bytes 9, 10 and 11 as six upper-case hex digits: 0x64, 0x00, 0x1F give "64001F".
    snprintf(profile, sizeof(profile), "%06X",
             static_cast<unsigned>(video.extradata[9] << 16 | video.extradata[10] << 8 | video.extradata[11]));
    return std::string(";profile-level-id=") + profile + ";sprop-parameter-sets=" + sets;
}

std::string HevcSuffix(const SContentStream& video)
{
    std::string sets;
    if (!SpropParameterSets(true, video, sets))
        return std::string();
    const uint8_t* record = video.extradata;
    char profile[48];
    // Low five bits of byte 0 and byte 2 in hex, byte 12 in decimal, then a constant 0: bytes
    // 0x01, 0x60 and 93 give "1.60.L93.0".
    snprintf(profile, sizeof(profile), "%X.%X.L%d.%0X", static_cast<unsigned>(record[0] & 0x1f),
             static_cast<unsigned>(record[2]), static_cast<int>(record[12]), 0u);
    return std::string(";profile-level-id=") + profile + ";sprop-parameter-sets=" + sets;
}

template <typename... Args>
bool FormatInto(CBuffer& out, const char* format, Args... args)
{
    // The first pass only measures; the second writes into a buffer of exactly length plus the
    // NUL. On either failure out is left as it was.
    const int length = snprintf(nullptr, 0, format, args...);
    if (length < 0)
        return false;
    char* text = static_cast<char*>(TrackedNewArrayNothrow(static_cast<size_t>(length) + 1, TAVO_HERE));
    if (text == nullptr)
        return false;
    snprintf(text, static_cast<size_t>(length) + 1, format, args...);
    // The size handed to out leaves out the NUL, matching what SdpWrite's header promises.
    out.InitArray(text, static_cast<uint32_t>(length));
    return true;
}

bool IsLineEnd(char c)
{
    // NUL counts as a line end so every scan stops at the end of the string.
    return c == '\r' || c == '\n' || c == '\0';
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Any other character, NUL included, is not a digit; the callers stop on it.
    return -1;
}

// Reads "%d" behind the first '/' after from on the same line into value.
const char* NumberAfterSlash(const char* from, int* value)
{
    const char* p = from;
    while (!IsLineEnd(*p) && *p != '/')
        ++p;
    // No slash before the line's end: nothing read, value untouched.
    if (*p != '/')
        return nullptr;
    if (sscanf(p + 1, "%d", value) != 1)
        return nullptr;
    // Pointing just past the slash lets a second call find the next slash: "97 L16/44100/2" gives
    // 44100, then from "44100/2" gives 2.
    return p + 1;
}

// Hex pairs behind "config=" at config, at most 255 bytes.
uint32_t ReadAacConfig(const char* config, const char* end, uint8_t* out)
{
    // p is the first character after "config=".
    const char* p = config + 7;
    // Too few characters left before end, or an empty value, yields no bytes.
    if (end - config <= 9 || *p == ';' || *p == '\r' || *p == '\n')
        return 0;
    uint32_t count = 0;
    // p + 1 < end keeps both digits of a pair inside the message. "config=1210;" gives 0x12, 0x10,
    // then stops at the non-hex ";s".
    while (count < 255 && p + 1 < end)
    {
        const int high = HexDigit(p[0]);
        const int low = HexDigit(p[1]);
        if (high < 0 || low < 0)
            break;
        out[count++] = static_cast<uint8_t>(high << 4 | low);
        p += 2;
    }
    return count;
}

bool DecodePart(const std::string& part, CBuffer* out)
{
    // A null target skips its part and still succeeds; the H.264 path passes null for the VPS.
    if (out == nullptr)
        return true;
    // Any earlier content of out is dropped before decoding.
    out->Release();
    const uint32_t length = static_cast<uint32_t>(part.size());
    const uint32_t size = Base64DecodedSize(part.c_str(), length);
    // Text that decodes to nothing leaves out empty and counts as success.
    if (size == 0)
        return true;
    uint8_t* bytes = static_cast<uint8_t*>(TrackedNewArrayNothrow(size, TAVO_HERE));
    if (bytes == nullptr)
        return false;
    const uint32_t decoded = Base64DecodeToBuffer(part.c_str(), length, bytes, size);
    // out holds the count actually decoded, which may be below the allocated size.
    out->InitArray(bytes, decoded);
    return true;
}

void FreeExtraData(SContentStream& stream)
{
    if (stream.extradata != nullptr)
        TrackedDeleteArray(stream.extradata, TAVO_HERE);
    // Cleared so a second call does nothing and the stream no longer refers to freed memory.
    stream.extradata = nullptr;
    stream.extradataSize = 0;
}

// Adds a stream whose extra data (a heap array) the table takes over.
bool AddOwnedStream(CMediaContentInfoSource& info, SContentStream& stream)
{
    if (info.AddStream(stream, false))
        return true;
    // On failure the array is freed here, so the caller must not free it again.
    FreeExtraData(stream);
    return false;
}

}

void SdpReaderStateInit(SSdpReaderState& state)
{
    state.udp = false;
    state.videoPort = 0;
    state.videoPayloadType = 0;
    state.videoConfigPresent = false;
}

bool SdpWrite(CBuffer& out, IMediaContentInfo* info, const char* localAddress, int32_t sessionId, bool tcp,
              const char* url)
{
    // Reset first, so any false return leaves out empty.
    out = CBuffer();
    const uint32_t videoCodec = FindFirstVideoStream(info);
    const uint32_t firstAudioCodec = FindFirstAudioStream(info);
    const std::string control = url != nullptr && url[0] != '\0' ? std::string(url) + "/" : std::string();
    const char* address = localAddress != nullptr ? localAddress : "";

    std::string suffix;
    uint32_t audioCodec = 0;
    int sampleRate = 48000;
    int channels = 2;
    bool aacConfigMade = false;
    char aacConfig[8] = "";
    int aacProfile = 2;

    // A null info yields no streams: the video-only template with no fmtp suffix.
    const uint32_t count = info != nullptr ? info->GetStreamsNumber() : 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        const SContentStream* stream = info->GetStream(i);
        if (stream == nullptr)
            continue;
        if (stream->mediaType == MEDIA_TYPE_VIDEO)
        {
            // A later H.264 or H.265 stream overwrites the suffix; video of other codecs leaves it
            // unchanged.
            if (stream->codec == VIDEO_CODEC_H264)
                suffix = AvcSuffix(*stream);
            else if (stream->codec == VIDEO_CODEC_H265)
                suffix = HevcSuffix(*stream);
        }
        else if (stream->mediaType == MEDIA_TYPE_AUDIO)
        {
            const SContentAudioStream* audio = static_cast<const SContentAudioStream*>(stream);
            // Each audio stream overwrites codec, rate and channels, so the last audio stream is
            // the one described.
            audioCodec = audio->codec;
            sampleRate = static_cast<int>(audio->sampleRate);
            channels = static_cast<int>(audio->channels);
            // The AAC config comes from the first audio stream reached, and only when the first
            // audio stream is AAC.
            if (firstAudioCodec == AUDIO_CODEC_AAC && !aacConfigMade)
            {
                aacConfigMade = true;
                if (audio->extradata != nullptr && audio->extradataSize > 1)
                    snprintf(aacConfig, sizeof(aacConfig), "%02x%02x", audio->extradata[0], audio->extradata[1]);
                if (audio->extradata != nullptr && audio->extradataSize > 0)
                    aacProfile = audio->extradata[0] >> 3;
            }
        }
    }

    const char* transport = tcp ? "/TCP" : "";
    // Any video codec other than H.264, including none at all, is named H265.
    const char* codecName = videoCodec == VIDEO_CODEC_H264 ? "H264" : "H265";
    const char* base = control.c_str();
    bool made;
    // JPEG video takes precedence over any audio; otherwise L16 audio, then AAC audio, then video
    // only.
    if (videoCodec == VIDEO_CODEC_JPEG)
        made = FormatInto(out, kJpegTemplate, sessionId, address, sessionId, base, transport, base);
    else if (audioCodec == AUDIO_CODEC_PCM_S16BE)
        made = FormatInto(out, kL16Template, sessionId, address, sessionId, base, transport, codecName,
                          suffix.c_str(), base, transport, sampleRate, channels, base);
    else if (audioCodec == AUDIO_CODEC_AAC)
        made = FormatInto(out, kAacTemplate, sessionId, address, sessionId, base, transport, codecName,
                          suffix.c_str(), base, transport, sampleRate, channels, aacProfile, aacConfig, base);
    else
        made = FormatInto(out, kVideoTemplate, sessionId, address, sessionId, base, transport, codecName,
                          suffix.c_str(), base);
    return made;
}

namespace {

// The parts of the "sprop-parameter-sets" value in text, separated by commas
// or blanks: the first limit of them kept in parts; how many there are, -1
// without a value. The value ends at the next parameter or at its line's
// end, whichever comes first: the value last on its line is not read on
// into the lines behind it (an audio section's fmtp among them).
int32_t SpropParts(const char* text, std::vector<std::string>& parts, uint32_t limit)
{
    // 21 is the name's 20 characters plus the one after it, which is taken to be '='.
    const char* name = strstr(text, "sprop-parameter-sets");
    if (name == nullptr || strlen(name) < 21)
        return -1;
    const char* value = name + 21;
    // The value stops at the first ';', CR or LF, so only the rest of that parameter is split.
    const char* end = value + strcspn(value, ";\r\n");
    parts.clear();
    uint32_t found = 0;
    for (const char* p = value; p < end;)
    {
        while (p < end && (*p == ',' || *p == ' ' || *p == '\t' || *p == '\r' || *p == '\n'))
            ++p;
        const char* start = p;
        while (p < end && !(*p == ',' || *p == ' ' || *p == '\t' || *p == '\r' || *p == '\n'))
            ++p;
        if (p > start)
        {
            // Counting goes on past limit, so the caller can tell how many parts were dropped.
            if (found < limit)
                parts.emplace_back(start, p);
            ++found;
        }
    }
    // "sprop-parameter-sets=Z0IA,aM4=,aM5=;" with limit 2 stores two parts and returns 3.
    return static_cast<int32_t>(found);
}

// A sender with more sets than one of each kind lists them all: the record
// of every part, each taken by its NAL type. False when the value has no
// more parts than one of each kind, or its parts are not all parameter sets
// of the codec that make a whole configuration; the reader then builds from
// the first parts by place.
bool SpropRecordOfAll(const char* text, bool h265, SVideoConfigRecord& made)
{
    std::vector<std::string> parts;
    const int32_t count = SpropParts(text, parts, VIDEO_CONFIG_MAX_SETS);
    // Two parts for H.264, or three for H.265, are left to the positional reader.
    if (count <= (h265 ? 3 : 2))
        return false;
    std::vector<std::string> decoded(parts.size());
    SVideoConfigSets sets;
    for (size_t i = 0; i < parts.size(); ++i)
    {
        const uint32_t length = static_cast<uint32_t>(parts[i].size());
        // Each part is decoded into its own buffer; an empty decode is passed on with size 0.
        decoded[i].resize(Base64DecodedSize(parts[i].c_str(), length));
        const uint32_t size =
            decoded[i].empty() ? 0
                               : Base64DecodeToBuffer(parts[i].c_str(), length, reinterpret_cast<uint8_t*>(&decoded[i][0]),
                                                      static_cast<uint32_t>(decoded[i].size()));
        // VideoConfigTake sorts each set by its NAL type; any part it refuses makes the whole
        // value fall back to positional reading.
        if (!VideoConfigTake(h265, reinterpret_cast<const uint8_t*>(decoded[i].data()), size, sets))
            return false;
    }
    if (!VideoConfigMakeRecord(h265, sets, made))
        return false;
    // count above parts.size() means parts beyond VIDEO_CONFIG_MAX_SETS were never stored.
    if (made.trimmed || sets.overflow || count > static_cast<int32_t>(parts.size()))
        RTP_REPORT_ERROR("sprop-parameter-sets with %d %s parameter sets, more than a configuration keeps: the ones "
                         "in front taken",
                         static_cast<int>(count), h265 ? "H.265" : "H.264");
    if (sets.repeated)
        RTP_REPORT_ERROR("sprop-parameter-sets names %s %s %u twice with different sets: the last one taken",
                         h265 ? "H.265" : "H.264", VideoSetKindName(sets.repeatedKind), sets.repeatedId);
    return true;
}

}

int32_t SdpParseSpropParameterSets(SSdpReaderState*, const char* text, uint32_t kind, CBuffer* vps, CBuffer* sps,
                                   CBuffer* pps)
{
    // The state argument is not used.
    if ((kind != 1 && kind != 2) || text == nullptr)
        return -1;
    std::vector<std::string> parts;
    // Parts beyond the wanted count are ignored here.
    const uint32_t wanted = kind == 1 ? 2 : 3;
    const int32_t found = SpropParts(text, parts, wanted);
    if (found < static_cast<int32_t>(wanted))
        return -1;
    for (uint32_t i = 0; i < wanted; ++i)
    {
        // Every used part needs at least 4 characters.
        if (parts[i].size() <= 3)
            return -1;
    }
    bool decoded;
    // Decoding stops at the first part that fails, leaving later targets untouched.
    if (kind == 1)
        decoded = DecodePart(parts[0], sps) && DecodePart(parts[1], pps);
    else
        decoded = DecodePart(parts[0], vps) && DecodePart(parts[1], sps) && DecodePart(parts[2], pps);
    return decoded ? 0 : -1;
}

CMediaContentInfoSource* SdpParse(SSdpReaderState* state, const char* message, uint32_t size)
{
    if (message == nullptr || size == 0)
        return nullptr;
    // Used when the caller passes no state, so the code below can always write to state.
    SSdpReaderState scratch;
    SdpReaderStateInit(scratch);
    if (state == nullptr)
        state = &scratch;
    // The copy ends in a NUL; a NUL inside the message ends every later search early.
    const std::string copy(message, size);
    const char* text = copy.c_str();
    const char* messageEnd = text + size;
    // Without a blank line there is no description, and nothing is returned.
    const char* blank = strstr(text, "\r\n\r\n");
    if (blank == nullptr)
        return nullptr;
    const char* description = blank + 4;

    uint32_t videoCodec = 0;
    SContentH264Stream avc;
    SContentH265Stream hevc;
    // Zeroed so extradataSize 0 means no record, and FreeExtraData on an unused stream does
    // nothing.
    memset(&avc, 0, sizeof(avc));
    memset(&hevc, 0, sizeof(hevc));
    const char* video = strstr(description, "m=video");
    if (video != nullptr)
    {
        const char* after = video + 7;
        int port = 0, payloadType = 0;
        char transport[50] = "";
        // "m=video 0 RTP/AVP/TCP 96" gives port 0 and payload type 96, and udp becomes false.
        sscanf(after, "%d %49s %d", &port, transport, &payloadType);
        state->videoPort = port;
        state->videoPayloadType = payloadType;
        state->udp = strstr(transport, "TCP") == nullptr;
        // The codec names are searched from here to the end of the text, so later sections count
        // as well; H265 is tested before H264.
        if (strstr(after, "H265") != nullptr)
        {
            // An H.265 section with no 90000 anywhere after it rejects the whole message.
            if (strstr(after, "90000") == nullptr)
                return nullptr;
            CBuffer vps, sps, pps;
            SVideoConfigRecord all;
            // The sets are first read by position; when there are more parts than one of each
            // kind, a record sorted by NAL type takes their place.
            if (SdpParseSpropParameterSets(state, after, 2, &vps, &sps, &pps) == 0)
            {
                if (SpropRecordOfAll(after, true, all))
                    hevc = all.hevc;
                else
                    SdpMakeHevcConfig(hevc, vps.m_cursor, vps.m_size, sps.m_cursor, sps.m_size, pps.m_cursor,
                                      pps.m_size);
                // Updated only when a value was decoded; otherwise the previous flag stays.
                state->videoConfigPresent = hevc.extradataSize != 0;
            }
            // Released on every path, after any record was built from them.
            vps.Release();
            sps.Release();
            pps.Release();
            videoCodec = VIDEO_CODEC_H265;
        }
        else if (strstr(after, "H264") != nullptr)
        {
            CBuffer sps, pps;
            SVideoConfigRecord all;
            if (SdpParseSpropParameterSets(state, after, 1, nullptr, &sps, &pps) == 0)
            {
                if (SpropRecordOfAll(after, false, all))
                    avc = all.avc;
                else
                    SdpMakeAvcConfig(avc, sps.m_cursor, sps.m_size, pps.m_cursor, pps.m_size);
                state->videoConfigPresent = avc.extradataSize != 0;
            }
            sps.Release();
            pps.Release();
            videoCodec = VIDEO_CODEC_H264;
        }
        else if (strstr(after, "JPEG") != nullptr)
        {
            videoCodec = VIDEO_CODEC_JPEG;
        }
        else
        {
            RTP_LOG_ERROR("SDP video section of an unknown codec");
            return nullptr;
        }
    }

    uint32_t audioCodec = 0;
    int sampleRate = 0;
    int channels = 1;
    uint8_t aacConfig[255];
    uint32_t aacConfigSize = 0;
    const char* audio = strstr(description, "m=audio");
    if (audio != nullptr)
    {
        const char* after = audio + 7;
        int port = 0, payloadType = 0;
        char transport[50] = "";
        sscanf(after, "%d %49s %d", &port, transport, &payloadType);
        // Searched through the rest of the text; any other audio codec leaves audioCodec 0 and
        // adds no audio stream.
        if (strstr(after, "L16") != nullptr)
            audioCodec = AUDIO_CODEC_PCM_S16BE;
        else if (strstr(after, "MPEG4-GENERIC") != nullptr)
            audioCodec = AUDIO_CODEC_AAC;
        const char* configFrom = description;
        if (audioCodec != 0 && payloadType != 0)
        {
            const char* matched = nullptr;
            const char* last = nullptr;
            // The first rtpmap whose number equals the audio payload type wins; the last rtpmap in
            // the text is kept as a fallback.
            for (const char* p = strstr(description, "a=rtpmap:"); p != nullptr; p = strstr(p + 9, "a=rtpmap:"))
            {
                last = p;
                int number = -1;
                if (matched == nullptr && sscanf(p + 9, "%d", &number) == 1 && number == payloadType)
                    matched = p;
            }
            if (matched != nullptr)
            {
                // "97 L16/44100/2" gives 44100 Hz and 2 channels; without a second slash the
                // channel count stays 1.
                const char* rate = NumberAfterSlash(matched + 9, &sampleRate);
                int count = 0;
                if (rate != nullptr && NumberAfterSlash(rate, &count) != nullptr && count > 0)
                    channels = count;
                // The config search starts at the matching rtpmap, so an fmtp line before it is
                // not read.
                configFrom = matched + 9;
            }
            else if (last != nullptr)
            {
                // No matching rtpmap: the rate stays 0, and the config is looked for after the
                // last rtpmap.
                configFrom = last + 9;
            }
        }
        if (audioCodec == AUDIO_CODEC_AAC)
        {
            const char* config = strstr(configFrom, "config=");
            if (config != nullptr)
                aacConfigSize = ReadAacConfig(config, messageEnd, aacConfig);
        }
    }
    // A description with neither a known video nor a known audio section gives no table.
    if (videoCodec == 0 && audioCodec == 0)
        return nullptr;

    CMediaContentInfoSource* info = TrackedConstruct<CMediaContentInfoSource>(TAVO_HERE);
    if (info == nullptr)
    {
        // Both are freed; at most one of them holds data.
        FreeExtraData(avc);
        FreeExtraData(hevc);
        return nullptr;
    }
    bool added = true;
    // A record built from the sets is handed over to the table.
    if (videoCodec == VIDEO_CODEC_H264 && avc.extradataSize != 0)
    {
        added = AddOwnedStream(*info, avc);
    }
    else if (videoCodec == VIDEO_CODEC_H265 && hevc.extradataSize != 0)
    {
        added = AddOwnedStream(*info, hevc);
    }
    else if (videoCodec == VIDEO_CODEC_H264 || videoCodec == VIDEO_CODEC_H265)
    {
        // No parameter sets: a configuration buffer that starts with 0 says
        // the decoder configuration is still to come.
        SContentH264Stream fallback;
        memset(&fallback, 0, sizeof(fallback));
        fallback.mediaType = MEDIA_TYPE_VIDEO;
        fallback.codec = videoCodec;
        // If this allocation fails the stream is still added, with no extradata.
        fallback.extradata = static_cast<uint8_t*>(TrackedNewArrayNothrow(1024, TAVO_HERE));
        if (fallback.extradata != nullptr)
        {
            memset(fallback.extradata, 0, 1024);
            fallback.extradataSize = 1024;
        }
        fallback.bitRate = kDefaultVideoBitRate;
        fallback.frameRate = 30.0f;
        fallback.width = 1280;
        fallback.height = 720;
        if (videoCodec == VIDEO_CODEC_H264)
        {
            // Defaults when the stream has no parameter sets: profile 100, level 31, 1280x720 at
            // 30 frames per second.
            fallback.profile = 100;
            fallback.compatibility = 0;
            fallback.level = 31;
            added = AddOwnedStream(*info, fallback);
        }
        else
        {
            SContentH265Stream h265;
            memset(&h265, 0, sizeof(h265));
            // Only the common video fields are copied; the H.265-specific fields stay zero.
            static_cast<SContentVideoStream&>(h265) = fallback;
            added = AddOwnedStream(*info, h265);
        }
    }
    else if (videoCodec == VIDEO_CODEC_JPEG)
    {
        SContentVideoStream jpeg;
        memset(&jpeg, 0, sizeof(jpeg));
        jpeg.mediaType = MEDIA_TYPE_VIDEO;
        jpeg.codec = VIDEO_CODEC_JPEG;
        jpeg.bitRate = kDefaultVideoBitRate;
        jpeg.frameRate = 30.0f;
        jpeg.width = 2048;
        jpeg.height = 2048;
        // JPEG carries no extradata, so nothing is handed over.
        added = info->AddStream(jpeg, false);
    }
    // Set whenever a video section was read, even if adding its stream failed.
    if (videoCodec != 0)
        info->m_properties[0] = kDefaultVideoBitRate;

    // Audio is added only when the video stream, if any, was added.
    if (added && audioCodec != 0)
    {
        SContentAudioStream stream;
        memset(&stream, 0, sizeof(stream));
        stream.mediaType = MEDIA_TYPE_AUDIO;
        stream.codec = audioCodec;
        stream.sampleRate = static_cast<uint32_t>(sampleRate);
        stream.sampleSize = 16;
        stream.channels = static_cast<uint32_t>(channels);
        if (audioCodec == AUDIO_CODEC_AAC)
        {
            stream.bitRate = 256000;
            if (aacConfigSize != 0)
            {
                stream.extradata = aacConfig;
                stream.extradataSize = aacConfigSize;
            }
            added = info->AddStream(stream, true);
        }
        else
        {
            // 44100 Hz, 2 channels, 16 bits: 1411200.
            stream.bitRate = static_cast<uint32_t>(sampleRate) * static_cast<uint32_t>(channels) * 16;
            static const uint8_t kPcmConfig[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
            stream.extradata = const_cast<uint8_t*>(kPcmConfig);
            stream.extradataSize = sizeof(kPcmConfig);
            added = info->AddStream(stream, true);
        }
    }
    if (!added)
    {
        RTP_LOG_ERROR("no memory for the streams of an SDP description");
        // Drops the caller's only reference together with any streams already added.
        info->Release();
        return nullptr;
    }
    return info;
}
