# Process figures for the shell benchmarks; sourced, not run.

# A free loopback port of the socket type given (SOCK_STREAM, SOCK_DGRAM).
free_port() {
  python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET, getattr(socket, sys.argv[1])); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' "$1"
}
# The pid and all its descendants.
tree() {
  local p=$1 c
  echo "$p"
  for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do tree "$c"; done
}
# CPU ticks (utime + stime) and KB resident of a process tree.
tree_ticks() {
  local t=0 p st
  for p in $(tree "$1"); do
    st=$(cat /proc/"$p"/stat 2>/dev/null) || continue
    st=${st##*) }
    read -r -a f <<<"$st"
    t=$((t + f[11] + f[12]))
  done
  echo "$t"
}
tree_rss() {
  local r=0 p k
  for p in $(tree "$1"); do
    k=$(awk '/^VmRSS:/ {print $2}' /proc/"$p"/status 2>/dev/null) || k=0
    r=$((r + ${k:-0}))
  done
  echo "$r"
}
# Context switches (voluntary and not) of every thread of a process tree so
# far; the threads that have ended no longer count.
tree_ctxt() {
  local p
  for p in $(tree "$1"); do
    cat /proc/"$p"/task/*/status 2>/dev/null
  done | awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ {n += $2} END {print n + 0}'
}
