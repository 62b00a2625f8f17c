#pragma once
// The media segments that a live MPD's segment timelines list, for the
// daemon tests that follow a live DASH stream.
#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct SMpdSegment {
    std::string representation;  // its id ("R0")
    uint64_t number;
    int64_t t;  // start on the timeline
    int64_t d;  // duration
};

// The value of the attribute whose text (name and opening quote) is name,
// at or after from; "" when there is none.
inline std::string MpdAttribute(const std::string& text, const std::string& name, size_t from)
{
    const size_t at = text.find(name, from);
    if (at == std::string::npos)
        return "";
    const size_t start = at + name.size();
    return text.substr(start, text.find('"', start) - start);
}

// An MPD date ("YYYY-MM-DDTHH:MM:SS.mmmZ") as ms since 1970, -1 when
// malformed.
inline int64_t UtcMs(const std::string& text)
{
    tm fields{};
    unsigned ms = 0;
    if (sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%uZ", &fields.tm_year, &fields.tm_mon, &fields.tm_mday,
               &fields.tm_hour, &fields.tm_min, &fields.tm_sec, &ms) != 7)
        return -1;
    fields.tm_year -= 1900;
    fields.tm_mon -= 1;
    return static_cast<int64_t>(timegm(&fields)) * 1000 + ms;
}

// The wall clock in ms since 1970, the clock of an MPD's dates.
inline int64_t WallMs()
{
    timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

// A segment template's name with its number and time, as a player makes it.
inline std::string TemplateName(std::string name, uint64_t number, int64_t t)
{
    for (size_t at; (at = name.find("$Number$")) != std::string::npos;)
        name.replace(at, 8, std::to_string(number));
    for (size_t at; (at = name.find("$Time$")) != std::string::npos;)
        name.replace(at, 6, std::to_string(t));
    return name;
}

// Every media segment a live MPD lists, per representation in timeline order.
inline std::vector<SMpdSegment> MpdTimeline(const std::string& mpd)
{
    std::vector<SMpdSegment> listed;
    for (size_t rep = mpd.find("<Representation id=\""); rep != std::string::npos;
         rep = mpd.find("<Representation id=\"", rep + 1)) {
        const std::string id = MpdAttribute(mpd, "<Representation id=\"", rep);
        const size_t end = mpd.find("</Representation>", rep);
        const size_t numberAt = mpd.find("startNumber=\"", rep);
        if (numberAt == std::string::npos || numberAt > end)
            continue;
        uint64_t number = std::strtoull(MpdAttribute(mpd, "startNumber=\"", rep).c_str(), nullptr, 10);
        for (size_t s = mpd.find("<S t=", rep); s != std::string::npos && s < end; s = mpd.find("<S t=", s + 1)) {
            // Only the element's own attributes: an <S> without r repeats none.
            const std::string element = mpd.substr(s, mpd.find('>', s) - s);
            int64_t t = std::strtoll(MpdAttribute(element, " t=\"", 0).c_str(), nullptr, 10);
            const int64_t d = std::strtoll(MpdAttribute(element, " d=\"", 0).c_str(), nullptr, 10);
            const uint64_t r = std::strtoull(MpdAttribute(element, " r=\"", 0).c_str(), nullptr, 10);
            for (uint64_t i = 0; i <= r; i++, t += d)
                listed.push_back({id, number++, t, d});
        }
    }
    return listed;
}

// Why the segment listed[i] of a live MPD breaks its representation's
// timeline: it does not follow the segment before it (nor, when gapMs is
// given, begins that much after it, within a tenth of a second: a pause the
// publisher made), or an earlier MPD listed it at another time (timeOf keeps
// the time each segment was first listed at); "" when it does not.
inline std::string MpdSegmentBreak(const std::vector<SMpdSegment>& listed, size_t i,
                                   std::map<std::pair<std::string, uint64_t>, int64_t>& timeOf, int64_t gapMs = 0)
{
    const SMpdSegment& s = listed[i];
    const auto known = timeOf.emplace(std::make_pair(s.representation, s.number), s.t);
    const int64_t after = i > 0 && listed[i - 1].representation == s.representation
                              ? s.t - (listed[i - 1].t + listed[i - 1].d)
                              : 0;
    if (after != 0 && (gapMs == 0 || after < gapMs - 100 || after > gapMs + 100))
        return "segment " + std::to_string(s.number) + " of " + s.representation + " at " + std::to_string(s.t) +
               " does not follow the one before";
    if (known.first->second != s.t)
        return "segment " + std::to_string(s.number) + " of " + s.representation + " moved from " +
               std::to_string(known.first->second) + " to " + std::to_string(s.t);
    return "";
}

// A representation of a live MPD: its stream index (R<index>), its kind and
// whether it has a segment template (none: no segment of it is listed).
struct SMpdSet {
    int index;
    bool video;
    bool templated;
};

// The representations of a live MPD (or of one of its Periods), in order.
inline std::vector<SMpdSet> MpdSets(const std::string& mpd)
{
    std::vector<SMpdSet> sets;
    const std::string opening = "<Representation id=\"R";
    for (size_t at = mpd.find(opening); at != std::string::npos; at = mpd.find(opening, at + 1)) {
        const size_t end = mpd.find("</Representation>", at);
        const std::string body = mpd.substr(at, end == std::string::npos ? std::string::npos : end - at);
        sets.push_back({std::atoi(body.c_str() + opening.size()), body.find("mimeType=\"video/") != std::string::npos,
                        body.find("<SegmentTemplate") != std::string::npos});
    }
    return sets;
}
