#!/usr/bin/env python3
"""rtmp_flv_publisher.py [--hold-after MS GATE]... [--move audio|video|all MS [--from FROM_MS]]...
                      [--leave-out audio|video FROM_MS TO_MS]... [--stall FROM_MS TO_MS]...
                      [--start audio|video FROM_MS]... [--freeze audio|video FROM_MS]... [--then FILE2.flv]
                      [--in-band] [--alternate FILE2.flv] URL FILE.flv OFFSET_MS
rtmp_flv_publisher.py --stdout [--hold-after MS GATE]... [--move ...]... [--leave-out ...]... [--stall ...]...
                      [--start ...]... [--freeze ...]... [--then FILE2.flv] [--in-band]
                      [--alternate FILE2.flv] FILE.flv OFFSET_MS

Publishes the tags of an FLV file over plain RTMP to URL
(rtmp://HOST:PORT/APP/STREAM) as a publisher that has been running for
OFFSET_MS would: every tag's time is shifted by OFFSET_MS modulo 2^32, so a
stream whose shifted times pass 2^32 crosses RTMP's 32-bit timestamp wrap.
Times of 0xFFFFFF and more go in the extended timestamp field, also in the
continuation chunks of a message. The tags go out paced in real time by their
own times (the script tag as "@setDataFrame"), after the simple handshake,
connect, createStream and publish, with a chunk size of 4096; control
messages of the server are answered (ping) or taken (chunk size) or ignored.
It stops after the file's last tag.

--stdout: the same tags, paced and shifted alike, are written as an FLV
stream (header and tags, the script tag as it is) to standard output
instead, for a publisher reading from a pipe; the lines below then go to
standard error.

--hold-after MS GATE: the tags of the file's first MS ms (counted from its
first tag) go out, then the publisher holds until the file GATE exists (the
connection's control messages still answered); the rest is paced from the
moment it opens, the next tag at once, so that nothing comes in a burst. A
gate whose folder is removed never opens: the publisher then fails. May be
given more than once: the publisher holds at each in turn, by their MS.

--move audio|video|all MS [--from FROM_MS]: the times of that track's tags
(all: of both tracks) whose own time in the file is FROM_MS (0 when not
given) or more are moved by MS (negative: back). A move may be given more
than once: a tag goes out at its own time plus OFFSET_MS plus the MS of
every move that takes it, modulo 2^32, so that a move can also take a
publisher's clock from far on back to about 0 (a restart of its clock). A
moved tag whose sum is below 0 is left out, except the track's codec
configuration (the AVC or AAC sequence header), which goes out at 0. The
tags still go out in the file's order, paced by their own times in the
file, so a track moved alone arrives out of step with the other, as from an
encoder whose tracks leave it each on its own, and a move of both is a step
of the publisher's clock while no time passes.

--leave-out audio|video FROM_MS TO_MS: that track's tags whose own time in
the file is FROM_MS or more and below TO_MS are not sent, as from a
publisher whose track pauses (its codec configuration is sent all the
same); may be given more than once.

--stall FROM_MS TO_MS: the link stalls: the tags whose own time in the file
is FROM_MS or more and below TO_MS are held back, and go out at once,
unpaced and in the file's order, when the first tag at or after TO_MS is
due (at the file's end when none is); then the pacing goes on, so that the
tags after them come on time. A tag --leave-out takes is held back all the
same, and then not sent. May be given more than once.

--start audio|video FROM_MS: that track's tags whose own time in the file
is below FROM_MS are not sent, and its codec configuration is not sent at
the start but just before its first frame, at that frame's time, as from an
encoder whose track begins late (a camera that sends seconds of audio before
its first picture); may be given for both tracks.

--freeze audio|video FROM_MS: that track's tags whose own time in the file
is FROM_MS or more still go out paced by their own times, but each stamped
with the time of the first of them (then shifted and moved like any tag),
as from a broken encoder that stamps every frame with one time; the other
options take the tags by their own times. May be given for both tracks.

--then FILE2.flv: after FILE's last tag, FILE2's tags follow on the same
publication, as from an encoder whose settings change while it streams (a
clip of one picture size, then one of another). Their times go on from
FILE's last time: FILE2's first tag comes one picture of FILE2 (the step
between its first two video tags; 40 ms without video) after FILE's last
tag, the others as far after it as in FILE2. FILE2's script tag is not sent;
its AVC and AAC sequence headers are sent at their place, that is a new
sequence header mid-stream. The options above take FILE2's tags by these
times.

--in-band: with --then, FILE2's AVC sequence header is not sent; instead its
SPS and PPS go in band in front of the NAL units of each of its key frames,
as from a relay that passes a camera's stream on as it comes: the new
configuration is known only from the key frames.

--alternate FILE2.flv: FILE2 is a clip of another picture size whose video
has the times and key frames of FILE's (made alike but for the size). From
FILE's second key frame on, every other group of pictures (a key frame and
the pictures up to the next one) is FILE2's, at the same times, so that the
decoder configuration changes at every key frame: each group whose clip
differs from the one before goes out led by its clip's AVC sequence header,
at its key frame's time. The audio and the script tag are FILE's. The
options above take the tags by their times.

Prints, each line led by the monotonic clock in ms (CLOCK_MONOTONIC, the
clock of a test's steady_clock):
  <ms> published STREAMID        the server answered NetStream.Publish.Start
  <ms> holding after MS ms       the tags of the first MS ms are out
  <ms> gate opened               GATE exists: the rest follows
  <ms> wrapped FROM TO           the first tag whose shifted time wrapped, in
                                 serial-number order, past the one before
                                 (FROM and TO: the shifted times)
  <ms> sent N tags               the end of the file: the audio, video and
                                 script tags sent
Exits 1, with a line saying why, when the server refuses or closes the
connection (or the reader of standard output closes it), 2 on bad arguments.
"""
import os
import select
import socket
import struct
import sys
import time
from urllib.parse import urlsplit

