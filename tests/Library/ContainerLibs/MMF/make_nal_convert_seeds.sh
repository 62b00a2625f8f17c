#!/bin/sh
# Regenerates the seed corpus of fuzz/nal_convert from a few frames that
# Debian's ffmpeg (libx264) encodes: the Annex B packets of the stream as
# they come (parameter sets, SEI, IDR, P), and the same packets with their
# start codes turned into lengths. Each seed is one selector byte, then one
# packet.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out="$here/../../../../fuzz/corpus/nal_convert"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=25 -frames:v 3 -pix_fmt yuv420p \
  -c:v libx264 -profile:v baseline -g 2 -f h264 -y "$tmp/clip.h264"
python3 - "$tmp/clip.h264" "$out" <<'PY'
import os, sys
data = open(sys.argv[1], 'rb').read()
out = sys.argv[2]
os.makedirs(out, exist_ok=True)
# Units at every 4- or 3-byte start code; normalise to 4-byte codes.
units, i = [], 0
starts = []
while True:
    j = data.find(b'\x00\x00\x01', i)
    if j < 0: break
    starts.append(j + 3); i = j + 3
for k, s in enumerate(starts):
    e = starts[k + 1] - 3 if k + 1 < len(starts) else len(data)
    u = data[s:e]
    if u.endswith(b'\x00') and k + 1 < len(starts): u = u[:-1]
    units.append(u)
# Access units: a slice (types 1, 5) ends one.
packets, current = [], []
for u in units:
    current.append(u)
    if u and (u[0] & 0x1F) in (1, 5):
        packets.append(current); current = []
def annexb(p): return b''.join(b'\x00\x00\x00\x01' + u for u in p)
def prefixed(p): return b''.join(len(u).to_bytes(4, 'big') + u for u in p)
for n, p in enumerate(packets):
    open(os.path.join(out, 'annexb_%d' % n), 'wb').write(bytes([0x05]) + annexb(p))
    open(os.path.join(out, 'prefixed_%d' % n), 'wb').write(bytes([0x05]) + prefixed(p))
PY
