#!/usr/bin/env python3
"""Publish-to-play latency of an RTMP server, for bench/rtmp_fanout.sh.

The probe stands between the publisher and the server as a TCP relay and is at
the same time one more player of the published stream:

  publisher --> [relay: notes when each video message went out] --> server
  server --> [player: notes when each video message came in]

Time stamps are re-based per player, so a frame is recognised by its content:
the bytes after the 5-byte video tag (the coded frame itself) are hashed on
both sides. The latency of a frame is its arrival at the player minus the
moment its last byte was handed to the server's socket; the relay's own
forwarding comes before that moment and does not count.

Every matched frame is appended to the samples file as one line
"ARRIVAL LATENCY_MS BYTES" (ARRIVAL: wall clock seconds, as `date +%s.%N`;
BYTES: the video message's size), so the caller picks the samples of any
window.

  rtmp_latency_probe.py --listen PORT --server PORT --app APP --stream NAME
                        --samples FILE [--ready FILE] [--publisher-jitter FILE]
                        [--seconds S]

With --publisher-jitter, the relay also notes how far each video frame's
send strays from its time stamp, relative to the first frame ("WALL
JITTER_MS" lines): the publisher's own share of what a player sees as
jitter.

The relay accepts one publisher; the player connects once the publisher's
first video message has gone through, and reconnects if the server drops it.
The probe ends when the publisher leaves or after --seconds.
"""
import argparse
import hashlib
import os
import selectors
import socket
import struct
import sys
import time

HANDSHAKE = 1536


def amf_string(s):
    b = s.encode()
    return b"\x02" + struct.pack(">H", len(b)) + b


def amf_number(v):
    return b"\x00" + struct.pack(">d", v)


def amf_object(pairs):
    out = b"\x03"
    for k, v in pairs:
        kb = k.encode()
        out += struct.pack(">H", len(kb)) + kb + v
    return out + b"\x00\x00\x09"


AMF_NULL = b"\x05"


def frame_key(payload):
    return hashlib.blake2b(payload[5:], digest_size=12).digest()


class ChunkReader:
    """De-chunks one direction of an RTMP connection (after the handshake)."""

    def __init__(self):
        self.buf = bytearray()
        self.chunk_size = 128
        self.streams = {}  # csid -> dict(len, type, sid, ts, ext, body)

    def feed(self, data):
        """Answers the messages completed by data: (type, stream id, body)."""
        self.buf += data
        done = []
        while True:
            m = self._one()
            if m is None:
                break
            if m is True:
                continue
            done.append(m)
        return done

    def _one(self):
        b = self.buf
        if not b:
            return None
        fmt = b[0] >> 6
        csid = b[0] & 0x3F
        pos = 1
        if csid == 0:
            if len(b) < 2:
                return None
            csid = 64 + b[1]
            pos = 2
        elif csid == 1:
            if len(b) < 3:
                return None
            csid = 64 + b[1] + 256 * b[2]
            pos = 3
        size = (11, 7, 3, 0)[fmt]
        if len(b) < pos + size:
            return None
        st = self.streams.setdefault(csid, {"len": 0, "type": 0, "sid": 0, "ts": 0, "delta": 0, "ext": False,
                                            "body": bytearray()})
        ts_field = None
        if fmt <= 2:
            ts_field = int.from_bytes(b[pos:pos + 3], "big")
        if fmt <= 1:
            length = int.from_bytes(b[pos + 3:pos + 6], "big")
            mtype = b[pos + 6]
        if fmt == 0:
            sid = int.from_bytes(b[pos + 7:pos + 11], "little")
        pos += size
        ext = st["ext"] if ts_field is None else ts_field == 0xFFFFFF
        if ext:
            if len(b) < pos + 4:
                return None
            if ts_field is not None:
                ts_field = int.from_bytes(b[pos:pos + 4], "big")
            pos += 4
        if fmt <= 1:
            st["len"], st["type"] = length, mtype
        if fmt == 0:
            st["sid"] = sid
        st["ext"] = ext
        if fmt <= 2:
            st["body"] = bytearray()  # a header with a time starts a message
        if fmt == 0:
            st["ts"], st["delta"] = ts_field, 0
        elif fmt <= 2:
            st["ts"], st["delta"] = st["ts"] + ts_field, ts_field
        elif not st["body"]:
            st["ts"] += st["delta"]
        need = min(self.chunk_size, st["len"] - len(st["body"]))
        if len(b) < pos + need:
            return None
        st["body"] += b[pos:pos + need]
        del b[:pos + need]
        if len(st["body"]) < st["len"]:
            return True
        body = bytes(st["body"])
        st["body"] = bytearray()
        if st["type"] == 1 and len(body) >= 4:
            self.chunk_size = int.from_bytes(body[:4], "big") & 0x7FFFFFFF
        return (st["type"], st["sid"], body, st["ts"])


def chunked(csid, mtype, sid, body, chunk_size=128):
    out = bytearray([csid]) + b"\x00\x00\x00" + len(body).to_bytes(3, "big") + bytes([mtype]) + struct.pack("<I", sid)
    for i in range(0, len(body), chunk_size):
        if i:
            out.append(0xC0 | csid)
        out += body[i:i + chunk_size]
    return bytes(out)