CHUNK_SIZE = 4096
EXTENDED = 0xFFFFFF
WAIT_S = 30  # for each answer of the server
GATE_LOOK_S = 0.05  # how often a held publisher looks for its gate
LINES = sys.stdout  # where the lines go: standard error when the FLV goes to standard output


def say(text):
    print("%d %s" % (int(time.monotonic() * 1000), text), file=LINES, flush=True)


def fail(text):
    say("failed: " + text)
    sys.exit(1)


# AMF0, as much as commands need.
def amf_encode(value):
    if value is None:
        return b"\x05"
    if isinstance(value, bool):
        return b"\x01" + bytes([1 if value else 0])
    if isinstance(value, (int, float)):
        return b"\x00" + struct.pack(">d", float(value))
    if isinstance(value, str):
        data = value.encode()
        return b"\x02" + struct.pack(">H", len(data)) + data
    if isinstance(value, dict):
        out = b"\x03"
        for key, item in value.items():
            name = key.encode()
            out += struct.pack(">H", len(name)) + name + amf_encode(item)
        return out + b"\x00\x00\x09"
    raise TypeError(value)


def amf_decode(data, at=0):
    """(value, next offset) of the AMF0 value at offset at."""
    marker = data[at]
    at += 1
    if marker == 0x00:
        return struct.unpack(">d", data[at:at + 8])[0], at + 8
    if marker == 0x01:
        return data[at] != 0, at + 1
    if marker == 0x02:
        size = struct.unpack(">H", data[at:at + 2])[0]
        return data[at + 2:at + 2 + size].decode("utf-8", "replace"), at + 2 + size
    if marker == 0x0C:
        size = struct.unpack(">I", data[at:at + 4])[0]
        return data[at + 4:at + 4 + size].decode("utf-8", "replace"), at + 4 + size
    if marker in (0x03, 0x08):
        if marker == 0x08:
            at += 4
        value = {}
        while at + 3 <= len(data) and data[at:at + 3] != b"\x00\x00\x09":
            size = struct.unpack(">H", data[at:at + 2])[0]
            key = data[at + 2:at + 2 + size].decode("utf-8", "replace")
            value[key], at = amf_decode(data, at + 2 + size)
        return value, at + 3
    if marker == 0x0A:
        count = struct.unpack(">I", data[at:at + 4])[0]
        at += 4
        items = []
        for _ in range(count):
            item, at = amf_decode(data, at)
            items.append(item)
        return items, at
    if marker == 0x0B:
        return None, at + 10
    if marker in (0x05, 0x06):
        return None, at
    raise ValueError("AMF0 marker %d" % marker)


def amf_values(data):
    values, at = [], 0
    while at < len(data):
        value, at = amf_decode(data, at)
        values.append(value)
    return values


