#!/usr/bin/env python3
"""Seeds of fuzz/mp4_write from the clips of this folder: the packet
sequence of bframes.flv (DTS steps, composition offsets, key flags, sizes)
on one and on two tracks, and the access units of baseline.h264 as Annex B
packets."""
import os
import struct

from seedlib import corpus_writer, flv_video, here

write = corpus_writer('mp4_write')


def record(stream, key, step, cts, size, payload=b'\x55'):
    return bytes([stream | (2 if key else 0), min(step, 255), min(cts, 255)]) + struct.pack('<H', size) + payload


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
