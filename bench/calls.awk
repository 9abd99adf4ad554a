# Counts a collector's system calls in its strace output (strace -o FILE
# -qq -s 0): the start-up, from its exec up to and with its first package
# write, and the calls per cycle over the measured cycles, a cycle ending
# with its package write (failed or short ones too).  The variables warmup
# and cycles say which: those after the package write of cycle warmup, up to
# and with that of cycle warmup + cycles.  Prints the start-up's calls, the
# calls per cycle in all and by kind (reads, package writes, pauses, report
# writes, standard output writes, other) and the number of cycles; fails
# when the trace ends before the last of them.  A cycle that a busy machine
# held up for more than a pause reads the sources before the wait again:
# its poll and those reads are no part of the cycle's cost and are left out
# of the counts (the start-up's too), which stay the same from run to run;
# the number of such cycles comes last.

function name_of(line) { return substr(line, 1, index(line, "(") - 1) }
function fd_of(line) { return substr(line, index(line, "(") + 1) + 0 }

BEGIN { device = -1; written = 0; startup = 0 }

# Signals and exits, which -qq leaves in.
/^(\+\+\+|---) / { next }

# The collector's tick (SIGALRM, once a second) may interrupt a blocking
# call, which is made again after the handler returns: that return and the
# call made again are the tick's, not the cycle's, and are left out.
{
	name = name_of($0)
	if (name == "rt_sigreturn") {
		remade = interrupted
		interrupted = ""
		next
	}
	again_after_tick = remade != "" && name == remade
	remade = ""
	if ($0 ~ /= \? ERESTART/)
		interrupted = name
	if (again_after_tick)
		next
	fd = fd_of($0)
	if (name ~ /^p?poll$/) { kind = "again"; again = 1 }
	else if (name == "read" && again) kind = "again"
	else if (name == "read") kind = "read"
	else if (name == "write" && fd == device) kind = "package"
	else if (name == "write" && fd == 2) kind = "report"
	else if (name == "write" && fd == 1) kind = "stdout"
	else if (name ~ /^(clock_)?nanosleep$/) kind = "pause"
	else kind = "other"
	measured = written >= warmup && written < warmup + cycles
	if (kind == "again")
		held_up += measured && name ~ /poll$/
	else if (written == 0)
		startup++
	else if (measured)
		part[kind]++
	if (kind == "package") {
		written++
		again = 0
	}
}

# The device's descriptor, from each open of it (after a failed write the
# collector opens it again).
/^openat\(.*"\/dev\/packet_receiver".*= [0-9]+$/ { device = $NF + 0 }

END {
	if (written < warmup + cycles) exit 1
	split("read package pause report stdout other", kinds)
	for (i = 1; i <= 6; i++) total += part[kinds[i]]
	printf "%d %.2f", startup, total / cycles
	for (i = 1; i <= 6; i++)
		printf " %.2f", part[kinds[i]] / cycles
	printf " %d %d\n", cycles, held_up
}
