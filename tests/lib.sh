# What the shell tests share: one way to fail a check, to give up and to skip.
# shellcheck shell=bash

failures=0

# fail MESSAGE: a check failed; the test goes on and ends failed (finish).
fail() {
	echo "FAIL: $*" >&2
	failures=$((failures + 1))
}

# fatal MESSAGE: a check failed that the rest of the test depends on.
fatal() {
	echo "FAIL: $*" >&2
	exit 1
}

# skip_or_fail MESSAGE: the machine lacks what the test needs; skipped
# (ctest's SKIP_RETURN_CODE 77), except under CI, where it fails.
skip_or_fail() {
	echo "$*"
	[[ -z ${CI:-} ]] || exit 1
	exit 77
}

# finish: ends the test, failed when any check failed.
finish() {
	((failures == 0)) || exit 1
	exit 0
}
