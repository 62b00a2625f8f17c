/*
 * Declares the settings record of one configuration file and the bit masks its rules use. The key
 * lists TAVO_SETTINGS_KEYS_A and TAVO_SETTINGS_KEYS_B are X-macros. Expanded inside CSettings they
 * become its fields. Any other expansion with its own INT and TEXT macros walks the same keys and
 * defaults in the same order. Between the two key runs sit the protocol masks, the list-block
 * values and three rule arrays, each held as a pointer with a count. Read fills the record,
 * ApplyDefaults completes it, and the private helpers parse protocol lists, viewer rules and
 * buffering rules and record failures.
 */
#pragma once
// Typed settings of one configuration file: one field per key, filled from a
// CConfig by Read and completed by ApplyDefaults. Integer fields are -1 when
// unset; text fields point into the CConfig entry they were read from (the
// CConfig must outlive the settings) and are null when unset.

#include <cstddef>
#include <cstdint>

// Only pointers and references to these four types appear below, so declarations without
// definitions are enough, and including this header pulls in none of their headers.
class CConfig;
struct SBufferingSyntax;
struct SBufferingValues;
struct SMediaContainerSettings;

// Protocol masks of the protocol lists and rules.
enum EProtocolMask {
    // Each value is a distinct bit, so a mask is their OR. For example, RTMP plus HLS is 1 | 8 =
    // 9, and -1 has every bit set.
    PROTOCOL_RTMP = 1,
    PROTOCOL_RTSP_INTERLEAVED = 2,
    PROTOCOL_DASH = 4,
    PROTOCOL_HLS = 8,
    PROTOCOL_MJPEG = 16,
    PROTOCOL_RTSP_OVER_UDP = 32,
    // PROTOCOL_RTSP is not a bit of its own: it is 34 = 2 | 32, the interleaved and over-UDP bits
    // together. A mask holding it covers both RTSP transports, and ANDing a mask with it is
    // non-zero when either bit is present.
    PROTOCOL_RTSP = 34,
};

// The scenario values are bits 1 and 2, so both scenarios together make 3.
enum EBufferingScenario { BUFFERING_SCENARIO_VOD = 1, BUFFERING_SCENARIO_LIVE = 2 };

// The place values are five separate bits, 1 through 16, so a mask naming every place is 31.
enum EMaxBufferingPlace {
    BUFFERING_PLACE_SINK_INPUT = 1,
    BUFFERING_PLACE_MUXER_INPUT = 2,
    BUFFERING_PLACE_TRANSCODER_INPUT = 4,
    BUFFERING_PLACE_TS_LINK_IN_OUT = 8,
    BUFFERING_PLACE_PACKET_READER_INPUT = 16,
};

// There are only two bits here, 1 and 2. They overlap the first two values of EMaxBufferingPlace,
// so a places mask has meaning only together with the enum it was built from.
enum EMinBufferingPlace { PREBUFFERING_PLACE_SOURCE_OUTPUT = 1, PREBUFFERING_PLACE_MUXER_OUTPUT = 2 };

// One entry of the sourceViewersRules array, filled line by line through ParseSourceViewersLine.
// Unlike the record's text fields, application and stream are non-const char pointers.
struct SSourceViewersRule {
    char* application;  // null: any application
    char* stream;       // null: any stream
    int32_t maxViewers;  // -1: no limit
    int32_t protocols;   // -1: all
    int32_t secureConnection;
};

// Element type of maxBufferingRules. Its field order differs from SMinBufferingRule, where places
// comes before protocols, so the two types share no layout. ParseBufferingRules is a template over
// the rule type instead.
struct SMaxBufferingRule {
    int32_t lengthMs;
    int32_t protocols;
    int32_t scenarios;
    int32_t places;
};

// Element type of minBufferingRules: a length with place and protocol masks and, unlike
// SMaxBufferingRule, no scenario field.
struct SMinBufferingRule {
    int32_t lengthMs;
    int32_t places;
    int32_t protocols;
};

