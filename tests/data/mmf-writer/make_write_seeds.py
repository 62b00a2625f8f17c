#!/usr/bin/env python3
"""Seeds of fuzz/mp4_write from the clips of this folder: the packet
sequence of bframes.flv (DTS steps, composition offsets, key flags, sizes)
on one and on two tracks, and the access units of baseline.h264 as Annex B
packets."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, '..', '..', '..', 'fuzz', 'corpus', 'mp4_write')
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


def record(stream, key, step, cts, size, payload=b'\x55'):
    return bytes([stream | (2 if key else 0), min(step, 255), min(cts, 255)]) + struct.pack('<H', size) + payload


def write(name, data):
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)


packets = flv_video(os.path.join(here, 'bframes.flv'))
for tracks in (1, 2):
    seed = bytearray([1 if tracks == 2 else 0])
    last = 0
    for time, cts, key, size in packets:
        for stream in range(tracks):
            seed += record(stream, key, time - last, cts, size)
        last = time
    write('bframes_%d_track%s' % (tracks, 's' if tracks == 2 else ''), bytes(seed))

stream = open(os.path.join(here, 'baseline.h264'), 'rb').read()
units, start, i = [], None, 0
while i + 3 <= len(stream):
    if stream[i:i + 3] == b'\x00\x00\x01':
        if start is not None:
            units.append(stream[start:i].rstrip(b'\x00'))
        start, i = i + 3, i + 3
    else:
        i += 1
units.append(stream[start:])
seed, au = bytearray([2]), b''
for unit in units:
    au += b'\x00\x00\x00\x01' + unit
    if unit[0] & 0x1F in (1, 5):
        seed += record(0, unit[0] & 0x1F == 5, 40, 0, len(au), au)
        au = b''
write('annexb_baseline', bytes(seed))
