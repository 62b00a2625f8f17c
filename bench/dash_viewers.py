#!/usr/bin/env python3
"""N live DASH viewers in one process, each fetching like a player.

    dash_viewers.py --url http://127.0.0.1:PORT/path/name.mpd -n N --seconds S
                    [--ramp R] [--window-from A] [--window-to B]

Each viewer has its own keep-alive HTTP connection. It reads the MPD every
second, fetches every initialization segment once, and from then on every
media segment that the MPD lists and it has not fetched yet, starting at the
newest one listed when it joined (the live edge). Segments are named by the
MPD's SegmentTemplate ($RepresentationID$, $Number$, $Time$, $Bandwidth$),
numbered through its SegmentTimeline (or startNumber alone). Viewers join
spread over --ramp seconds and all stop after --seconds.

Prints one JSON line: viewers, ok (a viewer is ok when no request of it
failed and it got at least one new media segment of every adaptation set
within the window from A to B seconds after the start (default: the whole
run), failed, the reasons, requests, media segments
and bytes received in the window, and kbit/s per viewer in the window.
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
    """(key, init path or None, [(number, media path)]) of every adaptation set's first representation."""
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
                        segs.append((number, fill(media, rep_id, bw, number, t)))
                        number += 1
                        t += d
            else:
                segs.append((number, fill(media, rep_id, bw, number, 0)))
            out.append((aset.get("id", str(aset_index)), init, segs))
    return out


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
        self.got_in_window = {}
        self.keys = set()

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
        seen = {}
        inited = set()
        while time.monotonic() < self.stop_at:
            tick = time.monotonic()
            status, body = self.get(self.url.path)
            if status != 200:
                self.fail = f"MPD {status}"
                return
            for key, init, segs in tracks(body):
                if init and key not in inited:
                    status, _ = self.get(self.resolve(init))
                    if status != 200:
                        self.fail = f"init {init} {status}"
                        return
                    inited.add(key)
                if not segs:
                    continue
                if key not in seen:
                    seen[key] = segs[-1][0] - 1  # join at the live edge
                for number, path in segs:
                    if number <= seen[key]:
                        continue
                    status, data = self.get(self.resolve(path))
                    if status != 200:
                        self.fail = f"segment {path} {status}"
                        return
                    seen[key] = number
                    now = time.monotonic()
                    if self.window[0] <= now <= self.window[1]:
                        self.segments += 1
                        self.bytes += len(data)
                        self.got_in_window[key] = self.got_in_window.get(key, 0) + 1
                    self.keys = set(seen)
            rest = 1.0 - (time.monotonic() - tick)
            if rest > 0:
                time.sleep(rest)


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
    reasons = {}
    ok = 0
    for v in viewers:
        keys = v.keys
        if not v.fail and keys and all(v.got_in_window.get(k, 0) > 0 for k in keys):
            ok += 1
        else:
            why = v.fail or "no new segment in the window"
            why = re.sub(r"\d+", "N", why)
            reasons[why] = reasons.get(why, 0) + 1
    span = max(1e-9, window[1] - window[0])
    total = sum(v.bytes for v in viewers)
    print(json.dumps({
        "viewers": a.n, "ok": ok, "failed": a.n - ok, "fail_reasons": reasons,
        "requests": sum(v.requests for v in viewers), "segments": sum(v.segments for v in viewers),
        "bytes": total, "kbps_per_viewer": round(total * 8 / 1000 / span / max(1, a.n), 1),
    }))


if __name__ == "__main__":
    main()
