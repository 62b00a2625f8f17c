#!/usr/bin/env python3
"""A TCP proxy for an RTSP publisher that sends interleaved RTP ('$' frames):
it forwards the connection to the daemon and moves every track's RTP time
stamps so that the track wraps (passes 0xFFFFFFFF to 0) a given time after
its first packet, or sends stray sender reports behind the video's first.

  --port-file FILE   the loopback port it listens on is written here
  --target PORT      the daemon's RTSP port on loopback
  --wrap S [S ...]   seconds to each track's wrap, in the order of the tracks
                     of the publisher's description (interleaved channels
                     2n and 2n+1 are track n); without it no time stamp moves
  --strays N         right behind the first sender report of track 0 (the
                     video), N sender reports of N sources of no track go
                     to the daemon on the same channel, as from a sender
                     that reports sources it never sends
  --gate FILE        media passes only once FILE exists (see below)
  --log FILE         one line per event, flushed as it happens:
                       "gate open" at the first frame after the gate opened
                       "track N clock R shift X" at the track's first packet
                       "track N wrapped" at the first RTP packet past its wrap,
                       "track N wrapped AU 0xADLER" for an AAC track
                       (mpeg4-generic), ADLER the Adler-32 of the AAC frame
                       that packet carries as ffmpeg's framecrc gives it
                       "N strays sent" behind the video's first report

The shift of a track is fixed at the first packet of its channel pair (RTP
or a sender report) from that packet's time stamp and the track's clock
rate (its rtpmap in the ANNOUNCE body); it is added to the time stamp of
every RTP packet of the track and to the RTP time stamp of every sender
report on its RTCP channel. Everything else passes unchanged, the answers
of the daemon too. Runs until it is killed.

With --gate, the wraps come the given times after the gate opens rather
than after the push's first packet: until FILE exists, the RTSP messages
pass both ways, but the publisher's interleaved frames (RTP and RTCP) are
read and dropped, so that the push goes on and nothing stalls. The daemon
publishes the pushed stream once the publisher has answered its PLAY, with
the decoder configuration of the description, before any packet: players
can join it while no time stamp has reached it. From the first frame after
FILE exists everything passes, and each track's shift is fixed at its first
packet from then on.
"""
import argparse
import os
import re
import socket
import struct
import sys
import threading
import zlib

WRAP = 1 << 32


class Log:
    def __init__(self, path):
        self.out = open(path, "a")
        self.lock = threading.Lock()

    def line(self, text):
        with self.lock:
            self.out.write(text + "\n")
            self.out.flush()


def clock_rates(description):
    """(clock rate, encoding name) of the description's tracks, in order."""
    rates = []
    for section in re.split(r"\r?\nm=", description)[1:]:
        found = re.search(r"a=rtpmap:\d+ ([^/\s]+)/(\d+)", section)
        rates.append((int(found.group(2)), found.group(1).lower()) if found else (90000, ""))
    return rates


def aac_frame(payload):
    """The first AAC frame of an mpeg4-generic RTP packet (AU headers of 16
    bits: 13 of size, 3 of index), or None."""
    at = 12 + 4 * (payload[0] & 0x0F)
    if payload[0] & 0x10 and len(payload) >= at + 4:
        at += 4 + 4 * struct.unpack(">H", payload[at + 2:at + 4])[0]
    if len(payload) < at + 4:
        return None
    headers = (struct.unpack(">H", payload[at:at + 2])[0] + 7) // 8
    size = struct.unpack(">H", payload[at + 2:at + 4])[0] >> 3
    start = at + 2 + headers
    return payload[start:start + size] if len(payload) >= start + size else None


