/*
 * Fills a CSettings from a CConfig and owns the rule arrays it parses. Read copies every integer
 * and text key named by the TAVO_SETTINGS_KEYS_A and _B X-macros, parses the max and min buffering
 * lines, and for the global file only (source null) also pushToTavoAllowed, the two protocol lists
 * and the source-viewer rules. Text settings keep pointers to the config's entry strings, so the
 * CConfig must outlive their use. A parse error stops Read, sets failed and leaves a message
 * naming the file in failureMessage; ApplyDefaults then fills every key still at -1 or null, and
 * FillContainerSettings copies the media values on.
 */
#include "Engine/API/CSettings.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "Engine/API/CConfig.h"
#include "Engine/API/ControlAlloc.h"
#include "Library/MediaContainer/MediaContainerTypes.h"

namespace {

const char kSource[] = "Engine/API/CSettings.cpp";
// Size of failureMessage and of every detail buffer; longer messages are cut.
const size_t kMessageSize = 512;

// White space of the rule texts: the characters 1 to 32.
bool IsSep(char c)
{
    // Every control character counts as well as the blank, so tabs and line ends also separate
    // items.
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 1 && u <= 32;
}

// Letters and underscore only; a digit ends an identifier.
bool IsIdentChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool IsLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

const char* SkipSep(const char* p)
{
    while (IsSep(*p))
        p++;
    return p;
}

const char* SkipIdent(const char* p)
{
    while (IsIdentChar(*p))
        p++;
    return p;
}

// Case-insensitive and exact in length: "hls" matches "HLS", "HLSX" does not.
bool NameIs(const char* s, size_t n, const char* name)
{
    return strlen(name) == n && strncasecmp(s, name, n) == 0;
}

// Number of lines of a repeated key.
int32_t CountLines(CConfig* config, const char* key)
{
    // The count sizes a rule array before a second walk over the same key fills it.
    int32_t lines = 0;
    for (const char* s = ConfigGetString(config, key); s != nullptr; s = ConfigGetNextString(config))
        lines++;
    return lines;
}

// A copy of n characters of an identifier for messages.
struct SIdent {
    char text[256];
    // Names longer than 255 characters are cut.
    SIdent(const char* s, size_t n) { snprintf(text, sizeof(text), "%.*s", static_cast<int>(n), s); }
};

}  // namespace

int32_t ProtocolMaskFromName(const char* name, size_t length)
{
    static const struct {
        const char* name;
        int32_t mask;
    } kProtocols[] = {
        {"RTMP", PROTOCOL_RTMP},   {"RTSP_INTERLEAVED", PROTOCOL_RTSP_INTERLEAVED},
        {"DASH", PROTOCOL_DASH},   {"HLS", PROTOCOL_HLS},
        {"MJPEG", PROTOCOL_MJPEG}, {"RTSP_OVER_UDP", PROTOCOL_RTSP_OVER_UDP},
        {"RTSP", PROTOCOL_RTSP},
    };
    // An empty name or one over 19 characters returns 0 without comparing. Since a match needs
    // equal length, "RTSP" never matches the start of the longer RTSP names and the table order
    // does not matter.
    if (name == nullptr || length == 0 || length > 19)
        return 0;
    for (const auto& p : kProtocols) {
        if (NameIs(name, length, p.name))
            return p.mask;
    }
    return 0;
}

