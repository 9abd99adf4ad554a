# One run of one collector for scripts/bench, inside sandbox_run --fuse --pid
# (bench/measure.sh starts it): the device stand-in at /dev/packet_receiver,
# the collector's FIFOs in the private /tmp, and bench/feed driving the
# collector, untraced, under strace or under callgrind.  What is left
# running when it ends ends with its PID namespace.
# Arguments: the build directory, the run's folder, the tool (meter:
# CPU time, memory and the device's record of the cycle's period; calls:
# strace; instructions: callgrind), the feed (step; flood; faults: step on
# a device that fails the writes up to the middle of the measured cycles
# and shortens the others), the number of sources, the cycles of warm-up and
# measured, then the collector's command.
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
		run=(strace -o "$out/trace" -qq -s 0 -e signal=none
		     "${collector[@]}") ;;
	instructions)
		run=(valgrind --tool=callgrind --dump-before=nanosleep
		     --callgrind-out-file="$out/callgrind.out"
		     --log-file="$out/valgrind.log" "${collector[@]}") ;;
	*) fail "unknown tool $tool" ;;
esac
# The device's record counts the cycles: a run of failed writes has a line
# a minute on the collector's output, not one a cycle.
env+=(--device-log "$out/device.log")
"$build/bench/feed" "${env[@]}" "$mode" "$warmup" "$cycles" "${fifos[@]}" -- \
	"${run[@]}" "${fifos[@]}" >"$out/output.log" 2>"$out/feed.err"
