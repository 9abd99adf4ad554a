# The benchmark's runs and its gate (scripts/bench starts it).  For each
# size and feed every collector is run three ways, each run in a sandbox of
# its own (sandbox_run --fuse --pid bench/run.sh, with the device stand-in):
# untraced (CPU time, memory, the cycle's period), under strace (system
# calls) and under callgrind (instructions).  Then the table of their
# figures, the gate's verdict on package_sender against the floor and, when
# asked, the check that the gate fails builds of package_sender with a fault.
# Arguments: the build directory, the results' folder, quick or full, the
# sizes and the feeds (each a blank-separated list), and 1 to check the gate
# (at 1 source, step feed) or 0.
# shellcheck shell=bash
set -euo pipefail
build=$1 results=$2 depth=$3 sizes=$4 feeds=$5 check=$6
here=$(cd "$(dirname "$0")" && pwd)
sandbox=$build/bin/sandbox_run

# The gate.  Counts (system calls, instructions) do not depend on the
# machine's load, and memory hardly does; the period does, and gets a
# generous bound: a cycle's period is its 200 ms pause, its work (CPU and
# run-queue time) and waits for the device and the producers.  CPU time is
# shown, not gated: on a busy machine one run's CPU time per cycle is 0.6
# to 3 times another's for the same work.
max_startup=1.2      # start-up calls and instructions, times the floor's
# Instructions per cycle are deterministic and the collector is within 1.06
# of the floor at every size: 1.1 still catches 800 more at one source.
max_instructions=1.1 # instructions per cycle, times the floor's
max_rss=1.1
max_pss=1.25
min_period=190       # ms; the pause alone is 200 ms
period_slack=100     # ms beyond 200 ms and the cycle's work

# The untraced runs are made three times, and the middle of their figures
# counts, since a busy machine can slow one run down as a whole.
meter_runs=3
# Cycles: the warm-up takes every step of the step feed once, since the
# first call of a library function costs its binding; the measured cycles
# are whole rounds of the steps (8).
declare -A warmup=([step]=8 [faults]=8 [flood]=2)
if [[ $depth == quick ]]; then
	declare -A cycles=([meter]=16 [calls]=8 [instructions]=8)
else
	declare -A cycles=([meter]=40 [calls]=16 [instructions]=8)
fi

# The collectors: the floor, package_sender and, for the gate's check, its
# builds with a fault (scripts/bench links them), each with the figure that
# must catch it.
declare -A command=([floor]=$build/bench/floor
                    [sender]=$build/bin/package_sender)
faults=(libstdc++ startup calls instructions pause)
declare -A catches=([libstdc++]=RSS [startup]="start-up calls"
                    [calls]=calls/cycle [instructions]=instructions/cycle
                    [pause]=period)
for fault in "${faults[@]}"; do
	command[$fault]=$build/bench/package_sender-$fault
done

# The combinations measured, "FEED SIZE", and the collectors of each.
combos=()
for n in $sizes; do
	for feed in $feeds; do
		combos+=("$feed $n")
	done
done
if ((check)) && [[ " ${combos[*]} " != *" step 1 "* ]]; then
	combos+=("step 1")
fi
who_of() {
	who=(floor sender)
	if ((check)) && [[ $1 == "step 1" ]]; then
		who+=("${faults[@]}")
	fi
}

# What the units do to the collector's output: stdbuf -oL.
LINE_BUFFERED=$(stdbuf -oL env | grep -E '^(LD_PRELOAD|_STDBUF_O)=' |
	tr '\n' ' ')
export LINE_BUFFERED

