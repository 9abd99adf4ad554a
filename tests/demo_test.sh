#!/usr/bin/env bash
# Runs scripts/demo for a few seconds and checks that packages with CPU
# readings reached the device, that it ended by itself with status 0, and
# that it left no mount, process or file behind.
set -euo pipefail
source_dir=$1 build=$(cd "$2" && pwd)
out=$(mktemp "$build/demo_test.XXXXXX")
trap 'rm -f "$out"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

had_pipe=no
[[ -e /tmp/pipeTwo ]] && had_pipe=yes
status=0
TELEMETRY_BUILD_DIR=$build timeout 60 "$source_dir/scripts/demo" --seconds 5 >"$out" 2>&1 </dev/null || status=$?
cat "$out"

((status == 0)) || fail "the demo ended with status $status"
first=$(head -n 1 "$out")
[[ $first == "Reading CPU 0's frequency from "* || $first == *"a simulated one stands in"* ]] ||
	fail "the first line does not say where readings come from: $first"
mapfile -t values < <(sed -n 's/^device  *|.* 34 bytes  SENDER=0x91 VALUE_ID=0 VALUE=\([0-9]\.[0-9]\{3\}\)$/\1/p' "$out")
((${#values[@]} >= 3)) || fail "only ${#values[@]} packages with a reading reached the device"
if [[ $first == *simulated* ]]; then
	distinct=$(printf '%s\n' "${values[@]}" | sort -u | wc -l)
	((distinct >= 2)) || fail "the simulated readings did not change: ${values[*]}"
fi
grep -q '^package_sender  | Wrote 34 bytes to /dev/packet_receiver$' "$out" ||
	fail "no progress line of package_sender"
grep -q '^cpu_freq_writer | Wrote CPU freq: [0-9.]* GHz$' "$out" ||
	fail "no progress line of cpu_freq_writer"

if pgrep -f "$build/bin/" >/dev/null; then
	fail "processes left behind: $(pgrep -a -f "$build/bin/")"
fi
! grep -q ' /dev/packet_receiver ' /proc/self/mountinfo || fail "the device is still mounted"
[[ $had_pipe == yes || ! -e /tmp/pipeTwo ]] || fail "/tmp/pipeTwo was left on the host"

((failures == 0))
