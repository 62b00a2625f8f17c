/*
 * Checks how CSettings turns the entries read by CConfig into typed settings (integers, texts,
 * protocol bit sets, viewer rules and buffering rules) and which defaults ApplyDefaults fills in.
 * Most cases go through the SRead helper, which reads a temporary file, calls Read with an
 * optional source name and then calls ApplyDefaults(0), so the checks see values after defaults.
 * Read returns 1 on success. On failure it returns 0, sets failed and leaves a message in
 * failureMessage whose prefix names either the global file or the given source. A source name
 * marks a per-stream file, in which the protocol, push and viewer-rule keys are not read.
 */
#include "Engine/API/CSettings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Engine/API/CConfig.h"
#include "Engine/API/ConfigTestFile.h"
#include "Library/MediaContainer/MediaContainerTypes.h"

namespace {

// A configuration read from a text, with its settings.
struct SRead {
    // The file is initialised from the text in the initialiser list, so it exists before the
    // constructor body reads its path.
    CTempConfigFile file;
    CConfig config;
    CSettings settings;
    int result;
    SRead(const std::string& text, const char* source = nullptr) : file(text)
    {
        config.ReadFile(file.Path());
        // Read runs before ApplyDefaults, so every value checked has passed through both steps.
        result = settings.Read(&config, source);
        settings.ApplyDefaults(0);
    }
    // failureMessage stays null until a read fails; a null becomes an empty string so it can be
    // compared.
    std::string Message() const { return settings.failureMessage ? settings.failureMessage : ""; }
};

}  // namespace

TEST(CSettings, EmptyConfigurationGivesEveryDefault)
{
    SRead r("");
    // An empty file still counts as a successful read.
    EXPECT_EQ(1, r.result);
    EXPECT_EQ(0, r.settings.failed);
    const CSettings& s = r.settings;
// The two key lists are expanded with CHECK_INT for integer keys and CHECK_TEXT for text keys,
// each getting the member name and its default, so the keys in the lists are compared without
// being named here.
#define CHECK_INT(key, def) EXPECT_EQ(def, s.key) << #key;
// The cast gives a nullptr default and a string literal the same type, so both branches compile
// for either; a null default is then compared as a pointer.
#define CHECK_TEXT(key, def)                                   \
    if (static_cast<const char*>(def) == nullptr)              \
        EXPECT_EQ(nullptr, s.key) << #key;                     \
    else                                                       \
        EXPECT_STREQ(static_cast<const char*>(def), s.key) << #key;
    TAVO_SETTINGS_KEYS_A(CHECK_INT, CHECK_TEXT)
    TAVO_SETTINGS_KEYS_B(CHECK_INT, CHECK_TEXT)
#undef CHECK_INT
#undef CHECK_TEXT
    // A few defaults spelled out, so that a wrong table entry shows.
    EXPECT_EQ(1, s.reuseAddress);
    EXPECT_STREQ("Apps/", s.appConfigPath);
    EXPECT_STREQ("mp4,MP4,mov,MOV,lrv,LRV", s.mp4FileExtension);
    EXPECT_STREQ("/no.log", s.debugLog);
    EXPECT_EQ(-1, s.accessLogMaxSizeKB);
    EXPECT_EQ(5000, s.transcodeBufferingMs);
    EXPECT_EQ(30000000, s.dashVodBandwidthVideo);
    EXPECT_EQ(120, s.connectTriesMaxNumber);
    EXPECT_EQ(32768, s.rtmpMuxBufferSize);
    EXPECT_EQ(1250, s.customSourceOrderingQueueMaxLengthMs);
    // -1 is the value of a protocol set that was never given.
    EXPECT_EQ(-1, s.allowedProtocols);
    EXPECT_EQ(-1, s.secureConnectionProtocols);
    EXPECT_EQ(1, s.pushToTavoAllowed);
    EXPECT_EQ(0, s.listBlockSettingsCount);
    EXPECT_EQ(0, s.sourceViewersRuleCount);
    EXPECT_EQ(0, s.maxBufferingRuleCount);
    EXPECT_EQ(0, s.minBufferingRuleCount);
    EXPECT_EQ(nullptr, s.failureMessage);
}