pids=() dirs=() args=() retrying=0
# shellcheck disable=SC2317  # run by the trap
stop_all() {
	local pid
	for pid in "${pids[@]}"; do
		kill -KILL "$pid" 2>/dev/null || true
	done
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# start_run WHO FEED SIZE TOOL [RUN]: one run in the background, its
# results in the folder FEED-SIZE/WHO-TOOLRUN.
start_run() {
	local w=$1 feed=$2 n=$3 tool=$4
	local dir=$results/$feed-$n/$w-$tool${5:-}
	mkdir -p "$dir"
	"$sandbox" --fuse --pid bash "$here/run.sh" "$build" "$dir" "$tool" \
		"$feed" "$n" "${warmup[$feed]}" "${cycles[$tool]}" \
		"${command[$w]}" >"$dir/run.err" 2>&1 &
	pids+=($!)
	dirs+=("$dir")
	args+=("$*")
}

# Waits for the runs started; fails naming those that failed.  A run whose
# flood the machine was too busy to keep full is made once more.
wait_runs() {
	local i failed=0 dir again=()
	for i in "${!pids[@]}"; do
		wait "${pids[i]}" && continue
		dir=${dirs[i]}
		if ((!retrying)) &&
			grep -q 'too busy' "$dir/feed.err" 2>/dev/null; then
			again+=("${args[i]}")
			continue
		fi
		echo "bench: the run in $dir failed:" >&2
		cat "$dir/run.err" "$dir/feed.err" 2>/dev/null | tail -n 5 >&2
		failed=1
	done
	pids=() dirs=() args=()
	((failed == 0)) || exit 1
	((${#again[@]})) || return 0
	echo "bench: ${#again[@]} runs again, which the machine was too busy" \
		"for" >&2
	for i in "${again[@]}"; do
		# shellcheck disable=SC2086  # the arguments, split again
		start_run $i
	done
	retrying=1
	wait_runs
	retrying=0
}

started=$SECONDS
echo "bench: untraced runs" >&2
for combo in "${combos[@]}"; do
	who_of "$combo"
	read -r feed n <<<"$combo"
	for ((r = 1; r <= meter_runs; r++)); do
		for w in "${who[@]}"; do
			start_run "$w" "$feed" "$n" meter "$r"
		done
	done
done
wait_runs
echo "bench: runs under strace and callgrind" >&2
for combo in "${combos[@]}"; do
	who_of "$combo"
	read -r feed n <<<"$combo"
	for w in "${who[@]}"; do
		start_run "$w" "$feed" "$n" calls
		start_run "$w" "$feed" "$n" instructions
	done
done
wait_runs
echo "bench: measured in $((SECONDS - started)) s" >&2

# The untraced figures of one run, beside the floor's run made with it: CPU
# µs and work (CPU and run-queue time) ms a cycle; RSS and PSS KiB and how
# much more they are than the floor's, the pages of the libraries that both
# map counted as the floor's (how many of those a process has mapped varies
# from run to run by ±100 KiB: the kernel maps the pages around a fault
# that it finds at hand; and their share in PSS with whatever else maps
# them at the time); and the period in ms, the median interval between the
# device's writes of the measured cycles.
#   meter_figures RUN FLOOR_RUN WARMUP
meter_figures() {
	local line kv
	declare -A m
	read -r line <"$1/meter"
	for kv in $line; do
		m[${kv%%=*}]=${kv#*=}
	done
	awk -v t="${m[cpu_ns]}" -v q="${m[wait_ns]}" -v c="${m[cycles]}" \
		'BEGIN { printf "%.1f %.1f ", t / c / 1000, (t + q) / c / 1e6 }'
	printf '%s %s ' "${m[rss_kib]}" "${m[pss_kib]}"
	awk '
		/^[0-9a-f]+-[0-9a-f]+ / { path = $6 }
		/^(Rss|Pss):/ {
			own = NR == FNR
			kib[own, $1] += own ? $2 : -$2
			if (path ~ /\.so/) {
				lib[own, path, $1] += $2
				if (own) mine[path] = 1
			}
		}
		END {
			for (path in mine) {
				if (!((0, path, "Rss:") in lib)) continue
				for (k in kinds) {
					kind = kinds[k]
					common[kind] += lib[1, path, kind] - lib[0, path, kind]
				}
			}
			printf "%d %d ", kib[1, "Rss:"] + kib[0, "Rss:"] - common["Rss:"],
				kib[1, "Pss:"] + kib[0, "Pss:"] - common["Pss:"]
		}
		BEGIN { kinds[1] = "Rss:"; kinds[2] = "Pss:" }
	' "$1/meter.smaps" "$2/meter.smaps"
	awk -v from="$3" -v to="$(($3 + cycles[meter]))" '
		{ t[NR] = $1 }
		END {
			n = to - from
			for (i = 0; i < n; i++)
				d[i] = (t[from + i + 1] - t[from + i]) * 1000
			for (i = 1; i < n; i++)
				for (j = i; j > 0 && d[j - 1] > d[j]; j--) {
					x = d[j]; d[j] = d[j - 1]; d[j - 1] = x
				}
			m = n % 2 ? d[int(n / 2)] : (d[n / 2 - 1] + d[n / 2]) / 2
			printf "%.1f\n", m
		}' "$1/device.log"
}

# median: the middle of the numbers on standard input.
median() {
	sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# column I: the I-th of the blank-separated figures on standard input.
column() {
	awk -v i="$1" '{ print $i }'
}

# The figures of one collector in one combination, as
# fig[FEED,SIZE,WHO,FIGURE]; the floor's come first, since the others' RSS
# and PSS are counted from them.
declare -A fig
summarize() {
	local feed=$1 n=$2 w=$3 w0=${warmup[$1]}
	local dir=$results/$feed-$n/$w key=$1,$2,$3 floor=$1,$2,floor
	local r i name runs=()
	for ((r = 1; r <= meter_runs; r++)); do
		runs+=("$(meter_figures "$dir-meter$r" \
			"$results/$feed-$n/floor-meter$r" "$w0")")
	done
	# The middle run of each figure; RSS and PSS are the floor's middle
	# and the middle of the differences to it (none for the floor).
	declare -A mid
	i=0
	for name in cpu work rss pss drss dpss period; do
		i=$((i + 1))
		mid[$name]=$(printf '%s\n' "${runs[@]}" | column "$i" | median)
	done
	fig[$key,cpu]=${mid[cpu]}
	fig[$key,work]=${mid[work]}
	fig[$key,period]=${mid[period]}
	if [[ $w == floor ]]; then
		fig[$key,rss]=${mid[rss]} fig[$key,pss]=${mid[pss]}
	else
		fig[$key,rss]=$((fig[$floor,rss] + mid[drss]))
		fig[$key,pss]=$((fig[$floor,pss] + mid[dpss]))
	fi
	# The packages, for the comparison with the floor's.
	fig[$key,packages]=$(head -n "$((w0 + cycles[meter]))" \
		"$dir-meter1/device.log" | cut -d ' ' -f 2- | md5sum |
		cut -c 1-32)

	awk -v warmup="$w0" -v cycles="${cycles[calls]}" -f "$here/calls.awk" \
		"$dir-calls/trace" >"$dir-calls/calls" || {
		echo "bench: $dir-calls: too few cycles traced" >&2
		exit 1
	}
	read -r "fig[$key,startup_calls]" "fig[$key,calls]" "fig[$key,reads]" \
		"fig[$key,package]" "fig[$key,pause]" "fig[$key,report]" \
		"fig[$key,stdout]" "fig[$key,other]" _ <"$dir-calls/calls"

	# Callgrind dumps before each pause: dump 1 holds the start-up and the
	# first cycle, dump k cycle k.
	awk -v from="$((w0 + 1))" -v to="$((w0 + cycles[instructions]))" '
		FNR == 1 { n = split(FILENAME, part, "."); dump = part[n] + 0 }
		/^summary:/ { ir[dump] = $2 }
		END {
			if (!(1 in ir)) exit 1
			for (k = from; k <= to; k++) {
				if (!(k in ir)) exit 1
				sum += ir[k]
			}
			printf "%d %.0f\n", ir[1], sum / (to - from + 1)
		}' "$dir-instructions"/callgrind.out.* \
		>"$dir-instructions/instructions" || {
		echo "bench: $dir-instructions: too few dumps" >&2
		exit 1
	}
	read -r "fig[$key,startup_instructions]" "fig[$key,instructions]" \
		<"$dir-instructions/instructions"
}

for combo in "${combos[@]}"; do
	who_of "$combo"
	read -r feed n <<<"$combo"
	for w in "${who[@]}"; do
		summarize "$feed" "$n" "$w"
	done
done

ratio() {
	awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 99) }'
}
above() {
	awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'
}

# The figures bounded by a ratio: name, label, bound (times the floor's).
bounded=("startup_calls:start-up calls:$max_startup"
         "startup_instructions:start-up instructions:$max_startup"
         "instructions:instructions/cycle:$max_instructions"
         "rss:RSS:$max_rss" "pss:PSS:$max_pss")

# The gate for one collector in one combination: misses gets a line for
# every figure beyond its bound, its name first.
misses=()
miss() {
	misses+=("$*")
}
gate() {
	local key=$1,$2,$3 floor=$1,$2,floor f name label bound r most
	misses=()
	[[ ${fig[$key,calls]} == "${fig[$floor,calls]}" ]] ||
		miss "calls/cycle: ${fig[$key,calls]}, the floor's" \
			"${fig[$floor,calls]}"
	for f in "${bounded[@]}"; do
		IFS=: read -r name label bound <<<"$f"
		r=$(ratio "${fig[$key,$name]}" "${fig[$floor,$name]}")
		! above "$r" "$bound" ||
			miss "$label: ${fig[$key,$name]}, $r times the floor's" \
				"${fig[$floor,$name]} (at most $bound)"
	done
	most=$(awk -v w="${fig[$key,work]}" -v s="$period_slack" \
		'BEGIN { printf "%.1f", 200 + w + s }')
	if above "$min_period" "${fig[$key,period]}" ||
		above "${fig[$key,period]}" "$most"; then
		miss "period: ${fig[$key,period]} ms, not within" \
			"$min_period to $most ms (200 ms + the cycle's work" \
			"${fig[$key,work]} ms + $period_slack ms)"
	fi
	[[ ${fig[$key,packages]} == "${fig[$floor,packages]}" ]] ||
		miss "packages: not the floor's"
}

echo
echo "package_sender against bench/floor.c: ${cycles[meter]} cycles" \
	"measured untraced ($meter_runs times), ${cycles[calls]} under" \
	"strace, ${cycles[instructions]} under callgrind, after a warm-up"
row() {
	printf '%7s %-6s %-12s %6s %9s  %6s %9s  %7s %5s %5s %6s\n' "$@"
}
row "" "" "" calls instr. start-up "" CPU RSS PSS period
row sources feed who /cycle /cycle calls instr. µs/cyc KiB KiB ms
for combo in "${combos[@]}"; do
	who_of "$combo"
	read -r feed n <<<"$combo"
	for w in "${who[@]}"; do
		key=$feed,$n,$w
		row "$n" "$feed" "$w" "${fig[$key,calls]}" \
			"${fig[$key,instructions]}" "${fig[$key,startup_calls]}" \
			"${fig[$key,startup_instructions]}" "${fig[$key,cpu]}" \
			"${fig[$key,rss]}" "${fig[$key,pss]}" "${fig[$key,period]}"
	done
done

printf '\npackage_sender in times the floor'"'"'s\n'
row "" "" "" calls instr. start-up "" CPU RSS PSS ""
row sources feed "" /cycle /cycle calls instr. /cycle "" "" ""
for combo in "${combos[@]}"; do
	read -r feed n <<<"$combo"
	ratios=()
	for name in calls instructions startup_calls startup_instructions cpu \
		rss pss; do
		ratios+=("$(ratio "${fig[$feed,$n,sender,$name]}" \
			"${fig[$feed,$n,floor,$name]}")")
	done
	row "$n" "$feed" "" "${ratios[@]}" ""
done

kinds() {
	printf '%7s %-6s %-12s %6s %7s %6s %6s %6s %6s\n' "$@"
}
printf '\nsystem calls per cycle by kind\n'
kinds sources feed who reads package pause report stdout other
for combo in "${combos[@]}"; do
	read -r feed n <<<"$combo"
	for w in floor sender; do
		key=$feed,$n,$w
		kinds "$n" "$feed" "$w" "${fig[$key,reads]}" \
			"${fig[$key,package]}" "${fig[$key,pause]}" \
			"${fig[$key,report]}" "${fig[$key,stdout]}" \
			"${fig[$key,other]}"
	done
done

echo
echo "The gate: the floor's calls per cycle and packages; start-up calls" \
	"and instructions at most $max_startup times the floor's, instructions" \
	"per cycle $max_instructions times, RSS $max_rss times, PSS $max_pss" \
	"times; the period $min_period ms to 200 ms + the cycle's work +" \
	"$period_slack ms.  CPU time is shown, not gated."
status=0
for combo in "${combos[@]}"; do
	read -r feed n <<<"$combo"
	gate "$feed" "$n" sender
	for miss in "${misses[@]}"; do
		echo "gate failed: $n sources, $feed: $miss"
		status=1
	done
done
((status)) || echo "gate passed: package_sender is within every bound."

if ((check)); then
	echo
	echo "The gate's check: builds of package_sender with a fault, at 1" \
		"source, step feed"
	for fault in "${faults[@]}"; do
		gate step 1 "$fault"
		caught=0 named=""
		for miss in "${misses[@]}"; do
			named+=", ${miss%%:*}"
			[[ ${miss%%:*} != "${catches[$fault]}" ]] || caught=1
		done
		if ((caught)); then
			echo "check passed: the $fault fault fails the gate by" \
				"${named#, }"
		else
			echo "check failed: the $fault fault does not fail the gate" \
				"by ${catches[$fault]} (it fails by: ${named#, })"
			status=1
		fi
		for miss in "${misses[@]}"; do
			echo "    $miss"
		done
	done
fi
exit "$status"
