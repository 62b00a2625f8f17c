// End-to-end tests of RTSP against the daemon: an RTMP publisher (Debian's
// ffmpeg) sends H.264 and AAC to live/cam; ffprobe and ffmpeg play it over
// RTSP, interleaved and over UDP, and a python3 dialogue checks the answers,
// the RTP-Info values against the first packets, digest authentication and
// the refusal of standard RECORD publishers; the stand-in host pushes the
// stream back into the daemon over rtspt://. Each test runs in a temporary
// working directory with its own configuration, free ports and UDP input
// range, and kills what it started.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "DaemonFixture.h"
#include "Engine/Linux/FileIO/TestPorts.h"

namespace {

using namespace daemon_test;

// The RTSP dialogue of a player, written out by python3. Prints one line per
// fault found and "dialogue ok" when there was none.
//   play PORT STREAM     OPTIONS .. TEARDOWN interleaved, a second DESCRIBE, live/none
//   udp PORT STREAM FIRST LAST CLIENT TOP
//                        SETUP over UDP (server ports within FIRST-LAST) in
//                        each layout of client port pairs (8 ports each from
//                        CLIENT on, or from TOP, the top of the port range,
//                        when it is not 0): RTP and RTCP arrive on the pairs
//                        named only, with the SSRCs announced; the first
//                        layout counts its requests from CSeq 0
//   digest PORT STREAM   401 then 200 with alice's credentials; a wrong
//                        response closes; a player's ANNOUNCE authorises nothing
//   refusals PORT STREAM requests refused before the close (another session
//                        id, names no stream can have): each request gets one
//                        answer, read to the close
//   pipelined PORT STREAM CLIENT COUNT
//                        COUNT connections each writing OPTIONS, DESCRIBE,
//                        SETUP over UDP, PLAY, TEARDOWN, PLAY, TEARDOWN at
//                        once, then closing
//   slow PORT RTMPPORT COUNT TIMEOUT
//                        COUNT RTSP and COUNT RTMP peers trickling a byte a
//                        second: each must be closed within TIMEOUT ms and
//                        a second of its first byte
//   alive PORT STREAM CLIENT SECONDS LIMIT PLAYERS
//                        at once: each player of the file PLAYERS (lines
//                        "name<TAB>pattern<TAB>until<TAB>bound<TAB>command",
//                        a line of its output matching pattern per picture)
//                        ends on its own within bound s and shows pictures
//                        in every second of SECONDS or more; a player over
//                        UDP that reads the time-out of its SETUP answers
//                        and sends OPTIONS 2 s before it runs out gets RTP
//                        in every second of SECONDS; a silent one (nothing
//                        after PLAY) loses its RTP and its connection within
//                        twice LIMIT ms and a second. Client ports from
//                        CLIENT on (8); the figures go to alive.txt, the
//                        time (seconds since 1970) the silent player's
//                        connection closed to silent-closed.txt
const char kDialogue[] = R"PY(
import hashlib, os, re, select, signal, socket, struct, subprocess, sys, threading, time

faults = []
def check(ok, what):
    if not ok:
        faults.append(what)
    return ok

def header(head, name):
    for line in head.split("\r\n")[1:]:
        key, _, value = line.partition(":")
        if key.strip().lower() == name.lower():
            return value.strip()
    return None

def status(head):
    parts = head.split(" ", 2)
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else -1

def rtp(packet):
    seq, stamp, ssrc = struct.unpack(">HII", packet[2:12])
    unit = packet[12] & 0x1F if len(packet) > 12 else -1
    if unit == 28 and len(packet) > 13:
        unit = packet[13] & 0x1F
    return {"pt": packet[1] & 0x7F, "seq": seq, "time": stamp, "ssrc": ssrc, "unit": unit}

class Connection:
    def __init__(self, port):
        # Each answer, or the close, is waited for a minute.
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.data = b""
        self.cseq = 0

    def fill(self):
        more = self.sock.recv(65536)
        if not more:
            raise EOFError("connection closed")
        self.data += more

    # ("frame", channel, payload) or ("answer", head, body)
    def next(self):
        while True:
            if self.data[:1] == b"$" and len(self.data) >= 4:
                size = struct.unpack(">H", self.data[2:4])[0]
                if len(self.data) >= 4 + size:
                    channel, payload = self.data[1], self.data[4:4 + size]
                    self.data = self.data[4 + size:]
                    return ("frame", channel, payload)
            elif self.data[:1] not in (b"", b"$"):
                end = self.data.find(b"\r\n\r\n")
                if end >= 0:
                    head = self.data[:end + 4].decode("latin-1")
                    size = int(header(head, "Content-Length") or 0)
                    if len(self.data) >= end + 4 + size:
                        body = self.data[end + 4:end + 4 + size]
                        self.data = self.data[end + 4 + size:]
                        return ("answer", head, body)
            self.fill()

    def request(self, method, url, lines=()):
        self.cseq += 1
        text = "%s %s RTSP/1.0\r\nCSeq: %d\r\n" % (method, url, self.cseq)
        text += "".join(line + "\r\n" for line in lines) + "\r\n"
        self.sock.sendall(text.encode())
        while True:
            kind, head, body = self.next()
            if kind == "answer":
                check(header(head, "CSeq") == str(self.cseq), "%s CSeq %d answered with %r" % (method, self.cseq, head))
                return head, body

    def closed(self):
        try:
            while True:
                if not self.sock.recv(65536):
                    return True
        except (socket.timeout, ConnectionResetError):
            return False

