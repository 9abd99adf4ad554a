# The benchmark's runs and its gate (scripts/bench starts it).  For each
# size and feed every collector is run in several ways, each run in a
# sandbox of its own (sandbox_run --fuse --pid bench/run.sh, with the device
# stand-in): untraced (CPU time, memory, the cycle's period), under strace
# (system calls) and under callgrind (instructions); and in the step feed
# untraced for several hundred cycles (memory growth) and started again and
# again, in turns with the others, up to its first package (start-up time).
# Then the table of their figures, the gate's verdict on package_sender
# against the floor and, when asked, the check that the gate fails builds
# of package_sender with a fault, each by its own figure.
# Arguments: the build directory, the results' folder, quick or full, the
# sizes and the feeds (each a blank-separated list), and 1 to check the gate
# (at 1 and at 512 sources, step feed) or 0.
# shellcheck shell=bash
set -euo pipefail
build=$1 results=$2 depth=$3 sizes=$4 feeds=$5 check=$6
here=$(cd "$(dirname "$0")" && pwd)
sandbox=$build/bin/sandbox_run

# The gate.  Counts (system calls, instructions) do not depend on the
# machine's load; memory hardly does; times do, and are gated where a fault
# shows far beyond what a busy machine does to them: the period by what
# the collector itself cannot take less than or add to (the pause, and its
# own work measured in the same run), the start-up's time as a median of
# many runs made in turns with the floor's.  CPU time is shown, not gated:
# on a busy machine one run's CPU time per cycle is 0.6 to 3 times
# another's for the same work.
max_startup=1.2      # start-up calls and instructions, times the floor's
# Instructions per cycle are deterministic and the collector is within 1.07
# of the floor at every size: 1.1 still catches 800 more at one source.
max_instructions=1.1 # instructions per cycle, times the floor's
max_rss=1.1
max_pss=1.25
max_startup_time=1.3 # the start-up's time, times the floor's
pause=200            # ms: no period is shorter
period_slack=10      # ms beyond the pause and the cycle's work
max_growth=4         # KiB of anonymous memory, one page

# The untraced runs are made three times, and the middle of their figures
# counts, since a busy machine can slow one run down as a whole.  Start-ups
# are timed as the median of so many, in turns with the floor's: those of
# the faults that start a second late (which the gate must catch by that)
# in a series of their own, with fewer.
meter_runs=3
startup_runs=41
slow_startup_runs=21
# Cycles: the warm-up takes every step of the step feed once, since the
# first call of a library function costs its binding; the measured cycles
# are whole rounds of the steps (8).  The memory's growth is measured over
# the leak runs' cycles after the same warm-up.
declare -A warmup=([step]=8 [faults]=8 [flood]=2 [held]=2 [full]=2)
if [[ $depth == quick ]]; then
	declare -A cycles=([meter]=16 [calls]=8 [instructions]=8 [leak]=200)
else
	declare -A cycles=([meter]=40 [calls]=16 [instructions]=8 [leak]=450)
fi

# The collectors: the floor, package_sender and, for the gate's check, its
# builds with a fault (scripts/bench links them), each with the figure that
# must catch it and the combination it is measured in: the faults that
# grow with the sources, or that only show with more than one, at 512; the
# one that writes the reports of every source every cycle in the full feed.
declare -A command=([floor]=$build/bench/floor
                    [sender]=$build/bin/package_sender
                    [silent]=$build/bench/floor-silent)
declare -A catches=([libstdc++]=RSS [startup]="start-up calls"
                    [calls]=calls/cycle [instructions]=instructions/cycle
                    [pause]=period [pause250]=period
                    [sleep]="start-up time" [threshold]=calls/cycle
                    [poll]=calls/cycle [quadratic]="start-up instructions"
                    [leak]="RSS growth" [lines]=instructions/cycle)
checked_combos=("step 1" "step 512" "full 2048")
declare -A faults_at=(
	["step 1"]="libstdc++ startup calls instructions pause pause250 sleep"
	["step 512"]="threshold poll quadratic leak"
	["full 2048"]="lines")
