# Shared by the benchmark scripts in bench/ (sourced, not run). Each script
# prints one line of figures on stdout; everything else goes to stderr.
#
# After sourcing: $work is a temporary folder removed on exit, $build the build
# folder (BUILD, default build/), and the functions below start the test server,
# run programs under /usr/bin/time -v, read the reports and set up rclone.

set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bench_dir=$PWD/bench
build=$(realpath -m "${BUILD:-build}")
bench_name=$(basename "$0")

die() {
  echo "bench/$bench_name: $*" >&2
  exit 1
}
note() { echo "bench/$bench_name: $*" >&2; }

need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool is missing; run scripts/setup"
  done
}
need_tools rclone openssl python3 /usr/bin/time
for program in sarvo sarvo-testserver; do
  [ -x "$build/$program" ] || die "$build/$program is missing; build it first (cmake --build $build)"
done

# Kept under /tmp unless BENCH_TMP names another folder (on the disk to measure).
work=$(mktemp -d "${BENCH_TMP:-/tmp}/sarvo-bench.XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
# `sarvo sync` keeps its state in the data folder (and replaced local versions
# in the trash): folders of the benchmark's own leave the user's untouched and
# each run starts afresh.
mkdir -p "$work/tmp" "$work/data"
export TMPDIR="$work/tmp" XDG_DATA_HOME="$work/data"
unset LOCALAPPDATA

random_word() { od -An -N12 -tx1 /dev/urandom | tr -d ' \n'; }

# Starts a fresh test server with one account on loopback; sets $url,
# $server_pid, the command array $sarvo and exports SARVO_EMAIL/SARVO_PASSWORD for `sarvo`.
start_server() {
  SARVO_EMAIL="bench@example.com"
  SARVO_PASSWORD="bench-$(random_word)"
  export SARVO_EMAIL SARVO_PASSWORD
  "$build/sarvo-testserver" --listen 127.0.0.1:0 --account "$SARVO_EMAIL:$SARVO_PASSWORD:pbkdf2" \
    >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  url=""
  local first
  for _ in $(seq 1 300); do
    first=$(head -n 1 "$work/server.out" 2>/dev/null || true)
    case "$first" in
      "listening on http://127.0.0.1:"*)
        url=${first#listening on }
        sarvo=("$build/sarvo" --server "$url")  # run as "${sarvo[@]}" COMMAND ...
        return 0
        ;;
    esac
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/server.out" "$work/server.err" >&2
  die "the test server did not start"
}

# CPU seconds (user + system) the test server has used so far.
server_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.3f", ($12 + $13) / hz }' \
    "/proc/$server_pid/stat"
}

# Seconds the test server's request handlers have taken so far, summed over its
# threads: SIGUSR1 makes it print "served N requests, handlers busy S s". Its CPU
# time alone would overstate its part, since it watches an idle connection for
# a moment before sleeping.
server_handlers() {
  local lines
  lines=$(wc -l <"$work/server.out")
  kill -USR1 "$server_pid"
  for _ in $(seq 1 100); do
    [ "$(wc -l <"$work/server.out")" -gt "$lines" ] && break
    sleep 0.02
  done
  awk '/^served / { s = $6 } END { print (s == "" ? 0 : s) }' "$work/server.out"
}

# timed NAME PROGRAM ARGS...: runs the program under /usr/bin/time -v with its
# output in $work/NAME.out and .err and the report in $work/NAME.time; records
# the test server's CPU seconds during the run in $work/NAME.server and its
# handlers' seconds in $work/NAME.handlers. A failed run stops the benchmark
# with its error output.
timed() {
  local name=$1
  shift
  local before=0 handlers_before=0
  if [ -n "$server_pid" ]; then
    before=$(server_cpu)
    handlers_before=$(server_handlers)
  fi
  if ! /usr/bin/time -v -o "$work/$name.time" "$@" >"$work/$name.out" 2>"$work/$name.err"; then
    tail -n 20 "$work/$name.err" >&2
    die "$name failed: $*"
  fi
  if [ -n "$server_pid" ]; then
    awk -v a="$before" -v b="$(server_cpu)" 'BEGIN { printf "%.3f", b - a }' >"$work/$name.server"
    awk -v a="$handlers_before" -v b="$(server_handlers)" 'BEGIN { printf "%.3f", b - a }' >"$work/$name.handlers"
  else
    echo 0 >"$work/$name.server"
    echo 0 >"$work/$name.handlers"
  fi
}