    # Every answer that comes until the daemon closes the connection, as
    # (status, CSeq); None in the list when it did not close.
    def rest(self):
        answers = []
        try:
            while True:
                kind, head, _ = self.next()
                if kind == "answer":
                    answers.append((status(head), int(header(head, "CSeq") or -1)))
        except (EOFError, ConnectionResetError):
            return answers
        except socket.timeout:
            return answers + [None]

def one_answer_each(c, expected, what):
    got = c.rest()
    check(got == expected, "%s: answers to the close %r, expected %r" % (what, got, expected))

def expect(head, code, what):
    return check(status(head) == code, "%s: expected %d, got %r" % (what, code, head))

def rtp_info(head, url):
    entries = {}
    for entry in (header(head, "RTP-Info") or "").split(","):
        fields = dict(part.split("=", 1) for part in entry.split(";") if "=" in part)
        entries[fields.get("url")] = (int(fields.get("seq", -1)), int(fields.get("rtptime", -1)))
    check(set(entries) == {url + "/track1", url + "/track2"}, "RTP-Info entries: %r" % head)
    video = entries.get(url + "/track1", (-1, -1))
    audio = entries.get(url + "/track2", (-1, -2))
    check(video[1] == audio[1], "one rtptime in both RTP-Info entries: %r" % head)
    return video, audio

def describe(c, url):
    head, body = c.request("DESCRIBE", url, ["Accept: application/sdp"])
    if expect(head, 200, "DESCRIBE"):
        check(header(head, "Content-Type") == "application/sdp", "DESCRIBE Content-Type: %r" % head)
        check(int(header(head, "Content-Length") or -1) == len(body), "Content-Length is the body's")
        sdp = body.decode("latin-1")
        check("m=video 0 RTP/AVP 96" in sdp and "m=audio 0 RTP/AVP 97" in sdp, "media lines: %r" % sdp)
        check("a=control:%s/track1\r\n" % url in sdp and "a=control:%s/track2\r\n" % url in sdp,
              "track URLs: %r" % sdp)
        check("H264/90000" in sdp and "MPEG4-GENERIC/" in sdp, "codecs: %r" % sdp)
    return head

def options(c, url):
    head, _ = c.request("OPTIONS", url)
    expect(head, 200, "OPTIONS")
    check(header(head, "Public") == "OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY", "Public: %r" % head)
    check((header(head, "Server") or "") == "Tavo (beta-0.3.30 rev: 979)", "Server: %r" % head)
    return int((header(head, "Session") or "-1").split(";")[0])

def first_packets(receive):
    first = {}
    for _ in range(5000):
        channel, packet = receive()
        if channel in ("video", "audio") and channel not in first and len(packet) >= 12:
            first[channel] = rtp(packet)
        if len(first) == 2:
            break
    return first

def check_packets(first, sid, video, audio, where, tracks=("video", "audio")):
    check(set(first) == set(tracks), "%s: packets of %s: %r" % (where, " and ".join(tracks), first))
    if "video" in first:
        v = first["video"]
        check(v["pt"] == 96 and v["seq"] == video[0], "%s: first video packet %r, RTP-Info %r" % (where, v, video))
        check(v["ssrc"] == sid, "%s: video SSRC %x, session %x" % (where, v["ssrc"], sid))
        # A player starts at a key frame: parameter sets or an IDR slice.
        check(v["unit"] in (5, 7, 8), "%s: first video packet carries NAL unit %d" % (where, v["unit"]))
    if "audio" in first:
        a = first["audio"]
        check(a["pt"] == 97 and a["seq"] == audio[0], "%s: first audio packet %r, RTP-Info %r" % (where, a, audio))
        check(a["ssrc"] == (sid + 1) & 0xFFFFFFFF, "%s: audio SSRC %x, session %x" % (where, a["ssrc"], sid))

def play(port, stream):
    url = "rtsp://127.0.0.1:%d/%s" % (port, stream)
    c = Connection(port)
    sid = options(c, url)
    check(sid > 0, "session id %d" % sid)
    describe(c, url)
    session = "Session: %d" % sid
    for track, pair in (("track1", "0-1"), ("track2", "2-3")):
        head, _ = c.request("SETUP", url + "/" + track,
                            ["Transport: RTP/AVP/TCP;unicast;interleaved=" + pair, session])
        if expect(head, 200, "SETUP " + track):
            check(("interleaved=%s;" % pair) in (header(head, "Transport") or ""), "SETUP %s: %r" % (track, head))
            check(int(header(head, "Session")) == sid, "SETUP keeps the session: %r" % head)
    head, _ = c.request("PLAY", url, ["Range: npt=0.000-", session])
    expect(head, 200, "PLAY")
    check(header(head, "Range") == "npt=0.000-", "PLAY Range: %r" % head)
    video, audio = rtp_info(head, url)
    channels = {0: "video", 2: "audio", 1: "rtcp", 3: "rtcp"}
    def receive():
        kind, channel, payload = c.next()
        check(kind == "frame", "RTP expected after PLAY: %r" % ((kind, channel, payload),))
        return channels.get(channel, channel), payload
    check_packets(first_packets(receive), sid, video, audio, "TCP")

    head, _ = c.request("GET_PARAMETER", url, [session])
    check(head == "RTSP/1.0 200 OK\r\nCSeq: %d\r\nSession: %d\r\n\r\n" % (c.cseq, sid), "GET_PARAMETER: %r" % head)
    head, _ = c.request("TEARDOWN", url, [session])
    expect(head, 200, "TEARDOWN")
    head, _ = c.request("DESCRIBE", url, ["Accept: application/sdp", session])
    expect(head, 400, "second DESCRIBE")
    c.sock.close()