for combo in "${checked_combos[@]}"; do
	for fault in ${faults_at[$combo]}; do
		command[$fault]=$build/bench/package_sender-$fault
	done
done

# The combinations measured, "FEED SIZE", and the collectors of each.  The
# held feed needs a source to hold the cycle up and others to read again.
# The full feed is measured at 2048 sources, of which 2038 are left out of
# every package, beside the floor that does not count them (silent): the
# cost of the reports that are counted and not written.
combos=()
full_size=2048
for n in $sizes; do
	for feed in $feeds; do
		[[ $feed == full || ($feed == held && $n == 1) ]] ||
			combos+=("$feed $n")
	done
done
[[ " $feeds " != *" full "* ]] || combos+=("full $full_size")
if ((check)); then
	for combo in "${checked_combos[@]}"; do
		[[ " ${combos[*]} " == *" $combo "* ]] || combos+=("$combo")
	done
fi
((${#combos[@]})) || {
	echo "bench: nothing to measure (the held feed needs 2 sources or" \
		"more)" >&2
	exit 2
}
who_of() {
	who=(floor sender)
	[[ $1 != full* ]] || who+=(silent)
	if ((check)) && [[ -n ${faults_at[$1]:-} ]]; then
		# shellcheck disable=SC2206  # the list, split
		who+=(${faults_at[$1]})
	fi
}

# What the units do to the collector's output: stdbuf -oL.
LINE_BUFFERED=$(stdbuf -oL env | grep -E '^(LD_PRELOAD|_STDBUF_O)=' |
	tr '\n' ' ')
export LINE_BUFFERED

# The runs in the background, each in a group that is waited for at once.
pids=() dirs=() args=() groups=() retrying=0
# shellcheck disable=SC2317  # run by the trap
stop_all() {
	local pid
	for pid in "${pids[@]}"; do
		kill -KILL "$pid" 2>/dev/null || true
	done
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# start_run GROUP NAME FEED SIZE TOOL CYCLES COMMAND...: one run in the
# background, its results in the folder FEED-SIZE/NAME.
start_run() {
	local group=$1 name=$2 feed=$3 n=$4 tool=$5 count=$6
	shift 6
	local dir=$results/$feed-$n/$name
	mkdir -p "$dir"
	"$sandbox" --fuse --pid bash "$here/run.sh" "$build" "$dir" "$tool" \
		"$feed" "$n" "${warmup[$feed]}" "$count" "$@" \
		>"$dir/run.err" 2>&1 &
	pids+=($!)
	dirs+=("$dir")
	args+=("$group $name $feed $n $tool $count $*")
	groups+=("$group")
}

# start_collector GROUP WHO FEED SIZE TOOL [RUN]: one run of one collector,
# in the folder WHO-TOOLRUN.
start_collector() {
	start_run "$1" "$2-$5${6:-}" "$3" "$4" "${5/leak/meter}" \
		"${cycles[$5]}" "${command[$2]}"
}

# Waits for the runs of a group; fails naming those that failed.  A run
# whose flood the machine was too busy to keep full is made once more.
wait_runs() {
	local group=$1 i failed=0 dir again=()
	for i in "${!pids[@]}"; do
		[[ ${groups[i]} == "$group" ]] || continue
		local pid=${pids[i]}
		dir=${dirs[i]}
		local arg=${args[i]}
		unset "pids[i]" "dirs[i]" "args[i]" "groups[i]"
		wait "$pid" && continue
		if ((!retrying)) &&
			grep -q 'too busy' "$dir/feed.err" 2>/dev/null; then
			again+=("$arg")
			continue
		fi
		echo "bench: the run in $dir failed:" >&2
		cat "$dir/run.err" "$dir/feed.err" 2>/dev/null | tail -n 5 >&2
		failed=1
	done
	((failed == 0)) || exit 1
	((${#again[@]})) || return 0
	echo "bench: ${#again[@]} runs again, which the machine was too busy" \
		"for" >&2
	for i in "${again[@]}"; do
		# shellcheck disable=SC2086  # the arguments, split again
		start_run $i
	done
	retrying=1
	wait_runs "$group"
	retrying=0
}

started=$SECONDS
# grows W: whether the memory's growth of collector W is measured: the
# floor's, package_sender's and those of the faults that it must catch (the
# others' would take the check as long as their slower cycles).
grows() {
	[[ $1 == floor || $1 == sender || ${catches[$1]} == "RSS growth" ]]
}

# slow W: whether collector W is a fault that starts late.
slow() {
	[[ ${catches[$1]:-} == "start-up time" ]]
}

# start_startups GROUP SLOW: the series of start-ups, in the step feed, of
# the collectors that start late (SLOW 1, and the floor) or of the others
# (0).
start_startups() {
	local combo series w runs=$startup_runs name=startup
	((!$2)) || runs=$slow_startup_runs name=startup-slow
	for combo in "${combos[@]}"; do
		who_of "$combo"
		read -r feed n <<<"$combo"
		[[ $feed == step ]] || continue
		series=()
		for w in "${who[@]}"; do
			if [[ $w != floor ]] && slow "$w"; then
				(($2)) || continue
			elif [[ $w != floor ]]; then
				((!$2)) || continue
			fi
			series+=("$w=${command[$w]}")
		done
		((${#series[@]} > 1)) || continue
		start_run "$1" "$name" "$feed" "$n" startup "$runs" "${series[@]}"
	done
}

# The long runs first, which wait between their cycles and so hardly load
# the machine, through the other runs.
echo "bench: untraced runs" >&2
for combo in "${combos[@]}"; do
	who_of "$combo"
	read -r feed n <<<"$combo"
	[[ $feed == step ]] || continue
	for w in "${who[@]}"; do
		! grows "$w" || start_collector long "$w" "$feed" "$n" leak
	done
done
start_startups long 1
for combo in "${combos[@]}"; do
	who_of "$combo"
	read -r feed n <<<"$combo"
	for ((r = 1; r <= meter_runs; r++)); do
		for w in "${who[@]}"; do
			start_collector untraced "$w" "$feed" "$n" meter "$r"
		done
	done
done
wait_runs untraced
echo "bench: runs under strace and callgrind" >&2
for combo in "${combos[@]}"; do
	who_of "$combo"
	read -r feed n <<<"$combo"
	for w in "${who[@]}"; do
		start_collector traced "$w" "$feed" "$n" calls
		start_collector traced "$w" "$feed" "$n" instructions
	done
done
wait_runs traced
# The start-ups once the machine has only the long runs from this bench.
echo "bench: start-ups" >&2
start_startups startup 0
wait_runs startup
[[ " ${groups[*]} " != *" long "* ]] ||
	echo "bench: waiting for the runs of ${cycles[leak]} cycles" >&2
wait_runs long
echo "bench: measured in $((SECONDS - started)) s" >&2

# meter_file FILE: the figures of a meter file, as m[NAME].
declare -A m
meter_file() {
	local line kv
	m=()
	read -r line <"$1"
	for kv in $line; do
		m[${kv%%=*}]=${kv#*=}
	done
}

# The untraced figures of one run, beside the floor's run made with it: CPU
# µs and work (CPU and run-queue time) ms a cycle; RSS and PSS KiB and how
# much more they are than the floor's, the pages of the libraries that both
# map counted as the floor's (how many of those a process has mapped varies
# from run to run by ±100 KiB: the kernel maps the pages around a fault
# that it finds at hand; and their share in PSS with whatever else maps
# them at the time); and the period in ms, the median and the shortest
# interval between the device's writes of the measured cycles.
#   meter_figures RUN FLOOR_RUN WARMUP
meter_figures() {
	meter_file "$1/meter"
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
			printf "%.1f %.3f\n", m, d[0]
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
# and PSS are counted from them.  "-" for a figure not measured there.
declare -A fig
summarize() {
	local feed=$1 n=$2 w=$3 w0=${warmup[$1]}
	local dir=$results/$feed-$n/$w key=$1,$2,$3 floor=$1,$2,floor
	local r i name runs=() excuse=1
	for ((r = 1; r <= meter_runs; r++)); do
		runs+=("$(meter_figures "$dir-meter$r" \
			"$results/$feed-$n/floor-meter$r" "$w0")")
	done
	# The middle run of each figure, the shortest period of all; RSS and
	# PSS are the floor's middle and the middle of the differences to it
	# (none for the floor).
	declare -A mid
	i=0
	for name in cpu work rss pss drss dpss period shortest; do
		i=$((i + 1))
		mid[$name]=$(printf '%s\n' "${runs[@]}" | column "$i" | median)
	done
	fig[$key,cpu]=${mid[cpu]}
	fig[$key,work]=${mid[work]}
	fig[$key,period]=${mid[period]}
	fig[$key,shortest]=$(printf '%s\n' "${runs[@]}" | column 8 | sort -n |
		head -n 1)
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

	# The memory's growth and the start-up's time, in the step feed.
	fig[$key,grown_rss]=- fig[$key,grown_pss]=- fig[$key,startup_ms]=-
	if [[ $feed == step ]] && grows "$w"; then
		meter_file "$dir-leak/meter"
		fig[$key,grown_rss]=$((m[anon_kib] - m[anon_start_kib]))
		fig[$key,grown_pss]=$((m[pss_anon_kib] - m[pss_anon_start_kib]))
	fi
	if [[ $feed == step ]]; then
		local times=$results/$feed-$n/startup/startup.$w count=$startup_runs
		! slow "$w" ||
			times=$results/$feed-$n/startup-slow/startup.$w \
				count=$slow_startup_runs
		[[ $(wc -l <"$times") == "$count" ]] || {
			echo "bench: $times: not $count start-ups" >&2
			exit 1
		}
		fig[$key,startup_ms]=$(median <"$times" |
			awk '{ printf "%.2f", $1 / 1e6 }')
	fi

	# The held feed holds every cycle up: there the reads again count.
	[[ $feed != held ]] || excuse=0
	awk -v warmup="$w0" -v cycles="${cycles[calls]}" -v excuse="$excuse" \
		-f "$here/calls.awk" "$dir-calls/trace" >"$dir-calls/calls" || {
		echo "bench: $dir-calls: too few cycles traced" >&2
		exit 1
	}
	read -r "fig[$key,startup_calls]" "fig[$key,calls]" "fig[$key,reads]" \
		"fig[$key,again]" "fig[$key,package]" "fig[$key,pause]" \
		"fig[$key,report]" "fig[$key,stdout]" "fig[$key,other]" _ \
		"fig[$key,held]" <"$dir-calls/calls"

	# Callgrind dumps before each call that pauses: dump 1 holds the
	# start-up and the first cycle, and each later dump that reads (every
	# cycle does) the next cycle.  A dump that does not read is the pause's
	# own (the call that pauses makes one, or it is made again after a
	# signal) and joins the cycle before it, or the start-up when before it.
	local dumps=()
	for ((r = 1; ; r++)); do
		[[ -e $dir-instructions/callgrind.out.$r ]] || break
		dumps+=("$dir-instructions/callgrind.out.$r")
	done
	((${#dumps[@]})) || {
		echo "bench: $dir-instructions: no dumps" >&2
		exit 1
	}
	awk -v from="$((w0 + 1))" -v to="$((w0 + cycles[instructions]))" '
		function close_dump() {
			if (FNR == 0) return
			if (!reads) { if (n) ir[n] += total; else early += total }
			else { ir[++n] = total + early; early = 0 }
		}
		FNR == 1 { if (NR > 1) close_dump(); reads = 0; total = 0 }
		/^c?fn=\([0-9]+\) (__libc_)?read(@.*)?$/ { reads = 1 }
		/^summary:/ { total = $2 }
		END {
			close_dump()
			if (n < to) exit 1
			for (k = from; k <= to; k++)
				sum += ir[k]
			printf "%d %.0f\n", ir[1], sum / (to - from + 1)
		}' "${dumps[@]}" >"$dir-instructions/instructions" || {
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
	if [[ $1 == - ]]; then
		echo -
		return
	fi
	awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 99) }'
}
above() {
	awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'
}

# The figures bounded by a ratio: name, label, bound (times the floor's).
bounded=("startup_calls:start-up calls:$max_startup"
         "startup_instructions:start-up instructions:$max_startup"
         "instructions:instructions/cycle:$max_instructions"
         "rss:RSS:$max_rss" "pss:PSS:$max_pss"
         "startup_ms:start-up time:$max_startup_time")

# The gate for one collector in one combination: misses gets a line for
# every figure beyond its bound, its name first.
misses=()
miss() {
	misses+=("$*")
}
gate() {
	local feed=$1 key=$1,$2,$3 floor=$1,$2,floor f name label bound r most
	local kind
	misses=()
	[[ ${fig[$key,calls]} == "${fig[$floor,calls]}" ]] ||
		miss "calls/cycle: ${fig[$key,calls]}, the floor's" \
			"${fig[$floor,calls]}"
	for f in "${bounded[@]}"; do
		IFS=: read -r name label bound <<<"$f"
		[[ ${fig[$key,$name]} != - ]] || continue
		r=$(ratio "${fig[$key,$name]}" "${fig[$floor,$name]}")
		! above "$r" "$bound" ||
			miss "$label: ${fig[$key,$name]}, $r times the floor's" \
				"${fig[$floor,$name]} (at most $bound)"
	done
	# The held feed's period is as long as it holds the cycles up.
	most=$(awk -v w="${fig[$key,work]}" -v p="$pause" -v s="$period_slack" \
		'BEGIN { printf "%.1f", p + w + s }')
	if [[ $feed != held ]] && above "${fig[$key,period]}" "$most"; then
		miss "period: ${fig[$key,period]} ms, more than $most ms" \
			"($pause ms + the cycle's work ${fig[$key,work]} ms +" \
			"$period_slack ms)"
	fi
	! above "$pause" "${fig[$key,shortest]}" ||
		miss "shortest period: ${fig[$key,shortest]} ms, less than" \
			"the $pause ms pause"
	for kind in rss pss; do
		local grown=${fig[$key,grown_$kind]}
		[[ $grown != - ]] || continue
		((grown > max_growth)) || continue
		miss "${kind^^} growth: ${fig[$key,grown_$kind]} KiB in" \
			"${cycles[leak]} cycles, more than one page (the floor's" \
			"${fig[$floor,grown_$kind]} KiB)"
	done
	[[ ${fig[$key,packages]} == "${fig[$floor,packages]}" ]] ||
		miss "packages: not the floor's"
}

echo
echo "package_sender against bench/floor.c: ${cycles[meter]} cycles" \
	"measured untraced ($meter_runs times), ${cycles[calls]} under" \
	"strace, ${cycles[instructions]} under callgrind, after a warm-up;" \
	"the memory's growth over ${cycles[leak]} cycles, the start-up's time" \
	"the median of $startup_runs (step feed)"
row() {
	printf '%7s %-6s %-12s %6s %4s %9s  %5s %8s %7s  %7s %5s %5s %4s %4s' \
		"${@:1:14}"
	printf ' %6s %8s\n' "${@:15}"
}
row "" "" "" calls held instr. start-up "" "" CPU RSS PSS grown "" \
	period ""
row sources feed who /cycle up /cycle calls instr. ms µs/cyc KiB KiB \
	RSS PSS ms shortest
for combo in "${combos[@]}"; do
	who_of "$combo"
	read -r feed n <<<"$combo"
	for w in "${who[@]}"; do
		key=$feed,$n,$w
		row "$n" "$feed" "$w" "${fig[$key,calls]}" "${fig[$key,held]}" \
			"${fig[$key,instructions]}" "${fig[$key,startup_calls]}" \
			"${fig[$key,startup_instructions]}" \
			"${fig[$key,startup_ms]}" "${fig[$key,cpu]}" \
			"${fig[$key,rss]}" "${fig[$key,pss]}" \
			"${fig[$key,grown_rss]}" "${fig[$key,grown_pss]}" \
			"${fig[$key,period]}" "${fig[$key,shortest]}"
	done
done

ratios() {
	printf '%7s %-6s %6s %6s %6s %6s %6s %6s %6s %6s\n' "$@"
}
printf '\npackage_sender in times the floor'"'"'s\n'
ratios "" "" calls instr. start- start- start- CPU RSS PSS
ratios sources feed /cycle /cycle calls instr. time /cycle "" ""
for combo in "${combos[@]}"; do
	read -r feed n <<<"$combo"
	values=()
	for name in calls instructions startup_calls startup_instructions \
		startup_ms cpu rss pss; do
		values+=("$(ratio "${fig[$feed,$n,sender,$name]}" \
			"${fig[$feed,$n,floor,$name]}")")
	done
	ratios "$n" "$feed" "${values[@]}"
done

# The full feed's cost of reports: the counts of left-out values that no
# line is written for, beside a cycle with no reports (the floor that does
# not count them).  Shown; the gate holds package_sender to the floor's,
# which counts them under the same rules.
if [[ " ${combos[*]} " == *" full $full_size "* ]]; then
	key=full,$full_size
	printf '\nInstructions a cycle at %d sources of which %d are left out' \
		"$full_size" "$((full_size - 10))"
	printf ' of every package:\n'
	printf '  package_sender %s, %s times the floor'"'"'s %s\n' \
		"${fig[$key,sender,instructions]}" \
		"$(ratio "${fig[$key,sender,instructions]}" \
			"${fig[$key,floor,instructions]}")" \
		"${fig[$key,floor,instructions]}"
	printf '  against a cycle with no reports (the floor not counting them,' 
	printf ' %s): package_sender %s times, the floor %s times\n' \
		"${fig[$key,silent,instructions]}" \
		"$(ratio "${fig[$key,sender,instructions]}" \
			"${fig[$key,silent,instructions]}")" \
		"$(ratio "${fig[$key,floor,instructions]}" \
			"${fig[$key,silent,instructions]}")"
fi

kinds() {
	printf '%7s %-6s %-12s %6s %6s %7s %6s %6s %6s %6s\n' "$@"
}
printf '\nsystem calls per cycle by kind (again: polls and the reads after'
printf ' them, but for those of the cycles held up, which are left out\n'
printf 'outside the held feed)\n'
kinds sources feed who reads again package pause report stdout other
for combo in "${combos[@]}"; do
	read -r feed n <<<"$combo"
	for w in floor sender; do
		key=$feed,$n,$w
		kinds "$n" "$feed" "$w" "${fig[$key,reads]}" "${fig[$key,again]}" \
			"${fig[$key,package]}" "${fig[$key,pause]}" \
			"${fig[$key,report]}" "${fig[$key,stdout]}" \
			"${fig[$key,other]}"
	done
done

echo
echo "The gate: the floor's calls per cycle and packages; start-up calls" \
	"and instructions at most $max_startup times the floor's, instructions" \
	"per cycle $max_instructions times, RSS $max_rss times, PSS $max_pss" \
	"times, the start-up's time $max_startup_time times; the period at" \
	"most $pause ms + the cycle's work + $period_slack ms (but in the held" \
	"feed), none shorter than $pause ms; anonymous memory grown by one" \
	"page at most in ${cycles[leak]} cycles (a leak of more than 8 KiB in" \
	"that time shows).  CPU time is shown, not gated."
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
	echo "The gate's check: builds of package_sender with a fault, each" \
		"of which must fail the gate by its own figure"
	declare -A unit=([1]=source [512]=sources [2048]=sources)
	for combo in "${checked_combos[@]}"; do
		read -r feed n <<<"$combo"
		for fault in ${faults_at[$combo]}; do
			gate "$feed" "$n" "$fault"
			caught=0 named=""
			for miss in "${misses[@]}"; do
				named+=", ${miss%%:*}"
				[[ ${miss%%:*} != "${catches[$fault]}" ]] || caught=1
			done
			if ((caught)); then
				echo "check passed: the $fault fault at $n ${unit[$n]}" \
					"fails the gate by ${catches[$fault]} (all:" \
					"${named#, })"
			else
				echo "check failed: the $fault fault at $n ${unit[$n]} does" \
					"not fail the gate by ${catches[$fault]} (it fails by:" \
					"${named#, })"
				status=1
			fi
			for miss in "${misses[@]}"; do
				echo "    $miss"
			done
		done
	done
fi
exit "$status"
