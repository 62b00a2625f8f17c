#!/usr/bin/env bash
# What live DASH viewers cost the daemon, side by side with nginx-rtmp
# measured in the same run (machines here are shared and noisy: only the
# ratio to a peer measured at the same time means something).
#
# For each N (default 100 and 300), nginx (one worker; its RTMP module's
# `dash on` application writes the segments, its http server serves them
# with sendfile) and a release tavo-streamer with its default configuration
# (live DASH from its HTTP port) are measured alternately, each started
# afresh before each N, with the same publisher as bench/rtmp_fanout.sh
# (~600 kbit/s 720p25 H.264 + AAC, pre-encoded, sent with -re -c copy) and
# the same viewers: bench/dash_viewers.py, N players in one process, each on
# its own keep-alive connection reading the MPD every second and fetching
# the initialization segments once and every new media segment from the live
# edge on. nginx cuts 2 s fragments (one GOP of the clip, as the daemon
# cuts its segments) and lists 12 s of them (the daemon's time-shift depth),
# so that both answer the same requests: an MPD a second and a video and an
# audio segment every 2 s per viewer. For each server the CPU time and the
# context switches of its process tree (all threads, voluntary and not) are
# sampled over the steady window, the publisher-only figures subtracted from
# the CPU. One line per N gives, for both servers: CPU % of one core per 100
# viewers and the ratio (tavo / nginx), context switches per second and the
# ratio, viewers ok (no failed request, no segment skipped, kept pace with
# the stream over the window), the kbit/s per viewer (min/median: bytes of
# the segments received in the window over the media time they carry, to be
# compared with the publisher's, printed in the heading), and the machine's
# load average.
#
#   bench/dash_fanout.sh [build dir]     (default build/release, built when missing)
# Environment: VIEWERS (default "100 300"), STEADY (seconds of the steady
# window, default 15), REPEAT (passes over VIEWERS, default 1), SERVERS
# (default "nginx tavo", the order within each N), TAVO_CONF (extra lines
# for the daemon's configuration; empty: the defaults). nginx-light and
# libnginx-mod-rtmp are installed from Debian when missing. Runs in a PID
# and mount namespace of its own where allowed, so that a daemon already
# running on the machine does not stop it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
mkdir -p "$build"
build="$(cd "$build" && pwd)"
viewers_list="${VIEWERS:-100 300}"
servers="${SERVERS:-nginx tavo}"
repeat="${REPEAT:-1}"
steady="${STEADY:-15}"
base_window=5

if [ -z "${TAVO_DASH_FANOUT_INSIDE:-}" ] && unshare --pid --fork --mount --mount-proc true 2>/dev/null; then
  exec env TAVO_DASH_FANOUT_INSIDE=1 unshare --pid --fork --mount --mount-proc "$0" "$@"
fi

. "$root/scripts/deps.sh"
command -v python3 >/dev/null 2>&1 || ensure_packages python3
command -v pidof >/dev/null 2>&1 || ensure_packages sysvinit-utils
command -v ffmpeg >/dev/null 2>&1 || ensure_packages ffmpeg
command -v curl >/dev/null 2>&1 || ensure_packages curl
case " $servers " in *" nginx "*) ensure_packages $TAVO_BENCH_PACKAGES ;; esac
nginx_module=/usr/lib/nginx/modules/ngx_rtmp_module.so

. "$root/bench/lib-daemon.sh"
. "$root/bench/lib-proc.sh"
exe=""
case " $servers " in *" tavo "*) exe=$(daemon_exe "$root" "$build") ;; esac
hz=$(getconf CLK_TCK)

clip="$build/fanout-publish.flv"
if [ ! -s "$clip" ]; then
  ffmpeg -hide_banner -nostdin -loglevel error -y \
    -f lavfi -i "testsrc2=size=1280x720:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
    -t 20 -map 0:v -map 1:a \
    -c:v libx264 -preset veryfast -tune zerolatency -pix_fmt yuv420p \
    -g 50 -keyint_min 50 -sc_threshold 0 \
    -b:v 600k -minrate 600k -maxrate 600k -bufsize 600k -x264-params nal-hrd=cbr \
    -c:a aac -b:a 64k -ar 44100 -ac 1 -f flv "$clip.tmp" </dev/null
  mv "$clip.tmp" "$clip"
fi

# clip_kbps FILE: kbit/s of the clip's audio and video packets.
clip_kbps() {
  ffprobe -v error -show_entries packet=size,pts_time -of csv=p=0 "$1" |
    awk -F, '$1 != "N/A" { if (n++ == 0 || $1 < lo) lo = $1; if ($1 > hi) hi = $1; b += $2 }
      END { if (hi > lo) printf "%.0f\n", b * 8 / 1000 / (hi - lo); else print "?" }'
}

dir=""
publisher=""
nginx_pid=""
tavo_dir=""
tavo_pid=""

