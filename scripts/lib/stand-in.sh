# Starts the device stand-in inside a sandbox (sandbox_run --fuse).
# shellcheck shell=bash

# start_stand_in PROGRAM ERRORS ARG...: starts the stand-in PROGRAM with
# ARGs at /dev/packet_receiver, its standard error into the file ERRORS,
# and waits up to 10 s for its mount; stub then holds its pid.  Ends the
# script through the caller's fail when the stand-in ends first or does not
# mount in time.
start_stand_in() {
	local program=$1 errors=$2 i
	shift 2
	"$program" "$@" /dev/packet_receiver 2>"$errors" &
	stub=$!
	for ((i = 0; i < 200; i++)); do
		grep -q ' /dev/packet_receiver .* - fuse' /proc/self/mountinfo &&
			return 0
		kill -0 "$stub" 2>/dev/null ||
			fail "the device stand-in did not start: $(<"$errors")"
		sleep 0.05
	done
	fail "the device stand-in did not mount in time"
}