class Shifter:
    """The publisher's side of one connection: cuts its bytes into RTSP
    messages and interleaved frames and moves the frames' time stamps."""

    def __init__(self, wraps, strays, gate, log):
        self.wraps = wraps
        self.strays = strays
        self.gate = gate   # a path while the gate is closed, else None
        self.log = log
        self.rates = []
        self.shifts = {}   # track: shift
        self.last = {}     # track: last shifted RTP time stamp
        self.data = b""

    def shift_for(self, track, stamp):
        if track not in self.shifts:
            rate = self.rates[track][0] if track < len(self.rates) else 90000
            seconds = self.wraps[track] if track < len(self.wraps) else self.wraps[-1]
            self.shifts[track] = (WRAP - int(seconds * rate) - stamp) % WRAP
            self.log.line("track %d clock %d shift %d" % (track, rate, self.shifts[track]))
        return self.shifts[track]

    def stray_reports(self, channel):
        """The stray sender reports to send behind the video's first, once."""
        reports = []
        for i in range(self.strays):
            report = struct.pack(">BBHIIIIII", 0x80, 200, 6, 0x5A5A0000 + i, 0, 0, 1000 * i, 0, 0)
            reports.append(b"$" + bytes([channel]) + struct.pack(">H", len(report)) + report)
        if reports:
            self.log.line("%d strays sent" % self.strays)
        self.strays = 0
        return b"".join(reports)

    def frame(self, channel, payload):
        track, rtcp = channel // 2, channel % 2 == 1
        if self.wraps is None:
            return payload
        if not rtcp and len(payload) >= 12:
            stamp = struct.unpack(">I", payload[4:8])[0]
            shifted = (stamp + self.shift_for(track, stamp)) % WRAP
            previous = self.last.get(track)
            if previous is not None and (shifted - previous) % WRAP < WRAP // 2 and shifted < previous:
                aac = track < len(self.rates) and self.rates[track][1] == "mpeg4-generic"
                frame = aac_frame(payload) if aac else None
                named = " AU 0x%08x" % zlib.adler32(frame, 0) if frame else ""
                self.log.line("track %d wrapped%s" % (track, named))
            self.last[track] = shifted
            return payload[:4] + struct.pack(">I", shifted) + payload[8:]
        if rtcp and len(payload) >= 20 and payload[1] == 200:
            stamp = struct.unpack(">I", payload[16:20])[0]
            shifted = (stamp + self.shift_for(track, stamp)) % WRAP
            return payload[:16] + struct.pack(">I", shifted) + payload[20:]
        return payload

    def take(self, more):
        """The bytes to forward for more: whole messages and frames only."""
        self.data += more
        out = []
        while self.data:
            if self.data[:1] == b"$":
                if len(self.data) < 4:
                    break
                size = struct.unpack(">H", self.data[2:4])[0]
                if len(self.data) < 4 + size:
                    break
                channel, payload = self.data[1], self.data[4:4 + size]
                if self.gate is not None and os.path.exists(self.gate):
                    self.gate = None
                    self.log.line("gate open")
                if self.gate is None:
                    out.append(self.data[:4] + self.frame(channel, payload))
                    if channel == 1 and len(payload) >= 2 and payload[1] == 200:
                        out.append(self.stray_reports(channel))
                self.data = self.data[4 + size:]
                continue
            end = self.data.find(b"\r\n\r\n")
            if end < 0:
                break
            head = self.data[:end + 4].decode("latin-1")
            length = re.search(r"(?im)^content-length:\s*(\d+)", head)
            size = end + 4 + (int(length.group(1)) if length else 0)
            if len(self.data) < size:
                break
            if head.startswith("ANNOUNCE"):
                self.rates = clock_rates(self.data[end + 4:size].decode("latin-1"))
            out.append(self.data[:size])
            self.data = self.data[size:]
        return b"".join(out)


def pump(source, sink, change):
    try:
        while True:
            more = source.recv(65536)
            if not more:
                break
            sink.sendall(change(more) if change else more)
    except OSError:
        pass
    for sock in (source, sink):
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(client, target, wraps, strays, gate, log):
    try:
        daemon = socket.create_connection(("127.0.0.1", target), timeout=60)
    except OSError as error:
        log.line("no connection to the daemon: %r" % error)
        client.close()
        return
    daemon.settimeout(None)
    shifter = Shifter(wraps, strays, gate, log)
    threading.Thread(target=pump, args=(daemon, client, None), daemon=True).start()
    pump(client, daemon, shifter.take)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--target", type=int, required=True)
    parser.add_argument("--wrap", type=float, nargs="+")
    parser.add_argument("--strays", type=int, default=0)
    parser.add_argument("--gate")
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    log = Log(args.log)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    with open(args.port_file + ".part", "w") as out:
        out.write("%d\n" % listener.getsockname()[1])
    os.rename(args.port_file + ".part", args.port_file)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, args.target, args.wrap, args.strays, args.gate, log), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
