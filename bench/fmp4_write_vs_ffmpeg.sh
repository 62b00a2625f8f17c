#!/bin/sh
# 2 s fMP4 segments of a 60 s 1280x720 25 fps H.264 + AAC FLV on tmpfs:
# the library's fragment writers (bench_fmp4_write) beside
# `ffmpeg -c copy -f dash` of the same file. Prints CPU ms per second of
# media for both and their ratio (library / ffmpeg).
# Usage: bench/fmp4_write_vs_ffmpeg.sh [build dir, default build/release]
set -eu
build=${1:-build/release}
flv=/dev/shm/tavo-bench-fmp4-60s.flv
out=/dev/shm/tavo-bench-fmp4-dash
[ -f "$flv" ] || ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi \
    -i sine=frequency=440:sample_rate=48000 -t 60 -c:v libx264 -preset veryfast -g 50 \
    -c:a aac -b:a 128k -f flv "$flv"

ours=$("$build/bench/bench_fmp4_write" --benchmark_format=json 2>/dev/null |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["benchmarks"][0]["cpu_ms_per_media_s"])')

# ffmpeg's CPU time (user + system) over 5 runs, per second of media.
rm -rf "$out" && mkdir -p "$out"
theirs=$(python3 - "$flv" "$out" <<'PY'
import os, subprocess, sys
flv, out = sys.argv[1], sys.argv[2]
runs, total = 5, 0.0
for i in range(runs):
    before = os.times()
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", flv, "-c", "copy", "-f", "dash", "-seg_duration", "2",
                    "-use_template", "1", "-use_timeline", "0", os.path.join(out, "m.mpd")], check=True)
    after = os.times()
    total += (after.children_user - before.children_user) + (after.children_system - before.children_system)
print(total * 1000.0 / runs / 60.0)
PY
)
rm -rf "$out" /dev/shm/tavo-bench-fmp4-out
python3 -c "
ours, theirs = float('$ours'), float('$theirs')
print('library fMP4 segments: %.3f CPU ms per s of media' % ours)
print('ffmpeg -c copy -f dash: %.3f CPU ms per s of media' % theirs)
print('ratio: %.3f' % (ours / theirs))"
