#!/usr/bin/env bash
# How much an idle daemon costs: starts a release tavo-streamer with no
# client, measures its CPU time over 10 s from /proc and prints it as a share
# of one core, with its thread count, its resident memory and the CPU time of
# each thread that used any. Goal on the device: below 0.2% of one core.
#   bench/idle-daemon.sh [build dir]     (default build/release, built when missing)
# Runs in a PID and mount namespace of its own where allowed, so that a
# daemon already running on the machine does not stop it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/bench/lib-daemon.sh"
build="${1:-$root/build/release}"
mkdir -p "$build"
build="$(cd "$build" && pwd)"
seconds=10

if [ -z "${TAVO_IDLE_BENCH_INSIDE:-}" ] && unshare --pid --fork --mount --mount-proc true 2>/dev/null; then
  exec env TAVO_IDLE_BENCH_INSIDE=1 unshare --pid --fork --mount --mount-proc "$0" "$@"
fi

. "$root/scripts/deps.sh"
# Free ports come from python3; the client finds the daemon with pidof.
command -v python3 >/dev/null 2>&1 || ensure_packages python3
command -v pidof >/dev/null 2>&1 || ensure_packages sysvinit-utils

exe=$(daemon_exe "$root" "$build")

free_port() {
  python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET, getattr(socket, sys.argv[1])); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' "$1"
}

dir="$(mktemp -d /tmp/tavo-idle-XXXXXX)"
cleanup() {
  (cd "$dir" && "$exe" stop >/dev/null 2>&1) || true
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir/logs"
cat >"$dir/tavo-streamer.conf" <<CONF
port: $(free_port SOCK_STREAM) $(free_port SOCK_STREAM)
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
CONF

cd "$dir"
pid=$(start_daemon "$exe" "$dir") || exit 1
sleep 1  # let start-up settle

# CPU time in nanoseconds of a task (first field of schedstat), summed over
# the daemon's threads; clock ticks (utime + stime) beside it.
cpu_ns() { awk '{print $1}' "$1/schedstat" 2>/dev/null || echo 0; }
cpu_ticks() { sed 's/^.*) //' "$1/stat" | awk '{print $12 + $13}'; }
declare -A before
for task in /proc/"$pid"/task/*; do
  before[$(basename "$task")]=$(cpu_ns "$task")
done
ticks_before=$(cpu_ticks /proc/"$pid")
sleep "$seconds"
ticks=$(( $(cpu_ticks /proc/"$pid") - ticks_before ))
hz=$(getconf CLK_TCK)
threads=$(awk '/^Threads:/ {print $2}' /proc/"$pid"/status)
rss=$(awk '/^VmRSS:/ {print $2 " " $3}' /proc/"$pid"/status)

total=0
asleep=0
report=""
for task in /proc/"$pid"/task/*; do
  id=$(basename "$task")
  used=$(( $(cpu_ns "$task") - ${before[$id]:-0} ))
  total=$((total + used))
  if [ "$used" -gt 0 ]; then
    report+=$(printf '  thread %-8s %-20s %d us' "$id" "$(cat "$task/comm")" $((used / 1000)))$'\n'
  else
    asleep=$((asleep + 1))
  fi
done
echo "idle daemon over ${seconds} s: $(awk -v n="$total" -v s="$seconds" 'BEGIN {printf "%.3f", 100 * n / (s * 1e9)}')% of one core ($((total / 1000)) us of CPU time; $ticks clock ticks of $hz per second)"
echo "threads: $threads  resident memory: $rss"
printf '%s' "$report"
echo "  $asleep threads used no CPU time"
