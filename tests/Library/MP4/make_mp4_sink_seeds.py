#!/usr/bin/env python3
"""Seeds of fuzz/mp4_sink: a GOP of H.264 and AAC at 25 and 43 frames a
second with a split in the middle, the same with B-frame composition
offsets and a moov reserve, AAC alone, and the first two on a disk that
fills up. Run from the top of the tree."""
import os
import struct

out = os.path.join('fuzz', 'corpus', 'mp4_sink')
os.makedirs(out, exist_ok=True)


def chunk(stream, key, step, cts, size, reopen=False):
    flags = stream | (8 if key else 0) | (0x10 if reopen else 0)
    return struct.pack('<BbbH', flags, step, cts, size)


def av(bframes):
    body = b''
    for i in range(50):
        body += chunk(0, i % 25 == 0, 40 if i else 0, 80 if bframes and i % 3 else 0, 900 if i % 25 == 0 else 200,
                      reopen=(i == 25))
        body += chunk(1, True, 0, 0, 120)
    return body


seeds = {
    'h264_aac_split': bytes([0x03]) + av(False),
    'h264_aac_bframes_reserve': bytes([0x13]) + av(True),
    'aac_only': bytes([0x02]) + b''.join(chunk(0, True, 23, 0, 120) for _ in range(40)),
    # The same files on a disk that fills up at 16 KB, with and without a
    # moov reserve.
    'h264_aac_full_disk': bytes([0x03 | 0x20 | 0x80]) + av(False),
    'h264_aac_reserve_full_disk': bytes([0x13 | 0x20 | 0x80]) + av(True),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)