class Connection:
    def __init__(self, host, port):
        self.sock = socket.create_connection((host, port), timeout=WAIT_S)
        self.inbox = b""
        self.in_chunk = 128
        self.streams = {}  # chunk stream id -> header fields and the message gathered

    def receive(self, wait):
        """Reads what has come within wait seconds; False once the server closed."""
        readable, _, _ = select.select([self.sock], [], [], max(wait, 0))
        if not readable:
            return True
        data = self.sock.recv(65536)
        if not data:
            return False
        self.inbox += data
        return True

    def next_message(self):
        """(type, stream id, payload) of the next whole message in the inbox, or None."""
        while True:
            kept = self.inbox
            message = self.next_chunk()
            if message is False:
                self.inbox = kept
                return None
            if message is not None:
                return message

    def next_chunk(self):
        """A message its chunk completes, None for a chunk that completes none,
        False when the inbox does not hold the whole chunk."""
        if not self.inbox:
            return False
        first = self.inbox[0]
        kind, csid, basic = first >> 6, first & 0x3F, 1
        if csid == 0:
            if len(self.inbox) < 2:
                return False
            csid, basic = 64 + self.inbox[1], 2
        elif csid == 1:
            if len(self.inbox) < 3:
                return False
            csid, basic = 64 + self.inbox[1] + 256 * self.inbox[2], 3
        header = (11, 7, 3, 0)[kind]
        if len(self.inbox) < basic + header:
            return False
        fields = self.inbox[basic:basic + header]
        state = self.streams.setdefault(csid, {"time": 0, "length": 0, "type": 0, "stream": 0,
                                               "extended": False, "body": b""})
        at = basic + header
        if kind < 3:
            field = int.from_bytes(fields[0:3], "big")
            state["extended"] = field == EXTENDED
            if kind < 2:
                state["length"] = int.from_bytes(fields[3:6], "big")
                state["type"] = fields[6]
            if kind == 0:
                state["stream"] = struct.unpack("<I", fields[7:11])[0]
        if state["extended"]:
            at += 4
        size = min(self.in_chunk, state["length"] - len(state["body"]))
        if len(self.inbox) < at + size:
            return False
        state["body"] += self.inbox[at:at + size]
        self.inbox = self.inbox[at + size:]
        if len(state["body"]) < state["length"]:
            return None
        body, state["body"] = state["body"], b""
        return state["type"], state["stream"], body

    def send(self, csid, kind, stream, stamp, payload):
        """One message in chunks, a type 0 header first."""
        extended = stamp >= EXTENDED
        head = bytes([csid]) + min(stamp, EXTENDED).to_bytes(3, "big") + len(payload).to_bytes(3, "big")
        head += bytes([kind]) + struct.pack("<I", stream)
        stamp_field = stamp.to_bytes(4, "big") if extended else b""
        out = [head + stamp_field]
        for at in range(0, len(payload), CHUNK_SIZE):
            if at:
                out.append(bytes([0xC0 | csid]) + stamp_field)
            out.append(payload[at:at + CHUNK_SIZE])
        self.sock.sendall(b"".join(out))

    def command(self, stream, *values):
        self.send(3 if stream == 0 else 5, 20, stream, 0, b"".join(amf_encode(v) for v in values))

    def serve(self, wait):
        """Reads for up to wait seconds and handles what came: the commands in order."""
        if not self.receive(wait):
            fail("the server closed the connection")
        commands = []
        while True:
            message = self.next_message()
            if message is None:
                return commands
            kind, _, body = message
            if kind == 1 and len(body) >= 4:
                self.in_chunk = struct.unpack(">I", body[:4])[0] & 0x7FFFFFFF
            elif kind == 4 and len(body) >= 6 and struct.unpack(">H", body[:2])[0] == 6:
                self.send(2, 4, 0, 0, struct.pack(">H", 7) + body[2:6])
            elif kind == 20:
                commands.append(amf_values(body))

    def answer(self, transaction):
        """The values of the _result (or _error) command of a transaction."""
        deadline = time.monotonic() + WAIT_S
        while time.monotonic() < deadline:
            for values in self.serve(deadline - time.monotonic()):
                if len(values) >= 2 and values[0] in ("_result", "_error") and values[1] == transaction:
                    if values[0] == "_error":
                        fail("command %d answered %r" % (transaction, values))
                    return values
        fail("no answer to command %d within %d s" % (transaction, WAIT_S))

    def status(self, wanted):
        deadline = time.monotonic() + WAIT_S
        while time.monotonic() < deadline:
            for values in self.serve(deadline - time.monotonic()):
                if values and values[0] == "onStatus":
                    code = next((v.get("code") for v in values if isinstance(v, dict) and "code" in v), None)
                    if code == wanted:
                        return
                    if code and (code.endswith("Failed") or code.endswith("BadName") or code.endswith("Rejected")):
                        fail("onStatus " + code)
        fail("no %s within %d s" % (wanted, WAIT_S))


