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

# daemon_exe ROOT BUILD: prints the path of the daemon in the build folder
# BUILD, configuring and building it there first when it is missing.
daemon_exe() {
  local root=$1 build=$2 exe="$2/programs/tavo-streamer/tavo-streamer"
  if [ ! -x "$exe" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVO_TESTS=OFF -DTAVO_BENCH=OFF >/dev/null || return
    cmake --build "$build" --target tavo-streamer >/dev/null || return
  fi
  echo "$exe"
}