CSettings::CSettings()
{
// Every X-macro key starts unset, integers at -1 and texts at null, which Read and ApplyDefaults
// test for.
#define TAVO_SETTINGS_INIT_INT(key, def) key = -1;
#define TAVO_SETTINGS_INIT_TEXT(key, def) key = nullptr;
    TAVO_SETTINGS_KEYS_A(TAVO_SETTINGS_INIT_INT, TAVO_SETTINGS_INIT_TEXT)
    TAVO_SETTINGS_KEYS_B(TAVO_SETTINGS_INIT_INT, TAVO_SETTINGS_INIT_TEXT)
#undef TAVO_SETTINGS_INIT_INT
#undef TAVO_SETTINGS_INIT_TEXT
    allowedProtocols = -1;
    secureConnectionProtocols = -1;
    pushToTavoAllowed = 1;
    listBlockSettings[0] = listBlockSettings[1] = listBlockSettings[2] = -1;
    listBlockSettingsCount = 0;
    sourceViewersRuleCount = 0;
    sourceViewersRules = nullptr;
    maxBufferingRuleCount = 0;
    maxBufferingRules = nullptr;
    minBufferingRuleCount = 0;
    minBufferingRules = nullptr;
    rtmpMuxBufferSize = 32768;
    customSourceOrderingQueueMaxLengthMs = 1250;
    logHook = nullptr;
    logHookArgument = nullptr;
    sourceName = nullptr;
    failed = 0;
    failureMessage = nullptr;
}

CSettings::~CSettings()
{
    FreeRules();
    ControlDeleteArray(failureMessage, kSource, __LINE__);
}

void CSettings::FreeRules()
{
    // Each viewer rule's names are freed before the array, and all counts return to 0 so Read can
    // fill the arrays again.
    for (int32_t i = 0; i < sourceViewersRuleCount; i++) {
        ControlDeleteArray(sourceViewersRules[i].application, kSource, __LINE__);
        ControlDeleteArray(sourceViewersRules[i].stream, kSource, __LINE__);
    }
    ControlDeleteArray(sourceViewersRules, kSource, __LINE__);
    sourceViewersRules = nullptr;
    sourceViewersRuleCount = 0;
    ControlDeleteArray(maxBufferingRules, kSource, __LINE__);
    maxBufferingRules = nullptr;
    maxBufferingRuleCount = 0;
    ControlDeleteArray(minBufferingRules, kSource, __LINE__);
    minBufferingRules = nullptr;
    minBufferingRuleCount = 0;
}

void CSettings::Fail(const char* detail)
{
    // The buffer is allocated at the first failure and reused, so only the latest failure's text
    // remains; if it cannot be allocated only the flag is set.
    failed = 1;
    if (failureMessage == nullptr)
        failureMessage = static_cast<char*>(ControlNewArray(kMessageSize, kSource, __LINE__));
    if (failureMessage == nullptr)
        return;
    if (sourceName == nullptr)
        snprintf(failureMessage, kMessageSize, "Failed to parse global configuration file: %s", detail);
    else
        snprintf(failureMessage, kMessageSize, "Failed to parse configuration file \"%s\" : %s", sourceName, detail);
}

// Error at a position of a setting's text: the text is shown cut at that point.
void CSettings::FailAt(const char* setting, const char* text, const char* position, const char* explanation)
{
    // Example: setting "pushList", text "HLS;DASH", position at the semicolon gives: failed to
    // parse "pushList" setting from <failed position>: "HLS<failed position>;DASH".
    char detail[kMessageSize];
    snprintf(detail, sizeof(detail),
             "failed to parse \"%s\" setting from <failed position>: \"%.*s<failed position>%s\"%s%s", setting,
             static_cast<int>(position - text), text, position, explanation ? ", " : "",
             explanation ? explanation : "");
    Fail(detail);
}

