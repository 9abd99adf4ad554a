#!/usr/bin/env bash
# An interrupted end-to-end test leaves no process behind.  The test that
# runs the collector under strace (whose tracee is no child of the harness)
# is ended while the collector runs, by SIGINT as from Ctrl-C, by SIGTERM,
# SIGHUP, and SIGKILL as from ctest's timeout; then nothing may be left in
# its private mount namespace.  Arguments: the sampler's end-to-end test
# program and the folder of the programs it runs.
set -euo pipefail
# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"
test_program=$1 bin=$2
# The harness is under test: this build's programs, natively.
unset TELEMETRY_BIN_DIR TELEMETRY_EMULATOR
filter=Sampler.ReopenLosesNothingAWriterWroteInBetween
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# in_namespace NS: each process whose mount namespace is NS, with its
# command line.
in_namespace() {
	local p
	for p in /proc/[0-9]*; do
		[[ $(readlink "$p/ns/mnt" 2>/dev/null) == "$1" ]] || continue
		echo "${p#/proc/} $(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)"
	done
}

# traced_collector TEST_PID: the collector that strace runs for the test,
# a grandchild of the test process.
traced_collector() {
	local tracer pid
	# shellcheck disable=SC2013  # the files hold pids separated by blanks
	for tracer in $(cat "/proc/$1"/task/*/children 2>/dev/null); do
		for pid in $(cat "/proc/$tracer"/task/*/children 2>/dev/null); do
			if [[ $(readlink "/proc/$pid/exe" 2>/dev/null) == \
				"$bin/package_sender" ]]; then
				echo "$pid"
				return 0
			fi
		done
	done
	return 1
}

# interrupt SIGNAL: runs the test until its collector runs, ends it by
# SIGNAL and checks that nothing of it is left.
interrupt() {
	local sig=$1 out=$work/$1.out test_pid collector='' ns status left
	local deadline=$((SECONDS + 60))
	# A command started in the background ignores SIGINT; one started from
	# a terminal, as under Ctrl-C, does not.
	env --default-signal=INT "$test_program" --gtest_filter="$filter" \
		>"$out" 2>&1 &
	test_pid=$!
	until collector=$(traced_collector "$test_pid"); do
		if ! kill -0 "$test_pid" 2>/dev/null || ((SECONDS > deadline)); then
			break
		fi
		sleep 0.01
	done
	if [[ -z $collector ]]; then
		kill -KILL "$test_pid" 2>/dev/null || true
		status=0
		wait "$test_pid" || status=$?
		if grep -q '^\[  SKIPPED \]' "$out"; then
			skip_or_fail "$(grep -m 1 -B 1 '^\[  SKIPPED \]' "$out" | head -n 1)"
		fi
		cat "$out"
		fatal "SIG$sig: the test's traced collector did not start"
	fi
	ns=$(readlink "/proc/$collector/ns/mnt")
	kill "-$sig" "$test_pid"
	status=0
	wait "$test_pid" || status=$?
	((status == 128 + $(kill -l "$sig"))) ||
		fail "SIG$sig: the test ended with status $status"
	deadline=$((SECONDS + 10))
	while left=$(in_namespace "$ns") && [[ -n $left ]]; do
		if ((SECONDS > deadline)); then
			fail "SIG$sig left behind: $left"
			# shellcheck disable=SC2046  # one pid a line
			kill -KILL $(cut -d' ' -f1 <<<"$left") 2>/dev/null || true
			return
		fi
		sleep 0.01
	done
	echo "SIG$sig: nothing left"
}

# The four at once, each in a namespace of its own; each one's lines, then
# the worst of their statuses (a failure before a skip).
signals=(INT TERM HUP KILL)
pids=()
for sig in "${signals[@]}"; do
	(
		interrupt "$sig"
		finish
	) >"$work/$sig.log" 2>&1 &
	pids+=($!)
done
status=0
for i in "${!signals[@]}"; do
	result=0
	wait "${pids[$i]}" || result=$?
	cat "$work/${signals[$i]}.log"
	if ((result == 77 && status == 0)); then
		status=77
	elif ((result != 0 && result != 77)); then
		status=1
	fi
done
exit "$status"
