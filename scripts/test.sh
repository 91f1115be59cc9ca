#!/bin/bash
# Runs the whole test suite of build/ (made by scripts/setup.sh); arguments
# go to ctest (for example -R <regex> -j 2).
# The services listen on every address by design, so the suite runs in a
# private network namespace with only loopback up whenever that is possible.
#
# Every test runs once, and a first failure fails the run. Only the tests
# labelled "realtime" (they measure real time against a card and cannot be
# made causal; each says why) may run once more: every one that needed its
# second run is named at the end, so a flaky test shows in every log.
set -uo pipefail
cd "$(dirname "$0")/.."

if [ ! -f build/CTestTestfile.cmake ]; then
  echo "test.sh: no build/ here, run scripts/setup.sh first" >&2
  exit 2
fi

if [ -z "${VANTREL_IN_NETNS:-}" ] && command -v unshare >/dev/null && \
   unshare -n true 2>/dev/null; then
  exec unshare -n env VANTREL_IN_NETNS=1 bash -c 'ip link set lo up && exec "$@"' _ "$0" "$@"
fi
if [ -z "${VANTREL_IN_NETNS:-}" ]; then
  echo "test.sh: notice: no private network namespace here, tests run on the host loopback" >&2
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Leaks inside the outside libraries (MLT, ffmpeg, fontconfig...) are
# suppressed by the one list the station uses too; a leak of ours still fails.
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan-outside.supp:print_suppressions=0}"
JOBS=$(nproc)
CTEST=(ctest --test-dir build --output-on-failure -j "$JOBS" --timeout 300)
FAILED_LOG=build/Testing/Temporary/LastTestsFailed.log

rc=0
"${CTEST[@]}" -LE realtime "$@" || rc=1

# The realtime tests: once, then the failed ones once more. ctest rewrites
# its list of failed tests only when some fail.
rm -f "$FAILED_LOG"
retried=()
if ! "${CTEST[@]}" -L realtime "$@"; then
  if [ -s "$FAILED_LOG" ]; then
    mapfile -t first < <(cut -d: -f2- "$FAILED_LOG")
    echo "test.sh: the realtime tests that failed run once more: ${first[*]}"
    again=()
    if ! "${CTEST[@]}" -L realtime "$@" --rerun-failed; then
      rc=1
      mapfile -t again < <(cut -d: -f2- "$FAILED_LOG")
    fi
    for name in "${first[@]}"; do
      printf '%s\n' "${again[@]}" | grep -qxF -- "$name" || retried+=("$name")
    done
  else
    rc=1  # ctest itself failed, with no test failed
  fi
fi

echo
echo "Tests that needed their second run (realtime, flaky):"
for name in "${retried[@]}"; do echo "  $name"; done
exit "$rc"
