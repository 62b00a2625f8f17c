# What the fan-out benchmarks (bench/rtmp_fanout.sh, bench/dash_fanout.sh)
# share: the publisher's clip, the daemon's start and stop, the windows over
# which a server's CPU time and context switches are sampled, and the table of
# both servers' figures per N. Sourced, not run; the script sets root,
# servers, repeat and ns (the list of N), defines measure SERVER N and
# stop_nginx, and sets dir (a temporary folder) before the first measure.

. "$root/bench/lib-daemon.sh"
. "$root/bench/lib-proc.sh"

# fanout_isolate VAR SCRIPT [ARGS]: runs the script again in a PID and mount
# namespace of its own where allowed (VAR marks the run inside), so that a
# daemon already running on the machine does not stop it.
fanout_isolate() {
  local var=$1
  shift
  if [ -z "${!var:-}" ] && unshare --pid --fork --mount --mount-proc true 2>/dev/null; then
    exec env "$var=1" unshare --pid --fork --mount --mount-proc "$@"
  fi
}

# fanout_deps: installs what both benchmarks run, and nginx with its RTMP
# module when nginx is among the servers.
fanout_deps() {
  . "$root/scripts/deps.sh"
  command -v python3 >/dev/null 2>&1 || ensure_packages python3
  command -v pidof >/dev/null 2>&1 || ensure_packages sysvinit-utils
  command -v ffmpeg >/dev/null 2>&1 || ensure_packages ffmpeg
  command -v ss >/dev/null 2>&1 || ensure_packages iproute2
  case " $servers " in *" nginx "*) ensure_packages $TAVO_BENCH_PACKAGES ;; esac
}

# fanout_clip PATH: the publisher's clip (~600 kbit/s 720p25 H.264 + AAC,
# 20 s, one key frame each 2 s), encoded once and kept.
fanout_clip() {
  [ -s "$1" ] && return
  ffmpeg -hide_banner -nostdin -loglevel error -y \
    -f lavfi -i "testsrc2=size=1280x720:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
    -t 20 -map 0:v -map 1:a \
    -c:v libx264 -preset veryfast -tune zerolatency -pix_fmt yuv420p \
    -g 50 -keyint_min 50 -sc_threshold 0 \
    -b:v 600k -minrate 600k -maxrate 600k -bufsize 600k -x264-params nal-hrd=cbr \
    -c:a aac -b:a 64k -ar 44100 -ac 1 -f flv "$1.tmp" </dev/null
  mv "$1.tmp" "$1"
}

# fanout_publish CLIP URL SECONDS: sends the clip looped in real time for
# SECONDS; sets publisher to its pid.
fanout_publish() {
  timeout --kill-after=5 $(($3 + 15)) \
    ffmpeg -hide_banner -nostdin -loglevel warning -stream_loop -1 -re -i "$1" -t "$3" \
    -map 0 -c copy -rw_timeout 10000000 -f flv "$2" </dev/null >/dev/null 2>"$dir/publish.log" &
  publisher=$!
}

# The bench's temporary folder, the publisher's and the latency probe's pids,
# the daemon's folder and pid.
dir=""
publisher=""
probe=""
tavo_dir=""
tavo_pid=""