    missing = "rtsp://127.0.0.1:%d/live/none" % port
    c = Connection(port)
    head, _ = c.request("DESCRIBE", missing, ["Accept: application/sdp"])
    expect(head, 404, "DESCRIBE of live/none")
    one_answer_each(c, [], "the connection of live/none closes")

def refusals(port, stream):
    url = "rtsp://127.0.0.1:%d/%s" % (port, stream)
    long_url = "rtsp://127.0.0.1:%d/live/%s" % (port, "n" * 300)
    def send(c, text):
        c.sock.sendall(text.encode())
    # A request of another session: 454, then nothing.
    c = Connection(port)
    sid = options(c, url)
    send(c, "DESCRIBE %s RTSP/1.0\r\nCSeq: 2\r\nSession: %d\r\n\r\n" % (url, sid + 1))
    one_answer_each(c, [(454, 2)], "DESCRIBE of another session")
    # A name no stream can have, described first, or named by OPTIONS with
    # a DESCRIBE behind it in the same write.
    c = Connection(port)
    send(c, "DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\n\r\n" % long_url)
    one_answer_each(c, [(404, 1)], "DESCRIBE of a name over 255 characters")
    c = Connection(port)
    send(c, "OPTIONS %s RTSP/1.0\r\nCSeq: 1\r\n\r\nDESCRIBE %s RTSP/1.0\r\nCSeq: 2\r\n\r\n" % (long_url, long_url))
    one_answer_each(c, [(404, 1)], "OPTIONS of a name over 255 characters")
    # A TEARDOWN answered, then the player leaves: nothing more comes.
    c = Connection(port)
    sid = options(c, url)
    head, _ = c.request("TEARDOWN", url, ["Session: %d" % sid])
    expect(head, 200, "TEARDOWN")
    c.sock.shutdown(socket.SHUT_WR)
    one_answer_each(c, [], "after TEARDOWN")

def pipelined(port, stream, client, count):
    url = "rtsp://127.0.0.1:%d/%s" % (port, stream)
    methods = ["OPTIONS %s", "DESCRIBE %s", "SETUP %s/track1", "PLAY %s", "TEARDOWN %s", "PLAY %s", "TEARDOWN %s"]
    for i in range(count):
        text = ""
        for cseq, method in enumerate(methods, 1):
            text += (method % url) + " RTSP/1.0\r\nCSeq: %d\r\n" % cseq
            if method.startswith("SETUP"):
                text += "Transport: RTP/AVP/UDP;unicast;client_port=%d-%d\r\n" % (client, client + 1)
            text += "\r\n"
        c = Connection(port)
        c.sock.sendall(text.encode())
        if i % 2:
            # Every other one reads its answers before it leaves.
            c.sock.settimeout(2)
            try:
                while c.data.count(b"RTSP/1.0 ") < len(methods):
                    c.fill()
            except (EOFError, OSError):
                pass
        c.sock.close()

def slow(port, rtmp_port, count, timeout_ms):
    results = []
    lock = threading.Lock()
    def trickle(target, payload):
        s = socket.create_connection(("127.0.0.1", target), timeout=10)
        s.settimeout(1.0)
        first = time.monotonic()
        held = None
        for byte in payload:
            try:
                s.sendall(bytes([byte]))
                if not s.recv(1):
                    held = time.monotonic() - first
                    break
            except socket.timeout:
                pass
            except OSError:
                held = time.monotonic() - first
                break
            if time.monotonic() - first > (timeout_ms + 4000) / 1000.0:
                break
        s.close()
        with lock:
            results.append((target, held))
    rtsp = ("OPTIONS rtsp://127.0.0.1:%d/live/cam RTSP/1.0\r\nCSeq: 1\r\n" % port).encode() * 4
    rtmp = bytes([3]) + bytes(range(256)) * 7
    threads = [threading.Thread(target=trickle, args=(port, rtsp)) for _ in range(count)]
    threads += [threading.Thread(target=trickle, args=(rtmp_port, rtmp)) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for target, held in results:
        kind = "RTSP" if target == port else "RTMP"
        check(held is not None, "%s peer still open %d ms after its first byte" % (kind, timeout_ms + 4000))
        if held is not None:
            check(held * 1000 <= timeout_ms + 1000, "%s peer closed after %d ms" % (kind, held * 1000))

# Layouts of a player's UDP SETUPs: (track, client port offset) in order,
# the offsets at which the video and the audio pairs must arrive (None: no
# audio), and whether the pairs start at the top of the port range (TOP)
# rather than at the next 8 ports from CLIENT.
LAYOUTS = [
    ("adjacent pairs", [("track1", 0), ("track2", 2)], 0, 2, False),
    ("pairs apart", [("track1", 0), ("track2", 6)], 0, 6, False),
    ("audio set up first", [("track2", 4), ("track1", 0)], 0, 4, False),
    ("video only", [("track1", 0)], 0, 2, False),
    ("no track named", [("", 0)], 0, 2, False),
    # The audio pair would follow at 65536 and 65537, ports 0 and 1 once cut
    # to 16 bits: it is not sent, the video is.
    ("no track named at the top of the port range", [("", 0)], 0, None, True),
]

def udp_layout(port, url, low, high, base, number, setups, video_at, audio_at):
    sockets = {}
    for offset in range(min(8, 65536 - base)):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", base + offset))
        sockets[s] = offset
    c = Connection(port)
    if number == 0:
        c.cseq = -1
        head = describe(c, url)
        sid = int((header(head, "Session") or "-1").split(";")[0])
    else:
        sid = options(c, url)
        c.request("DESCRIBE", url, ["Accept: application/sdp"])
    session = "Session: %d" % sid
    announced = {}
    for track, offset in setups:
        first = base + offset
        head, _ = c.request("SETUP", url + ("/" + track if track else ""),
                            ["Transport: RTP/AVP;unicast;client_port=%d-%d" % (first, first + 1), session])
        if expect(head, 200, "UDP SETUP " + track):
            transport = header(head, "Transport") or ""
            check(("client_port=%d-%d;" % (first, first + 1)) in transport, "UDP SETUP %s: %r" % (track, head))
            server = transport.partition("server_port=")[2].split(";")[0].split("-")
            check(len(server) == 2 and low <= int(server[0]) and int(server[1]) == int(server[0]) + 1
                  and int(server[1]) <= high, "server_port in %d-%d: %r" % (low, high, head))
            announced["audio" if track == "track2" else "video"] = int(transport.partition("ssrc=")[2].split(";")[0], 16)
    head, _ = c.request("PLAY", url, ["Range: npt=0.000-", session])
    if expect(head, 200, "UDP PLAY"):
        video, audio = rtp_info(head, url)
        pairs = {video_at: ("video", False), video_at + 1: ("video", True)}
        counts = {"video": 0}
        if audio_at is not None:
            pairs.update({audio_at: ("audio", False), audio_at + 1: ("audio", True)})
            counts["audio"] = 0
        first = {}
        deadline = time.monotonic() + 20
        while min(counts.values()) < 20 and time.monotonic() < deadline:
            ready, _, _ = select.select(list(sockets), [], [], 10)
            if not ready:
                raise TimeoutError("no RTP over UDP, packets so far %r" % counts)
            for s in ready:
                packet = s.recv(65536)
                offset = sockets[s]
                if not check(offset in pairs and len(packet) >= 12, "a packet on client port + %d" % offset):
                    continue
                track, control = pairs[offset]
                ssrc = struct.unpack(">I", packet[4:8] if control else packet[8:12])[0]
                if track in announced:
                    check(ssrc == announced[track], "%s SSRC %X, announced %X" % (track, ssrc, announced[track]))
                if not control:
                    counts[track] += 1
                    check(rtp(packet)["pt"] == (96 if track == "video" else 97), "%s RTP %r" % (track, rtp(packet)))
                    first.setdefault(track, rtp(packet))
        check_packets(first, sid, video, audio, "UDP", tuple(counts))
    head, _ = c.request("TEARDOWN", url, [session])
    expect(head, 200, "UDP TEARDOWN")

def udp(port, stream, low, high, client, top):
    url = "rtsp://127.0.0.1:%d/%s" % (port, stream)
    for number, (name, setups, video_at, audio_at, at_top) in enumerate(LAYOUTS):
        if at_top and top == 0:
            continue
        count = len(faults)
        try:
            base = top if at_top else client + 8 * number
            udp_layout(port, url, low, high, base, number, setups, video_at, audio_at)
        except Exception as error:
            faults.append("stopped: %r" % error)
        faults[count:] = ["%s: %s" % (name, fault) for fault in faults[count:]]

HA1 = hashlib.md5(b"alice:tavo-streamer:secret").hexdigest()

def authorization(head, url, ha1, method="DESCRIBE"):
    challenge = header(head, "WWW-Authenticate") or ""
    nonce = challenge.partition('nonce="')[2].partition('"')[0]
    ha2 = hashlib.md5(("%s:%s" % (method, url)).encode()).hexdigest()
    response = hashlib.md5(("%s:%s:%s" % (ha1, nonce, ha2)).encode()).hexdigest()
    return ('Authorization: Digest username="alice", realm="tavo-streamer", nonce="%s", uri="%s", response="%s"'
            % (nonce, url, response))

def digest(port, stream):
    url = "rtsp://127.0.0.1:%d/%s" % (port, stream)
    c = Connection(port)
    options(c, url)
    head, _ = c.request("DESCRIBE", url, ["Accept: application/sdp"])
    expect(head, 401, "DESCRIBE without credentials")
    check((header(head, "WWW-Authenticate") or "").startswith('Digest realm="tavo-streamer", nonce="'),
          "challenge: %r" % head)
    head, _ = c.request("DESCRIBE", url, ["Accept: application/sdp", authorization(head, url, HA1)])
    expect(head, 200, "DESCRIBE with alice's credentials")
    c.sock.close()

    c = Connection(port)
    options(c, url)
    head, _ = c.request("DESCRIBE", url, ["Accept: application/sdp"])
    expect(head, 401, "DESCRIBE without credentials")
    wrong = hashlib.md5(b"alice:tavo-streamer:wrong").hexdigest()
    head, _ = c.request("DESCRIBE", url, ["Accept: application/sdp", authorization(head, url, wrong)])
    expect(head, 401, "DESCRIBE with a wrong response")
    one_answer_each(c, [], "a wrong response closes the connection")

    # An ANNOUNCE of a player authorises nothing.
    c = Connection(port)
    options(c, url)
    head, _ = c.request("ANNOUNCE", url, ["Content-Type: application/sdp", "Content-Length: 0"])
    check(status(head) != 200, "ANNOUNCE of a player: %r" % head)
    try:
        head, _ = c.request("DESCRIBE", url, ["Accept: application/sdp"])
        expect(head, 401, "DESCRIBE after a player's ANNOUNCE")
    except (EOFError, ConnectionResetError):
        pass

# OPTIONS, DESCRIBE, SETUP of both tracks over UDP to the 4 ports from base,
# PLAY: the connection, its session id, the time-out its SETUP answers
# announce (60 s, the default, when they name none) and the UDP sockets.
def udp_session(port, url, base):
    sockets = []
    for offset in range(4):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", base + offset))
        sockets.append(s)
    c = Connection(port)
    sid = options(c, url)
    c.request("DESCRIBE", url, ["Accept: application/sdp"])
    timeouts = set()
    for track, offset in (("track1", 0), ("track2", 2)):
        head, _ = c.request("SETUP", url + "/" + track, ["Transport: RTP/AVP;unicast;client_port=%d-%d"
                                                         % (base + offset, base + offset + 1), "Session: %d" % sid])
        expect(head, 200, "UDP SETUP " + track)
        fields = (header(head, "Session") or "").split(";")
        named = [f.strip()[8:] for f in fields[1:] if f.strip().startswith("timeout=")]
        timeouts.add(int(named[0]) if named else 60)
    check(len(timeouts) == 1, "one time-out in the SETUP answers: %r" % timeouts)
    head, _ = c.request("PLAY", url, ["Range: npt=0.000-", "Session: %d" % sid])
    expect(head, 200, "UDP PLAY")
    return c, sid, min(timeouts), sockets

def keep_alive(port, url, base, seconds, figures):
    c, sid, timeout, sockets = udp_session(port, url, base)
    start = time.monotonic()
    alive = start + max(timeout - 2, 1)
    seen = set()
    requests = 0
    while time.monotonic() - start < seconds:
        if time.monotonic() >= alive:
            head, _ = c.request("OPTIONS", url, ["Session: %d" % sid])
            expect(head, 200, "keep-alive OPTIONS")
            requests += 1
            alive = time.monotonic() + max(timeout - 2, 1)
        ready, _, _ = select.select(sockets, [], [], 0.2)
        for s in ready:
            s.recv(65536)
            seen.add(int(time.monotonic() - start))
    missing = [k for k in range(int(seconds)) if k not in seen]
    check(not missing, "keep-alive player (time-out %d s): no RTP in seconds %r" % (timeout, missing))
    figures.append("keep-alive player: time-out %d s, %d OPTIONS, RTP in %d of %d seconds"
                   % (timeout, requests, int(seconds) - len(missing), int(seconds)))
    head, _ = c.request("TEARDOWN", url, ["Session: %d" % sid])
    expect(head, 200, "keep-alive TEARDOWN")

def silent(port, url, base, limit_ms, figures):
    c, sid, timeout, sockets = udp_session(port, url, base)
    played = time.monotonic()
    last = closed = None
    bound = played + 4 * limit_ms / 1000.0
    # Until the connection has closed and no RTP came for 2 s after it.
    while time.monotonic() < bound and (closed is None or time.monotonic() - max(closed, last or 0) < 2):
        ready, _, _ = select.select(sockets + [c.sock], [], [], 0.2)
        for s in ready:
            if s is c.sock:
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if not data and closed is None:
                    closed = time.monotonic()
                    # When, for the daemon's access log.
                    with open("silent-closed.txt", "w") as out:
                        out.write("%.3f" % time.time())
            else:
                s.recv(65536)
                last = time.monotonic()
    # Twice the limit, and a second for the lateness of the check's timer.
    limit = 2 * limit_ms / 1000.0 + 1
    check(closed is not None and closed - played <= limit,
          "silent player: connection closed %s s after PLAY, limit %.1f s"
          % ("never" if closed is None else "%.1f" % (closed - played), limit))
    check(last is not None and last - played > 1, "silent player: RTP after PLAY")
    check(last is None or last - played <= limit,
          "silent player: RTP until %.1f s after PLAY, limit %.1f s" % ((last or played) - played, limit))
    figures.append("silent player: time-out %d s, RTP until %.1f s and connection closed %s s after PLAY"
                   % (timeout, (last or played) - played, "never" if closed is None else "%.1f" % (closed - played)))

# A real player, which ends on its own once it has shown what until names:
# its status, and a picture in every second from its first to its last,
# which lie SECONDS or more apart. One still running after bound seconds is
# stopped (SIGINT, then SIGKILL 10 s later) and said to be.
def watch(name, pattern, until, bound, command, seconds, figures):
    started = time.monotonic()
    process = subprocess.Popen(command, shell=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               universal_newlines=True, errors="replace", start_new_session=True)
    overdue = []
    def stop():
        overdue.append(True)
        for sig, wait in ((signal.SIGINT, 10), (signal.SIGKILL, 0)):
            try:
                os.killpg(process.pid, sig)
                process.wait(wait)
                return
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass
    timer = threading.Timer(bound, stop)
    timer.start()
    times, tail = [], []
    for line in process.stdout:
        if re.search(pattern, line):
            times.append(time.monotonic())
        else:
            tail = (tail + [line])[-20:]
    status = process.wait()
    timer.cancel()
    check(not overdue, "%s did not end within %d s (waited for %s; %d pictures): %s"
          % (name, bound, until, len(times), "".join(tail)[-2000:]))
    check(overdue or status == 0, "%s ended with %d: %s" % (name, status, "".join(tail)[-2000:]))
    if not check(times, "%s: no pictures: %s" % (name, "".join(tail)[-2000:])):
        return
    span = times[-1] - times[0]
    check(span >= seconds, "%s: pictures for %.1f s only" % (name, span))
    seen = set(int(t - times[0]) for t in times)
    missing = [k for k in range(int(span)) if k not in seen]
    check(not missing, "%s: no pictures in seconds %r" % (name, missing))
    figures.append("%s: %d pictures over %.1f s, none missing in %d seconds, first %.1f s after its start"
                   % (name, len(times), span, int(span) - len(missing), times[0] - started))

def alive(port, stream, client, seconds, limit_ms, players):
    url = "rtsp://127.0.0.1:%d/%s" % (port, stream)
    figures = []
    def guarded(target, *args):
        try:
            target(*args)
        except Exception as error:
            faults.append("%s stopped: %r" % (target.__name__, error))
    threads = [threading.Thread(target=guarded, args=(keep_alive, port, url, client, seconds, figures)),
               threading.Thread(target=guarded, args=(silent, port, url, client + 4, limit_ms, figures))]
    for line in open(players):
        name, pattern, until, bound, command = line.rstrip("\n").split("\t")
        threads.append(threading.Thread(target=guarded, args=(watch, name, pattern, until, int(bound), command,
                                                              seconds, figures)))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    with open("alive.txt", "w") as out:
        out.write("\n".join(figures) + "\n")

try:
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "play":
        play(port, sys.argv[3])
    elif mode == "udp":
        udp(port, sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7]))
    elif mode == "digest":
        digest(port, sys.argv[3])
    elif mode == "refusals":
        refusals(port, sys.argv[3])
    elif mode == "pipelined":
        pipelined(port, sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    elif mode == "slow":
        slow(port, int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    elif mode == "alive":
        alive(port, sys.argv[3], int(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6]), sys.argv[7])
except Exception as error:
    faults.append("dialogue stopped: %r" % error)
for fault in dict.fromkeys(faults):
    print(fault)
if not faults:
    print("dialogue ok")
)PY";

