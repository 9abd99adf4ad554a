# The demo inside the private mounts that sandbox_run made (its own /tmp and
# /dev, and where asked a tmpfs for the cpufreq file): the device stand-in,
# a simulated CPU clock where wanted, and the two programs.  Arguments: the
# programs' directory, how many seconds to run (0: until Ctrl-C) and whether
# to simulate the cpufreq file (1) or not (0).
# shellcheck shell=bash
set -euo pipefail
bin=$1 seconds=$2 simulate=$3
freq_dir=/sys/devices/system/cpu/cpu0/cpufreq
freq=$freq_dir/cpuinfo_cur_freq
device_log=/tmp/device.log

fail() { echo "demo: $*" >&2; exit 1; }
# shellcheck source=scripts/lib/stand-in.sh
source "$(dirname "$0")/stand-in.sh"

# Moves the simulated clock the way a governor does: towards a target that
# changes now and then, with idle dips and bursts to the top.
simulate_clock() {
	local khz=2400000 target=2400000 step
	while :; do
		if ((RANDOM % 4 == 0)); then
			case $((RANDOM % 5)) in
				0) target=800000 ;;
				1) target=3600000 ;;
				*) target=$((1200000 + RANDOM % 21 * 100000)) ;;
			esac
		fi
		step=$(((target - khz) / 2))
		((step > 600000)) && step=600000
		((step < -600000)) && step=-600000
		khz=$((khz + step + (RANDOM % 3 - 1) * 25000))
		((khz < 800000)) && khz=800000
		((khz > 3600000)) && khz=3600000
		printf '%d\n' "$khz" >"$freq_dir/.next"
		mv "$freq_dir/.next" "$freq"
		sleep 0.7
	done
}

format_packages() {
	local time count text
	while read -r time count text; do
		printf 'device          | %(%T)T.%s  %3s bytes  %s\n' "${time%.*}" "${time#*.}" "$count" "$text"
	done
}

pids=()
stop_all() {
	trap - EXIT INT TERM
	# The programs first, then the stand-in, which unmounts on SIGTERM.
	# kill fails for a program that has ended already (set -e).
	((${#pids[@]} == 0)) || kill "${pids[@]}" 2>/dev/null || true
	[[ -z ${stub:-} ]] || kill "$stub" 2>/dev/null || true
	wait 2>/dev/null || true
	sleep 0.2  # the last progress lines
	echo "demo: stopped; nothing is left mounted or running."
}

((simulate == 0)) || printf '2400000\n' >"$freq"

trap 'stop_all; exit 0' INT TERM
trap 'stop_all' EXIT

start_stand_in "$bin/packet_receiver_stub" /tmp/stand-in.err \
	--log "$device_log"

tail -n +1 -F "$device_log" 2>/dev/null > >(format_packages) &
pids+=($!)
if ((simulate)); then
	simulate_clock &
	pids+=($!)
fi
stdbuf -oL "$bin/package_sender" /tmp/pipeTwo \
	> >(sed -u 's/^/package_sender  | /') 2>&1 &
collector=$!
pids+=("$collector")
stdbuf -oL "$bin/cpu_freq_writer" \
	> >(sed -u 's/^/cpu_freq_writer | /') 2>&1 &
producer=$!
pids+=("$producer")

if ((seconds == 0)); then
	echo "demo: running; packages appear as the device receives them. Ctrl-C stops."
else
	echo "demo: running for $seconds s; packages appear as the device receives them."
fi
# In microseconds: $SECONDS counts whole seconds, so a run measured by it
# could be up to a second short.
now_us() { echo "${EPOCHREALTIME/./}"; }
end=$(($(now_us) + seconds * 1000000))
while :; do
	kill -0 "$collector" 2>/dev/null || fail "package_sender ended"
	kill -0 "$producer" 2>/dev/null || fail "cpu_freq_writer ended"
	kill -0 "$stub" 2>/dev/null || fail "the device stand-in ended"
	pause=200000
	if ((seconds > 0)); then
		left=$((end - $(now_us)))
		((left > 0)) || break
		((left >= pause)) || pause=$left
	fi
	sleep "$(printf '0.%06d' "$pause")"
done
stop_all
