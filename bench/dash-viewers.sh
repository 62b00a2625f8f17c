#!/usr/bin/env bash
# What live DASH viewers cost the daemon: a release tavo-streamer, one ffmpeg
# publisher (H.264 320x240 25 fps + AAC, a key frame a second), then 10 and
# 100 curl players that follow one MPD URL (the MPD every second, the
# initialization segments once, each new media segment of both streams)
# for the given seconds each. Prints the daemon's CPU (share of one core)
# and resident memory with and without the players, per viewer, beside the
# size of one media segment. Goal: CPU per viewer flat from 10 to 100, and
# memory per viewer below one segment (segments are shared, not copied per
# viewer).
#   bench/dash-viewers.sh [build dir] [seconds]   (default build/release, 60)
# Runs in a PID and mount namespace of its own where allowed, so that a
# daemon already running on the machine does not stop it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/bench/lib-daemon.sh"
build="${1:-$root/build/release}"
seconds="${2:-60}"
mkdir -p "$build"
build="$(cd "$build" && pwd)"

if [ -z "${TAVO_DASH_BENCH_INSIDE:-}" ] && unshare --pid --fork --mount --mount-proc true 2>/dev/null; then
  exec env TAVO_DASH_BENCH_INSIDE=1 unshare --pid --fork --mount --mount-proc "$0" "$@"
fi

. "$root/scripts/deps.sh"
command -v python3 >/dev/null 2>&1 || ensure_packages python3
command -v pidof >/dev/null 2>&1 || ensure_packages sysvinit-utils
command -v curl >/dev/null 2>&1 || ensure_packages curl
command -v ffmpeg >/dev/null 2>&1 || ensure_packages ffmpeg

exe="$build/programs/tavo-streamer/tavo-streamer"
if [ ! -x "$exe" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVO_TESTS=OFF -DTAVO_BENCH=OFF >/dev/null
  cmake --build "$build" -j4 --target tavo-streamer >/dev/null
fi

free_port() {
  python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET, getattr(socket, sys.argv[1])); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' "$1"
}

dir="$(mktemp -d /tmp/tavo-dash-XXXXXX)"
players=()
publisher=""
cleanup() {
  for p in "${players[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$publisher" ] && kill "$publisher" 2>/dev/null || true
  (cd "$dir" && "$exe" stop >/dev/null 2>&1) || true
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir/logs"
stream_port=$(free_port SOCK_STREAM)
http_port=$(free_port SOCK_STREAM)
cat >"$dir/tavo-streamer.conf" <<CONF
port: $stream_port $http_port
httpPort: $http_port
accessLog: $dir/logs/access.log
errorLog: $dir/logs/error.log
vodRootPath: $dir/
recRootPath: $dir/
downloadRootPath: $dir/
tempRootPath: $dir/
appConfigPath: $dir/
memoryIssuesReportPath: $dir/logs/
inactiveTimeoutMs: 600000
cliUdpCommandPort: $(free_port SOCK_DGRAM)
cliUdpReplyPort: $(free_port SOCK_DGRAM)
CONF

cd "$dir"
pid=$(start_daemon "$exe" "$dir") || exit 1

ffmpeg -hide_banner -nostdin -v error -re -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine \
  -c:v libx264 -pix_fmt yuv420p -preset ultrafast -tune zerolatency -g 25 -c:a aac \
  -f flv "rtmp://127.0.0.1:$stream_port/live/cam" >/dev/null 2>&1 &
publisher=$!
base="http://127.0.0.1:$http_port/live/cam"

# One player: the MPD every second, each new segment of streams 0 and 1.
player() {
  local last0=0 last1=0 mpd n
  curl -s -o /dev/null "$base/header_0.mp4" || true
  curl -s -o /dev/null "$base/header_1.mp4" || true
  while :; do
    mpd=$(curl -s -m 20 "$base/s.mpd" || true)
    for s in 0 1; do
      # The last number of the stream's timeline: startNumber + segments - 1.
      n=$(printf '%s' "$mpd" | awk -v s="$s" '
        /<AdaptationSet id=/ { cur = ($0 ~ "id=\"" s "\"") }
        cur && /startNumber=/ { match($0, /[0-9]+/); first = substr($0, RSTART, RLENGTH) }
        cur && /<S t=/ { match($0, /r="[0-9]+"/); count += 1 + substr($0, RSTART + 3, RLENGTH - 4) }
        END { if (first != "") print first + count - 1; else print 0 }')
      if [ "$s" = 0 ] && [ "$n" -gt "$last0" ]; then
        curl -s -o /dev/null "$base/0_${n}_0.mp4" || true; last0=$n
      elif [ "$s" = 1 ] && [ "$n" -gt "$last1" ]; then
        curl -s -o /dev/null "$base/1_${n}_0.mp4" || true; last1=$n
      fi
    done
    sleep 1
  done
}

until curl -s -f -o mpd.xml -m 20 "$base/s.mpd"; do sleep 1; done
n=$(grep -o 'startNumber="[0-9]*"' mpd.xml | head -1 | grep -o '[0-9]*')
segment=$(curl -s -o /dev/null -w '%{size_download}' "$base/0_${n}_0.mp4")

ticks() { sed 's/^.*) //' /proc/"$pid"/stat | awk '{print $12 + $13}'; }
rss_kb() { awk '/^VmRSS/ {print $2}' /proc/"$pid"/status; }
hz=$(getconf CLK_TCK)

measure() {  # label viewers
  local t0 t1 rss
  t0=$(ticks)
  sleep "$seconds"
  t1=$(ticks)
  rss=$(rss_kb)
  awk -v l="$1" -v v="$2" -v d=$((t1 - t0)) -v hz="$hz" -v s="$seconds" -v rss="$rss" -v r0="${rss0:-$rss}" \
      -v c0="${cpu0:-0}" -v seg="$segment" 'BEGIN {
    cpu = 100 * d / hz / s
    printf "%-12s viewers %3d  CPU %6.2f%% of a core", l, v, cpu
    if (v > 0) printf "  (%.3f%% per viewer)  RSS %d kB  (%+.1f kB per viewer, one segment %.1f kB)", (cpu - c0) / v, rss, (rss - r0) / v, seg / 1024
    else printf "  RSS %d kB", rss
    printf "\n" }'
  last_cpu=$(awk -v d=$((t1 - t0)) -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.4f", 100 * d / hz / s }')
  last_rss=$rss
}

measure "publisher" 0
cpu0=$last_cpu
rss0=$last_rss
for viewers in 10 100; do
  while [ "${#players[@]}" -lt "$viewers" ]; do
    player &
    players+=($!)
  done
  sleep 3
  measure "players" "$viewers"
done
