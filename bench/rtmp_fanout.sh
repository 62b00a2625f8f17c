#!/usr/bin/env bash
# What RTMP players cost the daemon: starts a release tavo-streamer, publishes
# ~600 kbit/s H.264 + AAC with ffmpeg, connects N players with the RTMP load
# client of shared/tools/rtmp-load (one process) and samples the daemon's CPU
# time and resident memory over the steady window, the publisher-only figures
# subtracted. Prints, for N = 500 and 1000 and for each mux buffer size
# (rtmpMuxBufferSize 32768, the default, and 4096): CPU % of one core per 100
# players, KB of resident memory per player, players ok/failed, the p99
# jitter the load client measured and the machine's load average (the CPU
# figure is only comparable between runs at a similar load), and the
# publish-to-play latency at that load (p50/p99 ms over the steady window).
# The latency comes from bench/rtmp_latency_probe.py: the publisher goes
# through it as a TCP relay that notes when each video frame went out to the
# daemon, and it also plays the stream as one more player, recognising each
# frame by its content (time stamps are re-based per player); the first line
# also gives the latency with the publisher alone and the publisher's own
# send jitter (its sends against its time stamps, which the load client's
# jitter includes).
#   bench/rtmp_fanout.sh [build dir]     (default build/release, built when missing)
# Environment: STEADY (seconds of the steady window, default 10),
# RTMP_LOAD_DIR (default ../shared/tools/rtmp-load beside the
# tree), PLAYERS (default "500 1000"), HANDSHAKE (plain or digest), MUX_SIZES
# (default "32768 4096"), PERF_DIR (when set, `perf record -g` samples the
# daemon over each steady window into PERF_DIR/perf-MUX-N.data and `perf stat`
# counts its context switches and system calls into PERF_DIR/stat-MUX-N.txt;
# PERF_RECORD_ARGS and PERF_STAT_EVENTS replace what they record or count).
# The publisher sends a clip encoded once (kept in the build dir as
# fanout-publish.flv, 20 s looped) with -re -c copy, so that neither its CPU
# nor an encoder falling behind on a loaded machine shows in the figures:
# the jitter is the server's part. PUBLISH_LIVE=1 encodes live instead
# (shared/tools/rtmp-load/publish.sh).
# Runs in a PID and mount namespace of its own where allowed, so that a
# daemon already running on the machine does not stop it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
mkdir -p "$build"
build="$(cd "$build" && pwd)"
load_dir="${RTMP_LOAD_DIR:-$root/../shared/tools/rtmp-load}"
players_list="${PLAYERS:-500 1000}"
handshake="${HANDSHAKE:-plain}"
mux_sizes="${MUX_SIZES:-32768 4096}"
perf_dir="${PERF_DIR:-}"
steady="${STEADY:-10}"

if [ -z "${TAVO_FANOUT_BENCH_INSIDE:-}" ] && unshare --pid --fork --mount --mount-proc true 2>/dev/null; then
  exec env TAVO_FANOUT_BENCH_INSIDE=1 unshare --pid --fork --mount --mount-proc "$0" "$@"
fi

. "$root/scripts/deps.sh"
command -v python3 >/dev/null 2>&1 || ensure_packages python3
command -v pidof >/dev/null 2>&1 || ensure_packages sysvinit-utils
command -v ffmpeg >/dev/null 2>&1 || ensure_packages ffmpeg