class RtspDaemonTest : public CDaemonFixture {
protected:
    static constexpr int kUdpRange = 10;

    RtspDaemonTest() : CDaemonFixture("tavo_rtsp") {}

    // count free UDP ports for a player, apart from the daemon's input
    // range: that range is free while no session holds a pair of it, and
    // the daemon binds its pairs while the player's sockets are open.
    int FreeClientRange(int count)
    {
        for (int attempt = 0; attempt < 100; attempt++) {
            const int first = TestFreeUdpRange(count);
            if (first <= 0 || first + count <= m_udpFirst || first >= m_udpFirst + kUdpRange)
                return first;
        }
        return -1;
    }

    // RTSP on a streaming port of its own, and a UDP input range.
    void SetUp() override
    {
        CDaemonFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_rtspPort = TestFreePort(SOCK_STREAM);
        m_udpFirst = TestFreeUdpRange(kUdpRange);
        ASSERT_NE(m_streamPort, m_rtspPort);
        ASSERT_NE(m_rtspPort, m_httpPort);
        ASSERT_GT(m_udpFirst, 0);
        m_extraPorts.push_back(m_rtspPort);
    }

    void WriteConfig(const std::string& extra = "", int inactiveTimeoutMs = 600000)
    {
        CDaemonFixture::WriteConfig("udpInputRange: " + std::to_string(m_udpFirst) + " " +
                                    std::to_string(m_udpFirst + kUdpRange - 1) +
                                    "\ninactiveTimeoutMs: " + std::to_string(inactiveTimeoutMs) + "\n" + extra);
    }