// Keys with their built-in defaults, in the order of the record's fields.
// INT(key, default), TEXT(key, default); a default of -1 / nullptr means none.
#define TAVO_SETTINGS_KEYS_A(INT, TEXT)                           \
    INT(reuseAddress, 1)                                          \
    INT(ipv6Enabled, 0)                                           \
    INT(cliUdpCommandPort, 0)                                     \
    INT(cliUdpReplyPort, 0)                                       \
    INT(recordBufferingMs, 10000)                                 \
    INT(cpuCores, 16)                                             \
    INT(maxOpenThreads, 8)                                        \
    TEXT(appConfigPath, "Apps/")                                  \
    TEXT(vodRootPath, "VOD/")                                     \
    TEXT(recRootPath, "VOD/Records/")                             \
    TEXT(tempRootPath, "Temp/")                                   \
    TEXT(downloadRootPath, "VOD/Downloads/")                      \
    TEXT(mp4FileExtension, "mp4,MP4,mov,MOV,lrv,LRV")             \
    TEXT(dumpRootPath, "dump/")                                   \
    INT(authTimeoutMs, 1000)                                      \
    INT(inactiveTimeoutMs, 30000)                                 \
    INT(sourceInactiveTimeoutMs, 10000)                           \
    INT(replacePublishers, 1)                                     \
    TEXT(accessLog, "/tmp/access.log")                            \
    INT(accessLogMaxSizeKB, -1)                                   \
    INT(accessLogKeepSizeKB, -1)                                  \
    TEXT(errorLog, "/tmp/error.log")                              \
    INT(errorLogMaxSizeKB, -1)                                    \
    INT(errorLogKeepSizeKB, -1)                                   \
    TEXT(debugLog, "/no.log")                                     \
    INT(debugLogMaxSizeKB, -1)                                    \
    INT(debugLogKeepSizeKB, -1)                                   \
    INT(slowSinkThreshold, 80)                                    \
    INT(downloadSegmentKB, 200)                                   \
    INT(downloadRetryTimeoutMs, 20)                               \
    INT(downloadMaxFileSizeMB, 1024)                              \
    TEXT(ffMpegBinaryPath, "ffmpeg")                              \
    TEXT(ffMpegWorkDir, "/")                                      \
    INT(transcodePort, 9700)                                      \
    INT(transcodeTimeout, 5000)                                   \
    INT(transcodeBufferingMs, 5000)                               \
    TEXT(transcodePreset, "veryfast")                             \
    INT(reconnectInitialDelayMs, 500)                             \
    INT(reconnectPeriodMs, 1000)                                  \
    INT(reconnectsNumber, 3)                                      \
    INT(transcodingsTransferStartTimeMs, 3700)                    \
    TEXT(tavoName, nullptr)                                       \
    INT(videoAudioChunkMaxDurationMs, 1250)                       \
    TEXT(transcoderServiceHost, nullptr)                          \
    INT(transcoderServicePort, 2100)                              \
    INT(transcoderServiceConnectionsNumber, 2)                    \
    INT(pollTimeoutMs, 1)                                         \
    INT(readDelayMs, 0)                                           \
    INT(writeDelayMs, 0)                                          \
    INT(threadPoolBalanceThreshold, 20)                           \
    INT(workQueueEntries, 500)                                    \
    INT(liveReadCycles, 10)                                       \
    INT(vodReadCycles, 5)                                         \
    INT(vodBurstHighMs, 8000)                                     \
    INT(vodBurstLowMs, 4000)                                      \
    INT(metricsEnabled, 0)                                        \
    INT(metricsCollectPeriodSec, 10)                              \
    TEXT(sslCertificatePath, nullptr)                             \
    TEXT(sslPrivateKeyPath, nullptr)                              \
    TEXT(sslServerMethod, "SSLv23")                               \
    TEXT(sslClientMethod, "SSLv23")                               \
    INT(sslVerifyCertificate, 0)                                  \
    INT(hlsMuxAacAudioInToAdts, 1)                                \
    INT(hlsLiveMaxSegmentLengthSec, 1)                            \
    INT(hlsLiveGopsPerSegment, 1)                                 \
    INT(hlsVodGopsPerSegment, 2)                                  \
    INT(hlsVodMaxSegmentLengthSec, 2)                             \
    INT(dashLiveSimpleMux, 0)                                     \
    INT(dashLiveGopsPerSamplesRun, 0)                             \
    INT(dashLiveGopsPerFragment, 0)                               \
    INT(dashLiveGopsPerSegment, 0)                                \
    INT(dashLiveSegmentMinLengthMs, 900)                          \
    INT(dashLiveSegmentMaxLengthMs, 0)                            \
    INT(dashLiveSamplesRunIntervalLengthMs, 0)                    \
    INT(dashLiveFragmentIntervalLengthMs, 0)                      \
    INT(dashLiveBufferingLengthMs, 5000)                          \
    INT(dashSuggestedPresentationDelayMs, 5000)                   \
    INT(dashMinUpdatePeriodMs, 1000)                              \
    INT(dashShiftBufferLengthMs, 12000)                           \
    INT(dashLiveBandwidthVideo, 30000000)                         \
    INT(dashLiveBandwidthAudio, 1000000)                          \
    INT(dashShiftSegmentAvailabilityTimeMs, 0)                    \
    INT(dashAccumulateStreamBeforeFirstMpdMs, 5000)               \
    INT(dashLiveVideoFrameMaxDurationMs, 500)                     \
    INT(dashVodSimpleMux, 0)                                      \
    INT(dashVodGopsPerSamplesRun, 0)                              \
    INT(dashVodGopsPerFragment, 0)                                \
    INT(dashVodGopsPerSegment, 0)                                 \
    INT(dashVodSegmentMinLengthMs, 900)                           \
    INT(dashVodSegmentMaxLengthMs, 0)                             \
    INT(dashVodSamplesRunIntervalLengthMs, 0)                     \
    INT(dashVodFragmentIntervalLengthMs, 0)                       \
    INT(dashVodBufferingLengthMs, 5000)                           \
    INT(dashVodBandwidthVideo, 30000000)                          \
    INT(dashVodBandwidthAudio, 1000000)                           \
    INT(dashVodVideoFrameMaxDurationMs, 500)                      \
    INT(udpMaxPacketSize, 5000)                                   \
    INT(udpBufferSize, 40000)                                     \
    INT(udpBufferOverrunDelayMs, 5)                               \
    INT(recordMoovAtomMaxSize, 0)                                 \
    INT(eventBeforeMs, 10000)                                     \
    INT(eventAfterMs, 20000)                                      \
    INT(eventMoovAtomMaxSize, 0)                                  \
    INT(rtspAuthEnabled, 0)                                       \
    INT(rtspAuthTimeoutSec, 60)                                   \
    TEXT(rtspPasswordFile, "passwords.txt")                       \
    TEXT(rtspRealm, "tavo-streamer")                              \
    INT(tosTcpStreaming, 160)                                     \
    INT(tosHttpStreaming, 160)                                    \
    INT(tosUdpStreaming, 160)                                     \
    INT(tosHttpDownload, 160)                                     \
    INT(connectTryMaxLengthMs, 2500)                              \
    INT(connectTriesMaxNumber, 120)

