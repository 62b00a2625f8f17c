# Sourced by run.sh and test.sh: installs the Debian packages that are missing.
TAVO_BUILD_PACKAGES="cmake ninja-build g++ pkg-config libssl-dev openssl ccache"
# The daemon tests run the client, which finds the daemon with pidof (sysvinit-utils),
# and GStreamer as a second player of RTMP and RTSP.
TAVO_TEST_PACKAGES="libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-dev curl python3 ffmpeg mediainfo sysvinit-utils gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav libxml2-utils"
# The browser tests play in Debian's Chromium through puppeteer-core and
# dash.js, which tests/browser installs from the npm registry by its lock
# file (ensure_browser_harness).
TAVO_BROWSER_PACKAGES="chromium"
# The RTMP and DASH fan-out benchmarks measure nginx-rtmp beside the daemon.
TAVO_BENCH_PACKAGES="nginx-light libnginx-mod-rtmp"
# scripts/stress-tests.sh keeps every core busy while the tests run.
TAVO_STRESS_PACKAGES="stress-ng"

ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then
      echo "missing packages and not root: ${missing[*]}" >&2
      return 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# Chromium, node and npm, and the harness's npm packages as its lock file
# pins them (puppeteer-core downloads no browser: the tests use Debian's).
ensure_browser_harness() {
  ensure_packages $TAVO_BROWSER_PACKAGES
  if ! command -v npm >/dev/null 2>&1; then
    ensure_packages nodejs npm
  fi
  local dir
  dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/browser"
  # node_modules/.tavo-lock: the lock file the installed packages follow.
  if ! cmp -s "$dir/package-lock.json" "$dir/node_modules/.tavo-lock" 2>/dev/null; then
    (cd "$dir" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund && cp package-lock.json node_modules/.tavo-lock)
  fi
}

# The ctest resource spec that says how many program tests (each with a
# daemon and its real clients) run at a time where they have namespaces of
# their own: DAEMON_TESTS, default half the cores and at least 2. Writes
# BUILD/ctest-resources.json and prints its path.
daemon_test_resources() {
  local build=$1
  local slots=${DAEMON_TESTS:-$(( $(nproc) / 2 ))}
  [ "$slots" -ge 2 ] || slots=2
  local file
  file="$(cd "$build" && pwd)/ctest-resources.json"
  printf '{"version": {"major": 1, "minor": 0}, "local": [{"daemon": [{"id": "0", "slots": %d}]}]}\n' "$slots" > "$file"
  echo "$file"
}
