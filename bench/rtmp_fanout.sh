#!/usr/bin/env bash
# What RTMP players cost the daemon, side by side with nginx-rtmp measured in
# the same run (machines here are shared and noisy: only the ratio to a peer
# measured at the same time means something).
#
# For each N (default 500 and 1000), nginx-rtmp (shared/tools/rtmp-load/
# peer-nginx.sh: one worker, `live on`) and a release tavo-streamer with its
# default configuration are measured alternately, each started afresh before
# each N, with the same publisher (~600 kbit/s H.264 + AAC) and the same load
# client (shared/tools/rtmp-load/rtmp-load, N players in one process). For
# each server the CPU time and resident memory of its process tree are
# sampled over the steady window, the figures of the publisher alone
# subtracted. One line per N gives, for both servers: CPU % of one core per
# 100 players, KB of resident memory per player, the two ratios (tavo /
# nginx), players ok, the publish-to-play latency p50/p99 over the steady
# window, the context switches per second of the server's process tree (all
# its threads, voluntary and not) over that window and their ratio, and the
# machine's load average.
#
# The latency comes from bench/rtmp_latency_probe.py: the publisher goes
# through it as a TCP relay that notes when each video frame went out to the
# server, and it also plays the stream as one more player, recognising each
# frame by its content (time stamps are re-based per player).
#
#   bench/rtmp_fanout.sh [build dir]     (default build/release, built when missing)
# Environment: STEADY (seconds of the steady window, default 10), PLAYERS
# (default "500 1000"), REPEAT (passes over PLAYERS, default 1), SERVERS
# (default "nginx tavo", the order within each N), RTMP_LOAD_DIR (default
# ../shared/tools/rtmp-load beside the tree), HANDSHAKE (plain or digest),
# TAVO_CONF (extra lines for the daemon's configuration; empty: the
# defaults), PERF_DIR (when set, `perf record -g` samples the daemon over
# each steady window into PERF_DIR/perf-N.data and `perf stat` counts its
# context switches and system calls into PERF_DIR/stat-N.txt;
# PERF_RECORD_ARGS and PERF_STAT_EVENTS replace what they record or count),
# RESULTS (a directory that keeps the load client's JSON line of each run).
# The publisher sends a clip encoded once (kept in the build dir as
# fanout-publish.flv, 20 s looped) with -re -c copy, so that neither its CPU
# nor an encoder falling behind on a loaded machine shows in the figures.
# PUBLISH_LIVE=1 encodes live instead (shared/tools/rtmp-load/publish.sh).
# Runs in a PID and mount namespace of its own where allowed, so that a
# daemon already running on the machine does not stop it. nginx-rtmp is
# installed from Debian by peer-nginx.sh when missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
mkdir -p "$build"
build="$(cd "$build" && pwd)"
load_dir="${RTMP_LOAD_DIR:-$root/../shared/tools/rtmp-load}"
# A worktree stands one level deeper than the main tree.
[ -n "${RTMP_LOAD_DIR:-}" ] || [ -d "$load_dir" ] || load_dir="$root/../../shared/tools/rtmp-load"
load_dir="$(cd "$load_dir" && pwd)"
ns="${PLAYERS:-500 1000}"
handshake="${HANDSHAKE:-plain}"
servers="${SERVERS:-nginx tavo}"
repeat="${REPEAT:-1}"
perf_dir="${PERF_DIR:-}"
steady="${STEADY:-10}"
base_window=$((steady / 2 > 3 ? steady / 2 : 3))

. "$root/bench/lib-fanout.sh"
fanout_isolate TAVO_FANOUT_BENCH_INSIDE "$0" "$@"
fanout_deps
exe=$(daemon_exe "$root" "$build")
load="$build/rtmp-load"
if [ ! -x "$load" ] || [ "$load_dir/rtmp-load.cpp" -nt "$load" ]; then
  g++ -O2 -std=c++17 -Wall -Wextra -o "$load" "$load_dir/rtmp-load.cpp"
fi

clip="$build/fanout-publish.flv"
[ -n "${PUBLISH_LIVE:-}" ] || fanout_clip "$clip"

nginx_port=""

# publish URL SECONDS: sets publisher to the publisher's pid.
publish() {
  if [ -n "${PUBLISH_LIVE:-}" ]; then
    publisher=$(PUBLISH_LOG="$dir/publish.log" "$load_dir/publish.sh" "$1" "$2" 600k)
  else
    fanout_publish "$clip" "$1" "$2"
  fi
}

# latency SAMPLES FROM TO: "p50 p99 frames" of the probe's samples of the window.
latency() {
  python3 - "$@" <<'PY'
import sys
path, t0, t1 = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
v = []
try:
    for line in open(path):
        f = line.split()
        if len(f) >= 2 and t0 <= float(f[0]) <= t1:
            v.append(float(f[1]))
except OSError:
    pass
v.sort()
pick = lambda q: v[min(len(v) - 1, int(q * len(v)))]
print(f"{pick(0.5):.1f} {pick(0.99):.1f} {len(v)}" if v else "- - 0")
PY
}

stop_nginx() {
  if [ -n "$nginx_port" ]; then
    "$load_dir/peer-nginx.sh" stop "$nginx_port" >/dev/null 2>&1 || true
    nginx_port=""
  fi
}
trap fanout_cleanup EXIT

