#!/usr/bin/env python3
"""A stand-in transcoder service for the tests, written from the wire tables
(16-byte header: magic 1A 84 F0 21 59 B1 A6 65, u32 id, u32 fixed-part size;
tails of u32 count + bytes not counted; little-endian).

It listens on a free loopback port (written to --port-file), accepts any
number of connections and answers each as scripted:

  --accept N         status of TranscoderConnectionAccepted (0, 1 accept; 2+ refuse)
  --silent           never answer the opening message
  --no-pong          leave pings unanswered
  --no-stats         leave statistics requests unanswered
  --hostile KIND     right after accepting, send one hostile answer (see HOSTILE);
                     a client whose opening message names "hostile:KIND" gets
                     that one instead
  --close-after N    close a connection after N media messages
  --stall-after N    stop answering after N media messages (socket kept open)
  --record DIR       append every received message, one hex line each, to
                     DIR/conn-<n>.hex (header, fixed part and tail as received)

Sessions: a TranscoderSessionCreate gets session ids 1, 2, ... and the
source's decoder configuration back as the output configuration. Media is
echoed as TranscoderMediaOutput (identity transcoding). Flush and end are
answered at once; statistics answer one entry per session named "tavo".
"""
import argparse
import os
import socket
import struct
import sys
import threading

MAGIC = bytes.fromhex("1A84F02159B1A665")
HEADER = struct.Struct("<8sII")
REQUEST_FIXED = {0: 0, 1: 52, 2: 4, 3: 28, 4: 4, 5: 40, 6: 4, 7: 4}
REQUEST_TAIL = {0, 1, 5}


def message(msg_id, fixed, tail=b""):
    return MAGIC + struct.pack("<II", msg_id, len(fixed)) + fixed + tail


def stats_answer(request_number, sessions):
    names = struct.pack("<I", 5) + b"tavo\0"
    entries = b""
    for k, sid in enumerate(sessions):
        entries += struct.pack("<QQQIQIQQI", sid, k + 1, 1000, 10, 1000, 10, 5000, 5000, 0)
    n = len(sessions)
    fixed = struct.pack("<IQQIQQIIIII", request_number, 1, 2, 3, 4, 5, n, len(entries), 60, 1, len(names))
    return message(1004, fixed, entries + names)


HOSTILE = {
    "wrong-magic": b"\0" * 8 + struct.pack("<II", 1000, 4) + b"\0" * 4,
    "id-1006": message(1006, b"\0" * 4),
    "size-16385": MAGIC + struct.pack("<II", 1009, 16385) + b"\0" * 16385,
    "size-16384": message(1009, b"\0" * 16384),
    "under-minimum": message(1004, b"\0" * 59),
    "create-tail-2": message(1001, b"\0" * 20, struct.pack("<I", 2) + b"ab"),
    "create-config-past-tail": message(1001, struct.pack("<III", 1, 9, 0) + b"\0" * 8,
                                       struct.pack("<II", 8, 5) + b"\0" * 4),
    "stats-index-m": message(1004, struct.pack("<IQQIQQIIIII", 1, 0, 0, 0, 0, 0, 1, 60, 60, 1, 9),
                             struct.pack("<QQQIQIQQI", 0, 1, 0, 0, 0, 0, 0, 0, 1) + struct.pack("<I", 5) + b"tavo\0"),
    "stats-entry-59": message(1004, struct.pack("<IQQIQQIIIII", 1, 0, 0, 0, 0, 0, 1, 59, 59, 1, 9),
                              b"\0" * 59 + struct.pack("<I", 5) + b"tavo\0"),
    "stats-past-block": message(1004, struct.pack("<IQQIQQIIIII", 1, 0, 0, 0, 0, 0, 0x04000002, 128, 64, 1, 9),
                                b"\0" * 128 + struct.pack("<I", 5) + b"tavo\0"),
    "media-length-ffffffff": message(1005, struct.pack("<IQQI", 1, 0, 0, 0), struct.pack("<I", 0xFFFFFFFF)),
    "frame-cut": message(1005, struct.pack("<IQQI", 1, 0, 0, 0), struct.pack("<I", 100) + b"\0" * 10),
}
# Answers after which the service closes or keeps silent.
HOSTILE_CLOSE = {"frame-cut"}
HOSTILE_SILENT = {"media-length-ffffffff"}


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        part = sock.recv(n - len(data))
        if not part:
            raise EOFError
        data += part
    return data


