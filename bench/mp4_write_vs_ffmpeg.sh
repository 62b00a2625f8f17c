#!/bin/sh
# A 60 s 1280x720 25 fps H.264 + AAC FLV on tmpfs written by the library and
# by ffmpeg: as a recording (bench_mp4_write beside `ffmpeg -c copy` to MP4)
# and as 2 s fMP4 segments (bench/fmp4_write_vs_ffmpeg.sh beside
# `ffmpeg -c copy -f dash`). Prints CPU ms per second of media for both and
# their ratio (library / ffmpeg) for each.
# Usage: bench/mp4_write_vs_ffmpeg.sh [build dir, default build/release]
set -eu
build=${1:-build/release}
flv=/dev/shm/tavo-bench-fmp4-60s.flv
out=/dev/shm/tavo-bench-mp4-ffmpeg.mp4
[ -f "$flv" ] || ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi \
    -i sine=frequency=440:sample_rate=48000 -t 60 -c:v libx264 -preset veryfast -g 50 \
    -c:a aac -b:a 128k -f flv "$flv"

ours=$("$build/bench/bench_mp4_write" --benchmark_format=json 2>/dev/null |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["benchmarks"][0]["cpu_ms_per_media_s"])')

# ffmpeg's CPU time (user + system) over 5 runs, per second of media.
theirs=$(python3 - "$flv" "$out" <<'PY'
import os, subprocess, sys
flv, out = sys.argv[1], sys.argv[2]
runs, total = 5, 0.0
for i in range(runs):
    before = os.times()
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", flv, "-c", "copy", "-f", "mp4", out], check=True)
    after = os.times()
    total += (after.children_user - before.children_user) + (after.children_system - before.children_system)
print(total * 1000.0 / runs / 60.0)
PY
)
rm -f "$out"
python3 -c "
ours, theirs = float('$ours'), float('$theirs')
print('library recording: %.3f CPU ms per s of media' % ours)
print('ffmpeg -c copy to MP4: %.3f CPU ms per s of media' % theirs)
print('ratio: %.3f' % (ours / theirs))"

"$(dirname "$0")/fmp4_write_vs_ffmpeg.sh" "$build"
