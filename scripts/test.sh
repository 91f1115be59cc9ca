#!/bin/bash
# Runs the whole test suite of build/ (made by scripts/setup.sh).
# The services listen on every address by design, so the suite runs in a
# private network namespace with only loopback up whenever that is possible.
set -uo pipefail
cd "$(dirname "$0")/.."

if [ ! -f build/CTestTestfile.cmake ]; then
  echo "test.sh: no build/ here, run scripts/setup.sh first" >&2
  exit 2
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Leaks inside the outside libraries (MLT, ffmpeg, fontconfig...) are
# suppressed by the one list the station uses too; a leak of ours still fails.
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan-outside.supp:print_suppressions=0}"
JOBS=$(nproc)
# A failed test runs once more: a few in-process engine cases still meet a
# rare race inside MLT's own modules (see README); a real fault fails twice.
CTEST=(ctest --test-dir build --output-on-failure -j "$JOBS" --timeout 300 --repeat until-pass:2 "$@")

if [ -z "${VANTREL_IN_NETNS:-}" ] && command -v unshare >/dev/null && \
   unshare -n true 2>/dev/null; then
  exec unshare -n env VANTREL_IN_NETNS=1 bash -c 'ip link set lo up && exec "$@"' _ "${CTEST[@]}"
fi
if [ -z "${VANTREL_IN_NETNS:-}" ]; then
  echo "test.sh: notice: no private network namespace here, tests run on the host loopback" >&2
fi
exec "${CTEST[@]}"
