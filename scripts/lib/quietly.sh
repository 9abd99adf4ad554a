# Runs a build step with its output kept in a log, shown only when it fails.
# shellcheck shell=bash

# quietly LOG COMMAND...: runs COMMAND with its standard output and error in
# LOG; when it fails, shows LOG on standard error and ends the script with
# COMMAND's status.  With QUIETLY_TAIL=N set (QUIETLY_TAIL=40 quietly ...),
# only LOG's last N lines are shown, for a log too long to read whole.
quietly() {
	local log=$1 status=0 tail=${QUIETLY_TAIL:-}
	shift
	mkdir -p "$(dirname "$log")"
	"$@" >"$log" 2>&1 || status=$?
	((status != 0)) || return 0
	if [[ $tail =~ ^[1-9][0-9]*$ ]]; then
		tail -n "$tail" "$log" >&2
		echo "failed (status $status): $*; its last $tail lines are" \
			"above, the whole log is $log" >&2
	else
		cat "$log" >&2
		echo "failed (status $status): $*; the log is $log" >&2
	fi
	exit "$status"
}