    // Descriptors the daemon holds.
    size_t DaemonDescriptors()
    {
        const pid_t daemon = OurDaemon();
        return daemon > 0 ? std::stoul("0" + Shell("ls /proc/" + std::to_string(daemon) + "/fd | wc -l")) : 0;
    }

    // A real client's command line, ended by timeout when it does not end
    // on its own within two minutes (generous for a loaded machine), and
    // waited for a minute longer than that: its status and output.
    SRun Client(const std::string& line) { return RunShell("timeout 120 " + line + " 2>&1", 180000); }

    // gst-launch-1.0 with a pipeline that ends on its own.
    SRun Gst(const std::string& pipeline) { return Client("gst-launch-1.0 -q " + pipeline); }

    // The publisher of live/cam: H.264 and AAC over RTMP until the test
    // ends; returns once RTMP players find it.
    void PublishCam()
    {
        const std::string url = "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/cam";
        SpawnPublisher(url, 0, "640x360");
        const std::string probe = ProbeWhenPublished(url);
        ASSERT_NE(std::string::npos, probe.find("h264")) << probe << ReadText(m_dir + "/publisher.out");
    }

    std::string RtspUrl(const std::string& credentials = "")
    {
        return "rtsp://" + credentials + "127.0.0.1:" + std::to_string(m_rtspPort) + "/live/cam";
    }

