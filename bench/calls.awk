# Counts a collector's system calls per cycle in its strace output: a cycle
# ends with each package write, and the calls before the first are the
# start-up.  Prints the calls per cycle, in all and by kind (reads, package
# writes, pauses, report writes, standard output writes, other), and the
# number of cycles; fails when there was no whole cycle.

function name_of(line) { return substr(line, 1, index(line, "(") - 1) }
function fd_of(line) { return substr(line, index(line, "(") + 1) + 0 }

BEGIN { cycles = -1 }

/^openat\(.*"\/dev\/packet_receiver"/ { device = $NF + 0; next }

{
	name = name_of($0)
	fd = fd_of($0)
	if (name == "read") kind = "read"
	else if (name == "write" && fd == device) kind = "package"
	else if (name == "write" && fd == 2) kind = "report"
	else if (name == "write" && fd == 1) kind = "stdout"
	else if (name ~ /^(clock_)?nanosleep$/) kind = "pause"
	else kind = "other"
	if (cycles >= 0) part[kind]++
	if (kind != "package") next
	if (cycles++ >= 0)
		for (k in part) { sum[k] += part[k]; total += part[k] }
	delete part
}

END {
	if (cycles < 1) exit 1
	printf "%.2f", total / cycles
	split("read package pause report stdout other", kinds)
	for (i = 1; i <= 6; i++)
		printf " %.2f", sum[kinds[i]] / cycles
	printf " %d\n", cycles
}
