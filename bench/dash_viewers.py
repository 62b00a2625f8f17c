#!/usr/bin/env python3
"""N live DASH viewers in one process, each fetching like a player.

    dash_viewers.py --url http://127.0.0.1:PORT/path/name.mpd -n N --seconds S
                    [--ramp R] [--window-from A] [--window-to B]

Each viewer has its own keep-alive HTTP connection. It reads the MPD every
second, fetches every initialization segment once, and from then on every
media segment that the MPD lists and it has not fetched yet, starting at the
newest one listed when it joined (the live edge). Segments are named by the
MPD's SegmentTemplate ($RepresentationID$, $Number$, $Time$, $Bandwidth$),
numbered through its SegmentTimeline (or startNumber alone). A segment of a
timeline is known by its start time, not by its place in the list: an MPD
without startNumber counts from 1 at whatever segment it lists first, so a
list that slides (the oldest segment dropped as a new one comes) would give
the new segment the number of one already fetched. Viewers join spread over
--ramp seconds and all stop after --seconds.

Prints one JSON line: viewers, ok, failed, the reasons, requests, media
segments and bytes received in the window from A to B seconds after the
start (default: the whole run), the kbit/s per viewer (min and median), and
the wall-clock kbit/s per viewer over the window. A viewer's kbit/s is the
bytes of the media segments it received in the window over the media time
they carry, summed over the adaptation sets: it does not depend on how many
whole segments happen to fall into the window. A viewer is ok when no
request of it failed, no segment of the timeline was skipped between two
that it fetched, and in the window it got new segments of every adaptation
set carrying the window's length of media within one segment and two
seconds (it kept pace with the stream).
"""
import argparse
import http.client
import json
import re
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET


def strip_ns(root):
    for e in root.iter():
        if "}" in e.tag:
            e.tag = e.tag.split("}", 1)[1]
    return root


def iso_seconds(text):
    m = re.match(r"P(?:(\d+)D)?T?(?:(\d+)H)?(?:(\d+)M)?(?:([\d.]+)S)?$", text or "")
    if not m:
        return None
    d, h, mi, s = m.groups()
    return int(d or 0) * 86400 + int(h or 0) * 3600 + int(mi or 0) * 60 + float(s or 0)


def fill(template, rep_id, bandwidth, number=None, time_=None):
    def sub(m):
        name, fmt = m.group(1), m.group(2)
        value = {"RepresentationID": rep_id, "Bandwidth": bandwidth, "Number": number, "Time": time_}.get(name)
        if value is None:
            return m.group(0)
        if fmt and name != "RepresentationID":
            return ("%" + fmt[1:]) % int(value)
        return str(value)
    return re.sub(r"\$(RepresentationID|Number|Time|Bandwidth)(%0\d+d)?\$", sub, template).replace("$$", "$")


def tracks(mpd_text):
    """(key, init path or None, [(id, media path, start, duration)]) of every
    adaptation set's first representation. A segment's id is its start time
    on a SegmentTimeline, else its number; start and duration are seconds."""
    root = strip_ns(ET.fromstring(mpd_text))
    out = []
    for period in root.findall("Period"):
        for aset_index, aset in enumerate(period.findall("AdaptationSet")):
            reps = aset.findall("Representation")
            if not reps:
                continue
            rep = reps[0]
            tmpl = rep.find("SegmentTemplate")
            if tmpl is None:
                tmpl = aset.find("SegmentTemplate")
            if tmpl is None:
                continue
            rep_id, bw = rep.get("id", ""), rep.get("bandwidth", "0")
            init = tmpl.get("initialization")
            init = fill(init, rep_id, bw) if init else None
            media = tmpl.get("media", "")
            scale = float(tmpl.get("timescale", "1")) or 1.0
            number = int(tmpl.get("startNumber", "1"))
            segs = []
            timeline = tmpl.find("SegmentTimeline")
            if timeline is not None:
                t = 0
                for s in timeline.findall("S"):
                    if s.get("t") is not None:
                        t = int(s.get("t"))
                    d = int(s.get("d", "0"))
                    for _ in range(int(s.get("r", "0")) + 1):
                        segs.append((t, fill(media, rep_id, bw, number, t), t / scale, d / scale))
                        number += 1
                        t += d
            else:
                d = int(tmpl.get("duration", "0")) / scale
                segs.append((number, fill(media, rep_id, bw, number, 0), None, d))
            out.append((aset.get("id", str(aset_index)), init, segs))
    return out


# Every viewer reads the same few MPD texts: each is parsed once.
_parsed = {}


def tracks_of(body):
    found = _parsed.get(body)
    if found is None:
        if len(_parsed) > 16:
            _parsed.clear()
        found = _parsed[body] = tracks(body)
    return found