    // The codecs ffprobe finds over RTSP, with its errors.
    std::string Probe(const std::string& transport, const std::string& url)
    {
        return Client("ffprobe -v error -rtsp_transport " + transport +
                      " -show_entries stream=codec_name -of csv=p=0 '" + url + "'").out;
    }

    // ffmpeg decodes 5 s of the stream: nothing printed at level error.
    void ExpectDecodes(const std::string& transport)
    {
        SRun played = Client("ffmpeg -hide_banner -nostdin -v error -rtsp_transport " + transport + " -i '" +
                             RtspUrl() + "' -t 5 -f null -");
        EXPECT_EQ(0, played.status) << transport << ": " << played.out;
        EXPECT_EQ("", played.out) << transport;
    }

    std::string Dialogue(const std::string& arguments)
    {
        std::ofstream(m_dir + "/dialogue.py") << kDialogue;
        return Client("python3 dialogue.py " + arguments).out;
    }

    // A dialogue that runs real players itself, bounded by boundSeconds.
    SRun Dialogue(const std::string& arguments, int boundSeconds)
    {
        std::ofstream(m_dir + "/dialogue.py") << kDialogue;
        return RunShell("timeout " + std::to_string(boundSeconds) + " python3 dialogue.py " + arguments + " 2>&1",
                        (boundSeconds + 60) * 1000);
    }

    int m_rtspPort = 0;
    int m_udpFirst = 0;
};

// Players over interleaved TCP: ffprobe and ffmpeg, the dialogue of a
// player, a stream that does not exist; a standard RECORD publisher is
// refused and the daemon goes on serving.
TEST_F(RtspDaemonTest, PlayersOverTcp)
{
    WriteConfig();
    StartDaemon();
    PublishCam();

    EXPECT_EQ("h264\naac\n", Probe("tcp", RtspUrl()));
    ExpectDecodes("tcp");
    EXPECT_EQ("dialogue ok\n", Dialogue("play " + std::to_string(m_rtspPort) + " live/cam"));
    EXPECT_EQ("dialogue ok\n", Dialogue("refusals " + std::to_string(m_rtspPort) + " live/cam"));

    SRun record = Client("ffmpeg -hide_banner -nostdin -v error -re -f lavfi "
                         "-i testsrc2=size=320x240:rate=25 -t 3 -c:v libx264 -preset ultrafast -f rtsp "
                         "-rtsp_transport tcp rtsp://127.0.0.1:" +
                         std::to_string(m_rtspPort) + "/live/pub");
    EXPECT_NE(0, record.status) << record.out;
    EXPECT_EQ("h264\naac\n", Probe("tcp", RtspUrl()));

    StopDaemon();
    ExpectCleanReport();
}

// Digest authentication for every stream: only alice's right password plays.
TEST_F(RtspDaemonTest, DigestAdmitsOnlyTheRightCredentials)
{
    // HA1 of alice:tavo-streamer:secret.
    const std::string ha1 = Shell("printf %s alice:tavo-streamer:secret | md5sum | cut -c1-32");
    ASSERT_EQ(33u, ha1.size()) << ha1;
    std::ofstream(m_dir + "/passwords.txt")
        << "# This file is created by Tavo-streamer\r\nalice@tavo-streamer: " << ha1.substr(0, 32) << "\r\n";
    WriteConfig("rtspPasswordFile: " + m_dir + "/passwords.txt\nrtspAuthEnabled: 1\n");
    StartDaemon();
    PublishCam();

    EXPECT_EQ("h264\naac\n", Probe("tcp", RtspUrl("alice:secret@")));
    for (const char* credentials : {"", "alice:wrong@", "bob:secret@"}) {
        const std::string refused = Probe("tcp", RtspUrl(credentials));
        EXPECT_EQ(std::string::npos, refused.find("h264")) << credentials << ": " << refused;
        EXPECT_NE(std::string::npos, refused.find("401")) << credentials << ": " << refused;
    }
    EXPECT_EQ("dialogue ok\n", Dialogue("digest " + std::to_string(m_rtspPort) + " live/cam"));
    EXPECT_EQ("h264\naac\n", Probe("tcp", RtspUrl("alice:secret@")));

    StopDaemon();
    ExpectCleanReport();
}

// Players over UDP: SETUP announces a server_port pair of udpInputRange,
// and the daemon's RTP sink sends RTP and RTCP to the player's ports from
// ports of the system's choosing. A player at the top of the port
// range gets its video, and its audio pair, which would lie past 65535, is
// refused with the sink's line (the row is left out when another program
// holds those ports).
TEST_F(RtspDaemonTest, PlayersOverUdp)
{
    WriteConfig();
    StartDaemon();
    PublishCam();

    EXPECT_EQ("h264\naac\n", Probe("udp", RtspUrl()));
    ExpectDecodes("udp");
    const int client = FreeClientRange(48);
    ASSERT_GT(client, 0);
    const int top = TestUdpPortFree(65534) && TestUdpPortFree(65535) ? 65534 : 0;
    if (top == 0)
        std::cout << "ports 65534-65535 are taken: the row at the top of the port range is left out" << std::endl;
    EXPECT_EQ("dialogue ok\n", Dialogue("udp " + std::to_string(m_rtspPort) + " live/cam " +
                                        std::to_string(m_udpFirst) + " " +
                                        std::to_string(m_udpFirst + kUdpRange - 1) + " " + std::to_string(client) +
                                        " " + std::to_string(top)));
    StopDaemon();
    const std::string errors = ReadText(m_dir + "/logs/error.log");
    const std::string refused = "UDP sink audio connection error: Audio FAIL, RTCP FAIL";
    EXPECT_EQ(top != 0 ? 1u : 0u, CountOf(errors, refused)) << errors;
    EXPECT_EQ(top != 0 ? 1u : 0u, CountOf(errors, "UDP ERROR, port 65536 of 127.0.0.1 is out of range")) << errors;
    EXPECT_EQ(0u, CountOf(errors, "UDP sink video RTCP connection error")) << errors;
    ExpectCleanReport();
}

