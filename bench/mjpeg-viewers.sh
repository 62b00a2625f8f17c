#!/usr/bin/env bash
# What MJPEG viewers cost the daemon: a release tavo-streamer whose stand-in
# host feeds a 640x480 25 fps JPEG custom source (pictures made once by
# ffmpeg, looped), then 1, 10 and 100 `curl -N` viewers of
# http://127.0.0.1:PORT/live/jpeg/mjpeg. For each N the daemon's CPU time
# over a steady window, less that of the source alone, gives the CPU % of one
# core per viewer and the viewers one core would serve; the bytes the viewers
# received give Mbit/s per viewer. Per viewer the figure should stay flat:
# each picture is copied once into the muxer's stamped buffer and once into
# each viewer's part, and nothing more.
#
#   bench/mjpeg-viewers.sh [build dir]     (default build/release, built when missing)
# Environment: VIEWERS (default "1 10 100"), STEADY (seconds, default 6).
# Runs for about 10 s per viewer count.
# Runs in a PID and mount namespace of its own where allowed, so that a
# daemon already running on the machine does not stop it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/bench/lib-daemon.sh"
build="${1:-$root/build/release}"
mkdir -p "$build"
build="$(cd "$build" && pwd)"
viewers_list="${VIEWERS:-1 10 100}"
steady="${STEADY:-6}"

if [ -z "${TAVO_MJPEG_BENCH_INSIDE:-}" ] && unshare --pid --fork --mount --mount-proc true 2>/dev/null; then
  exec env TAVO_MJPEG_BENCH_INSIDE=1 unshare --pid --fork --mount --mount-proc "$0" "$@"
fi

. "$root/scripts/deps.sh"
command -v ffmpeg >/dev/null 2>&1 || ensure_packages ffmpeg
command -v curl >/dev/null 2>&1 || ensure_packages curl
command -v pidof >/dev/null 2>&1 || ensure_packages sysvinit-utils
command -v python3 >/dev/null 2>&1 || ensure_packages python3

exe=$(daemon_exe "$root" "$build")

dir="$(mktemp -d /tmp/tavo-mjpeg-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  (cd "$dir" && "$exe" stop >/dev/null 2>&1) || true
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/jpeg" "$dir/logs"
ffmpeg -hide_banner -nostdin -loglevel error -f lavfi -i "testsrc2=size=640x480:rate=25" -t 4 \
  -pix_fmt yuvj420p -c:v mjpeg -q:v 5 -f mjpeg "$dir/jpeg/video.mjpeg"
picture_kb=$(python3 -c "import os; print(os.path.getsize('$dir/jpeg/video.mjpeg') // 100 // 1024)")

free_port() {
  python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET, getattr(socket, sys.argv[1])); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' "$1"
}
port=$(free_port SOCK_STREAM)
cat >"$dir/tavo-streamer.conf" <<CONF
port: $port
accessLog: $dir/logs/access.log
errorLog: $dir/logs/error.log
vodRootPath: $dir/
recRootPath: $dir/
downloadRootPath: $dir/
tempRootPath: $dir/
appConfigPath: $dir/
memoryIssuesReportPath: $dir/logs/
cliUdpCommandPort: $(free_port SOCK_DGRAM)
cliUdpReplyPort: $(free_port SOCK_DGRAM)
inactiveTimeoutMs: 600000
CONF
(cd "$dir" && TAVO_HOST_LOG="$dir/host.log" TAVO_HOST_CUSTOM_SOURCE=live/jpeg TAVO_HOST_CUSTOM_SOURCE_DIR="$dir/jpeg" \
  TAVO_HOST_CUSTOM_SOURCE_SIZE=640x480 "$exe" start | grep -q "started successfully") || {
  echo "the daemon did not start" >&2
  exit 1
}
pid=""
for p in $(pidof tavo-streamer); do
  [ "$(readlink /proc/"$p"/cwd)" = "$dir" ] && pid=$p
done
[ -n "$pid" ] || { echo "no daemon" >&2; exit 1; }
for _ in $(seq 1 100); do grep -q onPublish "$dir/host.log" 2>/dev/null && break; sleep 0.1; done

hz=$(getconf CLK_TCK)
ticks() {
  local st
  st=$(cat /proc/"$pid"/stat)
  st=${st##*) }
  read -r -a f <<<"$st"
  echo $((f[11] + f[12]))
}
# CPU % of one core over SECONDS.
cpu_over() {
  local t0 w0 t1 w1
  t0=$(ticks); w0=$(date +%s.%N)
  sleep "$1"
  t1=$(ticks); w1=$(date +%s.%N)
  python3 -c "print(100.0 * ($t1 - $t0) / $hz / ($w1 - $w0))"
}

base=$(cpu_over 3)
url="http://127.0.0.1:$port/live/jpeg/mjpeg"
echo "640x480 25 fps JPEG source (~${picture_kb} KB a picture); $(nproc) cores; source alone: ${base} % of a core"
echo "viewers | CPU % of a core | per viewer | viewers per core | Mbit/s per viewer | load average"
for n in $viewers_list; do
  pids=()
  for i in $(seq 1 "$n"); do
    curl -sN -o /dev/null -w '%{size_download}\n' --max-time $((steady + 4)) "$url" >"$dir/size-$i" 2>/dev/null &
    pids+=($!)
  done
  sleep 3
  cpu=$(cpu_over "$steady")
  wait "${pids[@]}" 2>/dev/null || true
  pids=()
  python3 - "$n" "$cpu" "$base" "$dir" "$steady" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'PY'
import sys, glob
n, cpu, base, d, steady, load = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), sys.argv[4], float(sys.argv[5]), sys.argv[6]
sizes = []
for i in range(1, n + 1):
    try:
        sizes.append(int(open(f"{d}/size-{i}").read().strip() or 0))
    except (OSError, ValueError):
        sizes.append(0)
per = max(cpu - base, 0.0) / n
mbps = sum(sizes) * 8 / 1e6 / (steady + 4) / n
print(f"{n:>7} | {cpu:>15.2f} | {per:>10.3f} | {100.0 / per if per > 0 else float('inf'):>16.0f} | {mbps:>17.2f} | {load}")
PY
done