class Viewer(threading.Thread):
    def __init__(self, index, url, start_at, stop_at, window):
        super().__init__(daemon=True)
        self.index, self.url = index, urllib.parse.urlsplit(url)
        self.start_at, self.stop_at, self.window = start_at, stop_at, window
        self.conn = None
        self.fail = ""
        self.requests = 0
        self.segments = 0
        self.bytes = 0
        self.got_in_window = {}  # per adaptation set: [bytes, media seconds]
        self.keys = set()
        self.skipped = 0
        self.longest = 0.0

    def get(self, path):
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection(self.url.hostname, self.url.port, timeout=20)
            try:
                self.conn.request("GET", path)
                r = self.conn.getresponse()
                body = r.read()
                self.requests += 1
                if r.getheader("Connection", "").lower() == "close":
                    self.conn.close()
                    self.conn = None
                return r.status, body
            except (OSError, http.client.HTTPException) as e:
                self.conn.close()
                self.conn = None
                if attempt == 1:
                    raise e
        return 0, b""

    def resolve(self, rel):
        return urllib.parse.urljoin(self.url.path, rel)

    def run(self):
        try:
            self.play()
        except Exception as e:  # a failed viewer says why
            self.fail = self.fail or f"{type(e).__name__}: {e}"
        if self.conn is not None:
            self.conn.close()

    def play(self):
        delay = self.start_at - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        last = {}  # per adaptation set: (id, end in seconds or None) of the last segment fetched
        inited = set()
        while time.monotonic() < self.stop_at:
            tick = time.monotonic()
            status, body = self.get(self.url.path)
            if status != 200:
                self.fail = f"MPD {status}"
                return
            for key, init, segs in tracks_of(body):
                if init and key not in inited:
                    status, _ = self.get(self.resolve(init))
                    if status != 200:
                        self.fail = f"init {init} {status}"
                        return
                    inited.add(key)
                if not segs:
                    continue
                if key not in last:
                    seg_id, path, start, duration = segs[-1]  # join at the live edge
                    self.fetch(key, path, start, duration)
                    last[key] = (seg_id, None if start is None else start + duration)
                    continue
                for seg_id, path, start, duration in segs:
                    if seg_id <= last[key][0]:
                        continue
                    end = last[key][1]
                    if end is not None and start is not None and start - end > 0.01:
                        self.skipped += 1
                    self.fetch(key, path, start, duration)
                    last[key] = (seg_id, None if start is None else start + duration)
            rest = 1.0 - (time.monotonic() - tick)
            if rest > 0:
                time.sleep(rest)

    def fetch(self, key, path, start, duration):
        status, data = self.get(self.resolve(path))
        if status != 200:
            self.fail = f"segment {path} {status}"
            raise RuntimeError(self.fail)
        self.keys.add(key)
        self.longest = max(self.longest, duration)
        now = time.monotonic()
        if self.window[0] <= now <= self.window[1]:
            self.segments += 1
            self.bytes += len(data)
            got = self.got_in_window.setdefault(key, [0, 0.0])
            got[0] += len(data)
            got[1] += duration

    def kbps(self):
        """kbit/s of the media received in the window, summed over the adaptation sets."""
        return sum(b * 8 / 1000 / d for b, d in self.got_in_window.values() if d > 0)

    def kept_pace(self, span):
        return all(self.got_in_window.get(k, (0, 0.0))[1] >= span - self.longest - 2.0 for k in self.keys)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("-n", type=int, required=True)
    ap.add_argument("--seconds", type=float, required=True)
    ap.add_argument("--ramp", type=float, default=2.0)
    ap.add_argument("--window-from", type=float, default=0)
    ap.add_argument("--window-to", type=float, default=None)
    a = ap.parse_args()
    host = urllib.parse.urlsplit(a.url).hostname
    if host not in ("127.0.0.1", "localhost", "::1"):
        raise SystemExit("loopback targets only")
    now = time.monotonic()
    window_to = a.seconds if a.window_to is None else min(a.window_to, a.seconds)
    window = (now + a.window_from, now + window_to)
    viewers = [Viewer(i, a.url, now + a.ramp * i / max(1, a.n), now + a.seconds, window) for i in range(a.n)]
    for v in viewers:
        v.start()
    for v in viewers:
        v.join(a.seconds + 30)
    span = max(1e-9, window[1] - window[0])
    reasons = {}
    ok = 0
    for v in viewers:
        if v.fail:
            why = v.fail
        elif v.is_alive():
            why = "still fetching at the end"
        elif v.skipped:
            why = "skipped a segment"
        elif not v.keys or any(k not in v.got_in_window for k in v.keys):
            why = "no new segment in the window"
        elif not v.kept_pace(span):
            why = "fell behind the stream in the window"
        else:
            ok += 1
            continue
        why = re.sub(r"\d+", "N", why)
        reasons[why] = reasons.get(why, 0) + 1
    total = sum(v.bytes for v in viewers)
    rates = sorted(v.kbps() for v in viewers)
    print(json.dumps({
        "viewers": a.n, "ok": ok, "failed": a.n - ok, "fail_reasons": reasons,
        "requests": sum(v.requests for v in viewers), "segments": sum(v.segments for v in viewers),
        "skipped": sum(v.skipped for v in viewers), "bytes": total,
        "kbps_min": round(rates[0], 1) if rates else 0.0,
        "kbps_median": round(rates[len(rates) // 2], 1) if rates else 0.0,
        "kbps_wall": round(total * 8 / 1000 / span / max(1, a.n), 1),
    }))

if __name__ == "__main__":
    main()
