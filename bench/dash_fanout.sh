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
ns="${VIEWERS:-100 300}"
servers="${SERVERS:-nginx tavo}"
repeat="${REPEAT:-1}"
steady="${STEADY:-15}"
base_window=5

. "$root/bench/lib-fanout.sh"
fanout_isolate TAVO_DASH_FANOUT_INSIDE "$0" "$@"
fanout_deps
command -v curl >/dev/null 2>&1 || ensure_packages curl
nginx_module=/usr/lib/nginx/modules/ngx_rtmp_module.so
exe=""
case " $servers " in *" tavo "*) exe=$(daemon_exe "$root" "$build") ;; esac
clip="$build/fanout-publish.flv"
fanout_clip "$clip"

# clip_kbps FILE: kbit/s of the clip's audio and video packets.
clip_kbps() {
  ffprobe -v error -show_entries packet=size,pts_time -of csv=p=0 "$1" |
    awk -F, '$1 != "N/A" { if (n++ == 0 || $1 < lo) lo = $1; if ($1 > hi) hi = $1; b += $2 }
      END { if (hi > lo) printf "%.0f\n", b * 8 / 1000 / (hi - lo); else print "?" }'
}

nginx_pid=""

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
trap fanout_cleanup EXIT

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
    pid=$(fanout_start_tavo "port: $rtmp_port $http_port
httpPort: $http_port")
    tavo_pid=$pid
    url="http://127.0.0.1:$http_port/live/cam/s.mpd"
  fi
  [ -n "$pid" ] || { echo "$server did not start" >&2; exit 1; }
  local ramp=$((n / 50 + 2)) settle=4
  local duration=$((ramp + settle + steady + 2))
  local longest=$((60 + base_window + duration + 30))
  fanout_publish "$clip" "rtmp://127.0.0.1:$rtmp_port/live/cam" "$longest"
  # The MPD is there once the server has cut enough of the stream.
  local i
  for i in $(seq 1 120); do
    curl -s -f -o /dev/null -m 5 "$url" && break
    [ "$i" = 120 ] && { echo "$server: no MPD at $url after 60 s" >&2; exit 1; }
    sleep 0.5
  done
  fanout_base "$pid" "$base_window"
  python3 "$root/bench/dash_viewers.py" --url "$url" -n "$n" --seconds "$duration" --ramp "$ramp" \
    --window-from $((ramp + settle)) --window-to $((ramp + settle + steady)) >"$dir/viewers.json" 2>"$dir/viewers.err" &
  local client=$!
  sleep $((ramp + settle))
  fanout_window_begin "$pid"
  sleep "$steady"
  fanout_window_end "$pid"
  wait "$client" || true
  kill "$publisher" 2>/dev/null || true
  wait "$publisher" 2>/dev/null || true
  publisher=""
  if [ "$server" = nginx ]; then stop_nginx; else stop_tavo; fi
  local rates
  rates=$(fanout_rates "$n")
  python3 - "$(fanout_json "$dir/viewers.json")" "$rates" <<'PY'
import json, sys
r, rates = json.loads(sys.argv[1]), sys.argv[2]
if r.get("fail_reasons"):
    sys.stderr.write(f"viewers that failed: {r['fail_reasons']}\n")
print(f"{rates} {r.get('ok')} {r.get('failed')} {r.get('kbps_min')} {r.get('kbps_median')}")
PY
}

dir="$(mktemp -d /tmp/tavo-dash-fanout-XXXXXX)"
echo "publisher ~600 kbit/s 720p25 H.264 + AAC (pre-encoded clip, -c copy; $(clip_kbps "$clip") kbit/s of audio and video); viewers read the MPD every second; steady window ${steady} s; $(nproc) cores; tavo-streamer $([ -n "${TAVO_CONF:-}" ] && echo "with: $TAVO_CONF" || echo "default configuration")"
echo "N     | CPU % of a core per 100 viewers | context switches/s         | viewers ok          | kbit/s per viewer, min/median | load average"
echo "      | nginx    tavo   ratio           | nginx    tavo     ratio    | nginx      tavo     | nginx         tavo            |"
fanout_table "{n:<5} | {ng[0]:>6}   {tv[0]:>6}  {r[0]:>5}           | {ng[1]:>7}  {tv[1]:>7}  {r[1]:>6}    | \
{ng[2]:>4}/{n:<5} {tv[2]:>4}/{n:<5}| {ng[4]:>5}/{ng[5]:<6}  {tv[4]:>5}/{tv[5]:<6}   | {load}"
