# One run of one collector for scripts/bench, inside sandbox_run --fuse --pid
# (bench/measure.sh starts it): the device stand-in at /dev/packet_receiver,
# the collector's FIFOs in the private /tmp, and bench/feed driving the
# collector, untraced, under strace or under callgrind; or a series of
# start-ups of several collectors.  What is left running when it ends ends
# with its PID namespace.
# Arguments: the build directory, the run's folder, the tool (meter:
# CPU time, memory and the device's record of the cycle's period; calls:
# strace; instructions: callgrind; startup: rounds of start-ups, one of each
# collector in turn, each ended at its first package), the feed (step;
# flood; held; faults: step on a device that fails the writes up to the
# middle of the measured cycles and shortens the others), the number of
# sources, the cycles of warm-up and measured (for startup: anything, and
# the rounds), then the collector's command (for startup: NAME=PROGRAM for
# each collector, whose times go to the run's folder's startup.NAME).
# LINE_BUFFERED holds the environment that stdbuf -oL gives a program, as
# the units run the collector.
# shellcheck shell=bash
set -euo pipefail
build=$1 out=$2 tool=$3 feed=$4 n=$5 warmup=$6 cycles=$7
shift 7
collector=("$@")

fail() { echo "run: $*" >&2; exit 1; }
# shellcheck source=scripts/lib/stand-in.sh
source "$(dirname "$0")/../scripts/lib/stand-in.sh"

device=()
mode=$feed
if [[ $feed == faults ]]; then
	device=(--fail-writes $((warmup + cycles / 2)) --max-write 24)
	mode=step
fi
start_stand_in "$build/bin/packet_receiver_stub" "$out/stub.err" \
	--log "$out/device.log" "${device[@]}"

# The same paths, and so the same lines, for every collector.
cd /tmp
fifos=()
for ((k = 0; k < n; k++)); do
	fifos+=("/tmp/source$k")
done
read -ra line_buffered <<<"${LINE_BUFFERED:?}"
env=()
for setting in "${line_buffered[@]}"; do
	env+=(--env "$setting")
done
case $tool in
	meter)
		env+=(--meter "$out/meter")
		run=("${collector[@]}") ;;
	calls)
		run=(strace -o "$out/trace" -qq -s 0 -ttt -T -e signal=none
		     "${collector[@]}") ;;
	instructions)
		# A dump at each call that pauses, whichever the collector makes;
		# bench/measure.sh joins those that read nothing to their cycle's.
		run=(valgrind --tool=callgrind --dump-before=nanosleep
		     '--dump-before=clock_nanosleep*'
		     --callgrind-out-file="$out/callgrind.out"
		     --log-file="$out/valgrind.log" "${collector[@]}") ;;
	startup)
		# Every other round the other way round, so that none of them
		# always comes after the same one.
		backwards=()
		for ((i = ${#collector[@]} - 1; i >= 0; i--)); do
			backwards+=("${collector[i]}")
		done
		for ((r = 0; r < cycles; r++)); do
			order=("${collector[@]}")
			((r % 2 == 0)) || order=("${backwards[@]}")
			for who in "${order[@]}"; do
				"$build/bench/feed" "${env[@]}" \
					--startup "$out/startup.${who%%=*}" "$mode" 1 1 \
					"${fifos[@]}" -- "${who#*=}" "${fifos[@]}" \
					>>"$out/output.log" 2>>"$out/feed.err"
			done
		done
		exit 0 ;;
	*) fail "unknown tool $tool" ;;
esac
# The device's record counts the cycles: a run of failed writes has a line
# a minute on the collector's output, not one a cycle.
env+=(--device-log "$out/device.log")
"$build/bench/feed" "${env[@]}" "$mode" "$warmup" "$cycles" "${fifos[@]}" -- \
	"${run[@]}" "${fifos[@]}" >"$out/output.log" 2>"$out/feed.err"
