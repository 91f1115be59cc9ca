#!/bin/sh
# Stands in for the machine's reboot and halt commands in the tests: records
# its name and arguments, then exits with WD_POWER_EXIT (default 0).
printf '%s\n' "$(basename "$0")${*:+ $*}" >> "${WD_POWER_LOG:-/dev/null}"
exit "${WD_POWER_EXIT:-0}"
