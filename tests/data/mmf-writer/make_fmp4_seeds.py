#!/usr/bin/env python3
"""Seeds of fuzz/fmp4_write from bframes.flv: its video packets in segments
of one GOP with two fragments each; the same interleaved with AAC frames of
the same times, segments ended after the last packet with limits; and an
empty segment between two packets."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, '..', '..', '..', 'fuzz', 'corpus', 'fmp4_write')
os.makedirs(out, exist_ok=True)


def flv_video(path):
    data = open(path, 'rb').read()
    at = struct.unpack('>I', data[5:9])[0] + 4
    packets = []
    while at + 11 <= len(data):
        kind = data[at]
        length = int.from_bytes(data[at + 1:at + 4], 'big')
        time = int.from_bytes(data[at + 4:at + 7], 'big') | data[at + 7] << 24
        body = data[at + 11:at + 11 + length]
        if kind == 9 and len(body) >= 5 and body[1] == 1:
            cts = int.from_bytes(body[2:5], 'big')
            packets.append((time, cts, body[0] >> 4 == 1, len(body) - 5))
        at += 11 + length + 4
    return packets


def packet(stream, key, step, cts, size):
    return bytes([(stream << 2) | (8 if key else 0), min(step, 255), min(cts, 255)]) + struct.pack('<H', size)


def write(name, data):
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)


video = flv_video(os.path.join(here, 'bframes.flv'))
seed = bytearray([0])
last = 0
for i, (t, cts, key, size) in enumerate(video):
    if i and key:
        seed.append(2 | 4)
    elif i % 10 == 5:
        seed.append(1)
    seed += packet(0, key, t - last, cts, size)
    last = t
write('gops_one_stream', bytes(seed))

seed = bytearray([1])
last = [0, 0]
for i, (t, cts, key, size) in enumerate(video):
    if i and key:
        seed.append(3 | 4)
    seed += packet(0, key, t - last[0], cts, size)
    last[0] = t
    seed += packet(1, True, t - last[1], 0, 120)
    last[1] = t
write('video_and_aac', bytes(seed))

write('empty_segment', bytes([0]) + packet(0, True, 0, 0, 50) + bytes([2, 2]) + packet(0, True, 80, 0, 50))