TEST(CSettings, KeysParseToTheirTypedValues)
{
    SRead r("reuseAddress: 0\n"
            "inactiveTimeoutMs: 5000\n"
            "sourceInactiveTimeoutMs: -1\n"  // negative: unset, default
            "vodRootPath: /srv/vod/\n"
            "accessLog: /no.log\n"
            "errorLogMaxSizeKB: 64\n"
            "tavoName: box1\n"
            "rtmpMuxBufferSize: 65536\n"
            "listBlockSettings: 4096 16\n"
            "detectionMode: standard\n"
            "alwaysCreateReportFile: 1\n"
            "pushToTavoAllowed: 0\n");
    ASSERT_EQ(1, r.result);
    const CSettings& s = r.settings;
    EXPECT_EQ(0, s.reuseAddress);
    EXPECT_EQ(5000, s.inactiveTimeoutMs);
    // The -1 from the file counts as unset and ends up at its default of 10000.
    EXPECT_EQ(10000, s.sourceInactiveTimeoutMs);
    EXPECT_STREQ("/srv/vod/", s.vodRootPath);
    EXPECT_STREQ("/no.log", s.accessLog);
    EXPECT_EQ(64, s.errorLogMaxSizeKB);
    EXPECT_STREQ("box1", s.tavoName);
    EXPECT_EQ(65536, s.rtmpMuxBufferSize);
    // listBlockSettings keeps its count next to the array; here two values are kept, in file
    // order.
    EXPECT_EQ(2, s.listBlockSettingsCount);
    EXPECT_EQ(4096, s.listBlockSettings[0]);
    EXPECT_EQ(16, s.listBlockSettings[1]);
    EXPECT_STREQ("standard", s.detectionMode);
    EXPECT_EQ(1, s.alwaysCreateReportFile);
    EXPECT_EQ(0, s.pushToTavoAllowed);
}

TEST(CSettings, ApplyDefaultsCanKeepLogPaths)
{
    CSettings s;
    // With 1, the log paths and appConfigPath stay null while other keys still get their defaults,
    // such as vodRootPath; ApplyDefaults(0) above gave "Apps/" and "/no.log" instead.
    s.ApplyDefaults(1);
    EXPECT_EQ(nullptr, s.accessLog);
    EXPECT_EQ(nullptr, s.errorLog);
    EXPECT_EQ(nullptr, s.debugLog);
    EXPECT_EQ(nullptr, s.appConfigPath);
    EXPECT_STREQ("VOD/", s.vodRootPath);
}