// Players over UDP keep the stream while they keep their session alive on
// the RTSP connection, which ends after inactiveTimeoutMs without a request.
// With a limit of 8 s, at once: GStreamer (openh264dec) and ffmpeg, which
// take the time-out of the SETUP answers, play six limits or more with
// pictures in every second; a player that sends OPTIONS 2 s before that
// time-out runs out gets RTP throughout; a silent one loses RTP and its connection within twice
// the limit, and its connection is the one closed for inactivity.
TEST_F(RtspDaemonTest, UdpPlayersKeepTheirSessionAlive)
{
    const int limitMs = 8000;
    const int seconds = 6 * limitMs / 1000;  // of play, at least
    const int played = seconds + 4;          // what the real players ask for
    const int bound = 150;                   // for each real player
    WriteConfig("", limitMs);
    StartDaemon();
    PublishCam();
    const int client = FreeClientRange(8);
    ASSERT_GT(client, 0);
    const std::string frames = std::to_string(played * 25);
    struct Player
    {
        const char* name;
        const char* pattern;  // one line of its output per picture
        std::string until;    // what ends it
        std::string command;
    };
    // GStreamer ends once both branches have: the audio one after its first
    // 100 RTP packets, the video one after the pictures of 52 s.
    const Player players[] = {
        {"GStreamer rtspsrc over UDP", "chain.*\\(v:sink\\)", frames + " pictures",
         "stdbuf -oL gst-launch-1.0 -e -v rtspsrc location=" + RtspUrl() +
             " protocols=udp latency=200 name=s s. ! application/x-rtp,media=video ! queue ! rtph264depay ! "
             "h264parse ! openh264dec ! identity name=v silent=false eos-after=" +
             frames + " ! fakesink s. ! application/x-rtp,media=audio ! identity eos-after=100 ! fakesink"},
        {"ffmpeg over UDP", "^0,", std::to_string(played) + " s of pictures",
         "ffmpeg -hide_banner -nostdin -v error -rtsp_transport udp -i " + RtspUrl() + " -map 0:v:0 -t " +
             std::to_string(played) + " -f framemd5 -flush_packets 1 pipe:1"},
    };
    {
        std::ofstream list(m_dir + "/players.txt");
        for (const Player& player : players)
            list << player.name << '\t' << player.pattern << '\t' << player.until << '\t' << bound << '\t'
                 << player.command << '\n';
    }
    const SRun dialogue = Dialogue("alive " + std::to_string(m_rtspPort) + " live/cam " + std::to_string(client) +
                                       " " + std::to_string(seconds) + " " + std::to_string(limitMs) +
                                       " players.txt",
                                   bound + 60);
    EXPECT_EQ("dialogue ok\n", dialogue.out)
        << (dialogue.status == 124 ? "the players did not end within " + std::to_string(bound + 60) + " s" : "");
    std::cout << ReadText(m_dir + "/alive.txt");
    StopDaemon();
    // The one inactivity close is the silent player's: the access log has
    // it when that player saw its connection close, while all others played.
    const std::string access = ReadText(m_dir + "/logs/access.log");
    EXPECT_EQ(1u, CountOf(access, "disconnected due to inactivity timeout")) << access;
    EXPECT_EQ(1u, CountOf(access, "reason:7 ")) << access;
    const size_t line = access.find(" disconnected due to inactivity timeout");
    const std::string closed = ReadText(m_dir + "/silent-closed.txt");
    if (line != std::string::npos && !closed.empty()) {
        std::tm when{};
        int ms = 0;
        const size_t start = access.rfind('\n', line) + 1;
        ASSERT_EQ(7, sscanf(access.c_str() + start, "%d-%d-%d %d:%d:%d:%d", &when.tm_year, &when.tm_mon,
                            &when.tm_mday, &when.tm_hour, &when.tm_min, &when.tm_sec, &ms))
            << access.substr(start, line - start);
        when.tm_year -= 1900;
        when.tm_mon -= 1;
        when.tm_isdst = -1;
        EXPECT_NEAR(std::stod(closed), static_cast<double>(mktime(&when)) + ms / 1000.0, 1.0)
            << access.substr(start, line - start);
    }
    ExpectCleanReport();
}

// Sessions that play over UDP and tear down twice in one write, 50 times:
// every RTP sink they started ends with its session, also one still opening
// when its TEARDOWN or the close is handled.
TEST_F(RtspDaemonTest, PipelinedUdpSessionsLeaveNoSender)
{
    WriteConfig();
    StartDaemon();
    PublishCam();
    const size_t descriptors = DaemonDescriptors();
    ASSERT_GT(descriptors, 0u);
    const int client = FreeClientRange(2);
    ASSERT_GT(client, 0);
    EXPECT_EQ("dialogue ok\n", Dialogue("pipelined " + std::to_string(m_rtspPort) + " live/cam " +
                                        std::to_string(client) + " 50"));
    // A listing is read whole when it shows the publisher.
    std::string all;
    size_t now = 0;
    EXPECT_TRUE(WaitUntil(60000, [&] {
        all = Run({"list-all"}).out;
        now = DaemonDescriptors();
        return all.find("|   source|") != std::string::npos && all.find("|     sink|") == std::string::npos &&
               now > 0 && now <= descriptors;
    })) << "the sinks' end: " << all << "descriptors " << now << ", before " << descriptors
        << Shell("ls -l /proc/" + std::to_string(OurDaemon()) + "/fd");
    StopDaemon();
    ExpectCleanReport();
}