exe="$build/programs/tavo-streamer/tavo-streamer"
if [ ! -x "$exe" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVO_TESTS=OFF -DTAVO_BENCH=OFF >/dev/null
  cmake --build "$build" --target tavo-streamer >/dev/null
fi
load="$build/rtmp-load"
if [ ! -x "$load" ] || [ "$load_dir/rtmp-load.cpp" -nt "$load" ]; then
  g++ -O2 -std=c++17 -Wall -Wextra -o "$load" "$load_dir/rtmp-load.cpp"
fi

clip="$build/fanout-publish.flv"
if [ -z "${PUBLISH_LIVE:-}" ] && [ ! -s "$clip" ]; then
  ffmpeg -hide_banner -nostdin -loglevel error -y \
    -f lavfi -i "testsrc2=size=1280x720:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
    -t 20 -map 0:v -map 1:a \
    -c:v libx264 -preset veryfast -tune zerolatency -pix_fmt yuv420p \
    -g 50 -keyint_min 50 -sc_threshold 0 \
    -b:v 600k -minrate 600k -maxrate 600k -bufsize 600k -x264-params nal-hrd=cbr \
    -c:a aac -b:a 64k -ar 44100 -ac 1 -f flv "$clip.tmp" </dev/null
  mv "$clip.tmp" "$clip"
fi
# publish URL SECONDS: prints the publisher's pid.
publish() {
  if [ -n "${PUBLISH_LIVE:-}" ]; then
    PUBLISH_LOG="$dir/publish.log" "$load_dir/publish.sh" "$1" "$2" 600k
    return
  fi
  timeout --kill-after=5 $(($2 + 15)) \
    ffmpeg -hide_banner -nostdin -loglevel warning -stream_loop -1 -re -i "$clip" -t "$2" \
    -map 0 -c copy -rw_timeout 10000000 -f flv "$1" </dev/null >/dev/null 2>"$dir/publish.log" &
  echo $!
}

free_port() {
  python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET, getattr(socket, sys.argv[1])); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' "$1"
}
cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
hz=$(getconf CLK_TCK)
# latency SAMPLES FROM TO [spread]: p50/p99 of the probe's samples of the
# window; with spread, less the window's smallest (how late against the
# earliest).
latency() {
  python3 - "$@" <<'PY'
import sys
path, t0, t1 = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
spread = len(sys.argv) > 4
v = []
try:
    for line in open(path):
        f = line.split()
        if len(f) >= 2 and t0 <= float(f[0]) <= t1:
            v.append(float(f[1]))
except OSError:
    pass
v.sort()
if spread and v:
    v = [x - v[0] for x in v]
pick = lambda q: v[min(len(v) - 1, int(q * len(v)))]
print(f"p50 {pick(0.5):.1f} ms p99 {pick(0.99):.1f} ms ({len(v)} frames)" if v else "no frames matched")
PY
}

dir=""
publisher=""
probe=""
cleanup() {
  [ -n "$publisher" ] && kill "$publisher" 2>/dev/null || true
  [ -n "$probe" ] && kill "$probe" 2>/dev/null || true
  if [ -n "$dir" ]; then
    (cd "$dir" && "$exe" stop >/dev/null 2>&1) || true
    rm -rf "$dir"
  fi
}
trap cleanup EXIT

