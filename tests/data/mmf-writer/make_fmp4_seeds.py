#!/usr/bin/env python3
"""Seeds of fuzz/fmp4_write from bframes.flv: its video packets in segments
of one GOP with two fragments each; the same interleaved with AAC frames of
the same times, segments ended after the last packet with limits; and an
empty segment between two packets."""
import os
import struct

from seedlib import corpus_writer, flv_video, here

write = corpus_writer('fmp4_write')


def packet(stream, key, step, cts, size):
    return bytes([(stream << 2) | (8 if key else 0), min(step, 255), min(cts, 255)]) + struct.pack('<H', size)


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