def flv_tags(path):
    """(the header's flags, [(type, time, body) of every tag]) of an FLV file."""
    data = open(path, "rb").read()
    if data[:3] != b"FLV":
        fail(path + " is no FLV file")
    at = struct.unpack(">I", data[5:9])[0] + 4
    tags = []
    while at + 11 <= len(data):
        kind = data[at] & 0x1F
        size = int.from_bytes(data[at + 1:at + 4], "big")
        stamp = int.from_bytes(data[at + 4:at + 7], "big") | data[at + 7] << 24
        if at + 11 + size > len(data):
            break
        tags.append((kind, stamp, data[at + 11:at + 11 + size]))
        at += 11 + size + 4
    return data[4], tags


class RtmpOutput:
    """The tags published over RTMP to url."""

    def __init__(self, url):
        app, name = url.path.lstrip("/").split("/", 1)
        c = self.connection = Connection(url.hostname, url.port or 1935)
        c.sock.sendall(b"\x03" + struct.pack(">II", 0, 0) + os.urandom(1528))
        deadline = time.monotonic() + WAIT_S
        while len(c.inbox) < 1 + 2 * 1536:
            if time.monotonic() >= deadline:
                fail("no handshake answer within %d s" % WAIT_S)
            if not c.receive(deadline - time.monotonic()):
                fail("the server closed the connection in the handshake")
        if c.inbox[0] != 3:
            fail("the server answered version %d" % c.inbox[0])
        s1 = c.inbox[1:1537]
        c.inbox = c.inbox[1 + 2 * 1536:]
        c.sock.sendall(s1)

        c.send(2, 1, 0, 0, struct.pack(">I", CHUNK_SIZE))
        tc_url = "rtmp://%s/%s" % (url.netloc, app)
        c.command(0, "connect", 1, {"app": app, "type": "nonprivate", "flashVer": "FMLE/3.0 (compatible; tavo test)",
                                    "tcUrl": tc_url})
        c.answer(1)
        c.command(0, "createStream", 2, None)
        answer = c.answer(2)
        if len(answer) < 4 or not isinstance(answer[3], float):
            fail("createStream answered %r" % answer)
        self.stream = int(answer[3])
        c.command(self.stream, "publish", 3, None, name, "live")
        c.status("NetStream.Publish.Start")
        say("published %d" % self.stream)

    def idle(self, seconds):
        self.connection.serve(seconds)

    def send(self, kind, stamp, body):
        if kind == 18:
            body = amf_encode("@setDataFrame") + body
        self.connection.send(4 if kind == 8 else 6 if kind == 9 else 5, kind, self.stream, stamp, body)

    def close(self):
        self.connection.sock.close()


class FlvOutput:
    """The tags written as an FLV stream to standard output."""

    def __init__(self, flags):
        self.out = sys.stdout.buffer
        self.write(b"FLV\x01" + bytes([flags]) + struct.pack(">II", 9, 0))

    def write(self, data):
        try:
            self.out.write(data)
            self.out.flush()
        except BrokenPipeError:
            fail("the reader closed standard output")

    def idle(self, seconds):
        """Waits, or fails once the reader has closed standard output."""
        watch = select.poll()
        watch.register(self.out.fileno(), 0)  # errors and hang-ups only
        if watch.poll(max(seconds, 0) * 1000):
            fail("the reader closed standard output")

    def send(self, kind, stamp, body):
        head = bytes([kind]) + len(body).to_bytes(3, "big") + (stamp & 0xFFFFFF).to_bytes(3, "big")
        self.write(head + bytes([stamp >> 24]) + b"\x00\x00\x00" + body + struct.pack(">I", 11 + len(body)))

    def close(self):
        pass


TRACKS = {"audio": 8, "video": 9}  # the FLV tag type of each track
MOVED = {"audio": (8,), "video": (9,), "all": (8, 9)}  # the tag types a move takes


def is_integer(text):
    return (text[1:] if text.startswith("-") else text).isdigit()


