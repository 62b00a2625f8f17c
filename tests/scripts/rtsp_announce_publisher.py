#!/usr/bin/env python3
"""rtsp_announce_publisher.py [--rate FPS] [--gate FILE] URL FILE.h264

Publishes the pictures of an H.264 Annex B file to URL
(rtsp://HOST:PORT/APP/STREAM) with the daemon's own exchange: ANNOUNCE with
a description of one H.264 track (its first SPS and PPS as
sprop-parameter-sets), then the daemon's 200 and its PLAY request are read
and the PLAY is answered 200; from then on the pictures go out as RTP
(payload type 96, FU-A for units above 1400 bytes, the marker bit on a
picture's last packet) interleaved on channel 0 of the same connection.
Pictures are told apart by access unit delimiters or, without them, by a
slice whose first macroblock is 0. They are paced at FPS a second (5 when not
given), each picture's packets in one write, stamped i * 90000 / FPS.

--gate FILE: once the PLAY is answered (the stream is published), the
publisher holds until FILE exists, then sends its first picture at once.

After the last packet of the last picture the socket is closed at once:
no BYE, no TEARDOWN. What the daemon sends meanwhile (its RTCP) is read and
dropped. Prints "published" when the PLAY is answered, "opened" when the
gate opened and "sent N" after the last picture, each on its own line.
"""
import argparse
import base64
import os
import socket
import struct
import sys
import threading
import time

MTU_PAYLOAD = 1400


def nal_units(data):
    """The NAL units of an Annex B stream, without their start codes."""
    units = []
    i = 0
    n = len(data)
    start = -1
    while i + 3 <= n:
        if data[i] == 0 and data[i + 1] == 0 and data[i + 2] == 1:
            if start >= 0:
                end = i
                while end > start and data[end - 1] == 0:
                    end -= 1
                units.append(data[start:end])
            i += 3
            start = i
            continue
        i += 1
    if start >= 0 and start < n:
        units.append(data[start:])
    return [u for u in units if len(u) > 0]


def access_units(units):
    """The units grouped by picture."""
    pictures = []
    current = []
    has_slice = False
    for unit in units:
        kind = unit[0] & 0x1F
        first_slice = kind in (1, 5) and len(unit) > 1 and (unit[1] & 0x80) != 0
        if kind == 9 or (has_slice and (first_slice or kind in (6, 7, 8))):
            if current:
                pictures.append(current)
            current = []
            has_slice = False
        if kind == 9:
            continue
        current.append(unit)
        if kind in (1, 5):
            has_slice = True
    if current:
        pictures.append(current)
    return [p for p in pictures if any((u[0] & 0x1F) in (1, 5) for u in p)]


def rtp_packets(units, seq, stamp, ssrc):
    """The interleaved RTP packets of one picture; the next sequence number."""
    out = []
    payloads = []
    for unit in units:
        if len(unit) <= MTU_PAYLOAD:
            payloads.append(unit)
            continue
        indicator = (unit[0] & 0xE0) | 28
        kind = unit[0] & 0x1F
        body = unit[1:]
        pos = 0
        while pos < len(body):
            piece = body[pos:pos + MTU_PAYLOAD - 2]
            header = kind
            if pos == 0:
                header |= 0x80
            if pos + len(piece) >= len(body):
                header |= 0x40
            payloads.append(bytes([indicator, header]) + piece)
            pos += len(piece)
    for index, payload in enumerate(payloads):
        marker = 0x80 if index == len(payloads) - 1 else 0
        packet = struct.pack("!BBHII", 0x80, marker | 96, seq & 0xFFFF, stamp & 0xFFFFFFFF, ssrc) + payload
        out.append(b"$" + bytes([0]) + struct.pack("!H", len(packet)) + packet)
        seq += 1
    return b"".join(out), seq


def read_message(sock, pending):
    """One RTSP message (head and body) from the socket; the bytes after it."""
    while b"\r\n\r\n" not in pending:
        more = sock.recv(65536)
        if not more:
            raise RuntimeError("the daemon closed during the exchange: %r" % pending)
        pending += more
    head, rest = pending.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    while len(rest) < length:
        more = sock.recv(65536)
        if not more:
            raise RuntimeError("the daemon closed during the exchange")
        rest += more
    return head.decode("latin-1"), rest[length:]


def header_value(head, name):
    for line in head.split("\r\n"):
        if line.lower().startswith(name.lower() + ":"):
            return line.split(":", 1)[1].strip()
    return ""


def drain(sock):
    try:
        while sock.recv(65536):
            pass
    except OSError:
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rate", type=float, default=5.0)
    parser.add_argument("--gate")
    parser.add_argument("url")
    parser.add_argument("file")
    args = parser.parse_args()

    with open(args.file, "rb") as f:
        pictures = access_units(nal_units(f.read()))
    if not pictures:
        sys.exit("no pictures in %s" % args.file)
    sps = next(u for p in pictures for u in p if (u[0] & 0x1F) == 7)
    pps = next(u for p in pictures for u in p if (u[0] & 0x1F) == 8)
    sets = base64.b64encode(sps).decode() + "," + base64.b64encode(pps).decode()
    sdp = ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=publisher\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
           "c=IN IP4 0.0.0.0\r\na=rtpmap:96 H264/90000\r\n"
           "a=fmtp:96 packetization-mode=1;profile-level-id=%s;sprop-parameter-sets=%s\r\n"
           "a=control:track1\r\n" % (sps[1:4].hex().upper(), sets))

    rest = args.url.split("://", 1)[1]
    hostport = rest.split("/", 1)[0]
    host, port = hostport.rsplit(":", 1)
    sock = socket.create_connection((host, int(port)))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.sendall(("ANNOUNCE %s RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\n"
                  "Content-Length: %d\r\n\r\n%s" % (args.url, len(sdp), sdp)).encode())
    pending = b""
    answer, pending = read_message(sock, pending)
    if " 200 " not in answer.split("\r\n", 1)[0] + " ":
        sys.exit("ANNOUNCE answered: %r" % answer)
    play, pending = read_message(sock, pending)
    if not play.startswith("PLAY "):
        sys.exit("no PLAY from the daemon: %r" % play)
    reply = "RTSP/1.0 200 OK\r\nCSeq: %s\r\n" % header_value(play, "CSeq")
    session = header_value(play, "Session")
    if session:
        reply += "Session: %s\r\n" % session
    sock.sendall((reply + "\r\n").encode())
    print("published", flush=True)
    threading.Thread(target=drain, args=(sock,), daemon=True).start()

    if args.gate:
        while not os.path.exists(args.gate):
            time.sleep(0.05)
        print("opened", flush=True)

    seq = 1
    ssrc = 0x1234ABCD
    begin = time.monotonic()
    for index, picture in enumerate(pictures):
        due = begin + index / args.rate
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        stamp = int(round(index * 90000 / args.rate))
        data, seq = rtp_packets(picture, seq, stamp, ssrc)
        sock.sendall(data)
    sock.close()
    print("sent %d" % len(pictures), flush=True)


if __name__ == "__main__":
    main()
