#!/usr/bin/env python3
"""flv_second_pps.py [--pps N] [--no-in-band] IN.flv OUT.flv

Rewrites an FLV clip of H.264 video as from an encoder that keeps several
PPS: its AVC sequence header gets N PPS in all (2 unless --pps says), copies
of the first (id 0, the one every slice uses) with ids 1 to N - 1, and every
key frame carries the SPS and all the PPS in band in front of its own NAL
units (parameter sets of its own left out); with --no-in-band key frames
carry no parameter sets at all, the sequence header alone has them. Other
tags are copied as they are. Exits 1, with a line, when the clip has no AVC
sequence header with one SPS and one PPS of id 0.
"""
import sys


def fail(text):
    print(text, file=sys.stderr)
    sys.exit(1)


def unescape(data):
    out, zeros = bytearray(), 0
    for b in data:
        if zeros >= 2 and b == 3:
            zeros = 0
            continue
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def escape(data):
    out, zeros = bytearray(), 0
    for b in data:
        if zeros >= 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def with_id(pps, pps_id):
    """The PPS with pic_parameter_set_id pps_id in place of 0 (its first
    ue(v))."""
    bits = "".join(f"{b:08b}" for b in unescape(pps[1:])).rstrip("0")
    if not bits.startswith("1"):
        fail("the PPS has an id other than 0")
    code = f"{pps_id + 1:b}"
    bits = "0" * (len(code) - 1) + code + bits[1:]  # the stop bit stays at the end
    bits += "0" * (-len(bits) % 8)
    return pps[:1] + escape(bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8)))


def units(data, size_bytes):
    at = 0
    while at + size_bytes <= len(data):
        length = int.from_bytes(data[at:at + size_bytes], "big")
        at += size_bytes
        yield data[at:at + length]
        at += length


def main():
    args = sys.argv[1:]
    count, in_band = 2, True
    while args and args[0].startswith("--"):
        if args[0] == "--pps" and len(args) > 1 and args[1].isdigit() and 1 <= int(args[1]) <= 255:
            count, args = int(args[1]), args[2:]
        elif args[0] == "--no-in-band":
            in_band, args = False, args[1:]
        else:
            fail(__doc__)
    if len(args) != 2:
        fail(__doc__)
    data = open(args[0], "rb").read()
    out = bytearray(data[:13])  # header and the first previous-tag size
    at = 13
    sets = None
    size_bytes = 4
    while at + 11 <= len(data):
        kind = data[at]
        size = int.from_bytes(data[at + 1:at + 4], "big")
        head, body = data[at:at + 11], data[at + 11:at + 11 + size]
        at += 11 + size + 4
        if kind == 9 and len(body) > 5 and body[0] & 0x0F == 7:
            if body[1] == 0:
                record = body[5:]
                size_bytes = (record[4] & 3) + 1
                if record[5] & 0x1F != 1:
                    fail("the sequence header has other than one SPS")
                sps_size = int.from_bytes(record[6:8], "big")
                sps = record[8:8 + sps_size]
                rest = record[8 + sps_size:]
                if rest[0] != 1:
                    fail("the sequence header has other than one PPS")
                pps = rest[3:3 + int.from_bytes(rest[1:3], "big")]
                all_pps = [pps] + [with_id(pps, i) for i in range(1, count)]
                sets = [sps] + all_pps
                record = (record[:6] + sps_size.to_bytes(2, "big") + sps + bytes([count]) +
                          b"".join(len(p).to_bytes(2, "big") + p for p in all_pps))
                body = body[:5] + record
            elif body[1] == 1 and body[0] >> 4 == 1 and sets is not None:
                own = [u for u in units(body[5:], size_bytes) if u and u[0] & 0x1F not in (7, 8)]
                front = sets if in_band else []
                body = body[:5] + b"".join(len(u).to_bytes(size_bytes, "big") + u for u in front + own)
        out += bytes([kind]) + len(body).to_bytes(3, "big") + head[4:11] + body
        out += (11 + len(body)).to_bytes(4, "big")
    if sets is None:
        fail("no AVC sequence header")
    open(args[1], "wb").write(out)


main()