// Peers that trickle a byte a second into an RTSP request head or the RTMP
// handshake are closed within inactiveTimeoutMs of their first byte.
TEST_F(RtspDaemonTest, TricklingPeersAreClosedInTime)
{
    const int timeoutMs = 2000;
    WriteConfig("", timeoutMs);
    StartDaemon();
    EXPECT_EQ("dialogue ok\n", Dialogue("slow " + std::to_string(m_rtspPort) + " " + std::to_string(m_streamPort) +
                                        " 20 " + std::to_string(timeoutMs)));
    EXPECT_TRUE(WaitUntil(60000, [&] {
        const std::string log = ReadText(m_dir + "/logs/access.log");
        return CountOf(log, "disconnected due to inactivity timeout") >= 40 && CountOf(log, "reason:7 ") >= 40;
    })) << "40 inactivity lines with reason 7: " << ReadText(m_dir + "/logs/access.log");
    StopDaemon();
    ExpectCleanReport();
}

// GStreamer, a second player of its own: RTMP, RTSP over TCP and UDP played
// and decoded, RTSP recorded into an MP4 file that reads without an error.
TEST_F(RtspDaemonTest, GStreamerPlaysAndRecords)
{
    WriteConfig();
    StartDaemon();
    PublishCam();
    const std::string rtmp = "rtmp://127.0.0.1:" + std::to_string(m_streamPort) + "/live/cam";
    SRun run = Gst("rtmpsrc location=" + rtmp + " ! flvdemux name=d d.video ! h264parse ! avdec_h264 ! "
                   "identity eos-after=50 ! fakesink");
    EXPECT_EQ(0, run.status) << "RTMP: " << run.out;
    for (const char* protocol : {"tcp", "udp"}) {
        run = Gst("rtspsrc location=" + RtspUrl() + " protocols=" + protocol +
                  " ! rtph264depay ! h264parse ! avdec_h264 ! identity eos-after=50 ! fakesink");
        EXPECT_EQ(0, run.status) << protocol << ": " << run.out;
    }
    run = Gst("-e rtspsrc location=" + RtspUrl() + " protocols=tcp ! rtph264depay ! h264parse ! "
              "identity eos-after=100 ! mp4mux ! filesink location=" + m_dir + "/recorded.mp4");
    EXPECT_EQ(0, run.status) << "record: " << run.out;
    SRun probe = RunShell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + m_dir +
                          "/recorded.mp4 2>&1");
    EXPECT_EQ("h264\n", probe.out);
    StopDaemon();
    ExpectCleanReport();
}

// GStreamer's default RTSP client on the live stream with audio over UDP,
// where it takes its port pairs apart: rtspsrc decodes 10 s of both tracks
// (openh264dec for the video) and ends on its own, and playbin plays both to
// the sinks.
TEST_F(RtspDaemonTest, GStreamerPlaysLiveWithAudioOverUdp)
{
    WriteConfig();
    StartDaemon();
    PublishCam();
    // 25 pictures and about 43 AAC frames (44.1 kHz) a second: each branch
    // ends after 10 s of its track, and the pipeline once both have.
    const SRun run = RunShell(
        "gst-launch-1.0 -v rtspsrc location=" + RtspUrl() +
            " protocols=udp latency=200 name=s s. ! application/x-rtp,media=video ! queue ! rtph264depay ! "
            "h264parse ! openh264dec ! identity name=v silent=false eos-after=250 ! fakesink sync=true s. ! "
            "application/x-rtp,media=audio ! queue ! rtpmp4gdepay ! aacparse ! avdec_aac ! identity name=a "
            "silent=false eos-after=430 ! fakesink sync=true 2>&1",
        120000);
    const size_t pictures = CountOf(run.out, "(v:sink)");
    const size_t sounds = CountOf(run.out, "(a:sink)");
    std::cout << "rtspsrc over UDP: " << pictures << " pictures, " << sounds << " audio buffers" << std::endl;
    EXPECT_EQ(0, run.status) << run.out.substr(0, 4000);
    EXPECT_NE(std::string::npos, run.out.find("Got EOS from element")) << run.out.substr(0, 4000);
    // The counts come from property notices, which gst-launch may merge:
    // the end above is the proof that each branch had its buffers, and the
    // counts only show that both tracks ran.
    EXPECT_GE(pictures, 125u) << run.out.substr(0, 4000);
    EXPECT_GE(sounds, 215u) << run.out.substr(0, 4000);

    // playbin ends once 50 buffers of each track have reached its sinks,
    // which only a playing pipeline lets through.
    const SRun playbin = Client("gst-launch-1.0 playbin uri=" + RtspUrl() +
                                " video-sink='identity eos-after=50 ! fakesink' "
                                "audio-sink='identity eos-after=50 ! fakesink'");
    EXPECT_EQ(0, playbin.status) << playbin.out;
    EXPECT_NE(std::string::npos, playbin.out.find("Got EOS from element")) << playbin.out;
    StopDaemon();
    ExpectCleanReport();
}

// The stand-in host pushes live/cam into the daemon itself over rtspt://:
// live/cam2 plays over RTSP and RTMP.
TEST_F(RtspDaemonTest, StreamPushedInOverRtsptPlays)
{
    setenv("TAVO_HOST_PUSH",
           ("live/cam=rtspt://127.0.0.1:" + std::to_string(m_rtspPort) + "/live/cam2").c_str(), 1);
    setenv("TAVO_HOST_LOG", (m_dir + "/logs/host.log").c_str(), 1);
    WriteConfig();
    StartDaemon();
    unsetenv("TAVO_HOST_PUSH");
    unsetenv("TAVO_HOST_LOG");
    PublishCam();

    const std::string pushed = "rtsp://127.0.0.1:" + std::to_string(m_rtspPort) + "/live/cam2";
    // The pushed stream exists once the push has connected and set up.
    std::string probe;
    EXPECT_TRUE(WaitUntil(120000, [&] {
        probe = Probe("tcp", pushed);
        return probe == "h264\naac\n";
    })) << "H.264 and AAC at " << pushed << ": " << probe << ReadText(m_dir + "/logs/host.log");
    SRun played = Client("ffmpeg -hide_banner -nostdin -v error -i rtmp://127.0.0.1:" +
                         std::to_string(m_streamPort) + "/live/cam2 -t 5 -f null -");
    EXPECT_EQ(0, played.status) << played.out;
    EXPECT_EQ("", played.out);
    StopDaemon();
    ExpectCleanReport();
}

}  // namespace