# measure SERVER N: one server started afresh, the publisher alone, then N
# players; prints "cpu_per_100 rss_kb_per_player ok failed p50 p99 mbps
# context_switches_per_s".
measure() {
  local server=$1 n=$2 port pid
  port=$(free_port SOCK_STREAM)
  if [ "$server" = nginx ]; then
    pid=$("$load_dir/peer-nginx.sh" start "$port" | tail -1)
    nginx_port=$port
  else
    tavo_dir="$dir/tavo"
    rm -rf "$tavo_dir"
    pid=$(fanout_start_tavo "port: $port")
    tavo_pid=$pid
  fi
  [ -n "$pid" ] || { echo "$server did not start" >&2; exit 1; }
  local url="rtmp://127.0.0.1:$port/live/cam"
  local ramp=$((n / 250 + 4))
  local duration=$((ramp + steady + 4))
  # The publisher outlives the load client by far (the daemon ends its
  # players when the publisher leaves); both are stopped once it is done.
  local longest=$((5 + base_window + duration + 60))
  local relay
  relay=$(free_port SOCK_STREAM)
  rm -f "$dir/probe.ready"
  : >"$dir/latency.txt"
  python3 "$root/bench/rtmp_latency_probe.py" --listen "$relay" --server "$port" --app live --stream cam \
    --samples "$dir/latency.txt" --ready "$dir/probe.ready" --seconds $((longest + 20)) 2>"$dir/probe.err" &
  probe=$!
  for _ in $(seq 1 100); do
    [ -e "$dir/probe.ready" ] && break
    sleep 0.05
  done
  publish "rtmp://127.0.0.1:$relay/live/cam" "$longest"
  sleep 5
  local r0
  fanout_base "$pid" "$base_window"
  r0=$(tree_rss "$pid")
  local hs=()
  [ "$handshake" = digest ] && hs=(-H digest)
  "$load" -n "$n" -d "$duration" -r 250 "${hs[@]}" "$url" >"$dir/load.json" 2>"$dir/load.err" &
  local client=$!
  sleep "$ramp"
  fanout_window_begin "$pid"
  if [ -n "$perf_dir" ] && [ "$server" = tavo ]; then
    perf stat -x, -e "${PERF_STAT_EVENTS:-context-switches,syscalls:sys_enter_futex,syscalls:sys_enter_sendto,syscalls:sys_enter_sendmsg,syscalls:sys_enter_writev,syscalls:sys_enter_ioctl,syscalls:sys_enter_epoll_wait}" \
      -p "$pid" -o "$perf_dir/stat-$n.txt" -- sleep "$steady" >/dev/null 2>&1 &
    perf record -q ${PERF_RECORD_ARGS:--g} -p "$pid" -o "$perf_dir/perf-$n.data" -- sleep "$steady" >/dev/null 2>&1 || sleep "$steady"
    wait $! 2>/dev/null || true
  else
    sleep "$steady"
  fi
  local rss
  fanout_window_end "$pid"
  rss=$(tree_rss "$pid")
  local lat
  lat=$(latency "$dir/latency.txt" "$w1" "$w1end")
  wait "$client" || true
  [ -n "${RESULTS:-}" ] && mkdir -p "$RESULTS" && cp "$dir/load.json" "$RESULTS/load-$server-$n-$(date +%H%M%S).json"
  kill "$publisher" 2>/dev/null || true
  wait "$publisher" 2>/dev/null || true
  publisher=""
  kill "$probe" 2>/dev/null || true
  wait "$probe" 2>/dev/null || true
  probe=""
  if [ "$server" = nginx ]; then stop_nginx; else stop_tavo; fi
  if [ -n "${RESULTS:-}" ] && [ "$server" = tavo ]; then
    cp -r "$dir/tavo/logs" "$RESULTS/logs-tavo-$n-$(date +%H%M%S)" 2>/dev/null || true
  fi
  local rates
  rates=$(fanout_rates "$n")
  python3 - "$(fanout_json "$dir/load.json")" "$n" "$rss" "$r0" "$lat" "$rates" <<'PY'
import json, sys
r, n, rss, rss0, lat, rates = json.loads(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6]
cpu, ctxt = rates.split()
p50, p99, frames = lat.split()
print(f"{cpu} {(rss - rss0) / n:.1f} {r.get('ok')} {r.get('failed')} {p50} {p99} {r.get('mbps')} {ctxt}")
PY
}

dir="$(mktemp -d /tmp/tavo-fanout-XXXXXX)"
echo "publisher ~600 kbit/s H.264 + AAC ($([ -n "${PUBLISH_LIVE:-}" ] && echo encoded live || echo pre-encoded clip, -c copy)); $handshake handshake; steady window ${steady} s; $(nproc) cores; tavo-streamer $( [ -n "${TAVO_CONF:-}" ] && echo "with: $TAVO_CONF" || echo "default configuration")"
echo "N     | CPU % of a core per 100 players | KB RSS per player      | players ok          | latency p50/p99 ms      | Mbit/s      | context switches/s      | load average"
echo "      | nginx    tavo   ratio           | nginx  tavo   ratio    | nginx      tavo     | nginx       tavo        | nginx/tavo  | nginx   tavo   ratio    |"
fanout_table "{n:<5} | {ng[0]:>6}   {tv[0]:>6}  {r[0]:>5}           | {ng[1]:>5}  {tv[1]:>5}  {r[1]:>5}    | \
{ng[2]:>4}/{n:<5} {tv[2]:>4}/{n:<5}| {ng[4]:>4}/{ng[5]:<6} {tv[4]:>4}/{tv[5]:<6} | \
{ng[6]}/{tv[6]} | {ng[7]:>5}  {tv[7]:>5}  {r[7]:>6}  | {load}"