stop_tavo() {
  if [ -n "$tavo_dir" ]; then
    (cd "$tavo_dir" && "$exe" stop >/dev/null 2>&1) || true
    tavo_dir=""
  fi
  if [ -n "$tavo_pid" ]; then
    for _ in $(seq 1 100); do kill -0 "$tavo_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$tavo_pid" 2>/dev/null || true
    tavo_pid=""
  fi
}
stop_nginx() {
  if [ -n "$nginx_pid" ]; then
    local pids p
    pids=$(tree "$nginx_pid")
    kill -TERM "$nginx_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.1
    done
    for p in $pids; do kill -KILL "$p" 2>/dev/null || true; done
    nginx_pid=""
  fi
}
cleanup() {
  [ -n "$publisher" ] && kill "$publisher" 2>/dev/null || true
  stop_tavo
  stop_nginx
  [ -n "$dir" ] && rm -rf "$dir"
}
trap cleanup EXIT

# start_nginx RTMP_PORT HTTP_PORT: prints the master's pid.
start_nginx() {
  local prefix="$dir/nginx" nofile
  rm -rf "$prefix"
  mkdir -p "$prefix/logs" "$prefix/conf" "$prefix/dash"
  nofile=$(ulimit -Hn)
  [[ $nofile == unlimited || $nofile -gt 65536 ]] && nofile=65536
  cat >"$prefix/conf/nginx.conf" <<CONF
load_module $nginx_module;
# The worker writes the segments under the bench's private folder.
user $(id -un);
worker_processes 1;
worker_rlimit_nofile $nofile;
pid $prefix/nginx.pid;
error_log $prefix/logs/error.log warn;
events {
    worker_connections $((nofile / 2));
}
rtmp {
    server {
        listen 127.0.0.1:$1;
        application live {
            live on;
            dash on;
            dash_path $prefix/dash;
            dash_fragment 2s;
            dash_playlist_length 12s;
        }
    }
}
http {
    sendfile on;
    tcp_nopush on;
    access_log $prefix/logs/access.log;
    types {
        application/dash+xml mpd;
        video/mp4 mp4 m4v;
        audio/mp4 m4a;
    }
    server {
        listen 127.0.0.1:$2;
        location /dash/ {
            alias $prefix/dash/;
            add_header Cache-Control no-cache;
        }
    }
}
CONF
  setsid /usr/sbin/nginx -p "$prefix" -e "$prefix/logs/error.log" -c "$prefix/conf/nginx.conf" \
    -g 'daemon off;' </dev/null >>"$prefix/logs/stdout.log" 2>&1 &
  for _ in $(seq 1 50); do
    if [ -s "$prefix/nginx.pid" ] && kill -0 "$(cat "$prefix/nginx.pid")" 2>/dev/null &&
      ss -Hltn "sport = :$2" | grep -q .; then
      cat "$prefix/nginx.pid"
      return
    fi
    sleep 0.1
  done
  echo "nginx did not start; see $prefix/logs/error.log" >&2
  exit 1
}

# start_tavo RTMP_PORT HTTP_PORT: a fresh daemon with the default
# configuration; prints its pid.
start_tavo() {
  mkdir -p "$tavo_dir/logs"
  cat >"$tavo_dir/tavo-streamer.conf" <<CONF
port: $1 $2
httpPort: $2
accessLog: $tavo_dir/logs/access.log
errorLog: $tavo_dir/logs/error.log
vodRootPath: $tavo_dir/
recRootPath: $tavo_dir/
downloadRootPath: $tavo_dir/
tempRootPath: $tavo_dir/
appConfigPath: $tavo_dir/
memoryIssuesReportPath: $tavo_dir/logs/
cliUdpCommandPort: $(free_port SOCK_DGRAM)
cliUdpReplyPort: $(free_port SOCK_DGRAM)
inactiveTimeoutMs: 600000
${TAVO_CONF:-}
CONF
  start_daemon "$exe" "$tavo_dir"
}

