// The rule lookups of the server: the viewer rule of a stream and the
// buffering lengths of queues and prebuffers, matched against the rules that
// CSettings parsed.
#include "Engine/API/CSettings.h"
#include "Engine/Server/CServer.h"
#include "Library/MediaContainer/MediaContainerTypes.h"

#include <cstring>

namespace {

// The answer of GetMaxBufferingLengthMs when no rule applies or the protocol is unknown.
const int32_t kGlobalMaxBufferingMs = 5000;
// The answer of GetMinBufferingMs when no rule matches.
const int32_t kGlobalMinBufferingMs = 0;

bool SameName(const char* rule, const char* name)
{
    // A null name never matches a rule that names something.
    return name != nullptr && strcmp(rule, name) == 0;
}

}  // namespace

const SSourceViewersRule* CServer::FindSourceViewersConfig(const char* application, const char* stream)
{
    if (m_settings == nullptr)
        return nullptr;
    // The most specific matching rule wins, and a null field matches anything. Because the
    // comparison is strict, the earlier of two rules with equal scores stays.
    const SSourceViewersRule* best = nullptr;
    int bestScore = -1;
    for (int32_t i = 0; i < m_settings->sourceViewersRuleCount; i++) {
        const SSourceViewersRule& rule = m_settings->sourceViewersRules[i];
        if (rule.application != nullptr && !SameName(rule.application, application))
            continue;
        if (rule.stream != nullptr && !SameName(rule.stream, stream))
            continue;
        // Score 3 for stream and application named, 2 for stream only, 1 for application only, 0
        // for neither. For live/cam with rules {app live} and {stream cam}, the scores are 1 and
        // 2, so the second rule wins.
        int score = rule.stream != nullptr ? (rule.application != nullptr ? 3 : 2) : (rule.application != nullptr ? 1 : 0);
        if (score > bestScore) {
            best = &rule;
            bestScore = score;
        }
    }
    return best;
}

int32_t CServer::GetMaxBufferingLengthMs(uint32_t containerId, int32_t flowControlled, uint32_t place)
{
    int32_t protocol;
    // Packet reader inputs, and flow-controlled transcoder inputs or TS links, are matched as
    // protocol 0. Everything else takes the container's flag, and a negative flag falls back to
    // the global maximum.
    if (place == BUFFERING_PLACE_PACKET_READER_INPUT ||
        ((place == BUFFERING_PLACE_TRANSCODER_INPUT || place == BUFFERING_PLACE_TS_LINK_IN_OUT) && flowControlled))
        protocol = 0;
    else
        protocol = GetProtocolFlag(containerId, 0);
    if (protocol < 0 || m_settings == nullptr || m_settings->maxBufferingRuleCount <= 0)
        return kGlobalMaxBufferingMs;
    // A flow-controlled output is a playback: the VOD scenario.
    const int32_t scenario = flowControlled ? BUFFERING_SCENARIO_VOD : BUFFERING_SCENARIO_LIVE;
    const SMaxBufferingRule* best = nullptr;
    int bestScore = -1;
    for (int32_t i = 0; i < m_settings->maxBufferingRuleCount; i++) {
        const SMaxBufferingRule& rule = m_settings->maxBufferingRules[i];
        // Weights: place 4, protocol 2, scenario 1; a zero field is a wildcard worth nothing. With
        // protocol 0, a rule with no protocols also earns 2. For example, place plus protocol
        // scores 6 and place alone scores 4.
        int score = 0;
        if (rule.places != 0) {
            if ((rule.places & static_cast<int32_t>(place)) == 0)
                continue;
            score += 4;
        }
        if (rule.protocols != 0) {
            if ((rule.protocols & protocol) == 0)
                continue;
            score += 2;
        } else if (protocol == 0) {
            score += 2;
        }
        if (rule.scenarios != 0) {
            if ((rule.scenarios & scenario) == 0)
                continue;
            score += 1;
        }
        if (score > bestScore) {
            best = &rule;
            bestScore = score;
        }
    }
    return best != nullptr ? best->lengthMs : kGlobalMaxBufferingMs;
}

const SMinBufferingRule* CServer::GetMinBufferingLengthMs(uint32_t containerId, uint32_t place)
{
    if (m_settings == nullptr || m_settings->minBufferingRuleCount <= 0)
        return nullptr;
    // An unknown protocol is refused, except CONTAINER_UNKNOWN at the source's output, which
    // continues as protocol 0.
    int32_t protocol = GetProtocolFlag(containerId, 0);
    if (protocol < 0) {
        if (containerId != CONTAINER_UNKNOWN || place != PREBUFFERING_PLACE_SOURCE_OUTPUT)
            return nullptr;
        protocol = 0;
    }
    const int32_t placeBit = static_cast<int32_t>(place);
    const SMinBufferingRule* best = nullptr;
    int bestScore = -1;
    const int32_t count = m_settings->minBufferingRuleCount;
    const SMinBufferingRule* rules = m_settings->minBufferingRules;
    if (protocol != 0) {
        for (int32_t i = 0; i < count; i++) {
            if (rules[i].places != 0 && (rules[i].places & placeBit) == 0)
                continue;
            if (rules[i].protocols != 0 && (rules[i].protocols & protocol) == 0)
                continue;
            // A named place is worth 2 and named protocols 1, so a place match outranks a protocol
            // match. Ties keep the earlier rule.
            int score = (rules[i].places != 0 ? 2 : 0) + (rules[i].protocols != 0 ? 1 : 0);
            if (score > bestScore) {
                best = &rules[i];
                bestScore = score;
            }
        }
        return best;
    }
    if (place != PREBUFFERING_PLACE_SOURCE_OUTPUT) {
        // With no protocol, only places are scored, and rules that name protocols are not filtered
        // out.
        for (int32_t i = 0; i < count; i++) {
            if (rules[i].places != 0 && (rules[i].places & placeBit) == 0)
                continue;
            int score = rules[i].places != 0 ? 2 : 0;
            if (score > bestScore) {
                best = &rules[i];
                bestScore = score;
            }
        }
        return best;
    }
    // No protocol and the source's output: an entry naming the place wins
    // outright; else the longest of those for any place.
    for (int32_t i = 0; i < count; i++)
        if ((rules[i].places & PREBUFFERING_PLACE_SOURCE_OUTPUT) != 0)
            return &rules[i];
    // Among the rules for any place, the longest wins and ties keep the first. Rules for other
    // places only are never chosen here.
    for (int32_t i = 0; i < count; i++)
        if (rules[i].places == 0 && (best == nullptr || rules[i].lengthMs > best->lengthMs))
            best = &rules[i];
    return best;
}

int32_t CServer::GetMinBufferingMs(uint32_t containerId, uint32_t place)
{
    const SMinBufferingRule* rule = GetMinBufferingLengthMs(containerId, place);
    // The rule's length, or 0 when no rule matched.
    return rule != nullptr ? rule->lengthMs : kGlobalMinBufferingMs;
}