// Keys read from the file but not by the pushToTavoAllowed / protocol step.
#define TAVO_SETTINGS_KEYS_B(INT, TEXT)                           \
    TEXT(detectionMode, nullptr)                                  \
    TEXT(memoryIssuesReportPath, nullptr)                         \
    INT(alwaysCreateReportFile, -1)                               \
    TEXT(tavoIdentityCertificatePath, nullptr)                    \
    TEXT(tavoIdentityPrivateKeyPath, nullptr)                     \
    INT(rtmpMuxBufferSize, 32768)                                 \
    INT(customSourceOrderingQueueMaxLengthMs, 1250)

// Copy construction and assignment are deleted, so the rule arrays, failureMessage and the text
// pointers into the CConfig each have one holder and are never shared by two records.
class CSettings {
public:
    CSettings();
    ~CSettings();
    CSettings(const CSettings&) = delete;
    CSettings& operator=(const CSettings&) = delete;

    // Fills the settings from config. sourceName is null for the main file and
    // the file name for a per-stream file. Non-zero on success; 0 on failure,
    // with failed set and the message in failureMessage.
    int Read(CConfig* config, const char* sourceName);
    // Replaces every unset value by its built-in default. With keepLogPaths
    // non-zero the log paths and appConfigPath are left as they are.
    CSettings* ApplyDefaults(int keepLogPaths);

// Expands each INT entry of a key list to an int32_t field and each TEXT entry to a const char*
// field, dropping the default. For example, INT(cpuCores, 16) becomes int32_t cpuCores; here.
// Field order is list order, so every TAVO_SETTINGS_KEYS_A field precedes allowedProtocols. Both
// helper macros are undefined after the second expansion, so they are not visible outside the
// class.
#define TAVO_SETTINGS_DECLARE_INT(key, def) int32_t key;
#define TAVO_SETTINGS_DECLARE_TEXT(key, def) const char* key;
    TAVO_SETTINGS_KEYS_A(TAVO_SETTINGS_DECLARE_INT, TAVO_SETTINGS_DECLARE_TEXT)

