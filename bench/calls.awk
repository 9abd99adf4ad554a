# Counts a collector's system calls in its strace output (strace -o FILE
# -qq -s 0 -ttt -T): the start-up, from its exec up to and with its first
# package write, and the calls per cycle over the measured cycles, a cycle
# ending with its package write (failed or short ones too).  The variables
# warmup and cycles say which: those after the package write of cycle
# warmup, up to and with that of cycle warmup + cycles.  Prints the
# start-up's calls, the calls per cycle in all and by kind (first reads of
# the sources, polls and the reads after them, package writes, pauses,
# report writes, standard output writes, other), the number of cycles and
# how many of them the trace shows held up; fails when the trace ends
# before the last of them.
#
# A cycle is held up when more than a pause passed between its first
# source's value and its last one's.  The collector then polls the sources
# before the wait and reads again those with new bytes; on a busy machine
# that can happen in any cycle, and those calls are no part of the cycle's
# cost.  They are left out (unless excuse=0, for a feed that holds every
# cycle up on purpose) only where the trace's own times show the cycle
# held up: from the end of the last call of the first source's turn, before
# which its value cannot have been taken, to the start of the poll, after
# which the last one's cannot.  Anywhere else a poll and the reads after it
# are calls like any other.
#
# A call that a signal interrupted (it returns "?" with an ERESTART code,
# or fails with EINTR), and the signal's return, are left out of every
# count: the collector makes the call again, and that one counts, so that
# the counts stay those of the cycle's work however the signals fall.
#
# The sources are the FIFOs /tmp/source0... that bench/run.sh gives the
# collectors: a call belongs to a source's turn by its path or descriptor.

function name_of(text) { return substr(text, 1, index(text, "(") - 1) }
function first_arg(text) { return substr(text, index(text, "(") + 1) }

# A cycle's values have been taken: was it held up?
function held_up_at(t) {
	return other_turn && t - turn0_end > pause_s - slack_s
}

BEGIN {
	device = -1; written = 0; startup = 0
	if (excuse == "") excuse = 1
	# The collector's pause, and what the trace's times may be off by
	# (strace gives µs; the collector's clock is another).
	pause_s = 0.2; slack_s = 0.00001
	split("read again package pause report stdout other", kinds)
}

{
	# The time, in s from the trace's first second, and the call's length.
	split($1, stamp, ".")
	if (NR == 1) second0 = stamp[1]
	t = stamp[1] - second0 + ("0." stamp[2])
	text = substr($0, length($1) + 2)
	took = 0
	if (match(text, / <[0-9.]+>$/)) {
		took = substr(text, RSTART + 2, RLENGTH - 3) + 0
		text = substr(text, 1, RSTART - 1)
	}
}

# Signals and exits, which -qq leaves in.
text ~ /^(\+\+\+|---) / { next }

{
	name = name_of(text)
	result = text
	sub(/.*\) += /, "", result)
	fd = first_arg(text) ~ /^[0-9]+[,)]/ ? first_arg(text) + 0 : -1
	source = -1
	if (match(text, /"\/tmp\/source[0-9]+"/))
		source = substr(text, RSTART + 12, RLENGTH - 13) + 0
	else if (fd in fd_source)
		source = fd_source[fd]

	if (name ~ /^p?poll$/) { kind = "again"; again = 1 }
	else if (name == "read" && again) kind = "again"
	else if (name == "read") kind = "read"
	else if (name == "write" && fd == device) kind = "package"
	else if (name == "write" && fd == 2) kind = "report"
	else if (name == "write" && fd == 1) kind = "stdout"
	else if (name ~ /^(clock_)?nanosleep$/) kind = "pause"
	else kind = "other"
	if (name == "restart_syscall") kind = interrupted == "" ? "other" : interrupted
	if (result ~ /^\? ERESTART/ || result ~ /^-1 EINTR/) {
		interrupted = kind
		kind = "signal"
	}
	if (name == "rt_sigreturn") kind = "signal"

	# The first source's turn: from the pause (or, before the first
	# cycle, the device's open) up to the first call of another source.
	if (kind == "pause" ||
	    (written == 0 && text ~ /^openat\(.*"\/dev\/packet_receiver"/)) {
		turn0_end = t + took
		other_turn = 0
	} else if (source > 0) {
		other_turn = 1
	} else if (!other_turn) {
		turn0_end = t + took
	}
	if (name ~ /^p?poll$/ && !polled) {
		polled = 1
		held = held_up_at(t)
	}

	measured = written >= warmup && written < warmup + cycles
	if (kind == "signal" || (kind == "again" && held && excuse))
		;
	else if (written == 0)
		startup++
	else if (measured)
		part[kind]++
	if (kind == "package") {
		if (!polled)
			held = held_up_at(t)
		held_up += measured && held
		written++
		again = 0
		polled = 0
		held = 0
	}
}

# The descriptors of the device (after a failed write the collector opens
# it again) and of the sources, from each open.
text ~ /^openat\(/ && result ~ /^[0-9]+$/ {
	opened = result + 0
	delete fd_source[opened]
	if (device == opened) device = -1
	if (text ~ /"\/dev\/packet_receiver"/) device = opened
	else if (source >= 0) fd_source[opened] = source
}

END {
	if (written < warmup + cycles) exit 1
	for (i = 1; i <= 7; i++) total += part[kinds[i]]
	printf "%d %.2f", startup, total / cycles
	for (i = 1; i <= 7; i++)
		printf " %.2f", part[kinds[i]] / cycles
	printf " %d %d\n", cycles, held_up
}
