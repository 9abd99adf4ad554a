#!/usr/bin/env bash
# The shared libraries a built program needs, as its dynamic section names
# them, are exactly the ones it is meant to load: no C++ runtime for
# programs written in the C style, on every architecture they are built for.
#   tests/needed_libraries_test.sh PROGRAM LIBRARY...
set -euo pipefail
# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"
program=$1
shift
command -v readelf >/dev/null ||
	skip_or_fail "readelf is not installed (Debian package binutils)"
section=$(readelf -d "$program") || fatal "readelf cannot read $program"
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' <<<"$section" | sort)
expected=$(printf '%s\n' "$@" | sort)
[[ $needed == "$expected" ]] ||
	fail "$(basename "$program") needs ${needed//$'\n'/ } instead of $*"
finish
