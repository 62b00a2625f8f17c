#!/usr/bin/env bash
# Starts tavo-streamer with the bundled default configuration in the run
# folder (created on first use): scripts/start-daemon.sh <build dir>
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/release}" && pwd)"
exe="$build/programs/tavo-streamer/tavo-streamer"
run="$root/run"

if [ ! -x "$exe" ]; then
  echo "No executable at $exe: build first (./run.sh)." >&2
  exit 1
fi
mkdir -p "$run/logs" "$run/VOD/Records" "$run/VOD/Downloads" "$run/Temp" "$run/Apps"
if [ ! -f "$run/tavo-streamer.conf" ]; then
  cp "$root/config/tavo-streamer.conf" "$run/tavo-streamer.conf"
fi

cd "$run"
status=0
"$exe" start || status=$?
if [ "$status" -ne 0 ]; then
  echo "tavo-streamer did not start (see above and $run/logs/error.log)." >&2
  exit "$status"
fi
rtmp_port="$(awk '/^port:/ {print $2; exit}' "$run/tavo-streamer.conf")"
ssl_port="$(awk '/^sslPort:/ {print $2; exit}' "$run/tavo-streamer.conf")"
cat <<MSG

tavo-streamer runs in $run
  configuration: $run/tavo-streamer.conf
  logs:          $run/logs/
  status:        $exe status
  stop it with:  $exe stop
  publish:       ffmpeg -re -i INPUT -c:v libx264 -c:a aac -f flv rtmp://127.0.0.1:${rtmp_port:-1935}/live/cam
  play:          ffplay rtmp://127.0.0.1:${rtmp_port:-1935}/live/cam
MSG
if [ -n "$ssl_port" ]; then
  echo "  over TLS:      rtmps://127.0.0.1:$ssl_port/live/cam"
fi
