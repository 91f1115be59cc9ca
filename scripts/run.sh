#!/bin/bash
# Runs the suite as a small station: VantrelWatchdog starts the library,
# the engine (its output an MXF file written by MLT's avformat consumer,
# so no card or display is needed) and one bus of the channel automation,
# whose playlist of four short clips starts a few seconds ahead. It runs in
# the foreground until Ctrl-C.
#
#   scripts/run.sh [--dir DIR]              build (or reuse) the station, run it
#   scripts/run.sh [--dir DIR] exec CMD...  run CMD beside the running station
#
# Everything lives in DIR (default run/ in the checkout, ignored by git):
# the clips are made with ffmpeg only when missing, so a second run starts
# at once. The services listen on every address, so the station runs in a
# private network namespace with only loopback up whenever that is possible
# (unshare, as root or through a user namespace): nothing outside the
# machine's own loopback, and nothing of the host's, can reach it. "exec"
# enters that namespace, for a client of the station's XML-RPC ports.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
DIR="$ROOT/run"
BUILD="${VANTREL_BUILD_DIR:-$ROOT/build}"
PORTS=(9000 8000 8001 3001)  # supervisor, library, engine, box: the defaults

usage() {
  sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case "$1" in
    --dir) [ $# -ge 2 ] || usage; DIR="$2"; shift 2 ;;
    --dir=*) DIR="${1#--dir=}"; shift ;;
    -h|--help) usage ;;
    exec) break ;;
    *) echo "run.sh: unknown argument [$1]" >&2; usage ;;
  esac
done
mkdir -p "$DIR"
DIR="$(cd "$DIR" && pwd)"
[ -d "$BUILD" ] && BUILD="$(cd "$BUILD" && pwd)"
PIDFILE="$DIR/station.pid"

running_pid() {
  local pid
  pid="$(cat "$PIDFILE" 2>/dev/null)" || return 1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && \
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$BUILD/src/watchdog/VantrelWatchdog" ] && echo "$pid"
}

if [ "${1:-}" = exec ]; then
  shift
  [ $# -gt 0 ] || usage
  pid="$(running_pid)" || { echo "run.sh: no station runs in $DIR" >&2; exit 1; }
  if [ "$(readlink /proc/$pid/ns/net)" = "$(readlink /proc/self/ns/net)" ]; then
    exec "$@"
  elif [ "$(id -u)" = 0 ]; then
    exec nsenter -t "$pid" -n "$@"
  else
    exec nsenter -t "$pid" -U -n --preserve-credentials "$@"
  fi
fi

for p in src/watchdog/VantrelWatchdog src/lib/VantrelLib src/io/VantrelIO src/box/VantrelBox1; do
  if [ ! -x "$BUILD/$p" ]; then
    echo "run.sh: $BUILD/$p is missing: run scripts/setup.sh first" >&2
    exit 2
  fi
done
for t in ffmpeg ffprobe python3; do
  command -v "$t" >/dev/null || { echo "run.sh: $t is missing: run scripts/setup.sh first" >&2; exit 2; }
done
if pid="$(running_pid)"; then
  echo "run.sh: a station already runs in $DIR (pid $pid)" >&2
  exit 1
fi

# A sanitizer build checks for leaks at each program's exit: leaks inside
# the outside libraries (MLT, ffmpeg, fontconfig) are passed over by the one
# list the tests use too, so a clean stop exits 0 and a leak of ours still
# fails it. The supervisor hands the options on to every program.
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$ROOT/scripts/lsan-outside.supp:print_suppressions=0}"

# Every file the run writes stays in DIR, caches of the tools included.
export TMPDIR="$DIR/tmp" XDG_CACHE_HOME="$DIR/tmp/cache" PYTHONDONTWRITEBYTECODE=1
mkdir -p "$TMPDIR"

NETNS=()
if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  NETNS=(unshare -n)
elif unshare -rn true 2>/dev/null; then
  NETNS=(unshare -rn)
fi
if [ ${#NETNS[@]} -eq 0 ]; then
  for port in "${PORTS[@]}"; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "run.sh: port $port is taken on this machine; stop what listens there first" >&2
      exit 1
    fi
  done
fi

echo "Preparing the station in $DIR ..."
python3 "$ROOT/scripts/vantrel_station.py" prepare --dir "$DIR" --build "$BUILD" \
  --ports "$(IFS=,; echo "${PORTS[*]}")" > "$DIR/tmp/prepare.txt"
arl="$(sed -n 's/^arl //p' "$DIR/tmp/prepare.txt")"

cat <<EOF

  Station:   $DIR
  Clips:     $DIR/library/  (four 4 s clips)
  Playlist:  $DIR/bus/demo.ply  (loaded on bus 0 once the library lists the clips,
             its first event 5 s later)
  Output:    $DIR/output/program.mxf   (ffprobe / ffplay it once events have played)
  As-run:    $arl
  Logs:      $DIR/logs/  (VantrelWatchdog.log, lib.log, io.log, box1.log)
  Ports:     supervisor ${PORTS[0]}, library ${PORTS[1]}, engine ${PORTS[2]}, box ${PORTS[3]} on 127.0.0.1
EOF
if [ ${#NETNS[@]} -gt 0 ]; then
  cat <<EOF
  Network:   a private namespace with only loopback; reach it with
             scripts/run.sh exec python3 -c "import xmlrpc.client as x; print(x.ServerProxy('http://127.0.0.1:${PORTS[3]}/RPC2').VantrelBox.GetState(0))"
EOF
else
  echo "  Network:   notice: no private network namespace here; the services listen on every address of this machine"
fi
echo
echo "Running VantrelWatchdog; Ctrl-C stops the station."

LOADER_PID="$DIR/tmp/loader.pid"
rm -f "$LOADER_PID"
# The supervisor runs beside this script, which waits for it: a stop
# signal to the script (SIGTERM, SIGHUP, SIGINT from a process manager or
# kill) is passed on, and the supervisor stops its programs in order as on
# Ctrl-C, which reaches both from the terminal. The playlist loader is
# started from a subshell that ends at once, so it is no child of the
# supervisor (which reaps only its programs) and leaves no zombie there.
"${NETNS[@]}" bash -c 'echo $$ > "$1"; if command -v ip >/dev/null; then ip link set lo up 2>/dev/null || true; fi
  (python3 "$4" load --dir "$5" --build "$6" --ports "$7" & echo $! > "$8")
  exec "$2" "$3"' _ "$PIDFILE" "$BUILD/src/watchdog/VantrelWatchdog" "$DIR/watchdog.conf" \
  "$ROOT/scripts/vantrel_station.py" "$DIR" "$BUILD" "$(IFS=,; echo "${PORTS[*]}")" "$LOADER_PID" &
sup=$!
trap 'kill -TERM "$sup" 2>/dev/null || true' TERM HUP INT
rc=0
while :; do
  rc=0
  wait "$sup" || rc=$?
  kill -0 "$sup" 2>/dev/null || break
done
trap - TERM HUP INT
# A loader still waiting for the library has nothing left to load into.
if lpid="$(cat "$LOADER_PID" 2>/dev/null)" && [ -n "$lpid" ] && \
   grep -q vantrel_station "/proc/$lpid/cmdline" 2>/dev/null; then
  kill -TERM "$lpid" 2>/dev/null || true
fi
rm -f "$PIDFILE" "$LOADER_PID"
echo
echo "Stopped (status $rc). Output: $DIR/output/program.mxf  As-run: $arl  Logs: $DIR/logs/"
exit "$rc"
