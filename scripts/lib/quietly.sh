# Runs a build step with its output kept in a log, shown only when it fails.
# shellcheck shell=bash

# quietly LOG COMMAND...: runs COMMAND with its standard output and error in
# LOG; when it fails, shows LOG on standard error and ends the script with
# COMMAND's status.
quietly() {
	local log=$1 status=0
	shift
	mkdir -p "$(dirname "$log")"
	"$@" >"$log" 2>&1 || status=$?
	if ((status != 0)); then
		cat "$log" >&2
		echo "failed (status $status): $*; the log is $log" >&2
		exit "$status"
	fi
}