# measure SERVER N: one server started afresh, the publisher alone, then N
# viewers; prints "cpu_per_100 ctxt_per_s ok failed kbps_min kbps_median".
measure() {
  local server=$1 n=$2 rtmp_port http_port pid url
  rtmp_port=$(free_port SOCK_STREAM)
  http_port=$(free_port SOCK_STREAM)
  if [ "$server" = nginx ]; then
    pid=$(start_nginx "$rtmp_port" "$http_port")
    nginx_pid=$pid
    url="http://127.0.0.1:$http_port/dash/cam.mpd"
  else
    tavo_dir="$dir/tavo"
    rm -rf "$tavo_dir"
    pid=$(start_tavo "$rtmp_port" "$http_port")
    tavo_pid=$pid
    url="http://127.0.0.1:$http_port/live/cam/s.mpd"
  fi
  [ -n "$pid" ] || { echo "$server did not start" >&2; exit 1; }
  local ramp=$((n / 50 + 2)) settle=4
  local duration=$((ramp + settle + steady + 2))
  local longest=$((60 + base_window + duration + 30))
  timeout --kill-after=5 $((longest + 15)) \
    ffmpeg -hide_banner -nostdin -loglevel warning -stream_loop -1 -re -i "$clip" -t "$longest" \
    -map 0 -c copy -rw_timeout 10000000 -f flv "rtmp://127.0.0.1:$rtmp_port/live/cam" \
    </dev/null >/dev/null 2>"$dir/publish.log" &
  publisher=$!
  # The MPD is there once the server has cut enough of the stream.
  local i
  for i in $(seq 1 120); do
    curl -s -f -o /dev/null -m 5 "$url" && break
    [ "$i" = 120 ] && { echo "$server: no MPD at $url after 60 s" >&2; exit 1; }
    sleep 0.5
  done
  local t0 w0 base_ticks base_secs
  t0=$(tree_ticks "$pid")
  w0=$(date +%s.%N)
  sleep "$base_window"
  base_ticks=$(($(tree_ticks "$pid") - t0))
  base_secs=$(python3 -c "import time; print(time.time() - $w0)")
  python3 "$root/bench/dash_viewers.py" --url "$url" -n "$n" --seconds "$duration" --ramp "$ramp" \
    --window-from $((ramp + settle)) --window-to $((ramp + settle + steady)) >"$dir/viewers.json" 2>"$dir/viewers.err" &
  local client=$!
  sleep $((ramp + settle))
  local t1 c1 w1 ticks ctxt w1end
  t1=$(tree_ticks "$pid")
  c1=$(tree_ctxt "$pid")
  w1=$(date +%s.%N)
  sleep "$steady"
  ticks=$(($(tree_ticks "$pid") - t1))
  ctxt=$(($(tree_ctxt "$pid") - c1))
  w1end=$(date +%s.%N)
  wait "$client" || true
  kill "$publisher" 2>/dev/null || true
  wait "$publisher" 2>/dev/null || true
  publisher=""
  if [ "$server" = nginx ]; then stop_nginx; else stop_tavo; fi
  python3 - "$dir/viewers.json" "$n" "$ticks" "$ctxt" "$w1" "$w1end" "$base_ticks" "$base_secs" "$hz" <<'PY'
import json, sys
path, n, ticks, ctxt, w1, w1end, base, base_secs, hz = sys.argv[1:]
n, ticks, ctxt, base, hz = int(n), int(ticks), int(ctxt), int(base), int(hz)
secs = float(w1end) - float(w1)
try:
    r = json.loads(open(path).read().strip().splitlines()[-1])
except Exception:
    r = {}
    sys.stderr.write(open(path[:-5] + ".err").read()[-2000:])
if r.get("fail_reasons"):
    sys.stderr.write(f"viewers that failed: {r['fail_reasons']}\n")
cpu = 100.0 * (ticks / hz / secs - base / hz / float(base_secs)) / (n / 100.0)
print(f"{cpu:.2f} {ctxt / secs:.0f} {r.get('ok')} {r.get('failed')} {r.get('kbps_min')} {r.get('kbps_median')}")
PY
}

dir="$(mktemp -d /tmp/tavo-dash-fanout-XXXXXX)"
echo "publisher ~600 kbit/s 720p25 H.264 + AAC (pre-encoded clip, -c copy; $(clip_kbps "$clip") kbit/s of audio and video); viewers read the MPD every second; steady window ${steady} s; $(nproc) cores; tavo-streamer $([ -n "${TAVO_CONF:-}" ] && echo "with: $TAVO_CONF" || echo "default configuration")"
echo "N     | CPU % of a core per 100 viewers | context switches/s         | viewers ok          | kbit/s per viewer, min/median | load average"
echo "      | nginx    tavo   ratio           | nginx    tavo     ratio    | nginx      tavo     | nginx         tavo            |"
for _ in $(seq 1 "$repeat"); do
  for n in $viewers_list; do
    declare -A res=()
    for s in $servers; do
      res[$s]=$(measure "$s" "$n")
    done
    load_avg=$(cut -d' ' -f1-3 /proc/loadavg)
    python3 - "$n" "${res[nginx]:-}" "${res[tavo]:-}" "$load_avg" <<'PY'
import sys
n, ng, tv, load = sys.argv[1], sys.argv[2].split(), sys.argv[3].split(), sys.argv[4]
def f(v, i):
    return v[i] if len(v) > i else "-"
def ratio(i):
    try:
        return f"{float(tv[i]) / float(ng[i]):.2f}"
    except (ValueError, IndexError, ZeroDivisionError):
        return "-"
print(f"{n:<5} | {f(ng,0):>6}   {f(tv,0):>6}  {ratio(0):>5}           | {f(ng,1):>7}  {f(tv,1):>7}  {ratio(1):>6}    | "
      f"{f(ng,2):>4}/{n:<5} {f(tv,2):>4}/{n:<5}| {f(ng,4):>5}/{f(ng,5):<6}  {f(tv,4):>5}/{f(tv,5):<6}   | {load}")
PY
    unset res
  done
done
