#!/usr/bin/env bash
# What RTMP VOD players cost the daemon: PLAYERS (default 100) players of one
# 60 s 640x360 25 fps H.264 + AAC MP4 file (rtmp://.../vod/mp4:clip.mp4, one
# process: shared/tools/rtmp-load) for DURATION s (default 30), beside the
# same number of `ffmpeg -re -i FILE -c copy -f flv` processes, the work one
# ffmpeg streamer per player would do. For both: CPU ms and resident KB per
# player per second of media played. The machine is shared and noisy: only
# the ratio measured in the same run means something. The load client
# calls a player "stalled" when it waits seconds for media: the playback
# sends the file in bursts (up to vodBurstHighMs ahead of the clock, then a
# wait down to vodBurstLowMs), so a run longer than the low mark shows every
# player so; the bytes and messages it counts are the figures here.
#
#   bench/vod_players.sh [build dir]     (default build/release, built when missing)
# Environment: PLAYERS, DURATION, FFMPEG_PLAYERS (ffmpeg processes measured,
# default 10: their cost is per process), RTMP_LOAD_DIR.
# Runs in a PID and mount namespace of its own where allowed, so that a
# daemon already running on the machine does not stop it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/bench/lib-daemon.sh"
build="${1:-$root/build/release}"
mkdir -p "$build"
build="$(cd "$build" && pwd)"
load_dir="${RTMP_LOAD_DIR:-$root/../shared/tools/rtmp-load}"
[ -n "${RTMP_LOAD_DIR:-}" ] || [ -d "$load_dir" ] || load_dir="$root/../../shared/tools/rtmp-load"
load_dir="$(cd "$load_dir" && pwd)"
players="${PLAYERS:-100}"
duration="${DURATION:-30}"
ffmpeg_players="${FFMPEG_PLAYERS:-10}"

if [ -z "${TAVO_VOD_BENCH_INSIDE:-}" ] && unshare --pid --fork --mount --mount-proc true 2>/dev/null; then
  exec env TAVO_VOD_BENCH_INSIDE=1 unshare --pid --fork --mount --mount-proc "$0" "$@"
fi

. "$root/scripts/deps.sh"
command -v python3 >/dev/null 2>&1 || ensure_packages python3
command -v pidof >/dev/null 2>&1 || ensure_packages sysvinit-utils
command -v ffmpeg >/dev/null 2>&1 || ensure_packages ffmpeg

exe=$(daemon_exe "$root" "$build")
load="$build/rtmp-load"
if [ ! -x "$load" ] || [ "$load_dir/rtmp-load.cpp" -nt "$load" ]; then
  g++ -O2 -std=c++17 -Wall -Wextra -o "$load" "$load_dir/rtmp-load.cpp"
fi

dir="$(mktemp -d /tmp/tavo-vod-bench.XXXXXX)"
clip="$build/vod-bench-60s.mp4"
if [ ! -s "$clip" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi \
    -i sine=frequency=440:sample_rate=48000 -t 60 -c:v libx264 -preset veryfast -g 50 -bf 2 \
    -b:v 800k -c:a aac -b:a 96k "$clip"
fi
mkdir -p "$dir/VOD" "$dir/logs"
cp "$clip" "$dir/VOD/clip.mp4"

. "$root/bench/lib-proc.sh"
hz=$(getconf CLK_TCK)

cleanup() {
  (cd "$dir" && "$exe" stop >/dev/null 2>&1) || true
  rm -rf "$dir"
}
trap cleanup EXIT

port=$(free_port SOCK_STREAM)
cat >"$dir/tavo-streamer.conf" <<CONF
port: $port
accessLog: $dir/logs/access.log
errorLog: $dir/logs/error.log
vodRootPath: $dir/VOD/
recRootPath: $dir/VOD/
downloadRootPath: $dir/VOD/
tempRootPath: $dir/
appConfigPath: $dir/
memoryIssuesReportPath: $dir/logs/
cliUdpCommandPort: $(free_port SOCK_DGRAM)
cliUdpReplyPort: $(free_port SOCK_DGRAM)
inactiveTimeoutMs: 600000
CONF
(cd "$dir" && "$exe" start | grep -q "started successfully") || { echo "the daemon did not start" >&2; exit 1; }
pid=""
for p in $(pidof tavo-streamer); do
  [ "$(readlink /proc/"$p"/cwd)" = "$dir" ] && pid=$p
done
[ -n "$pid" ] || { echo "no daemon found" >&2; exit 1; }

# The daemon: N players over DURATION s of real time, paced, so DURATION s
# of media each (the first burst comes on top: counted as media too).
r0=$(tree_rss "$pid")
t0=$(tree_ticks "$pid")
"$load" -n "$players" -d "$duration" -r 100 "rtmp://127.0.0.1:$port/vod/mp4:clip.mp4" >"$dir/load.json"
t1=$(tree_ticks "$pid")
r1=$(tree_rss "$pid")

# ffmpeg: FFMPEG_PLAYERS streamers of the same file for DURATION s each.
ff_dir="$dir/ffmpeg"
mkdir -p "$ff_dir"
ff=$(python3 - "$dir/VOD/clip.mp4" "$ffmpeg_players" "$duration" <<'PY'
import os, subprocess, sys, time
clip, n, duration = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
procs = [subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-re", "-i", clip, "-t", str(duration), "-c", "copy",
                           "-f", "flv", "-y", "/dev/null"]) for _ in range(n)]
peak = 0
while any(p.poll() is None for p in procs):
    rss = 0
    for p in procs:
        try:
            with open("/proc/%d/status" % p.pid) as f:
                rss += next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
        except (OSError, StopIteration):
            pass
    peak = max(peak, rss)
    time.sleep(0.5)
t = os.times()
print((t.children_user + t.children_system) * 1000.0, peak)
PY
)

python3 - "$dir/load.json" "$players" "$duration" "$t0" "$t1" "$hz" "$r0" "$r1" "$ffmpeg_players" $ff <<'PY'
import json, sys
path, n, duration, t0, t1, hz, r0, r1, fn, fcpu, frss = sys.argv[1:]
n, duration, fn = int(n), float(duration), int(fn)
report = {}
try:
    report = json.loads(open(path).read().strip().splitlines()[-1])
except (OSError, ValueError, IndexError):
    pass
cpu = (int(t1) - int(t0)) * 1000.0 / int(hz)
tavo_cpu = cpu / n / duration
tavo_rss = (int(r1) - int(r0)) / n / duration
ff_cpu = float(fcpu) / fn / duration
ff_rss = float(frss) / fn / duration
if report.get("failed"):
    print("load client report:", json.dumps(report)[:600])
print("%d RTMP VOD players of a 60 s 640x360 H.264 + AAC file for %.0f s (ok %s, failed %s)"
      % (n, duration, report.get("ok"), report.get("failed")))
print("tavo-streamer: %.3f CPU ms and %.1f KB resident per player per media second" % (tavo_cpu, tavo_rss))
print("ffmpeg -re -c copy -f flv: %.3f CPU ms and %.1f KB resident per player per media second" % (ff_cpu, ff_rss))
print("ratio tavo / ffmpeg: CPU %.3f, memory %.3f" % (tavo_cpu / ff_cpu if ff_cpu else 0, tavo_rss / ff_rss if ff_rss else 0))
PY
