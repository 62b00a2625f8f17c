# Starting the daemon for the shell benchmarks; sourced, not run.

# start_daemon EXE DIR: starts the daemon from DIR (its working directory)
# and prints its pid; says why on stderr and fails when it did not start or
# cannot be found.
start_daemon() {
  local exe=$1 dir=$2 p pid=""
  if ! (cd "$dir" && "$exe" start) | grep -q "started successfully"; then
    echo "the daemon did not start (is another one running?)" >&2
    return 1
  fi
  for p in $(pidof tavo-streamer); do
    [ "$(readlink /proc/"$p"/cwd)" = "$dir" ] && pid=$p
  done
  if [ -z "$pid" ]; then
    echo "the daemon is not to be found" >&2
    return 1
  fi
  echo "$pid"
}