class Connection(threading.Thread):
    def __init__(self, sock, index, args, service):
        super().__init__(daemon=True)
        self.sock, self.index, self.args, self.service = sock, index, args, service
        self.media = 0
        self.stalled = False

    def record(self, raw):
        if self.args.record:
            with open(os.path.join(self.args.record, "conn-%d.hex" % self.index), "a") as f:
                f.write(raw.hex() + "\n")

    def read_request(self):
        head = read_exact(self.sock, 16)
        magic, msg_id, size = HEADER.unpack(head)
        if magic != MAGIC or REQUEST_FIXED.get(msg_id) != size:
            raise ValueError("bad request header %s" % head.hex())
        fixed = read_exact(self.sock, size)
        tail = b""
        raw = head + fixed
        if msg_id in REQUEST_TAIL:
            count = read_exact(self.sock, 4)
            tail = read_exact(self.sock, struct.unpack("<I", count)[0])
            raw += count + tail
        self.record(raw)
        return msg_id, fixed, tail

    def send(self, data):
        if not self.stalled:
            self.sock.sendall(data)

    def run(self):
        try:
            self.serve()
        except (EOFError, OSError, ValueError) as e:
            if isinstance(e, ValueError):
                print("fake service: %s" % e, file=sys.stderr)
        finally:
            try:
                self.sock.close()
            except OSError:
                pass

    def serve(self):
        msg_id, _, tail = self.read_request()
        if msg_id != 0:
            raise ValueError("first request %d" % msg_id)
        (length,) = struct.unpack("<I", tail[:4])
        name = tail[4:4 + length - 1].decode(errors="replace")
        hostile = self.args.hostile
        if name.startswith("hostile:"):
            hostile = name[len("hostile:"):]
        if self.args.silent:
            while True:
                self.read_request()
        self.send(message(1000, struct.pack("<I", self.args.accept)))
        if self.args.accept >= 2:
            return
        if hostile:
            self.send(HOSTILE[hostile])
            if hostile in HOSTILE_CLOSE:
                return
            if hostile in HOSTILE_SILENT:
                self.stalled = True
        while True:
            msg_id, fixed, tail = self.read_request()
            if msg_id == 1:
                words = struct.unpack("<13I", fixed)
                config = tail
                sid = 0 if self.args.refuse_sessions else self.service.new_session()
                body = struct.pack("<I", len(config)) + config
                self.send(message(1001, struct.pack("<IIi", words[0], sid, 0) + b"\0" * 8,
                                  struct.pack("<I", len(body)) + body))
            elif msg_id == 2:
                self.service.end_session(struct.unpack("<I", fixed)[0])
            elif msg_id == 3:
                number = struct.unpack("<I", fixed[:4])[0]
                if not self.args.no_stats:
                    self.send(stats_answer(number, self.service.sessions_list()))
            elif msg_id == 4:
                if not self.args.no_pong:
                    self.send(message(1009, fixed))
            elif msg_id == 5:
                sid, t1, t2, flags = struct.unpack("<IQQI", fixed[:24])
                self.media += 1
                self.send(message(1005, struct.pack("<IQQI", sid, t1, t2, flags & 1),
                                  struct.pack("<I", len(tail)) + tail))
                if self.args.close_after and self.media >= self.args.close_after:
                    return
                if self.args.stall_after and self.media >= self.args.stall_after:
                    self.stalled = True
            elif msg_id == 6:
                self.send(message(1002, fixed))
            elif msg_id == 7:
                self.send(message(1003, fixed))


class Service:
    def __init__(self):
        self.lock = threading.Lock()
        self.next_id = 1
        self.sessions = set()

    def new_session(self):
        with self.lock:
            sid = self.next_id
            self.next_id += 1
            self.sessions.add(sid)
            return sid

    def end_session(self, sid):
        with self.lock:
            self.sessions.discard(sid)

    def sessions_list(self):
        with self.lock:
            return sorted(self.sessions)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port-file", required=True)
    p.add_argument("--accept", type=int, default=0)
    p.add_argument("--silent", action="store_true")
    p.add_argument("--no-pong", action="store_true")
    p.add_argument("--no-stats", action="store_true")
    p.add_argument("--hostile", choices=sorted(HOSTILE))
    p.add_argument("--close-after", type=int, default=0)
    p.add_argument("--stall-after", type=int, default=0)
    p.add_argument("--refuse-sessions", action="store_true")
    p.add_argument("--record")
    args = p.parse_args()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % listener.getsockname()[1])
    os.rename(tmp, args.port_file)
    service = Service()
    index = 0
    while True:
        sock, _ = listener.accept()
        index += 1
        Connection(sock, index, args, service).start()


if __name__ == "__main__":
    main()