// printf-style formatting into a fixed buffer, cut to its size.
static void Format(char* out, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
static void Format(char* out, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(out, size, format, args);
    va_end(args);
}

bool CSettings::ParseProtocolList(CConfig* config, const char* key, int32_t* mask)
{
    const char* text = ConfigGetString(config, key);
    *mask = -1;
    // A missing or blank setting leaves the mask at -1 and is no error.
    if (text == nullptr || *SkipSep(text) == 0)
        return true;
    int32_t result = 0;
    const char* p = text;
    for (;;) {
        p = SkipSep(p);
        if (*p == 0)
            break;
        // A character that cannot begin a protocol name, such as a digit, fails at its position.
        if (!IsIdentChar(*p)) {
            FailAt(key, text, p, "expecting protocol id");
            return false;
        }
        const char* start = p;
        p = SkipIdent(p);
        int32_t m = ProtocolMaskFromName(start, static_cast<size_t>(p - start));
        if (m == 0) {
            char detail[kMessageSize];
            Format(detail, sizeof(detail), "unknown protocol \"%s\" in the \"%s\" setting",
                   SIdent(start, static_cast<size_t>(p - start)).text, key);
            Fail(detail);
            return false;
        }
        // Example: "HLS DASH" gives PROTOCOL_HLS | PROTOCOL_DASH.
        result |= m;
        // A name must end at white space or the end of the text: "HLS,DASH" fails at the comma.
        if (*p != 0 && !IsSep(*p)) {
            FailAt(key, text, p, nullptr);
            return false;
        }
    }
    *mask = result;
    return true;
}

namespace {

enum ENameResult { NAME_OK, NAME_BAD, NAME_UNTERMINATED };

// Application or stream token of a viewer rule: quoted text, or a word that
// begins with a letter and runs to the next character below '!'.
ENameResult ReadRuleName(const char** pp, const char** start, size_t* length)
{
    // A quoted name runs to the next quote of the same kind and may hold blanks; an empty pair is
    // NAME_BAD. In live "my cam" 100 the stream is my cam.
    const char* p = *pp;
    if (*p == '"' || *p == '\'') {
        const char* close = strchr(p + 1, *p);
        if (close == nullptr)
            return NAME_UNTERMINATED;
        if (close == p + 1)
            return NAME_BAD;
        *start = p + 1;
        *length = static_cast<size_t>(close - p - 1);
        *pp = close + 1;
        return NAME_OK;
    }
    // An unquoted name must begin with a letter and then takes every character from '!' upward,
    // quotes included.
    if (!IsLetter(*p))
        return NAME_BAD;
    const char* s = p;
    while (static_cast<unsigned char>(*p) >= '!')
        p++;
    *start = s;
    *length = static_cast<size_t>(p - s);
    *pp = p;
    return NAME_OK;
}

bool SameName(const char* a, const char* b)
{
    // A null name stands for AnyApplication or AnyStream, so two nulls are the same name.
    if (a == nullptr || b == nullptr)
        return a == b;
    return strcmp(a, b) == 0;
}

}  // namespace

bool CSettings::ParseSourceViewersLine(const char* text, SSourceViewersRule* rule)
{
    char detail[kMessageSize];
    // Both names are null before anything can fail, so FreeRules can free a counted rule even when
    // parsing stopped part way.
    rule->application = nullptr;
    rule->stream = nullptr;
    rule->maxViewers = -1;
    rule->protocols = 0;
    rule->secureConnection = 0;

    const char* p = SkipSep(text);
    const char* name;
    size_t length;
    ENameResult r = ReadRuleName(&p, &name, &length);
    if (r == NAME_BAD) {
        Format(detail, sizeof(detail),
               "failed to get application name from \"%s\" for the \"sourceViewersConfig\" setting", text);
        Fail(detail);
        return false;
    }
    // AnyApplication, in any case, is stored as null.
    if (r == NAME_OK && !NameIs(name, length, "AnyApplication"))
        rule->application = ControlStrndup(name, length, kSource, __LINE__);
    // The application must be followed by white space; anything else, an application quote left
    // open included, ends in the stream-name message.
    if (r == NAME_OK && IsSep(*p)) {
        p = SkipSep(p);
        r = ReadRuleName(&p, &name, &length);
    } else {
        r = NAME_BAD;
    }
    if (r != NAME_OK) {
        Format(detail, sizeof(detail), "failed to get stream name from \"%s\" for the \"sourceViewersConfig\" setting",
               text);
        Fail(detail);
        return false;
    }
    if (!NameIs(name, length, "AnyStream"))
        rule->stream = ControlStrndup(name, length, kSource, __LINE__);

    // The rest is blank-separated items in any order: SecureConnection, protocol names and at most
    // one viewer count. Example: live cam1 RTMP HLS 50 gives protocols RTMP | HLS and maxViewers
    // 50.
    bool haveViewers = false;
    for (;;) {
        // Each item must be followed by white space or the end, so "50HLS" fails at the H.
        if (*p != 0 && !IsSep(*p)) {
            FailAt("sourceViewersConfig", text, p, "expecting space chars");
            return false;
        }
        p = SkipSep(p);
        if (*p == 0)
            break;
        const char* start = p;
        if (IsIdentChar(*p)) {
            p = SkipIdent(p);
            size_t n = static_cast<size_t>(p - start);
            if (NameIs(start, n, "SecureConnection")) {
                rule->secureConnection = 1;
                continue;
            }
            int32_t m = ProtocolMaskFromName(start, n);
            if (m == 0) {
                Format(detail, sizeof(detail), "unknown protocol \"%s\" in the \"sourceViewersConfig\" setting",
                       SIdent(start, n).text);
                Fail(detail);
                return false;
            }
            rule->protocols |= m;
        } else if (IsDigit(*p)) {
            int32_t value = 0;
            int digits = 0;
            while (IsDigit(*p)) {
                // Only six digits are accumulated and a seventh makes the line fail, so counts run
                // from 0 to 999999.
                if (digits < 6)
                    value = value * 10 + (*p - '0');
                digits++;
                p++;
            }
            if (digits > 6) {
                Format(detail, sizeof(detail), "viewers number too large in the \"sourceViewersConfig\" setting \"%s\"",
                       text);
                Fail(detail);
                return false;
            }
            if (haveViewers) {
                Format(detail, sizeof(detail),
                       "max viewers number must be specified once in the \"sourceViewersConfig\" setting \"%s\"",
                       text);
                Fail(detail);
                return false;
            }
            haveViewers = true;
            rule->maxViewers = value;
        } else {
            FailAt("sourceViewersConfig", text, p, "expecting protocol id, max viewers number, or SecureConnection");
            return false;
        }
    }
    // Naming no protocol allows all: protocols becomes -1. maxViewers stays -1 when no number was
    // given.
    if (rule->protocols == 0)
        rule->protocols = -1;
    return true;
}

bool CSettings::ParseSourceViewers(CConfig* config)
{
    // The array is sized by a first walk over the key's lines; the loop below walks them again.
    int32_t lines = CountLines(config, "sourceViewersConfig");
    if (lines == 0)
        return true;
    sourceViewersRules = static_cast<SSourceViewersRule*>(
        ControlNewArray(sizeof(SSourceViewersRule) * static_cast<size_t>(lines), kSource, __LINE__));
    if (sourceViewersRules == nullptr) {
        Fail("out of memory for the \"sourceViewersConfig\" setting");
        return false;
    }
    for (const char* s = ConfigGetString(config, "sourceViewersConfig"); s != nullptr && sourceViewersRuleCount < lines;
         s = ConfigGetNextString(config)) {
        SSourceViewersRule& rule = sourceViewersRules[sourceViewersRuleCount];
        bool ok = ParseSourceViewersLine(s, &rule);
        // The rule's names are owned by the record from here on, also on failure.
        sourceViewersRuleCount++;
        if (!ok)
            return false;
        // Each new rule is compared with the earlier ones; two rules with the same application and
        // stream, Any names included, fail.
        for (int32_t i = 0; i + 1 < sourceViewersRuleCount; i++) {
            if (SameName(sourceViewersRules[i].application, rule.application) &&
                SameName(sourceViewersRules[i].stream, rule.stream)) {
                char detail[kMessageSize];
                Format(detail, sizeof(detail),
                       "found duplicate \"sourceViewersConfig\" configuration setting, application name: \"%s\", "
                       "stream name: \"%s\"",
                       rule.application ? rule.application : "AnyApplication",
                       rule.stream ? rule.stream : "AnyStream");
                Fail(detail);
                return false;
            }
        }
    }
    return true;
}

// Syntax of the two buffering rule keys: a number, then items, each a protocol
// id (other than the two RTSP transports) or one of the key's own words.
struct SBufferingWord {
    // A word sets a scenario bit or a place bit; the other field is 0.
    const char* name;
    int32_t scenario;
    int32_t place;
};

struct SBufferingSyntax {
    const char* key;       // configuration key
    const char* setting;   // name used in the messages
    const char* tooLarge;  // format with the line text
    const char* zero;      // format with the line text; null when zero is allowed
    const char* noNumber;  // explanation
    const char* badItem;   // explanation
    const SBufferingWord* words;
    size_t wordCount;
};

// The parsed result of one buffering line, before it is stored in the rule type of its key.
struct SBufferingValues {
    int32_t lengthMs;
    int32_t protocols;
    int32_t scenarios;
    int32_t places;
};

namespace {

const SBufferingWord kMaxBufferingWords[] = {
    {"VOD", BUFFERING_SCENARIO_VOD, 0},
    {"LIVE", BUFFERING_SCENARIO_LIVE, 0},
    {"SINK_INPUT", 0, BUFFERING_PLACE_SINK_INPUT},
    {"MUXER_INPUT", 0, BUFFERING_PLACE_MUXER_INPUT},
    {"TRANSCODER_INPUT", 0, BUFFERING_PLACE_TRANSCODER_INPUT},
    {"TS_LINK_IN_OUT", 0, BUFFERING_PLACE_TS_LINK_IN_OUT},
    {"PACKET_READER_INPUT", 0, BUFFERING_PLACE_PACKET_READER_INPUT},
};

// A max-buffering length of zero is refused.
const SBufferingSyntax kMaxBuffering = {
    "maxBufferingLengthMs",
    "maxBufferingLength",
    "max buffering length too large in the \"maxBufferingLength\" setting \"%s\"",
    "max buffering length is zero in the \"maxBufferingLength\" setting \"%s\"",
    "expecting numeric value, maximum buffering length in milliseconds",
    "expecting protocol id, scenario id, or queue place id",
    kMaxBufferingWords,
    sizeof(kMaxBufferingWords) / sizeof(kMaxBufferingWords[0]),
};

const SBufferingWord kMinBufferingWords[] = {
    {"SOURCE_OUTPUT", 0, PREBUFFERING_PLACE_SOURCE_OUTPUT},
    {"MUXER_OUTPUT", 0, PREBUFFERING_PLACE_MUXER_OUTPUT},
};

// Min-buffering lines have no scenario words and accept a zero length.
const SBufferingSyntax kMinBuffering = {
    "minBufferingLengthMs",
    "minBufferingLength",
    "minimum buffering length too large in the \"minBufferingLength\" setting \"%s\"",
    nullptr,
    "expecting numeric value, minimum buffering length in milliseconds",
    "expecting protocol id or prebuffering place id",
    kMinBufferingWords,
    sizeof(kMinBufferingWords) / sizeof(kMinBufferingWords[0]),
};

void StoreRule(const SBufferingValues& v, SMaxBufferingRule* rule)
{
    rule->lengthMs = v.lengthMs;
    rule->protocols = v.protocols;
    rule->scenarios = v.scenarios;
    rule->places = v.places;
}

// A min rule has no scenario field, so scenario bits are dropped; the min words set none anyway.
void StoreRule(const SBufferingValues& v, SMinBufferingRule* rule)
{
    rule->lengthMs = v.lengthMs;
    rule->places = v.places;
    rule->protocols = v.protocols;
}

}  // namespace

bool CSettings::ParseBufferingLine(const char* text, const SBufferingSyntax& syntax, SBufferingValues* values)
{
    char detail[kMessageSize];
    *values = {0, 0, 0, 0};
    const char* p = SkipSep(text);
    const char* digits = p;
    // The line must begin with the length in milliseconds, at most six digits.
    while (IsDigit(*p))
        p++;
    size_t n = static_cast<size_t>(p - digits);
    if (n == 0) {
        FailAt(syntax.setting, text, digits, syntax.noNumber);
        return false;
    }
    if (n > 6) {
        Format(detail, sizeof(detail), syntax.tooLarge, text);
        Fail(detail);
        return false;
    }
    // Example: "500 HLS LIVE SINK_INPUT" under maxBufferingLengthMs gives lengthMs 500 and the
    // HLS, LIVE and SINK_INPUT bits.
    for (const char* d = digits; d < p; d++)
        values->lengthMs = values->lengthMs * 10 + (*d - '0');
    // Under maxBufferingLengthMs "0 HLS" fails here; under minBufferingLengthMs it is accepted.
    if (values->lengthMs == 0 && syntax.zero != nullptr) {
        Format(detail, sizeof(detail), syntax.zero, text);
        Fail(detail);
        return false;
    }
    for (;;) {
        if (*p != 0 && !IsSep(*p)) {
            FailAt(syntax.setting, text, p, "expecting space chars");
            return false;
        }
        p = SkipSep(p);
        if (*p == 0)
            return true;
        const char* start = p;
        p = SkipIdent(p);
        size_t len = static_cast<size_t>(p - start);
        bool known = false;
        // The two RTSP transport names are refused here while plain RTSP is accepted; a character
        // that begins no identifier gives length 0 and fails as an unknown item.
        if (len > 0 && !NameIs(start, len, "RTSP_INTERLEAVED") && !NameIs(start, len, "RTSP_OVER_UDP")) {
            int32_t m = ProtocolMaskFromName(start, len);
            if (m != 0) {
                values->protocols |= m;
                known = true;
            }
            // Protocol names are tried first, then the key's own words; a line with no protocol
            // item leaves protocols at 0.
            for (size_t i = 0; !known && i < syntax.wordCount; i++) {
                if (NameIs(start, len, syntax.words[i].name)) {
                    values->scenarios |= syntax.words[i].scenario;
                    values->places |= syntax.words[i].place;
                    known = true;
                }
            }
        }
        if (!known) {
            FailAt(syntax.setting, text, start, syntax.badItem);
            return false;
        }
    }
}

template <class TRule>
bool CSettings::ParseBufferingRules(CConfig* config, const SBufferingSyntax& syntax, TRule*& rules, int32_t& count)
{
    // count must be 0 on entry, which Read's FreeRules ensures; it grows only after a line parsed,
    // so a failed line leaves nothing to free.
    int32_t lines = CountLines(config, syntax.key);
    if (lines == 0)
        return true;
    rules = static_cast<TRule*>(ControlNewArray(sizeof(TRule) * static_cast<size_t>(lines), kSource, __LINE__));
    if (rules == nullptr) {
        char detail[kMessageSize];
        Format(detail, sizeof(detail), "out of memory for the \"%s\" setting", syntax.setting);
        Fail(detail);
        return false;
    }
    for (const char* text = ConfigGetString(config, syntax.key); text != nullptr && count < lines;
         text = ConfigGetNextString(config)) {
        SBufferingValues values;
        if (!ParseBufferingLine(text, syntax, &values))
            return false;
        StoreRule(values, &rules[count++]);
    }
    return true;
}

int CSettings::Read(CConfig* config, const char* source)
{
    // sourceName is kept as given, not copied, for the failure messages; FreeRules drops the rules
    // of an earlier Read.
    sourceName = source;
    failed = 0;
    FreeRules();

// An integer is taken only when present and not negative; since ConfigGetInt returns -1 for a
// missing key too, a missing or negative value keeps the current one.
#define TAVO_SETTINGS_READ_INT(key, def)             \
    {                                                \
        int32_t v = ConfigGetInt(config, #key);      \
        if (v >= 0)                                  \
            key = v;                                 \
    }
// The setting points at the config entry's own text.
#define TAVO_SETTINGS_READ_TEXT(key, def)            \
    {                                                \
        const char* s = ConfigGetString(config, #key); \
        if (s != nullptr)                            \
            key = s;                                 \
    }
    TAVO_SETTINGS_KEYS_A(TAVO_SETTINGS_READ_INT, TAVO_SETTINGS_READ_TEXT)
    TAVO_SETTINGS_KEYS_B(TAVO_SETTINGS_READ_INT, TAVO_SETTINGS_READ_TEXT)
#undef TAVO_SETTINGS_READ_INT
#undef TAVO_SETTINGS_READ_TEXT
    int32_t blocks[3];
    // Up to three values; when fewer are given, the remaining slots keep their earlier values.
    int32_t n = ConfigGetIntArray(config, "listBlockSettings", blocks, 3);
    if (n > 0) {
        for (int32_t i = 0; i < n; i++)
            listBlockSettings[i] = blocks[i];
        listBlockSettingsCount = n;
    }

    // Buffering rules are read from global and per-stream files alike; a failure returns 0 with
    // failed set.
    if (!ParseBufferingRules(config, kMaxBuffering, maxBufferingRules, maxBufferingRuleCount) ||
        !ParseBufferingRules(config, kMinBuffering, minBufferingRules, minBufferingRuleCount))
        return 0;

    // These three are reset on every Read, so after a per-stream read they always hold -1, -1 and
    // 1.
    allowedProtocols = -1;
    secureConnectionProtocols = -1;
    pushToTavoAllowed = 1;
    // A per-stream file cannot set the protocol rules, the viewer rules or
    // pushToTavoAllowed.
    if (source != nullptr)
        return 1;

    int32_t push = ConfigGetInt(config, "pushToTavoAllowed");
    if (push >= 0)
        pushToTavoAllowed = push;
    // 0 at the first failing list or viewer rule; rules parsed before it stay counted and are
    // freed by FreeRules.
    if (!ParseProtocolList(config, "allowedProtocols", &allowedProtocols) ||
        !ParseProtocolList(config, "secureConnectionProtocols", &secureConnectionProtocols) ||
        !ParseSourceViewers(config))
        return 0;
    return 1;
}

CSettings* CSettings::ApplyDefaults(int keepLogPaths)
{
    // The four paths are saved before the defaults are applied.
    const char* accessLogKept = accessLog;
    const char* errorLogKept = errorLog;
    const char* debugLogKept = debugLog;
    const char* appConfigPathKept = appConfigPath;
#define TAVO_SETTINGS_DEFAULT_INT(key, def) \
    if (key < 0)                            \
        key = def;
#define TAVO_SETTINGS_DEFAULT_TEXT(key, def) \
    if (key == nullptr)                      \
        key = def;
    TAVO_SETTINGS_KEYS_A(TAVO_SETTINGS_DEFAULT_INT, TAVO_SETTINGS_DEFAULT_TEXT)
    TAVO_SETTINGS_KEYS_B(TAVO_SETTINGS_DEFAULT_INT, TAVO_SETTINGS_DEFAULT_TEXT)
#undef TAVO_SETTINGS_DEFAULT_INT
#undef TAVO_SETTINGS_DEFAULT_TEXT
    if (pushToTavoAllowed < 0)
        pushToTavoAllowed = 1;
    // Restoring undoes only the defaults: a path that was null goes back to null, one that was set
    // was never changed.
    if (keepLogPaths) {
        accessLog = accessLogKept;
        errorLog = errorLogKept;
        debugLog = debugLogKept;
        appConfigPath = appConfigPathKept;
    }
    // Returns this so the call can be chained.
    return this;
}

void FillContainerSettings(const CSettings& stream, SMediaContainerSettings* settings)
{
    // Values are cast to uint32_t, so a key still at -1 (unset) arrives as 4294967295.
    settings->hlsMuxAacAudioInToAdts = static_cast<uint32_t>(stream.hlsMuxAacAudioInToAdts);
    settings->hlsLiveMaxSegmentLengthSec = static_cast<uint32_t>(stream.hlsLiveMaxSegmentLengthSec);
    settings->hlsLiveGopsPerSegment = static_cast<uint32_t>(stream.hlsLiveGopsPerSegment);
    settings->hlsVodGopsPerSegment = static_cast<uint32_t>(stream.hlsVodGopsPerSegment);
    settings->hlsVodMaxSegmentLengthSec = static_cast<uint32_t>(stream.hlsVodMaxSegmentLengthSec);
    settings->udpMaxPacketSize = static_cast<uint32_t>(stream.udpMaxPacketSize);
    settings->rtspAuthEnabled = static_cast<uint32_t>(stream.rtspAuthEnabled);
    // The DASH keys, which the DASH muxers and sinks read.
#define TAVO_COPY_DASH_KEY(name) settings->name = static_cast<uint32_t>(stream.name);
    TAVO_COPY_DASH_KEY(dashLiveSimpleMux)
    TAVO_COPY_DASH_KEY(dashLiveGopsPerSamplesRun)
    TAVO_COPY_DASH_KEY(dashLiveGopsPerFragment)
    TAVO_COPY_DASH_KEY(dashLiveGopsPerSegment)
    TAVO_COPY_DASH_KEY(dashLiveSegmentMinLengthMs)
    TAVO_COPY_DASH_KEY(dashLiveSegmentMaxLengthMs)
    TAVO_COPY_DASH_KEY(dashLiveSamplesRunIntervalLengthMs)
    TAVO_COPY_DASH_KEY(dashLiveFragmentIntervalLengthMs)
    TAVO_COPY_DASH_KEY(dashLiveBufferingLengthMs)
    TAVO_COPY_DASH_KEY(dashSuggestedPresentationDelayMs)
    TAVO_COPY_DASH_KEY(dashMinUpdatePeriodMs)
    TAVO_COPY_DASH_KEY(dashShiftBufferLengthMs)
    TAVO_COPY_DASH_KEY(dashLiveBandwidthVideo)
    TAVO_COPY_DASH_KEY(dashLiveBandwidthAudio)
    TAVO_COPY_DASH_KEY(dashShiftSegmentAvailabilityTimeMs)
    TAVO_COPY_DASH_KEY(dashAccumulateStreamBeforeFirstMpdMs)
    TAVO_COPY_DASH_KEY(dashLiveVideoFrameMaxDurationMs)
    TAVO_COPY_DASH_KEY(dashVodSimpleMux)
    TAVO_COPY_DASH_KEY(dashVodGopsPerSamplesRun)
    TAVO_COPY_DASH_KEY(dashVodGopsPerFragment)
    TAVO_COPY_DASH_KEY(dashVodGopsPerSegment)
    TAVO_COPY_DASH_KEY(dashVodSegmentMinLengthMs)
    TAVO_COPY_DASH_KEY(dashVodSegmentMaxLengthMs)
    TAVO_COPY_DASH_KEY(dashVodSamplesRunIntervalLengthMs)
    TAVO_COPY_DASH_KEY(dashVodFragmentIntervalLengthMs)
    TAVO_COPY_DASH_KEY(dashVodBufferingLengthMs)
    TAVO_COPY_DASH_KEY(dashVodBandwidthVideo)
    TAVO_COPY_DASH_KEY(dashVodBandwidthAudio)
    TAVO_COPY_DASH_KEY(dashVodVideoFrameMaxDurationMs)
#undef TAVO_COPY_DASH_KEY
}