def is_configuration(kind, body):
    """Whether the tag is an AVC or AAC sequence header."""
    if kind == 9:
        return len(body) >= 2 and body[0] & 0x0F == 7 and body[1] == 0
    return len(body) >= 2 and body[0] >> 4 == 10 and body[1] == 0


def following_tags(tags, path):
    """FILE2's audio and video tags, their times going on after the last of tags."""
    _, following = flv_tags(path)
    following = [tag for tag in following if tag[0] in (8, 9)]
    if not following:
        fail(path + " holds no audio or video tag")
    frames = [stamp for kind, stamp, body in following if kind == 9 and not is_configuration(kind, body)]
    step = frames[1] - frames[0] if len(frames) >= 2 and frames[1] > frames[0] else 40
    shift = max(stamp for _, stamp, _ in tags) + step - following[0][1]
    return [(kind, stamp + shift, body) for kind, stamp, body in following]


def in_band(tags):
    """The tags with the AVC sequence header left out and its SPS and PPS
    (4-byte NAL lengths) in front of the NAL units of each key frame."""
    header = next((body for kind, _, body in tags if kind == 9 and is_configuration(kind, body)), None)
    if header is None or len(header) < 11:
        fail("no AVC sequence header to carry in band")
    record, sets, at = header[5:], b"", 5
    for count_mask in (0x1F, 0xFF):
        count, at = record[at] & count_mask, at + 1
        for _ in range(count):
            size = int.from_bytes(record[at:at + 2], "big")
            sets += size.to_bytes(4, "big") + record[at + 2:at + 2 + size]
            at += 2 + size
    out = []
    for kind, stamp, body in tags:
        if kind == 9 and is_configuration(kind, body):
            continue
        if kind == 9 and body[0] >> 4 == 1 and len(body) > 5 and body[1] == 1:
            body = body[:5] + sets + body[5:]
        out.append((kind, stamp, body))
    return out


def alternated_tags(tags, path):
    """FILE's tags with every other group of pictures, from the second on,
    FILE2's, each change of clip led by the clip's AVC sequence header."""
    _, others = flv_tags(path)
    configurations = [next((body for kind, _, body in clip if kind == 9 and is_configuration(kind, body)), None)
                      for clip in (tags, others)]
    if None in configurations:
        fail("no AVC sequence header in " + (path if configurations[1] is None else "the first file"))
    frames = {stamp: body for kind, stamp, body in others if kind == 9 and not is_configuration(kind, body)}
    out, group = [], -1
    for kind, stamp, body in tags:
        if kind != 9 or is_configuration(kind, body):
            out.append((kind, stamp, body))
            continue
        key = body[0] >> 4 == 1
        if key:
            group += 1
            if group > 0:
                out.append((9, stamp, configurations[group % 2]))
        if group % 2 == 1:
            other = frames.get(stamp)
            if other is None or (other[0] >> 4 == 1) != key:
                fail("%s has no %s at %d ms" % (path, "key frame" if key else "picture", stamp))
            body = other
        out.append((kind, stamp, body))
    return out


def usage():
    print(__doc__, file=sys.stderr)
    sys.exit(2)


