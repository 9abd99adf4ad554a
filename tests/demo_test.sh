#!/usr/bin/env bash
# Runs scripts/demo for a few seconds and checks that packages with CPU
# readings reached the device, that it ran at least those seconds and ended
# by itself with status 0, and that it left no mount, process, file or
# /run/mount/utab entry behind.
# Where the demo cannot run here (status 3, with its one-line reason) the
# test is skipped with that reason (status 77), except under CI, where it
# fails.  Under CI as root it also runs the demo as nobody, from a copy of
# the sources with a build folder nobody owns: that must show readings too,
# or end with status 3 and its one-line reason.
set -euo pipefail
# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"
source_dir=$1 build=$(cd "$2" && pwd)
work=$(mktemp -d "$build/demo_test.XXXXXX")
trap 'rm -rf "$work"' EXIT

utab_state() {
	if [[ -e /run/mount/utab ]]; then
		stat -c '%i %s %y' /run/mount/utab
		cksum </run/mount/utab
	else
		echo missing
	fi
}

seconds=5

# Each line read, after the time it came at (microseconds since the epoch).
stamp() {
	local line
	while IFS= read -r line; do
		printf '%s %s\n' "${EPOCHREALTIME/./}" "$line"
	done
}

# run_demo OUT BUILD COMMAND...: the demo's output in OUT, and in OUT.times
# with the time each line came; its status in $status.
run_demo() {
	local out=$1 demo_build=$2
	shift 2
	local statuses
	set +e
	"$@" env TELEMETRY_BUILD_DIR="$demo_build" \
		timeout 100 "${demo:?}" --seconds "$seconds" 2>&1 </dev/null |
		stamp >"$out.times"
	statuses=("${PIPESTATUS[@]}")
	set -e
	status=${statuses[0]}
	cut -d' ' -f2- "$out.times" >"$out"
	cat "$out"
}

# The microseconds between the first line of OUT.times that begins with
# FROM and the first after it that begins with TO; empty when either is
# missing.
time_between() {
	awk -v from="$2" -v to="$3" '
		{ line = substr($0, index($0, " ") + 1) }
		!start && index(line, from) == 1 { start = $1; next }
		start && index(line, to) == 1 { print $1 - start; exit }
	' "$1.times"
}

# The one-line reason of a demo that cannot run here: status 3 and nothing
# after "demo: building..." but that line.
check_reason() {
	local out=$1
	mapfile -t lines <"$out"
	if ((${#lines[@]} != 2)) || [[ ${lines[0]} != "demo: building..." ||
		${lines[1]} != "demo: "*"; "* ]]; then
		fail "the demo ended with status 3 but not with one line saying why"
	fi
}

# What a demo that ran must have shown, and must not have left running.
check_readings() {
	local out=$1 demo_build=$2 first source
	((status == 0)) || fail "the demo ended with status $status"
	first=$(sed -n 1p "$out") source=$(sed -n 2p "$out")
	[[ $first == "demo: building..." ]] ||
		fail "the first line does not say it is building: $first"
	[[ $source == "Reading CPU 0's frequency from "* ||
		$source == *"a simulated one stands in"* ]] ||
		fail "the second line does not say where readings come from: $source"
	mapfile -t values < <(sed -n 's/^device  *|.* 34 bytes  SENDER=0x91 VALUE_ID=0 VALUE=\([0-9]\.[0-9]\{3\}\)$/\1/p' "$out")
	((${#values[@]} >= 3)) ||
		fail "only ${#values[@]} packages with a reading reached the device"
	if [[ $source == *simulated* ]]; then
		distinct=$(printf '%s\n' "${values[@]}" | sort -u | wc -l)
		((distinct >= 2)) || fail "the simulated readings did not change: ${values[*]}"
	fi
	grep -q '^package_sender  | Wrote 34 bytes to /dev/packet_receiver$' "$out" ||
		fail "no progress line of package_sender"
	grep -q '^cpu_freq_writer | Wrote CPU freq: [0-9.]* GHz$' "$out" ||
		fail "no progress line of cpu_freq_writer"
	local ran
	ran=$(time_between "$out" "demo: running for $seconds s" "demo: stopped")
	[[ -n $ran ]] || fail "no running and stopped lines"
	((${ran:-0} >= seconds * 1000000)) ||
		fail "--seconds $seconds ran for only $((${ran:-0} / 1000)) ms"
	if pgrep -f "$demo_build/bin/" >/dev/null; then
		fail "processes left behind: $(pgrep -a -f "$demo_build/bin/")"
	fi
}

had_pipe=no
[[ -e /tmp/pipeTwo ]] && had_pipe=yes
utab=$(utab_state)
demo=$source_dir/scripts/demo
run_demo "$work/out" "$build"
if ((status == 3)); then
	check_reason "$work/out"
	((failures == 0)) || finish
	skip_or_fail "$(tail -n 1 "$work/out")"
fi
check_readings "$work/out" "$build"
! grep -q ' /dev/packet_receiver ' /proc/self/mountinfo || fail "the device is still mounted"
[[ $had_pipe == yes || ! -e /tmp/pipeTwo ]] || fail "/tmp/pipeTwo was left on the host"
[[ $(utab_state) == "$utab" ]] || fail "the demo changed /run/mount/utab"

if [[ -n ${CI:-} && $(id -u) -eq 0 ]]; then
	echo "--- the demo as nobody"
	# A copy that nobody can reach, which $build (under /root, say) may not be.
	copy=$(mktemp -d /var/tmp/demo_test.XXXXXX)
	trap 'rm -rf "$work" "$copy"' EXIT
	chmod 0755 "$copy"
	mkdir "$copy/src" "$copy/build"
	git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
		tar -C "$source_dir" --null -T - -cf - | tar -C "$copy/src" -xf -
	chown 65534:65534 "$copy/build"
	demo=$copy/src/scripts/demo
	run_demo "$work/nobody" "$copy/build" \
		setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$copy/build"
	if ((status == 3)); then
		check_reason "$work/nobody"
	else
		check_readings "$work/nobody" "$copy/build"
	fi
fi

finish