# One daemon per mux buffer size: publisher alone, then each player count.
run_size() {
  local mux=$1
  dir="$(mktemp -d /tmp/tavo-fanout-XXXXXX)"
  mkdir -p "$dir/logs"
  local port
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
rtmpMuxBufferSize: $mux
CONF
  (cd "$dir" && "$exe" start | grep -q "started successfully") || {
    echo "the daemon did not start" >&2
    exit 1
  }
  local pid=""
  for p in $(pidof tavo-streamer); do
    [ "$(readlink /proc/"$p"/cwd)" = "$dir" ] && pid=$p
  done
  local url="rtmp://127.0.0.1:$port/live/cam"
  local longest=$((5 + steady))
  for n in $players_list; do longest=$((longest + n / 250 + steady + 12)); done
  # The publisher reaches the daemon through the latency probe's relay.
  local relay
  relay=$(free_port SOCK_STREAM)
  python3 "$root/bench/rtmp_latency_probe.py" --listen "$relay" --server "$port" --app live --stream cam \
    --samples "$dir/latency.txt" --publisher-jitter "$dir/pace.txt" --ready "$dir/probe.ready" --seconds $((longest + 40)) 2>"$dir/probe.err" &
  probe=$!
  for _ in $(seq 1 100); do
    [ -e "$dir/probe.ready" ] && break
    sleep 0.05
  done
  publisher=$(publish "rtmp://127.0.0.1:$relay/live/cam" $((longest + 10)))
  sleep 5
  local t0 r0 w0
  t0=$(cpu_ticks "$pid")
  w0=$(date +%s.%N)
  sleep "$steady"
  local base_ticks=$(($(cpu_ticks "$pid") - t0))
  r0=$(rss_kb "$pid")
  local w0end
  w0end=$(date +%s.%N)
  echo "rtmpMuxBufferSize $mux, publisher alone: latency $(latency "$dir/latency.txt" "$w0" "$w0end"); the publisher's own send jitter $(latency "$dir/pace.txt" "$w0" "$w0end" spread)"
  for n in $players_list; do
    local ramp=$((n / 250 + 4))
    local duration=$((ramp + steady + 4))
    local hs=()
    [ "$handshake" = digest ] && hs=(-H digest)
    "$load" -n "$n" -d "$duration" -r 250 "${hs[@]}" "$url" >"$dir/load-$n.json" 2>"$dir/load-$n.err" &
    local client=$!
    sleep "$ramp"
    local t1 w1
    t1=$(cpu_ticks "$pid")
    w1=$(date +%s.%N)
    if [ -n "$perf_dir" ]; then
      perf stat -x, -e "${PERF_STAT_EVENTS:-context-switches,syscalls:sys_enter_futex,syscalls:sys_enter_sendto,syscalls:sys_enter_ioctl,syscalls:sys_enter_epoll_wait}" \
        -p "$pid" -o "$perf_dir/stat-$mux-$n.txt" -- sleep "$steady" >/dev/null 2>&1 &
      perf record -q ${PERF_RECORD_ARGS:--g} -p "$pid" -o "$perf_dir/perf-$mux-$n.data" -- sleep "$steady" >/dev/null 2>&1 || sleep "$steady"
      wait $! 2>/dev/null || true
    else
      sleep "$steady"
    fi
    local ticks=$(($(cpu_ticks "$pid") - t1))
    local rss loadavg
    rss=$(rss_kb "$pid")
    loadavg=$(cut -d' ' -f1-3 /proc/loadavg)
    local lat
    lat=$(latency "$dir/latency.txt" "$w1" "$(date +%s.%N)")
    wait "$client" || true
    python3 - "$dir/load-$n.json" "$n" "$mux" "$ticks" "$base_ticks" "$hz" "$steady" "$rss" "$r0" "$loadavg" "$lat" <<'PY'
import json, sys
path, n, mux, ticks, base, hz, secs, rss, rss0, load, lat = sys.argv[1:]
n, ticks, base, hz, secs, rss, rss0 = int(n), int(ticks), int(base), int(hz), int(secs), int(rss), int(rss0)
try:
    r = json.loads(open(path).read().strip().splitlines()[-1])
except Exception as e:
    r = {}
    try:
        sys.stderr.write(open(path[:-5] + ".err").read()[-2000:])
        sys.stderr.write(open(path.rsplit("/", 1)[0] + "/logs/error.log").read()[-3000:])
    except Exception:
        pass
cpu = 100.0 * (ticks - base) / hz / secs / (n / 100.0)
jit = r.get("jitter_ms", {})
p99 = jit.get("p99") if isinstance(jit, dict) else (jit[2] if isinstance(jit, list) and len(jit) > 2 else None)
print(f"rtmpMuxBufferSize {mux}, {n} players: {cpu:.2f}% of one core per 100 players, "
      f"{(rss - rss0) / n:.1f} KB RSS per player, ok {r.get('ok')} failed {r.get('failed')}, "
      f"jitter p99 {p99} ms, latency {lat}, {r.get('mbps')} Mbit/s, load average {load}")
PY
  done
  kill "$publisher" 2>/dev/null || true
  publisher=""
  kill "$probe" 2>/dev/null || true
  wait "$probe" 2>/dev/null || true
  probe=""
  (cd "$dir" && "$exe" stop >/dev/null 2>&1) || true
  rm -rf "$dir"
  dir=""
}

echo "publisher ~600 kbit/s H.264 + AAC ($([ -n "${PUBLISH_LIVE:-}" ] && echo encoded live || echo pre-encoded clip, -c copy)); $handshake handshake; steady window ${steady} s; $(nproc) cores"
for mux in $mux_sizes; do
  run_size "$mux"
done