# fanout_start_tavo LINES: a fresh daemon in $tavo_dir with the default
# configuration, LINES (its ports) and TAVO_CONF; prints its pid.
fanout_start_tavo() {
  mkdir -p "$tavo_dir/logs"
  cat >"$tavo_dir/tavo-streamer.conf" <<CONF
$1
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

stop_tavo() {
  if [ -n "$tavo_dir" ]; then
    (cd "$tavo_dir" && "$exe" stop >/dev/null 2>&1) || true
    tavo_dir=""
  fi
  # The next start finds a daemon that is still ending with pidof.
  if [ -n "$tavo_pid" ]; then
    for _ in $(seq 1 100); do kill -0 "$tavo_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$tavo_pid" 2>/dev/null || true
    tavo_pid=""
  fi
}

fanout_cleanup() {
  [ -n "${publisher:-}" ] && kill "$publisher" 2>/dev/null || true
  [ -n "${probe:-}" ] && kill "$probe" 2>/dev/null || true
  stop_tavo
  stop_nginx
  [ -n "${dir:-}" ] && rm -rf "$dir"
}

# fanout_base PID SECONDS: the CPU ticks of the server's process tree with
# the publisher alone, into base_ticks over base_secs.
fanout_base() {
  local t0 w0
  t0=$(tree_ticks "$1")
  w0=$(date +%s.%N)
  sleep "$2"
  base_ticks=$(($(tree_ticks "$1") - t0))
  base_secs=$(python3 -c "import time; print(time.time() - $w0)")
}

# fanout_window_begin PID, then fanout_window_end PID: the CPU ticks and
# context switches of the server's process tree over the steady window, into
# ticks and ctxt, from w1 to w1end.
fanout_window_begin() {
  t1=$(tree_ticks "$1")
  c1=$(tree_ctxt "$1")
  w1=$(date +%s.%N)
}
fanout_window_end() {
  ticks=$(($(tree_ticks "$1") - t1))
  ctxt=$(($(tree_ctxt "$1") - c1))
  w1end=$(date +%s.%N)
}

# fanout_rates N: "cpu_per_100 ctxt_per_s" of the last windows: CPU % of one
# core per 100 clients, the publisher's share taken off.
hz=$(getconf CLK_TCK)
fanout_rates() {
  python3 - "$1" "$ticks" "$ctxt" "$w1" "$w1end" "$base_ticks" "$base_secs" "$hz" <<'PY'
import sys
n, ticks, ctxt, w1, w1end, base, base_secs, hz = sys.argv[1:]
n, ticks, ctxt, base, hz = int(n), int(ticks), int(ctxt), int(base), int(hz)
secs = float(w1end) - float(w1)
cpu = 100.0 * (ticks / hz / secs - base / hz / float(base_secs)) / (n / 100.0)
print(f"{cpu:.2f} {ctxt / secs:.0f}")
PY
}

# fanout_json FILE: the client's JSON result (its last line) on one line, or
# {} with the tail of FILE's .err beside it written to stderr.
fanout_json() {
  python3 - "$1" <<'PY'
import json, sys
path = sys.argv[1]
try:
    r = json.loads(open(path).read().strip().splitlines()[-1])
except Exception:
    r = {}
    try:
        sys.stderr.write(open(path[:-5] + ".err").read()[-2000:])
    except OSError:
        pass
print(json.dumps(r))
PY
}

# fanout_table ROW_FORMAT: measures every server at each N of $ns, $repeat
# times over, and prints a row per N. ROW_FORMAT is a Python format string
# over n, ng[i] and tv[i] (field i of nginx's and tavo's figures, "-" when
# missing), r[i] (their ratio tavo / nginx) and load (the load average).
fanout_table() {
  local n s load_avg
  for _ in $(seq 1 "$repeat"); do
    for n in $ns; do
      declare -A res=()
      for s in $servers; do
        res[$s]=$(measure "$s" "$n")
      done
      load_avg=$(cut -d' ' -f1-3 /proc/loadavg)
      python3 - "$1" "$n" "${res[nginx]:-}" "${res[tavo]:-}" "$load_avg" <<'PY'
import sys
fmt, n, ng, tv, load = sys.argv[1], sys.argv[2], sys.argv[3].split(), sys.argv[4].split(), sys.argv[5]
class Fields(list):
    def __getitem__(self, i):
        return list.__getitem__(self, i) if i < len(self) else "-"
class Ratios:
    def __getitem__(self, i):
        try:
            return f"{float(tv[i]) / float(ng[i]):.2f}"
        except (ValueError, IndexError, ZeroDivisionError):
            return "-"
print(fmt.format(n=n, ng=Fields(ng), tv=Fields(tv), r=Ratios(), load=load))
PY
      unset res
    done
  done
}