def main():
    global LINES
    args = sys.argv[1:]
    to_stdout = False
    holds = []  # (MS, GATE)
    moves = []  # (the tag types it takes, MS, FROM_MS)
    left_out = []  # (tag type, FROM_MS, TO_MS)
    stalls = []  # (FROM_MS, TO_MS)
    starts = {}  # tag type -> FROM_MS
    freezes = {}  # tag type -> FROM_MS
    then = None
    then_in_band = False
    alternate = None
    while args and args[0].startswith("--"):
        if args[0] == "--stdout":
            to_stdout, args = True, args[1:]
        elif args[0] == "--hold-after" and len(args) >= 3 and args[1].isdigit():
            holds.append((int(args[1]), os.path.abspath(args[2])))
            args = args[3:]
        elif args[0] == "--move" and len(args) >= 3 and args[1] in MOVED and is_integer(args[2]):
            kinds, move_ms, args = MOVED[args[1]], int(args[2]), args[3:]
            move_from = 0
            if len(args) >= 2 and args[0] == "--from" and args[1].isdigit():
                move_from, args = int(args[1]), args[2:]
            moves.append((kinds, move_ms, move_from))
        elif (args[0] == "--leave-out" and len(args) >= 4 and args[1] in TRACKS and args[2].isdigit()
              and args[3].isdigit()):
            left_out.append((TRACKS[args[1]], int(args[2]), int(args[3])))
            args = args[4:]
        elif args[0] == "--stall" and len(args) >= 3 and args[1].isdigit() and args[2].isdigit():
            stalls.append((int(args[1]), int(args[2])))
            args = args[3:]
        elif args[0] == "--start" and len(args) >= 3 and args[1] in TRACKS and args[2].isdigit():
            starts[TRACKS[args[1]]], args = int(args[2]), args[3:]
        elif args[0] == "--freeze" and len(args) >= 3 and args[1] in TRACKS and args[2].isdigit():
            freezes[TRACKS[args[1]]], args = int(args[2]), args[3:]
        elif args[0] == "--then" and len(args) >= 2:
            then, args = args[1], args[2:]
        elif args[0] == "--in-band":
            then_in_band, args = True, args[1:]
        elif args[0] == "--alternate" and len(args) >= 2:
            alternate, args = args[1], args[2:]
        else:
            usage()
    if len(args) != (2 if to_stdout else 3):
        usage()
    holds.sort()
    if to_stdout:
        LINES = sys.stderr
        url = None
    else:
        url = urlsplit(args.pop(0))
        parts = url.path.lstrip("/").split("/", 1)
        if url.scheme != "rtmp" or len(parts) != 2 or not parts[1]:
            print("URL must be rtmp://HOST:PORT/APP/STREAM", file=sys.stderr)
            sys.exit(2)
    path, offset = args[0], int(args[1])
    flags, tags = flv_tags(path)
    if not tags:
        fail(path + " holds no tag")
    if alternate is not None:
        tags = alternated_tags(tags, alternate)
    if then_in_band and then is None:
        usage()
    if then is not None:
        following = following_tags(tags, then)
        tags += in_band(following) if then_in_band else following

    # The file time at which the tags of a stall are due: that of the first
    # tag at or after its end, or of the file's last tag.
    released = [(low, high, next((t for _, t, _ in tags if t >= high), tags[-1][1])) for low, high in stalls]
    # The one time each frozen track's tags are stamped with from its point
    # on: that of its first tag there.
    frozen = {kind: next((t for k, t, _ in tags if k == kind and t >= low), low) for kind, low in freezes.items()}

    output = FlvOutput(flags) if to_stdout else RtmpOutput(url)
    start = time.monotonic()
    first = tags[0][1]
    last = None
    wrapped = False
    sent = 0
    held = {}  # tag type -> the configuration of a track that has not started
    pending = []  # (tag type, body) of the configurations due before this tag
    for kind, stamp, body in tags:
        while holds and stamp - first > holds[0][0]:
            hold_ms, gate = holds.pop(0)
            say("holding after %d ms" % hold_ms)
            while not os.path.exists(gate):
                if not os.path.isdir(os.path.dirname(gate)):
                    fail("the folder of the gate is gone")
                output.idle(GATE_LOOK_S)
            say("gate opened")
            # Paced on from now: this tag is due at once.
            start = time.monotonic() - (stamp - first) / 1000.0
        due_at = next((at for low, high, at in released if low <= stamp < high), stamp)
        due = start + (due_at - first) / 1000.0
        while time.monotonic() < due:
            output.idle(due - time.monotonic())
        if kind not in (8, 9, 18):
            continue
        configuration = is_configuration(kind, body)
        if not configuration and any(kind == k and low <= stamp < high for k, low, high in left_out):
            continue
        if kind in starts:
            # A track that starts late: its configuration waits for its
            # first frame.
            if configuration:
                held[kind] = body
                continue
            if stamp < starts[kind]:
                continue
            if kind in held:
                pending.append((kind, held.pop(kind)))
            del starts[kind]
        taken = [ms for kinds, ms, low in moves if kind in kinds and stamp >= low]
        moved = (frozen[kind] if kind in frozen and stamp >= frozen[kind] else stamp) + offset + sum(taken)
        if taken and moved < 0:
            if not configuration:
                continue
            moved = 0
        shifted = moved & 0xFFFFFFFF
        if last is not None and not wrapped and last - shifted > 0x80000000:
            say("wrapped %d %d" % (last, shifted))
            wrapped = True
        last = shifted
        for held_kind, held_body in pending:
            output.send(held_kind, shifted, held_body)
            sent += 1
        pending = []
        output.send(kind, shifted, body)
        sent += 1
    say("sent %d tags" % sent)
    output.close()


if __name__ == "__main__":
    main()