class Player:
    def __init__(self, port, app, stream):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.app, self.stream, self.port = app, stream, port
        self.pending = bytearray()
        self.handshaken = False
        self.reader = ChunkReader()
        self.results = 0
        self.received = 0
        self.acked = 0
        self.window = 0
        self.playing = False
        self.sock.sendall(b"\x03" + bytes(8) + os.urandom(HANDSHAKE - 8))

    def on_bytes(self, data, now, sent, out):
        if not self.handshaken:
            self.pending += data
            if len(self.pending) < 1 + 2 * HANDSHAKE:
                return
            s1 = bytes(self.pending[1:1 + HANDSHAKE])
            rest = bytes(self.pending[1 + 2 * HANDSHAKE:])
            self.handshaken = True
            self.sock.sendall(s1)
            connect = (amf_string("connect") + amf_number(1) +
                       amf_object([("app", amf_string(self.app)), ("flashVer", amf_string("LNX 9,0,124,2")),
                                   ("tcUrl", amf_string("rtmp://127.0.0.1:%d/%s" % (self.port, self.app))),
                                   ("fpad", b"\x01\x00"), ("capabilities", amf_number(15)),
                                   ("audioCodecs", amf_number(4071)), ("videoCodecs", amf_number(252)),
                                   ("videoFunction", amf_number(1))]))
            self.sock.sendall(chunked(3, 20, 0, connect))
            if not rest:
                return
            data = rest
        self.received += len(data)
        for mtype, _sid, body, _ts in self.reader.feed(data):
            if mtype == 5 and len(body) >= 4:
                self.window = int.from_bytes(body[:4], "big")
            elif mtype == 4 and len(body) >= 6 and body[:2] == b"\x00\x06":
                self.sock.sendall(chunked(2, 4, 0, b"\x00\x07" + body[2:6]))
            elif mtype == 20 and body.startswith(amf_string("_result")):
                self.results += 1
                if self.results == 1:
                    self.sock.sendall(chunked(3, 20, 0, amf_string("createStream") + amf_number(2) + AMF_NULL))
                elif self.results == 2:
                    sid = 1
                    if len(body) >= 9 and body[-9] == 0:  # the stream id, the last number
                        sid = int(struct.unpack(">d", body[-8:])[0])
                    self.sock.sendall(chunked(8, 20, sid, amf_string("play") + amf_number(0) + AMF_NULL +
                                              amf_string(self.stream)))
                    self.playing = True
            elif mtype == 9 and len(body) > 5 and body[1] == 1:
                t = sent.get(frame_key(body))
                if t is not None:
                    out.write("%.6f %.3f %d\n" % (time.time(), (now - t) * 1000.0, len(body)))
                    out.flush()
        if self.window and self.received - self.acked >= self.window // 2:
            self.acked = self.received
            self.sock.sendall(chunked(2, 3, 0, struct.pack(">I", self.received & 0xFFFFFFFF)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", type=int, required=True)
    ap.add_argument("--server", type=int, required=True)
    ap.add_argument("--app", default="live")
    ap.add_argument("--stream", default="cam")
    ap.add_argument("--samples", required=True)
    ap.add_argument("--ready", help="a file created once the relay listens")
    ap.add_argument("--publisher-jitter", help="a file of the publisher's own pacing, one line per video frame")
    ap.add_argument("--seconds", type=float, default=3600)
    a = ap.parse_args()

    out = open(a.samples, "a")
    pace = open(a.publisher_jitter, "a") if a.publisher_jitter else None
    first = None
    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", a.listen))
    lsock.listen(1)
    if a.ready:
        open(a.ready, "w").close()
    end = time.monotonic() + a.seconds
    lsock.settimeout(max(1.0, a.seconds))
    try:
        pub, _ = lsock.accept()
    except socket.timeout:
        return 1
    lsock.close()
    up = socket.create_connection(("127.0.0.1", a.server))
    for s in (pub, up):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sel = selectors.DefaultSelector()
    sel.register(pub, selectors.EVENT_READ, "pub")
    sel.register(up, selectors.EVENT_READ, "up")
    skip = 1 + 2 * HANDSHAKE  # C0 C1 C2 of the publisher
    reader = ChunkReader()
    sent = {}  # frame key -> time its last byte went to the server
    order = []
    player = None
    player_after = None
    while time.monotonic() < end:
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            now = time.monotonic()
            if key.data == "pub":
                if not data:
                    return 0
                up.sendall(data)
                now = time.monotonic()
                if skip:
                    n = min(skip, len(data))
                    skip -= n
                    data = data[n:]
                for mtype, _sid, body, ts in reader.feed(data):
                    if mtype == 9 and len(body) > 5 and body[1] == 1:
                        k = frame_key(body)
                        sent[k] = now
                        if pace is not None:
                            if first is None:
                                first = (now, ts)
                            pace.write("%.6f %.3f\n" % (time.time(), (now - first[0]) * 1000.0 - (ts - first[1])))
                            pace.flush()
                        order.append((now, k))
                        if player is None and player_after is None:
                            player_after = now + 1.0
                while order and order[0][0] < now - 30:
                    t, k = order.pop(0)
                    if sent.get(k) == t:
                        del sent[k]
            elif key.data == "up":
                if not data:
                    return 0
                pub.sendall(data)
            else:
                if not data:
                    sel.unregister(player.sock)
                    player.sock.close()
                    player = None
                    player_after = now + 1.0
                    continue
                player.on_bytes(data, now, sent, out)
        if player is None and player_after is not None and time.monotonic() >= player_after:
            try:
                player = Player(a.server, a.app, a.stream)
                sel.register(player.sock, selectors.EVENT_READ, "player")
                player_after = None
            except OSError:
                player_after = time.monotonic() + 1.0
    return 0


if __name__ == "__main__":
    sys.exit(main())