    int32_t allowedProtocols;           // protocol mask, -1: all
    int32_t secureConnectionProtocols;  // protocol mask, -1: all
    int32_t pushToTavoAllowed;
    int32_t listBlockSettings[3];  // allocation tracker list block: size, left and right margin
    int32_t listBlockSettingsCount;

    // Each rule array is paired with the count declared just before it. ParseBufferingRules takes
    // the pointer and the count by reference, so it replaces both together. Code walking an array
    // must take its length from the count; the pointer alone carries no length.
    int32_t sourceViewersRuleCount;
    SSourceViewersRule* sourceViewersRules;
    int32_t maxBufferingRuleCount;
    SMaxBufferingRule* maxBufferingRules;
    int32_t minBufferingRuleCount;
    SMinBufferingRule* minBufferingRules;

    // The TAVO_SETTINGS_KEYS_B fields come after the rule arrays and the A fields come before
    // them, so the record's field order is not the order of one key list.
    TAVO_SETTINGS_KEYS_B(TAVO_SETTINGS_DECLARE_INT, TAVO_SETTINGS_DECLARE_TEXT)
#undef TAVO_SETTINGS_DECLARE_INT
#undef TAVO_SETTINGS_DECLARE_TEXT

    // Log hook of the log writers and its argument: cleared here, never set.
    void* logHook;
    void* logHookArgument;

    const char* sourceName;  // null for the main file
    int32_t failed;          // parse-failure flag
    char* failureMessage;    // 512-byte message, or null

private:
    void FreeRules();
    // Fail takes a single detail text. FailAt takes the setting name, the offending text, a
    // position within that text and an explanation. Both are private, so only the class's own
    // methods can set failed and failureMessage.
    void Fail(const char* detail);
    void FailAt(const char* setting, const char* text, const char* position, const char* explanation);
    // Each parse helper returns false when its input is refused. ParseProtocolList reads the given
    // key from config and writes the resulting protocol mask through mask.
    bool ParseProtocolList(CConfig* config, const char* key, int32_t* mask);
    bool ParseSourceViewers(CConfig* config);
    bool ParseSourceViewersLine(const char* text, SSourceViewersRule* rule);
    // ParseBufferingLine turns one line into SBufferingValues according to an SBufferingSyntax.
    // The template ParseBufferingRules takes the same syntax and sets a whole array of TRule with
    // its count, so one routine can fill either buffering-rule array.
    bool ParseBufferingLine(const char* text, const SBufferingSyntax& syntax, SBufferingValues* values);
    template <class TRule>
    bool ParseBufferingRules(CConfig* config, const SBufferingSyntax& syntax, TRule*& rules, int32_t& count);
};

// Protocol mask of a protocol name (case-insensitive), 0 when there is none.
int32_t ProtocolMaskFromName(const char* name, size_t length);

// Fills the fields of a container's settings that come from the stream's
// settings: HLS segmenting, the UDP packet size and RTSP authentication.
void FillContainerSettings(const CSettings& stream, SMediaContainerSettings* settings);
