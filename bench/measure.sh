# The benchmark inside its private mount namespace (scripts/bench starts
# it): a private /tmp, a private /dev whose /dev/packet_receiver is
# /dev/null, and for each size and feed the runs, each of package_sender
# and the floor at the same time, every collector with its own FIFOs and
# feeder: untraced (CPU time, memory; three times), under strace (system
# calls) and under callgrind (instructions).
# Arguments: the build directory, the measured seconds of a run, the sizes
# and the feeds (each a blank-separated list).
# shellcheck shell=bash
set -euo pipefail
build=$1 seconds=$2 sizes=$3 feeds=$4
tools=$build/bench
here=$(dirname "$0")
warmup=1
cpu_runs=3
# Cycles callgrind measures after the first, which holds the start-up, and
# how many seconds it may take for them.
callgrind_cycles=3
callgrind_limit=60
collectors=(sender floor)
# The untraced runs of both collectors share one CPU, so that both meet the
# same cache, clock and neighbours; their feeders use the others.
cpus=()
allowed=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
for range in ${allowed//,/ }; do
	for ((cpu = ${range%-*}; cpu <= ${range#*-}; cpu++)); do
		cpus+=("$cpu")
	done
done
collector_cpu=${cpus[-1]}
feeder_cpus=$collector_cpu
if ((${#cpus[@]} > 1)); then
	feeder_cpus=$(IFS=,; echo "${cpus[*]:0:${#cpus[@]}-1}")
fi
declare -A command=([sender]="$build/bin/package_sender"
                     [floor]="$tools/floor")

fail() { echo "bench: $*" >&2; exit 1; }

# Fails with what went wrong in a run and the end of its log:
# fail_run WHO WHAT LOG.
fail_run() {
	fail "$name, $1: $2: $(tail -n 3 "$3" 2>/dev/null)"
}

# The host's devices are bound aside first: a user namespace may cover /dev
# but not move a mount onto it.
private_dev() {
	local host=/tmp/.host-dev n
	mkdir "$host"
	for n in null zero urandom; do
		touch "$host/$n"
		mount --bind "/dev/$n" "$host/$n"
	done
	mount -t tmpfs -o mode=0755 tmpfs /dev
	for n in null zero urandom packet_receiver; do
		touch "/dev/$n"
	done
	for n in null zero urandom; do
		mount --bind "$host/$n" "/dev/$n"
	done
	mount --bind "$host/null" /dev/packet_receiver
	ln -s /proc/self/fd /dev/fd
	ln -s /proc/self/fd/0 /dev/stdin
	ln -s /proc/self/fd/1 /dev/stdout
	ln -s /proc/self/fd/2 /dev/stderr
}

# Feeders, then collectors: ended the other way round, since a collector
# whose feeder ends first reopens its FIFO and waits there.
feeders=() runs=()
stop_all() {
	local pid
	for pid in "${runs[@]}" "${feeders[@]}"; do
		kill "$pid" 2>/dev/null || true
	done
	for pid in "${runs[@]}" "${feeders[@]}"; do
		wait "$pid" 2>/dev/null || true
	done
	feeders=() runs=()
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# Makes the folder of one collector's run, starts the feeder of its FIFOs
# and leaves their paths in fifos: prepare WHO PHASE.  The results of the
# runs of one size and feed go to /tmp/FEED-SIZE/WHO-PHASE/.
dir='' fifos=()
prepare() {
	local who=$1 k
	dir=/tmp/$name/$who-$2
	mkdir -p "$dir"
	fifos=()
	for ((k = 0; k < n; k++)); do
		fifos+=("$dir/source$k")
	done
	taskset -c "$feeder_cpus" "$tools/feed" "$feed" "${fifos[@]}" \
		2>"$dir/feed.err" &
	feeders+=($!)
}

# True when every run has ended; with a PHASE/FILE, when every run's folder
# holds the file, or a run has ended (and failed).
ended() {
	local file=$1 pid who alive=0
	for pid in "${runs[@]}"; do
		if kill -0 "$pid" 2>/dev/null; then
			alive=$((alive + 1))
		fi
	done
	[[ -n $file ]] || return $((alive > 0))
	((alive == ${#runs[@]})) || return 0
	for who in "${collectors[@]}"; do
		[[ -e /tmp/$name/$who-$file ]] || return 1
	done
}

# Waits until the runs have ended, at most the given seconds, then ends
# them: finish SECONDS [FILE] (see ended).
finish() {
	local deadline=$((SECONDS + $1))
	while ((SECONDS < deadline)) && ! ended "${2:-}"; do
		sleep 0.1
	done
	stop_all
}

# Untraced: CPU time per cycle and memory, from bench/meter.  The run is
# made cpu_runs times, and the middle of its CPU times counts, since a busy
# machine can slow one run down as a whole.
run_cpu() {
	local who r
	for ((r = 1; r <= cpu_runs; r++)); do
		for who in "${collectors[@]}"; do
			prepare "$who" "cpu$r"
			taskset -c "$collector_cpu" \
				"$tools/meter" "$warmup" "$seconds" \
				"$dir/cpu.out" "$dir/cpu.err" \
				"${command[$who]}" "${fifos[@]}" \
				>"$dir/meter" 2>"$dir/meter.err" &
			runs+=($!)
		done
		finish $((warmup + seconds + 30))
		for who in "${collectors[@]}"; do
			dir=/tmp/$name/$who-cpu$r
			[[ -s $dir/meter ]] || fail_run "$who" \
				"$(<"$dir/meter.err")" "$dir/cpu.err"
		done
	done
	for who in "${collectors[@]}"; do
		awk '{
			for (i = 1; i <= NF; i++) {
				split($i, kv, "=")
				m[kv[1]] = kv[2]
			}
			if (m["cycles"] < 1) exit 1
			printf "%.1f %d/%d\n", m["cpu_ns"] / m["cycles"] / 1000,
				m["rss_kib"], m["hwm_kib"]
		}' "/tmp/$name/$who"-cpu*/meter | sort -n | awk '
			{ run[NR] = $0 }
			END { print run[int((NR + 1) / 2)] }
		' >"/tmp/$name/$who.cpu"
		[[ -s /tmp/$name/$who.cpu ]] ||
			fail_run "$who" "no cycle measured" "$dir/cpu.err"
	done
}

# Under strace: system calls per cycle, counted between consecutive package
# writes.  The collector runs under timeout, since strace with -o shields
# its tracee from signals; -I 1 lets strace itself be ended.
run_calls() {
	local who trace log
	for who in "${collectors[@]}"; do
		prepare "$who" calls
		strace -ff -I 1 -qq -s 0 -e signal=none -o "$dir/trace" \
			timeout "$((warmup + seconds))" \
			"${command[$who]}" "${fifos[@]}" \
			>"$dir/strace.out" 2>"$dir/strace.err" &
		runs+=($!)
	done
	finish $((warmup + seconds + 10))
	for who in "${collectors[@]}"; do
		dir=/tmp/$name/$who-calls
		log=$dir/strace.err
		trace=$(grep -l '"/dev/packet_receiver"' "$dir"/trace.*) ||
			fail_run "$who" "no device opened under strace" "$log"
		awk -f "$here/calls.awk" "$trace" >"/tmp/$name/$who.calls" ||
			fail_run "$who" "no whole cycle under strace" "$log"
	done
}

# Under callgrind: instructions per cycle.  Callgrind dumps its counts as
# the collector enters each pause, so every dump after the first holds
# exactly one cycle.
run_instructions() {
	local who
	for who in "${collectors[@]}"; do
		prepare "$who" instructions
		valgrind --tool=callgrind --dump-before=usleep \
			--callgrind-out-file="$dir/callgrind.out" \
			"${command[$who]}" "${fifos[@]}" \
			>"$dir/callgrind.stdout" 2>"$dir/callgrind.err" &
		runs+=($!)
	done
	finish "$callgrind_limit" \
		"instructions/callgrind.out.$((callgrind_cycles + 1))"
	for who in "${collectors[@]}"; do
		dir=/tmp/$name/$who-instructions
		awk '
		FNR == 1 { n = split(FILENAME, part, "."); dump = part[n] + 0 }
		/^summary:/ && dump >= 2 { sum += $2; cycles++ }
		END { if (cycles < 1) exit 1; printf "%.0f\n", sum / cycles }
		' "$dir"/callgrind.out.* >"/tmp/$name/$who.instructions" ||
			fail_run "$who" "no whole cycle under callgrind" \
				"$dir/callgrind.err"
	done
}

ratio() {
	awk -v a="$1" -v b="$2" \
		'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'
}

# True when a ratio is within the bound: within RATIO BOUND.
within() {
	awk -v r="$1" -v bound="$2" 'BEGIN { exit !(r != "-" && r <= bound) }'
}

mount -t tmpfs -o mode=1777 tmpfs /tmp
private_dev

for n in $sizes; do
	for feed in $feeds; do
		name=$feed-$n
		echo "bench: $n sources, $feed" >&2
		run_cpu
		run_calls
		run_instructions
	done
done

row() {
	printf '%7s %-5s  %7s %7s  %8s %8s %5s  %9s %9s %5s  %-11s %s\n' \
		"$@"
}
printf '\n%-13s  %-15s  %-23s  %-25s  %s\n' "" "calls/cycle" "CPU µs/cycle" \
	"instructions/cycle" "VmRSS/VmHWM KiB"
row sources feed sender floor sender floor ratio sender floor ratio sender floor
misses=()
for n in $sizes; do
	for feed in $feeds; do
		s=/tmp/$feed-$n/sender f=/tmp/$feed-$n/floor
		read -r s_cpu s_mem <"$s.cpu"
		read -r f_cpu f_mem <"$f.cpu"
		read -r s_calls _ <"$s.calls"
		read -r f_calls _ <"$f.calls"
		read -r s_ins <"$s.instructions"
		read -r f_ins <"$f.instructions"
		cpu_ratio=$(ratio "$s_cpu" "$f_cpu")
		ins_ratio=$(ratio "$s_ins" "$f_ins")
		row "$n" "$feed" "$s_calls" "$f_calls" \
			"$s_cpu" "$f_cpu" "$cpu_ratio" \
			"$s_ins" "$f_ins" "$ins_ratio" "$s_mem" "$f_mem"
		[[ $s_calls == "$f_calls" ]] || misses+=("$n $feed: calls")
		within "$cpu_ratio" 1.3 || misses+=("$n $feed: CPU time")
		within "$ins_ratio" 2 || misses+=("$n $feed: instructions")
	done
done
goal="the same calls as the floor, CPU time within 1.3 times,"
goal+=" instructions within 2 times"
if ((${#misses[@]} == 0)); then
	printf '\nGoal (%s): met everywhere.\n' "$goal"
else
	list=$(printf ', %s' "${misses[@]}")
	printf '\nGoal (%s): missed at %s.\n' "$goal" "${list#, }"
fi

kinds() {
	printf '%7s %-5s  %-6s %7s %7s %7s %7s %7s %7s %7s\n' "$@"
}
printf '\nsystem calls per cycle by kind, over the cycles counted\n'
kinds sources feed who reads package pause report stdout other cycles
for n in $sizes; do
	for feed in $feeds; do
		for who in "${collectors[@]}"; do
			read -r _ reads package pause report out other cycles \
				<"/tmp/$feed-$n/$who.calls"
			kinds "$n" "$feed" "$who" "$reads" "$package" \
				"$pause" "$report" "$out" "$other" "$cycles"
		done
	done
done