# Figures from the report of a `timed` run.
wall() {  # wall-clock seconds
  awk -F': ' '/Elapsed \(wall clock\)/ {
    n = split($2, p, ":"); s = 0
    for (i = 1; i <= n; i++) s = s * 60 + p[i]
    print s }' "$work/$1.time"
}
cpu() {  # user + system seconds
  awk -F': ' '/User time|System time/ { s += $2 } END { printf "%.2f", s }' "$work/$1.time"
}
peak_kib() { awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/$1.time"; }
peak_mib() { awk -v k="$(peak_kib "$1")" 'BEGIN { printf "%.1f", k / 1024 }'; }
server_share() {  # the test server's handler seconds during the run (summed over its threads), as a share of its wall time
  awk -v s="$(cat "$work/$1.handlers")" -v w="$(wall "$1")" 'BEGIN { printf "%.0f%%", (w > 0 ? 100 * s / w : 0) }'
}

# One-core AES-256-GCM speed in MB/s (openssl speed runs one thread unless asked).
aes_gcm_mbs() {
  openssl speed -evp aes-256-gcm -bytes 8388608 -seconds "${AES_SECONDS:-3}" 2>/dev/null |
    awk '/^AES-256-GCM/ { sub(/k$/, "", $2); printf "%.0f", $2 / 1000 }'
}

# Points rclone at a configuration of its own in $work (never the user's) with
# a remote `crypt:` that encrypts names and contents into $work/rclone-remote.
# Both passwords are random and stored obscured, as rclone expects.
setup_rclone() {
  export RCLONE_CONFIG="$work/rclone.conf"
  mkdir -p "$work/rclone-remote"
  {
    echo "[crypt]"
    echo "type = crypt"
    echo "remote = $work/rclone-remote"
    echo "filename_encryption = standard"
    echo "directory_name_encryption = true"
    echo "password = $(rclone obscure "$(random_word)")"
    echo "password2 = $(rclone obscure "$(random_word)")"
  } >"$RCLONE_CONFIG"
  chmod 600 "$RCLONE_CONFIG"
  # bisync keeps its listings under the cache folder; keep that in $work too.
  export RCLONE_CACHE_DIR="$work/rclone-cache"
}

# make_tree DIR ITEMS: a tree of ITEMS files and folders (folders are 1,400 of
# every 21,400, files 0 to 4 KiB of random bytes), the same for the same ITEMS.
make_tree() {
  python3 "$bench_dir/make_tree.py" "$1" "$2" >&2
}

# Runs NAME several times (RUNS, default 5) under /usr/bin/time and keeps the
# report of the median run by wall time as $work/NAME.time (and .server).
timed_median() {
  local name=$1
  shift
  local runs=${RUNS:-5} i
  for i in $(seq 1 "$runs"); do
    timed "$name.$i" "$@"
    echo "$(wall "$name.$i") $i"
  done | sort -n | awk -v m="$(((runs + 1) / 2))" 'NR == m { print $2 }' >"$work/$name.median"
  i=$(cat "$work/$name.median")
  cp "$work/$name.$i.time" "$work/$name.time"
  cp "$work/$name.$i.server" "$work/$name.server"
  cp "$work/$name.$i.handlers" "$work/$name.handlers"
  cp "$work/$name.$i.err" "$work/$name.err"
}

# The phase times a `timed` run of `sarvo sync` with SARVO_TIMINGS=1 printed on
# stderr (lines "timing: PHASE SECONDS s"), joined on one line.
phase_split() {
  awk '/^timing: / { sub(/^timing: /, ""); out = out (out == "" ? "" : ", ") $0 }
       END { print out == "" ? "no phase times printed" : "split: " out }' "$work/$1.err"
}