TEST(CSettings, ProtocolLists)
{
    // Names are separated by spaces or tabs and matched without regard to case, and each adds its
    // own bit, so three names give the OR of three bits. An all-blank value and a missing key both
    // leave -1.
    struct Case {
        const char* line;
        int32_t allowed;
    } cases[] = {
        {"allowedProtocols: RTMP RTSP\n", 35},
        {"allowedProtocols: rtmp\thls   mjpeg\n", 1 | 8 | 16},
        {"allowedProtocols: RTSP_OVER_UDP DASH\n", 32 | 4},
        {"allowedProtocols:    \n", -1},
        {"", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        SRead r(c.line);
        EXPECT_EQ(1, r.result);
        EXPECT_EQ(c.allowed, r.settings.allowedProtocols);
        // Setting one protocol list never touches the other, as checked in both directions.
        EXPECT_EQ(-1, r.settings.secureConnectionProtocols);
    }
    SRead secure("secureConnectionProtocols: RTSP_INTERLEAVED\n");
    EXPECT_EQ(2, secure.settings.secureConnectionProtocols);
    EXPECT_EQ(-1, secure.settings.allowedProtocols);
}

TEST(CSettings, Rules)
{
    // Single or double quotes let names hold spaces. Protocol names, SecureConnection and a viewer
    // count may follow the two names, or nothing at all may.
    SRead r("sourceViewersConfig: AnyApplication AnyStream 10\n"
            "sourceViewersConfig: \"my app\" 'cam 1' RTMP hls SecureConnection 5\n"
            "sourceViewersConfig: live AnyStream\n"
            "maxBufferingLengthMs: 3000 LIVE SINK_INPUT\n"
            "maxBufferingLengthMs:  999999 rtmp RTSP vod live muxer_input TRANSCODER_INPUT TS_LINK_IN_OUT "
            "PACKET_READER_INPUT\n"
            "minBufferingLengthMs: 0 MUXER_OUTPUT\n"
            "minBufferingLengthMs: 250 SOURCE_OUTPUT DASH\n");
    ASSERT_EQ(1, r.result) << r.Message();
    const CSettings& s = r.settings;
    ASSERT_EQ(3, s.sourceViewersRuleCount);
    // AnyApplication and AnyStream are stored as null, not as text.
    EXPECT_EQ(nullptr, s.sourceViewersRules[0].application);
    EXPECT_EQ(nullptr, s.sourceViewersRules[0].stream);
    EXPECT_EQ(10, s.sourceViewersRules[0].maxViewers);
    // A viewer rule without protocols keeps -1 and one without a count has -1 viewers, while a
    // buffering rule without protocols has 0, as maxBufferingRules[0] shows.
    EXPECT_EQ(-1, s.sourceViewersRules[0].protocols);
    EXPECT_EQ(0, s.sourceViewersRules[0].secureConnection);
    EXPECT_STREQ("my app", s.sourceViewersRules[1].application);
    EXPECT_STREQ("cam 1", s.sourceViewersRules[1].stream);
    EXPECT_EQ(5, s.sourceViewersRules[1].maxViewers);
    EXPECT_EQ(1 | 8, s.sourceViewersRules[1].protocols);
    EXPECT_EQ(1, s.sourceViewersRules[1].secureConnection);
    EXPECT_STREQ("live", s.sourceViewersRules[2].application);
    EXPECT_EQ(-1, s.sourceViewersRules[2].maxViewers);

    // A buffering rule is a length followed by a mix of protocol, scenario and place names in any
    // letter case, each OR-ed into its own field; 999999 passes, while the seven-digit value in
    // ErrorTexts is too large.
    ASSERT_EQ(2, s.maxBufferingRuleCount);
    EXPECT_EQ(3000, s.maxBufferingRules[0].lengthMs);
    EXPECT_EQ(0, s.maxBufferingRules[0].protocols);
    EXPECT_EQ(2, s.maxBufferingRules[0].scenarios);
    EXPECT_EQ(1, s.maxBufferingRules[0].places);
    EXPECT_EQ(999999, s.maxBufferingRules[1].lengthMs);
    EXPECT_EQ(1 | 34, s.maxBufferingRules[1].protocols);
    EXPECT_EQ(3, s.maxBufferingRules[1].scenarios);
    EXPECT_EQ(2 | 4 | 8 | 16, s.maxBufferingRules[1].places);

    // Minimum rules accept a length of 0 and have their own place names, so their place values do
    // not match those of maximum rules.
    ASSERT_EQ(2, s.minBufferingRuleCount);
    EXPECT_EQ(0, s.minBufferingRules[0].lengthMs);
    EXPECT_EQ(2, s.minBufferingRules[0].places);
    EXPECT_EQ(250, s.minBufferingRules[1].lengthMs);
    EXPECT_EQ(1, s.minBufferingRules[1].places);
    EXPECT_EQ(4, s.minBufferingRules[1].protocols);
}

TEST(CSettings, ErrorTexts)
{
    // Each case fails on its only line, or on its second line as a duplicate. Messages quote the
    // setting's value and mark the point where parsing stopped with "<failed position>". Buffering
    // keys are named without their Ms suffix, and duplicate viewer rules are found regardless of
    // letter case or quoting.
    const std::string g = "Failed to parse global configuration file: ";
    // RTSP_OVER_UDP is valid in allowedProtocols yet rejected in buffering rules, and SINK_INPUT
    // is a maximum-rule place but not a minimum-rule one.
    struct Case {
        std::string file;
        std::string message;
    } cases[] = {
        {"allowedProtocols: RTMP,RTSP\n",
         g + "failed to parse \"allowedProtocols\" setting from <failed position>: \"RTMP<failed position>,RTSP\""},
        {"secureConnectionProtocols: RTMP 5\n",
         g + "failed to parse \"secureConnectionProtocols\" setting from <failed position>: \"RTMP <failed "
             "position>5\", expecting protocol id"},
        {"allowedProtocols: RTMP WEBRTC\n", g + "unknown protocol \"WEBRTC\" in the \"allowedProtocols\" setting"},
        {"allowedProtocols: RTSP_INTERLEAVED_AND_MORE\n",
         g + "unknown protocol \"RTSP_INTERLEAVED_AND_MORE\" in the \"allowedProtocols\" setting"},
        {"sourceViewersConfig: 1app AnyStream\n",
         g + "failed to get application name from \"1app AnyStream\" for the \"sourceViewersConfig\" setting"},
        {"sourceViewersConfig: '' AnyStream\n",
         g + "failed to get application name from \"'' AnyStream\" for the \"sourceViewersConfig\" setting"},
        {"sourceViewersConfig: app\n",
         g + "failed to get stream name from \"app\" for the \"sourceViewersConfig\" setting"},
        {"sourceViewersConfig: \"app AnyStream\n",
         g + "failed to get stream name from \"\"app AnyStream\" for the \"sourceViewersConfig\" setting"},
        {"sourceViewersConfig: app \"\"\n",
         g + "failed to get stream name from \"app \"\"\" for the \"sourceViewersConfig\" setting"},
        {"sourceViewersConfig: app s FTP\n",
         g + "unknown protocol \"FTP\" in the \"sourceViewersConfig\" setting"},
        {"sourceViewersConfig: app s 1234567\n",
         g + "viewers number too large in the \"sourceViewersConfig\" setting \"app s 1234567\""},
        {"sourceViewersConfig: app s 1 2\n",
         g + "max viewers number must be specified once in the \"sourceViewersConfig\" setting \"app s 1 2\""},
        {"sourceViewersConfig: app s RTMP,HLS\n",
         g + "failed to parse \"sourceViewersConfig\" setting from <failed position>: \"app s RTMP<failed "
             "position>,HLS\", expecting space chars"},
        {"sourceViewersConfig: app s -3\n",
         g + "failed to parse \"sourceViewersConfig\" setting from <failed position>: \"app s <failed "
             "position>-3\", expecting protocol id, max viewers number, or SecureConnection"},
        {"sourceViewersConfig: AnyApplication AnyStream 10\nsourceViewersConfig: anyapplication ANYSTREAM 3\n",
         g + "found duplicate \"sourceViewersConfig\" configuration setting, application name: \"AnyApplication\", "
             "stream name: \"AnyStream\""},
        {"sourceViewersConfig: a s\nsourceViewersConfig: 'a' \"s\" RTMP\n",
         g + "found duplicate \"sourceViewersConfig\" configuration setting, application name: \"a\", stream name: "
             "\"s\""},
        {"maxBufferingLengthMs: 1234567\n",
         g + "max buffering length too large in the \"maxBufferingLength\" setting \"1234567\""},
        {"maxBufferingLengthMs: LIVE\n",
         g + "failed to parse \"maxBufferingLength\" setting from <failed position>: \"<failed position>LIVE\", "
             "expecting numeric value, maximum buffering length in milliseconds"},
        {"maxBufferingLengthMs: 0 LIVE\n",
         g + "max buffering length is zero in the \"maxBufferingLength\" setting \"0 LIVE\""},
        {"maxBufferingLengthMs: 100 RTSP_OVER_UDP\n",
         g + "failed to parse \"maxBufferingLength\" setting from <failed position>: \"100 <failed "
             "position>RTSP_OVER_UDP\", expecting protocol id, scenario id, or queue place id"},
        {"maxBufferingLengthMs: 100 LIVE;\n",
         g + "failed to parse \"maxBufferingLength\" setting from <failed position>: \"100 LIVE<failed "
             "position>;\", expecting space chars"},
        {"maxBufferingLengthMs: 100ms\n",
         g + "failed to parse \"maxBufferingLength\" setting from <failed position>: \"100<failed "
             "position>ms\", expecting space chars"},
        {"minBufferingLengthMs: 9999999\n",
         g + "minimum buffering length too large in the \"minBufferingLength\" setting \"9999999\""},
        {"minBufferingLengthMs: x\n",
         g + "failed to parse \"minBufferingLength\" setting from <failed position>: \"<failed position>x\", "
             "expecting numeric value, minimum buffering length in milliseconds"},
        {"minBufferingLengthMs: 10 SINK_INPUT\n",
         g + "failed to parse \"minBufferingLength\" setting from <failed position>: \"10 <failed "
             "position>SINK_INPUT\", expecting protocol id or prebuffering place id"},
        {"minBufferingLengthMs: 10 RTMP/\n",
         g + "failed to parse \"minBufferingLength\" setting from <failed position>: \"10 RTMP<failed "
             "position>/\", expecting space chars"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        SRead r(c.file);
        // Every failure gives result 0 and failed 1 together.
        EXPECT_EQ(0, r.result);
        EXPECT_EQ(1, r.settings.failed);
        EXPECT_EQ(c.message, r.Message());
    }
}

TEST(CSettings, PerStreamFile)
{
    // A per-stream file cannot set the protocol and viewer rules, and its
    // messages name the file.
    SRead r("allowedProtocols: RTMP\nsecureConnectionProtocols: RTMP\npushToTavoAllowed: 0\n"
            "sourceViewersConfig: bad line here\ninactiveTimeoutMs: 5000\n",
            "cam1.conf");
    // The bad viewer line does not fail the read, since a per-stream file skips that key, while
    // timeouts are read as in the global file.
    EXPECT_EQ(1, r.result);
    EXPECT_EQ(-1, r.settings.allowedProtocols);
    EXPECT_EQ(-1, r.settings.secureConnectionProtocols);
    // The push setting stays at its default of 1 even though the file sets 0.
    EXPECT_EQ(1, r.settings.pushToTavoAllowed);
    EXPECT_EQ(0, r.settings.sourceViewersRuleCount);
    EXPECT_EQ(5000, r.settings.inactiveTimeoutMs);
    EXPECT_EQ(10000, r.settings.sourceInactiveTimeoutMs);

    SRead bad("maxBufferingLengthMs: 0\n", "cam1.conf");
    EXPECT_EQ(0, bad.result);
    // Per-stream messages have their own prefix, which quotes the file name and has a space before
    // the colon.
    EXPECT_EQ("Failed to parse configuration file \"cam1.conf\" : max buffering length is zero in the "
              "\"maxBufferingLength\" setting \"0\"",
              bad.Message());
}

TEST(CSettings, LongFailureMessageIsCutTo512Bytes)
{
    std::string longName(300, 'n');
    // The per-stream source skips the viewer line, so the first Read succeeds; the same config is
    // then read again as a global file to get the error.
    SRead r("sourceViewersConfig: app s " + std::string(200, '1') + "\n", longName.c_str());
    EXPECT_EQ(1, r.result);  // per-stream files do not read viewer rules
    r.result = r.settings.Read(&r.config, nullptr);
    EXPECT_EQ(0, r.result);
    // 313 is the 43-character global prefix plus the 270-character reason quoting "app s " and 200
    // digits, so this message stays under the limit and is whole.
    EXPECT_EQ(313u, r.Message().size());
    SRead cut("maxBufferingLengthMs: 0 " + std::string(200, 'x') + "\n", longName.c_str());
    EXPECT_EQ(0, cut.result);
    // With the 300-character name in the per-stream prefix the message would run past the limit,
    // so it stops at 511 characters, the room a 512-byte buffer leaves for the terminator.
    EXPECT_EQ(511u, cut.Message().size());
    EXPECT_EQ(0u, cut.Message().find("Failed to parse configuration file \"nnn"));
}

// The container settings carry the DASH keys to the DASH muxers and sinks:
// defaults and set values alike.
TEST(CSettings, ContainerSettingsCarryTheDashKeys)
{
    SRead r("dashLiveSegmentMaxLengthMs: 4000\n"
            "dashShiftBufferLengthMs: 2000\n"
            "dashVodSimpleMux: 1\n");
    ASSERT_EQ(1, r.result);
    SMediaContainerSettings settings;
    // Zeroing first means any checked field that FillContainerSettings does not set would read 0
    // and fail.
    memset(&settings, 0, sizeof(settings));
    FillContainerSettings(r.settings, &settings);
    // 900, 5000 and 30000000 come from defaults; the other three values come from the file.
    EXPECT_EQ(900u, settings.dashLiveSegmentMinLengthMs);
    EXPECT_EQ(4000u, settings.dashLiveSegmentMaxLengthMs);
    EXPECT_EQ(2000u, settings.dashShiftBufferLengthMs);
    EXPECT_EQ(5000u, settings.dashAccumulateStreamBeforeFirstMpdMs);
    EXPECT_EQ(30000000u, settings.dashLiveBandwidthVideo);
    EXPECT_EQ(1u, settings.dashVodSimpleMux);
}
